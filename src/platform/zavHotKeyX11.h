// Global hot keys on X11: the program's key lists (modifiers 1 Alt, 2 Ctrl, 4 Shift and a Windows virtual-key
// code) grabbed on the root window, with the Num Lock and Caps Lock variants.  Without an X11 display (Wayland,
// offscreen) registration fails quietly and nothing is grabbed.
#pragma once

#include "zavHotKey.h"

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <map>
#include <utility>

class THotKeyX11 : public QObject, public THotKeyHost, public QAbstractNativeEventFilter {
  Q_OBJECT
public:
  explicit THotKeyX11(QObject* parent = nullptr);
  ~THotKeyX11() override;

  bool RegisterHotKey(int id, int modifiers, int key) override;
  void UnregisterHotKey(int id) override;

  // The X11 key symbol of a virtual-key code, 0 when there is none in the table.
  static unsigned long KeySymOfVirtualKey(int key);

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

signals:
  void HotKeyPressed(int id);

private:
  struct TGrab {
    unsigned int keycode = 0;
    unsigned int modifiers = 0;
  };
  std::map<int, TGrab> grabs_;
};

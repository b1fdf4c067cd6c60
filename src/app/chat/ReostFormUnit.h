// "远程协助": the window that shows a friend's desktop.  The display sits in a panel the scroll bars move; the
// caption shows the speed once a second; a 500 ms timer draws the last picture again.  Closing the window posts
// message 5139 to the chat window that owns it (which ends the session) and frees the window.
#pragma once

#include "zavChatCommand.h"

#include <QPointer>
#include <QWidget>

class QScrollArea;
class QTimer;
class TVideoDisp;

class TReostForm : public QWidget {
  Q_OBJECT

public:
  // owner: the chat window with the friend (message 5139 goes to it).
  TReostForm(TUserNo peer, QWidget* owner);

  // The sharer's picture size: the display takes it and its size.
  void SetFormat(QSize size);
  // A decoded picture (bottom-up BGR); a new size resizes the display first.
  void ShowPicture(const QByteArray& bgr, QSize size);
  void SetSpeedCaption(const QString& caption);
  TVideoDisp* Display() const { return display_; }
  TUserNo Peer() const { return peer_; }

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  TUserNo peer_;
  QPointer<QWidget> owner_;
  QScrollArea* scroll_ = nullptr;
  TVideoDisp* display_ = nullptr;
  QTimer* redraw_ = nullptr;
};

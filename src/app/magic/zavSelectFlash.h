// The magic emoticon picker: a borderless window with one tab "魔法表情" whose browser shows the configured
// "SelectFlash" page.  A link whose address has a "|" is a pick: the number it names goes to the pick callback, the
// navigation is cancelled and the picker closes.  Other links navigate inside the picker (http and https only).
// The picker closes when it loses the focus and is freed on close.
#pragma once

#include <QUrl>
#include <QWidget>

#include <functional>

class QTabWidget;
class QWebEngineView;

class TfrmSelectFlash : public QWidget {
  Q_OBJECT

public:
  static constexpr int kWidth = 442, kHeight = 296;
  using TPick = std::function<void(qint32 number)>;

  explicit TfrmSelectFlash(QWidget* parent = nullptr);

  // The pick callback; empty: a pick only closes the picker.
  void SetPick(TPick pick) { pick_ = std::move(pick); }
  // Shows the page; false for an address that is not http or https (nothing is loaded).
  bool Navigate(const QUrl& url);
  QWebEngineView* View() const { return view_; }
  QTabWidget* Tabs() const { return tabs_; }

  // The top-left corner for a picker of the size at the mouse: left by its width where it would leave the area on
  // the right, up by its height where it would leave it at the bottom, then 15 pixels higher.
  static QPoint PlaceAtMouse(QPoint mouse, QSize size, const QRect& area);

  // Whether an address of the page is taken as a pick, and takes it (called before every navigation).  True when
  // the navigation may proceed.
  bool Navigating(const QUrl& url);

signals:
  void picked(qint32 number);

protected:
  bool event(QEvent* e) override;

private:
  QTabWidget* tabs_ = nullptr;
  QWebEngineView* view_ = nullptr;
  TPick pick_;
  bool done_ = false;
};

// Opens a picker at the mouse with the pick callback and the page of the address.
TfrmSelectFlash* OpenSelectFlash(const QString& address, TfrmSelectFlash::TPick pick);

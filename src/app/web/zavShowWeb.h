// The web page window: a browser filling the window, for web notices and the registration page.  It opens only
// http and https addresses; anything else (file:, javascript:, data:, ...) is refused, and links the page opens
// in a new window stay in this one.
#pragma once

#include <QUrl>
#include <QWidget>

class QWebEngineView;
class QLabel;

class TfrmShowWeb : public QWidget {
  Q_OBJECT
public:
  explicit TfrmShowWeb(QWidget* parent = nullptr);

  // Only http and https addresses with a host.
  static bool IsWebAddress(const QUrl& url);
  // Shows the page; false (nothing changes) for an address that is not a web address.
  bool Navigate(const QUrl& url);
  QUrl Address() const { return address_; }
  // The browser, created at the first navigation.
  QWebEngineView* View() const { return view_; }

private:
  QWebEngineView* view_ = nullptr;
  QUrl address_;
};

// "用户注册": the registration page in a window of its own, freed when closed.  Null when the address is not a
// web address.
TfrmShowWeb* OpenUserRegister(const QUrl& url, QWidget* parent = nullptr);

/*
 * Shows web pages in a widget whose browser view is created at the first Navigate, with every
 * address checked by IsWebAddress before it loads. The view's page is a TWebPage, which applies
 * the same check to each navigation the page starts and returns itself for new-window requests, so
 * pop-ups load in place. OpenUserRegister puts the widget in a self-deleting top-level window
 * centred on its parent.
 */
#include "zavShowWeb.h"

#include "zavDebug.h"
#include "zavWindowPlace.h"

#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <unistd.h>

namespace {

// Pages may open links in "new windows": they load in the same view, under the same address rule.
class TWebPage : public QWebEnginePage {
public:
  using QWebEnginePage::QWebEnginePage;

protected:
  // Called for every navigation the page makes, links and redirects included. False cancels the
  // load, and only the scheme is logged.
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override
  {
    if (TfrmShowWeb::IsWebAddress(url))
      return true;
    DebugMsg(QStringLiteral("TfrmShowWeb: refused ") + url.scheme() + QStringLiteral(" address"));
    return false;
  }
  // Returning this page makes a new-window request navigate here, so it passes
  // acceptNavigationRequest again.
  QWebEnginePage* createWindow(WebWindowType) override { return this; }
};

}  // namespace

TfrmShowWeb::TfrmShowWeb(QWidget* parent) : QWidget(parent)
{
  setObjectName(QStringLiteral("frmShowWeb"));
  setWindowTitle(QString());
  resize(392, 266);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

bool TfrmShowWeb::IsWebAddress(const QUrl& url)
{
  const QString scheme = url.scheme().toLower();
  // "http:foo" is refused because it has no host.
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !url.host().isEmpty();
}

bool TfrmShowWeb::Navigate(const QUrl& url)
{
  if (!IsWebAddress(url)) {
    // RemoveQuery keeps the query part out of the log.
    DebugError(QStringLiteral("TfrmShowWeb: not a web address: ") + url.toDisplayString(QUrl::RemoveQuery));
    return false;
  }
  if (!view_) {
    // The browser's sandbox cannot start for the superuser; it is switched off only then.
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
      qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    view_ = new QWebEngineView(this);
    view_->setPage(new TWebPage(view_));
    layout()->addWidget(view_);
  }
  address_ = url;
  view_->load(url);
  return true;
}

TfrmShowWeb* OpenUserRegister(const QUrl& url, QWidget* parent)
{
  if (!TfrmShowWeb::IsWebAddress(url))
    return nullptr;
  auto* window = new TfrmShowWeb(parent);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowFlag(Qt::Window);
  window->setObjectName(QStringLiteral("frmUserRegister"));
  window->setWindowTitle(QStringLiteral("用户注册"));
  window->resize(480, 420);
  window->Navigate(url);
  zavPlace::Centre(window, parent);
  window->show();
  return window;
}

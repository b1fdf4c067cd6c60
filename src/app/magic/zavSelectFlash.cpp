/*
 * Every navigation of the picker's page goes through TPickPage to Navigating, which decides
 * whether it is a pick, an allowed web page or a refused address. The first pick sets done_, so
 * later pick links are refused without a second callback. OpenSelectFlash sets the callback,
 * places the window with PlaceAtMouse inside the available area at the cursor, loads the trimmed
 * address and activates the picker. Closing is always posted to the event loop, so neither the
 * engine's navigation nor the deactivation event ends up inside a deleted widget.
 */
#include "zavSelectFlash.h"

#include "uMagicEmotion.h"
#include "zavDebug.h"
#include "zavWindowPlace.h"

#include <QCursor>
#include <QEvent>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <unistd.h>

namespace {

class TPickPage : public QWebEnginePage {
public:
  TPickPage(TfrmSelectFlash* picker, QObject* parent) : QWebEnginePage(parent), picker_(picker) {}

protected:
  // The returned value is the answer to the engine, so a pick or a refused scheme never loads.
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override { return picker_->Navigating(url); }
  // Links meant for a new window stay in the picker, under the same rules.
  QWebEnginePage* createWindow(WebWindowType) override { return this; }

private:
  TfrmSelectFlash* picker_;
};

bool IsWebAddress(const QUrl& url)
{
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !url.host().isEmpty();
}

}  // namespace

TfrmSelectFlash::TfrmSelectFlash(QWidget* parent) : QWidget(parent)
{
  setObjectName(QStringLiteral("frmSelectFlash"));
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_DeleteOnClose);
  resize(kWidth, kHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  tabs_ = new QTabWidget(this);
  layout->addWidget(tabs_);
  // For the superuser the browser sandbox is switched off, unless the variable has already been
  // set by the environment.
  if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  view_ = new QWebEngineView(tabs_);
  view_->setPage(new TPickPage(this, view_));
  view_->setContextMenuPolicy(Qt::NoContextMenu);
  tabs_->addTab(view_, QStringLiteral("魔法表情"));
}

bool TfrmSelectFlash::Navigate(const QUrl& url)
{
  if (!IsWebAddress(url)) {
    DebugError(QStringLiteral("TfrmSelectFlash: SelectFlash is not an http or https address"));
    return false;
  }
  view_->load(url);
  return true;
}

bool TfrmSelectFlash::Navigating(const QUrl& url)
{
  // Decoded first, so a "|" written as "%7C" in the link still marks a pick.
  const QString address = QUrl::fromPercentEncoding(url.toEncoded());
  if (!TMagicEmotions::IsPick(address)) {
    if (IsWebAddress(url))
      return true;
    DebugMsg(QStringLiteral("TfrmSelectFlash: refused ") + url.scheme() + QStringLiteral(" address"));
    return false;
  }
  // A second pick while the close is still pending is refused and calls nothing.
  if (done_)
    return false;
  done_ = true;
  const std::optional<qint32> number = TMagicEmotions::PickedNumber(address);
  if (number) {
    emit picked(*number);
    if (pick_)
      pick_(*number);
  } else {
    DebugError(QStringLiteral("TfrmSelectFlash: a pick without a number"));
  }
  // The page's engine is still inside its navigation: the window goes once it has returned.
  QTimer::singleShot(0, this, &QWidget::close);
  return false;
}

bool TfrmSelectFlash::event(QEvent* e)
{
  // Losing the focus to any other window closes the picker; the isVisible check ignores
  // deactivations before the first show.
  if (e->type() == QEvent::WindowDeactivate && isVisible())
    QTimer::singleShot(0, this, &QWidget::close);
  return QWidget::event(e);
}

// Example: mouse (1800, 900), size 442×296, area 0..1919 × 0..1079: 2242 > 1920 gives x 1358, 1196
// > 1080 gives y 604, then 589.
QPoint TfrmSelectFlash::PlaceAtMouse(QPoint mouse, QSize size, const QRect& area)
{
  QPoint p = mouse;
  if (p.x() + size.width() > area.right() + 1)
    p.rx() -= size.width();
  if (p.y() + size.height() > area.bottom() + 1)
    p.ry() -= size.height();
  p.ry() -= 15;
  return p;
}

TfrmSelectFlash* OpenSelectFlash(const QString& address, TfrmSelectFlash::TPick pick)
{
  auto* picker = new TfrmSelectFlash;
  picker->SetPick(std::move(pick));
  const QPoint mouse = QCursor::pos();
  picker->move(TfrmSelectFlash::PlaceAtMouse(mouse, picker->size(), zavPlace::AvailableAreaAt(mouse)));
  picker->Navigate(QUrl(address.trimmed(), QUrl::StrictMode));
  picker->show();
  picker->raise();
  picker->activateWindow();
  return picker;
}

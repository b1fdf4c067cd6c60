/*
 * Builds and places the system notice pop-ups. PopupHtml turns the text into escaped rich text
 * with links; each TfrmMsgPopup joins a static list in its constructor and leaves it in its
 * destructor; and ShowSystemPopup takes that list's size as the stack position before it shows the
 * window and starts its close timer.
 */
#include "zavMsgPopup.h"
#include "zavPlacement.h"
#include "zavWindowPlace.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace {

QList<TfrmMsgPopup*>& OpenList()
{
  // A function-local static, built on first use; it holds plain pointers and stays correct only
  // because every destructor removes its own.
  static QList<TfrmMsgPopup*> list;
  return list;
}

}  // namespace

QPoint PopupPosition(const QRect& workArea, QSize size, int count)
{
  return zavPlacement::StackPlace(size, count, workArea).topLeft();
}

QString PopupHtml(const QString& text)
{
  static const QRegularExpression address(QStringLiteral(R"((https?://|www\.)[^\s<>"']+)"),
                                          QRegularExpression::CaseInsensitiveOption);
  QString html;
  qsizetype at = 0;
  for (auto it = address.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    // The text between two matches is escaped and added unchanged.
    html += text.mid(at, m.capturedStart() - at).toHtmlEscaped();
    QString shown = m.captured();
    QString target =
        shown.startsWith(QLatin1String("www."), Qt::CaseInsensitive) ? QStringLiteral("http://") + shown : shown;
    const QUrl url(target, QUrl::StrictMode);
    // A match that does not parse in strict mode or has no host stays plain escaped text.
    if (url.isValid() && !url.host().isEmpty())
      html += QStringLiteral("<a href=\"%1\">%2</a>")
                  .arg(QString::fromUtf8(url.toEncoded()).toHtmlEscaped(), shown.toHtmlEscaped());
    else
      html += shown.toHtmlEscaped();
    at = m.capturedEnd();
  }
  html += text.mid(at).toHtmlEscaped();
  // CRLF pairs are replaced before single line feeds, so each pair makes one break and not two.
  html.replace(QLatin1String("\r\n"), QLatin1String("<br>"));
  html.replace(QLatin1Char('\n'), QLatin1String("<br>"));
  return QStringLiteral("<div align=\"center\">%1</div>").arg(html);
}

TfrmMsgPopup::TfrmMsgPopup(const QString& text, QWidget* owner)
    : QWidget(owner, Qt::Tool | Qt::WindowStaysOnTopHint), text_(text)
{
  setAttribute(Qt::WA_DeleteOnClose);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setWindowTitle(QStringLiteral("系统消息"));
  setFixedSize(kClientSize);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  view_ = new QTextBrowser(this);
  view_->setReadOnly(true);
  // With link opening off, a click does not navigate inside the browser; it only emits
  // anchorClicked.
  view_->setOpenLinks(false);
  QFont font = view_->font();
  font.setPointSize(10);
  view_->setFont(font);
  view_->setHtml(PopupHtml(text));
  layout->addWidget(view_);
  // Only web addresses leave the program, and only to the desktop's browser.
  connect(view_, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
      QDesktopServices::openUrl(url);
  });
  closeTimer_ = new QTimer(this);
  closeTimer_->setSingleShot(true);
  closeTimer_->setInterval(kLifeMs);
  // WA_DeleteOnClose makes this timed close free the pop-up, and the destructor then takes it off
  // the list.
  connect(closeTimer_, &QTimer::timeout, this, &QWidget::close);
  OpenList().append(this);
}

TfrmMsgPopup::~TfrmMsgPopup()
{
  OpenList().removeAll(this);
}

QList<TfrmMsgPopup*> TfrmMsgPopup::Open()
{
  return OpenList();
}

TfrmMsgPopup* ShowSystemPopup(const QString& text, QWidget* owner)
{
  auto* popup = new TfrmMsgPopup(text, owner);
  // The count is taken after construction, so it includes the new pop-up: the first one on screen
  // has count 1.
  const int count = int(TfrmMsgPopup::Open().size());
  // Placed with the frame of the program's other windows; once the window manager has framed the pop-up itself,
  // placed again by its own frame, so the whole frame stands above the task bar.
  zavPlace::Stack(popup, count, owner);
  popup->show();
  zavPlace::Stack(popup, count, owner);  // where the frame is known at once (no window manager to wait for)
  // The third placement comes 100 ms later; with popup as the context it is dropped if the pop-up
  // is already gone, and the owner may be null by then.
  QTimer::singleShot(100, popup,
                     [popup, count, owner = QPointer<QWidget>(owner)] { zavPlace::Stack(popup, count, owner.data()); });
  // The ten-second life starts only once the pop-up is on the screen.
  popup->CloseTimer()->start();
  return popup;
}

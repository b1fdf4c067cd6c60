/*
 * Plays one movie per window. Play checks the file's signature and loads the local player page
 * with the movie's file address in its query, then starts the time-out. The page reports through
 * console lines prefixed "zavflash:", which TFlashPage hands to PageSaid, and PageSaid maps them
 * onto Finish. Finish keeps only the first reason, stops the timer, emits finished and closes the
 * window, which then deletes itself. FindMagicMovie resolves a number to a local file, from the
 * cache or by download or from the program folder, and PlayMagicEmotion opens a centred player on
 * that file.
 */
#include "zavShowFlash.h"

#include "uMagicEmotion.h"
#include "zavDebug.h"
#include "zavPaths.h"
#include "zavWindowPlace.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSaveFile>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <unistd.h>

namespace {

constexpr QLatin1String kSaid("zavflash:");

// The player's page: only the local page itself loads; links and whatever the movie asks for are refused, and
// nothing opens a window.  Its console lines carry the page's reports.
class TFlashPage : public QWebEnginePage {
public:
  TFlashPage(QUrl page, std::function<void(const QString&)> said, QObject* parent)
      : QWebEnginePage(parent), page_(std::move(page)), said_(std::move(said))
  {}

protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override
  {
    // The query is stripped before comparing, so "player.html?movie=…" counts as the page itself;
    // any sub-frame load or other address is refused.
    if (isMainFrame && url.adjusted(QUrl::RemoveQuery) == page_)
      return true;
    DebugMsg(QStringLiteral("TfrmShowFlash: navigation refused"));
    return false;
  }
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int, const QString&) override
  {
    // Example: "zavflash:command quit" reaches PageSaid as "command quit"; lines without the
    // prefix are ignored.
    if (message.startsWith(kSaid) && said_)
      said_(message.mid(kSaid.size()));
  }

private:
  QUrl page_;
  std::function<void(const QString&)> said_;
};

QString PlayerPage()
{
  return ResolveProgramPath(ProgramResourceDir(), QStringLiteral("Flash/player.html"));
}

}  // namespace

TfrmShowFlash::TfrmShowFlash(QWidget* parent) : QWidget(parent)
{
  setObjectName(QStringLiteral("frmShowFlash"));
  setWindowTitle(QStringLiteral("显示魔法表情"));
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_DeleteOnClose);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  resize(kWidth, kHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The browser's sandbox cannot start for the superuser; it is switched off only then.
  if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  view_ = new QWebEngineView(this);
  auto* page = new TFlashPage(
      QUrl::fromLocalFile(PlayerPage()), [this](const QString& what) { PageSaid(what); }, view_);
  page->setBackgroundColor(Qt::transparent);
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  page->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, false);
  view_->setPage(page);
  view_->setContextMenuPolicy(Qt::NoContextMenu);
  layout->addWidget(view_);
  timeout_ = new QTimer(this);
  timeout_->setSingleShot(true);
  timeout_->setInterval(kTimeoutMs);
  connect(timeout_, &QTimer::timeout, this, [this] { Finish(QStringLiteral("timeout")); });
}

TfrmShowFlash::~TfrmShowFlash() = default;

// A running countdown is restarted, so the new period counts from this call, not from Play.
void TfrmShowFlash::SetTimeout(int ms)
{
  timeout_->setInterval(ms);
  if (timeout_->isActive())
    timeout_->start();
}

void TfrmShowFlash::Play(const QString& moviePath)
{
  // Only a Flash movie (plain, zlib or LZMA) goes to the page; anything else ends the player at once.
  QFile movie(moviePath);
  // A file that cannot be opened gives an empty signature and is treated like any other non-movie.
  const QByteArray signature = movie.open(QIODevice::ReadOnly) ? movie.read(3) : QByteArray();
  if (signature != "FWS" && signature != "CWS" && signature != "ZWS") {
    DebugError(QStringLiteral("TfrmShowFlash: not a Flash movie: ") + QFileInfo(moviePath).fileName());
    Finish(QStringLiteral("error"));
    return;
  }
  // The movie property is first reset, then set: the page is loaded anew with the movie's address.
  view_->setUrl(QUrl(QStringLiteral("about:blank")));
  // The movie's file URL is percent-encoded whole into "movie=", so its own "/", "?" or "&" cannot
  // split the query the page reads.
  QUrl page = QUrl::fromLocalFile(PlayerPage());
  page.setQuery(QStringLiteral("movie=") +
                QString::fromLatin1(QUrl::toPercentEncoding(QUrl::fromLocalFile(moviePath).toString())));
  view_->load(page);
  show();
  raise();
  timeout_->start();
}

void TfrmShowFlash::PageSaid(const QString& what)
{
  // Every report is forwarded, including "playing", which closes nothing.
  emit pageSaid(what);
  if (what.startsWith(QLatin1String("command")))
    Finish(QStringLiteral("command"));
  else if (what == QLatin1String("click"))
    Finish(QStringLiteral("click"));
  else if (what.startsWith(QLatin1String("error"))) {
    DebugError(QStringLiteral("TfrmShowFlash: ") + what.left(200));
    Finish(QStringLiteral("error"));
  }
}

void TfrmShowFlash::Finish(const QString& reason)
{
  // Only the first reason counts: a time-out after a click, or a click after an error, does
  // nothing. close() then frees the window through WA_DeleteOnClose.
  if (!reason_.isEmpty())
    return;
  reason_ = reason;
  timeout_->stop();
  emit finished(reason);
  close();
}

// ---- movies -----------------------------------------------------------------------------------------------------

namespace {

// Empty when there is no program folder or no such file, so callers can pass the result straight
// to done.
QString ProgramMovie(const TMagicMovieSource& source, qint32 number)
{
  if (source.programFolder.isEmpty())
    return {};
  // "%.4d" pads to four digits: number 7 gives Picture/Magic/0007.swf.
  const QString path =
      ResolveProgramPath(source.programFolder,
                         QStringLiteral("Picture/Magic/") + QString::asprintf("%.4d", number) + QStringLiteral(".swf"));
  return QFileInfo(path).isFile() ? path : QString();
}

}  // namespace

void FindMagicMovie(const TMagicMovieSource& source, qint32 number, QNetworkAccessManager* net,
                    std::function<void(const QString& path)> done)
{
  const QUrl address(TMagicEmotions::MovieAddress(source.baseAddress.trimmed(), number), QUrl::StrictMode);
  const QString scheme = address.scheme().toLower();
  const bool web = address.isValid() && !address.host().isEmpty() &&
                   (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
  // Without an http or https address, a network manager or a cache folder, only the program folder
  // is tried.
  if (!web || !net || source.cacheFolder.isEmpty()) {
    // An empty base address falls back quietly; only an address with another scheme is logged.
    if (!source.baseAddress.trimmed().isEmpty() && !web)
      DebugError(QStringLiteral("PlayMagicEmotion: GetFlash is not an http or https address"));
    done(ProgramMovie(source, number));
    return;
  }
  // One cache file per address.
  const QString cached =
      source.cacheFolder +
      QString::fromLatin1(QCryptographicHash::hash(address.toEncoded(), QCryptographicHash::Sha256).toHex().left(32)) +
      QStringLiteral(".swf");
  // An empty file left in the cache counts as absent and is fetched again.
  if (QFileInfo(cached).isFile() && QFileInfo(cached).size() > 0) {
    done(cached);
    return;
  }
  QNetworkRequest request(address);
  // Redirects are followed, except from https to http.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setTransferTimeout(source.fetchTimeoutMs);
  QNetworkReply* reply = net->get(request);
  const qint64 limit = source.maxBytes;
  // A movie larger than the limit is not wanted: the download stops as soon as it says or shows so.
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, limit](qint64 received, qint64 total) {
    if (received > limit || total > limit)
      reply->abort();
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, source, number, cached, limit, done] {
    // deleteLater lets the reply live until this handler has returned.
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // One byte past the limit is read, so a body longer than the limit shows as size > limit and
    // is rejected.
    const QByteArray data = reply->error() == QNetworkReply::NoError ? reply->read(limit + 1) : QByteArray();
    // The address after redirects must still be http or https.
    const QString finalScheme = reply->url().scheme().toLower();
    // Any failure, including a status other than 200 or an empty body, falls back to the program
    // folder's copy.
    if (status != 200 || data.isEmpty() || data.size() > limit ||
        (finalScheme != QLatin1String("http") && finalScheme != QLatin1String("https"))) {
      DebugError(QStringLiteral("PlayMagicEmotion: movie %1 not fetched (%2)").arg(number).arg(reply->errorString()));
      done(ProgramMovie(source, number));
      return;
    }
    MakePrivateFolder(WithoutTrailingSlash(source.cacheFolder));
    // QSaveFile writes to a temporary file and renames it on commit, so an interrupted write never
    // leaves a partial movie under the cached name.
    QSaveFile file(cached);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
      DebugError(QStringLiteral("PlayMagicEmotion: cannot keep the movie in ") + source.cacheFolder);
      done(ProgramMovie(source, number));
      return;
    }
    done(cached);
  });
}

void PlayMagicEmotion(const TMagicMovieSource& source, qint32 number, std::function<void(TfrmShowFlash*)> shown)
{
  // One manager for the whole program, made on the first call and owned by the application object.
  static QNetworkAccessManager* net = new QNetworkAccessManager(QCoreApplication::instance());
  // done may run inside this call (a cached or local file) or later when the download finishes;
  // either way the player is made on the main thread.
  FindMagicMovie(source, number, net, [number, shown](const QString& path) {
    if (path.isEmpty()) {
      DebugError(QStringLiteral("PlayMagicEmotion: no movie for %1").arg(number));
      return;
    }
    auto* player = new TfrmShowFlash;
    // In the middle of the screen the mouse is on.
    zavPlace::Centre(player);
    player->Play(path);
    if (shown)
      shown(player);
  });
}

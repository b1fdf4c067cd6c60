// The magic emoticon player: every demo movie plays to its FSCommand and the player closes by itself; a click, the
// time-out and a movie that cannot play close it too; movies come only from the configured web address (into the
// cache) or the program folder.
#include "zavAppTestSupport.h"
#include "zavShowFlash.h"
#include "zavTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineView>

#include <gtest/gtest.h>

namespace {

// Registers a gtest global environment built with QApplication, so the widget and web-view tests
// below run inside one application; the pointer is kept only so that the registration runs when
// the program starts.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QApplication>);

// The demo movies are looked up beside the test executable, in Picture/Magic under its folder.
QString MovieFolder()
{
  return QCoreApplication::applicationDirPath() + QStringLiteral("/Picture/Magic/");
}

// The play tests need ruffle.js under Flash/ruffle beside the executable, and they skip without it
// rather than fail.
bool HaveRuffle()
{
  return QFile::exists(QCoreApplication::applicationDirPath() + QStringLiteral("/Flash/ruffle/ruffle.js"));
}

// Plays the file in a new player and waits until it closed; the reason.
QString PlayToTheEnd(const QString& path, int timeoutMs = 60'000,
                     const std::function<void(TfrmShowFlash*)>& meanwhile = {})
{
  // A QPointer becomes null once the player is deleted, which lets the wait below tell that the
  // player freed itself and did not only emit finished.
  QPointer<TfrmShowFlash> player = new TfrmShowFlash;
  player->SetTimeout(timeoutMs);
  QString reason;
  QObject::connect(player, &TfrmShowFlash::finished, [&reason](const QString& r) { reason = r; });
  bool playing = false;
  // The page reports "playing" once the movie runs; the optional meanwhile step waits for this so
  // that a click lands on a live movie.
  QObject::connect(player, &TfrmShowFlash::pageSaid, [&playing](const QString& what) {
    if (what == QLatin1String("playing"))
      playing = true;
  });
  player->Play(path);
  // When meanwhile is given, it runs only after "playing" or an early finish, and only if the
  // player still exists, so it is never handed a deleted window.
  if (meanwhile) {
    EXPECT_TRUE(SpinUntil([&] { return playing || !reason.isEmpty(); }));
    if (player)
      meanwhile(player);
  }
  // Success needs both a reason and a deleted player; an empty string comes back if the wait runs
  // out first.
  EXPECT_TRUE(SpinUntil([&] { return !reason.isEmpty() && !player; })) << path.toStdString();
  return reason;
}

}  // namespace

TEST(ShowFlash, EveryDemoMoviePlaysToItsCommandAndThePlayerClosesByItself)
{
  if (!HaveRuffle())
    GTEST_SKIP() << "Ruffle is not laid beside the program (scripts/setup fetches it)";
  const QStringList movies = QDir(MovieFolder()).entryList({QStringLiteral("*.swf")}, QDir::Files, QDir::Name);
  // At least six demo movies must be present, so an empty or half-installed folder cannot pass by
  // playing nothing; they are played in name order.
  ASSERT_GE(movies.size(), 6);
  for (const QString& name : movies)
    EXPECT_EQ(PlayToTheEnd(MovieFolder() + name), QStringLiteral("command")) << name.toStdString();
}

TEST(ShowFlash, AClickTheTimeOutOrAMovieThatCannotPlayCloseIt)
{
  if (!HaveRuffle())
    GTEST_SKIP() << "Ruffle is not laid beside the program (scripts/setup fetches it)";
  QTemporaryDir dir;
  QFile broken(dir.filePath("broken.swf"));
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  broken.write("this is not a movie");
  broken.close();
  // A file holding plain text instead of a movie must end with "error" instead of hanging until
  // the 60-second time-out.
  EXPECT_EQ(PlayToTheEnd(broken.fileName()), QStringLiteral("error"));
  // A 1 ms time-out expires before any movie can reach its command, so the reason must be
  // "timeout".
  EXPECT_EQ(PlayToTheEnd(MovieFolder() + "0001.swf", 1), QStringLiteral("timeout"));
  EXPECT_EQ(PlayToTheEnd(MovieFolder() + "0003.swf", 60'000,
                         [](TfrmShowFlash* player) {
                           // The click goes to the web view's focus proxy when it has one, because
                           // that child widget receives the mouse input; otherwise it goes to the
                           // view itself.
                           QWidget* target =
                               player->View()->focusProxy() ? player->View()->focusProxy() : player->View();
                           QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(50, 50));
                         }),
            QStringLiteral("click"));
}

TEST(ShowFlash, ThePlayerIsABorderlessTopMostToolWindowOfItsSize)
{
  TfrmShowFlash player;
  EXPECT_EQ(player.windowTitle(), QStringLiteral("显示魔法表情"));
  EXPECT_TRUE(player.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(player.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  // Masking with WindowType_Mask removes the hint flags, so the window type must be exactly Tool
  // and not only contain its bits.
  EXPECT_EQ(player.windowFlags() & Qt::WindowType_Mask, Qt::Tool);
  EXPECT_EQ(player.size(), QSize(455, 391));
}

namespace {

// A one-page web server on loopback that answers every GET with the same body and counts the requests.
class TOneFileServer {
public:
  explicit TOneFileServer(QByteArray body, int status = 200) : body_(std::move(body)), status_(status)
  {
    // Port 0 lets the system choose a free loopback port, and base() reads that port back.
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          // A reply is written only once a chunk holding the blank line that ends the request
          // headers arrives; the request body is ignored.
          if (!s->readAll().contains("\r\n\r\n"))
            return;
          // requests counts answered requests, so the cache test can check that a second lookup
          // did not reach the server.
          ++requests;
          // Each answer sends the configured status with "X" as the reason phrase, an exact
          // Content-Length and Connection: close, then disconnects; the socket deletes itself when
          // it disconnects.
          s->write("HTTP/1.1 " + QByteArray::number(status_) + " X\r\nContent-Length: " +
                   QByteArray::number(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_);
          s->disconnectFromHost();
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  QString base() const { return QStringLiteral("http://127.0.0.1:%1/magic/").arg(server_.serverPort()); }
  int requests = 0;

private:
  QTcpServer server_;
  QByteArray body_;
  int status_;
};

QString Find(const TMagicMovieSource& source, qint32 number, QNetworkAccessManager* net)
{
  QString found = QStringLiteral("<none>");
  FindMagicMovie(source, number, net, [&found](const QString& path) { found = path; });
  EXPECT_TRUE(SpinUntil([&] { return found != QLatin1String("<none>"); }));
  return found;
}

}  // namespace

TEST(MagicMovies, AreFetchedOnceFromTheWebAddressOrReadFromTheProgramFolder)
{
  QTemporaryDir dir;
  const QString program = dir.filePath("program/");
  // The program folder gets its own Picture/Magic/0002.swf, so every case that falls back can be
  // checked against this file.
  ASSERT_TRUE(QDir().mkpath(program + "Picture/Magic"));
  QFile local(program + "Picture/Magic/0002.swf");
  ASSERT_TRUE(local.open(QIODevice::WriteOnly));
  local.write("FWS local");
  local.close();
  QNetworkAccessManager net;
  TOneFileServer web("FWS from the web");
  TMagicMovieSource source{web.base(), program, dir.filePath("cache/")};

  // The first lookup of movie 2 must fetch the movie from the web server and store it under
  // cache/, and the stored file must hold the server's body.
  const QString fetched = Find(source, 2, &net);
  ASSERT_FALSE(fetched.isEmpty());
  EXPECT_TRUE(fetched.startsWith(dir.filePath("cache/")));
  QFile got(fetched);
  ASSERT_TRUE(got.open(QIODevice::ReadOnly));
  EXPECT_EQ(got.readAll(), QByteArray("FWS from the web"));
  // The second time it comes from the cache.
  EXPECT_EQ(Find(source, 2, &net), fetched);
  // The second lookup must return the same cached path while the server's count stays at 1.
  EXPECT_EQ(web.requests, 1);

  // Not http or https, a failed fetch or no address: the program folder's movie, when there is one.
  const struct {
    const char* name;
    QString base;
    qint32 number;
    bool local;
  } cases[] = {
      {"FileAddress", QStringLiteral("file:///etc/"), 2, true},
      {"FtpAddress", QStringLiteral("ftp://127.0.0.1/"), 2, true},
      {"NoAddress", QString(), 2, true},
      {"NoAddressNoMovie", QString(), 3, false},
  };
  // Each case uses cache2/ and a base address that cannot be fetched, so the answer is the local
  // 0002.swf; movie 3 has no local file, so its answer is an empty path.
  for (const auto& c : cases) {
    TMagicMovieSource s{c.base, program, dir.filePath("cache2/")};
    EXPECT_EQ(Find(s, c.number, &net), c.local ? local.fileName() : QString()) << c.name;
  }
  TOneFileServer missing("not here", 404);
  // A 404 answer counts as a failed fetch and also falls back to the local file.
  EXPECT_EQ(Find({missing.base(), program, dir.filePath("cache3/")}, 2, &net), local.fileName());
  TOneFileServer tooBig(QByteArray(2000, 'x'));
  TMagicMovieSource small{tooBig.base(), program, dir.filePath("cache4/")};
  // With maxBytes set to 1000, the 2000-byte body is refused: the local file is returned and
  // cache4 must be missing or empty, so no partial download is left behind.
  small.maxBytes = 1000;
  EXPECT_EQ(Find(small, 2, &net), local.fileName());
  EXPECT_FALSE(QDir(dir.filePath("cache4")).exists() && !QDir(dir.filePath("cache4")).isEmpty());
}

// Frames of the local message socket: whole, cut and oversized frames, and a round trip through the server.
#include "zavLocalMessages.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace {

// One QCoreApplication serves the whole test binary, made on the first call unless one exists;
// argc and argv are static because Qt keeps references to them for the application's lifetime.
QCoreApplication* App()
{
  static int argc = 1;
  static char name[] = "tst_local_messages";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return app;
}

TEST(LocalMessagesTest, FramesAreTakenWholeOneAtATime)
{
  // The data is the UTF-8 text plus a zero byte, seven bytes in all, so a NUL inside the data must
  // survive the frame.
  const TLocalMessage first{74, 10002, 0, QByteArray("李四\0", 7)};
  const TLocalMessage second{1512, 7, -1, {}};
  QByteArray stream = EncodeLocalMessage(first) + EncodeLocalMessage(second);

  // The head and three of the first frame's seven data bytes: decoding returns 0 and leaves the
  // buffer as it was.
  QByteArray cut = stream.left(kLocalMessageHeadSize + 3);
  TLocalMessage out;
  EXPECT_EQ(DecodeLocalMessage(cut, out), 0);  // more bytes needed, nothing taken
  EXPECT_EQ(cut.size(), kLocalMessageHeadSize + 3);

  // A return of 1 means one frame was taken off the front of stream, so the next call starts at
  // the second.
  ASSERT_EQ(DecodeLocalMessage(stream, out), 1);
  EXPECT_EQ(out.Msg, 74);
  EXPECT_EQ(out.WParam, 10002);
  EXPECT_EQ(out.Data, first.Data);
  ASSERT_EQ(DecodeLocalMessage(stream, out), 1);
  EXPECT_EQ(out.Msg, 1512);
  EXPECT_EQ(out.LParam, -1);
  EXPECT_TRUE(out.Data.isEmpty());
  EXPECT_TRUE(stream.isEmpty());
}

TEST(LocalMessagesTest, OversizedDataIsRefusedOnBothSides)
{
  EXPECT_TRUE(EncodeLocalMessage({74, 1, 0, QByteArray(kLocalMessageDataLimit + 1, 'x')}).isEmpty());
  QByteArray frame = EncodeLocalMessage({74, 1, 0, QByteArray(10, 'x')});
  frame[20] = char(0xff);  // a length of 65535 in the head
  frame[21] = char(0xff);
  TLocalMessage out;
  // -1, unlike the 0 of a cut frame, marks the head itself as unacceptable.
  EXPECT_EQ(DecodeLocalMessage(frame, out), -1);
}

TEST(LocalMessagesTest, ServerDeliversEveryMessageOfAConnection)
{
  App();
  QTemporaryDir runtime;
  // The fresh temporary folder becomes the runtime folder, so this test's socket lives there.
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  TLocalMessageServer server;
  ASSERT_TRUE(server.Listen(QStringLiteral("TfrmTest")));
  TLocalMessageServer second;
  EXPECT_FALSE(second.Listen(QStringLiteral("TfrmTest")));  // a live instance keeps its name

  std::vector<int> got;
  QObject::connect(&server, &TLocalMessageServer::messageArrived,
                   [&](int msg, qint64, qint64, const QByteArray&) { got.push_back(msg); });
  QLocalSocket client;
  client.connectToServer(LocalMessageSocketName(QStringLiteral("TfrmTest")));
  ASSERT_TRUE(client.waitForConnected(2000));
  // Both frames go out in one write, so the server must split what a single read brings into two
  // messages.
  client.write(EncodeLocalMessage({1490, 0, 0, {}}) + EncodeLocalMessage({1135, 5, 1, {}}));
  client.flush();
  QEventLoop loop;
  QTimer guard;
  QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
  // Connected after the recording slot, so Qt calls it after push_back and the count is already up
  // to date.
  QObject::connect(&server, &TLocalMessageServer::messageArrived, &loop, [&] {
    if (got.size() == 2)
      loop.quit();
  });
  // If the messages never come, the guard ends the loop after five seconds and the comparison
  // below fails instead of hanging.
  guard.start(5000);
  if (got.size() < 2)
    loop.exec();
  EXPECT_EQ(got, (std::vector<int>{1490, 1135}));
}

// Where the socket goes: only into a folder of the user's own that nobody else may enter.
TEST(LocalMessagesTest, TheSocketLivesOnlyInAPrivateFolderOfTheUsersOwn)
{
  App();
  QTemporaryDir tmp;
  const QByteArray oldTmp = qgetenv("TMPDIR"), oldRuntime = qgetenv("XDG_RUNTIME_DIR");
  // With no runtime folder the socket falls back to zav-<uid> under TMPDIR, here inside the
  // temporary folder.
  qputenv("TMPDIR", tmp.path().toLocal8Bit());
  const QString own = tmp.filePath(QStringLiteral("zav-%1").arg(::getuid()));
  const QString elsewhere = tmp.filePath("elsewhere");
  const QString openRuntime = tmp.filePath("open-runtime");
  QDir().mkpath(elsewhere);
  // The open runtime folder is then given mode 0755, so others may enter it.
  QDir().mkpath(openRuntime);
  ::chmod(QFile::encodeName(openRuntime).constData(), 0755);
  const struct {
    const char* name;
    std::function<void()> prepare;
    bool usable;
  } cases[] = {
      {"made when missing", [] {}, true},
      {"an open folder of the user's is closed",
       [&] {
         QDir().mkpath(own);
         ::chmod(QFile::encodeName(own).constData(), 0777);
       },
       true},
      {"a link planted in its place",
       [&] { EXPECT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(own).constData()), 0); },
       false},
      {"a file planted in its place",
       [&] {
         QFile planted(own);
         EXPECT_TRUE(planted.open(QIODevice::WriteOnly));
       },
       false},
      {"a folder of another user",
       [&] {
         QDir().mkpath(own);
         ::chmod(QFile::encodeName(own).constData(), 0700);
         // Only root can give the folder away; otherwise it is removed, the case becomes a missing
         // folder, and so it is usable exactly when not root.
         if (::chown(QFile::encodeName(own).constData(), 65534, 65534) != 0)
           ::rmdir(QFile::encodeName(own).constData());  // not root: the case cannot be set up
       },
       ::getuid() != 0},
  };
  // Every case starts with no runtime folder and nothing at own: QFile::remove takes a planted
  // file or link, removeRecursively a folder.
  for (const auto& c : cases) {
    qunsetenv("XDG_RUNTIME_DIR");
    QFile::remove(own);
    QDir(own).removeRecursively();
    ::rmdir(QFile::encodeName(own).constData());
    c.prepare();
    const QString name = LocalMessageSocketName(QStringLiteral("TfrmTest"));
    if (!c.usable) {
      EXPECT_TRUE(name.isEmpty()) << c.name << ": " << name.toStdString();
      TLocalMessageServer server;
      EXPECT_FALSE(server.Listen(QStringLiteral("TfrmTest"))) << c.name;
      continue;
    }
    EXPECT_EQ(name, QDir(own).filePath("zav-TfrmTest")) << c.name;
    struct stat st {};
    // lstat, so a link in place of the folder would show as a link and not as its target.
    ASSERT_EQ(::lstat(QFile::encodeName(own).constData(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    // A runtime folder others may enter is not used either.
    qputenv("XDG_RUNTIME_DIR", openRuntime.toLocal8Bit());
    // The 0755 runtime folder is passed over and the name stays in the private folder.
    EXPECT_EQ(LocalMessageSocketName(QStringLiteral("TfrmTest")), name) << c.name;
  }
  qputenv("TMPDIR", oldTmp);
  qputenv("XDG_RUNTIME_DIR", oldRuntime);
}

// A listener of another user on the socket's path hears nothing (set up only where the test may change its user).
TEST(LocalMessagesTest, NothingIsSentToAListenerOfAnotherUser)
{
  App();
  // Binding as root and then listening as user 65534 needs setuid, which only root may call this
  // way.
  if (::getuid() != 0)
    GTEST_SKIP() << "needs root to listen as another user";
  QTemporaryDir runtime;
  ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  const QByteArray path = QFile::encodeName(LocalMessageSocketName(QStringLiteral("TfrmTest")));
  // The child writes one byte on this pipe once it listens; the parent's read waits for it, so the
  // send never races the listen.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Bound by root in the private folder, then listening as another user: the credentials a peer sees.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.constData(), size_t(path.size()));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 ||
        ::listen(fd, 4) != 0)
      ::_exit(3);
    if (::write(ready[1], "r", 1) != 1)
      ::_exit(4);
    // Accepts one connection and waits up to two seconds for bytes; a timeout or a closed
    // connection exits 0.
    const int peer = ::accept(fd, nullptr, nullptr);
    char buf[64];
    timeval wait{2, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::_exit(::recv(peer, buf, sizeof buf, 0) > 0 ? 1 : 0);  // 1: something was heard
  }
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  // The send must fail, and exit status 0 from the child shows that none of the bytes reached the
  // listener.
  EXPECT_FALSE(SendLocalMessage(QStringLiteral("TfrmTest"), TLocalMessage{1512, 7, 0, QByteArray("secret")}));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace

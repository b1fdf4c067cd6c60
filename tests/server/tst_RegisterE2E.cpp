// zavserver with --http-port as a separate process: an account made on the registration page signs in, the client
// that opened the page with its ticket is told its new number, and a saved profile reaches signed-in friends.
#include "zavTestClient.h"

#include "uPackContacts.h"
#include "uPackMessages.h"
#include "uPackSession.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

using namespace zav::e2e;

namespace {

QCoreApplication* App()
{
  static int argc = 1;
  static char name[] = "zav_register_e2e_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return app;
}

class RegisterE2E : public ::testing::Test {
protected:
  void SetUp() override
  {
    App();
    ASSERT_TRUE(dir.isValid());
    server = std::make_unique<TServerProcess>(dir.filePath("data"));
    ASSERT_EQ(server->tool({"seed-demo", "--iterations", "1000"}), 0);
    httpPort = FreeTcpPort();
    ASSERT_TRUE(server->start({"--http-port", QString::number(httpPort)}));
  }

  // Posts the form; the page's new number, or 0 when it shows none.
  qint32 Register(const QString& nick, const QString& password, qint32 asker = 0, const QString& ticket = {})
  {
    QByteArray body = "nick=" + QUrl::toPercentEncoding(nick) + "&password=" + QUrl::toPercentEncoding(password) +
                      "&password2=" + QUrl::toPercentEncoding(password);
    if (asker)
      body += "&user=" + QByteArray::number(asker) + "&ticket=" + ticket.toLatin1();
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/register").arg(httpPort)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    QNetworkReply* reply = net.post(request, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kAnswerWaitMs * 2, &loop, &QEventLoop::quit);
    loop.exec();
    const QString page = QString::fromUtf8(reply->readAll());
    reply->deleteLater();
    const auto match = QRegularExpression(QStringLiteral("id=\"number\">(\\d+)")).match(page);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
  }

  QTemporaryDir dir;
  std::unique_ptr<TServerProcess> server;
  quint16 httpPort = 0;
  QNetworkAccessManager net;
};

TEST_F(RegisterE2E, AnAccountFromThePageSignsIn)
{
  const qint32 number = Register(QStringLiteral("网页新人"), QStringLiteral("secret-77"));
  ASSERT_GT(number, 0);
  TTestClient c(server->tokenPort(), server->imPort());
  const auto login = c.login(TUserNo(number), QStringLiteral("secret-77"));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->Own.NickName, QStringLiteral("网页新人"));
  TTestClient wrong(server->tokenPort(), server->imPort());
  const auto refused = wrong.login(TUserNo(number), QStringLiteral("secret-78"));
  EXPECT_TRUE(!refused || refused->Result != 0);
}

TEST_F(RegisterE2E, TheSignedInClientThatOpenedThePageIsToldItsNewNumber)
{
  TTestClient c(server->tokenPort(), server->imPort());
  ASSERT_TRUE(c.signIn(TUserNo(10001)));
  c.clear();
  const QString ticket = RegisterTicket(c.sessionId(), c.head().NetKey);
  // A wrong ticket creates the account but tells nobody.
  ASSERT_GT(Register(QStringLiteral("甲"), QStringLiteral("abcdefg"), 10001, QString(32, u'0')), 0);
  EXPECT_FALSE(c.waitFor(TCmdCode::CmdRegisterNotify, 500));
  const qint32 number = Register(QStringLiteral("乙"), QStringLiteral("abcdefg"), 10001, ticket);
  ASSERT_GT(number, 0);
  const auto packet = c.waitFor(TCmdCode::CmdRegisterNotify);
  ASSERT_TRUE(packet);
  const auto notice = TCmdRegisterNotify::Read(*packet);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->NewUser, TUserNo(number));
  EXPECT_EQ(notice->Password, QStringLiteral("abcdefg"));
  EXPECT_EQ(notice->NickName, QStringLiteral("乙"));
}

TEST_F(RegisterE2E, ASavedProfileReachesSignedInFriends)
{
  TTestClient a(server->tokenPort(), server->imPort()), b(server->tokenPort(), server->imPort());
  ASSERT_TRUE(a.signIn(TUserNo(10001)));
  ASSERT_TRUE(b.signIn(TUserNo(10002)));
  b.clear();
  TCmdModifyMyInfo info;
  info.Head = a.head();
  info.Profile.UserID = TUserNo(10001);
  info.Profile.NickName = QStringLiteral("张三丰");
  info.Profile.Age = 30;
  a.send(info.Write());
  ASSERT_TRUE(a.waitFor(TCmdCode::AnsModifyMyInfo));
  const auto packet = b.waitFor(TCmdCode::AnsUserInfo);
  ASSERT_TRUE(packet);
  const auto told = TAnsUserInfo::Read(*packet);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->Result, 0);
  EXPECT_EQ(told->Info.UserID, TUserNo(10001));
  EXPECT_EQ(told->Info.NickName, QStringLiteral("张三丰"));
  EXPECT_TRUE(told->Info.ExPwd.isEmpty());
  EXPECT_FALSE(a.has(TCmdCode::AnsUserInfo));  // the saver has its own answer
}

// A profile with a number outside its range is refused by the server whatever client sends it: the answer says
// not saved, friends are told nothing, and the stored profile keeps its age.
TEST_F(RegisterE2E, AProfileOutsideItsRangesIsRefusedAndNotPassedOn)
{
  TTestClient a(server->tokenPort(), server->imPort()), b(server->tokenPort(), server->imPort());
  ASSERT_TRUE(a.signIn(TUserNo(10001)));
  ASSERT_TRUE(b.signIn(TUserNo(10002)));
  struct Case {
    const char* name;
    qint16 age, sex, validateMode;
    bool saved;
  };
  const Case cases[] = {
      {"age 205", 205, 0, 0, false}, {"age 121", 121, 0, 0, false},     {"age -1", -1, 0, 0, false},
      {"sex 2", 30, 2, 0, false},    {"validation 3", 30, 0, 3, false}, {"age 120", 120, 1, 2, true},
      {"age 0", 0, 0, 0, true},
  };
  qint16 stored = 20;  // the demo accounts' age
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a.clear();
    b.clear();
    TCmdModifyMyInfo info;
    info.Head = a.head();
    info.Profile.UserID = TUserNo(10001);
    info.Profile.NickName = QStringLiteral("张三");
    info.Profile.Age = c.age;
    info.Profile.Sex = c.sex;
    info.Profile.ValidateMode = c.validateMode;
    a.send(info.Write());
    const auto answer = TAnsModifyMyInfo::Read(a.waitFor(TCmdCode::AnsModifyMyInfo).value_or(QByteArray()));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Result == 0, c.saved);
    if (c.saved) {
      stored = c.age;
      EXPECT_TRUE(b.waitFor(TCmdCode::AnsUserInfo));
    } else {
      EXPECT_FALSE(b.waitFor(TCmdCode::AnsUserInfo, 300)) << "a refused profile reached a friend";
    }
    TCmdGetUserInfo ask;
    ask.Head = b.head();
    ask.User = TUserNo(10001);
    b.clear();
    b.send(ask.Write());
    const auto info10001 = TAnsUserInfo::Read(b.waitFor(TCmdCode::AnsUserInfo).value_or(QByteArray()));
    ASSERT_TRUE(info10001);
    EXPECT_EQ(info10001->Info.Age, stored);
  }
}

// The demo server's emoticon catalogues name every picture laid beside the program, and the ordinary pictures fill
// the picker's grid (6 rows of 15): a catalogue of ten left the grid nearly empty.
TEST_F(RegisterE2E, TheDemoEmoticonCataloguesNameEveryPictureAndFillThePicker)
{
  TTestClient c(server->tokenPort(), server->imPort());
  ASSERT_TRUE(c.signIn(TUserNo(10001)));
  const QString pictures = QStringLiteral(ZAV_SOURCE_DIR "/resources/picture/");
  const auto gifs = [&](const char* folder) {
    return QDir(pictures + QLatin1String(folder)).entryList({QStringLiteral("*.gif")}, QDir::Files).size();
  };
  c.clear();
  c.send(TCmdHeadOnly{TCmdCode::CmdGetEmotionList, c.head()}.Write());
  const auto ordinary = TAnsEmotionList::Read(c.waitFor(TCmdCode::AnsEmotionList).value_or(QByteArray()));
  ASSERT_TRUE(ordinary);
  EXPECT_EQ(ordinary->Emotions.size(), 6 * 15);
  EXPECT_EQ(ordinary->Emotions.size(), gifs("Emotion"));
  for (const TEmotionEntry& e : ordinary->Emotions) {
    EXPECT_FALSE(e.Name.isEmpty()) << e.EmotionID;
    EXPECT_TRUE(QFile::exists(pictures + QStringLiteral("Emotion/%1.gif").arg(e.EmotionID, 4, 10, QLatin1Char('0'))))
        << e.EmotionID;
  }
  c.send(TCmdHeadOnly{TCmdCode::CmdGetEmotion3DList, c.head()}.Write());
  const auto threeD = TAnsEmotion3DList::Read(c.waitFor(TCmdCode::AnsEmotion3DList).value_or(QByteArray()));
  ASSERT_TRUE(threeD);
  EXPECT_EQ(threeD->Emotions.size(), gifs("Emotion3D"));
  for (const TEmotion3DEntry& e : threeD->Emotions)
    EXPECT_TRUE(QFile::exists(pictures + QStringLiteral("Emotion3D/%1.gif").arg(e.EmotionID, 4, 10, QLatin1Char('0'))))
        << e.EmotionID;
}

// The peak resident memory of a process, in kilobytes (0 when unknown).
qint64 PeakKb(qint64 pid)
{
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly))
    return 0;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmHWM:"))
      return line.mid(6).trimmed().split(' ').front().toLongLong();
  return 0;
}

// AddressSanitizer holds freed memory back (its quarantine) instead of using it again, so a server built with it grows
// by every buffer it read and let go: its peak says nothing of what it holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreedMemoryHeldBack = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kFreedMemoryHeldBack = true;
#else
constexpr bool kFreedMemoryHeldBack = false;
#endif
#else
constexpr bool kFreedMemoryHeldBack = false;
#endif

// A form of 64 MB, all of it sent: refused by its length, and the server never holds it.
TEST_F(RegisterE2E, A64MegabytePostIsRefusedWithoutBeingHeld)
{
  ASSERT_GT(Register(QStringLiteral("先来"), QStringLiteral("secret-1")), 0);  // the page has served once
  const qint64 before = PeakKb(server->pid());
  ASSERT_GT(before, 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(httpPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  constexpr qint64 kBody = qint64(64) << 20;
  const QByteArray head =
      "POST /register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: " +
      QByteArray::number(kBody) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, head.constData(), size_t(head.size()), MSG_NOSIGNAL), head.size());
  const QByteArray chunk = "nick=" + QByteArray(1 << 16, 'a');
  for (qint64 sent = 0; sent < kBody;) {
    const ssize_t n = ::send(fd, chunk.constData(), size_t(std::min<qint64>(chunk.size(), kBody - sent)), MSG_NOSIGNAL);
    if (n <= 0)
      break;  // the server may close before all of it went
    sent += n;
  }
  QByteArray reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    reply.append(buf, n);
  ::close(fd);
  EXPECT_TRUE(reply.startsWith("HTTP/1.1 413 ")) << reply.left(200).toStdString();
  const qint64 after = PeakKb(server->pid());
  if (!kFreedMemoryHeldBack) {
    EXPECT_LT(after - before, 8 * 1024) << "peak " << before << " kB before, " << after << " kB after";
  }
  std::printf("zavserver peak resident memory: %lld kB before the 64 MB form, %lld kB after\n",
              static_cast<long long>(before), static_cast<long long>(after));
  EXPECT_GT(Register(QStringLiteral("后到"), QStringLiteral("secret-2")), 0);
}

}  // namespace

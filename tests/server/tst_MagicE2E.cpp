// zavserver as a process for magic emoticons: the catalogue and balances its commands set, what a sender is
// answered and charged, and the picker page and movies on its HTTP port.
#include "zavTestClient.h"

#include "uPackMessages.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace zav::e2e;

namespace {

// Listening on port 0 lets the system pick an unused port. The probe is destroyed on return, which
// releases the port so the server process can be started with that number.
quint16 FreeTcpPort()
{
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

// Each test gets a new temporary directory and a server process whose data folder is inside it,
// seeded with the demo accounts before any test step runs.
class MagicE2E : public ::testing::Test {
protected:
  void SetUp() override
  {
    EnsureApplication();
    ASSERT_TRUE(dir.isValid());
    server = std::make_unique<TServerProcess>(dir.filePath("data"));
    // The demo seed supplies the accounts 10001 to 10003 that the tests sign in as and charge, and
    // the catalogue names the picker page must show.
    ASSERT_TRUE(server->seedDemo());
  }

  // Sends magic emoticon number to the receiver and returns the answer's result (-1: no answer).
  qint32 Send(TTestClient& from, TUserNo to, qint32 number)
  {
    // Returns -1 both when no answer arrives in time and when the answer cannot be read, so a
    // comparison with any Magic* result fails in either case. The two names are fixed; the tests
    // check only the result and what the receiver is sent.
    TCmdMagicEmotion cmd;
    cmd.Head = from.head();
    cmd.NickName = QStringLiteral("张三");
    cmd.Receiver = to;
    cmd.ReceiverName = QStringLiteral("李四");
    cmd.MagicNo = number;
    from.send(cmd.Write());
    const auto packet = from.waitFor(TCmdCode::AnsMagicEmotion);
    if (!packet)
      return -1;
    const auto ans = TAnsMagicEmotion::Read(*packet);
    return ans ? ans->Result : -1;
  }

  // Returns the body and writes the HTTP status through the pointer. The loop ends when the reply
  // finishes or after kAnswerWaitMs, whichever comes first. If time runs out, the status attribute
  // is unset and toInt gives 0.
  QByteArray Fetch(const QString& url, int* status)
  {
    QNetworkReply* reply = net.get(QNetworkRequest(QUrl(url)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kAnswerWaitMs, &loop, &QEventLoop::quit);
    loop.exec();
    *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    // The reply belongs to the access manager, so it is released with deleteLater instead of being
    // deleted while it may still be in use.
    reply->deleteLater();
    return body;
  }

  // Members are destroyed in reverse order, so the server process is stopped before the temporary
  // directory holding its data is removed.
  QTemporaryDir dir;
  std::unique_ptr<TServerProcess> server;
  QNetworkAccessManager net;
};

}  // namespace

// The tool's exit codes are 0 for done, 2 for a bad value or option, and 3 for an account that
// does not exist. All cases run in order on one data folder, so AnEntryChanged replaces entry 9
// written by AnEntry, and a price of 0 is accepted.
TEST_F(MagicE2E, TheCommandsRefuseBadValuesWithAReason)
{
  const struct {
    const char* name;
    QStringList args;
    int code;
  } cases[] = {
      {"AnEntry", {"magic", "--number", "9", "--name", "彩虹", "--price", "15"}, 0},
      {"AnEntryChanged", {"magic", "--number", "9", "--name", "大彩虹", "--price", "0"}, 0},
      {"NoName", {"magic", "--number", "9", "--price", "15"}, 2},
      {"NameTooLong", {"magic", "--number", "9", "--name", "一二三四五六七八九十壹", "--price", "1"}, 2},
      {"NameWithTags", {"magic", "--number", "9", "--name", "<b>x</b>", "--price", "1"}, 2},
      {"NegativePrice", {"magic", "--number", "9", "--name", "x", "--price", "-1"}, 2},
      {"NegativeNumber", {"magic", "--number", "-3", "--name", "x", "--price", "1"}, 2},
      {"ABalance", {"money", "--number", "10001", "--set", "15"}, 0},
      {"NoSuchAccount", {"money", "--number", "99999", "--set", "15"}, 3},
      {"NegativeBalance", {"money", "--number", "10001", "--set", "-5"}, 2},
      {"UnknownOption", {"money", "--number", "10001", "--add", "5"}, 2},
  };
  for (const auto& c : cases) {
    QString output;
    EXPECT_EQ(server->tool(c.args + QStringList{"--data", server->dataDir()}, &output), c.code) << c.name;
    // Every refusal must print something explaining why.
    if (c.code != 0) {
      EXPECT_FALSE(output.isEmpty()) << c.name;
    }
  }
}

TEST_F(MagicE2E, TheSenderIsChargedOnlyForWhatWasSent)
{
  // The catalogue entry and the balance are written with the tool before the server starts, so the
  // running server begins with them.
  ASSERT_EQ(server->tool({"magic", "--data", server->dataDir(), "--number", "9", "--name", "彩虹", "--price", "10"}),
            0);
  ASSERT_EQ(server->tool({"money", "--data", server->dataDir(), "--number", "10001", "--set", "25"}), 0);
  ASSERT_TRUE(server->start());
  TTestClient a(server->tokenPort(), server->imPort()), b(server->tokenPort(), server->imPort());
  ASSERT_TRUE(a.signIn(TUserNo(10001)));
  ASSERT_TRUE(b.signIn(TUserNo(10002)));
  // Drops whatever b received while signing in, so the waitFor below finds the magic command
  // itself.
  b.clear();
  // 10003 is never signed in and 77 is not in the catalogue. Neither refusal is charged, which is
  // why the balance still allows the two sendings below.
  EXPECT_EQ(Send(a, TUserNo(10003), 9), MagicNotOnline);
  EXPECT_EQ(Send(a, TUserNo(10002), 77), MagicUnknown);
  EXPECT_EQ(Send(a, TUserNo(10002), 9), MagicSent);
  const auto arrived = b.waitFor(TCmdCode::CmdMagicEmotion);
  ASSERT_TRUE(arrived);
  const auto cmd = TCmdMagicEmotion::Read(*arrived);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->MagicNo, 9);
  EXPECT_EQ(cmd->MagicName, QStringLiteral("彩虹"));
  // 25 - 10 = 15 left: one more goes, then 5 is too little.
  EXPECT_EQ(Send(a, TUserNo(10002), 9), MagicSent);
  // Trace: 25 becomes 15 after the first sending and 5 after the second. 5 is below the price of
  // 10, so this third one is refused and the balance stays 5.
  EXPECT_EQ(Send(a, TUserNo(10002), 9), MagicNoMoney);
  // The balance a new session is told is what the sendings left.
  a.vanish();
  TTestClient again(server->tokenPort(), server->imPort());
  const auto login = again.login(TUserNo(10001), QStringLiteral("123456"));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->Own.UserMoney, 5);
}

TEST_F(MagicE2E, ThePickerPageAndTheMoviesAreOnTheHttpPort)
{
  // A folder of our own with one movie, named with --magic-dir.
  const QString movies = dir.filePath("movies");
  ASSERT_TRUE(QDir().mkpath(movies));
  QFile movie(movies + "/0002.swf");
  ASSERT_TRUE(movie.open(QIODevice::WriteOnly));
  // These exact bytes are compared with the body served further down.
  movie.write("FWS\x08movie");
  movie.close();
  // The port is chosen before start because the server must be told it on the command line.
  const quint16 httpPort = FreeTcpPort();
  ASSERT_TRUE(server->start({"--http-port", QString::number(httpPort), "--magic-dir", movies}));
  const QString base = QStringLiteral("http://127.0.0.1:%1/magic/").arg(httpPort);
  int status = 0;
  const QString page = QString::fromUtf8(Fetch(base, &status));
  EXPECT_EQ(status, 200);
  // These six names come from the demo catalogue that SetUp seeded.
  for (const char* name : {"玫瑰", "炸弹", "烟花", "星星", "爱心", "气球"})
    EXPECT_TRUE(page.contains(QString::fromUtf8(name))) << name;
  EXPECT_TRUE(page.contains(QStringLiteral("href=\"magic:/2|\"")));
  EXPECT_EQ(Fetch(base + "0002.swf", &status), QByteArray("FWS\x08movie"));
  EXPECT_EQ(status, 200);
  // No 0003.swf was written to the folder, so this path must answer 404.
  Fetch(base + "0003.swf", &status);
  EXPECT_EQ(status, 404);
  // The registration page is still there.
  Fetch(QStringLiteral("http://127.0.0.1:%1/").arg(httpPort), &status);
  EXPECT_EQ(status, 200);
}

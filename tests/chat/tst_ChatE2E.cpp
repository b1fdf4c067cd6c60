// Two or three zavchat processes chat through zavserver: text with emoticons both ways, a message to an offline
// friend, a refused sign-in, one automatic reply, and the local history.  Demo accounts 10001..10004 (123456).
#include "zavTestClient.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

using namespace zav::e2e;

namespace {

QCoreApplication* App()
{
  static int argc = 1;
  static char name[] = "tst_chat_e2e";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return app;
}

struct TRun {
  int code = -1;
  QString out, err;
  QStringList Lines() const { return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
};

class ChatE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() { App(); }

  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    server = std::make_unique<TServerProcess>(dir.filePath("data"));
    QString out;
    ASSERT_EQ(server->tool({"seed-demo", "--iterations", "1000"}, &out), 0) << out.toStdString();
    ASSERT_TRUE(server->start());
  }

  // zavchat for a user, its home folder under the test's folder; started, not waited for.
  std::unique_ptr<QProcess> Start(int user, const QStringList& command, const QString& password = "123456",
                                  const QStringList& options = {})
  {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = dir.filePath(QString::number(user));
    QDir().mkpath(home);
    env.insert("ZAV_HOME", home);
    env.insert("ZAV_PASSWORD", password);
    p->setProcessEnvironment(env);
    p->start(ZAV_ZAVCHAT_EXE, QStringList{"--server", QStringLiteral("127.0.0.1:%1").arg(server->tokenPort()), "--user",
                                          QString::number(user)} +
                                  options + command);
    EXPECT_TRUE(p->waitForStarted());
    return p;
  }

  static TRun Finish(QProcess& p, int ms = 30000)
  {
    TRun r;
    if (!p.waitForFinished(ms))
      p.kill();
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
  }

  TRun Run(int user, const QStringList& command, const QString& password = "123456", const QStringList& options = {})
  {
    auto p = Start(user, command, password, options);
    return Finish(*p);
  }

  // The listener has signed in and taken its friend list when its log says so; a short settle is enough on
  // loopback, and a late start only delays the message to the offline path, which listen prints as well.
  static void Settle() { QThread::msleep(1500); }

  QTemporaryDir dir;
  std::unique_ptr<TServerProcess> server;
};

TEST_F(ChatE2E, ChineseTextWithEmoticonsGoesBothWays)
{
  auto b = Start(10002, {"listen", "--seconds", "5"});
  Settle();
  const TRun sent = Run(10001, {"send", "10002", "你好，李四 \\e0001 <b>&"});
  EXPECT_EQ(sent.code, 0) << sent.err.toStdString();
  const TRun got = Finish(*b);
  ASSERT_EQ(got.code, 0) << got.err.toStdString();
  ASSERT_EQ(got.Lines().size(), 1) << got.out.toStdString();
  const QStringList fields = got.Lines().at(0).split(QLatin1Char('\t'));
  ASSERT_EQ(fields.size(), 3);
  EXPECT_EQ(fields.at(0), "10001");
  EXPECT_TRUE(QDateTime::fromString(fields.at(1), Qt::ISODateWithMs).isValid()) << fields.at(1).toStdString();
  EXPECT_EQ(fields.at(2), "你好，李四 \\e0001 <b>&");

  auto a = Start(10001, {"listen", "--seconds", "5"});
  Settle();
  EXPECT_EQ(Run(10002, {"send", "10001", "收到 \\E0002"}).code, 0);
  const TRun back = Finish(*a);
  ASSERT_EQ(back.Lines().size(), 1) << back.out.toStdString();
  EXPECT_TRUE(back.Lines().at(0).startsWith("10002\t"));
  EXPECT_TRUE(back.Lines().at(0).endsWith("\t收到 \\E0002"));

  // Both sides keep the conversation.
  const TRun history = Run(10001, {"history", "10002"});
  ASSERT_EQ(history.code, 0);
  ASSERT_EQ(history.Lines().size(), 2) << history.out.toStdString();
  EXPECT_TRUE(history.Lines().at(0).endsWith("\t你好，李四 \\e0001 <b>&"));
  const TRun found = Run(10002, {"history", "10001", "--search", "李四"});
  ASSERT_EQ(found.Lines().size(), 1) << found.out.toStdString();
}

TEST_F(ChatE2E, MessageToAnOfflineFriendArrivesAtTheNextSignIn)
{
  EXPECT_EQ(Run(10001, {"send", "10003", "第一条"}).code, 0);
  EXPECT_EQ(Run(10001, {"send", "10003", "第二条"}).code, 0);
  const TRun got = Run(10003, {"listen", "--seconds", "2"});
  ASSERT_EQ(got.code, 0) << got.err.toStdString();
  ASSERT_EQ(got.Lines().size(), 2) << got.out.toStdString();
  EXPECT_TRUE(got.Lines().at(0).endsWith("\t第一条"));
  EXPECT_TRUE(got.Lines().at(1).endsWith("\t第二条"));
  // Shown once: the next run has nothing new.
  EXPECT_TRUE(Run(10003, {"listen", "--seconds", "1"}).out.isEmpty());
}

TEST_F(ChatE2E, RefusedSignInExitsNonZeroWithTheReason)
{
  const TRun r = Run(10001, {"send", "10002", "x"}, "wrong");
  EXPECT_EQ(r.code, 2);
  EXPECT_FALSE(r.err.trimmed().isEmpty());
  EXPECT_TRUE(r.out.isEmpty());
}

TEST_F(ChatE2E, PasswordFromStandardInput)
{
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("ZAV_PASSWORD");
  env.insert("ZAV_HOME", dir.filePath("stdin"));
  QDir().mkpath(dir.filePath("stdin"));
  p.setProcessEnvironment(env);
  p.start(ZAV_ZAVCHAT_EXE,
          {"--server", QStringLiteral("127.0.0.1:%1").arg(server->tokenPort()), "--user", "10004", "history", "10001"});
  ASSERT_TRUE(p.waitForStarted());
  p.write("123456\n");
  p.closeWriteChannel();
  EXPECT_EQ(Finish(p).code, 0);
}

TEST_F(ChatE2E, AnAutomaticReplyGoesOnce)
{
  auto b = Start(10002, {"listen", "--seconds", "6"}, "123456", {"--away", "我不在"});
  Settle();
  EXPECT_EQ(Run(10001, {"send", "10002", "在吗"}).code, 0);
  EXPECT_EQ(Run(10001, {"send", "10002", "在吗?"}).code, 0);
  const TRun bSide = Finish(*b);
  EXPECT_EQ(bSide.Lines().size(), 2) << bSide.out.toStdString();
  const TRun aSide = Run(10001, {"listen", "--seconds", "2"});
  ASSERT_EQ(aSide.Lines().size(), 1) << aSide.out.toStdString();
  EXPECT_TRUE(aSide.Lines().at(0).startsWith("10002\t"));
  EXPECT_TRUE(aSide.Lines().at(0).endsWith("\t我不在"));
}

}  // namespace

// Two or three zavchat processes chat through zavserver: text with emoticons both ways, a message to an offline
// friend, a refused sign-in, one automatic reply, the local history, and senders while the receiver comes and goes.
// Demo accounts 10001..10004 (123456).
#include "zavChildProcess.h"
#include "zavTestClient.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <map>
#include <memory>
#include <set>

using namespace zav::e2e;
using zav::test::TChildProcess;

namespace {

// Reuses an existing application instance or creates one once. argc and argv are static because
// the instance keeps referring to them for the whole test binary.
QCoreApplication* App()
{
  static int argc = 1;
  static char name[] = "tst_chat_e2e";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return app;
}

// Result of one finished zavchat run, where code is -1 after a crash or a kill. Lines drops empty
// lines, so a trailing newline adds no line.
struct TRun {
  int code = -1;
  QString out, err;
  QStringList Lines() const { return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
};

class ChatE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() { App(); }

  // Every test gets a fresh temporary folder, seeded with the demo accounts before the server
  // starts, so no test sees another's messages or history.
  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    server = std::make_unique<TServerProcess>(dir.filePath("data"));
    QString out;
    ASSERT_EQ(server->tool({"seed-demo", "--iterations", "1000"}, &out), 0) << out.toStdString();
    ASSERT_TRUE(server->start());
  }

  // zavchat for a user, its home folder under the test's folder; started, not waited for.
  std::unique_ptr<TChildProcess> Start(int user, const QStringList& command, const QString& password = "123456",
                                       const QStringList& options = {})
  {
    auto p = std::make_unique<TChildProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Each user's home is named by its number under the test's folder, so runs of the same user
    // share local history and different users never do.
    const QString home = dir.filePath(QString::number(user));
    QDir().mkpath(home);
    env.insert("ZAV_HOME", home);
    env.insert("ZAV_PASSWORD", password);
    p->setProcessEnvironment(env);
    EXPECT_TRUE(
        p->start(ZAV_ZAVCHAT_EXE, QStringList{"--server", QStringLiteral("127.0.0.1:%1").arg(server->tokenPort()),
                                              "--user", QString::number(user)} +
                                      options + command));
    return p;
  }

  // Waits up to ms, then kills the process and allows 5 more seconds. Output is read only after
  // the process has ended, so nothing printed is lost to an early read.
  static TRun Finish(TChildProcess& p, int ms = 30000)
  {
    TRun r;
    if (!p.waitForFinished(ms)) {
      p.kill();
      p.waitForFinished(5000);
    }
    r.code = p.normalExit() ? p.exitCode() : -1;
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
  // The listener starts first and gets time to sign in. Each received message prints as one
  // tab-separated line of sender, ISO time and text, and the text must come back exactly as typed,
  // with the backslash emoticon code and markup characters kept.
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

  // Same check in the other direction, with a capital-E emoticon code.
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
  // 10003 is not running, so both messages go the offline path and must arrive in the order they
  // were sent.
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
  // A wrong password exits 2, writes a reason on stderr and leaves stdout empty.
  const TRun r = Run(10001, {"send", "10002", "x"}, "wrong");
  EXPECT_EQ(r.code, 2);
  EXPECT_FALSE(r.err.trimmed().isEmpty());
  EXPECT_TRUE(r.out.isEmpty());
}

// Without ZAV_PASSWORD the password is read from standard input. Closing the write channel ends
// the input after the one line.
TEST_F(ChatE2E, PasswordFromStandardInput)
{
  TChildProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("ZAV_PASSWORD");
  env.insert("ZAV_HOME", dir.filePath("stdin"));
  QDir().mkpath(dir.filePath("stdin"));
  p.setProcessEnvironment(env);
  ASSERT_TRUE(p.start(ZAV_ZAVCHAT_EXE, {"--server", QStringLiteral("127.0.0.1:%1").arg(server->tokenPort()), "--user",
                                        "10004", "history", "10001"}));
  p.write("123456\n");
  p.closeWriteChannel();
  EXPECT_EQ(Finish(p).code, 0);
}

// 10002 is away with a reply text. It prints both incoming messages, yet 10001's later listen
// finds exactly one line, the reply.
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

// Senders keep sending while the receiver signs in and out, now and then killed (-9) at a random moment: every
// message whose send was acknowledged reaches the receiver's store exactly once, and none is shown twice.
TEST_F(ChatE2E, EveryAcknowledgedMessageArrivesOnceWhileTheReceiverComesAndGoes)
{
  constexpr int kChurnMs = 15'000;
  const int senders[] = {10001, 10003, 10004};
  constexpr int kReceiver = 10002;
  // The fixed seed gives the same listener starts and kill moments on every run.
  QRandomGenerator random(20261213);  // the same moments on every run
  std::map<int, std::unique_ptr<TChildProcess>> sending;
  std::map<int, QString> sendingText;
  std::map<int, int> sentCount;
  std::set<QString> acknowledged, attempted;
  QStringList shown;
  std::unique_ptr<TChildProcess> listener;
  QElapsedTimer listenerAge;
  qint64 killAt = -1;
  int listens = 0, kills = 0;
  // Keeps only the text field of each printed line, the part after the second tab.
  const auto collect = [&shown](TChildProcess& p) {
    for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts))
      shown << line.section(u'\t', 2);
  };

  QElapsedTimer clock;
  clock.start();
  // The loop runs past the churn period until every sender process has ended, so each started send
  // ends up either acknowledged or only attempted.
  while (clock.elapsed() < kChurnMs || !sending.empty()) {
    QCoreApplication::processEvents();
    for (const int from : senders) {
      auto it = sending.find(from);
      if (it != sending.end()) {
        // A sender starts its next message only after its previous process ends. Exit 0 counts as
        // acknowledged; any other exit or a crash leaves the text only attempted.
        if (!it->second->waitForFinished(0))
          continue;
        if (it->second->normalExit() && it->second->exitCode() == 0)
          acknowledged.insert(sendingText[from]);
        sending.erase(it);
      }
      if (clock.elapsed() >= kChurnMs)
        continue;
      // Texts look like "10003-7" (sender and count), so each one is unique and the per-text
      // counts below can detect duplicates.
      const QString text = QStringLiteral("%1-%2").arg(from).arg(++sentCount[from]);
      attempted.insert(text);
      sendingText[from] = text;
      sending[from] = Start(from, {"send", QString::number(kReceiver), text});
    }
    // A listener that ended by itself is read. One past its kill moment is killed instead, and
    // what it printed before dying still counts as shown.
    if (listener && listener->waitForFinished(0)) {
      collect(*listener);
      listener.reset();
    } else if (listener && killAt >= 0 && listenerAge.elapsed() >= killAt) {
      listener->kill();  // SIGKILL: nothing is flushed or signed out
      listener->waitForFinished(5000);
      collect(*listener);
      listener.reset();
      ++kills;
    }
    // With no listener running, one starts with a 1 in 4 chance on each pass, and passes run about
    // 20 ms apart.
    if (!listener && clock.elapsed() < kChurnMs && random.bounded(4) == 0) {
      // Every third run is killed somewhere between its sign-in and its end.
      ++listens;
      // killAt is 200 to 2499 ms for every third listener, and such runs last 5 seconds so the
      // kill lands first. The other listeners run 1 or 2 seconds.
      killAt = listens % 3 == 0 ? random.bounded(200, 2500) : -1;
      const int seconds = killAt >= 0 ? 5 : random.bounded(1, 3);
      listener = Start(kReceiver, {"listen", "--seconds", QString::number(seconds)});
      listenerAge.start();
    }
    QThread::msleep(20);
  }
  if (listener) {
    listener->waitForFinished(10000);
    collect(*listener);
  }
  // Guards against a run that tested nothing: at least one kill and more than ten acknowledged
  // sends are required.
  ASSERT_GT(kills, 0);
  ASSERT_GT(acknowledged.size(), 10u) << "too few messages went through to tell anything";

  // What is still kept for the receiver comes with its next sign-in.
  const TRun last = Run(kReceiver, {"listen", "--seconds", "3"});
  ASSERT_EQ(last.code, 0) << last.err.toStdString();
  for (const QString& line : last.Lines())
    shown << line.section(u'\t', 2);

  std::map<QString, int> stored;
  for (const int from : senders) {
    // Counts how many times each text is stored in the receiver's history, across all three
    // senders.
    const TRun history = Run(kReceiver, {"history", QString::number(from)});
    ASSERT_EQ(history.code, 0) << history.err.toStdString();
    for (const QString& line : history.Lines())
      ++stored[line.section(u'\t', 2)];
  }
  // Each acknowledged text is stored exactly once. Unacknowledged texts may be stored too, but
  // never twice, and only texts that were actually attempted may appear.
  for (const QString& text : acknowledged)
    EXPECT_EQ(stored[text], 1) << text.toStdString() << " acknowledged to its sender";
  for (const auto& [text, count] : stored) {
    EXPECT_EQ(count, 1) << text.toStdString();
    EXPECT_EQ(attempted.count(text), 1u) << text.toStdString();
  }
  std::map<QString, int> times;
  for (const QString& text : shown)
    EXPECT_EQ(++times[text], 1) << text.toStdString() << " shown twice";
}

}  // namespace

// The cases run in order and depend on it. The first succeeds against online 10002, 10003 is
// offline (5), number 77 does not exist (6), the repeated rose then lacks funds (7), and a
// non-numeric number exits 64 with no output.
TEST_F(ChatE2E, AMagicEmoticonExitsWithTheServersResultAndPrintsItsText)
{
  // 15 pays for one rose (10) and no more.
  ASSERT_EQ(server->tool({"money", "--data", server->dataDir(), "--number", "10001", "--set", "15"}), 0);
  auto listener = Start(10002, {"listen", "--seconds", "10"});
  Settle();
  const struct {
    const char* to;
    const char* number;
    int code;
    const char* text;
  } cases[] = {
      {"10002", "1", 0, "魔法表情 李四 发送成功"},
      {"10003", "1", 5, "魔法表情发送失败, 该好友不在线"},
      {"10002", "77", 6, "魔法表情发送失败, 指定的魔法表情不存在"},
      {"10002", "1", 7, "魔法表情发送失败, 余额不足请充值"},
      {"10002", "rose", 64, ""},
  };
  for (const auto& c : cases) {
    const TRun r = Run(10001, {"magic", c.to, c.number});
    EXPECT_EQ(r.code, c.code) << c.to << " " << c.number << " " << r.err.toStdString();
    EXPECT_EQ(r.out.trimmed(), QString::fromUtf8(c.text)) << c.to << " " << c.number;
  }
  Finish(*listener);
}

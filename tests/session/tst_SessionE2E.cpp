// The session against zavserver as a separate process on 127.0.0.1: sign-in, heartbeat, sign-out, forced
// sign-out by a second client, and the server's shutdown.  Demo accounts 10001..10004 (password 123456).
#include "PackDriveThread.h"
#include "PackManage.h"
#include "UserFriendManage.h"
#include "uCrypt.h"
#include "uSession.h"
#include "uUserManage_IM.h"
#include "zavChatCFG.h"
#include "zavTestClient.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using namespace zav::e2e;

namespace {

// Two of the seeded demo accounts; both use the password 123456.
const TUserNo kA{10001}, kB{10002};

// Reuses any existing QCoreApplication or creates one. argc and argv are static because Qt keeps
// referring to them for the application's lifetime.
QCoreApplication* App()
{
  static int argc = 1;
  static char name[] = "zav_session_e2e_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return app;
}

class SessionE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() { App(); }

  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    server = std::make_unique<TServerProcess>(dir.filePath("data"));
    QString out;
    // Seeds the demo accounts in a fresh temporary data directory before the server starts.
    ASSERT_EQ(server->tool({"seed-demo", "--iterations", "1000"}, &out), 0) << out.toStdString();
    ASSERT_TRUE(server->start());

    cfg = std::make_unique<TzavChatCFG>(dir.path() + u'/');
    // Points the client at the server process through its own token and IM ports.
    cfg->ServerList = {QStringLiteral("127.0.0.1")};
    cfg->TokenPort = server->tokenPort();
    cfg->ServerPort = server->imPort();
    own = SignedOutOwnUser();
    mainUdp = std::make_unique<TzavUDP>();
    tokenUdp = std::make_unique<TPackUdp>();
    mainUdp->OnData = [this](TPackUdp* s, int32_t ip, int32_t len, const char* d, uint16_t port) {
      session.OnMainData(s, ip, len, d, port);
    };
    tokenUdp->OnData = [this](TPackUdp* s, int32_t ip, int32_t len, const char* d, uint16_t port) {
      session.OnTokenData(s, ip, len, d, port);
    };
    mainUdp->SetActive(true);
    tokenUdp->SetActive(true);
    TSessionEnv env;
    env.mainUdp = mainUdp.get();
    env.tokenUdp = tokenUdp.get();
    env.cfg = cfg.get();
    env.own = &own;
    env.users = &users;
    env.friends = &friends;
    // The environment's queue pushes each packet under queueLock and always accepts it; drive
    // dispatches from the same queue.
    env.queue = [this](QByteArray p) {
      const std::lock_guard guard(queueLock);
      queue.push_back(std::move(p));
      return true;
    };
    session.SetEnv(std::move(env));
    session.RegisterHandlers(manage);
  }

  void TearDown() override
  {
    // The sockets are deactivated before members are destroyed, so no callback reaches a session
    // that is being torn down.
    if (mainUdp)
      mainUdp->SetActive(false);
    if (tokenUdp)
      tokenUdp->SetActive(false);
  }

  // Waits in real time for pred: it handles Qt events for up to 5 ms, dispatches everything
  // queued, then sleeps 2 ms. It returns false once limitMs has passed.
  bool Pump(const std::function<bool()>& pred, int limitMs = kAnswerWaitMs)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      while (drive.DispatchOne()) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  bool SignIn()
  {
    return session.SignIn(kA, QStringLiteral("123456")) &&
           Pump([&] { return session.Phase() == TSession::TPhase::SignedIn; });
  }

  QTemporaryDir dir;
  std::unique_ptr<TServerProcess> server;
  std::unique_ptr<TzavChatCFG> cfg;
  TUserRec own;
  TUserManage users;
  TUserFriendManage friends;
  std::unique_ptr<TzavUDP> mainUdp;
  std::unique_ptr<TPackUdp> tokenUdp;
  // The fake clock starts at 5000000 ms; only the heartbeat tests move it on.
  std::atomic<int64_t> now{5000000};
  TSession session{TSessionPeriods{}, [this] { return now.load(); }};
  std::mutex queueLock;
  TPackDrive::TQueue queue;
  TPackManage manage;
  // drive is declared after manage, queue and queueLock, so it is constructed after them.
  TPackDrive drive{manage, queue, queueLock, &session};
};

TEST_F(SessionE2E, SignsInAndTakesItsRecord)
{
  ASSERT_TRUE(SignIn());
  EXPECT_EQ(own.UserID, kA);
  EXPECT_EQ(own.LoginState, 0);
  EXPECT_FALSE(own.NickName.isEmpty());
  EXPECT_NE(own.SessionID.value, 0);
  EXPECT_NE(users.Find(kA), nullptr);
}

TEST_F(SessionE2E, HeartbeatIsAnswered)
{
  ASSERT_TRUE(SignIn());
  // Moves the fake clock on by 60 s, so the answer's tick can be told apart from the sign-in tick.
  now += 60000;
  session.Heartbeat().Beat();
  // The answer counts when it arrives; the online count follows once it is dispatched.
  ASSERT_TRUE(Pump([&] { return session.LastAnswerTick() == now.load() && session.OnlineCount() >= 1; }));
  EXPECT_GE(session.OnlineCount(), 1);
  EXPECT_NE(own.NetPort, 0);
}

TEST_F(SessionE2E, SignOutIsSeenByAFriend)
{
  TTestClient b(server->tokenPort(), server->imPort());
  ASSERT_TRUE(b.signIn(kB));
  ASSERT_TRUE(SignIn());
  b.clear();
  session.SignOut();
  EXPECT_EQ(session.Phase(), TSession::TPhase::SignedOut);
  bool seenOffline = false;
  // Up to five friend-state packets are examined, because b may first see other state changes. A
  // wait that times out stops the search.
  for (int i = 0; i < 5 && !seenOffline; ++i) {
    const auto p = b.waitFor(TCmdCode::CmdFriendState);
    if (!p)
      break;
    const auto fs = TCmdFriendState::Read(*p);
    seenOffline = fs && fs->Friend == kA && fs->Status == StatusOffline;
  }
  EXPECT_TRUE(seenOffline);
}

TEST_F(SessionE2E, SigningInElsewhereForcesThisSessionOut)
{
  ASSERT_TRUE(SignIn());
  QString forced;
  QObject::connect(&session, &TSession::forcedSignOut, [&](const QString& t) { forced = t; });
  TTestClient other(server->tokenPort(), server->imPort());
  // Signing in as kA from a second client is expected to force this session out with the standard
  // notice.
  ASSERT_TRUE(other.signIn(kA));
  ASSERT_TRUE(Pump([&] { return !forced.isEmpty(); }));
  EXPECT_EQ(forced, TSession::kSignedInElsewhere);
  EXPECT_EQ(session.Phase(), TSession::TPhase::SignedOut);
}

TEST_F(SessionE2E, ServerShutdownIsSeenAsServerClose)
{
  ASSERT_TRUE(SignIn());
  QString shown;
  QObject::connect(&session, &TSession::serverClosed, [&](const QString& t) { shown = t; });
  // The server is expected to exit with 0 and to tell signed-in clients that it is closing.
  ASSERT_EQ(server->stop(), 0);
  ASSERT_TRUE(Pump([&] { return !shown.isEmpty(); }));
  EXPECT_TRUE(shown.startsWith(TSession::kServerClosed));
  EXPECT_EQ(session.Phase(), TSession::TPhase::SignedOut);
}

}  // namespace

// A session on the main thread against scripted fake servers on an in-memory network: token servers that answer
// (or not) and an IM server whose answers the test chooses.  Timers run only when a test steps them (their periods
// are an hour), and the clock is the test's own.
#pragma once

#include "FakeNet.h"
#include "PackDriveThread.h"
#include "PackManage.h"
#include "UserFriendManage.h"
#include "uCrypt.h"
#include "uPackProtocol.h"
#include "uSession.h"
#include "uUserManage_IM.h"
#include "zavChatCFG.h"
#include "zavShell.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Creates the one QCoreApplication the session tests share, or reuses one already running; argc
// and argv are static because QCoreApplication keeps referring to them while it exists.
inline QCoreApplication* SessionTestApp()
{
  static int argc = 1;
  static char name[] = "zav_session_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return app;
}

inline int32_t Ip(const char* dotted)
{
  return HostToIP(QString::fromLatin1(dotted));
}

inline constexpr uint16_t kTokenPort = 40000;
inline constexpr uint16_t kImPort = 40001;
inline constexpr uint16_t kClientMainPort = 5000;
inline constexpr uint16_t kClientTokenPort = 5001;
inline constexpr TUserNo kUser{10001};

// One token server with the IM server at the same address.
class TFakeServer {
public:
  // Both channels sit at this server's address on the in-memory network with manual timers, the
  // token channel at kTokenPort and the IM channel at kImPort, and become active only after their
  // OnData handlers are set.
  TFakeServer(TFakeNet& net, const char* dotted, uint32_t key, qint32 sid)
      : ip(Ip(dotted)),
        key(key),
        sid(sid),
        token(net.Endpoint(ip, kTokenPort), TTickSource{}, TPackUdp::TTimerMode::Manual),
        im(net.Endpoint(ip, kImPort), TTickSource{}, TPackUdp::TTimerMode::Manual)
  {
    token.OnData = [this](TPackUdp*, int32_t from, int32_t len, const char* data, uint16_t port) {
      OnToken(from, port, QByteArray(data, len));
    };
    im.OnData = [this](TPackUdp*, int32_t from, int32_t len, const char* data, uint16_t port) {
      QByteArray plain;
      // Drops any IM datagram that does not decode with this server's key, so it is neither
      // recorded nor answered.
      if (TEADecode(data, static_cast<size_t>(len), SessionTEAKey(this->key), plain) != TTEAStatus::Ok)
        return;
      OnIm(from, port, plain);
    };
    token.SetActive(true);
    im.SetActive(true);
  }
  // Deactivating the channels makes the network drop datagrams to them before the members are
  // destroyed.
  ~TFakeServer()
  {
    token.SetActive(false);
    im.SetActive(false);
  }

  // Script (set before the traffic starts).
  std::atomic<bool> answerToken{true};
  std::atomic<bool> holdToken{false};  // keep the answer until ReleaseToken
  std::atomic<bool> answerLogin{true};
  std::atomic<bool> answerShake{false};
  // Result and reason put into the login answer; nick is the own user's nickname there, with
  // non-ASCII characters and markup in it.
  qint32 loginResult = 0;
  QString refusal;
  QString nick = QStringLiteral("老王<b>x</b>");

  const int32_t ip;
  const uint32_t key;
  const qint32 sid;
  TPackUdp token;
  TzavUDP im;

  // Returns a copy taken under lock_, the same lock OnIm holds while appending.
  std::vector<qint32> Codes() const
  {
    const std::lock_guard guard(lock_);
    return codes_;
  }
  int Count(TCmdCode code) const
  {
    const std::lock_guard guard(lock_);
    return static_cast<int>(std::count(codes_.begin(), codes_.end(), CodeOf(code)));
  }
  std::vector<QByteArray> Packets(TCmdCode code) const
  {
    const std::lock_guard guard(lock_);
    std::vector<QByteArray> out;
    // A packet whose code cannot be read never equals the code's value, so it is left out.
    for (const QByteArray& p : packets_)
      if (PeekCmdCode(p) == CodeOf(code))
        out.push_back(p);
    return out;
  }
  int TokenRequests() const { return tokenRequests_.load(); }

  // The token answer points at this server: ServerIP is its own address, SessionKey its key,
  // SessionID its sid.
  QByteArray AnswerToken() const
  {
    TAnsToken a;
    a.SessionKey = static_cast<qint32>(key);
    a.ServerIP = ip;
    a.SessionID = TSessionId(sid);
    return a.Write();
  }
  // Sends the answer that holdToken kept back.
  void ReleaseToken() { SendToken(AnswerToken()); }
  void SendToken(const QByteArray& p)
  {
    // Replies to the address and port the last token datagram came from, as OnToken recorded them;
    // before any arrives both are zero.
    token.Send(clientIp_, clientTokenPort_, true, static_cast<int32_t>(p.size()), p.constData());
  }
  // An encrypted packet to the client's main channel, from this server's IM port.
  void SendIm(const QByteArray& plain) { SendImFrom(im, plain); }
  void SendImFrom(TzavUDP& channel, const QByteArray& plain)
  {
    channel.SendCmd(Ip("10.0.0.100"), kClientMainPort, key, static_cast<int32_t>(plain.size()), plain.constData());
  }

  // Login answer for kUser with the given result and nickname, refusal as its reason, and this
  // server's sid as the own record's session id.
  QByteArray LoginAnswer(qint32 result, const QString& nickName) const
  {
    TAnsLogin a;
    a.UserID = kUser;
    a.Result = result;
    a.Reason = refusal;
    a.Own.UserID = kUser;
    a.Own.NickName = nickName;
    a.Own.ExPwd = QStringLiteral("ex");
    a.Own.Status = StatusOnline;
    a.Own.NetKey = 4242;
    a.Own.SessionID = TSessionId(sid);
    return a.Write();
  }

private:
  void OnToken(int32_t from, uint16_t port, const QByteArray& p)
  {
    // The sender is recorded before the code check, so any token datagram, even one that is not a
    // request, sets where SendToken replies.
    clientIp_ = from;
    clientTokenPort_ = port;
    if (PeekCmdCode(p) != CodeOf(TCmdCode::CmdToken))
      return;
    ++tokenRequests_;
    // Requests are counted even when no answer goes out, so a test can count retries against a
    // silent or held server.
    if (answerToken && !holdToken)
      SendToken(AnswerToken());
  }
  void OnIm(int32_t, uint16_t, const QByteArray& p)
  {
    const auto code = PeekCmdCode(p);
    // Packets with no readable code are neither recorded nor answered.
    if (!code)
      return;
    {
      const std::lock_guard guard(lock_);
      codes_.push_back(*code);
      packets_.push_back(p);
    }
    // Answers are sent after lock_ is released, so the lock is not held across a send.
    if (*code == CodeOf(TCmdCode::CmdLogin) && answerLogin)
      SendIm(LoginAnswer(loginResult, nick));
    // answerShake starts false, so shake hands go unanswered unless a test turns it on; the answer
    // carries a fixed address, port 6100 and an online count of 17.
    if (*code == CodeOf(TCmdCode::CmdShakeHand) && answerShake) {
      TAnsShakeHand a;
      a.NetAddr = Ip("198.51.100.7");
      a.NetPort = 6100;
      a.OnlineCount = 17;
      SendIm(a.Write());
    }
  }

  mutable std::mutex lock_;
  std::vector<qint32> codes_;
  std::vector<QByteArray> packets_;
  std::atomic<int> tokenRequests_{0};
  std::atomic<int32_t> clientIp_{0};
  std::atomic<uint16_t> clientTokenPort_{0};
};

class SessionTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { SessionTestApp(); }

  // 3600000 ms is one hour, far longer than any test runs, so neither period elapses by itself.
  static TSessionPeriods ManualPeriods()
  {
    TSessionPeriods p;
    p.TokenIntervalMs = 3600000;
    p.LoginIntervalMs = 3600000;
    return p;
  }

  // Members are initialised in declaration order: dir before cfg, which uses its path; now before
  // session, whose clock reads it; and queue, queueLock, session and manage before drive, which
  // takes all four.
  SessionTest()
      : cfg(dir.path() + u'/'),
        serverA(net, "10.0.0.1", 0x11111111u, 701),
        serverB(net, "10.0.0.2", 0x22222222u, 902),
        clientMain(net.Endpoint(Ip("10.0.0.100"), kClientMainPort), TTickSource{}, TPackUdp::TTimerMode::Manual),
        clientToken(net.Endpoint(Ip("10.0.0.100"), kClientTokenPort), TTickSource{}, TPackUdp::TTimerMode::Manual),
        session(ManualPeriods(), [this] { return now.load(); }),
        drive(manage, queue, queueLock, &session)
  {
    // The server list names the two fake servers' addresses, and the ports match the ones their
    // channels use.
    cfg.ServerList = {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")};
    cfg.TokenPort = kTokenPort;
    cfg.ServerPort = kImPort;
    cfg.SiteName = QStringLiteral("ZAVIO");
    cfg.UrlIndex = QStringLiteral("http://home.example/");
    own = SignedOutOwnUser();
    // Wired as the program wires them (InstallSession, StartSession): a packet the queue refuses is left for the
    // server to send again.
    clientMain.OnDataOffer = [this](TPackUdp* s, int32_t ip, int32_t len, const char* d, uint16_t port) {
      return session.OnMainData(s, ip, len, d, port);
    };
    clientToken.OnData = [this](TPackUdp* s, int32_t ip, int32_t len, const char* d, uint16_t port) {
      session.OnTokenData(s, ip, len, d, port);
    };
    clientMain.SetActive(true);
    clientToken.SetActive(true);
    TSessionEnv env;
    env.mainUdp = &clientMain;
    env.tokenUdp = &clientToken;
    env.cfg = &cfg;
    env.own = &own;
    env.users = &users;
    env.friends = &friends;
    // queue is guarded by queueLock, the same lock drive was given, and QueueInbound's result goes
    // back to the session.
    env.queue = [this](QByteArray p) {
      const std::lock_guard guard(queueLock);
      return QueueInbound(queue, std::move(p));
    };
    session.SetEnv(std::move(env));
    session.RegisterHandlers(manage);
    // Hooks and signals append to events in the order they occur, so tests can check the sequence.
    session.Hooks.resumeHeartbeat = [this] { events.push_back("resume"); };
    session.Hooks.suspendHeartbeat = [this] { events.push_back("suspend"); };
    session.Hooks.saveFriends = [this] { events.push_back("save"); };
    QObject::connect(&session, &TSession::sessionReset, [this] { events.push_back("reset"); });
    QObject::connect(&session, &TSession::signedIn, [this] { events.push_back("signedIn"); });
  }

  // Deactivating the client channels stops deliveries into the session before the members are
  // destroyed in reverse order.
  ~SessionTest() override
  {
    clientMain.SetActive(false);
    clientToken.SetActive(false);
  }

  // Lets the network deliver, the main thread handle posted messages and the queue drain, until pred holds or
  // a generous limit passes (reaching it fails the test's next expectation, it never passes one).
  bool Pump(const std::function<bool()>& pred = {}, int limitMs = 5000)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
      net.Flush();
      QCoreApplication::processEvents();
      // Dispatches every queued inbound packet; the second flush and event pass then let replies
      // and posts caused by those handlers arrive within the same round.
      while (drive.DispatchOne()) {
      }
      net.Flush();
      QCoreApplication::processEvents();
      // With no predicate, a round succeeds once the drive has nothing pending.
      if (pred ? pred() : (drive.Pending() == 0))
        return true;
      // The limit is checked only after a full round, so at least one round always runs, even with
      // a limit of zero.
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Settles everything in flight, for checks that something did NOT happen.
  void Settle()
  {
    // Five full rounds of pumping, each ending when nothing is pending or at Pump's limit.
    for (int i = 0; i < 5; ++i)
      Pump();
  }

  // The password is fixed; the result is true only if SignIn accepts the request and the session
  // reaches SignedIn within Pump's limit.
  bool SignInFully(quint8 status = StatusOnline)
  {
    if (!session.SignIn(kUser, QStringLiteral("123456"), status))
      return false;
    return Pump([this] { return session.Phase() == TSession::TPhase::SignedIn; });
  }

  QTemporaryDir dir;
  TFakeNet net;
  TzavChatCFG cfg;
  TFakeServer serverA;
  TFakeServer serverB;
  TzavUDP clientMain;
  TPackUdp clientToken;
  // The session's clock, read through the lambda given to its constructor; it starts at 1000000
  // and moves only when a test stores a new value.
  std::atomic<int64_t> now{1000000};
  TUserRec own;
  TUserManage users;
  TUserFriendManage friends;
  std::mutex queueLock;
  TPackDrive::TQueue queue;
  TSession session;
  TPackManage manage;
  TPackDrive drive;
  std::vector<std::string> events;
};

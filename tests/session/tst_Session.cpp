// The token and login phases, the steps after sign-in, the heartbeat's silence watch and every way a session ends,
// against scripted fake servers.
#include "SessionFixture.h"

#include "zavDebug.h"
#include "zavWindowMessage.h"

#include <QStringList>

namespace {

using TPhase = TSession::TPhase;

// serverB holds its token answer, so serverA's answer comes first and the session signs in with
// it. The held answer is released only after sign-in, and the key, the server address and the
// session id must still be serverA's. serverB must also receive no command at all.
TEST_F(SessionTest, FirstTokenAnswerWinsAndTheSecondIsIgnored)
{
  serverB.holdToken = true;
  ASSERT_TRUE(SignInFully());
  serverB.ReleaseToken();
  Settle();

  EXPECT_EQ(cfg.SessionKey, static_cast<int32_t>(serverA.key));
  EXPECT_EQ(cfg.ServerIP, static_cast<uint32_t>(serverA.ip));
  EXPECT_EQ(own.SessionID.value, serverA.sid);
  EXPECT_EQ(serverA.Count(TCmdCode::CmdLogin), 1);
  EXPECT_TRUE(serverB.Codes().empty());
}

// Neither server answers. SignIn sends round one at once, and each manual TokenTimeTimer call
// stands for one 3 s tick: the ticks at 3 s and 6 s send rounds two and three. The tick at 9 s
// sends nothing more and reports the timeout.
TEST_F(SessionTest, NoTokenAnswerTimesOutAfterThreeRounds)
{
  serverA.answerToken = false;
  serverB.answerToken = false;
  QString shown;
  QObject::connect(&session, &TSession::tokenTimedOut, [&](const QString& t) { shown = t; });

  ASSERT_TRUE(session.SignIn(kUser, QStringLiteral("pw")));  // round 1 at once
  session.TokenTimeTimer();                                  // 3 s
  session.TokenTimeTimer();                                  // 6 s
  Settle();
  EXPECT_EQ(serverA.TokenRequests(), 3);
  EXPECT_EQ(serverB.TokenRequests(), 3);
  EXPECT_TRUE(shown.isEmpty());

  session.TokenTimeTimer();  // 9 s
  Settle();
  EXPECT_EQ(shown, QStringLiteral("连接服务器超时, 请稍候再试\r澜语主页: http://home.example/"));
  // After the timeout the phase is SignedOut again, the token timer is stopped and the server
  // address is back to zero.
  EXPECT_EQ(session.Phase(), TPhase::SignedOut);
  EXPECT_FALSE(session.TokenTimerActive());
  EXPECT_EQ(serverA.TokenRequests(), 3);
  EXPECT_EQ(cfg.ServerIP, 0u);
}

// The first CmdLogin goes out as soon as serverA's token answer arrives. Four timer calls bring
// the count to 5, and the fifth call ends the attempt instead of sending a sixth.
TEST_F(SessionTest, NoLoginAnswerSendsFiveRequestsThenTimesOutAndARetryStartsAfresh)
{
  serverA.answerLogin = false;
  serverB.holdToken = true;
  QString shown;
  QObject::connect(&session, &TSession::loginTimedOut, [&](const QString& t) { shown = t; });

  ASSERT_TRUE(session.SignIn(kUser, QStringLiteral("pw")));
  // Waiting for the first login keeps the manual timer calls from racing the token answer.
  ASSERT_TRUE(Pump([&] { return serverA.Count(TCmdCode::CmdLogin) == 1; }));
  for (int i = 0; i < 4; ++i)
    session.LoginTimerTimer();
  Settle();
  EXPECT_EQ(serverA.Count(TCmdCode::CmdLogin), 5);
  EXPECT_TRUE(shown.isEmpty());

  session.LoginTimerTimer();
  Settle();
  EXPECT_EQ(shown, QStringLiteral("连接服务器超时, 请稍候再试\rZAVIO:http://home.example/"));
  EXPECT_EQ(serverA.Count(TCmdCode::CmdLogin), 5);
  EXPECT_EQ(session.Phase(), TPhase::SignedOut);
  EXPECT_EQ(own.SessionID.value, 0);
  EXPECT_EQ(cfg.ServerIP, 0u);

  // A new attempt takes a new token answer and counts its requests from zero.
  const int tokensBefore = serverA.TokenRequests();
  serverA.answerLogin = true;
  ASSERT_TRUE(SignInFully());
  EXPECT_EQ(serverA.TokenRequests(), tokensBefore + 1);
  EXPECT_EQ(serverA.Count(TCmdCode::CmdLogin), 6);
  EXPECT_EQ(own.SessionID.value, serverA.sid);
}

TEST_F(SessionTest, RefusalShowsTheServersReasonAndEndsTheAttempt)
{
  // A loginResult of 1 makes serverA refuse with this text. The session passes the text to
  // loginRefused unchanged, stops the login timer, resets its count, clears the session id and the
  // server address, and sets LoginState to -3.
  serverA.loginResult = 1;
  serverA.refusal = QStringLiteral("用户号或密码错误");
  serverB.holdToken = true;
  QString reason;
  QObject::connect(&session, &TSession::loginRefused, [&](const QString& r) { reason = r; });

  ASSERT_TRUE(session.SignIn(kUser, QStringLiteral("wrong")));
  ASSERT_TRUE(Pump([&] { return !reason.isEmpty(); }));
  EXPECT_EQ(reason, QStringLiteral("用户号或密码错误"));
  EXPECT_EQ(session.Phase(), TPhase::SignedOut);
  EXPECT_FALSE(session.LoginTimerActive());
  EXPECT_EQ(session.LoginCount(), 0);
  EXPECT_EQ(own.LoginState, -3);
  EXPECT_EQ(own.SessionID.value, 0);
  EXPECT_EQ(cfg.ServerIP, 0u);
}

// A successful login answer fills the own record and the user list. The command codes are compared
// as one exact sequence, so any reordering or any extra request fails the test, and signedIn must
// come before the heartbeat resumes.
TEST_F(SessionTest, SignInTakesTheRecordAndAsksInOrder)
{
  serverB.holdToken = true;
  ASSERT_TRUE(SignInFully());
  Settle();

  EXPECT_EQ(own.LoginState, 0);
  EXPECT_EQ(own.UserID, kUser);
  EXPECT_EQ(own.NickName, QStringLiteral("老王x"));
  EXPECT_EQ(own.UserPwd, QStringLiteral("123456"));
  EXPECT_EQ(own.NetKey, 4242);
  EXPECT_EQ(own.ExPwd, QStringLiteral("ex"));
  ASSERT_NE(users.Find(kUser), nullptr);
  // The silence watch starts at the fake clock's time of the login answer.
  EXPECT_EQ(session.LastAnswerTick(), now.load());
  EXPECT_FALSE(session.LoginTimerActive());

  const std::vector<qint32> expected = {10001, 10006, 10026, 11081, 10121, 10131, 10136, 30013, 30015, 30011};
  EXPECT_EQ(serverA.Codes(), expected);
  EXPECT_EQ(events, (std::vector<std::string>{"signedIn", "resume"}));
  // Later commands carry the session values of the answer.
  const auto groups = TCmdHeadOnly::Read(serverA.Packets(TCmdCode::CmdGetGroupList).at(0));
  // The result of Read is checked before it is dereferenced.
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->Head.UserID, kUser);
  EXPECT_EQ(groups->Head.SessionID.value, serverA.sid);
}

// A second successful login answer with another nickname arrives after sign-in. The record, the
// sent commands and the events must stay exactly as they were, so an answer that repeats the login
// is not applied again.
TEST_F(SessionTest, DuplicateSuccessfulAnsLoginChangesNothing)
{
  serverB.holdToken = true;
  ASSERT_TRUE(SignInFully());
  Settle();
  const TUserRec before = own;
  const auto codesBefore = serverA.Codes();

  serverA.SendIm(serverA.LoginAnswer(0, QStringLiteral("someone else")));
  Settle();
  EXPECT_EQ(own, before);
  EXPECT_EQ(serverA.Codes(), codesBefore);
  EXPECT_EQ(events, (std::vector<std::string>{"signedIn", "resume"}));
}

TEST_F(SessionTest, HiddenSignInSendsStatusTwo)
{
  serverB.holdToken = true;
  ASSERT_TRUE(SignInFully(StatusHidden));
  // The login packet carries the chosen status, and its digest is the MD5 hex of the password.
  const auto login = TCmdLogin::Read(serverA.Packets(TCmdCode::CmdLogin).at(0));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->LoginStatus, StatusHidden);
  EXPECT_EQ(login->Digest, MD5Hex(QByteArray("123456")));
}

// With the server silent, the first heartbeat after more than 300 s ends the session; an answer at 299 s keeps it.
TEST_F(SessionTest, SilenceOverTheLimitEndsTheSessionAndAnAnswerInTimeKeepsIt)
{
  serverB.holdToken = true;
  ASSERT_TRUE(SignInFully());
  QString lost;
  QObject::connect(&session, &TSession::connectionLost, [&](const QString& t) { lost = t; });
  const int64_t t0 = now.load();

  serverA.answerShake = true;
  // At 299 s the server answers. Beat returns false, and the answer also brings the online count
  // of 17 and the port of 6100 from the fake server.
  now = t0 + 299000;
  EXPECT_FALSE(session.Heartbeat().Beat());
  ASSERT_TRUE(Pump([&] { return session.LastAnswerTick() == t0 + 299000; }));
  EXPECT_EQ(session.OnlineCount(), 17);
  EXPECT_EQ(own.NetPort, 6100);

  serverA.answerShake = false;
  // Silence is measured from the last answer at t0 + 299 s, so this is exactly 300000 ms: not over
  // the limit.
  now = t0 + 299000 + 300000;
  EXPECT_FALSE(session.Heartbeat().Beat());
  Settle();
  EXPECT_EQ(session.Phase(), TPhase::SignedIn);

  // One more millisecond is over the limit, so Beat reports true and connectionLost follows.
  now = t0 + 299000 + 300001;
  EXPECT_TRUE(session.Heartbeat().Beat());
  ASSERT_TRUE(Pump([&] { return !lost.isEmpty(); }));
  EXPECT_EQ(lost, QStringLiteral("因网络问题导致掉线"));
  EXPECT_EQ(session.Phase(), TPhase::SignedOut);
  EXPECT_EQ(own.Status, StatusOffline);
  // Friends are saved while the session still stands, then the heartbeat pauses.
  EXPECT_EQ(events, (std::vector<std::string>{"signedIn", "resume", "save", "suspend", "reset"}));

  // A second report before the pause takes effect changes nothing.
  lost.clear();
  EXPECT_TRUE(session.Heartbeat().Beat());
  Settle();
  EXPECT_TRUE(lost.isEmpty());
}

// A heartbeat answer that waits in the inbound queue behind other packets still counts from its arrival.
TEST_F(SessionTest, HeartbeatAnswerCountsWhenItArrivesNotWhenItIsDispatched)
{
  serverB.holdToken = true;
  ASSERT_TRUE(SignInFully());
  const int64_t t0 = now.load();
  serverA.answerShake = true;
  now = t0 + 200000;
  EXPECT_FALSE(session.Heartbeat().Beat());
  // Flush and processEvents deliver packets but never dispatch them, so the tick can only come
  // from the receiving side. The loop is bounded at 20 rounds.
  for (int i = 0; i < 20 && session.LastAnswerTick() != t0 + 200000; ++i) {
    net.Flush();  // the network delivers; nothing is dispatched
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(session.LastAnswerTick(), t0 + 200000);
  // The queue is read under the same lock that its producer takes.
  const std::lock_guard guard(queueLock);
  EXPECT_FALSE(queue.empty()) << "the answer itself still waits for the dispatcher";
}

// Another user's flood of chats while this client cannot keep up: the inbound queue stays bounded, the chats beyond
// it are left with the server to send again, and the server's own answers still come through, so the session
// lives on.
TEST_F(SessionTest, AChatFloodCannotSignTheUserOutAndSessionAnswersStillGetThrough)
{
  serverB.holdToken = true;
  ASSERT_TRUE(SignInFully());
  Settle();
  QString lost;
  QObject::connect(&session, &TSession::connectionLost, [&](const QString& t) { lost = t; });
  const int64_t t0 = now.load();
  const auto deliverOnly = [this] {
    for (int i = 0; i < 5; ++i) {
      net.Flush();  // the network delivers; the dispatcher is too busy to take anything
      QCoreApplication::processEvents();
    }
  };
  const auto queued = [this] {
    const std::lock_guard guard(queueLock);
    return queue.size();
  };

  TCmdSingleChat chat;
  chat.Head.UserID = TUserNo{20002};
  chat.Receiver = kUser;
  chat.Html = QByteArray("<p>spam</p>");
  // The flood passes the bound by 500 packets, and deliveries are interleaved after every 256
  // sends.
  constexpr int kFlood = int(kMaxQueuedPeerPackets) + 500;
  for (int i = 0; i < kFlood; ++i) {
    serverA.SendIm(chat.Write());
    if (i % 256 == 0)
      deliverOnly();
  }
  deliverOnly();
  // The queue holds exactly the bound, and the 500 extra chats stay pending at the server.
  EXPECT_EQ(queued(), kMaxQueuedPeerPackets);
  EXPECT_EQ(serverA.im.PendingCount(), std::size_t(kFlood) - kMaxQueuedPeerPackets)
      << "the chats beyond the bound stay with the server, unacknowledged";

  serverA.answerShake = true;
  now = t0 + 299000;
  EXPECT_FALSE(session.Heartbeat().Beat());
  deliverOnly();
  EXPECT_EQ(session.LastAnswerTick(), t0 + 299000);
  // The heartbeat answer is queued as one packet past the bound, so the server's answers are not
  // dropped along with the chats.
  ASSERT_EQ(queued(), kMaxQueuedPeerPackets + 1);
  {
    const std::lock_guard guard(queueLock);
    EXPECT_EQ(PeekCmdCode(queue.back().Packet), CodeOf(TCmdCode::AnsShakeHand))
        << "the answer is queued beyond the bound";
  }
  // The last answer was at t0 + 299 s, so this beat sees exactly 300000 ms of silence, which is
  // within the limit.
  now = t0 + 299000 + 300000;
  EXPECT_FALSE(session.Heartbeat().Beat());
  ASSERT_TRUE(Pump());  // the dispatcher catches up
  EXPECT_EQ(session.Phase(), TPhase::SignedIn);
  EXPECT_TRUE(lost.isEmpty());
  EXPECT_EQ(session.OnlineCount(), 17);
}

// Packets from anywhere but the IM server of the session, or token answers from anywhere but the configured token
// servers at the token port, are dropped.
TEST_F(SessionTest, PacketsFromAWrongSourceAreIgnored)
{
  serverB.holdToken = true;
  ASSERT_TRUE(SignInFully());
  Settle();

  struct TSource {
    const char* ip;
    uint16_t port;
  };
  // Each source differs from the session's IM server in its address or its port.
  const TSource wrong[] = {{"10.0.0.9", kImPort}, {"10.0.0.1", 40002}, {"10.0.0.2", kImPort}};
  std::vector<std::unique_ptr<TzavUDP>> impostors;
  // A change to offline with reason 1 for the own user, which ends the session when it comes from
  // the real server.
  TAnsChangeState kick;
  kick.UserID = kUser;
  kick.Reason = 1;
  kick.Status = StatusOffline;
  for (const TSource& s : wrong) {
    impostors.push_back(
        std::make_unique<TzavUDP>(net.Endpoint(Ip(s.ip), s.port), TTickSource{}, TPackUdp::TTimerMode::Manual));
    impostors.back()->SetActive(true);
    serverA.SendImFrom(*impostors.back(), kick.Write());
  }
  Settle();
  EXPECT_EQ(session.Phase(), TPhase::SignedIn) << "a packet from a wrong source reached a handler";

  serverA.SendIm(kick.Write());  // the same packet from the real server does end it
  ASSERT_TRUE(Pump([&] { return session.Phase() == TPhase::SignedOut; }));
  // The impostor sockets are deactivated before they are destroyed.
  for (auto& i : impostors)
    i->SetActive(false);
}

// The rogue is not in the configured server list. Its token answer reaches the client's token port
// but must leave the phase at Token and the server address at zero, and no command may follow to
// the rogue.
TEST_F(SessionTest, TokenAnswerFromAnUnconfiguredServerIsIgnored)
{
  serverA.answerToken = false;
  serverB.answerToken = false;
  TFakeServer rogue(net, "10.0.0.66", 0x66666666u, 666);
  ASSERT_TRUE(session.SignIn(kUser, QStringLiteral("pw")));
  Settle();
  ASSERT_GT(serverA.TokenRequests(), 0);
  // The rogue answers to where the client's token requests come from.
  rogue.token.Send(Ip("10.0.0.100"), kClientTokenPort, true, rogue.AnswerToken().size(),
                   rogue.AnswerToken().constData());
  Settle();
  EXPECT_EQ(session.Phase(), TPhase::Token);
  EXPECT_EQ(cfg.ServerIP, 0u);
  EXPECT_TRUE(rogue.Codes().empty());
}

// A packet whose first int32 is 55 must not reach the registered handler, while the same packet
// left unchanged does reach it.
TEST_F(SessionTest, ADecryptedFirstInt32Of55IsNeverQueued)
{
  serverB.holdToken = true;
  ASSERT_TRUE(SignInFully());
  Settle();
  int handled = 0;
  manage.Register(TCmdCode::AnsShakeHand, [&](const QByteArray&) { ++handled; });
  TAnsShakeHand a;
  QByteArray p = a.Write();
  p[0] = 55;
  serverA.SendIm(p);
  Settle();
  EXPECT_EQ(handled, 0);
  serverA.SendIm(a.Write());
  ASSERT_TRUE(Pump([&] { return handled == 1; }));
}

TEST_F(SessionTest, AnsChangeStateRepeatingTheStatusDoesNothingEvenWithReasonOne)
{
  serverB.holdToken = true;
  ASSERT_TRUE(SignInFully());
  QString forced;
  QObject::connect(&session, &TSession::forcedSignOut, [&](const QString& t) { forced = t; });
  // The same status with reason 1 is ignored. A different status that is not offline only updates
  // own.Status, and offline with reason 1 forces the sign-out.
  TAnsChangeState same;
  same.UserID = kUser;
  same.Reason = 1;
  same.Status = own.Status;
  session.DoAnsChangeState(same.Write());
  EXPECT_EQ(session.Phase(), TPhase::SignedIn);
  EXPECT_TRUE(forced.isEmpty());

  TAnsChangeState away = same;
  away.Reason = 0;
  away.Status = StatusAway;
  session.DoAnsChangeState(away.Write());
  EXPECT_EQ(own.Status, StatusAway);
  EXPECT_EQ(session.Phase(), TPhase::SignedIn);

  // kicked is a copy of same, so it keeps reason 1.
  TAnsChangeState kicked = same;
  kicked.Status = StatusOffline;
  session.DoAnsChangeState(kicked.Write());
  EXPECT_EQ(forced, QStringLiteral("你的号在别处登录,你被迫下线"));
  EXPECT_EQ(session.Phase(), TPhase::SignedOut);
  EXPECT_EQ(own.LoginState, -3);
}

TEST_F(SessionTest, SignOutSendsOfflineSavesThenResets)
{
  serverB.holdToken = true;
  TUserRec* buddy = users.FindOrCreate(TUserNo{10002});
  buddy->Status = StatusOnline;
  friends.Add(buddy);
  ASSERT_TRUE(SignInFully());
  // Changing to offline sends exactly one CmdChangeState that carries the offline status, then
  // ends the session. A listed friend who was online is set offline, and the friends are saved
  // before the heartbeat is suspended and the state is reset.
  session.ChangeStatus(StatusOffline);
  Settle();
  const auto sent = serverA.Packets(TCmdCode::CmdChangeState);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(TCmdStatus::Read(sent[0])->Status, StatusOffline);
  EXPECT_EQ(session.Phase(), TPhase::SignedOut);
  EXPECT_EQ(own.Status, StatusOffline);
  EXPECT_EQ(own.SessionID.value, 0);
  EXPECT_EQ(cfg.ServerIP, 0u);
  EXPECT_EQ(buddy->Status, StatusOffline);
  EXPECT_EQ(events, (std::vector<std::string>{"signedIn", "resume", "save", "suspend", "reset"}));
}

TEST_F(SessionTest, ServerCloseEndsTheSessionWithTheShutdownNotice)
{
  serverB.holdToken = true;
  ASSERT_TRUE(SignInFully());
  QString shown;
  QObject::connect(&session, &TSession::serverClosed, [&](const QString& t) { shown = t; });
  // CmdServerClose with an empty body ends the session through the same save, suspend and reset
  // order as a sign-out.
  serverA.SendIm(TCmdHeadOnly{TCmdCode::CmdServerClose, {}}.Write());
  ASSERT_TRUE(Pump([&] { return !shown.isEmpty(); }));
  EXPECT_EQ(shown, QStringLiteral("服务器关闭！\r澜语主页: http://home.example/"));
  EXPECT_EQ(session.Phase(), TPhase::SignedOut);
  EXPECT_EQ(events, (std::vector<std::string>{"signedIn", "resume", "save", "suspend", "reset"}));
}

TEST_F(SessionTest, FriendStateChangesOnlyAListedFriend)
{
  TUserRec* buddy = users.FindOrCreate(TUserNo{10002});
  buddy->Status = StatusOffline;
  friends.Add(buddy);
  // Only a listed friend's status changes, and it is reported once for each real change. An
  // unlisted user is not added to the user list.
  std::vector<std::pair<qint32, int>> seen;
  QObject::connect(&session, &TSession::friendStatusChanged, [&](qint32 u, int s) { seen.emplace_back(u, s); });
  TCmdFriendState fs;
  fs.Friend = TUserNo{10002};
  fs.Status = StatusAway;
  session.DoCmdFriendState(fs.Write());
  session.DoCmdFriendState(fs.Write());  // unchanged: no second report
  fs.Friend = TUserNo{10099};
  session.DoCmdFriendState(fs.Write());
  EXPECT_EQ(buddy->Status, StatusAway);
  EXPECT_EQ(seen, (std::vector<std::pair<qint32, int>>{{10002, StatusAway}}));
  EXPECT_EQ(users.Find(TUserNo{10099}), nullptr);
}

TEST_F(SessionTest, SystemMessageIsAnnouncedWithoutBlocking)
{
  int sounds = 0;
  session.Hooks.playMessageSound = [&] { ++sounds; };
  std::vector<std::pair<int, QString>> seen;
  QObject::connect(&session, &TSession::systemMessage, [&](int k, const QString& t) { seen.emplace_back(k, t); });
  TCmdSystemMessage m;
  m.Kind = TCmdSystemMessage::KindWebPage;
  m.Text = QStringLiteral("http://notice.example/");
  // Dispatch handles the message synchronously: the sound plays once, and systemMessage carries
  // kind 1 and the text unchanged.
  EXPECT_EQ(manage.Dispatch(m.Write()), TPackManage::TResult::Handled);
  EXPECT_EQ(sounds, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, 1);
  EXPECT_EQ(seen[0].second, m.Text);
}

TEST_F(SessionTest, TheTokenLogLineMasksTheSessionId)
{
  QStringList lines;
  std::mutex linesLock;
  // The observer may run on other threads, so every append and the final read take linesLock.
  const int handle = DebugAddObserver([&](TDebugLevel, const QString& t) {
    const std::lock_guard guard(linesLock);
    lines << t;
  });
  serverB.holdToken = true;
  ASSERT_TRUE(SignInFully());
  // Removing the observer before reading stops any further appends.
  DebugRemoveObserver(handle);
  const std::lock_guard guard(linesLock);
  const QStringList token = lines.filter(QStringLiteral("接收AnsToken"));
  // Exactly one token-answer line, starting with the user number and a space and holding no
  // session id. No line at all may contain the password digest.
  ASSERT_EQ(token.size(), 1);
  EXPECT_TRUE(token[0].startsWith(QStringLiteral("接收AnsToken10001 ")));
  EXPECT_FALSE(token[0].contains(QString::number(serverA.sid)));
  for (const QString& l : lines)
    EXPECT_FALSE(l.contains(MD5Hex(QByteArray("123456")))) << l.toStdString();
}

TEST_F(SessionTest, CancelDuringTheLoginPhaseAndSignInAgain)
{
  serverA.answerLogin = false;
  serverB.holdToken = true;
  ASSERT_TRUE(session.SignIn(kUser, QStringLiteral("123456")));
  ASSERT_TRUE(Pump([&] { return serverA.Count(TCmdCode::CmdLogin) == 1; }));
  // Cancel during the login phase clears the session id, the server address and the login timer.
  // The next sign-in sends the second login in total.
  session.Cancel();
  EXPECT_EQ(session.Phase(), TPhase::SignedOut);
  EXPECT_FALSE(session.LoginTimerActive());
  EXPECT_EQ(own.SessionID.value, 0);
  EXPECT_EQ(cfg.ServerIP, 0u);
  serverA.answerLogin = true;
  ASSERT_TRUE(SignInFully());
  EXPECT_EQ(serverA.Count(TCmdCode::CmdLogin), 2);
}

TEST_F(SessionTest, RealTimersRunTheTokenPhaseToItsTimeOut)
{
  // Scaled periods: the three rounds and the time-out come from the session's own timers.
  TSessionPeriods fast;
  fast.TokenIntervalMs = 5;
  // A second session with a 5 ms token interval shares the fixture's environment. clientToken's
  // data is rerouted to it.
  TSession quick(fast, [this] { return now.load(); });
  TSessionEnv env = session.Env();
  quick.SetEnv(env);
  clientToken.OnData = [&](TPackUdp* s, int32_t ip, int32_t len, const char* d, uint16_t port) {
    quick.OnTokenData(s, ip, len, d, port);
  };
  // The deleter of a shared_ptr runs even with a null pointer, so clientToken is deactivated when
  // the test leaves, including through a failed ASSERT.
  const std::shared_ptr<void> detach(nullptr, [this](void*) { clientToken.SetActive(false); });
  serverA.answerToken = false;
  serverB.answerToken = false;
  bool timedOut = false;
  QObject::connect(&quick, &TSession::tokenTimedOut, [&] { timedOut = true; });
  ASSERT_TRUE(quick.SignIn(kUser, QStringLiteral("pw")));
  ASSERT_TRUE(Pump([&] { return timedOut; }));
  Settle();
  // Real timers give the same three rounds per server as the manual ticks above.
  EXPECT_EQ(serverA.TokenRequests(), 3);
  EXPECT_EQ(serverB.TokenRequests(), 3);
}

}  // namespace

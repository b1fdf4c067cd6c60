// zavserver as a separate process on 127.0.0.1, driven by test clients built from the project's channels and
// command bodies.  Demo data: users 10001..10004 (password 123456), friends of each other, one crowd of 10001.
#include "zavTestClient.h"

#include "uCrypt.h"
#include "uMD5.h"
#include "uPackContacts.h"
#include "uPackMedia.h"
#include "uPackMessages.h"
#include "uPackSession.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

using namespace zav::e2e;

namespace {

// The demo users seeded before each test. Expected friend and search lists are written in terms of
// these.
const TUserNo kA{10001}, kB{10002}, kC{10003}, kD{10004};

// QCoreApplication needs argc and argv to stay valid for its whole life, so they are statics. An
// application already created elsewhere is reused.
QCoreApplication* App()
{
  static int argc = 1;
  static char name[] = "zav_server_e2e_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return app;
}

// A command made of the header alone, carrying the client's current session fields.
QByteArray HeadOnly(TCmdCode code, const TTestClient& c)
{
  return TCmdHeadOnly{code, c.head()}.Write();
}

// The send time is fixed down to the millisecond, so stored messages can be compared exactly after
// a restart.
QByteArray Chat(const TTestClient& from, TUserNo to, const QByteArray& html)
{
  TCmdSingleChat m;
  m.Head = from.head();
  m.NickName = QStringLiteral("nick");
  m.SendTime = QDateTime(QDate(2024, 5, 1), QTime(12, 30, 15, 250));
  m.Receiver = to;
  m.Html = html;
  return m.Write();
}

class ServerE2E : public ::testing::Test {
protected:
  // Makes sure the application exists before any client or server process is created.
  static void SetUpTestSuite() { App(); }

  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    server = std::make_unique<TServerProcess>(dir.filePath("data"));
    QString out;
    // The seed tool's output is printed only when its exit code is not zero.
    ASSERT_EQ(server->tool({"seed-demo", "--iterations", "1000"}, &out), 0) << out.toStdString();
    ASSERT_TRUE(server->start(extraOptions()));
  }

  // Subclasses add server options here. restart applies them too.
  virtual QStringList extraOptions() const { return {}; }

  std::unique_ptr<TTestClient> client() const
  {
    return std::make_unique<TTestClient>(server->tokenPort(), server->imPort());
  }

  // EXPECT rather than ASSERT, because gtest's ASSERT needs a void function. A failed sign-in is
  // reported, and the client is still returned.
  std::unique_ptr<TTestClient> signedIn(TUserNo user, quint8 status = StatusOnline) const
  {
    auto c = client();
    EXPECT_TRUE(c->signIn(user, QStringLiteral("123456"), status)) << user.value;
    return c;
  }

  // Stopping and starting with the same data directory is how later checks prove that state was
  // persisted.
  void restart()
  {
    ASSERT_EQ(server->stop(), 0);
    ASSERT_TRUE(server->start(extraOptions()));
  }

  QTemporaryDir dir;
  std::unique_ptr<TServerProcess> server;
};

}  // namespace

TEST_F(ServerE2E, TokenServerAnswersTestAndTokenAndRepeatsTheSameToken)
{
  auto c = client();
  // The server test goes to the token port with an empty header, since there is no session yet.
  c->sendToken(TCmdHeadOnly{TCmdCode::CmdServerTest, {}}.Write());
  EXPECT_TRUE(c->waitFor(TCmdCode::AnsServerTest));
  const auto first = c->token();
  ASSERT_TRUE(first);
  EXPECT_NE(first->SessionKey, 0);
  EXPECT_NE(first->SessionID.value, 0);
  EXPECT_EQ(first->ServerIP, HostToIP("127.0.0.1"));
  // A second token request, made before any login uses the first, must get the same session key
  // and id.
  const auto again = c->token();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->SessionKey, first->SessionKey) << "a repeat while pending gets the same session";
  EXPECT_EQ(again->SessionID, first->SessionID);
}

// Two free UDP ports next to each other on the loopback address: the first of them.
quint16 FreePortPair()
{
  // Up to fifty tries. On failure the result is 0, which the caller checks.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int first = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int second = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads len as the buffer size and writes back the size it used.
    socklen_t len = sizeof a;
    ::bind(first, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(first, reinterpret_cast<sockaddr*>(&a), &len);
    const quint16 port = ntohs(a.sin_port);
    a.sin_port = htons(static_cast<quint16>(port + 1));
    // The check on 65535 matters because port + 1 would wrap to 0 as a quint16, and binding port 0
    // would succeed on any free port.
    const bool pair = port < 65535 && ::bind(second, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(first);
    ::close(second);
    if (pair)
      return port;
  }
  return 0;
}

// Clients one after the other on the same local ports (new processes given recently used ports) sign in at once:
// the server's memory of the earlier ones' fragments does not swallow the later ones' token request and login.
TEST_F(ServerE2E, ClientsOneAfterTheOtherOnTheSamePortsSignInAtOnce)
{
  const quint16 port = FreePortPair();
  ASSERT_NE(port, 0);
  for (const TUserNo user : {kA, kB, kA}) {
    // Each client binds the same local port pair in turn, first as A, then B, then A again.
    TTestClient c(server->tokenPort(), server->imPort(), {}, port);
    ASSERT_TRUE(c.signIn(user, QStringLiteral("123456"))) << user.value;
  }
}

TEST_F(ServerE2E, WrongPasswordIsRefusedAndTheRightOneSignsIn)
{
  auto c = client();
  const auto wrong = c->login(kA, QStringLiteral("bad"));
  ASSERT_TRUE(wrong);
  EXPECT_NE(wrong->Result, 0);
  // The refusal text is compared exactly as the server sends it.
  EXPECT_EQ(wrong->Reason, QStringLiteral("用户号或密码错误"));
  const auto unknown = c->login(TUserNo(55555), QStringLiteral("123456"));
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown->Result, 0);
  // A fresh token is taken before the right login, so its SessionID can be compared with the one
  // the login reports.
  const auto token = c->token();
  ASSERT_TRUE(token);
  const auto right = c->login(kA, QStringLiteral("123456"), StatusHidden);
  ASSERT_TRUE(right);
  ASSERT_EQ(right->Result, 0);
  EXPECT_EQ(right->UserID, kA);
  EXPECT_EQ(right->Own.UserID, kA);
  EXPECT_EQ(right->Own.NickName, QStringLiteral("张三"));
  EXPECT_EQ(right->Own.SessionID, token->SessionID);
  EXPECT_NE(right->Own.NetKey, 0);
  // The server reports the address and port it saw the client on, which is the client's IM socket.
  EXPECT_EQ(right->Own.NetPort, c->imLocalPort());
  EXPECT_EQ(right->Own.NetAddr, HostToIP("127.0.0.1"));
  EXPECT_EQ(right->Own.Status, StatusHidden);
}

TEST_F(ServerE2E, UserAddTakesThePasswordFromStandardInput)
{
  QString out;
  ASSERT_EQ(
      server->tool({"useradd", "--number", "20001", "--password-stdin", "--nick", "stdin", "--iterations", "1000"},
                   &out, "from stdin\n"),
      0)
      << out.toStdString();
  // Giving both --password-stdin and --password must make the tool exit with a non-zero code.
  EXPECT_NE(server->tool({"useradd", "--number", "20002", "--password-stdin", "--password", "x", "--nick", "both"}), 0)
      << "one source of the password only";
  auto c = client();
  EXPECT_TRUE(c->signIn(TUserNo(20001), QStringLiteral("from stdin")));
}

TEST_F(ServerE2E, RepeatedLoginIsAnsweredIdentically)
{
  auto c = client();
  ASSERT_TRUE(c->signIn(kA));
  // A zero wait only looks in the inbox. signIn has already taken the first answer from there.
  const auto first = c->waitFor(TCmdCode::AnsLogin, 0);
  c->sendLoginAgain();
  const auto second = c->waitFor(TCmdCode::AnsLogin);
  ASSERT_TRUE(second);
  c->sendLoginAgain();
  const auto third = c->waitFor(TCmdCode::AnsLogin);
  ASSERT_TRUE(third);
  // The repeated answers are compared byte for byte.
  EXPECT_EQ(*second, *third);
  EXPECT_FALSE(first) << "the first answer was taken by the login";
  EXPECT_FALSE(c->has(TCmdCode::AnsChangeState)) << "a repeat is never a sign-in elsewhere";
}

TEST_F(ServerE2E, HeartbeatAnswersThePublicAddressAndTheVisibleOnlineCount)
{
  auto a = signedIn(kA);
  auto b = signedIn(kB, StatusHidden);
  a->send(HeadOnly(TCmdCode::CmdShakeHand, *a));
  const auto ans = a->waitFor(TCmdCode::AnsShakeHand);
  ASSERT_TRUE(ans);
  const auto hb = TAnsShakeHand::Read(*ans);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->NetAddr, HostToIP("127.0.0.1"));
  EXPECT_EQ(hb->NetPort, a->imLocalPort());
  // B signed in hidden, so A is the only user counted.
  EXPECT_EQ(hb->OnlineCount, 1) << "hidden users are not counted";
}

TEST_F(ServerE2E, HeartbeatIsAnsweredBeforeTheWrongPasswordsSentAheadOfIt)
{
  auto a = signedIn(kA);
  // Wrong passwords for numbers that do not exist: each costs a full derivation, as for a real account.  One
  // address holds sixteen tokens at most.
  constexpr int kGuessers = 15;
  std::vector<std::unique_ptr<TTestClient>> guessers;
  for (int i = 0; i < kGuessers; ++i) {
    guessers.push_back(client());
    ASSERT_TRUE(guessers.back()->token());
  }
  for (int i = 0; i < kGuessers; ++i) {
    TCmdLogin m;
    // Numbers from 60001 upward are absent from the demo data.
    m.Head.UserID = TUserNo(60001 + i);
    m.Digest = MD5Hex("wrong");
    guessers[size_t(i)]->send(m.Write());
  }
  a->send(HeadOnly(TCmdCode::CmdShakeHand, *a));
  ASSERT_TRUE(a->waitFor(TCmdCode::AnsShakeHand));
  // Counts the guessers whose refusal had already arrived when the heartbeat answer came back.
  const auto refused =
      std::count_if(guessers.begin(), guessers.end(), [](auto& g) { return g->has(TCmdCode::AnsLogin); });
  // Checked on the routing thread, every refusal would have been sent before this answer (a few may still be on
  // their way to the guessers' own sockets); checked on workers, hardly any was.
  EXPECT_LT(refused, kGuessers / 2) << "the heartbeat waited for the password checks that came before it";
  for (auto& g : guessers) {
    // The password derivations are slow, so each guesser may wait up to thirty seconds for its
    // refusal.
    const auto ans = TAnsLogin::Read(g->waitFor(TCmdCode::AnsLogin, 30'000).value_or(QByteArray()));
    ASSERT_TRUE(ans);
    EXPECT_NE(ans->Result, 0);
  }
}

TEST_F(ServerE2E, GroupsFriendsAndPresence)
{
  auto a = signedIn(kA);
  a->send(HeadOnly(TCmdCode::CmdGetGroupList, *a));
  // value_or turns a timeout into an empty array that Read rejects. The ASSERT then fails instead
  // of dereferencing an empty optional. The same pattern recurs below.
  const auto groups = TAnsGroupList::Read(a->waitFor(TCmdCode::AnsGroupList).value_or(QByteArray()));
  ASSERT_TRUE(groups);
  // Three groups: the default group first, then the two fixed named groups.
  ASSERT_EQ(groups->Groups.size(), 3);
  EXPECT_EQ(groups->Groups[0].GroupID, DefaultGroupNo);
  EXPECT_EQ(groups->Groups[1].GroupName, QStringLiteral("陌生人"));
  EXPECT_EQ(groups->Groups[2].GroupName, QStringLiteral("黑名单"));

  auto b = signedIn(kB);
  // B's sign-in is pushed to A as a friend state without A asking.
  const auto online = TCmdFriendState::Read(a->waitFor(TCmdCode::CmdFriendState).value_or(QByteArray()));
  ASSERT_TRUE(online);
  EXPECT_EQ(online->Friend, kB);
  EXPECT_EQ(online->Status, StatusOnline);

  a->send(HeadOnly(TCmdCode::CmdGetFriendList, *a));
  const auto friends = TAnsFriendList::Read(a->waitFor(TCmdCode::AnsFriendList).value_or(QByteArray()));
  ASSERT_TRUE(friends);
  // The other three demo users. Only B is online, and no entry carries network details.
  ASSERT_EQ(friends->Friends.size(), 3);
  for (const TFriendEntry& f : friends->Friends) {
    EXPECT_EQ(f.Status, f.UserID == kB ? StatusOnline : StatusOffline) << f.UserID.value;
    EXPECT_EQ(f.NetKey, 0);
    EXPECT_EQ(f.NetAddr, 0);
  }

  // Hidden shows as offline to others; signing out too.
  TCmdStatus hide;
  hide.Code = TCmdCode::CmdChangeState;
  hide.Head = b->head();
  hide.Status = StatusHidden;
  b->send(hide.Write());
  // The hidden status is confirmed to B. A friend then sees it as offline, the same as a sign-out.
  EXPECT_TRUE(b->waitFor(TCmdCode::AnsChangeState));
  const auto hidden = TCmdFriendState::Read(a->waitFor(TCmdCode::CmdFriendState).value_or(QByteArray()));
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->Status, StatusOffline);
}

TEST_F(ServerE2E, ChatReachesAnOnlineFriendWithTheVerifiedSenderOnly)
{
  auto a = signedIn(kA);
  auto b = signedIn(kB);
  a->send(Chat(*a, kB, "<FONT STYLE=\"x\">hello</FONT>"));
  const auto got = TCmdSingleChat::Read(b->waitFor(TCmdCode::CmdSingleChat).value_or(QByteArray()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Head.UserID, kA);
  EXPECT_EQ(got->Head.SessionID.value, 0) << "the sender's session values never reach the receiver";
  EXPECT_EQ(got->Head.NetKey, 0);
  EXPECT_EQ(got->Head.NetAddr, 0);
  EXPECT_EQ(got->NickName, QStringLiteral("张三"));
  EXPECT_EQ(got->Html, "<FONT STYLE=\"x\">hello</FONT>");
  EXPECT_EQ(got->Receiver, kB);
}

TEST_F(ServerE2E, SpoofedSenderIsRefusedWhileTheSessionGoesOn)
{
  auto a = signedIn(kA);
  auto b = signedIn(kB);
  auto c = signedIn(kC);
  struct Case {
    const char* name;
    THeadFields head;
  };
  // Two forgeries: one keeps A's session but names C as the user, the other keeps A's number with
  // C's session id.
  THeadFields otherUser = a->head();
  otherUser.UserID = kC;
  THeadFields otherSession = a->head();
  otherSession.SessionID = c->sessionId();
  const Case cases[] = {{"another user's number", otherUser}, {"another session's id", otherSession}};
  for (const Case& k : cases) {
    // Reading the built command back gives an editable copy whose header can be replaced.
    TCmdSingleChat m = TCmdSingleChat::Read(Chat(*a, kB, "spoof")).value();
    m.Head = k.head;
    a->send(m.Write());
  }
  a->send(Chat(*a, kB, "real"));
  const auto got = TCmdSingleChat::Read(b->waitFor(TCmdCode::CmdSingleChat).value_or(QByteArray()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Html, "real") << "the spoofed messages, sent first, were dropped";
  // After "real", nothing more is waiting, so neither forgery arrived late.
  EXPECT_FALSE(b->has(TCmdCode::CmdSingleChat));
}

TEST_F(ServerE2E, GarbageAndTruncatedDatagramsAreIgnored)
{
  auto a = signedIn(kA);
  const QByteArray fragmentHead = QByteArray::fromHex("ffffffffe803");
  const QByteArray garbage[] = {
      "x",
      QByteArray(900, '\xff'),
      fragmentHead,                                                          // a fragment cut inside its header
      fragmentHead + QByteArray::fromHex("01000000010040000000") + "short",  // FragLen over the payload
      QByteArray::fromHex("ffffffffe8030200000002000800000008") + QByteArray(8, 'z'),  // 8 bytes: no TEA trailer
  };
  // Every piece goes to both ports. Neither server may stop answering.
  for (const QByteArray& g : garbage) {
    a->sendRaw(server->imPort(), g);
    a->sendRaw(server->tokenPort(), g);
  }
  // A well-formed but truncated command under the right key, and one of an unknown code.
  a->send(HeadOnly(TCmdCode::CmdAddFriend, *a));
  QByteArray unknown = HeadOnly(TCmdCode::CmdShakeHand, *a);
  // Overwriting byte 4 turns the shake-hand into the command with an unknown code.
  unknown[4] = 0x7f;
  a->send(unknown);
  // Datagrams from one client are handled in order, so this answer means everything sent before it
  // was survived.
  a->send(HeadOnly(TCmdCode::CmdShakeHand, *a));
  EXPECT_TRUE(a->waitFor(TCmdCode::AnsShakeHand));
  EXPECT_FALSE(a->has(TCmdCode::AnsAddFriend));
  auto b = client();
  EXPECT_TRUE(b->token()) << "the token server still answers";
}

TEST_F(ServerE2E, ForcedSignOutWhenTheAccountSignsInElsewhere)
{
  auto first = signedIn(kA);
  auto b = signedIn(kB);
  // A's second sign-in makes the server push a forced sign-out to the first session.
  auto second = signedIn(kA);
  const auto kick = TAnsChangeState::Read(first->waitFor(TCmdCode::AnsChangeState).value_or(QByteArray()));
  ASSERT_TRUE(kick);
  EXPECT_EQ(kick->Reason, TAnsChangeState::ReasonSignedInElsewhere);
  EXPECT_EQ(kick->Status, StatusOffline);
  // Chat to A must reach only the newer session.
  b->send(Chat(*b, kA, "to the new place"));
  EXPECT_TRUE(second->waitFor(TCmdCode::CmdSingleChat));
  EXPECT_FALSE(first->has(TCmdCode::CmdSingleChat));
}

TEST_F(ServerE2E, OfflineMessagesWaitForTheReceiverAcrossARestart)
{
  {
    auto a = signedIn(kA);
    a->send(Chat(*a, kC, "first"));
    a->send(Chat(*a, kC, "second"));
    a->send(HeadOnly(TCmdCode::CmdShakeHand, *a));
    ASSERT_TRUE(a->waitFor(TCmdCode::AnsShakeHand)) << "the messages before it were handled";
  }
  restart();
  auto c = signedIn(kC);
  c->send(HeadOnly(TCmdCode::CmdGetOfflineMsg, *c));
  QStringList texts;
  // The two stored messages come back in send order, with their send time intact to the
  // millisecond.
  for (int i = 0; i < 2; ++i) {
    const auto m = TAnsOfflineMsg::Read(c->waitFor(TCmdCode::AnsOfflineMsg).value_or(QByteArray()));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Sender, kA);
    EXPECT_EQ(m->Time, QDateTime(QDate(2024, 5, 1), QTime(12, 30, 15, 250)));
    texts << QString::fromLatin1(m->Html);
  }
  EXPECT_EQ(texts, (QStringList{"first", "second"}));
  // A second request, fenced by a heartbeat answer, shows the stored messages are not sent again.
  c->send(HeadOnly(TCmdCode::CmdGetOfflineMsg, *c));
  c->send(HeadOnly(TCmdCode::CmdShakeHand, *c));
  ASSERT_TRUE(c->waitFor(TCmdCode::AnsShakeHand));
  EXPECT_FALSE(c->has(TCmdCode::AnsOfflineMsg)) << "delivered once";
}

namespace {
// A user who asks to be validated, added through the command line and set up by its own profile save.
TUserNo AddValidatingUser(TServerProcess& server, TTestClient& c, qint32 number)
{
  // Adds the account through the server's command-line tool while the server runs.
  EXPECT_EQ(server.tool({"useradd", "--number", QString::number(number), "--password", "pw", "--nick", "验证",
                         "--iterations", "1000"}),
            0);
  EXPECT_TRUE(c.signIn(TUserNo(number), QStringLiteral("pw")));
  TCmdModifyMyInfo info;
  info.Head = c.head();
  info.Profile.UserID = TUserNo(number);
  info.Profile.NickName = QStringLiteral("验证");
  // With ValidateMode 1, requests to add this user need validation first. The answer must show the
  // saved value.
  info.Profile.ValidateMode = 1;
  c.send(info.Write());
  const auto ans = TAnsModifyMyInfo::Read(c.waitFor(TCmdCode::AnsModifyMyInfo).value_or(QByteArray()));
  EXPECT_TRUE(ans && ans->Result == 0 && ans->Saved.ValidateMode == 1);
  return TUserNo(number);
}

QByteArray AddFriend(const TTestClient& c, TUserNo target)
{
  TCmdAddFriend m;
  m.Head = c.head();
  m.NickName = QStringLiteral("me");
  m.Friend = target;
  // The friend is filed in the default group.
  m.Group = DefaultGroupNo;
  return m.Write();
}

QByteArray Validate(const TTestClient& c, TUserNo target)
{
  TCmdSendValidate m;
  m.Head = c.head();
  m.NickName = QStringLiteral("me");
  m.Target = target;
  m.Message = QStringLiteral("加我");
  return m.Write();
}

// An answer carries no header. The answering user is identified through Own, taken from the
// client.
QByteArray Answer(const TTestClient& c, TUserNo requester, qint32 answer)
{
  TCmdAnswerValidate m;
  m.Answer = answer;
  m.Requester = requester;
  m.Own = c.user();
  m.NickName = QStringLiteral("验证");
  m.Time = QDateTime::currentDateTime();
  return m.Write();
}
}  // namespace

TEST_F(ServerE2E, FriendRequestAcceptedLetsTheRequesterAdd)
{
  auto x = client();
  // x stays signed in, so the request is pushed to it directly.
  const TUserNo target = AddValidatingUser(*server, *x, 20001);
  auto a = signedIn(kA);
  a->send(AddFriend(*a, target));
  auto refused = TAnsAddFriend::Read(a->waitFor(TCmdCode::AnsAddFriend).value_or(QByteArray()));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Result, TAnsAddFriend::NeedsValidation);

  a->send(Validate(*a, target));
  EXPECT_TRUE(a->waitFor(TCmdCode::AnsSendValidate));
  const auto request = TCmdFriendNotify::Read(x->waitFor(TCmdCode::CmdFriendNotify).value_or(QByteArray()));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Kind, TCmdFriendNotify::KindRequest);
  EXPECT_EQ(request->Other, kA);
  EXPECT_EQ(request->Message, QStringLiteral("加我"));

  x->send(Answer(*x, kA, TCmdAnswerValidate::Accepted));
  const auto accepted = TCmdFriendNotify::Read(a->waitFor(TCmdCode::CmdFriendNotify).value_or(QByteArray()));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->Kind, TCmdFriendNotify::KindAccepted);
  EXPECT_EQ(accepted->Other, target);

  a->send(AddFriend(*a, target));
  const auto added = TAnsAddFriend::Read(a->waitFor(TCmdCode::AnsAddFriend).value_or(QByteArray()));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Result, TAnsAddFriend::Added);
  EXPECT_EQ(added->Friend.UserID, target);
  // The added friend's entry is sent without its ExPwd field filled.
  EXPECT_TRUE(added->Friend.ExPwd.isEmpty());
  const auto notice = TCmdFriendNotify::Read(x->waitFor(TCmdCode::CmdFriendNotify).value_or(QByteArray()));
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Kind, TCmdFriendNotify::KindAdded);

  restart();
  auto again = signedIn(kA);
  again->send(HeadOnly(TCmdCode::CmdGetFriendList, *again));
  const auto friends = TAnsFriendList::Read(again->waitFor(TCmdCode::AnsFriendList).value_or(QByteArray()));
  ASSERT_TRUE(friends);
  // The three demo friends plus the newly added user.
  EXPECT_EQ(friends->Friends.size(), 4) << "the new friend survives a restart";
}

TEST_F(ServerE2E, FriendRequestRefusedAndRequestsForOfflineTargetsWait)
{
  auto x = client();
  const TUserNo target = AddValidatingUser(*server, *x, 20002);
  // The target signs out and its client is destroyed, so the request sent next must be stored for
  // later.
  TCmdStatus signOut;
  signOut.Code = TCmdCode::CmdChangeState;
  signOut.Head = x->head();
  signOut.Status = StatusOffline;
  x->send(signOut.Write());
  ASSERT_TRUE(x->waitFor(TCmdCode::AnsChangeState));
  x.reset();
  auto a = signedIn(kA);
  a->send(Validate(*a, target));
  EXPECT_TRUE(a->waitFor(TCmdCode::AnsSendValidate));

  auto later = client();
  ASSERT_TRUE(later->signIn(target, QStringLiteral("pw")));
  // Asking for stored messages also delivers the waiting friend request.
  later->send(HeadOnly(TCmdCode::CmdGetOfflineMsg, *later));
  const auto request = TCmdFriendNotify::Read(later->waitFor(TCmdCode::CmdFriendNotify).value_or(QByteArray()));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Kind, TCmdFriendNotify::KindRequest);
  EXPECT_EQ(request->Other, kA);

  later->send(Answer(*later, kA, TCmdAnswerValidate::Rejected));
  const auto rejected = TCmdFriendNotify::Read(a->waitFor(TCmdCode::CmdFriendNotify).value_or(QByteArray()));
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->Kind, TCmdFriendNotify::KindRejected);
  a->send(AddFriend(*a, target));
  const auto still = TAnsAddFriend::Read(a->waitFor(TCmdCode::AnsAddFriend).value_or(QByteArray()));
  ASSERT_TRUE(still);
  // A rejected request does not lift the validation requirement.
  EXPECT_EQ(still->Result, TAnsAddFriend::NeedsValidation);
}

namespace {
QByteArray CrowdMember(const TTestClient& c, TCmdCode code, TCrowdNo crowd, TUserNo member)
{
  TCmdCrowdMember m;
  m.Code = code;
  // Window is echoed back in the answer; the test expects 77 in AnsAddCrowdUser.
  m.Window = 77;
  m.Head = c.head();
  m.CrowdID = crowd;
  m.Member = member;
  return m.Write();
}

QByteArray CrowdChat(const TTestClient& c, TCrowdNo crowd, const QByteArray& html)
{
  TCmdCrowdChat m;
  m.Head = c.head();
  m.NickName = QStringLiteral("nick");
  m.SendTime = QDateTime::currentDateTime();
  m.CrowdID = crowd;
  m.Html = html;
  return m.Write();
}
}  // namespace

TEST_F(ServerE2E, CrowdCreateMembersRightsAndChat)
{
  auto a = signedIn(kA);
  auto b = signedIn(kB);
  auto d = signedIn(kD);
  TCmdCreateCrowd create;
  // Echoed in AnsCreateCrowd, so the creator can match the answer to the request.
  create.Window = 1234;
  create.Head = a->head();
  create.CrowdName = QStringLiteral("测试群");
  create.Description = QStringLiteral("说明");
  a->send(create.Write());
  const auto created = TAnsCreateCrowd::Read(a->waitFor(TCmdCode::AnsCreateCrowd).value_or(QByteArray()));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Window, 1234);
  const TCrowdNo crowd = created->CrowdID;

  // Rights: a non-member cannot add, the owner can; the new member learns of the crowd at once.
  d->send(CrowdMember(*d, TCmdCode::CmdAddCrowdUser, crowd, kD));
  const auto denied = TAnsCrowdMember::Read(d->waitFor(TCmdCode::AnsAddCrowdUser).value_or(QByteArray()));
  ASSERT_TRUE(denied);
  EXPECT_NE(denied->Result, 0);
  a->send(CrowdMember(*a, TCmdCode::CmdAddCrowdUser, crowd, kB));
  const auto added = TAnsCrowdMember::Read(a->waitFor(TCmdCode::AnsAddCrowdUser).value_or(QByteArray()));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Result, 0);
  EXPECT_EQ(added->Window, 77);
  const auto pushed = TAnsCrowdList::Read(b->waitFor(TCmdCode::AnsCrowdList).value_or(QByteArray()));
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->Crowd.CrowdID, crowd);
  // The members are the owner and then the added user.
  EXPECT_EQ(pushed->Crowd.Members, (QVector<TUserNo>{kA, kB}));

  // Chat goes to the other online members only; a non-member's chat goes nowhere.
  d->send(CrowdChat(*d, crowd, "intruder"));
  a->send(CrowdChat(*a, crowd, "hello crowd"));
  const auto got = TCmdCrowdChat::Read(b->waitFor(TCmdCode::CmdCrowdChat).value_or(QByteArray()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Html, "hello crowd");
  EXPECT_EQ(got->Head.UserID, kA);
  EXPECT_FALSE(b->has(TCmdCode::CmdCrowdChat));
  EXPECT_FALSE(a->has(TCmdCode::CmdCrowdChat)) << "never echoed to the sender";

  // The owner cannot leave; a member can.
  a->send(CrowdMember(*a, TCmdCode::CmdExitCrowd, crowd, kA));
  const auto ownerExit = TAnsCrowdMember::Read(a->waitFor(TCmdCode::AnsExitCrowd).value_or(QByteArray()));
  ASSERT_TRUE(ownerExit);
  EXPECT_NE(ownerExit->Result, 0);

  restart();
  auto again = signedIn(kB);
  again->send(HeadOnly(TCmdCode::CmdGetCrowdList, *again));
  bool found = false;
  // B may be in more than one crowd, so up to two list answers are read, looking for the new
  // crowd.
  for (int i = 0; i < 2 && !found; ++i) {
    const auto c = TAnsCrowdList::Read(again->waitFor(TCmdCode::AnsCrowdList).value_or(QByteArray()));
    ASSERT_TRUE(c);
    found = c->Crowd.CrowdID == crowd && c->Crowd.CrowdName == QStringLiteral("测试群");
  }
  EXPECT_TRUE(found) << "the crowd and its membership survive a restart";
}

// A crowd is no way round the limit on messages to strangers: an owner adds only users who list him as a friend.
TEST_F(ServerE2E, ACrowdOwnerCannotAddAUserWhoDoesNotListHim)
{
  // The new user is not among A's friends in the demo data.
  ASSERT_EQ(server->tool(
                {"useradd", "--number", "20005", "--password", "123456", "--nick", "stranger", "--iterations", "1000"}),
            0);
  auto a = signedIn(kA);
  auto stranger = signedIn(TUserNo(20005));
  TCmdCreateCrowd create;
  create.Head = a->head();
  create.CrowdName = QStringLiteral("广告群");
  a->send(create.Write());
  const auto created = TAnsCreateCrowd::Read(a->waitFor(TCmdCode::AnsCreateCrowd).value_or(QByteArray()));
  ASSERT_TRUE(created);
  a->send(CrowdMember(*a, TCmdCode::CmdAddCrowdUser, created->CrowdID, TUserNo(20005)));
  const auto refused = TAnsCrowdMember::Read(a->waitFor(TCmdCode::AnsAddCrowdUser).value_or(QByteArray()));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->Result, 0);
  a->send(CrowdChat(*a, created->CrowdID, "buy now"));
  // Half a second without a pushed crowd list shows the stranger was never added. The chat that
  // follows does not reach the stranger either.
  EXPECT_FALSE(stranger->waitFor(TCmdCode::AnsCrowdList, 500));
  EXPECT_FALSE(stranger->has(TCmdCode::CmdCrowdChat));
}

TEST_F(ServerE2E, NoticeCommandReachesEverySignedInClient)
{
  auto a = signedIn(kA);
  auto b = signedIn(kB);
  QString out;
  // The web notice is sent through the tool to the running server and reaches both sessions as a
  // web-page system message.
  ASSERT_EQ(server->tool({"notice", "--web", "http://example.invalid/"}, &out), 0) << out.toStdString();
  for (TTestClient* c : {a.get(), b.get()}) {
    const auto m = TCmdSystemMessage::Read(c->waitFor(TCmdCode::CmdSystemMessage).value_or(QByteArray()));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Kind, TCmdSystemMessage::KindWebPage);
    EXPECT_EQ(m->Text, QStringLiteral("http://example.invalid/"));
  }
}

TEST_F(ServerE2E, StoppingTellsEveryClientAndExitsCleanly)
{
  auto a = signedIn(kA);
  EXPECT_EQ(server->stop(), 0);
  EXPECT_TRUE(a->waitFor(TCmdCode::CmdServerClose));
  QString out;
  // With the server stopped, the tool must fail, and its output must mention the absent server.
  EXPECT_NE(server->tool({"notice", "hello"}, &out), 0) << "no server runs any more";
  EXPECT_TRUE(out.contains("no server")) << out.toStdString();
}

namespace {
class ShortExpiryE2E : public ServerE2E {
protected:
  // Shortens the session timeout and the sweep interval, so that a silent session ends within the
  // loop of the test below.
  QStringList extraOptions() const override { return {"--session-timeout", "300", "--sweep-interval", "50"}; }
};
}  // namespace

TEST_F(ShortExpiryE2E, SilentSessionEndsAndItsClientIsToldOnItsNextPacket)
{
  auto a = signedIn(kA);
  auto b = signedIn(kB);
  ASSERT_TRUE(a->waitFor(TCmdCode::CmdFriendState));  // B came online
  // B keeps talking, A stays silent: A's session ends and B sees A go offline.
  std::optional<QByteArray> offline;
  // Up to a hundred rounds. B's heartbeats keep its own session alive while A stays silent. Each
  // round waits briefly for the offline state of A.
  for (int i = 0; i < 100 && !offline; ++i) {
    b->send(HeadOnly(TCmdCode::CmdShakeHand, *b));
    ASSERT_TRUE(b->waitFor(TCmdCode::AnsShakeHand));
    offline = b->waitFor(TCmdCode::CmdFriendState, 100);
  }
  ASSERT_TRUE(offline);
  const auto state = TCmdFriendState::Read(*offline);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Friend, kA);
  EXPECT_EQ(state->Status, StatusOffline);
  a->send(HeadOnly(TCmdCode::CmdShakeHand, *a));
  const auto told = TAnsChangeState::Read(a->waitFor(TCmdCode::AnsChangeState).value_or(QByteArray()));
  ASSERT_TRUE(told);
  EXPECT_EQ(told->Status, StatusOffline);
  // Reason 0 tells this expiry apart from ReasonSignedInElsewhere.
  EXPECT_EQ(told->Reason, 0);
}

namespace {
QByteArray FindUser(const TTestClient& c, qint32 kind, qint32 pageOrUser, const QString& text)
{
  TCmdFindUser m;
  m.Head = c.head();
  m.Kind = kind;
  m.PageOrUser = pageOrUser;
  m.Text = text;
  return m.Write();
}

// A missing answer is reported, and an empty list is returned so the caller's comparison fails as
// well.
std::vector<qint32> Found(TTestClient& c)
{
  std::vector<qint32> out;
  const auto ans = TAnsFindUser::Read(c.waitFor(TCmdCode::AnsFindUser).value_or(QByteArray()));
  EXPECT_TRUE(ans);
  if (ans)
    for (const TSearchEntry& e : ans->Users)
      out.push_back(e.UserID.value);
  return out;
}
}  // namespace

TEST_F(ServerE2E, UserSearchOnlineByNumberAndByNick)
{
  auto a = signedIn(kA);
  auto b = signedIn(kB);
  auto c = signedIn(kC, StatusHidden);
  // Page 0 of the online users: the asker and hidden users are not listed.
  a->send(FindUser(*a, TCmdFindUser::KindOnline, 0, {}));
  EXPECT_EQ(Found(*a), (std::vector<qint32>{kB.value})) << "neither the asker nor hidden users";
  // For number and nick searches, PageOrUser carries the asker's number and Text the search term.
  a->send(FindUser(*a, TCmdFindUser::KindByNumber, kA.value, QString::number(kD.value)));
  EXPECT_EQ(Found(*a), (std::vector<qint32>{kD.value})) << "offline users are found by number";
  a->send(FindUser(*a, TCmdFindUser::KindByNick, kA.value, QStringLiteral("王")));
  // C matches the nick fragment and is listed although hidden.
  EXPECT_EQ(Found(*a), (std::vector<qint32>{kC.value}));
  a->send(FindUser(*a, TCmdFindUser::KindByNick, kA.value, QStringLiteral("没有这人")));
  EXPECT_TRUE(Found(*a).empty());
}

namespace {
QByteArray GroupChange(const TTestClient& c, TCmdCode code, qint16 number, const QString& name)
{
  TCmdGroupChange m;
  m.Code = code;
  m.Head = c.head();
  m.Group.GroupID = TGroupNo(number);
  m.Group.GroupName = name;
  return m.Write();
}

// The groups as "number:name" and the group of each friend, as a fresh sign-in would receive them.
std::pair<QStringList, std::map<qint32, qint32>> ListsOf(TTestClient& c)
{
  c.send(HeadOnly(TCmdCode::CmdGetGroupList, c));
  c.send(HeadOnly(TCmdCode::CmdGetFriendList, c));
  QStringList groups;
  std::map<qint32, qint32> friends;
  if (const auto g = TAnsGroupList::Read(c.waitFor(TCmdCode::AnsGroupList).value_or(QByteArray())))
    for (const TGroupEntry& e : g->Groups)
      groups << QStringLiteral("%1:%2").arg(e.GroupID.value).arg(e.GroupName);
  if (const auto f = TAnsFriendList::Read(c.waitFor(TCmdCode::AnsFriendList).value_or(QByteArray())))
    for (const TFriendEntry& e : f->Friends)
      friends[e.UserID.value] = e.FriendGroupID.value;
  return {groups, friends};
}
}  // namespace

TEST_F(ServerE2E, GroupEditsAndMovesSurviveARestart)
{
  {
    auto a = signedIn(kA);
    a->send(GroupChange(*a, TCmdCode::CmdAddGroup, 1, QStringLiteral("新分组")));
    a->send(GroupChange(*a, TCmdCode::CmdAddGroup, 1, QStringLiteral("新分组")));  // taken: becomes 2
    a->send(GroupChange(*a, TCmdCode::CmdRenameGroup, 1, QStringLiteral("同学")));
    // The fixed group -3 cannot be renamed, so the list below still shows its old name.
    a->send(GroupChange(*a, TCmdCode::CmdRenameGroup, -3, QStringLiteral("改不了")));
    TCmdMoveFriend move;
    move.Head = a->head();
    move.Friend = kB;
    move.Group = TGroupNo(1);
    a->send(move.Write());
    const auto [groups, friends] = ListsOf(*a);
    // The fixed groups with negative numbers come first, then the user's own groups by number.
    EXPECT_EQ(groups, (QStringList{"-1:好友", "-2:陌生人", "-3:黑名单", "1:同学", "2:新分组"}));
    EXPECT_EQ(friends.at(kB.value), 1);
  }
  restart();
  auto a = signedIn(kA);
  EXPECT_EQ(ListsOf(*a).second.at(kB.value), 1) << "the move survives a restart";
  a->send(GroupChange(*a, TCmdCode::CmdDeleteGroup, 1, {}));
  const auto [groups, friends] = ListsOf(*a);
  EXPECT_EQ(groups, (QStringList{"-1:好友", "-2:陌生人", "-3:黑名单", "2:新分组"}));
  EXPECT_EQ(friends.at(kB.value), DefaultGroupNo.value) << "friends of a deleted group go to the default one";
}

TEST_F(ServerE2E, PasswordChangeNeedsTheOldDigestAndTakesEffect)
{
  auto a = signedIn(kA);
  TCmdModifyPwd m;
  m.Head = a->head();
  // The password travels as an MD5 hex digest. A wrong old digest must be refused before the right
  // one is tried.
  m.OldPwd = MD5Hex("wrong");
  m.NewPwd = MD5Hex("secret2");
  a->send(m.Write());
  const auto refused = TAnsModifyPwd::Read(a->waitFor(TCmdCode::AnsModifyPwd).value_or(QByteArray()));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->Result, 0);
  m.OldPwd = MD5Hex("123456");
  a->send(m.Write());
  const auto done = TAnsModifyPwd::Read(a->waitFor(TCmdCode::AnsModifyPwd).value_or(QByteArray()));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Result, 0);
  EXPECT_EQ(done->User, kA);

  auto other = client();
  // A separate client shows that the change is stored, not only known to A's session.
  const auto old = other->login(kA, QStringLiteral("123456"));
  ASSERT_TRUE(old);
  EXPECT_NE(old->Result, 0) << "the old password no longer signs in";
  ASSERT_TRUE(other->token());
  const auto fresh = other->login(kA, QStringLiteral("secret2"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Result, 0);
}

TEST_F(ServerE2E, MultiPersonChatJoinMessageAndQuitReachTheMember)
{
  auto a = signedIn(kA);
  auto b = signedIn(kB);
  const QString chatId = QStringLiteral("m42");

  TCmdMultiChatJoin join;
  join.Head = a->head();
  join.Host = true;
  join.Receiver = kB;
  join.ChatId = chatId;
  join.Member.UserID = kA;
  join.Member.NickName = QStringLiteral("张三");
  join.Member.SessionID = a->sessionId();
  join.Member.NetKey = a->head().NetKey;
  a->send(join.Write());
  const auto joined = TCmdMultiChatJoin::Read(b->waitFor(TCmdCode::CmdMultiChatJoin).value_or(QByteArray()));
  ASSERT_TRUE(joined);
  EXPECT_TRUE(joined->Host);
  EXPECT_EQ(joined->ChatId, chatId);
  EXPECT_EQ(joined->Member.UserID, kA);
  EXPECT_EQ(joined->Member.SessionID.value, 0) << "the member's session values never travel";
  EXPECT_EQ(joined->Member.NetKey, 0);
  // The forwarded join does not carry the sender's network address in its header.
  EXPECT_EQ(joined->Head.NetAddr, 0);

  TCmdMultiChat chat;
  chat.Head = a->head();
  chat.NickName = QStringLiteral("nick");
  chat.ChatId = chatId;
  chat.SendTime = QDateTime::currentDateTime();
  chat.Receiver = kB;
  chat.Html = "hello all";
  a->send(chat.Write());
  const auto got = TCmdMultiChat::Read(b->waitFor(TCmdCode::CmdMultiChat).value_or(QByteArray()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Head.UserID, kA);
  EXPECT_EQ(got->Head.SessionID.value, 0);
  EXPECT_EQ(got->Head.NetKey, 0);
  EXPECT_EQ(got->NickName, QStringLiteral("张三"));
  EXPECT_EQ(got->ChatId, chatId);
  EXPECT_EQ(got->Html, "hello all");

  TCmdMultiChatQuit quit;
  quit.Head = a->head();
  quit.Leaving = kA;
  quit.ChatId = chatId;
  quit.Host = true;
  quit.Receiver = kB;
  a->send(quit.Write());
  const auto left = TCmdMultiChatQuit::Read(b->waitFor(TCmdCode::CmdMultiChatQuit).value_or(QByteArray()));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Leaving, kA);
  EXPECT_EQ(left->ChatId, chatId);
  EXPECT_TRUE(left->Host);
  EXPECT_EQ(left->Head.NetAddr, 0);
}

TEST_F(ServerE2E, FileRequestIsForwardedWithTheVerifiedSenderAndASpoofedOneIsNot)
{
  auto a = signedIn(kA);
  auto b = signedIn(kB);
  TCmdFileRequest m;
  m.Head = a->head();
  m.RelayServer = HostToIP("127.0.0.1");
  m.Receiver = kB;
  m.Sender = kC;  // names another user as the sender: dropped
  m.FileId = QStringLiteral("0123456789abcdef0123456789abcdef");
  m.TransferKey = QStringLiteral("spoofed");
  m.FileName = QStringLiteral("报告.doc");
  m.FileSize = 123456;
  // Address and port pairs are forwarded unchanged and compared whole below.
  m.Addrs = {QStringLiteral("192.168.1.5"), 5001, QStringLiteral("127.0.0.1"), 6001};
  a->send(m.Write());
  m.Sender = kA;
  m.TransferKey = QStringLiteral("real");
  a->send(m.Write());
  const auto got = TCmdFileRequest::Read(b->waitFor(TCmdCode::CmdFileRequest).value_or(QByteArray()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->TransferKey, QStringLiteral("real")) << "the spoofed request, sent first, was dropped";
  EXPECT_EQ(got->Sender, kA);
  EXPECT_EQ(got->Head.UserID, kA);
  EXPECT_EQ(got->Head.SessionID.value, 0);
  EXPECT_EQ(got->Head.NetAddr, 0);
  EXPECT_EQ(got->Head.NetPort, 0);
  EXPECT_EQ(got->FileName, QStringLiteral("报告.doc"));
  EXPECT_EQ(got->FileSize, 123456);
  EXPECT_EQ(got->Addrs, m.Addrs);
  // Only one request was forwarded, so the spoofed one was not merely delayed.
  EXPECT_FALSE(b->has(TCmdCode::CmdFileRequest));
}

// TImServer without sockets: a real store in a temporary folder, an output that records every packet in the clear,
// and a clock the test moves.  Clients are plain values holding what the token and the login handed out.
#include "zavImServer.h"

#include "zavPasswordPool.h"
#include "zavPoolGate.h"

#include "uCrypt.h"
#include "uPackProtocol.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <vector>

using namespace zav::server;

namespace {

// Source address that every TClient starts with. token() and the login steps pass a second address
// where a case needs two, so any limit kept per address sees all default clients as one source.
const qint32 kClientIp = HostToIP("127.0.0.1");

// A client as the tests model it. ip and port are where its packets come from; key and sid come
// from the token answer, netKey from the login answer. user is set by sendLogin whether or not the
// login succeeds. A default TClient has key 0, which is also what token() leaves when no token
// came back.
struct TClient {
  TUserNo user;
  qint32 ip = kClientIp;
  quint16 port = 0;
  quint32 key = 0;
  TSessionId sid;
  // Zero until loginAnswer reads an answer and copies Own.NetKey from it, so a header built before
  // the login is answered carries 0 here.
  qint32 netKey = 0;

  // Header values as a signed-in client fills them: every session value it holds.
  THeadFields head() const
  {
    THeadFields h;
    h.NetAddr = kClientIp;
    h.NetPort = port;
    h.NetKey = netKey;
    h.UserID = user;
    h.SessionID = sid;
    return h;
  }
};

// One packet the server handed to the output. Token-channel packets are recorded with key 0, and
// take() matches on port and key, so they never mix with a session's packets. once is set only by
// the sendTokenOnce and sendImOnce outputs.
struct TSent {
  quint16 port;
  quint32 key;
  QByteArray packet;
  bool once = false;  // sent once, never again
  qint32 ip = 0;
};

// Every test here uses this fixture: a store opened in a temporary folder, a server built over it
// by restart(), and recorders for all it sends. The members are public because the race tables
// hold plain function pointers taking HeldDerivations& that reach into this state.
class ImServerTest : public ::testing::Test {
public:  // the race tables' steps reach in
  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    // The store must be open before restart(), since every server the fixture builds runs over
    // this same store, and its data outlives each restart.
    ASSERT_TRUE(store.open(dir.path())) << store.errorText().toStdString();
    // Tests that need other limits change options and call restart() again; the data folder stays
    // the same across those calls.
    options.dataDir = dir.path();
    restart();
  }

  // A new server on the same store with the fixture's options.
  void restart()
  {
    TImServer::TOutput out;
    // Token answers go to tokens, never to sent, so token() can tell whether an answer came by
    // comparing the size of tokens before and after the request.
    out.sendToken = [this](qint32 ip, quint16 port, const QByteArray& p) { tokens.push_back({port, 0, p, false, ip}); };
    out.sendIm = [this](qint32 ip, quint16 port, quint32 key, const QByteArray& p) {
      sent.push_back({port, key, p, false, ip});
    };
    // Tracked packets are recorded like the others and their tag is queued in tracked. The output
    // always reports acceptance; the delivery report comes later through onDelivered, from
    // settle() or report().
    out.sendImTracked = [this](qint32 ip, quint16 port, quint32 key, const QByteArray& p, quint64 tag) {
      sent.push_back({port, key, p, false, ip});
      tracked.push_back(tag);
      return true;
    };
    out.sendTokenOnce = [this](qint32 ip, quint16 port, const QByteArray& p) {
      tokens.push_back({port, 0, p, true, ip});
    };
    out.sendImOnce = [this](qint32 ip, quint16 port, quint32 key, const QByteArray& p) {
      sent.push_back({port, key, p, true, ip});
    };
    // bound mirrors the server's reports. Binding a port already in the set, or releasing one not
    // in it, fails the test at once, so the binding test can compare the set directly.
    out.addressBound = [this](qint32, quint16 port, bool isBound) {
      if (isBound)
        EXPECT_TRUE(bound.insert(port).second) << port;
      else
        EXPECT_EQ(bound.erase(port), 1u) << port;
    };
    // Derivations run at once unless the test holds them; held ones run when the test says, in the order it says.
    out.derive = [this](std::function<void()> work, std::function<void()> done) {
      // When a test installs derive, such as a real password pool, every derivation goes there and
      // the hold and room settings below are not consulted.
      if (derive)
        return derive(std::move(work), std::move(done));
      // Without holding, work and completion both run inside the server's own call, so a login is
      // answered before onImMessage returns and sendLogin acts like a synchronous call.
      if (!holdDerivations) {
        work();
        done();
        return true;
      }
      // Returning false tells the server its queue is full. With deriveRoom at 0 every derivation
      // is refused, which is how the full-queue tests are set up.
      if (held.size() >= deriveRoom)
        return false;
      held.push_back({std::move(work), std::move(done)});
      return true;
    };
    // Scripted values are used first, in order; after that a counter-based sequence keeps random
    // words, and so keys and session ids, the same from run to run.
    out.randomWord = [this]() -> quint32 {
      if (scriptedRandom.empty())
        return static_cast<quint32>(++randomCounter * 2654435761u);
      const quint32 v = scriptedRandom.front();
      scriptedRandom.pop_front();
      return v;
    };
    // The old server is destroyed before the new one is built, so two servers never run over the
    // same store at once.
    server.reset();
    // The server reads time only through this clock. Tests move now, in milliseconds, to expire
    // tokens, end silent sessions and refill rate limits.
    server = std::make_unique<TImServer>(store, options, std::move(out), [this] { return now; });
  }

  // Adds an account whose stored digest is the MD5 hex of the password. A number already taken
  // fails the expectation, so each test must use distinct numbers.
  TUserNo addUser(qint32 number, const QString& nick = QStringLiteral("用户"), qint16 validateMode = 0,
                  const char* password = "pw")
  {
    TAccount a;
    a.number = TUserNo(number);
    a.nick = nick;
    a.validateMode = validateMode;
    EXPECT_EQ(store.addAccount(a, Md5HexOf(password), 1), TServerStore::TAddResult::Added);
    return a.number;
  }

  // The token exchange from a new port; the key and session id are kept in the client.
  TClient token(quint16 port = 0, qint32 ip = kClientIp)
  {
    TClient c;
    c.ip = ip;
    // Port 0 means a fresh port from nextPort, so every token() without a port looks like a new
    // source port at the same address.
    c.port = port ? port : nextPort++;
    const size_t before = tokens.size();
    server->onToken(c.ip, c.port, TCmdToken{}.Write());
    // No token was answered, as under a flood or a per-source limit. The client keeps key 0 and
    // its later packets are encrypted under the key made from 0; the login cases read such a login
    // as Silent.
    if (tokens.size() == before)
      return c;  // no token: the key stays 0
    const auto ans = TAnsToken::Read(tokens.back().packet);
    EXPECT_TRUE(ans);
    c.key = static_cast<quint32>(ans->SessionKey);
    c.sid = ans->SessionID;
    return c;
  }

  // Sends a login and returns its answer if one was sent by now. With held derivations the answer
  // only exists after the derivation runs, so until then this returns nullopt.
  std::optional<TAnsLogin> login(TClient& c, TUserNo user, const char* password = "pw", quint8 status = StatusOnline)
  {
    sendLogin(c, user, password, status);
    return loginAnswer(c);
  }

  // token() followed by a login that must succeed; the client comes back with user, key, sid and
  // netKey set and can send at once.
  TClient signIn(TUserNo user, quint8 status = StatusOnline)
  {
    TClient c = token();
    const auto ans = login(c, user, "pw", status);
    EXPECT_TRUE(ans && ans->Result == 0) << user.value;
    return c;
  }

  // Every session packet is TEA-encrypted under the key made from the token's session key, as a
  // real client sends it. With autoAck on, each send also acknowledges every tracked message at
  // once, so tests that ignore delivery see no resends.
  void send(const TClient& c, const QByteArray& plain)
  {
    server->onImMessage(c.ip, c.port,
                        TEAEncode(plain.constData(), static_cast<size_t>(plain.size()), SessionTEAKey(c.key)));
    if (autoAck)
      settle(true);
  }

  // The channel's reports on every tracked message sent so far, and on those the reports let out, until none is
  // left in flight; a loss is reported a few seconds after the sending, as the channel does.
  void settle(bool delivered)
  {
    // Acknowledging can make the server send further tracked messages as the offline window moves
    // on, so the loop runs until a round leaves nothing new in tracked.
    while (!tracked.empty()) {
      // Swapping tracked out before reporting means tags added by onDelivered during this round
      // are handled in the next one, neither skipped nor reported twice.
      const std::vector<quint64> tags = std::exchange(tracked, {});
      // Each round of losses moves the clock 3 s, so ten lost rounds look to the server like 30 s
      // without answers.
      if (!delivered)
        now += 3'000;
      for (quint64 tag : tags)
        server->onDelivered(tag, delivered);
    }
  }

  // Takes, oldest first, the packets with the code sent to the client's address under its key.
  std::vector<QByteArray> take(const TClient& c, TCmdCode code)
  {
    // Matches on port, key and code together. A client that signs in again on the same port gets a
    // new key, so it never picks up packets sent to its old session. Taken packets are erased, so
    // each take() sees only what came after the last one.
    std::vector<QByteArray> out;
    for (auto it = sent.begin(); it != sent.end();) {
      if (it->port == c.port && it->key == c.key && PeekCmdCode(it->packet) == CodeOf(code)) {
        out.push_back(it->packet);
        it = sent.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  // The one packet with the code for the client, read with its body reader.
  template <class T>
  std::optional<T> one(const TClient& c, TCmdCode code)
  {
    // Zero packets and several packets both fail the expectation and give nullopt, so any test
    // using one() also checks that nothing was sent twice.
    const auto all = take(c, code);
    EXPECT_EQ(all.size(), 1u) << CmdName(CodeOf(code)).toStdString();
    if (all.size() != 1)
      return std::nullopt;
    auto parsed = T::Read(all.front());
    EXPECT_TRUE(parsed) << parsed.error().toStdString();
    if (!parsed)
      return std::nullopt;
    return parsed.value();
  }

  // Runs the held derivation at the index (0: the oldest), work then completion.
  void runDerivation(size_t index = 0)
  {
    // The job is moved out and erased before it runs, so a completion that queues new derivations
    // cannot shift the entry being run. An index above 0 lets a race case run a later derivation
    // before the oldest one.
    ASSERT_LT(index, held.size());
    auto job = std::move(held[index]);
    held.erase(held.begin() + std::ptrdiff_t(index));
    job.first();
    job.second();
  }
  void runDerivations()
  {
    // Drains held completely, including derivations that completions add while the loop runs.
    while (!held.empty())
      runDerivation();
  }

  // A login sent; its answer, if one was sent by now.
  std::optional<TAnsLogin> loginAnswer(TClient& c)
  {
    // Takes every login answer for the client and reads the last, so an earlier refusal does not
    // hide a later success. netKey is updated as a side effect.
    const auto answers = take(c, TCmdCode::AnsLogin);
    if (answers.empty())
      return std::nullopt;
    auto ans = TAnsLogin::Read(answers.back());
    if (!ans)
      return std::nullopt;
    c.netKey = ans->Own.NetKey;
    return ans.value();
  }
  void sendLogin(TClient& c, TUserNo user, const char* password = "pw", quint8 status = StatusOnline)
  {
    TCmdLogin m;
    m.Head.UserID = user;
    m.Digest = QString::fromLatin1(Md5HexOf(password));
    m.LoginStatus = status;
    // The user is set before sending, so head() carries this account afterwards, even when the
    // login fails or its answer is still held.
    c.user = user;
    send(c, m.Write());
  }

  QTemporaryDir dir;
  TServerStore store;
  TServerOptions options;
  std::unique_ptr<TImServer> server;
  // Set by HeldDerivations; derivations then wait in held until runDerivation() runs them.
  bool holdDerivations = false;
  // Largest number of held derivations; once held reaches it, derive returns false.
  size_t deriveRoom = 1000;
  // Each entry is a work step and a completion; runDerivation() calls them in that order.
  std::deque<std::pair<std::function<void()>, std::function<void()>>> held;
  std::function<bool(std::function<void()>, std::function<void()>)> derive;  // another pool, when set
  std::deque<quint32> scriptedRandom;
  quint32 randomCounter = 0;
  std::vector<TSent> tokens;
  std::vector<TSent> sent;
  std::set<quint16> bound;       // ports the server reported as held by a live session
  // Filled by sendImTracked and emptied by settle() and report(); onDelivered is only ever called
  // with tags taken from here.
  std::vector<quint64> tracked;  // tags of tracked messages without a report yet
  bool autoAck = true;           // every tracked message is acknowledged after each packet the test sends
  // The server's clock in milliseconds, as the 3'000 and 60'000 steps the tests add show.
  qint64 now = 1'000'000;
  // First port token() hands out; it grows by one per call, so no two default clients share a
  // port.
  quint16 nextPort = 20000;
};

QByteArray HeadOnly(TCmdCode code, const TClient& c)
{
  // A body that is only a header carrying all of the client's session values; used for heartbeats,
  // offline requests and the other commands without a body.
  return TCmdHeadOnly{code, c.head()}.Write();
}

TCmdSingleChat Chat(const TClient& from, TUserNo to, const QByteArray& html)
{
  TCmdSingleChat m;
  m.Head = from.head();
  // The receiver is sent the account's stored nick, not this one; the chat-family test checks that
  // it sees the stored nick.
  m.NickName = QStringLiteral("claimed nick");
  // A fixed send time lets the offline test compare the times it gets back exactly, since the
  // server keeps the sender's time.
  m.SendTime = QDateTime(QDate(2024, 5, 1), QTime(12, 30, 15, 250));
  m.Receiver = to;
  m.Html = html;
  return m;
}

}  // namespace

// ------------------------------------------------------------------------------------------------ claims

namespace {

// Three signed in (A sends, B receives, C is the identity A pretends to have), a crowd of A and B, a request
// of B waiting for A's answer.
class ClaimTest : public ImServerTest {
protected:
  // Users 10001 to 10003 become a, b and c; the crowd is owned by a with b added, and the stored
  // request is b's, waiting for a. sent is cleared so each test starts with no recorded packets.
  void SetUp() override
  {
    ImServerTest::SetUp();
    addUser(10001, QStringLiteral("甲"));
    addUser(10002, QStringLiteral("乙"));
    addUser(10003, QStringLiteral("丙"));
    a = signIn(TUserNo(10001));
    b = signIn(TUserNo(10002));
    c = signIn(TUserNo(10003));
    crowd = store.createCrowd(a.user, QStringLiteral("群"), {})->id;
    ASSERT_TRUE(store.addCrowdMember(crowd, b.user));
    ASSERT_TRUE(store.putRequest({b.user, a.user, QStringLiteral("乙"), QStringLiteral("hi"), 0}));
    sent.clear();
  }

  TClient a, b, c;
  TCrowdNo crowd;
};

// What a packet may lie about: the header's user or session, or a sender named in the body.
enum class TLie { None, HeaderUser, HeaderSession, BodySender };

// build gets the header and sender, possibly altered, and writes a packet from A to B; the same
// builder makes the lying packet and the truthful one.
struct TClaimCase {
  const char* name;
  TLie lie;
  // Builds A's packet for B; `as` is the user the body names as its sender, `head` the header values.
  std::function<QByteArray(const THeadFields& head, TUserNo as, TUserNo to, TCrowdNo crowd)> build;
};

QByteArray FileRequest(const THeadFields& head, TUserNo as, TUserNo to, TCrowdNo)
{
  TCmdFileRequest m;
  m.Head = head;
  m.Receiver = to;
  m.Sender = as;
  m.TransferKey = QStringLiteral("key");
  return m.Write();
}

// This body is written without header values, so the only sender claim it carries is the one in
// the body.
QByteArray VideoRequest(const THeadFields&, TUserNo as, TUserNo to, TCrowdNo)
{
  TCmdVideoRequest m;
  m.Receiver = to;
  m.Sender = as;
  return m.Write();
}

// Each case names one value a packet may lie about. The test sets exactly that value to C's and
// expects a drop, then sends the packet truthful and expects one packet to B.
const TClaimCase kClaimCases[] = {
    {"ChatOtherUserInHeader", TLie::HeaderUser,
     [](const THeadFields& h, TUserNo, TUserNo to, TCrowdNo) {
       // Built from an empty client and then given the case's header, so the header holds exactly
       // what the case supplies.
       TCmdSingleChat m = Chat({}, to, "x");
       m.Head = h;
       return m.Write();
     }},
    {"ChatOtherSessionInHeader", TLie::HeaderSession,
     [](const THeadFields& h, TUserNo, TUserNo to, TCrowdNo) {
       TCmdSingleChat m = Chat({}, to, "x");
       m.Head = h;
       return m.Write();
     }},
    {"CrowdChatOtherUserInHeader", TLie::HeaderUser,
     [](const THeadFields& h, TUserNo, TUserNo, TCrowdNo crowd) {
       TCmdCrowdChat m;
       m.Head = h;
       m.CrowdID = crowd;
       m.Html = "x";
       return m.Write();
     }},
    {"FileRequestOtherUserInHeader", TLie::HeaderUser, FileRequest},
    {"FileRequestOtherSenderInBody", TLie::BodySender, FileRequest},
    {"VideoRequestOtherSenderInBody", TLie::BodySender, VideoRequest},
    {"PeerAddressOtherSenderInBody", TLie::BodySender,
     [](const THeadFields&, TUserNo as, TUserNo to, TCrowdNo) {
       TCmdPeerAddress m;
       m.Receiver = to;
       m.Sender = as;
       return m.Write();
     }},
    {"VideoCancelOtherSenderInBody", TLie::BodySender,
     [](const THeadFields&, TUserNo as, TUserNo to, TCrowdNo) {
       TCmdVideoCancel m;
       // The multi-party cancel code, so the check is seen to cover that family too and not only
       // the one-to-one cancel.
       m.Code = TCmdCode::CmdMultiVideoCancel;
       m.Receiver = to;
       m.Sender = as;
       return m.Write();
     }},
    {"FileReadyOtherOwnInBody", TLie::BodySender,
     [](const THeadFields& h, TUserNo as, TUserNo to, TCrowdNo) {
       TCmdFileStep m;
       m.Code = TCmdCode::CmdFileReady;
       m.Head = h;
       m.Other = to;
       m.Own = as;
       return m.Write();
     }},
    {"DesktopRequestOtherOwnInBody", TLie::BodySender,
     [](const THeadFields& h, TUserNo as, TUserNo to, TCrowdNo) {
       TCmdReostRequest m;
       m.Head = h;
       m.Friend = to;
       m.Own = as;
       return m.Write();
     }},
    {"DesktopResponseOtherSessionInHeader", TLie::HeaderSession,
     [](const THeadFields& h, TUserNo as, TUserNo to, TCrowdNo) {
       TCmdReostResponse m;
       m.Head = h;
       m.Friend = to;
       m.Own = as;
       return m.Write();
     }},
    {"MultiChatOtherSessionInBody", TLie::HeaderSession,
     [](const THeadFields& h, TUserNo, TUserNo to, TCrowdNo) {
       TCmdMultiChat m;
       m.Head = h;  // its session id travels in the body
       m.ChatId = QStringLiteral("c1");
       m.Receiver = to;
       m.Html = "x";
       return m.Write();
     }},
    {"AnswerValidateOtherOwnInBody", TLie::BodySender,
     [](const THeadFields&, TUserNo as, TUserNo to, TCrowdNo) {
       TCmdAnswerValidate m;
       m.Requester = to;
       m.Own = as;
       return m.Write();
     }},
};

// Lets gtest print a failing parameter by its case name.
void PrintTo(const TClaimCase& k, std::ostream* os)
{
  *os << k.name;
}

class ClaimCheck : public ClaimTest, public ::testing::WithParamInterface<TClaimCase> {};

}  // namespace

TEST_P(ClaimCheck, SpoofedSenderIsDroppedAndTheTruthfulPacketGoesThrough)
{
  const TClaimCase& k = GetParam();
  THeadFields head = a.head();
  TUserNo as = a.user;
  // The lie sets the header's user to C, the header's session to C's session, or the body's sender
  // to C. A's address and key stay, so only the claim differs from the truthful packet.
  switch (k.lie) {
  case TLie::HeaderUser: head.UserID = c.user; break;
  case TLie::HeaderSession: head.SessionID = c.sid; break;
  case TLie::BodySender: as = c.user; break;
  case TLie::None: break;
  }
  // The server counts dropped packets; exactly one more shows the lying packet was dropped as a
  // whole, not just left unanswered.
  const qint64 droppedBefore = server->droppedCount();
  send(a, k.build(head, as, b.user, crowd));
  EXPECT_TRUE(sent.empty()) << "nothing at all is sent for a packet that lies about its sender";
  EXPECT_EQ(server->droppedCount(), droppedBefore + 1);

  // The truthful packet must give exactly one packet, to B's port. This shows the drop above came
  // from the lie and not from the command failing anyway.
  send(a, k.build(a.head(), a.user, b.user, crowd));
  ASSERT_EQ(sent.size(), 1u) << "the truthful packet is acted on";
  EXPECT_EQ(sent.front().port, b.port);
}

INSTANTIATE_TEST_SUITE_P(Commands, ClaimCheck, ::testing::ValuesIn(kClaimCases),
                         [](const auto& p) { return std::string(p.param.name); });

// B sends an exit naming C: nothing is sent and C stays a member. The same command naming B is
// answered with 0 and removes B.
TEST_F(ClaimTest, ExitCrowdNamingAnotherMemberLeavesTheCrowdAsItWas)
{
  TCmdCrowdMember m;
  m.Code = TCmdCode::CmdExitCrowd;
  m.Head = b.head();
  m.CrowdID = crowd;
  m.Member = c.user;
  ASSERT_TRUE(store.addCrowdMember(crowd, c.user));
  send(b, m.Write());
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(store.crowd(crowd)->members.contains(c.user));
  m.Member = b.user;
  send(b, m.Write());
  const auto ans = one<TAnsCrowdMember>(b, TCmdCode::AnsExitCrowd);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->Result, 0);
  EXPECT_FALSE(store.crowd(crowd)->members.contains(b.user));
}

TEST_F(ClaimTest, PacketFromAnUnboundAddressUnderALiveKeyIsNotActedOn)
{
  // A copy of A with A's key and user, but from a new port and with a session id one off A's; the
  // server must not move A's session to this address, and sends nothing.
  TClient stranger = a;
  stranger.port = nextPort++;
  stranger.sid = TSessionId(a.sid.value + 1);  // it cannot name A's session: no rebinding
  send(stranger, Chat(stranger, b.user, "x").Write());
  EXPECT_TRUE(sent.empty());
}

// ------------------------------------------------------------------------------------------------ forwarding

namespace {

// A forwarding case: the bytes A sends and the bytes B must receive, compared byte for byte.
struct TForwardCase {
  const char* name;
  QByteArray sent;      // as A's client writes it, with every session value it holds
  QByteArray expected;  // what B must receive
};

// A's packet with its full header, and the copy B must get: the same body, the verified sender, the stored nick,
// no session values of A.
template <class T>
TForwardCase Forward(const char* name, T m, const THeadFields& head, TUserNo sender, const QString& storedNick)
{
  // The requires checks let one helper serve bodies with and without a header or a nick; a body
  // lacking Head is written the same in both copies.
  if constexpr (requires { m.Head; })
    m.Head = head;
  if constexpr (requires { m.NickName; })
    m.NickName = QStringLiteral("claimed");
  // The sent copy is written first, before Head and NickName are rewritten for the expected copy.
  TForwardCase k{name, m.Write(), {}};
  if constexpr (requires { m.Head; }) {
    // The expected header is all zero except the user, which is the verified sender; none of A's
    // address, port, net key or session id reaches B.
    m.Head = THeadFields{};
    m.Head.UserID = sender;
  }
  if constexpr (requires { m.NickName; })
    m.NickName = storedNick;
  k.expected = m.Write();
  return k;
}

std::vector<TForwardCase> SignallingCases(const THeadFields& head, TUserNo a, TUserNo b, const QString& nick)
{
  // Both address pairs are nonzero, so a forwarded copy that dropped or zeroed them would not
  // match.
  const TPeerAddrs addrs{QStringLiteral("192.168.1.5"), 5001, QStringLiteral("8.8.4.4"), 6001};
  std::vector<TForwardCase> cases;
  {
    TCmdFileRequest m;
    m.RelayServer = kClientIp;
    m.Receiver = b;
    m.Sender = a;
    m.FileId = QStringLiteral("0123456789abcdef0123456789abcdef");
    m.TransferKey = QStringLiteral("transfer-key");
    m.FileName = QStringLiteral("报告.doc");
    // Larger than a 32-bit value holds, so a match shows the file size crosses the server at full
    // width.
    m.FileSize = 5'000'000'000LL;
    m.Screenshot = true;
    m.Addrs = addrs;
    cases.push_back(Forward("FileRequest", m, head, a, nick));
  }
  {
    TCmdFileAnswer m;
    m.FileSender = b;
    m.Accept = true;
    m.TransferKey = QStringLiteral("transfer-key");
    m.Addrs = addrs;
    cases.push_back(Forward("FileAnswer", m, head, a, nick));
  }
  {
    TCmdFileCancel m;
    m.Receiver = b;
    m.TransferKey = QStringLiteral("transfer-key");
    cases.push_back(Forward("FileCancel", m, head, a, nick));
  }
  for (TCmdCode code : {TCmdCode::CmdFileStop, TCmdCode::CmdFileReady}) {
    TCmdFileStep m;
    m.Code = code;
    m.Other = b;
    m.Own = a;
    m.TransferKey = QStringLiteral("transfer-key");
    cases.push_back(Forward(code == TCmdCode::CmdFileStop ? "FileStop" : "FileReady", m, head, a, nick));
  }
  {
    TCmdPeerAddress m;
    m.Receiver = b;
    m.Sender = a;
    m.RelayAddr = QStringLiteral("10.0.0.1");
    m.RelayPort = 7000;
    cases.push_back(Forward("PeerAddress", m, head, a, nick));
  }
  for (TCmdCode code : {TCmdCode::CmdVideoRequest, TCmdCode::CmdMultiVideoRequest}) {
    TCmdVideoRequest m;
    m.Code = code;
    m.CallId = QStringLiteral("call1");
    m.Receiver = b;
    m.Sender = a;
    m.RelayAddr = QStringLiteral("10.0.0.1");
    m.RelayPort = 7000;
    cases.push_back(
        Forward(code == TCmdCode::CmdVideoRequest ? "VideoRequest" : "MultiVideoRequest", m, head, a, nick));
  }
  for (TCmdCode code : {TCmdCode::CmdVideoCancel, TCmdCode::CmdMultiVideoCancel}) {
    TCmdVideoCancel m;
    m.Code = code;
    m.Receiver = b;
    m.CallId = QStringLiteral("call1");
    m.Sender = a;
    cases.push_back(Forward(code == TCmdCode::CmdVideoCancel ? "VideoCancel" : "MultiVideoCancel", m, head, a, nick));
  }
  for (TCmdCode code : {TCmdCode::CmdVideoResponse, TCmdCode::CmdMultiVideoResponse}) {
    TCmdVideoResponse m;
    m.Code = code;
    m.Receiver = b;
    m.CallId = QStringLiteral("call1");
    m.Sender = a;
    m.Accept = true;
    m.RelayAddr = QStringLiteral("10.0.0.1");
    m.RelayPort = 7000;
    cases.push_back(
        Forward(code == TCmdCode::CmdVideoResponse ? "VideoResponse" : "MultiVideoResponse", m, head, a, nick));
  }
  for (TCmdCode code : {TCmdCode::CmdVideoStop, TCmdCode::CmdMultiVideoStop}) {
    TCmdVideoStop m;
    m.Code = code;
    m.Receiver = b;
    m.CallId = QStringLiteral("call1");
    m.Sender = a;
    cases.push_back(Forward(code == TCmdCode::CmdVideoStop ? "VideoStop" : "MultiVideoStop", m, head, a, nick));
  }
  {
    TCmdReostRequest m;
    m.RelayServer = kClientIp;
    m.Friend = b;
    m.Own = a;
    m.ScreenWidth = 1280;
    m.ScreenHeight = 1024;
    m.Addrs = addrs;
    cases.push_back(Forward("DesktopRequest", m, head, a, nick));
  }
  for (TCmdCode code : {TCmdCode::CmdReostCancel, TCmdCode::CmdReostStop}) {
    TCmdReostEnd m;
    m.Code = code;
    m.Friend = b;
    m.Own = a;
    cases.push_back(Forward(code == TCmdCode::CmdReostCancel ? "DesktopCancel" : "DesktopStop", m, head, a, nick));
  }
  {
    TCmdReostResponse m;
    m.Friend = b;
    m.Own = a;
    m.Accept = true;
    m.Addrs = addrs;
    cases.push_back(Forward("DesktopResponse", m, head, a, nick));
  }
  return cases;
}

}  // namespace

TEST_F(ClaimTest, SignallingIsForwardedWithTheVerifiedSenderAndNoSessionValues)
{
  for (const TForwardCase& k : SignallingCases(a.head(), a.user, b.user, QStringLiteral("甲"))) {
    SCOPED_TRACE(k.name);
    // The test's own input must first pass the server-side packet check, so a failure below comes
    // from the forwarding and not from a malformed packet.
    ASSERT_TRUE(CheckPacket(k.sent, TPackSide::AtServer).isEmpty());
    send(a, k.sent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.front().port, b.port);
    EXPECT_EQ(sent.front().key, b.key) << "under the receiver's key";
    // Compared as hex so a mismatch prints readable bytes; the expected copy differs from the sent
    // one only in header and nick.
    EXPECT_EQ(sent.front().packet.toHex(), k.expected.toHex());
    // The catalogue length for the command's code; each forwarded signalling packet has exactly
    // this length.
    EXPECT_EQ(sent.front().packet.size(), FindCmdInfo(*PeekCmdCode(k.sent))->length) << "the fixed length";
    sent.clear();
  }
}

TEST_F(ClaimTest, SignallingLongerThanItsLayoutIsForwardedAtTheFixedLength)
{
  TCmdVideoStop m;
  m.Receiver = b.user;
  m.Sender = a.user;
  // Forty extra bytes after a valid body; the forwarded copy is cut to the layout's length, so
  // trailing data never reaches the receiver.
  send(a, m.Write() + QByteArray(40, 'x'));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.front().packet.size(), TCmdVideoStop::Length);
}

TEST_F(ClaimTest, SignallingToAnOfflineUserGoesNowhere)
{
  // Account 10009 exists but never signs in, so no signalling case sends it anything.
  addUser(10009);
  for (const TForwardCase& k : SignallingCases(a.head(), a.user, TUserNo(10009), QStringLiteral("甲"))) {
    send(a, k.sent);
    EXPECT_TRUE(sent.empty()) << k.name;
  }
}

TEST_F(ClaimTest, ChatFamiliesCarryTheVerifiedSenderAndNoSessionValues)
{
  send(a, Chat(a, b.user, "hello").Write());
  const auto chat = one<TCmdSingleChat>(b, TCmdCode::CmdSingleChat);
  ASSERT_TRUE(chat);
  // Zero address, port and net key, A's user, and an empty session id.
  EXPECT_EQ(chat->Head, (THeadFields{0, 0, 0, a.user, TSessionId()}));
  EXPECT_EQ(chat->NickName, QStringLiteral("甲"));
  EXPECT_EQ(chat->Html, "hello");

  TCmdMultiChat multi;
  multi.Head = a.head();
  multi.ChatId = QStringLiteral("c1");
  multi.Receiver = b.user;
  multi.Html = "hi all";
  send(a, multi.Write());
  const auto got = one<TCmdMultiChat>(b, TCmdCode::CmdMultiChat);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Head, (THeadFields{0, 0, 0, a.user, TSessionId()}));
  EXPECT_EQ(got->ChatId, QStringLiteral("c1"));

  TCmdMultiChatJoin join;
  join.Head = a.head();
  join.Receiver = b.user;
  join.ChatId = QStringLiteral("c1");
  // Member carries all of C's session values; B must see C's user but none of C's address, port,
  // net key or session id, as checked below.
  join.Member.UserID = c.user;
  join.Member.NetAddr = kClientIp;
  join.Member.NetPort = c.port;
  join.Member.NetKey = c.netKey;
  join.Member.SessionID = c.sid;
  join.Member.AltAddr = kClientIp;
  join.Member.AltPort = 9;
  send(a, join.Write());
  const auto joined = one<TCmdMultiChatJoin>(b, TCmdCode::CmdMultiChatJoin);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->Head, THeadFields{});
  EXPECT_EQ(joined->Member.UserID, c.user);
  EXPECT_EQ(joined->Member.NetKey, 0);
  EXPECT_EQ(joined->Member.SessionID, TSessionId());
  EXPECT_EQ(joined->Member.NetAddr, 0);
  EXPECT_EQ(joined->Member.AltAddr, 0);
}

// ------------------------------------------------------------------------------------------------ add friend

namespace {
// One add-friend attempt: the target's validation mode, whether a grant exists beforehand, whether
// the asker names itself, and the result expected.
struct TAddFriendCase {
  const char* name;
  qint16 mode;    // the target's validation mode
  bool accepted;  // the target accepted a request of the asker first
  bool self;      // the asker names itself
  qint32 result;
};

// By the cases, mode 0 adds at once, mode 1 adds only after an acceptance, mode 2 refuses even
// with a grant, and naming oneself is refused.
const TAddFriendCase kAddFriendCases[] = {
    {"OpenTargetIsAdded", 0, false, false, TAnsAddFriend::Added},
    {"ValidatingTargetWithoutAcceptanceRefuses", 1, false, false, TAnsAddFriend::NeedsValidation},
    {"ValidatingTargetAfterAcceptanceIsAdded", 1, true, false, TAnsAddFriend::Added},
    {"ClosedTargetRefuses", 2, false, false, TAnsAddFriend::NeedsValidation},
    {"ClosedTargetRefusesEvenAfterAcceptance", 2, true, false, TAnsAddFriend::NeedsValidation},
    {"OneselfIsRefused", 0, false, true, TAnsAddFriend::NeedsValidation},
};

void PrintTo(const TAddFriendCase& k, std::ostream* os)
{
  *os << k.name;
}

class AddFriend : public ImServerTest, public ::testing::WithParamInterface<TAddFriendCase> {};

QByteArray AddFriendCmd(const TClient& c, TUserNo target, TGroupNo group)
{
  TCmdAddFriend m;
  m.Head = c.head();
  m.Friend = target;
  m.Group = group;
  return m.Write();
}
}  // namespace

TEST_P(AddFriend, FollowsTheTargetsValidationMode)
{
  const TAddFriendCase& k = GetParam();
  addUser(10001, QStringLiteral("甲"));
  const TUserNo target = addUser(10002, QStringLiteral("乙"), k.mode);
  TClient a = signIn(TUserNo(10001));
  TClient t = signIn(target);
  // addGrant stands for an acceptance given before; in mode 2 the grant exists but is still not
  // enough.
  if (k.accepted) {
    // Requests reach a mode-2 target never; the grant is given directly there, as an old acceptance would.
    ASSERT_TRUE(store.addGrant(target, a.user));
  }
  sent.clear();
  const TUserNo asked = k.self ? a.user : target;
  send(a, AddFriendCmd(a, asked, TGroupNo(5)));  // no group 5: the default group is used
  const auto ans = one<TAnsAddFriend>(a, TCmdCode::AnsAddFriend);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->Result, k.result);
  EXPECT_EQ(ans->User, asked);
  // Friend notices the target received; only an added friend produces one.
  const auto notices = take(t, TCmdCode::CmdFriendNotify);
  if (k.result == TAnsAddFriend::Added) {
    EXPECT_EQ(ans->Friend.UserID, target);
    EXPECT_EQ(ans->Friend.FriendGroupID, DefaultGroupNo);
    EXPECT_TRUE(ans->Friend.ExPwd.isEmpty());
    EXPECT_EQ(store.friendGroup(a.user, target), DefaultGroupNo);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(TCmdFriendNotify::Read(notices.front())->Kind, TCmdFriendNotify::KindAdded);
    // A second takeGrant finds nothing, so the add used the grant up and a later add needs a new
    // acceptance.
    EXPECT_FALSE(store.takeGrant(target, a.user)) << "an acceptance is used once";
  } else {
    // On a refusal the asker's list gains nobody, whichever user was named.
    EXPECT_FALSE(store.friendGroup(a.user, asked));
    EXPECT_TRUE(notices.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, AddFriend, ::testing::ValuesIn(kAddFriendCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ImServerTest, RequestAcceptedThroughTheServerLetsTheRequesterAddOnce)
{
  // The whole path through the server: the request reaches the target as a notice, the acceptance
  // sends one notice back, the grant lets one add through, and after removing the friend a second
  // add is refused.
  const TUserNo x = addUser(10001);
  const TUserNo target = addUser(10002, QStringLiteral("乙"), 1);
  TClient a = signIn(x);
  TClient t = signIn(target);
  TCmdSendValidate ask;
  ask.Head = a.head();
  ask.Target = target;
  ask.Message = QStringLiteral("加我");
  send(a, ask.Write());
  const auto request = one<TCmdFriendNotify>(t, TCmdCode::CmdFriendNotify);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Kind, TCmdFriendNotify::KindRequest);
  TCmdAnswerValidate yes;
  yes.Requester = x;
  yes.Own = target;
  send(t, yes.Write());
  send(t, yes.Write());  // a repeat finds no request any more and grants nothing
  const auto accepted = take(a, TCmdCode::CmdFriendNotify);
  EXPECT_EQ(accepted.size(), 1u);
  send(a, AddFriendCmd(a, target, DefaultGroupNo));
  EXPECT_EQ(one<TAnsAddFriend>(a, TCmdCode::AnsAddFriend).value().Result, TAnsAddFriend::Added);
  ASSERT_TRUE(store.removeFriend(x, target));
  send(a, AddFriendCmd(a, target, DefaultGroupNo));
  EXPECT_EQ(one<TAnsAddFriend>(a, TCmdCode::AnsAddFriend).value().Result, TAnsAddFriend::NeedsValidation);
}

// ------------------------------------------------------------------------------------------------ crowds

namespace {

// The outsider lists the owner and the administrator as friends; the stranger lists nobody; the one who blacklisted
// lists the owner and the administrator in the blacklist.
enum class TRole { Owner, Admin, Member, Outsider, Stranger, Blacklister };

// One crowd command: who sends it, which command, whom it names, and the result expected, 0 for
// done and 1 for refused.
struct TCrowdCase {
  const char* name;
  TRole actor;
  TCmdCode code;
  TRole member;  // whom the command names
  qint32 result;
};

// An added member must list the adder outside the blacklist: the outsider does, the stranger lists
// nobody, and the blacklister keeps owner and administrator in its blacklist, so only the outsider
// can be added.
const TCrowdCase kCrowdCases[] = {
    {"OwnerMakesMemberAdmin", TRole::Owner, TCmdCode::CmdAddCrowdAdmin, TRole::Member, 0},
    {"OwnerCannotMakeHimselfAdmin", TRole::Owner, TCmdCode::CmdAddCrowdAdmin, TRole::Owner, 1},
    {"OwnerCannotMakeAnAdminAdminAgain", TRole::Owner, TCmdCode::CmdAddCrowdAdmin, TRole::Admin, 1},
    {"OwnerCannotMakeOutsiderAdmin", TRole::Owner, TCmdCode::CmdAddCrowdAdmin, TRole::Outsider, 1},
    {"AdminCannotMakeAdmins", TRole::Admin, TCmdCode::CmdAddCrowdAdmin, TRole::Member, 1},
    {"OwnerRemovesAdminRights", TRole::Owner, TCmdCode::CmdDelCrowdAdmin, TRole::Admin, 0},
    {"OwnerCannotRemoveRightsOfAMember", TRole::Owner, TCmdCode::CmdDelCrowdAdmin, TRole::Member, 1},
    {"AdminCannotRemoveAdminRights", TRole::Admin, TCmdCode::CmdDelCrowdAdmin, TRole::Admin, 1},
    {"OwnerAddsOutsider", TRole::Owner, TCmdCode::CmdAddCrowdUser, TRole::Outsider, 0},
    {"AdminAddsOutsider", TRole::Admin, TCmdCode::CmdAddCrowdUser, TRole::Outsider, 0},
    {"MemberCannotAdd", TRole::Member, TCmdCode::CmdAddCrowdUser, TRole::Outsider, 1},
    {"OutsiderCannotAddHimself", TRole::Outsider, TCmdCode::CmdAddCrowdUser, TRole::Outsider, 1},
    {"MemberIsNotAddedTwice", TRole::Owner, TCmdCode::CmdAddCrowdUser, TRole::Member, 1},
    {"OwnerCannotAddOneWhoDoesNotListHim", TRole::Owner, TCmdCode::CmdAddCrowdUser, TRole::Stranger, 1},
    {"AdminCannotAddOneWhoDoesNotListHim", TRole::Admin, TCmdCode::CmdAddCrowdUser, TRole::Stranger, 1},
    {"OwnerCannotAddOneWhoBlacklistedHim", TRole::Owner, TCmdCode::CmdAddCrowdUser, TRole::Blacklister, 1},
    {"OwnerRemovesMember", TRole::Owner, TCmdCode::CmdDelCrowdUser, TRole::Member, 0},
    {"OwnerRemovesAdmin", TRole::Owner, TCmdCode::CmdDelCrowdUser, TRole::Admin, 0},
    {"OwnerCannotRemoveHimself", TRole::Owner, TCmdCode::CmdDelCrowdUser, TRole::Owner, 1},
    {"AdminRemovesMember", TRole::Admin, TCmdCode::CmdDelCrowdUser, TRole::Member, 0},
    {"AdminCannotRemoveAdmin", TRole::Admin, TCmdCode::CmdDelCrowdUser, TRole::Admin, 1},
    {"AdminCannotRemoveOwner", TRole::Admin, TCmdCode::CmdDelCrowdUser, TRole::Owner, 1},
    {"MemberCannotRemove", TRole::Member, TCmdCode::CmdDelCrowdUser, TRole::Member, 1},
};

void PrintTo(const TCrowdCase& k, std::ostream* os)
{
  *os << k.name;
}

// Takes the answer code to be the command code plus one; ask() relies on this for the admin,
// member and exit commands used in these tests.
TCmdCode AnswerOf(TCmdCode code)
{
  return static_cast<TCmdCode>(CodeOf(code) + 1);
}

// A crowd with an owner, one administrator, two ordinary members and an outsider, all signed in.
class CrowdTest : public ImServerTest {
protected:
  void SetUp() override
  {
    // Users 10001 to 10007 sign in as users[0] to users[6]; users[4] lists owner and administrator
    // as friends and users[6] keeps them in its blacklist, while users[5] lists nobody.
    ImServerTest::SetUp();
    for (qint32 n = 10001; n <= 10007; ++n)
      users.push_back(signInNew(n));
    for (const TUserNo adder : {users[0].user, users[1].user}) {
      ASSERT_TRUE(store.addFriend(users[4].user, adder, DefaultGroupNo));
      ASSERT_TRUE(store.addFriend(users[6].user, adder, BlacklistGroupNo));
    }
    crowd = store.createCrowd(users[0].user, QStringLiteral("群"), QStringLiteral("说明"))->id;
    // users[1] to users[3] join and users[1] becomes administrator; users[3] is a second ordinary
    // member that no role names.
    for (int i = 1; i <= 3; ++i)
      ASSERT_TRUE(store.addCrowdMember(crowd, users[size_t(i)].user));
    ASSERT_TRUE(store.setCrowdAdmin(crowd, users[1].user, true));
    sent.clear();
  }

  TClient signInNew(qint32 n)
  {
    addUser(n);
    return signIn(TUserNo(n));
  }

  // Outsider breaks out of the switch and gets users[4] from the final return.
  const TClient& of(TRole role) const
  {
    switch (role) {
    case TRole::Owner: return users[0];
    case TRole::Admin: return users[1];
    case TRole::Member: return users[2];
    case TRole::Outsider: break;
    case TRole::Stranger: return users[5];
    case TRole::Blacklister: return users[6];
    }
    return users[4];
  }

  QByteArray member(const TClient& c, TCmdCode code, TUserNo who) const
  {
    TCmdCrowdMember m;
    m.Code = code;
    // A window number the answer must echo back unchanged.
    m.Window = 77;
    m.Head = c.head();
    m.CrowdID = crowd;
    m.Member = who;
    return m.Write();
  }

  // Sends the command from the actor's client and returns the actor's one answer, read under the
  // answer code.
  std::optional<TAnsCrowdMember> ask(TRole actor, TCmdCode code, TUserNo who)
  {
    send(of(actor), member(of(actor), code, who));
    return one<TAnsCrowdMember>(of(actor), AnswerOf(code));
  }

  std::vector<TClient> users;
  TCrowdNo crowd;
};

class CrowdRights : public CrowdTest, public ::testing::WithParamInterface<TCrowdCase> {};

}  // namespace

TEST_P(CrowdRights, OnlyTheRightRoleChangesTheCrowd)
{
  const TCrowdCase& k = GetParam();
  // A snapshot of the crowd, so a refusal can be checked to change nothing at all.
  const TCrowd before = *store.crowd(crowd);
  const TUserNo who = of(k.member).user;
  const auto ans = ask(k.actor, k.code, who);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->Result, k.result);
  EXPECT_EQ(ans->Window, 77);
  EXPECT_EQ(ans->CrowdID, crowd);
  EXPECT_EQ(ans->Member, who);
  const TCrowd after = *store.crowd(crowd);
  if (k.result != 0) {
    EXPECT_EQ(after, before) << "a refusal changes nothing";
    return;
  }
  switch (k.code) {
  case TCmdCode::CmdAddCrowdAdmin: EXPECT_TRUE(after.admins.contains(who)); break;
  case TCmdCode::CmdDelCrowdAdmin:
    EXPECT_FALSE(after.admins.contains(who));
    EXPECT_TRUE(after.members.contains(who));
    break;
  case TCmdCode::CmdAddCrowdUser: {
    EXPECT_TRUE(after.members.contains(who));
    // An added member who is signed in is sent the crowd's entry at once.
    const auto pushed = one<TAnsCrowdList>(of(k.member), TCmdCode::AnsCrowdList);
    ASSERT_TRUE(pushed) << "a new member who is signed in learns of the crowd";
    EXPECT_EQ(pushed->Crowd.CrowdID, crowd);
    break;
  }
  case TCmdCode::CmdDelCrowdUser: {
    EXPECT_FALSE(after.members.contains(who));
    EXPECT_FALSE(after.admins.contains(who));
    // A removed member gets an exit answer naming the crowd.
    const auto gone = one<TAnsCrowdMember>(of(k.member), TCmdCode::AnsExitCrowd);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->CrowdID, crowd);
    break;
  }
  default: FAIL();
  }
}

INSTANTIATE_TEST_SUITE_P(Roles, CrowdRights, ::testing::ValuesIn(kCrowdCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(CrowdTest, AtMostThreeAdministrators)
{
  // Three more members; users[1] is already an administrator.
  for (qint32 n = 10011; n <= 10013; ++n) {
    addUser(n);
    ASSERT_TRUE(store.addCrowdMember(crowd, TUserNo(n)));
  }
  EXPECT_EQ(ask(TRole::Owner, TCmdCode::CmdAddCrowdAdmin, TUserNo(10011)).value().Result, 0);
  EXPECT_EQ(ask(TRole::Owner, TCmdCode::CmdAddCrowdAdmin, TUserNo(10012)).value().Result, 0);
  // users[1] with 10011 and 10012 already make kCrowdAdminLimit, so 10013 is refused.
  EXPECT_EQ(ask(TRole::Owner, TCmdCode::CmdAddCrowdAdmin, TUserNo(10013)).value().Result, 1) << "the fourth";
  EXPECT_EQ(store.crowd(crowd)->admins.size(), kCrowdAdminLimit);
  EXPECT_EQ(ask(TRole::Owner, TCmdCode::CmdDelCrowdAdmin, TUserNo(10011)).value().Result, 0);
  // Taking rights from one frees a place for the one refused before.
  EXPECT_EQ(ask(TRole::Owner, TCmdCode::CmdAddCrowdAdmin, TUserNo(10013)).value().Result, 0) << "room again";
}

TEST_F(CrowdTest, AtMostAHundredMembers)
{
  // Four members now; fill to 99, the next makes 100 and the one after is refused.
  for (qint32 n = 11000; store.crowd(crowd)->members.size() < kCrowdMemberLimit - 1; ++n) {
    addUser(n);
    ASSERT_TRUE(store.addCrowdMember(crowd, TUserNo(n)));
  }
  // Both list the administrator, so 12001 would be accepted like 12000 if the member limit did not
  // stop it.
  for (const qint32 n : {12000, 12001}) {  // both list the administrator: the second is refused by the limit alone
    addUser(n);
    ASSERT_TRUE(store.addFriend(TUserNo(n), of(TRole::Admin).user, DefaultGroupNo));
  }
  EXPECT_EQ(ask(TRole::Admin, TCmdCode::CmdAddCrowdUser, TUserNo(12000)).value().Result, 0);
  EXPECT_EQ(ask(TRole::Admin, TCmdCode::CmdAddCrowdUser, TUserNo(12001)).value().Result, 1);
  EXPECT_EQ(store.crowd(crowd)->members.size(), kCrowdMemberLimit);
}

TEST_F(CrowdTest, OnlyTheOwnerRenamesAndTheOwnerCannotLeave)
{
  struct Case {
    TRole actor;
    qint32 value;  // negative: refused
  };
  // Only the owner's request carries the name checked for afterwards. The command carries no
  // header values here, so the result can only follow from which session sent it.
  for (const Case& k : {Case{TRole::Admin, -1}, Case{TRole::Member, -1}, Case{TRole::Owner, 0}}) {
    TCmdModifyCrowd m;
    m.Window = 5;
    m.CrowdID = crowd;
    m.CrowdName = k.actor == TRole::Owner ? QStringLiteral("新名") : QStringLiteral("篡改");
    send(of(k.actor), m.Write());
    const auto ans = one<TAnsModifyCrowd>(of(k.actor), TCmdCode::AnsModifyCrowd);
    ASSERT_TRUE(ans);
    EXPECT_EQ(ans->Value < 0, k.value < 0);
  }
  EXPECT_EQ(store.crowd(crowd)->name, QStringLiteral("新名"));
  // The other members who are signed in learn of the rename; the refused attempts told nobody.
  for (TRole other : {TRole::Admin, TRole::Member}) {
    const auto pushed = one<TAnsCrowdList>(of(other), TCmdCode::AnsCrowdList);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->Crowd.CrowdName, QStringLiteral("新名"));
  }
  // The owner who renamed is pushed nothing.
  EXPECT_TRUE(take(of(TRole::Owner), TCmdCode::AnsCrowdList).empty());

  // The owner cannot leave and is answered 1; the administrator can, and loses its rights along
  // with its membership.
  EXPECT_EQ(ask(TRole::Owner, TCmdCode::CmdExitCrowd, of(TRole::Owner).user).value().Result, 1);
  EXPECT_EQ(ask(TRole::Admin, TCmdCode::CmdExitCrowd, of(TRole::Admin).user).value().Result, 0);
  EXPECT_FALSE(store.crowd(crowd)->admins.contains(of(TRole::Admin).user)) << "leaving ends the rights too";
}

TEST_F(CrowdTest, CrowdChatReachesTheOtherOnlineMembersOnly)
{
  TCmdCrowdChat m;
  m.Head = of(TRole::Member).head();
  m.CrowdID = crowd;
  m.Html = "hi";
  send(of(TRole::Member), m.Write());
  for (int i = 0; i < 5; ++i) {
    // Indexes 0 to 4 are owner, administrator, the sending member, the second member and the
    // outsider; users[5] and users[6] are not members and are not checked.
    const bool expected = i != 2 && i != 4;  // not the sender, not the outsider
    const auto got = take(users[size_t(i)], TCmdCode::CmdCrowdChat);
    ASSERT_EQ(got.size(), expected ? 1u : 0u) << i;
    if (expected) {
      const auto chat = TCmdCrowdChat::Read(got.front());
      EXPECT_EQ(chat->Head, (THeadFields{0, 0, 0, of(TRole::Member).user, TSessionId()}));
    }
  }
  // The same crowd chat from the outsider under its own header; not being a member, it reaches
  // nobody.
  m.Head = of(TRole::Outsider).head();
  send(of(TRole::Outsider), m.Write());
  EXPECT_TRUE(sent.empty()) << "an outsider's crowd chat goes nowhere";
}

// ------------------------------------------------------------------------------------------------ user search

namespace {
QByteArray Find(const TClient& c, qint32 kind, qint32 pageOrUser, const QString& text)
{
  TCmdFindUser m;
  m.Head = c.head();
  m.Kind = kind;
  m.PageOrUser = pageOrUser;
  m.Text = text;
  return m.Write();
}
}  // namespace

TEST_F(ImServerTest, OnlineSearchPagesTwentyVisibleUsersWithoutTheAsker)
{
  // 26 users online, 10100 signed in hidden, 10101 never signed in. Pages hold 20: a visible asker
  // sees the other 25 as 20 and 5, the hidden asker, not counted among the online, sees all 26 as
  // 20 and 6, and the third page is empty.
  std::vector<TClient> online;
  for (qint32 n = 10001; n <= 10026; ++n) {
    addUser(n);
    online.push_back(signIn(TUserNo(n)));
  }
  addUser(10100);
  addUser(10101);  // never signs in
  // The asker stands on the first page, the second, or nowhere (hidden).
  TClient hidden = token();
  ASSERT_TRUE(login(hidden, TUserNo(10100), "pw", StatusHidden));
  // online[3] stands on the first page and online[24] on the second, so leaving the asker out is
  // checked on both pages.
  for (const TClient* asker : {&online[3], &online[24], &hidden}) {
    sent.clear();
    std::vector<qint32> seen;
    const bool visible = asker != &hidden;
    const size_t pageSizes[] = {20, visible ? 5u : 6u, 0};
    for (int page = 0; page < 3; ++page) {
      send(*asker, Find(*asker, TCmdFindUser::KindOnline, page, {}));
      const auto ans = one<TAnsFindUser>(*asker, TCmdCode::AnsFindUser);
      ASSERT_TRUE(ans);
      EXPECT_EQ(ans->Kind, TCmdFindUser::KindOnline);
      EXPECT_EQ(size_t(ans->Users.size()), pageSizes[page]) << "page " << page << " asker " << asker->user.value;
      for (const TSearchEntry& e : ans->Users)
        seen.push_back(e.UserID.value);
    }
    std::vector<qint32> expected;
    for (const TClient& c : online)
      if (c.user != asker->user)
        expected.push_back(c.user.value);
    // The online users other than the asker, in number order, is what the pages together must
    // give; hidden and never-signed-in accounts never appear.
    EXPECT_EQ(seen, expected) << "every visible user once, in number order, across pages";
  }
}

TEST_F(ImServerTest, SearchByNumberAndByNick)
{
  addUser(10001, QStringLiteral("张三"));
  addUser(10002, QStringLiteral("李四"));
  addUser(10003, QStringLiteral("张三丰"));
  const TClient asker = signIn(TUserNo(10002));
  struct Case {
    qint32 kind;
    QString text;
    std::vector<qint32> found;
  };
  // By number, surrounding spaces are ignored and text that is no number finds nothing. By nick,
  // any part of a nick matches; a percent sign finds nothing, so it is not taken as a wildcard,
  // and an empty nick finds nothing.
  const Case cases[] = {
      {TCmdFindUser::KindByNumber, QStringLiteral("10001"), {10001}},
      {TCmdFindUser::KindByNumber, QStringLiteral(" 10003 "), {10003}},
      {TCmdFindUser::KindByNumber, QStringLiteral("10009"), {}},
      {TCmdFindUser::KindByNumber, QStringLiteral("张三"), {}},
      {TCmdFindUser::KindByNick, QStringLiteral("张三"), {10001, 10003}},
      {TCmdFindUser::KindByNick, QStringLiteral("三丰"), {10003}},
      {TCmdFindUser::KindByNick, QStringLiteral("%"), {}},
      {TCmdFindUser::KindByNick, QString(), {}},
  };
  for (const Case& k : cases) {
    send(asker, Find(asker, k.kind, asker.user.value, k.text));
    const auto ans = one<TAnsFindUser>(asker, TCmdCode::AnsFindUser);
    ASSERT_TRUE(ans) << k.text.toStdString();
    EXPECT_EQ(ans->Kind, k.kind);
    std::vector<qint32> found;
    for (const TSearchEntry& e : ans->Users)
      found.push_back(e.UserID.value);
    EXPECT_EQ(found, k.found) << k.kind << " " << k.text.toStdString();
  }
  // 13 is a kind no case above uses; it gets no answer at all.
  send(asker, Find(asker, 13, 0, QStringLiteral("x")));
  EXPECT_TRUE(take(asker, TCmdCode::AnsFindUser).empty()) << "an unknown kind gets no answer";
}

// ------------------------------------------------------------------------------------------------ groups

namespace {
QByteArray Group(const TClient& c, TCmdCode code, qint16 number, const QString& name)
{
  TCmdGroupChange m;
  m.Code = code;
  m.Head = c.head();
  m.Group.GroupID = TGroupNo(number);
  m.Group.GroupName = name;
  return m.Write();
}

QByteArray Move(const TClient& c, TUserNo who, qint16 group)
{
  TCmdMoveFriend m;
  m.Head = c.head();
  m.Friend = who;
  m.Group = TGroupNo(group);
  return m.Write();
}
}  // namespace

TEST_F(ImServerTest, GroupEditsActOnTheSendersOwnListOnly)
{
  // Groups -1, -2 and -3 exist for every account with fixed names. The edits touch only the
  // sender's own list, and none of them is answered.
  const TUserNo me = addUser(10001);
  const TUserNo pal = addUser(10002);
  const TUserNo other = addUser(10003);
  ASSERT_TRUE(store.addFriend(me, pal, DefaultGroupNo));
  ASSERT_TRUE(store.addGroup(other, TGroupNo(1), QStringLiteral("别人的")));
  const TClient c = signIn(me);
  const auto groupsOf = [&](TUserNo u) {
    QStringList out;
    for (const TGroup& g : store.groups(u))
      out << QStringLiteral("%1:%2").arg(g.number.value).arg(g.name);
    out.sort();
    return out;
  };

  send(c, Group(c, TCmdCode::CmdAddGroup, 1, QStringLiteral("新分组")));
  send(c, Group(c, TCmdCode::CmdAddGroup, 1, QStringLiteral("新分组")));  // taken: the next free number
  send(c, Group(c, TCmdCode::CmdRenameGroup, 2, QStringLiteral("同学")));
  // Renaming a built-in group is refused, as is deleting the default group; the list below shows
  // their names unchanged.
  send(c, Group(c, TCmdCode::CmdRenameGroup, -2, QStringLiteral("改不了")));
  send(c, Group(c, TCmdCode::CmdRenameGroup, -3, QStringLiteral("改不了")));
  send(c, Group(c, TCmdCode::CmdDeleteGroup, -1, {}));
  // Sorted as text, so the built-in groups come before groups 1 and 2.
  EXPECT_EQ(groupsOf(me), (QStringList{"-1:好友", "-2:陌生人", "-3:黑名单", "1:新分组", "2:同学"}));

  send(c, Move(c, pal, 2));
  EXPECT_EQ(store.friendGroup(me, pal), TGroupNo(2));
  send(c, Move(c, pal, 9));  // no such group
  EXPECT_EQ(store.friendGroup(me, pal), TGroupNo(2));
  send(c, Move(c, other, 1));  // not on the list: not added by moving
  EXPECT_FALSE(store.friendGroup(me, other));

  // Deleting a group moves its friends to the default group; the other account's group 1 is
  // untouched.
  send(c, Group(c, TCmdCode::CmdDeleteGroup, 2, {}));
  EXPECT_EQ(store.friendGroup(me, pal), DefaultGroupNo) << "friends of a deleted group go to the default one";
  EXPECT_EQ(groupsOf(other), (QStringList{"-1:好友", "-2:陌生人", "-3:黑名单", "1:别人的"}));
  EXPECT_TRUE(sent.empty()) << "group edits have no answer";
}

// ------------------------------------------------------------------------------------------------ password

namespace {
// oldPassword is hashed with MD5 before sending, while newDigest goes out as given, so cases can
// send an upper-case digest or a value that is no digest.
struct TPwdCase {
  const char* name;
  const char* oldPassword;  // nullptr: the old digest is left empty
  QString newDigest;
  qint32 result;
};

const TPwdCase kPwdCases[] = {
    {"RightOldDigestChanges", "pw", QString::fromLatin1(Md5HexOf("new")), 0},
    {"UpperCaseDigestsAreTheSame", "pw", QString::fromLatin1(Md5HexOf("new").toUpper()), 0},
    {"WrongOldDigestRefuses", "nope", QString::fromLatin1(Md5HexOf("new")), 1},
    {"MissingOldDigestRefuses", nullptr, QString::fromLatin1(Md5HexOf("new")), 1},
    {"NewValueNotADigestRefuses", "pw", QStringLiteral("new"), 1},
};

void PrintTo(const TPwdCase& k, std::ostream* os)
{
  *os << k.name;
}

class PasswordChange : public ImServerTest, public ::testing::WithParamInterface<TPwdCase> {};
}  // namespace

TEST_P(PasswordChange, NeedsTheOldDigest)
{
  const TPwdCase& k = GetParam();
  const TUserNo me = addUser(10001);
  const TClient c = signIn(me);
  TCmdModifyPwd m;
  m.Head = c.head();
  m.OldPwd = k.oldPassword ? QString::fromLatin1(Md5HexOf(k.oldPassword)) : QString();
  m.NewPwd = k.newDigest;
  send(c, m.Write());
  const auto ans = one<TAnsModifyPwd>(c, TCmdCode::AnsModifyPwd);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->User, me);
  EXPECT_EQ(ans->Result, k.result);
  // Exactly one of the two passwords is in force after the attempt, whatever its result.
  EXPECT_EQ(store.checkPassword(me, Md5HexOf("new")), k.result == 0);
  EXPECT_EQ(store.checkPassword(me, Md5HexOf("pw")), k.result != 0);

  // A new token and login with the password in force must succeed, so a refused change leaves the
  // account usable.
  TClient again = token();
  const auto relogin = login(again, me, k.result == 0 ? "new" : "pw");
  ASSERT_TRUE(relogin);
  EXPECT_EQ(relogin->Result, 0) << "signs in with the password now in force";
}

INSTANTIATE_TEST_SUITE_P(Cases, PasswordChange, ::testing::ValuesIn(kPwdCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------------------------------------------------------ offline messages

TEST_F(ImServerTest, OfflineMessagesWaitAndArriveOnceInSendingOrder)
{
  const TUserNo x = addUser(10001);
  const TUserNo y = addUser(10002);
  const TClient a = signIn(x);
  // Three messages to y while y is offline, each sent with a clock one second behind the one
  // before.
  for (int i = 0; i < 3; ++i) {
    TCmdSingleChat m = Chat(a, y, QByteArray("message ") + QByteArray::number(i));
    m.SendTime = m.SendTime.addSecs(-i);  // the order is the order of arrival, not of the senders' clocks
    send(a, m.Write());
  }
  // 55555 is no account; nothing is stored for it and nothing is sent anywhere.
  send(a, Chat(a, TUserNo(55555), "nobody").Write());
  EXPECT_TRUE(sent.empty());

  const TClient b = signIn(y);
  send(b, HeadOnly(TCmdCode::CmdGetOfflineMsg, b));
  const auto all = take(b, TCmdCode::AnsOfflineMsg);
  ASSERT_EQ(all.size(), 3u) << "nothing kept for unknown receivers";
  for (int i = 0; i < 3; ++i) {
    const auto m = TAnsOfflineMsg::Read(all[size_t(i)]);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Sender, x);
    EXPECT_EQ(m->Html, QByteArray("message ") + QByteArray::number(i));
    // Each message keeps its sender's time, one second earlier per message, while the order stays
    // that of arrival.
    EXPECT_EQ(m->Time, QDateTime(QDate(2024, 5, 1), QTime(12, 30, 15 - i, 250))) << "the sender's time";
  }
  send(b, HeadOnly(TCmdCode::CmdGetOfflineMsg, b));
  EXPECT_TRUE(take(b, TCmdCode::AnsOfflineMsg).empty()) << "delivered once";

  send(a, Chat(a, y, "live").Write());
  // Once y is online a chat goes straight to y and nothing is stored.
  EXPECT_EQ(take(b, TCmdCode::CmdSingleChat).size(), 1u) << "an online receiver gets it at once";
  EXPECT_TRUE(store.offlineFor(y).isEmpty());
}

// The texts of the stored messages the client was sent, in sending order.
std::vector<QByteArray> OfflineTexts(const std::vector<QByteArray>& packets)
{
  // Packets that do not read as offline messages are skipped.
  std::vector<QByteArray> out;
  for (const QByteArray& p : packets)
    if (const auto m = TAnsOfflineMsg::Read(p))
      out.push_back(m->Html);
  return out;
}

class OfflineDelivery : public ImServerTest {
protected:
  void SetUp() override
  {
    // x sends kStored chats to y while y is offline; autoAck is then turned off so each delivery
    // test controls every acknowledgement.
    ImServerTest::SetUp();
    x = addUser(10001);
    y = addUser(10002);
    // Friends, so that no message limit for strangers stands between them.
    EXPECT_TRUE(store.addFriend(y, x, DefaultGroupNo));
    const TClient a = signIn(x);
    for (int i = 0; i < kStored; ++i)
      send(a, Chat(a, y, QByteArray::number(i)).Write());
    sent.clear();
    autoAck = false;
  }

  // Signs y in and asks for what waits; the packets sent before any report.
  std::vector<QByteArray> startDelivery(TClient& b)
  {
    // Signs y in and requests the stored messages; with acknowledgements off, what comes back is
    // the first window only.
    b = signIn(y);
    send(b, HeadOnly(TCmdCode::CmdGetOfflineMsg, b));
    return take(b, TCmdCode::AnsOfflineMsg);
  }

  // Reports on the oldest n tracked messages.
  void report(size_t n, bool delivered)
  {
    // Reports on the oldest n tags in the order they were sent; asking for more than are tracked
    // reports them all.
    std::vector<quint64> tags(tracked.begin(), tracked.begin() + std::ptrdiff_t(std::min(n, tracked.size())));
    tracked.erase(tracked.begin(), tracked.begin() + std::ptrdiff_t(tags.size()));
    for (quint64 tag : tags)
      server->onDelivered(tag, delivered);
  }

  static constexpr int kStored = 60;
  TUserNo x, y;
};

TEST_F(OfflineDelivery, AWindowGoesOutAndEachAcknowledgementLetsTheNextOneAndDeletesItsRow)
{
  TClient b;
  const auto first = OfflineTexts(startDelivery(b));
  ASSERT_FALSE(first.empty());
  // The first window is smaller than the whole store; the rest waits for acknowledgements.
  ASSERT_LT(first.size(), size_t(kStored)) << "not all at once";
  EXPECT_EQ(first.front(), "0");
  EXPECT_EQ(store.offlineCount(y), kStored) << "nothing deleted before it is acknowledged";
  send(b, HeadOnly(TCmdCode::CmdGetOfflineMsg, b));
  EXPECT_TRUE(take(b, TCmdCode::AnsOfflineMsg).empty()) << "asking again does not send twice";

  // Three acknowledgements delete three rows and let out exactly the next three, numbered from the
  // window's size.
  report(3, true);
  EXPECT_EQ(store.offlineCount(y), kStored - 3);
  const auto next = OfflineTexts(take(b, TCmdCode::AnsOfflineMsg));
  EXPECT_EQ(next, (std::vector<QByteArray>{QByteArray::number(first.size()), QByteArray::number(first.size() + 1),
                                           QByteArray::number(first.size() + 2)}));

  // One given up: its row stays and it goes out again; the rest follows as acknowledgements come.
  const QByteArray lost = first[3];
  // The oldest tag still tracked belongs to first[3]; losing it keeps its row, and settle(true)
  // then sends it again along with the rest.
  report(1, false);
  EXPECT_EQ(store.offlineCount(y), kStored - 3);
  settle(true);
  std::vector<QByteArray> all = first;
  for (const QByteArray& t : next)
    all.push_back(t);
  for (const QByteArray& t : OfflineTexts(take(b, TCmdCode::AnsOfflineMsg)))
    all.push_back(t);
  // Sixty distinct texts in sixty-one packets: only the lost message went out twice, and every row
  // is gone.
  EXPECT_EQ(std::count(all.begin(), all.end(), lost), 2);
  std::set<QByteArray> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), size_t(kStored));
  EXPECT_EQ(all.size(), size_t(kStored + 1));
  EXPECT_EQ(store.offlineCount(y), 0);
}

TEST_F(OfflineDelivery, WhatWasNotAcknowledgedWaitsForTheNextSignIn)
{
  // Signing out mid-way, or going silent until a new sign-in from elsewhere: late acknowledgements still delete
  // their rows, given-up items and the unsent rest stay, a friend notice among them.
  for (const bool signOut : {true, false}) {
    SCOPED_TRACE(signOut ? "signed out" : "gone");
    // A friend notice is queued for y in each round; it must survive the broken delivery and
    // arrive at the next sign-in.
    store.queueNotice({0, y, TCmdFriendNotify::KindAdded, x, QStringLiteral("甲")});
    const int stored = store.offlineCount(y);
    TClient b;
    const auto first = OfflineTexts(startDelivery(b));
    ASSERT_GE(first.size(), 4u);
    // The first two are acknowledged. Then either y signs out and the third is acknowledged late,
    // or the third is lost and the fourth acknowledged; either way three rows are deleted.
    report(2, true);
    if (signOut) {
      TCmdStatus out;
      out.Code = TCmdCode::CmdChangeState;
      out.Head = b.head();
      out.Status = StatusOffline;
      send(b, out.Write());
    } else {
      report(1, false);
    }
    report(1, true);  // acknowledged after the sign-out or the loss
    std::set<QByteArray> seen(first.begin(), first.begin() + 2);
    // The third acknowledged message is first[2] after a sign-out and first[3] after a loss.
    seen.insert(first[signOut ? 2 : 3]);
    settle(false);  // the rest in flight is lost
    for (const QByteArray& t : OfflineTexts(take(b, TCmdCode::AnsOfflineMsg)))
      EXPECT_EQ(seen.count(t), 0u) << "nothing acknowledged goes out again: " << t.toStdString();
    EXPECT_EQ(store.offlineCount(y), stored - 3);
    ASSERT_EQ(store.notices(y).size(), 1);

    // Acknowledgements on for the new sign-in, so the whole rest arrives in one go.
    autoAck = true;
    TClient again;
    const auto rest = OfflineTexts(startDelivery(again));
    autoAck = false;
    std::set<QByteArray> restSet(rest.begin(), rest.end());
    EXPECT_EQ(restSet.size(), rest.size()) << "no duplicates";
    EXPECT_EQ(rest.size(), size_t(stored - 3));
    for (const QByteArray& t : rest)
      EXPECT_EQ(seen.count(t), 0u) << t.toStdString();
    EXPECT_EQ(take(again, TCmdCode::CmdFriendNotify).size(), 1u);
    EXPECT_EQ(store.offlineCount(y), 0);
    EXPECT_TRUE(store.notices(y).isEmpty());
    // Fresh rows for the next round.
    const TClient a = signIn(x);
    // For the next round, x has signed in again and y's second session signs out, then x stores
    // kStored new messages for y.
    TCmdStatus out;
    out.Code = TCmdCode::CmdChangeState;
    out.Head = again.head();
    out.Status = StatusOffline;
    send(again, out.Write());
    for (int i = 0; i < kStored; ++i)
      send(a, Chat(a, y, "round 2 " + QByteArray::number(i)).Write());
    sent.clear();
    // Tags left from this round are dropped so report() in the next round starts with the new
    // window.
    tracked.clear();
  }
}

TEST_F(OfflineDelivery, AReceiverThatAnswersNothingPausesTheDeliveryUntilItAsksAgain)
{
  TClient b;
  ASSERT_FALSE(startDelivery(b).empty());
  // Each round loses everything in flight and moves the clock 3 s; the server stops sending within
  // ten rounds.
  for (int round = 0; round < 10 && !tracked.empty(); ++round) {
    now += 3'000;
    report(tracked.size(), false);
  }
  EXPECT_TRUE(tracked.empty()) << "paused once it has answered nothing for a while";
  // No row is deleted: losses never remove a stored message.
  EXPECT_EQ(store.offlineCount(y), kStored);
  sent.clear();
  autoAck = true;
  // Asking again restarts delivery; with acknowledgements on, all sixty arrive once each.
  send(b, HeadOnly(TCmdCode::CmdGetOfflineMsg, b));
  const auto all = OfflineTexts(take(b, TCmdCode::AnsOfflineMsg));
  EXPECT_EQ(std::set<QByteArray>(all.begin(), all.end()).size(), size_t(kStored));
  EXPECT_EQ(all.size(), size_t(kStored));
  EXPECT_EQ(store.offlineCount(y), 0);
}

// Every message passed on to a signed-in receiver is kept until the receiver's client acknowledged it: one whose
// session ends first goes out again, unchanged, at the next sign-in; one acknowledged never again.
struct TPassedCase {
  const char* name;
  TCmdCode code;  // what the receiver gets
};

class PassedOn : public ImServerTest, public ::testing::WithParamInterface<TPassedCase> {
protected:
  // Has x pass one message of the case's kind on to y, both signed in; y's copy.
  QByteArray passOne(const TClient& a, const TClient& b)
  {
    // Picks how x reaches y through the server: a crowd chat, a system notice, a friend request,
    // or a one-to-one chat for any other code.
    switch (GetParam().code) {
    case TCmdCode::CmdCrowdChat: {
      // A new crowd on each call, with y added, so the test's second passOne works too.
      const auto crowd = store.createCrowd(x, QStringLiteral("群"), {});
      EXPECT_TRUE(crowd && store.addCrowdMember(crowd->id, y));
      TCmdCrowdChat m;
      m.Head = a.head();
      m.CrowdID = crowd->id;
      m.Html = "to the crowd";
      send(a, m.Write());
      break;
    }
    case TCmdCode::CmdSystemMessage: server->notice(false, QStringLiteral("通知"), y, false); break;
    case TCmdCode::CmdFriendNotify: {
      TCmdSendValidate m;
      m.Head = a.head();
      m.Target = y;
      m.Message = QStringLiteral("加我");
      send(a, m.Write());
      break;
    }
    default: send(a, Chat(a, y, "hello").Write()); break;
    }
    const auto got = take(b, GetParam().code);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? QByteArray() : got.front();
  }
  // Rows of passed messages not yet acknowledged (acknowledged ones go at the latest with the next sweep).
  int kept()
  {
    server->sweep();
    // passedAfter over the whole time range, with room for 100 rows, counts every row still kept
    // for y.
    return int(store.passedAfter(y, 0, std::numeric_limits<qint64>::max(), 100).size());
  }

  TUserNo x, y;
};

TEST_P(PassedOn, IsKeptUntilAcknowledgedAndSentAgainAtTheNextSignIn)
{
  x = addUser(10001);
  y = addUser(10002);
  EXPECT_TRUE(store.addFriend(y, x, DefaultGroupNo));
  autoAck = false;
  const TClient a = signIn(x);
  TClient b = signIn(y);
  sent.clear();
  tracked.clear();

  // The receiver goes before it acknowledged: the message waits and comes again, the same, after the next sign-in.
  const QByteArray first = passOne(a, b);
  EXPECT_EQ(kept(), 1);
  // The message is lost; the next sign-in of y must bring it again.
  settle(false);
  TClient again = signIn(y);
  send(again, HeadOnly(TCmdCode::CmdGetOfflineMsg, again));
  const auto repeated = take(again, GetParam().code);
  ASSERT_EQ(repeated.size(), 1u);
  // The resent copy is the first one, byte for byte.
  EXPECT_EQ(repeated.front(), first);
  settle(true);
  EXPECT_EQ(kept(), 0);

  // Acknowledged: gone, and not sent at the next sign-in.
  passOne(a, again);
  EXPECT_EQ(kept(), 1);
  settle(true);
  EXPECT_EQ(kept(), 0);
  // A third session after the acknowledgement: nothing of the case's kind comes again.
  TClient third = signIn(y);
  send(third, HeadOnly(TCmdCode::CmdGetOfflineMsg, third));
  EXPECT_TRUE(take(third, GetParam().code).empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, PassedOn,
                         ::testing::Values(TPassedCase{"OneToOne", TCmdCode::CmdSingleChat},
                                           TPassedCase{"Crowd", TCmdCode::CmdCrowdChat},
                                           TPassedCase{"SystemNotice", TCmdCode::CmdSystemMessage},
                                           TPassedCase{"FriendRequest", TCmdCode::CmdFriendNotify}),
                         [](const ::testing::TestParamInfo<TPassedCase>& c) { return std::string(c.param.name); });

TEST_F(ImServerTest, MessagesOverTheLengthLimitAreRefusedAndNotAcknowledged)
{
  // Room for one stored message per receiver.
  options.offlinePerReceiver = 1;
  restart();
  const TUserNo x = addUser(10001);
  const TUserNo y = addUser(10002);
  const TUserNo z = addUser(10003);
  EXPECT_TRUE(store.addFriend(y, x, DefaultGroupNo));
  EXPECT_TRUE(store.addFriend(z, x, DefaultGroupNo));
  const TClient a = signIn(x);
  const TClient c = signIn(z);
  // onImMessage's result stands for whether the server took the packet: true for an accepted
  // message, false for a refused one, as the expectations below check.
  const auto taken = [&](const QByteArray& packet) {
    return server->onImMessage(a.ip, a.port,
                               TEAEncode(packet.constData(), static_cast<size_t>(packet.size()), SessionTEAKey(a.key)));
  };
  sent.clear();
  // To a signed-in receiver and to an offline one: at the limit it goes, beyond it nothing is passed on or stored.
  EXPECT_TRUE(taken(Chat(a, z, QByteArray(kMaxChatHtmlBytes, 'a')).Write()));
  EXPECT_EQ(take(c, TCmdCode::CmdSingleChat).size(), 1u);
  // One byte over kMaxChatHtmlBytes is refused for online and offline receivers alike, and nothing
  // is passed on or stored.
  EXPECT_FALSE(taken(Chat(a, z, QByteArray(kMaxChatHtmlBytes + 1, 'a')).Write()));
  EXPECT_TRUE(take(c, TCmdCode::CmdSingleChat).empty());
  EXPECT_FALSE(taken(Chat(a, y, QByteArray(kMaxChatHtmlBytes + 1, 'b')).Write()));
  EXPECT_TRUE(store.offlineFor(y).isEmpty());
  // A full store of offline messages drops the next one: its sender is not told it went.
  EXPECT_TRUE(taken(Chat(a, y, "first").Write()));
  // With the single place taken, the second message is refused and not stored.
  EXPECT_FALSE(taken(Chat(a, y, "second").Write()));
  EXPECT_EQ(store.offlineFor(y).size(), 1);
}

// ------------------------------------------------------------------------------------------------ sessions

TEST_F(ImServerTest, SilentSessionEndsOnTheInjectedClockAndIsToldOnItsNextPacket)
{
  const TUserNo x = addUser(10001);
  const TUserNo y = addUser(10002);
  ASSERT_TRUE(store.addFriend(y, x, DefaultGroupNo));
  const TClient a = signIn(x);
  const TClient b = signIn(y);
  sent.clear();
  now += 60'000;
  // B's heartbeat at 60 s restarts B's silence; A stays silent.
  send(b, HeadOnly(TCmdCode::CmdShakeHand, b));
  now += 60'000;  // A silent for 120 s, B for 60 s
  server->sweep();
  // The sweep at 120 s ends A's session only, and B, who lists A, is told A is offline.
  EXPECT_EQ(server->sessionCount(), 1);
  const auto state = take(b, TCmdCode::CmdFriendState);
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(TCmdFriendState::Read(state.front())->Status, StatusOffline);
  // A's next packet is answered with an offline state instead of a heartbeat answer.
  send(a, HeadOnly(TCmdCode::CmdShakeHand, a));
  const auto told = one<TAnsChangeState>(a, TCmdCode::AnsChangeState);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->Status, StatusOffline);
  EXPECT_TRUE(take(a, TCmdCode::AnsShakeHand).empty());
}

// ------------------------------------------------------------------------------------------------ hostile sequences

TEST_F(ImServerTest, RebindingNeverTakesAnAddressALiveSessionHolds)
{
  // Two accounts from one address; from A's port, a heartbeat with B's numbers under B's key.
  addUser(10001);
  addUser(10002);
  const TClient a = signIn(TUserNo(10001));
  const TClient b = signIn(TUserNo(10002));
  sent.clear();
  // Forged: B's key and header, sent from A's port.
  TClient forged = b;
  forged.port = a.port;
  send(forged, HeadOnly(TCmdCode::CmdShakeHand, b));
  EXPECT_TRUE(sent.empty()) << "nothing answers the forged heartbeat";
  // Both sessions still exist after the forged packet.
  EXPECT_EQ(server->sessionCount(), 2);
  // Both sessions stay where they were and keep working.
  for (const TClient* c : {&a, &b}) {
    send(*c, HeadOnly(TCmdCode::CmdShakeHand, *c));
    EXPECT_TRUE(one<TAnsShakeHand>(*c, TCmdCode::AnsShakeHand)) << c->user.value;
  }
}

namespace {

// One step of a login sequence: a token asked from a port, a login from a port under the token a port was given,
// or the clock moving on.
struct TLoginStep {
  // kind picks what the step does; a port index maps to port 30000 plus the index.
  enum Kind { Token, Login, Wait } kind;
  int from = 0;       // port index
  // Several logins can use one token from different ports, which the second login case relies on.
  int tokenOf = 0;    // whose token the login uses
  bool right = true;  // the right password
  qint64 waitMs = 0;
  bool elsewhere = false;  // from another IPv4 address
  // The test adds accounts lazily, as 10001 plus this number.
  int account = 0;         // which account signs in: 10001 + this
};
// A token for port index from, at the default address.
TLoginStep Tok(int from)
{
  return {TLoginStep::Token, from, from, true, 0, false};
}
// A tokenOf below 0 means the token of the same port index.
TLoginStep Log(int from, bool right, int tokenOf = -1)
{
  return {TLoginStep::Login, from, tokenOf < 0 ? from : tokenOf, right, 0, false};
}
TLoginStep Elsewhere(TLoginStep step)
{
  step.elsewhere = true;
  return step;
}
// Moves the clock and sends nothing.
TLoginStep Sleep(qint64 ms)
{
  return {TLoginStep::Wait, 0, 0, true, ms, false};
}
TLoginStep As(int account, TLoginStep step)
{
  step.account = account;
  return step;
}

enum class TOutcome { SignedIn, Refused, Silent };

struct TLoginCase {
  const char* name;
  std::vector<TLoginStep> steps;  // the last one is a login whose outcome is checked
  TOutcome outcome;
};

// n copies of one step.
std::vector<TLoginStep> Repeat(int n, const TLoginStep& step)
{
  return std::vector<TLoginStep>(size_t(n), step);
}
std::vector<TLoginStep> Join(std::initializer_list<std::vector<TLoginStep>> parts)
{
  std::vector<TLoginStep> all;
  for (const auto& p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}
// One wrong password for each of the accounts from one address, three to a token (tokens 0, 1, ...).
std::vector<TLoginStep> Spray(int accounts)
{
  std::vector<TLoginStep> all;
  // Three accounts per token: accounts 0 to 2 use token 0, 3 to 5 token 1, and so on; each account
  // fails once.
  for (int i = 0; i < accounts; ++i) {
    if (i % 3 == 0)
      all.push_back(Tok(i / 3));
    all.push_back(As(i, Log(i / 3, false)));
  }
  return all;
}

// The last step of each case is the login whose outcome counts. Spray(20) uses tokens 0 to 6 and
// fails accounts 0 to 19; the fresh account 20 then signs in on token 7. Spray(21) also uses
// tokens 0 to 6, and the fresh account 21 is refused, so only the count of failing accounts from
// one address changed.
const TLoginCase kLoginCases[] = {
    {"RightPassword", {Tok(0), Log(0, true)}, TOutcome::SignedIn},
    {"SignInFromTheTokenAddressesOtherPort", {Tok(0), Log(1, true, 0)}, TOutcome::SignedIn},
    {"TokenFromAnotherAddress", {Tok(0), Elsewhere(Log(0, true))}, TOutcome::Silent},
    {"TwoRefusalsLeaveOneTry", Join({{Tok(0)}, Repeat(2, Log(0, false)), {Log(0, true)}}), TOutcome::SignedIn},
    {"TokenUsedUpByRefusals", Join({{Tok(0)}, Repeat(3, Log(0, false)), {Log(0, true)}}), TOutcome::Silent},
    {"AccountThrottledAfterFailuresOnManyTokens",
     Join({{Tok(0)}, Repeat(3, Log(0, false)), {Tok(1)}, Repeat(3, Log(1, false)), {Tok(2), Log(2, true)}}),
     TOutcome::Refused},
    {"ThrottleWearsOff",
     Join({{Tok(0)},
           Repeat(3, Log(0, false)),
           {Tok(1)},
           Repeat(3, Log(1, false)),
           {Sleep(1'100), Tok(2), Log(2, true)}}),
     TOutcome::SignedIn},
    // Behind one address (a NAT), one user's typos are that account's business; many accounts failing from one
    // address are a sweep, and hold the address up.
    {"OneUsersTyposDoNotHoldUpANeighbour",
     Join({{Tok(0)}, Repeat(3, Log(0, false)), {Tok(1)}, Repeat(3, Log(1, false)), {Tok(2), As(1, Log(2, true))}}),
     TOutcome::SignedIn},
    {"TwentyAccountsFailingFromOneAddressAreFree", Join({Spray(20), {Tok(7), As(20, Log(7, true))}}),
     TOutcome::SignedIn},
    {"MoreAccountsFailingFromOneAddressHoldItUp", Join({Spray(21), {Tok(7), As(21, Log(7, true))}}), TOutcome::Refused},
    {"AndNotAnotherAddress", Join({Spray(21), {Elsewhere(Tok(7)), Elsewhere(As(21, Log(7, true)))}}),
     TOutcome::SignedIn},
    {"FewTokensPerSourceAddress",
     Join({{Tok(0), Tok(1), Tok(2), Tok(3), Tok(4), Tok(5), Tok(6), Tok(7), Tok(8), Tok(9), Tok(10), Tok(11), Tok(12),
            Tok(13), Tok(14), Tok(15), Tok(16), Log(16, true)}}),
     TOutcome::Silent},
};

void PrintTo(const TLoginCase& k, std::ostream* os)
{
  *os << k.name;
}

class LoginSequence : public ImServerTest, public ::testing::WithParamInterface<TLoginCase> {};

}  // namespace

TEST_P(LoginSequence, EndsAsExpected)
{
  std::map<int, TUserNo> users;
  // Accounts are created on first use, so cases can name them by index alone.
  const auto userOf = [&](int account) {
    if (!users.count(account))
      users[account] = addUser(10001 + account);
    return users[account];
  };
  std::map<int, TClient> clients;  // by port index
  std::optional<TOutcome> last;
  for (const TLoginStep& step : GetParam().steps) {
    const quint16 port = quint16(30000 + step.from);
    if (step.kind == TLoginStep::Wait) {
      now += step.waitMs;
    } else if (step.kind == TLoginStep::Token) {
      clients[step.from] = token(port, step.elsewhere ? HostToIP("10.9.9.9") : kClientIp);
    } else {
      // A login uses the client of tokenOf, with its key and session, but its own port and
      // address; an index with no token gives a default client with key 0.
      TClient c = clients[step.tokenOf];
      c.port = port;
      if (step.elsewhere)
        c.ip = HostToIP("10.9.9.9");
      // Cleared before each login so loginAnswer sees only this login's answer.
      sent.clear();
      const auto ans = login(c, userOf(step.account), step.right ? "pw" : "wrong");
      // No answer is Silent, result 0 is SignedIn, any other result is Refused.
      last = !ans ? TOutcome::Silent : ans->Result == 0 ? TOutcome::SignedIn : TOutcome::Refused;
    }
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(int(*last), int(GetParam().outcome)) << "0 signed in, 1 refused, 2 silent";
}

std::string LoginCaseName(const ::testing::TestParamInfo<TLoginCase>& p)
{
  return p.param.name;
}

INSTANTIATE_TEST_SUITE_P(Hostile, LoginSequence, ::testing::ValuesIn(kLoginCases), LoginCaseName);

TEST_F(ImServerTest, AnswersToSourcesWithoutASessionGoOutOnce)
{
  addUser(10001);
  // A server test packet with an empty header on the token channel; its answer, like the token
  // answer, goes through the once output.
  server->onToken(kClientIp, 31000, TCmdHeadOnly{TCmdCode::CmdServerTest, {}}.Write());
  TClient c = token();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_TRUE(tokens[0].once) << "AnsServerTest";
  EXPECT_TRUE(tokens[1].once) << "AnsToken";
  TCmdLogin m;
  m.Head.UserID = TUserNo(10001);
  m.Digest = QString::fromLatin1(Md5HexOf("wrong"));
  send(c, m.Write());
  ASSERT_EQ(sent.size(), 1u);
  // A source without a session gets its refused login answered once.
  EXPECT_TRUE(sent[0].once) << "the refused login";
  sent.clear();
  // After sign-in, answers to the session go through the outputs that resend.
  ASSERT_TRUE(login(c, TUserNo(10001)));
  send(c, HeadOnly(TCmdCode::CmdShakeHand, c));
  ASSERT_FALSE(sent.empty());
  for (const TSent& x : sent)
    EXPECT_FALSE(x.once) << "a signed-in session's answers are resent until acknowledged";
}

TEST_F(ImServerTest, AFreshClientGetsItsTokenAndSignsInDuringATokenFlood)
{
  // Room for 100 pending tokens, against 1000 requests from spoofed sources.
  options.maxPendingTokens = 100;
  restart();
  addUser(10001);
  for (qint32 i = 0; i < 1000; ++i)  // spoofed sources, each asking once
    server->onToken(qint32(quint32(HostToIP("10.0.0.1")) + (quint32(i) << 24)), quint16(1000 + i), TCmdToken{}.Write());
  tokens.clear();
  TClient c = token();
  // The fresh client still gets a token after the flood filled the room.
  ASSERT_NE(c.key, 0u) << "no token for the fresh client";
  for (qint32 i = 0; i < 50; ++i)  // the flood goes on while the client signs in
    server->onToken(qint32(quint32(HostToIP("10.0.1.1")) + (quint32(i) << 24)), quint16(5000 + i), TCmdToken{}.Write());
  // Fifty more requests came in after the token, and the login still succeeds under it.
  const auto ans = login(c, TUserNo(10001));
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->Result, 0);
}

TEST_F(ImServerTest, FriendListOfNobodyIsAnsweredWithCountZero)
{
  // An account with no friends is answered with an empty list, not left unanswered.
  const TClient a = signIn(addUser(10001));
  sent.clear();
  send(a, HeadOnly(TCmdCode::CmdGetFriendList, a));
  const auto list = one<TAnsFriendList>(a, TCmdCode::AnsFriendList);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->Friends.isEmpty());
}

TEST_F(ImServerTest, OfflineMessagesStopAtTheReceiversLimitAndNeverFromTheBlacklisted)
{
  options.offlinePerReceiver = 5;
  restart();
  const TUserNo x = addUser(10001);
  const TUserNo y = addUser(10002);
  const TUserNo z = addUser(10003);
  ASSERT_TRUE(store.addFriend(y, z, BlacklistGroupNo));
  const TClient a = signIn(x);
  const TClient c = signIn(z);
  // y keeps z in the blacklist, so z's message is neither delivered nor stored.
  send(c, Chat(c, y, "from the blacklist").Write());
  EXPECT_TRUE(store.offlineFor(y).isEmpty());
  // Eight messages to offline y with room for five: 0 to 4 are kept.
  for (int i = 0; i < 8; ++i)
    send(a, Chat(a, y, QByteArray::number(i)).Write());
  const auto kept = store.offlineFor(y);
  ASSERT_EQ(kept.size(), 5);
  EXPECT_EQ(kept.back().text, QByteArray("4")) << "the first ones are kept, later ones refused";
}

TEST_F(ImServerTest, RepeatedAddOfAnOfflineFriendQueuesOneNotice)
{
  const TUserNo x = addUser(10001);
  const TUserNo y = addUser(10002);
  const TClient a = signIn(x);
  TCmdAddFriend add;
  add.Head = a.head();
  add.Friend = y;
  add.Group = DefaultGroupNo;
  // Adding and deleting y three times while y is offline; y gets one friend notice when it asks
  // after signing in.
  for (int i = 0; i < 3; ++i) {
    send(a, add.Write());
    send(a, [&] {
      TCmdDeleteFriend del;
      del.Head = a.head();
      del.Friend = y;
      return del.Write();
    }());
  }
  const TClient b = signIn(y);
  sent.clear();
  send(b, HeadOnly(TCmdCode::CmdGetOfflineMsg, b));
  EXPECT_EQ(take(b, TCmdCode::CmdFriendNotify).size(), 1u);
}

// ------------------------------------------------------------------------------------------------ system notices

TEST_F(ImServerTest, NoticeToOneAccountIsSentNowOrQueuedFromTheSystemSender)
{
  const TUserNo a = addUser(10001), b = addUser(10002);
  TClient ca = signIn(a);
  sent.clear();

  // For an account that is signed in, the notice is sent at once and nothing is queued.
  const auto now = server->notice(false, QStringLiteral("维护通知"), a, false);
  EXPECT_EQ(now.sent, 1);
  EXPECT_EQ(now.queued, 0);
  const auto msg = one<TCmdSystemMessage>(ca, TCmdCode::CmdSystemMessage);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Text, QStringLiteral("维护通知"));

  // For one not signed in it is queued, and arrives later as an offline message from SystemUserNo
  // with its text in GBK.
  const auto later = server->notice(false, QStringLiteral("欢迎回来"), b, false);
  EXPECT_EQ(later.sent, 0);
  EXPECT_EQ(later.queued, 1);
  EXPECT_EQ(server->notice(false, QStringLiteral("x"), TUserNo{19999}, false).queued, 0) << "no such account";

  TClient cb = signIn(b);
  send(cb, HeadOnly(TCmdCode::CmdGetOfflineMsg, cb));
  const auto offline = one<TAnsOfflineMsg>(cb, TCmdCode::AnsOfflineMsg);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->Sender, SystemUserNo);
  EXPECT_EQ(TextFromGbk(offline->Html), QStringLiteral("欢迎回来"));
}

TEST_F(ImServerTest, NoticeForEverybodyQueuesForThoseNotSignedInOnlyWhenAsked)
{
  const TUserNo a = addUser(10001), b = addUser(10002), c = addUser(10003);
  TClient ca = signIn(a);
  sent.clear();

  // The first argument makes a web-page notice; with the last argument false, nobody who is not
  // signed in gets it.
  const auto plain = server->notice(true, QStringLiteral("http://example.com/"), std::nullopt, false);
  EXPECT_EQ(plain.sent, 1);
  EXPECT_EQ(plain.queued, 0);
  const auto web = one<TCmdSystemMessage>(ca, TCmdCode::CmdSystemMessage);
  ASSERT_TRUE(web);
  EXPECT_EQ(web->Kind, TCmdSystemMessage::KindWebPage);

  // The last argument true queues the notice for each account not signed in, here b and c, as well
  // as sending it to a.
  const auto queued = server->notice(false, QStringLiteral("全体通知"), std::nullopt, true);
  EXPECT_EQ(queued.sent, 1);
  EXPECT_EQ(queued.queued, 2);  // b and c
  EXPECT_EQ(take(ca, TCmdCode::CmdSystemMessage).size(), 1u);
  for (TUserNo user : {b, c}) {
    TClient cl = signIn(user);
    send(cl, HeadOnly(TCmdCode::CmdGetOfflineMsg, cl));
    EXPECT_EQ(take(cl, TCmdCode::AnsOfflineMsg).size(), 1u) << user.value;
  }
}

TEST_F(ImServerTest, TheChannelLearnsWhichAddressesLiveSessionsHold)
{
  addUser(10001);
  addUser(10002);
  const TClient a = signIn(TUserNo(10001));
  TClient b = signIn(TUserNo(10002));
  // Both ports are reported bound once their sessions sign in.
  EXPECT_EQ(bound, (std::set<quint16>{a.port, b.port}));
  // B's address changes (NAT): the new one is bound, the old one free.
  const quint16 old = b.port;
  // A heartbeat from a new port moves B's binding there and releases the old port.
  b.port = 40999;
  send(b, HeadOnly(TCmdCode::CmdShakeHand, b));
  EXPECT_EQ(bound, (std::set<quint16>{a.port, b.port})) << old;
  TCmdStatus out;
  out.Code = TCmdCode::CmdChangeState;
  out.Head = a.head();
  out.Status = StatusOffline;
  send(a, out.Write());
  EXPECT_EQ(bound, (std::set<quint16>{b.port}));
  // 200 s without packets: the sweep ends B's session and releases its port.
  now += 200'000;
  server->sweep();
  EXPECT_TRUE(bound.empty());
}

// ------------------------------------------------------------------------------------------------ derivations

namespace {

class HeldDerivations : public ImServerTest {
public:
  // Logins and password changes wait in held until the test runs them, so a test can act between
  // sending and the check.
  void SetUp() override
  {
    ImServerTest::SetUp();
    // A smaller room for pending tokens; the flood race below sends 100 requests to overflow it.
    options.maxPendingTokens = 64;
    restart();
    holdDerivations = true;
  }

  // Sends the login, runs every held derivation and expects result 0; the client comes back signed
  // in.
  TClient heldSignIn(TUserNo user, quint16 port = 0)
  {
    TClient c = token(port);
    sendLogin(c, user);
    runDerivations();
    const auto ans = loginAnswer(c);
    EXPECT_TRUE(ans && ans->Result == 0) << user.value;
    return c;
  }
  // Counts packets with the code to any address, for answers sent to several clients.
  int answersEverywhere(TCmdCode code) const
  {
    return int(std::count_if(sent.begin(), sent.end(),
                             [code](const TSent& x) { return PeekCmdCode(x.packet) == CodeOf(code); }));
  }
};

const TUserNo kUser{10001};
const TUserNo kOther{10002};

// What may happen while a login's password is being checked, and how that login ends.
struct TLoginRace {
  const char* name;
  // Runs while the login's check waits; outcome and sessionsAfter say how the login must end and
  // how many sessions exist then.
  void (*meanwhile)(HeldDerivations& t, TClient& c);
  TOutcome outcome;
  int sessionsAfter;
};

const TLoginRace kLoginRaces[] = {
    {"NothingMeanwhile", [](HeldDerivations&, TClient&) {}, TOutcome::SignedIn, 1},
    {"TokenExpired",
     [](HeldDerivations& t, TClient&) {
       // One millisecond past the pending timeout, then a sweep: the token is gone before the
       // check finishes.
       t.now += t.options.pendingTimeoutMs + 1;
       t.server->sweep();
     },
     TOutcome::Silent, 0},
    {"SourceTookANewTokenAfterTheOldExpired",
     [](HeldDerivations& t, TClient& c) {
       t.now += t.options.pendingTimeoutMs + 1;
       // The same port takes a token after expiry; it is not the token the waiting login came
       // under.
       t.token(c.port);
     },
     TOutcome::Silent, 0},
    {"RepeatedTokenRequestKeepsTheToken", [](HeldDerivations& t, TClient& c) { t.token(c.port); }, TOutcome::SignedIn,
     1},
    {"TokenPushedOutByAFlood",
     [](HeldDerivations& t, TClient&) {
       for (quint32 i = 0; i < 100; ++i)
         t.server->onToken(qint32(quint32(HostToIP("10.0.0.1")) + (i << 24)), quint16(1000 + i), TCmdToken{}.Write());
     },
     TOutcome::Silent, 0},
    {"LoginResentIsNotCheckedAlongside",
     [](HeldDerivations& t, TClient& c) {
       // Two more logins on the same token while one waits, one with a wrong password; only the
       // first is checked.
       t.sendLogin(c, kUser);
       t.sendLogin(c, kUser, "wrong");
       EXPECT_EQ(t.held.size(), 1u);
     },
     TOutcome::SignedIn, 1},
    {"AnotherLoginOfTheAccountWaitsItsTurn",
     [](HeldDerivations& t, TClient&) {
       TClient other = t.token();
       // A login of the same account from another source is not queued beside the waiting one, and
       // the first still signs in.
       t.sendLogin(other, kUser, "wrong");
       EXPECT_EQ(t.held.size(), 1u);
     },
     TOutcome::SignedIn, 1},
    {"PasswordChanged",  // the check stood for a password no longer in force; the client's resend is checked anew
     [](HeldDerivations& t, TClient&) { ASSERT_TRUE(t.store.setPassword(kUser, Md5HexOf("pw"), 1)); }, TOutcome::Silent,
     0},
    {"AccountDisabled",
     [](HeldDerivations& t, TClient&) {
       auto a = t.store.account(kUser);
       a->disabled = true;
       ASSERT_TRUE(t.store.replaceAccount(*a));
     },
     TOutcome::Refused, 0},
    {"AnotherAccountSignedInFromTheSameAddress",  // it was signed in there last: its session ends
     [](HeldDerivations& t, TClient& c) {
       // kOther signs in on the same port; runDerivation(1) runs its check before kUser's, which
       // is still held at index 0.
       TClient other = t.token();
       other.port = c.port;
       t.sendLogin(other, kOther);
       t.runDerivation(1);
       ASSERT_TRUE(t.loginAnswer(other));
       EXPECT_EQ(t.server->sessionCount(), 1);
     },
     TOutcome::SignedIn, 1},
};

void PrintTo(const TLoginRace& k, std::ostream* os)
{
  *os << k.name;
}

class LoginRace : public HeldDerivations, public ::testing::WithParamInterface<TLoginRace> {};

}  // namespace

TEST_P(LoginRace, EndsOnlyUnderItsOwnStandingToken)
{
  addUser(kUser.value);
  addUser(kOther.value);
  // The login's check is held, so nothing can be answered yet.
  TClient c = token();
  sendLogin(c, kUser);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(sent.empty()) << "nothing is answered before the check is done";
  GetParam().meanwhile(*this, c);
  runDerivations();
  const auto ans = loginAnswer(c);
  const TOutcome outcome = !ans ? TOutcome::Silent : ans->Result == 0 ? TOutcome::SignedIn : TOutcome::Refused;
  EXPECT_EQ(int(outcome), int(GetParam().outcome)) << "0 signed in, 1 refused, 2 silent";
  if (ans && ans->Result == 0) {
    // A successful login keeps the session id handed out with its token.
    EXPECT_EQ(ans->Own.SessionID, c.sid);
  }
  EXPECT_EQ(server->sessionCount(), GetParam().sessionsAfter);
}

INSTANTIATE_TEST_SUITE_P(Meanwhile, LoginRace, ::testing::ValuesIn(kLoginRaces),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(HeldDerivations, LoginFindingTheQueueFullIsDroppedWithoutUsingUpItsToken)
{
  addUser(kUser.value);
  TClient c = token();
  // Every derivation is refused.
  deriveRoom = 0;
  // One more login than a token allows attempts; if dropped logins counted, the token would be
  // used up and the login below would go unanswered.
  for (int i = 0; i < options.attemptsPerToken + 1; ++i)
    sendLogin(c, kUser);
  EXPECT_TRUE(sent.empty()) << "neither refused nor answered: the client sends it again";
  EXPECT_TRUE(held.empty());
  deriveRoom = 1000;
  sendLogin(c, kUser);
  runDerivations();
  const auto ans = loginAnswer(c);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->Result, 0);
}

TEST_F(HeldDerivations, HeartbeatsAreAnsweredWhileWrongPasswordsWaitForTheirChecks)
{
  const TClient a = heldSignIn(addUser(kUser.value));
  // A source at another address with as many tokens as it may hold, each trying another account.
  std::vector<TClient> guessers;
  // pendingPerSource tokens from one other address, each with a wrong password for a different
  // account.
  for (int i = 0; i < options.pendingPerSource; ++i) {
    guessers.push_back(token(0, HostToIP("10.1.1.1")));
    sendLogin(guessers.back(), addUser(20001 + i), "wrong");
  }
  ASSERT_EQ(held.size(), size_t(options.pendingPerSource));
  sent.clear();
  send(a, HeadOnly(TCmdCode::CmdShakeHand, a));
  EXPECT_TRUE(one<TAnsShakeHand>(a, TCmdCode::AnsShakeHand)) << "answered while every check still waits";
  EXPECT_EQ(held.size(), size_t(options.pendingPerSource));
  runDerivations();
  EXPECT_EQ(answersEverywhere(TCmdCode::AnsLogin), options.pendingPerSource);
  for (TClient& g : guessers) {
    const auto ans = loginAnswer(g);
    ASSERT_TRUE(ans);
    EXPECT_NE(ans->Result, 0);
  }
}

TEST_F(ImServerTest, HeartbeatIsAnsweredOnTheRoutingThreadWhileThePoolsWorkersAreBusy)
{
  zav::server::test::TPoolGate gate;
  // A real password pool; the gate decides when its workers may run their work.
  TPasswordPool pool(2, 64, [&gate] { gate.notify(); });
  // Work waits at the gate before running; the completion goes to the pool and runs only when
  // pool.deliver() is called on this thread.
  derive = [&](std::function<void()> work, std::function<void()> done) {
    return pool.submit(
        [&gate, work] {
          gate.pass();
          work();
        },
        std::move(done));
  };
  // Gate open for the first sign-in: the check finishes, but its answer waits for deliver().
  gate.set(true);
  TClient a = token();
  sendLogin(a, addUser(kUser.value));
  ASSERT_TRUE(gate.waitFinished(pool, 1));
  EXPECT_FALSE(loginAnswer(a)) << "a result waits for the routing thread";
  pool.deliver();
  ASSERT_TRUE(loginAnswer(a));

  // Gate closed: the eight checks are submitted but none can finish.
  gate.set(false);
  std::vector<TClient> guessers;
  for (int i = 0; i < 8; ++i) {
    guessers.push_back(token(0, HostToIP("10.1.1.1")));
    sendLogin(guessers.back(), addUser(20001 + i), "wrong");
  }
  sent.clear();
  send(a, HeadOnly(TCmdCode::CmdShakeHand, a));
  EXPECT_TRUE(one<TAnsShakeHand>(a, TCmdCode::AnsShakeHand));
  // No check has finished, yet the heartbeat was answered.
  EXPECT_EQ(pool.finished(), 0) << "the heartbeat was answered before any check finished";
  gate.set(true);
  ASSERT_TRUE(gate.waitFinished(pool, 8));
  pool.deliver();
  for (TClient& g : guessers) {
    const auto ans = loginAnswer(g);
    ASSERT_TRUE(ans);
    EXPECT_NE(ans->Result, 0);
  }
  // derive captures the gate and pool by reference; clearing it keeps the server from calling into
  // them once this test's locals are gone.
  derive = nullptr;
}

namespace {

// Old and new passwords both as MD5 hex digests, as a client sends them.
TCmdModifyPwd PasswordChangeOf(const TClient& c, const char* oldPassword, const char* newPassword)
{
  TCmdModifyPwd m;
  m.Head = c.head();
  m.OldPwd = QString::fromLatin1(Md5HexOf(oldPassword));
  m.NewPwd = QString::fromLatin1(Md5HexOf(newPassword));
  return m;
}

// What may happen while a password change is being derived, and how it ends: the answer (-1: none) and whether
// the new password is in force.
struct TPasswordRace {
  const char* name;
  void (*meanwhile)(HeldDerivations& t, TClient& c);
  // The answer's Result, or -1 when no answer may come; changed says whether the new password must
  // be in force.
  int result;
  bool changed;
};

const TPasswordRace kPasswordRaces[] = {
    {"NothingMeanwhile", [](HeldDerivations&, TClient&) {}, 0, true},
    {"SecondChangeIsRefusedAtOnce",
     [](HeldDerivations& t, TClient& c) {
       // A second change while the first waits is refused with 1 at once and adds no derivation;
       // the first change then goes through.
       t.send(c, PasswordChangeOf(c, "pw", "other").Write());
       const auto ans = t.one<TAnsModifyPwd>(c, TCmdCode::AnsModifyPwd);
       ASSERT_TRUE(ans);
       EXPECT_EQ(ans->Result, 1);
       EXPECT_EQ(t.held.size(), 1u);
     },
     0, true},
    {"SignedOut",
     [](HeldDerivations& t, TClient& c) {
       // Signed out while the change waits: neither an answer nor a change follows.
       TCmdStatus out;
       out.Code = TCmdCode::CmdChangeState;
       out.Head = c.head();
       out.Status = StatusOffline;
       t.send(c, out.Write());
       t.sent.clear();
     },
     -1, false},
    {"SignedInElsewhere",
     [](HeldDerivations& t, TClient&) {
       // kUser signs in again from another port, and its login check runs before the held change;
       // the first session's change is then neither answered nor applied.
       TClient other = t.token();
       t.sendLogin(other, kUser);
       t.runDerivation(1);
       ASSERT_TRUE(t.loginAnswer(other));
     },
     -1, false},
};

void PrintTo(const TPasswordRace& k, std::ostream* os)
{
  *os << k.name;
}

class PasswordRace : public HeldDerivations, public ::testing::WithParamInterface<TPasswordRace> {};

}  // namespace

TEST_P(PasswordRace, ChangesOnlyForTheSessionThatAsked)
{
  addUser(kUser.value);
  TClient c = heldSignIn(kUser);
  sent.clear();
  // The change waits for its derivation, so it is not answered yet.
  send(c, PasswordChangeOf(c, "pw", "new").Write());
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(take(c, TCmdCode::AnsModifyPwd).empty());
  GetParam().meanwhile(*this, c);
  runDerivations();
  const auto answers = take(c, TCmdCode::AnsModifyPwd);
  if (GetParam().result < 0) {
    EXPECT_TRUE(answers.empty());
  } else {
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(TAnsModifyPwd::Read(answers.front())->Result, GetParam().result);
  }
  EXPECT_EQ(store.checkPassword(kUser, Md5HexOf("new")), GetParam().changed);
}

INSTANTIATE_TEST_SUITE_P(Meanwhile, PasswordRace, ::testing::ValuesIn(kPasswordRaces),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(HeldDerivations, WrongOldPasswordsThrottleTheAccountAndAFullQueueRefusesAtOnce)
{
  addUser(kUser.value);
  TClient c = heldSignIn(kUser);
  // Each call sends one change, runs what was queued and returns Result, or -1 with no answer,
  // with the number of derivations queued. Six wrong old passwords each take a derivation and are
  // refused.
  const auto change = [&](const char* old) {
    sent.clear();
    send(c, PasswordChangeOf(c, old, "new").Write());
    const size_t derivations = held.size();
    runDerivations();
    const auto ans = one<TAnsModifyPwd>(c, TCmdCode::AnsModifyPwd);
    return std::pair{ans ? ans->Result : -1, derivations};
  };
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(change("wrong"), (std::pair{1, size_t(1)})) << i;
  // The seventh, with the right password, is refused without a derivation.
  EXPECT_EQ(change("pw"), (std::pair{1, size_t(0)})) << "throttled: refused without a derivation";
  // 1.1 s later the throttle has passed, but with no room in the queue the change is refused at
  // once, where a login would be dropped.
  now += 1'100;
  deriveRoom = 0;
  EXPECT_EQ(change("pw"), (std::pair{1, size_t(0)})) << "the queue is full: refused at once";
  deriveRoom = 1000;
  // With room again the change succeeds.
  EXPECT_EQ(change("pw"), (std::pair{0, size_t(1)}));
  EXPECT_TRUE(store.checkPassword(kUser, Md5HexOf("new")));
}

TEST_F(ImServerTest, TwoTokensOfOneAddressNeverShareAKey)
{
  // The generator repeats itself: the second token's first key is the first token's.
  scriptedRandom = {0x1234, 11, 0x1234, 0x5678, 12};
  addUser(kUser.value);
  addUser(kOther.value);
  // Both tokens come from the same address on neighbouring ports.
  TClient first = token();
  TClient second = token();
  ASSERT_NE(first.key, second.key);
  // Each signs in from the other port under its own token, and gets its own session id.
  second.port = quint16(second.port + 100);
  // Each logs in from a port other than its token's, so only the key ties the login to its token.
  const auto b = login(second, kOther);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Own.SessionID, second.sid);
  const auto a = login(first, kUser);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Own.SessionID, first.sid);
}

// ------------------------------------------------------------------------------------------------ message rate

// Messages to a user who does not list the sender as a friend pass within a rate per sender; those beyond it are
// dropped.  A receiver who lists the sender gets every one.
TEST_F(ImServerTest, MessagesToUsersWhoDoNotListTheSenderAreLimitedPerSender)
{
  // Rate 2 per second with a burst of 4: ten at once pass 4, and ten more a second later pass 2.
  options.strangerMessagesPerSecond = 2;
  options.strangerMessageBurst = 4;
  restart();
  struct TCase {
    const char* name;
    std::optional<TGroupNo> receiverListsSender;  // the group the receiver keeps the sender in
    bool senderListsReceiver;
    bool limited;
  };
  // Only a receiver keeping the sender in an ordinary group lifts the limit; the sender listing
  // the receiver, or the receiver keeping the sender among strangers or in the blacklist, does
  // not.
  const TCase cases[] = {
      {"friend", DefaultGroupNo, false, false},
      {"stranger", std::nullopt, false, true},
      {"only the sender lists the receiver", std::nullopt, true, true},
      {"receiver keeps the sender among strangers", StrangerGroupNo, false, true},
      {"receiver blacklisted the sender", BlacklistGroupNo, false, true},
  };
  qint32 number = 10001;
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    const TUserNo x = addUser(number++);
    const TUserNo y = addUser(number++);
    if (k.receiverListsSender) {
      ASSERT_TRUE(store.addFriend(y, x, *k.receiverListsSender));
    }
    if (k.senderListsReceiver) {
      ASSERT_TRUE(store.addFriend(x, y, DefaultGroupNo));
    }
    const TClient a = signIn(x);
    const TClient b = signIn(y);
    sent.clear();
    for (int i = 0; i < 10; ++i)
      send(a, Chat(a, y, QByteArray::number(i)).Write());
    EXPECT_EQ(take(b, TCmdCode::CmdSingleChat).size(), k.limited ? 4u : 10u) << "a burst at once";
    now += 1'000;
    for (int i = 0; i < 10; ++i)
      send(a, Chat(a, y, QByteArray::number(i)).Write());
    EXPECT_EQ(take(b, TCmdCode::CmdSingleChat).size(), k.limited ? 2u : 10u) << "then the rate";
    now += 60'000;
  }
}

// One user owns only so many crowds; messages to crowds pass within a rate per sender, those beyond it are dropped.
TEST_F(ImServerTest, CrowdCreationAndCrowdMessagesAreLimitedPerUser)
{
  // Two crowds per user, and the same burst and rate for crowd messages.
  options.crowdsPerUser = 2;
  options.crowdMessagesPerSecond = 2;
  options.crowdMessageBurst = 4;
  restart();
  const TUserNo x = addUser(10001), y = addUser(10002);
  const TClient a = signIn(x);
  const TClient b = signIn(y);
  sent.clear();
  for (int i = 0; i < 3; ++i) {
    TCmdCreateCrowd create;
    create.Head = a.head();
    create.CrowdName = QStringLiteral("群%1").arg(i);
    send(a, create.Write());
  }
  // The third creation gets no answer and makes no crowd.
  EXPECT_EQ(take(a, TCmdCode::AnsCreateCrowd).size(), 2u);
  ASSERT_EQ(store.crowdsOf(x).size(), 2);
  const TCrowdNo crowd = store.crowdsOf(x).front().id;
  ASSERT_TRUE(store.addCrowdMember(crowd, y));
  const auto crowdChat = [&](int i) {
    TCmdCrowdChat m;
    m.Head = a.head();
    m.NickName = QStringLiteral("nick");
    m.SendTime = QDateTime(QDate(2024, 5, 1), QTime(12, 30));
    m.CrowdID = crowd;
    m.Html = QByteArray::number(i);
    return m.Write();
  };
  for (int i = 0; i < 10; ++i)
    send(a, crowdChat(i));
  // The burst of 4 at once, then 2 after one second.
  EXPECT_EQ(take(b, TCmdCode::CmdCrowdChat).size(), 4u) << "a burst at once";
  now += 1'000;
  for (int i = 0; i < 10; ++i)
    send(a, crowdChat(i));
  EXPECT_EQ(take(b, TCmdCode::CmdCrowdChat).size(), 2u) << "then the rate";
}

TEST_F(ImServerTest, OneSendersRateLimitLeavesOthersAndOfflineReceiversInStep)
{
  // A burst of 3 and a rate of 1 per second.
  options.strangerMessagesPerSecond = 1;
  options.strangerMessageBurst = 3;
  restart();
  const TUserNo x = addUser(10001);
  const TUserNo y = addUser(10002);
  const TUserNo z = addUser(10003);
  const TUserNo offline = addUser(10004);
  const TClient a = signIn(x);
  const TClient b = signIn(y);
  const TClient c = signIn(z);
  sent.clear();
  // One bucket per sender, whoever the strangers are: online or not.
  for (int i = 0; i < 3; ++i)
    send(a, Chat(a, offline, QByteArray::number(i)).Write());
  // The three stored messages used up x's burst, so this one to y is dropped.
  send(a, Chat(a, y, "over the rate").Write());
  EXPECT_TRUE(take(b, TCmdCode::CmdSingleChat).empty());
  EXPECT_EQ(store.offlineFor(offline).size(), 3);
  // c has a bucket of its own.
  send(c, Chat(c, y, "another sender").Write());
  EXPECT_EQ(take(b, TCmdCode::CmdSingleChat).size(), 1u) << "the limit is the sender's own";
  // Becoming a friend lifts the limit once the sender's memory of the receiver is renewed.
  ASSERT_TRUE(store.addFriend(y, x, DefaultGroupNo));
  // 31 s later, with y now listing x, all six messages pass.
  now += 31'000;
  for (int i = 0; i < 6; ++i)
    send(a, Chat(a, y, QByteArray::number(i)).Write());
  EXPECT_EQ(take(b, TCmdCode::CmdSingleChat).size(), 6u);
}

TEST_F(ImServerTest, ReloadedLimitsApplyToTheSessionsThatRun)
{
  options.strangerMessagesPerSecond = 1;
  options.strangerMessageBurst = 2;
  restart();
  const TClient a = signIn(addUser(10001));
  const TClient b = signIn(addUser(10002));
  sent.clear();
  for (int i = 0; i < 4; ++i)
    send(a, Chat(a, b.user, QByteArray::number(i)).Write());
  EXPECT_EQ(take(b, TCmdCode::CmdSingleChat).size(), 2u) << "the burst before the reload";
  TServerOptions reloaded = options;
  reloaded.strangerMessagesPerSecond = 0;  // unlimited
  // setOptions on the running server; the session already signed in gets the new limit without
  // signing in again.
  server->setOptions(reloaded);
  for (int i = 0; i < 4; ++i)
    send(a, Chat(a, b.user, QByteArray::number(i)).Write());
  EXPECT_EQ(take(b, TCmdCode::CmdSingleChat).size(), 4u) << "the same session under the new limit";
}

// The peer link's datagrams, the peer-link relay's rules, what a peer socket believes and from whom, and the small
// text and name helpers of the transfer engine.
#include "GrantsForTests.h"
#include "InProcessPair.h"
#include "MySocket.h"
#include "TransmitFileUnit.h"
#include "uCrypt.h"
#include "uPackPeer.h"
#include "uUdp.h"
#include "zavTransRelay.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

using zav::server::TTransRelay;

namespace {

// Shared by the socket tests and the lossy relay test; an existing application object is reused.
QCoreApplication* App()
{
  static int argc = 1;
  static char name[] = "zav_transfer_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return app;
}

const TUserNo kA{10001}, kB{10002}, kC{10003};

// --- datagram layouts --------------------------------------------------------------------------------------------

TEST(PeerLayouts, EveryKindReadsWhatWasWritten)
{
  // User, local and public endpoints, peer, a 16-byte ticket and an 8-byte cookie: 72 bytes follow
  // the kind byte.
  TPeerRegister reg{kA, {"192.168.1.5", 4000}, {"8.8.4.4", 5000}, kB, QByteArray(16, 't'), QByteArray(8, 'c')};
  const QByteArray rd = reg.Write();
  EXPECT_EQ(rd.size(), 1 + 72);
  EXPECT_EQ(TPeerRegister::Read(rd).value(), reg);
  // 10002 is 0x2712, stored little-endian as 12 27 00 00 at body offset 44, after the user and
  // both endpoints.
  EXPECT_EQ(rd.mid(1 + 44, 4), QByteArray::fromHex("12270000"));  // the peer, 10002
  EXPECT_EQ(rd.mid(1 + 48, 16), reg.Ticket);
  EXPECT_EQ(rd.mid(1 + 64, 8), reg.Cookie);
  const TPeerRegister bare{kA, {}, {}, kB, {}, {}};
  EXPECT_EQ(TPeerRegister::Read(bare.Write()).value(), bare) << "zero ticket and cookie read as none";

  TPeerIntroduce intro{kB, kA, {"1.2.3.4", 1}, {"10.0.0.2", 2}, {"5.6.7.8", 3}};
  EXPECT_EQ(intro.Write().size(), 1 + 68);
  EXPECT_EQ(TPeerIntroduce::Read(intro.Write()).value(), intro);

  TPeerPunch ask{TPeerKind::PunchAsk, kB, kA, {"1.2.3.4", 9}};
  EXPECT_EQ(ask.Write().size(), 1 + 28);
  EXPECT_EQ(TPeerPunch::Read(ask.Write()).value(), ask);

  TPeerPunchReply reply{kB, kA, {"1.2.3.4", 9}, {"10.0.0.2", 77}};
  EXPECT_EQ(reply.Write().size(), 1 + 63);  // the last field never travels
  EXPECT_EQ(TPeerPunchReply::Read(reply.Write()).value(), reply);

  TPeerSpeedProbe probe{123456, 42};
  EXPECT_EQ(probe.Write().size(), 1 + 108);
  EXPECT_EQ(TPeerSpeedProbe::Read(probe.Write()).value(), probe);

  TPeerRequest req{kA, "10001_10002_AB_1", 19500, 19500, 39000, 2, {"1.2.3.4", 5}, 777};
  EXPECT_EQ(req.Write().size(), 1 + 136);
  EXPECT_EQ(TPeerRequest::Read(req.Write()).value(), req);

  // A block carrying 1300 data bytes, the most the reader accepts, fills 1448 bytes after the kind
  // byte.
  TPeerBlock block{kB, "k", 0, 19500, 1300, QByteArray(1300, 'x'), MD5Raw(QByteArray(1300, 'x')), 1, {"1.2.3.4", 5}};
  const QByteArray bd = block.Write();
  EXPECT_EQ(bd.size(), 1 + 1448);
  EXPECT_EQ(TPeerBlock::Read(bd).value(), block);
  // Only the forward endpoint is read, without reading the whole block.
  EXPECT_EQ(PeerForwardOf(bd).value(), block.Forward);

  TPeerHead data;
  data.Kind = TPeerKind::Data;
  data.Payload = "frame";
  data.DataLength = 5;
  data.TotalLength = 5;
  data.Forward = {"9.9.9.9", 99};
  EXPECT_EQ(data.Write().size(), 1 + 56 + 5 + 1);
  EXPECT_EQ(TPeerHead::Read(data.Write()).value(), data);
}

TEST(PeerLayouts, MalformedDatagramsAreRefused)
{
  // The body's data length field sits at offsets 104 to 107, little-endian.
  TPeerBlock block{kB, "k", 0, 19500, 0, QByteArray(10, 'x'), {}, 1, {}};
  QByteArray longData = block.Write();
  // 0x0515 = 1301, one more than a block may carry.
  longData[1 + 104] = char(0x15);  // data length 1301
  longData[1 + 105] = char(0x05);
  EXPECT_FALSE(TPeerBlock::Read(longData));
  QByteArray negative = block.Write();
  // Setting the top bit of the field's last byte makes the length negative.
  negative[1 + 107] = char(0x80);
  EXPECT_FALSE(TPeerBlock::Read(negative));
  // A datagram one byte short is refused too.
  EXPECT_FALSE(TPeerBlock::Read(block.Write().chopped(1)));

  TPeerHead data;
  data.Kind = TPeerKind::Data;
  data.Payload = "abc";
  QByteArray over = data.Write();
  over[1 + 16] = char(100);  // claims more than the datagram carries
  EXPECT_FALSE(TPeerHead::Read(over));

  // A reader checks the kind byte, so a datagram of another kind never reads as a registration.
  EXPECT_FALSE(TPeerRegister::Read(TPeerIntroduce{}.Write()));  // another kind
  EXPECT_FALSE(TPeerRegister::Read(QByteArray(1, char(0xAB))));
  EXPECT_FALSE(PeerForwardOf(QByteArray(100, char(0x98))));
  EXPECT_FALSE(StripRelayTag("zavio"));
  EXPECT_FALSE(StripRelayTag("zavix\xAB"));
}

// --- relay -------------------------------------------------------------------------------------------------------

struct TSent {
  // One datagram the relay sent, and the address it went to.
  qint32 ip;
  quint16 port;
  QByteArray data;
};

class RelayTest : public ::testing::Test {
protected:
  // The relay holds on to grants, the clock and the sent list, so grants, now and sent are
  // declared before relay and are built first.
  RelayTest()
      : relay(
            grants,
            [this](qint32 ip, quint16 port, QByteArrayView d) {
              sent.push_back({ip, port, d.toByteArray()});
            },
            [this] { return now; }, Limits())
  {
    // A, B and C are signed in, but only A and B are linked by an accepted offer.
    SignInForRelays(grants, {kA, kB, kC});
    LinkForRelays(grants, kA, kB);
  }
  static TTransRelay::TLimits Limits()
  {
    TTransRelay::TLimits l;
    // Small enough to reach in a test: three registrations per user, a hundred forwarded datagrams
    // per second.
    l.maxPerUser = 3;
    l.datagramsPerSecond = 100;
    return l;
  }
  // Feeds a tagged datagram; what the relay sent in answer (none: dropped or nothing to send).
  std::vector<TSent> In(qint32 ip, quint16 port, const QByteArray& direct)
  {
    // Cleared first, so the result holds only what answers this datagram.
    sent.clear();
    const QByteArray tagged = WithRelayTag(direct);
    relay.onDatagram(ip, port, tagged);
    for (const TSent& s : sent)
      EXPECT_LE(s.data.size(), tagged.size()) << "never more bytes out than in";
    return sent;
  }
  // A registration of the user's socket for the peer (A's for B, anyone else's for A unless named), with the user's
  // ticket; its cookie from the relay's answer when there was one.
  static TPeerRegister RegisterOf(TUserNo user, TUserNo peer = {})
  {
    TPeerRegister r;
    r.User = user;
    // Default peer: B for A, A for anyone else.
    r.Peer = peer.value ? peer : (user == kA ? kB : kA);
    r.Ticket = TestTicket(user);
    return r;
  }
  // Registers as a socket does: the answer brings the cookie, the registration with it is recorded.
  void Register(qint32 ip, quint16 port, TUserNo user, TUserNo peer = {})
  {
    TPeerRegister r = RegisterOf(user, peer);
    // The first send is answered with a cookie but not recorded; only the second one, carrying
    // that cookie, registers the socket, and each gets exactly one answer.
    const auto first = In(ip, port, r.Write());
    ASSERT_EQ(first.size(), 1u);
    r.Cookie = TPeerRegister::Read(first[0].data).value().Cookie;
    ASSERT_EQ(In(ip, port, r.Write()).size(), 1u);
  }
  // A block for B whose forward endpoint names where the relay should pass it on.
  static TPeerBlock BlockTo(const QString& addr, int port)
  {
    TPeerBlock b;
    b.Receiver = kB;
    b.Data = "data";
    b.Forward = {addr, port};
    return b;
  }

  const qint32 ipA = HostToIP("203.0.113.1"), ipB = HostToIP("198.51.100.7"), ipX = HostToIP("192.0.2.66");
  // Milliseconds: adding 1000 moves the rate budget on by one second.
  qint64 now = 1'000'000;
  std::vector<TSent> sent;
  zav::server::TRelayGrants grants;
  TTransRelay relay;
};

TEST_F(RelayTest, RegistrationIsAnsweredWithTheSourceEndpoint)
{
  TPeerRegister r = RegisterOf(kA);
  r.Local = {"10.0.0.2", 3333};
  const auto out = In(ipA, 40001, r.Write());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ip, ipA);
  EXPECT_EQ(out[0].port, 40001);
  const auto answer = TPeerRegister::Read(out[0].data);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->User, kA);
  EXPECT_EQ(answer->Local, r.Local);
  EXPECT_EQ(answer->Public, (TPeerEndpoint{"203.0.113.1", 40001}));
  EXPECT_EQ(answer->Peer, kB);
  EXPECT_TRUE(answer->Ticket.isEmpty());
  EXPECT_EQ(answer->Cookie.size(), 8);
  EXPECT_EQ(relay.registrations(), 0) << "recorded only once the cookie comes back";
  r.Cookie = answer->Cookie;
  EXPECT_EQ(In(ipA, 40001, r.Write()).size(), 1u);
  EXPECT_EQ(relay.registrations(), 1);
  // A second port of the same address is answered with a fresh cookie; nothing is recorded until
  // that cookie comes back.
  EXPECT_TRUE(In(ipA, 40002, r.Write()).size() == 1u) << "another source gets its own cookie";
  EXPECT_EQ(relay.registrations(), 1);
}

// A third party who knows user numbers: without the user's ticket it is not answered at all; with a ticket of its
// own it is still never joined to users who did not agree to a link with it.
TEST_F(RelayTest, AUserNumberAloneProvesNothing)
{
  // Each claim names A with a wrong ticket; none gets even an answer, so no cookie is handed out.
  const std::pair<const char*, TPeerRegister> claims[] = {
      {"no ticket", {kA, {}, {}, kB, {}, {}}},
      {"a made-up ticket", {kA, {}, {}, kB, QByteArray(16, 'x'), {}}},
      {"its own ticket under another number", {kA, {}, {}, kB, TestTicket(kC), {}}},
      {"a ticket of an earlier session", {kA, {}, {}, kB, RelayTicket(TSessionId(7), 7, kA), {}}},
  };
  for (const auto& [what, r] : claims)
    EXPECT_TRUE(In(ipX, 7, r.Write()).empty()) << what;
  EXPECT_EQ(relay.registrations(), 0);

  // C, signed in, registers for A and for B: neither took an offer of C's, so nothing of C's reaches them.
  Register(ipA, 5000, kA);
  Register(ipB, 6000, kB);
  // C registers from two ports of ipX, 7000 for A and 7001 for B; its own valid ticket makes these
  // registrations stand.
  Register(ipX, 7000, kC, kA);
  Register(ipX, 7001, kC, kB);
  TPeerBlock forged = BlockTo("198.51.100.7", 6000);
  forged.Receiver = kB;
  // C's registration stands, but no grant links C and B, so the block is dropped.
  EXPECT_TRUE(In(ipX, 7001, forged.Write()).empty()) << "a block to B";
  EXPECT_TRUE(In(ipX, 7000, TPeerIntroduce{kA, kC, {"203.0.113.1", 5000}, {}, {"192.0.2.66", 7000}}.Write()).empty())
      << "an introduction to A";
  // Naming B as the sender from C's socket is refused as well.
  EXPECT_TRUE(In(ipX, 7000, TPeerIntroduce{kA, kB, {"203.0.113.1", 5000}, {}, {}}.Write()).empty())
      << "an introduction to A in B's name";
  // B accepts a file of C's: C reaches B's socket made for C, never the one made for A.
  LinkForRelays(grants, kC, kB);
  // B's new socket 6001 is registered for C, while 6000 stays registered for A.
  Register(ipB, 6001, kB, kC);
  forged.Forward = {"198.51.100.7", 6000};
  EXPECT_TRUE(In(ipX, 7001, forged.Write()).empty()) << "B's socket for A";
  forged.Forward = {"198.51.100.7", 6001};
  // Now forwarded, but to 6001 only.
  EXPECT_EQ(In(ipX, 7001, forged.Write()).size(), 1u) << "B's socket for C";
  // The link ends with a session.
  grants.sessionEnded(kC, TSessionId{});
  now += 1000;
  EXPECT_TRUE(In(ipX, 7001, forged.Write()).empty()) << "C signed out";
}

TEST_F(RelayTest, AnOfferWithoutAnAcceptingAnswerLinksNobody)
{
  zav::server::TRelayGrants other;
  SignInForRelays(other, {kA, kC});
  TCmdFileRequest offer;
  offer.Receiver = kC;
  offer.Sender = kA;
  other.carried(kA, kC, offer);
  EXPECT_FALSE(other.linked(kA, kC)) << "offered only";
  TCmdFileAnswer answer;
  answer.FileSender = kA;
  other.carried(kC, kA, answer);
  // Accept is still false, so this is a refusal, and it settles that offer.
  EXPECT_FALSE(other.linked(kA, kC)) << "refused";
  answer.Accept = true;
  other.carried(kC, kA, answer);
  // The refused offer has already been answered, so this accept answers nothing.
  EXPECT_FALSE(other.linked(kA, kC)) << "an answer to no offer";
  other.carried(kA, kC, offer);
  other.carried(kA, kC, answer);
  // An answer counts only when it comes from the offer's receiver.
  EXPECT_FALSE(other.linked(kA, kC)) << "the offerer answering its own offer";
  other.carried(kC, kA, answer);
  // A fresh offer followed by C's accept finally links them.
  EXPECT_TRUE(other.linked(kA, kC));
}

TEST_F(RelayTest, ForwardsOnlyBetweenRegisteredEndpoints)
{
  // The source has no registration, so nothing is forwarded.
  EXPECT_TRUE(In(ipX, 5, BlockTo("198.51.100.7", 6000).Write()).empty()) << "unregistered source";
  Register(ipA, 5000, kA);
  EXPECT_TRUE(In(ipA, 5000, BlockTo("198.51.100.7", 6000).Write()).empty()) << "unregistered target";
  // A loopback endpoint that nobody registered is no target either.
  EXPECT_TRUE(In(ipA, 5000, BlockTo("127.0.0.1", 53).Write()).empty());
  Register(ipB, 6000, kB);
  const auto out = In(ipA, 5000, BlockTo("198.51.100.7", 6000).Write());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ip, ipB);
  EXPECT_EQ(out[0].port, 6000);
  // The forwarded bytes are the block as written, without the relay tag that In added.
  EXPECT_EQ(out[0].data, BlockTo("198.51.100.7", 6000).Write());  // direct form, no tag
  EXPECT_TRUE(In(ipA, 5000, BlockTo("203.0.113.1", 5000).Write()).empty()) << "no loop back to the source";
  // A speed probe from a registered source is answered with one datagram.
  EXPECT_TRUE(In(ipA, 5000, TPeerSpeedProbe{1, 2}.Write()).size() == 1u);
  EXPECT_TRUE(In(ipX, 9, TPeerSpeedProbe{1, 2}.Write()).empty()) << "no echo for strangers";
}

TEST_F(RelayTest, IntroductionsGoToThePeerAndMustNameTheSender)
{
  Register(ipA, 5000, kA);
  Register(ipB, 6000, kB);
  Register(ipB, 6001, kB);  // a second socket of B, the newest
  TPeerIntroduce intro{kB, kA, {"198.51.100.7", 6000}, {}, {}};
  auto out = In(ipA, 5000, intro.Write());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].port, 6000) << "the address named in the body wins";
  intro.PeerPublic = {};
  out = In(ipA, 5000, intro.Write());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].port, 6001) << "else the newest registration";
  intro.Own = kC;
  EXPECT_TRUE(In(ipA, 5000, intro.Write()).empty()) << "claims to be somebody else";
  // Sent by A for B, naming A's public endpoint.
  TPeerPunchReply reply{kB, kA, {}, {"203.0.113.1", 5000}};
  out = In(ipA, 5000, reply.Write());
  ASSERT_EQ(out.size(), 1u);
  // Only the travelling part of the reply is passed on.
  EXPECT_EQ(out[0].data.size(), 1 + TPeerPunchReply::SentSize);
  EXPECT_TRUE(In(ipA, 5000, TPeerIntroduce{kC, kA, {}, {}, {}}.Write()).empty()) << "C is not registered";
}

TEST(RelayGrants, OnlyTheLiveSessionProvesAndEndsItsGrants)
{
  zav::server::TRelayGrants g;
  // Session ids and net keys differ per user, so their tickets can be told apart.
  g.sessionStarted(kA, TSessionId(1), 11);
  g.sessionStarted(kB, TSessionId(2), 22);
  LinkForRelays(g, kA, kB);
  ASSERT_TRUE(g.linked(kB, kA));
  // Ending a session that is not the live one changes nothing.
  g.sessionEnded(kA, TSessionId(9));  // an older session of A's, gone before
  EXPECT_TRUE(g.linked(kA, kB));
  EXPECT_TRUE(g.proves(kA, RelayTicket(TSessionId(1), 11, kA)));
  // Same session, other net key: not proved.
  EXPECT_FALSE(g.proves(kA, RelayTicket(TSessionId(1), 12, kA)));
  EXPECT_FALSE(g.proves(kB, RelayTicket(TSessionId(1), 11, kA))) << "A's ticket for B";
  // A new session of A replaces the old one, so the old ticket stops proving.
  g.sessionStarted(kA, TSessionId(3), 33);  // A signs in anew
  EXPECT_FALSE(g.proves(kA, RelayTicket(TSessionId(1), 11, kA)));
  // Ending the live session removes A's link and its ticket together.
  g.sessionEnded(kA, TSessionId(3));
  EXPECT_FALSE(g.linked(kA, kB));
  EXPECT_FALSE(g.proves(kA, RelayTicket(TSessionId(3), 33, kA)));
}

// Two offers between the same users wait for their own answers: refusing the first leaves the second to link them.
TEST(RelayGrants, EachOfferWaitsForItsOwnAnswer)
{
  zav::server::TRelayGrants g;
  SignInForRelays(g, {kA, kB});
  // Two offers from A to B, both waiting for an answer.
  g.carried(kA, kB, TCmdFileRequest{});
  g.carried(kA, kB, TCmdFileRequest{});
  TCmdFileAnswer no;
  no.Accept = false;
  // This refusal answers the first offer only.
  g.carried(kB, kA, no);
  EXPECT_FALSE(g.linked(kA, kB));
  TCmdFileAnswer yes;
  yes.Accept = true;
  // The accept answers the second offer, which links them.
  g.carried(kB, kA, yes);
  EXPECT_TRUE(g.linked(kA, kB));

  // One offer is answered once: a later accepting answer to a refused offer links nobody.
  zav::server::TRelayGrants once;
  SignInForRelays(once, {kA, kB});
  once.carried(kA, kB, TCmdFileRequest{});
  once.carried(kB, kA, no);
  once.carried(kB, kA, yes);
  // The only offer was already refused, so the late accept finds nothing to answer.
  EXPECT_FALSE(once.linked(kA, kB));
}

TEST_F(RelayTest, LimitsPerSourceAndExpiry)
{
  // Ports 1 to 3 of ipA fill A's three registrations.
  for (int port = 1; port <= 3; ++port)
    Register(ipA, quint16(port), kA);
  TPeerRegister fourth = RegisterOf(kA);
  const auto first = In(ipA, 4, fourth.Write());
  ASSERT_EQ(first.size(), 1u);
  fourth.Cookie = TPeerRegister::Read(first[0].data).value().Cookie;
  // The fourth source is answered with a cookie, but recording it would exceed maxPerUser, so its
  // second datagram gets nothing.
  EXPECT_TRUE(In(ipA, 4, fourth.Write()).empty()) << "registrations per user";
  Register(ipB, 6000, kB);
  int forwarded = 0;
  // All 250 arrive at the same now, so only the 100 in one second's budget pass.
  for (int i = 0; i < 250; ++i)
    forwarded += int(In(ipA, 1, BlockTo("198.51.100.7", 6000).Write()).size());
  EXPECT_EQ(forwarded, 100) << "one second's budget";
  now += 1000;
  // One second later the budget starts again.
  EXPECT_EQ(In(ipA, 1, BlockTo("198.51.100.7", 6000).Write()).size(), 1u);
  // 121 seconds after the last datagram, the sweep drops every registration, B's included.
  now += 121'000;
  relay.sweep();
  EXPECT_EQ(relay.registrations(), 0);
  // With its registration gone, ipA:1 is a stranger again.
  EXPECT_TRUE(In(ipA, 1, BlockTo("198.51.100.7", 6000).Write()).empty());
}

TEST_F(RelayTest, UntaggedAndUnknownDatagramsAreDropped)
{
  Register(ipA, 5000, kA);
  sent.clear();
  // A datagram without the relay tag is dropped even from a registered source.
  relay.onDatagram(ipA, 5000, TPeerSpeedProbe{}.Write());  // no tag
  EXPECT_TRUE(sent.empty());
  // An unknown kind byte behind the tag.
  EXPECT_TRUE(In(ipA, 5000, QByteArray(10, char(0x9E))).empty());
  // A bare KeepAlive gets no answer.
  EXPECT_TRUE(In(ipA, 5000, QByteArray(1, char(TPeerKind::KeepAlive))).empty());
}

// --- the peer socket against a relay played by the test ----------------------------------------------------------

class FakeRelay {
public:
  FakeRelay()
  {
    // Runs on the UDP receive thread, so the inbox is locked and any waiter is woken.
    udp.SetOnRecv([this](int32_t ip, uint16_t port, int32_t len, const char* data) {
      const std::lock_guard g(lock);
      inbox.push_back({ip, port, QByteArray(data, len)});
      arrived.notify_all();
    });
    // Port 0 lets the system pick a free port, read back with Port().
    udp.SetLocalPort(0);
    udp.Socket().SetLocalAddress(HostToIP("127.0.0.1"));
    udp.SetActive(true);
  }
  ~FakeRelay() { udp.SetActive(false); }
  quint16 Port() const { return udp.BoundPort(); }
  // The next datagram of the kind (tag removed; tagged false: one sent without the tag), waiting up to a second.
  std::optional<TSent> Next(TPeerKind kind, bool tagged = true)
  {
    // Waits up to one second, processing Qt events in between, because the socket under test does
    // its work on this thread.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);  // the socket's timers and queued steps
      std::unique_lock l(lock);
      for (auto it = inbox.begin(); it != inbox.end(); ++it) {
        // An entry that is empty, or that fails to strip when a tag is expected, is skipped.
        const auto direct = tagged ? StripRelayTag(it->data) : std::optional<QByteArrayView>(it->data);
        if (direct && !direct->isEmpty() && quint8((*direct)[0]) == quint8(kind)) {
          TSent found{it->ip, it->port, direct->toByteArray()};
          // Only the first match is taken; other datagrams stay for later calls.
          inbox.erase(it);
          return found;
        }
      }
      // Wakes on a new datagram or after 5 ms.
      arrived.wait_for(l, std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  void Send(quint16 port, const QByteArray& d) { udp.Send(HostToIP("127.0.0.1"), port, int32_t(d.size()), d.data()); }

  TUDP udp;
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<TSent> inbox;
};

// Runs events until pred holds or ms pass, and returns pred's final value.
bool Spin(const std::function<bool()>& pred, int ms = 1000)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred() && std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

class PeerSocketTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { App(); }
  void SetUp() override
  {
    // A's socket for B, whose relay is the fake one on loopback.
    socket = std::make_unique<TMySocket>(kA, relay.Port(), HostToIP("127.0.0.1"), kB);
    socket->SetTicket(QByteArray(16, 't'));
    socket->OnBlock = [this](const TPeerBlock&) { ++blocks; };
    socket->Open();
    const auto reg = relay.Next(TPeerKind::Register);
    ASSERT_TRUE(reg);
    auto answer = TPeerRegister::Read(reg->data).value();
    EXPECT_EQ(answer.User, kA);
    EXPECT_EQ(answer.Peer, kB);
    // The first registration carries the ticket and no cookie.
    EXPECT_EQ(answer.Ticket, QByteArray(16, 't'));
    EXPECT_TRUE(answer.Cookie.isEmpty());
    // The test answers as a relay would: the public endpoint it saw, no ticket, and an eight-byte
    // cookie.
    answer.Public = {"127.0.0.1", reg->port};
    answer.Ticket.clear();
    answer.Cookie = "cookie!!";
    relay.Send(reg->port, answer.Write());
    // Not registered before the relay has its cookie back.
    const auto again = relay.Next(TPeerKind::Register);
    ASSERT_TRUE(again);
    EXPECT_EQ(TPeerRegister::Read(again->data).value().Cookie, answer.Cookie);
    // The socket repeats its registration with the cookie, but counts as registered only once that
    // is answered.
    EXPECT_FALSE(socket->Registered());
    relay.Send(reg->port, answer.Write());
    // The second answer completes the registration.
    ASSERT_TRUE(Spin([&] { return socket->Registered(); }));
    EXPECT_EQ(socket->OwnPublic(), answer.Public);
    EXPECT_NE(socket->OwnLocal().Addr, QString());
  }

  FakeRelay relay;
  FakeRelay peer;  // the peer's own socket, punched at
  std::unique_ptr<TMySocket> socket;
  std::atomic<int> blocks{0};  // set before the socket opens: the receive thread reads the event
};

TEST_F(PeerSocketTest, SwitchesOnlyToAnAddressItPunched)
{
  const TPeerEndpoint peerAt{"127.0.0.1", peer.Port()};
  socket->SetPeerAddrs(peerAt, peerAt);
  const quint16 port = socket->LocalPort();

  // A report of a punch at an address never punched, from the relay: ignored.
  relay.Send(port, TPeerPunchReply{kA, kB, {}, {"127.0.0.1", 9}}.Write());
  // A report of the right address, but not from the relay: ignored.
  peer.Send(port, TPeerPunchReply{kA, kB, {}, peerAt}.Write());
  // Only lets 200 ms of events run.
  Spin([] { return false; }, 200);
  EXPECT_FALSE(socket->Direct());

  // The punch goes straight to the peer without a tag; the introduction and the punch request go
  // through the relay.
  socket->StartPunch();
  const auto punch = peer.Next(TPeerKind::Punch, false);
  ASSERT_TRUE(punch);
  // The punch names the endpoint it tried.
  EXPECT_EQ(TPeerPunch::Read(punch->data)->Tried, peerAt);
  EXPECT_TRUE(relay.Next(TPeerKind::Introduce));
  EXPECT_TRUE(relay.Next(TPeerKind::PunchAsk));
  // Naming another user: ignored.
  relay.Send(port, TPeerPunchReply{kA, kC, {}, peerAt}.Write());
  Spin([] { return false; }, 100);
  EXPECT_FALSE(socket->Direct());
  relay.Send(port, TPeerPunchReply{kA, kB, {}, peerAt}.Write());
  // The right user and the punched endpoint, from the relay: the socket goes direct.
  ASSERT_TRUE(Spin([&] { return socket->Direct(); }));
  EXPECT_EQ(socket->PeerDirect(), peerAt);
}

TEST_F(PeerSocketTest, DataOnlyFromTheRelayOrThePeer)
{
  socket->SetPeerAddrs({"127.0.0.1", peer.Port()}, {"127.0.0.1", peer.Port()});
  TPeerBlock b;
  b.Receiver = kA;
  b.Data = "block";
  b.Digest = MD5Raw(b.Data);
  FakeRelay stranger;
  stranger.Send(socket->LocalPort(), b.Write());
  relay.Send(socket->LocalPort(), b.Write());
  peer.Send(socket->LocalPort(), b.Write());
  TPeerBlock damaged = b;
  damaged.Data = "blocK";  // from the peer, but not what its digest vouches for
  peer.Send(socket->LocalPort(), damaged.Write());
  b.Receiver = kC;
  relay.Send(socket->LocalPort(), b.Write());
  // Of the five blocks, only the intact ones for A from the relay and from the peer count.
  ASSERT_TRUE(Spin([&] { return blocks.load() >= 2; }));
  // Waits a little longer, so that a late third block would be seen.
  Spin([] { return false; }, 100);
  EXPECT_EQ(blocks.load(), 2);
}

TEST_F(PeerSocketTest, IntroductionsArePunchedOnlyAfterAcceptanceAndOnlyForTheGivenEndpoint)
{
  const TPeerEndpoint peerAt{"127.0.0.1", peer.Port()};
  FakeRelay stranger;
  const TPeerEndpoint strangerAt{"127.0.0.1", stranger.Port()};
  socket->SetPeerAddrs(peerAt, peerAt);
  const quint16 port = socket->LocalPort();
  const TPeerIntroduce introductions[] = {
      {kA, kB, {}, peerAt, peerAt},          // before the user accepted
      {kA, kC, {}, strangerAt, strangerAt},  // naming another user
      {kA, kB, {}, strangerAt, strangerAt},  // naming an endpoint the offer did not give
  };
  relay.Send(port, introductions[0].Write());
  EXPECT_FALSE(peer.Next(TPeerKind::Punch, false)) << "punched before the user accepted";
  relay.Send(port, TPeerPunch{TPeerKind::PunchAsk, kA, kB, peerAt}.Write());
  EXPECT_FALSE(peer.Next(TPeerKind::Punch, false)) << "punched on request before the user accepted";

  socket->StartPunch();
  EXPECT_TRUE(peer.Next(TPeerKind::Punch, false));
  EXPECT_TRUE(relay.Next(TPeerKind::Introduce));
  EXPECT_TRUE(relay.Next(TPeerKind::PunchAsk));
  // Drains the punches StartPunch sent, so the next wait sees only what the introductions cause.
  while (peer.Next(TPeerKind::Punch, false)) {
  }
  for (const TPeerIntroduce& intro : introductions)
    relay.Send(port, intro.Write());
  // Only the introduction of the given endpoint makes the socket punch, and only there.
  EXPECT_TRUE(peer.Next(TPeerKind::Punch, false));
  EXPECT_FALSE(stranger.Next(TPeerKind::Punch, false));
  // No punch reply came, so there is still no direct path.
  EXPECT_EQ(socket->PeerDirect(), TPeerEndpoint{});
}

TEST(PeerSpeed, TextFollowsTheUnits)
{
  // A zero speed gives empty text.
  EXPECT_EQ(TMySocket::SpeedText(0), QString());
  // The expectations fit units of 1024: 1000 stays in bps, 179200 = 175 × 1024 shows as 175Kbps,
  // and 1792000 / 1048576 ≈ 1.71 shows rounded as 2Mbps.
  EXPECT_EQ(TMySocket::SpeedText(1000), QStringLiteral("1000bps"));
  EXPECT_EQ(TMySocket::SpeedText(179200), QStringLiteral("175Kbps"));
  EXPECT_EQ(TMySocket::SpeedText(1792000), QStringLiteral("2Mbps"));
}

// --- a relay that loses datagrams --------------------------------------------------------------------------------

// Two transfer lists in this process, their signalling handed over directly, their data through a relay that drops
// a tenth of what it would send and damages the data of one block in twenty, at random.
TEST(LossyRelay, FileArrivesIntactThroughLossAndDamage)
{
  App();
  QTemporaryDir dir;
  TUDP udp;
  std::mt19937 random(12345);
  std::mutex randomLock;
  zav::server::TRelayGrants grants;
  SignInForRelays(grants, {kA, kB});
  // The relay's send hook drops a tenth of the datagrams and damages one block in twenty before
  // the real send.
  TTransRelay relay(grants,
                    [&](qint32 ip, quint16 port, QByteArrayView d) {
                      QByteArray out = d.toByteArray();
                      {
                        // The hook runs on the UDP receive thread, because onDatagram is called
                        // from the receive callback; the lock keeps the generator to one caller at
                        // a time.
                        const std::lock_guard g(randomLock);
                        if (random() % 10 == 0) {
                          return;
                        }
                        if (quint8(out[0]) == quint8(TPeerKind::Block) && out.size() > 200 && random() % 20 == 0) {
                          out[150] = char(out[150] ^ 0x01);  // inside the data: the digest no longer matches
                        }
                      }
                      udp.Send(ip, port, int32_t(out.size()), out.constData());
                    },
                    {});
  // Every datagram the socket receives goes to the relay, and the relay's answers leave through
  // the same socket.
  udp.SetOnRecv([&](int32_t ip, uint16_t port, int32_t len, const char* data) {
    relay.onDatagram(ip, port, QByteArrayView(data, len));
  });
  udp.Socket().SetLocalAddress(HostToIP("127.0.0.1"));
  udp.SetActive(true);

  std::unique_ptr<TTransmitFileManage> a, b;
  // Each list's offers and answers are also carried to the grants, which is what links A and B for
  // the relay.
  const auto env = [&](TUserNo own, std::unique_ptr<TTransmitFileManage>* peer, const QString& home) {
    TTransferEnv e = InProcessEnv(own, peer, home, udp.BoundPort(),
                                  [&grants](TUserNo from, const QByteArray& p) { CarryToGrants(grants, from, p); });
    // Punching is switched off in the socket periods, leaving the relay as the path the data
    // takes.
    e.socketPeriods.punch = false;
    return e;
  };
  // a gets a pointer to b before b exists; that pointer is read only when a queued packet is
  // delivered, by which time b is set.
  a = std::make_unique<TTransmitFileManage>(env(kA, &b, dir.filePath("a")));
  b = std::make_unique<TTransmitFileManage>(env(kB, &a, dir.filePath("b")));
  // At most 1300 bytes per block, 700000 bytes take at least 539 blocks, so losses and damage are
  // all but certain.
  QByteArray content(700'000, Qt::Uninitialized);
  std::mt19937 fill(678);  // the relay's generator belongs to its receive thread now
  for (char& c : content) {
    c = char(fill());
  }
  {
    QFile f(dir.filePath("lossy.bin"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
  }
  QObject::connect(b.get(), &TTransmitFileManage::offerArrived,
                   [&](const TFileOffer& o) { b->Accept(o.key, dir.filePath("got.bin"), false, nullptr); });
  std::optional<TFileOutcome> sent, got;
  QObject::connect(a.get(), &TTransmitFileManage::ended, [&](const QString&, TFileOutcome o) { sent = o; });
  QObject::connect(b.get(), &TTransmitFileManage::ended, [&](const QString&, TFileOutcome o) { got = o; });
  QString error;
  ASSERT_FALSE(a->Offer(kB, dir.filePath("lossy.bin"), false, &error).isEmpty()) << error.toStdString();
  // The offer's own signalling is not lost; the peer link's registrations, requests and blocks are.
  ASSERT_TRUE(Spin([&] { return sent && got; }, 60'000));
  EXPECT_EQ(*got, TFileOutcome::Completed);
  EXPECT_EQ(*sent, TFileOutcome::Completed);
  QFile f(dir.filePath("got.bin"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll() == content);
  // The lists go first, then the socket stops: relay is declared after udp and destroyed before
  // it, so the receive callback must stop before the scope ends.
  a.reset();
  b.reset();
  udp.SetActive(false);
}

// --- names and texts ---------------------------------------------------------------------------------------------

TEST(TransferNames, RemoteNamesBecomeSafeBaseNames)
{
  // Folders are stripped, leading dots and spaces go, device names such as NUL and COM1 get a
  // leading underscore, control and reserved characters are removed, an empty result becomes
  // "file", and the length is cut to 100.
  const std::pair<QString, QString> cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Windows\\evil.dll", "evil.dll"},
      {"..", "file"},
      {"", "file"},
      {".bashrc", "bashrc"},
      {"  .. x. ", "x"},
      {"NUL", "_NUL"},
      {"com1.txt", "_com1.txt"},
      {"lpt9", "_lpt9"},
      {"console.txt", "console.txt"},
      {"a\x01\nb<>:\"|?*.txt", "ab.txt"},
      {"文件.doc", "文件.doc"},
      {QString(300, 'a'), QString(100, 'a')},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(SafeFileName(in), out) << in.toStdString();
}

TEST(TransferNames, FileIdsAreUpperHexOfNameAndSize)
{
  const QString id = FileIdOf(QStringLiteral("a.txt"), 19501);
  // The id is the upper-hex MD5 of the name followed by the decimal size, here "a.txt19501".
  EXPECT_EQ(id, MD5HexUpper("a.txt19501"));
  EXPECT_TRUE(IsFileId(id));
  EXPECT_FALSE(IsFileId(id.toLower()));
  // Lowercase and a 31-character prefix are refused, as is a path.
  EXPECT_FALSE(IsFileId(id.left(31)));
  EXPECT_FALSE(IsFileId("../../../../../../../../../../a"));
}

TEST(TransferProgress, TextOfAmountsAndSpeed)
{
  // Amounts are in 1024-byte K, cut down rather than rounded: 1500 left is 1.46 K, shown as 1 K;
  // 987655 left is 964.5 K, shown as 964. With 0 and 1000 as the last two arguments, the speed
  // equals the amount done.
  EXPECT_EQ(FileProgressText(500, 2000, 0, 1000), QStringLiteral("已传输 500 字节，剩余 1 K，速度 500字节/秒"));
  EXPECT_EQ(FileProgressText(12345, 1'000'000, 0, 1000), QStringLiteral("已传输 12 K，剩余 964 K，速度 12K/秒"));
  // 1234500 bytes is 1205.6 K, shown as 1205, and as a speed 1.18 M, shown with one decimal as
  // 1.2M.
  EXPECT_EQ(FileProgressText(1'234'500, 2'000'000, 0, 1000), QStringLiteral("已传输 1205 K，剩余 747 K，速度 1.2M/秒"));
  // With zero for both last arguments the speed shows as 0.
  EXPECT_EQ(FileProgressText(0, 10, 0, 0), QStringLiteral("已传输 0 字节，剩余 10 字节，速度 0字节/秒"));
}

}  // namespace

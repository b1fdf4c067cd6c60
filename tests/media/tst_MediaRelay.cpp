// The media relay transport and the relay in zavserver, on a network inside the test whose losses the test
// chooses: the socket's sequence, loss and resend rules, then one sender and three viewers through the relay.
#include "RelayOnNet.h"
#include "uBufferUdp.h"
#include "zavMediaRelay.h"
#include "zavRecvUDP.h"
#include "zavSendUDP.h"
#include "zavTestSupport.h"

#include <QCoreApplication>

#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace {

// Registers a global environment that provides a QCoreApplication for every test in this file. The
// pointer is kept only so that the registration runs during static initialisation.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QCoreApplication>);

using namespace zavRelay;
using zav::server::TMediaRelay;

// The header is filled with the sequence, the payload length and the channel, and then the payload
// is appended. Because the length is written into the header, chopping a byte off the result makes
// the two disagree, which one sorting case relies on.
QByteArray MakePack(quint32 seq, int channel, const QByteArray& payload)
{
  QByteArray d(MediaHeadSize, '\0');
  TMediaPackHead{seq, quint16(payload.size()), quint8(channel)}.Write(d.data());
  return d + payload;
}

// --- The relay's login and subscription layouts ------------------------------------------------------------------

TEST(RelayLayouts, LoginsAndSubscriptionsCarryTheProofWhereTheyShould)
{
  const QByteArray ticket(16, 't'), cookie(8, 'c');
  const TCmdTransLogin login{CmdTransRecvLogin, "key", TUserNo(10001), TUserNo(10002), ticket};
  // The login has the same fixed size as the viewer's answer. A reply to a forged login is
  // therefore never larger than the login itself, which the rate-limit test checks datagram by
  // datagram.
  const QByteArray l = login.Write();
  ASSERT_EQ(l.size(), 218) << "as long as the viewer's answer";
  EXPECT_EQ(l.size(), TAnsTransRecvLogin{}.Write().size());
  EXPECT_EQ(l.mid(0, 4), QByteArray::fromHex("dd050000"));   // 1501
  EXPECT_EQ(l.mid(25, 4), QByteArray::fromHex("11270000"));  // watched 10001
  EXPECT_EQ(l.mid(29, 4), QByteArray::fromHex("12270000"));  // the viewer 10002
  EXPECT_EQ(l.mid(33, 16), ticket);
  // Everything after the ticket is zero padding.
  EXPECT_EQ(l.mid(49), QByteArray(218 - 49, '\0'));
  EXPECT_EQ(TCmdTransLogin::Read(l).value(), login);
  // A 33-byte prefix ends just before the ticket and must be rejected.
  EXPECT_FALSE(TCmdTransLogin::Read(l.left(33))) << "the short form is gone";

  const TCmdTransSubscribe sub{TUserNo(10001), AllChannels, TUserNo(10002), ticket, cookie};
  const QByteArray d = sub.Write();
  ASSERT_EQ(d.size(), 40);
  EXPECT_EQ(d.mid(0, 4), QByteArray::fromHex("e9030000"));  // 1001
  EXPECT_EQ(d.mid(4, 4), QByteArray::fromHex("11270000"));
  EXPECT_EQ(d.mid(8, 4), QByteArray::fromHex("ffffff00"));
  EXPECT_EQ(d.mid(12, 4), QByteArray::fromHex("12270000"));
  EXPECT_EQ(d.mid(16, 16), ticket);
  EXPECT_EQ(d.mid(32, 8), cookie);
  EXPECT_EQ(TCmdTransSubscribe::Read(d).value(), sub);
  const TCmdTransSubscribe bare{TUserNo(10001), 0, TUserNo(10002), {}, {}};
  // An all-zero ticket and cookie written out must read back as empty arrays, not as 16 and 8 zero
  // bytes.
  EXPECT_EQ(TCmdTransSubscribe::Read(bare.Write()).value(), bare) << "zero ticket and cookie read as none";
  EXPECT_FALSE(TCmdTransSubscribe::Read(d.left(12)));
}

// --- The socket ------------------------------------------------------------------------------------------------

class BufferUdpTest : public ::testing::Test {
protected:
  const int32_t relayIP = TFakeMediaNet::Host(1);
  const uint16_t relayPort = 7000;
  TFakeMediaNet net;
  // The socket reads its clock from now. The tests move it by hand, and that alone drives the
  // socket's resend timing.
  quint32 now = 1000;
  std::unique_ptr<TBufferUDP> sock;
  // delivered holds the sequences passed to OnMediaData, other holds datagrams passed to OnRecv,
  // and atRelay holds what the socket sent to the relay address, visible only after net.Pump.
  std::vector<quint32> delivered;
  std::vector<QByteArray> other;
  std::vector<QByteArray> atRelay;

  void SetUp() override
  {
    auto ep = std::make_unique<TFakeMediaEndpoint>(net, TFakeMediaNet::Host(2));
    sock = std::make_unique<TBufferUDP>(200, 2048, std::move(ep), [this] { return now; });
    sock->OnMediaData = [this](int32_t, uint16_t, int32_t size, const char* d) {
      delivered.push_back(TMediaPackHead::Read(d, size)->Sequence);
    };
    sock->OnRecv = [this](int32_t, uint16_t, int32_t size, const char* d) { other.emplace_back(d, size); };
    sock->SetActive(true);
    // Only the relay is a trusted peer. The sorting test shows that media and resend requests from
    // any other address are dropped without reaching either callback.
    sock->SetTrustedPeer(relayIP, relayPort);
    net.Attach(relayIP, relayPort, [this](int32_t, uint16_t, const char* d, int len) { atRelay.emplace_back(d, len); });
  }
  // Hands the datagram straight to the socket as if it came from the relay. Delivery is
  // synchronous and needs no Pump.
  void FromRelay(const QByteArray& d) { sock->DoReadPack(relayIP, relayPort, int32_t(d.size()), d.constData()); }
  void Receive(quint32 seq, int channel = AudioChannel) { FromRelay(MakePack(seq, channel, "abc")); }
  // Pumps the network, keeps only the datagrams that parse as resend requests, and clears atRelay.
  // Each call therefore returns only the requests made since the previous call.
  std::vector<quint32> Requests()
  {
    net.Pump();
    std::vector<quint32> seqs;
    for (const QByteArray& d : atRelay)
      if (auto r = TResendRequest::Read(d.constData(), int(d.size())))
        seqs.push_back(r->Sequence);
    atRelay.clear();
    return seqs;
  }
};

// When the clock has not moved, each tick is one more than the last (500, 501, 502). Once the
// clock reaches 600, the ticks follow it again.
TEST(MediaTick, NeverRepeatsWithinOneMillisecond)
{
  quint32 clock = 500;
  TGetTick tick([&clock] { return clock; });
  EXPECT_EQ(tick.NextTick(), 500u);
  EXPECT_EQ(tick.NextTick(), 501u);
  EXPECT_EQ(tick.NextTick(), 502u);
  clock = 600;
  EXPECT_EQ(tick.NextTick(), 600u);
}

// Diff(a, b) is the signed distance from b to a across the wrap. From LastSequence − 1 to 3 the
// steps are LastSequence, 0, 1, 2, 3, which is 5.
TEST(MediaSequence, WrapsAfterTheLastSequence)
{
  EXPECT_EQ(zavSeq::Next(0), 1u);
  EXPECT_EQ(zavSeq::Next(LastSequence), 0u);
  EXPECT_EQ(zavSeq::Diff(0, LastSequence), 1);
  EXPECT_EQ(zavSeq::Diff(3, LastSequence - 1), 5);
  EXPECT_EQ(zavSeq::Diff(LastSequence, 2), -3);
  EXPECT_EQ(zavSeq::Diff(1000, 700), 300);
}

// Channels 0 and 33 produce no datagram, so only 3 of the 5 sends reach the relay. Sequences count
// per channel, which is why audio stands at 2 after two audio sends.
TEST_F(BufferUdpTest, FirstDatagramOfAChannelHasSequenceZero)
{
  sock->SendMediaPack(AudioChannel, relayIP, relayPort, "xy", 2);
  sock->SendMediaPack(AudioChannel, relayIP, relayPort, "xy", 2);
  sock->SendMediaPack(VideoChannel, relayIP, relayPort, "xy", 2);
  sock->SendMediaPack(0, relayIP, relayPort, "xy", 2);
  sock->SendMediaPack(33, relayIP, relayPort, "xy", 2);
  net.Pump();
  ASSERT_EQ(atRelay.size(), 3u);
  EXPECT_EQ(TMediaPackHead::Read(atRelay[0].constData(), 13)->Sequence, 0u);
  EXPECT_EQ(TMediaPackHead::Read(atRelay[1].constData(), 13)->Sequence, 1u);
  EXPECT_EQ(TMediaPackHead::Read(atRelay[2].constData(), 13)->Channel, VideoChannel);
  EXPECT_EQ(sock->NextSequence(AudioChannel), 2u);
}

// Receiving 0–5 and then 9 opens gaps 6, 7 and 8. The late 7 closes one and is still delivered, so
// 6 + 1 + 1 = 8 datagrams are delivered. The requests come at +501 ms, not at +701 ms, and again
// at +1002 ms. After that second request the losses count as 0, and nothing more is asked even 5 s
// later.
TEST_F(BufferUdpTest, GapsAreAskedForTwiceAtMostAndHalfASecondApart)
{
  for (quint32 s = 0; s <= 5; ++s)
    Receive(s);
  Receive(9);
  EXPECT_EQ(sock->LossCount(AudioChannel), 3);  // 6, 7, 8
  Receive(7);
  EXPECT_EQ(sock->LossCount(AudioChannel), 2);
  EXPECT_EQ(delivered.size(), 8u);  // every datagram is delivered, late ones too

  sock->ResendSweep();
  EXPECT_TRUE(Requests().empty()) << "the first request waits half a second after the gap";
  now += 501;
  sock->ResendSweep();
  EXPECT_EQ(Requests(), (std::vector<quint32>{6, 8}));
  now += 200;
  sock->ResendSweep();
  EXPECT_TRUE(Requests().empty());
  now += 301;
  sock->ResendSweep();
  EXPECT_EQ(Requests(), (std::vector<quint32>{6, 8}));
  EXPECT_EQ(sock->LossCount(AudioChannel), 0);
  now += 5000;
  sock->ResendSweep();
  EXPECT_TRUE(Requests().empty());
}

// Going from 5 to 400 is a jump of more than 300, so no gaps are counted and 400 becomes the
// highest received. The datagram 300 lies behind that and opens nothing. Then 403 leaves 401 and
// 402 missing, which makes 2.
TEST_F(BufferUdpTest, AJumpOverThreeHundredStartsOver)
{
  for (quint32 s = 0; s <= 5; ++s)
    Receive(s);
  Receive(400);
  EXPECT_EQ(sock->LossCount(AudioChannel), 0);
  EXPECT_EQ(sock->HighestReceived(AudioChannel), 400u);
  Receive(300);  // 100 back: an old straggler, no new gaps
  EXPECT_EQ(sock->LossCount(AudioChannel), 0);
  Receive(403);
  EXPECT_EQ(sock->LossCount(AudioChannel), 2);
}

// Gaps 1 and 2 are open, but no newer datagram arrives within SilentChannelMs, so the sweep
// requests neither of them.
TEST_F(BufferUdpTest, SilentChannelAsksForNothing)
{
  Receive(0);
  Receive(3);
  now += TBufferUDP::SilentChannelMs;
  sock->ResendSweep();
  EXPECT_TRUE(Requests().empty());
}

TEST_F(BufferUdpTest, ResendRequestsAreAnsweredFromTheRingOnly)
{
  // The 201 audio sends carry sequences 0 to 200. Only sequence 200 is still answerable
  // afterwards.
  for (int i = 0; i < 201; ++i)
    sock->SendMediaPack(AudioChannel, relayIP, relayPort, "data", 4);
  net.Pump();
  atRelay.clear();
  FromRelay(TResendRequest{0, AudioChannel}.Write());    // overwritten by 200
  FromRelay(TResendRequest{200, AudioChannel}.Write());  // held
  FromRelay(TResendRequest{5, VideoChannel}.Write());    // no ring on that channel
  FromRelay(TResendRequest{5, 40}.Write());
  net.Pump();
  // Exactly one datagram is resent, and none of the four requests reaches OnRecv: the socket
  // consumes them whether it answers or not.
  ASSERT_EQ(atRelay.size(), 1u);
  EXPECT_EQ(TMediaPackHead::Read(atRelay[0].constData(), int(atRelay[0].size()))->Sequence, 200u);
  EXPECT_TRUE(other.empty());
}

TEST_F(BufferUdpTest, DatagramsAreSortedByShapeAndSource)
{
  // One audio datagram is sent first so that the socket has something to resend. A stranger's
  // request for sequence 0 would then draw an answer if the source were not checked.
  sock->SendMediaPack(AudioChannel, relayIP, relayPort, "data", 4);
  net.Pump();
  atRelay.clear();
  struct TCase {
    const char* name;
    QByteArray data;
    bool fromRelay;
    bool media;
    bool toOnRecv;
  };
  // A valid resend request plus one extra byte fails the length check. It is therefore not treated
  // as a request and goes to OnRecv instead.
  QByteArray tenByteResend = TResendRequest{0, AudioChannel}.Write() + 'x';
  QByteArray shortPack = MakePack(1, AudioChannel, "abc");
  shortPack.chop(1);
  const std::vector<TCase> cases = {
      {"media from the relay", MakePack(1, VideoChannel, "abc"), true, true, false},
      {"media from a stranger", MakePack(1, VideoChannel, "abc"), false, false, false},
      {"resend request from a stranger", TResendRequest{0, AudioChannel}.Write(), false, false, false},
      {"ten bytes with the resend mark", tenByteResend, true, false, true},
      {"media whose length disagrees", shortPack, true, false, true},
      {"three bytes", QByteArray("abc"), true, false, true},
      {"a control answer", QByteArray(13, '\x01'), true, false, true},
  };
  for (const TCase& c : cases) {
    delivered.clear();
    other.clear();
    if (c.fromRelay)
      FromRelay(c.data);
    else
      sock->DoReadPack(TFakeMediaNet::Host(66), relayPort, int32_t(c.data.size()), c.data.constData());
    net.Pump();
    EXPECT_EQ(!delivered.empty(), c.media) << c.name;
    EXPECT_EQ(!other.empty(), c.toOnRecv) << c.name;
    EXPECT_TRUE(atRelay.empty()) << c.name;
  }
}

TEST_F(BufferUdpTest, OwnDatagramsComingBackAreDroppedTenTimes)
{
  sock->SendMediaPack(AudioChannel, relayIP, relayPort, "abc", 3);
  net.Pump();
  // These are the socket's own bytes coming back. The first ten copies are dropped and the
  // eleventh is delivered, so the dropping is bounded by a count.
  const QByteArray own = atRelay.front();
  for (int i = 0; i < 10; ++i)
    FromRelay(own);
  EXPECT_TRUE(delivered.empty());
  FromRelay(own);
  EXPECT_EQ(delivered.size(), 1u);
}

// Turning the socket off and on resets the next sequence, the highest received and the loss count
// to 0. The audio ring still exists afterwards.
TEST_F(BufferUdpTest, SwitchingOffAndOnResetsTheCounters)
{
  sock->SendMediaPack(AudioChannel, relayIP, relayPort, "abc", 3);
  Receive(0);
  Receive(7);
  sock->SetActive(false);
  sock->SetActive(true);
  EXPECT_EQ(sock->NextSequence(AudioChannel), 0u);
  EXPECT_EQ(sock->HighestReceived(AudioChannel), 0u);
  EXPECT_EQ(sock->LossCount(AudioChannel), 0);
  EXPECT_TRUE(sock->HasRing(AudioChannel));
}

// --- Through the relay ----------------------------------------------------------------------------------------

class RelayTest : public ::testing::Test {
protected:
  static constexpr int kSender = 10001;
  const int32_t senderIP = TFakeMediaNet::Host(2);
  TFakeMediaNet net;
  qint64 now = 100000;
  // onNet is declared before senderTicket, relay and relayIP, and C++ initialises members in
  // declaration order. Those three members are built from onNet, so they rely on this order.
  TRelayOnNet onNet{net, [this] { return now; }};
  const QByteArray senderTicket = onNet.SignIn(TUserNo(kSender));
  TMediaRelay* relay = onNet.Relay.get();
  const int32_t relayIP = onNet.IP;
  const uint16_t relayPort = TRelayOnNet::Port;
  TzavSendUDP sender;
  std::vector<std::unique_ptr<TzavRecvUDP>> viewers;
  std::vector<std::map<quint32, QByteArray>> got;  // per viewer: audio payloads by their number

  void SetUp() override
  {
    sender.EndpointFactory = [this] { return std::make_unique<TFakeMediaEndpoint>(net, senderIP); };
    sender.Clock = [this] { return quint32(now); };
    sender.Ticket = senderTicket;
  }

  // host is the viewer's fake address. Each viewer's user is 20000 + host, invited by the sender,
  // while the self view uses the sender's own proof. Audio payloads are stored under their leading
  // number, so a duplicate arriving through a resend does not add an entry. Pumping before return
  // lets the login and subscription complete.
  TzavRecvUDP& AddViewer(int host, bool self = false)
  {
    viewers.push_back(std::make_unique<TzavRecvUDP>());
    got.emplace_back();
    TzavRecvUDP& v = *viewers.back();
    const size_t index = viewers.size() - 1;
    v.EndpointFactory = [this, host] { return std::make_unique<TFakeMediaEndpoint>(net, TFakeMediaNet::Host(host)); };
    v.Clock = [this] { return quint32(now); };
    // Each viewer is a user of its own, invited by the sender; the self view is the sender's own user.
    v.Proof =
        self ? TRelayProof{TUserNo(kSender), senderTicket} : onNet.Invite(TUserNo(kSender), TUserNo(20000 + host));
    v.OnAVPack = [this, index](TzavRecvUDP*, quint8 channel, const char* pack, int size) {
      if (channel == AudioChannel && size >= 4)
        got[index][GetU32(pack)] = QByteArray(pack, size);
    };
    v.Start(TUserNo(kSender), "viewer", 1000, true, true, relayPort, relayIP, self);
    net.Pump();
    return v;
  }

  // The payload is 200 bytes: the number n in the first 4 bytes, then a letter chosen by n % 26 (n
  // = 27 gives 'b').
  void SendAudio(quint32 n)
  {
    QByteArray payload(200, char('a' + n % 26));
    zavRelay::PutU32(payload.data(), n);
    sender.SendMediaData(AudioChannel, payload.constData(), int(payload.size()));
  }
  // Each viewer that has a client runs its resend sweep, then a single Pump carries the requests
  // to the relay and the answers back.
  void Sweep()
  {
    for (auto& v : viewers)
      if (v->Client())
        v->Client()->MediaSocket().ResendSweep();
    net.Pump();
  }
  // Advances the clock in 100 ms steps with a sweep after each, so Run(2000) makes 20 sweeps.
  void Run(qint64 ms)
  {
    for (qint64 t = 0; t < ms; t += 100) {
      now += 100;
      Sweep();
    }
  }
  // Counts the bytes the relay sent to ip. With mediaOnly set, only datagrams starting with
  // MediaPackMark count.
  qint64 BytesTo(int32_t ip, bool mediaOnly = true) const
  {
    qint64 n = 0;
    for (const TNetPacket& p : net.Log)
      if (p.ToIP == ip && p.FromIP == relayIP && (!mediaOnly || GetU32(p.Data.constData()) == MediaPackMark))
        n += p.Data.size();
    return n;
  }
  // Counts the bytes of media datagrams the sender emitted. The tests bound each viewer's media
  // bytes at three times this amount.
  qint64 StreamBytes() const
  {
    qint64 n = 0;
    for (const TNetPacket& p : net.Log)
      if (p.FromIP == senderIP && p.Data.size() >= 4 && GetU32(p.Data.constData()) == MediaPackMark)
        n += p.Data.size();
    return n;
  }
};

TEST_F(RelayTest, LostDatagramsAreRecoveredWithinTwoRequests)
{
  sender.Start(TUserNo(kSender), "sender", 1000, relayPort, relayIP);
  net.Pump();
  ASSERT_EQ(sender.Client()->State(), csConnected);
  for (int host : {3, 4, 5})
    ASSERT_EQ(AddViewer(host).Client()->State(), csConnected);
  EXPECT_EQ(relay->subscriptionCount(), 3);

  // One datagram in ten from the relay to a viewer is lost on its first way; for a third of those the first
  // resend is lost as well.  A gap shows only when a later datagram comes, so the stream goes on for a few more
  // datagrams that all arrive.
  constexpr int kPackets = 180;
  // The fixed seed makes the same datagrams drop on every run.
  std::mt19937 rng(7);
  std::map<std::pair<int32_t, quint32>, int> transmissions;
  int lost = 0;
  // Only the relay's media with sequences below 180 can be dropped. A first copy to a viewer is
  // lost with a chance of 1 in 10, and a second copy is lost when its sequence is a multiple of 3.
  // Third copies always arrive.
  net.Drop = [&](const TNetPacket& p) {
    if (p.FromIP != relayIP || GetU32(p.Data.constData()) != MediaPackMark)
      return false;
    const quint32 seq = GetU32(p.Data.constData() + 4);
    if (seq >= kPackets)
      return false;
    const int n = ++transmissions[{p.ToIP, seq}];
    if (n == 1 && rng() % 10 == 0) {
      ++lost;
      return true;
    }
    return n == 2 && seq % 3 == 0;
  };
  // The extra 5 datagrams reveal gaps at the end, since a gap only shows when a later datagram
  // comes. Every 10 datagrams, 100 ms pass with a sweep.
  for (quint32 i = 0; i < kPackets + 5; ++i) {
    SendAudio(i);
    net.Pump();
    if (i % 10 == 9)
      Run(100);
  }
  Run(2000);
  // Over 3 viewers × 180 datagrams, about 54 first-copy losses are expected, and the test requires
  // more than 20.
  ASSERT_GT(lost, 20);
  for (size_t v = 0; v < viewers.size(); ++v)
    for (quint32 i = 0; i < kPackets; ++i)
      EXPECT_TRUE(got[v].count(i)) << "viewer " << v << " misses " << i;

  // Resend requests are counted per viewer address and sequence. The viewer socket's limit of two
  // requests must hold through the relay as well.
  std::map<std::pair<int32_t, quint32>, int> requests;
  for (const TNetPacket& p : net.Log)
    if (auto r = TResendRequest::Read(p.Data.constData(), int(p.Data.size())))
      ++requests[{p.FromIP, r->Sequence}];
  for (const auto& [who, n] : requests)
    EXPECT_LE(n, 2) << "sequence " << who.second;
  for (int host : {3, 4, 5})
    EXPECT_LE(BytesTo(TFakeMediaNet::Host(host)), 3 * StreamBytes());
}

TEST_F(RelayTest, ALeavingViewerStopsReceiving)
{
  sender.Start(TUserNo(kSender), "sender", 1000, relayPort, relayIP);
  AddViewer(3);
  AddViewer(4);
  SendAudio(0);
  net.Pump();
  // After the second viewer stops, only one subscription remains and not a byte more reaches host
  // 4.
  viewers[1]->Stop();
  net.Pump();
  EXPECT_EQ(relay->subscriptionCount(), 1);
  const qint64 before = BytesTo(TFakeMediaNet::Host(4));
  for (quint32 i = 1; i < 20; ++i)
    SendAudio(i);
  net.Pump();
  EXPECT_EQ(BytesTo(TFakeMediaNet::Host(4)), before);
  EXPECT_EQ(got[0].size(), 20u);
}

TEST_F(RelayTest, StrangersDrawNothing)
{
  sender.Start(TUserNo(kSender), "sender", 1000, relayPort, relayIP);
  AddViewer(3);
  for (quint32 i = 0; i < 20; ++i)
    SendAudio(i);
  net.Pump();
  const int32_t stranger = TFakeMediaNet::Host(9);
  // A resend request from an address that subscribed to nothing, and media from an address that never logged in.
  for (quint32 s = 0; s < 20; ++s) {
    const QByteArray req = TResendRequest{s, AudioChannel}.Write();
    net.Send(stranger, 5555, relayIP, relayPort, req.constData(), int(req.size()));
  }
  const QByteArray fake = MakePack(20, AudioChannel, QByteArray(200, 'z'));
  net.Send(stranger, 5555, relayIP, relayPort, fake.constData(), int(fake.size()));
  net.Pump();
  // mediaOnly is false here, so any datagram at all sent to the stranger would count. The stranger
  // must receive nothing, and the viewer's exactly 20 entries show that the forged sequence 20 was
  // not forwarded.
  EXPECT_EQ(BytesTo(stranger, false), 0);
  EXPECT_EQ(got[0].size(), 20u);
}

TEST_F(RelayTest, ASubscriberCannotDrawMoreThanItsShare)
{
  sender.Start(TUserNo(kSender), "sender", 1000, relayPort, relayIP);
  AddViewer(3);
  for (quint32 i = 0; i < 10; ++i)
    SendAudio(i);
  net.Pump();
  // The viewer's media socket asks a thousand times for the same datagram.
  TRecvClient* client = viewers[0]->Client();
  const QByteArray req = TResendRequest{3, AudioChannel}.Write();
  // The thousand requests all come from the subscribed viewer's own socket. Some are answered, but
  // the total stays within three times the stream.
  for (int i = 0; i < 1000; ++i)
    client->MediaSocket().Send(relayIP, relayPort, int32_t(req.size()), req.constData());
  net.Pump();
  EXPECT_LE(BytesTo(TFakeMediaNet::Host(3)), 3 * StreamBytes());
  EXPECT_GT(BytesTo(TFakeMediaNet::Host(3)), StreamBytes());  // some were answered
}

TEST_F(RelayTest, SenderMustBeSignedInAtTheImServer)
{
  // The sender's session ends before it logs in, so the relay refuses it and holds no sender.
  onNet.Grants.sessionEnded(TUserNo(kSender), TSessionId(0));
  sender.Start(TUserNo(kSender), "sender", 1000, relayPort, relayIP);
  net.Pump();
  EXPECT_EQ(sender.Client()->State(), csRefused);
  EXPECT_EQ(relay->senderCount(), 0);
}

TEST_F(RelayTest, SelfViewSubscribesToNothing)
{
  sender.Start(TUserNo(kSender), "sender", 1000, relayPort, relayIP);
  TzavRecvUDP& self = AddViewer(3, true);
  // The self view subscribes with mask 0, so nothing the sender sends is forwarded to it.
  EXPECT_EQ(self.Client()->Mask(), 0u);
  SendAudio(0);
  net.Pump();
  EXPECT_TRUE(got[0].empty());
}

TEST_F(RelayTest, SetChannelChangesTheMaskAndTellsTheRelay)
{
  sender.Start(TUserNo(kSender), "sender", 1000, relayPort, relayIP);
  TRecvClient* c = AddViewer(3).Client();
  const size_t before = net.Log.size();
  // Channel 33 is out of range. It changes nothing and sends nothing, whereas each of the three
  // valid changes below sends one datagram.
  c->SetChannel(33, true);
  net.Pump();
  EXPECT_EQ(net.Log.size(), before);
  c->SetChannel(0, true);
  EXPECT_EQ(c->Mask(), AllChannels);
  c->SetChannel(AudioChannel, false);
  // Switching audio off clears the bit whose value is 2.
  EXPECT_EQ(c->Mask(), AllChannels & ~2u);
  c->SetChannel(0, false);
  EXPECT_EQ(c->Mask(), 0u);
  net.Pump();
  EXPECT_EQ(net.Log.size(), before + 3);
  SendAudio(0);
  net.Pump();
  EXPECT_TRUE(got[0].empty());
}

TEST_F(RelayTest, ViewerLoginAnswersToOneViewerAreRateLimited)
{
  const int32_t victim = TFakeMediaNet::Host(9);
  const TRelayProof viewer = onNet.Invite(TUserNo(kSender), TUserNo(20009));
  const QByteArray login = TCmdTransLogin{CmdTransRecvLogin, "k", TUserNo(kSender), viewer.User, viewer.Ticket}.Write();
  auto answers = [&] {
    qint64 n = 0;
    for (const TNetPacket& p : net.Log)
      if (p.ToIP == victim && p.FromIP == relayIP) {
        ++n;
        EXPECT_LE(p.Data.size(), login.size()) << "an answer is never longer than the login";
      }
    return n;
  };
  // A thousand logins from one address, each from a different port, draw only 30 answers. One
  // second later, 10 more logins draw just 3 answers.
  for (int i = 0; i < 1000; ++i)
    net.Send(victim, quint16(1000 + i), relayIP, relayPort, login.constData(), int(login.size()));
  net.Pump();
  EXPECT_EQ(answers(), 30);
  now += 1000;  // three more a second
  for (int i = 0; i < 10; ++i)
    net.Send(victim, 5000, relayIP, relayPort, login.constData(), int(login.size()));
  net.Pump();
  EXPECT_EQ(answers(), 33);
  // Another viewer is not held back.
  AddViewer(4);
  EXPECT_EQ(viewers.back()->Client()->State(), csConnected);
}

// What a third party can try without the sender's invitation or the viewer's session: none of it yields media, and
// nothing it sends in anyone's name draws more bytes towards that address than it sent.
TEST_F(RelayTest, StrangersGetNoStreamAndNoAmplification)
{
  sender.Start(TUserNo(kSender), "sender", 1000, relayPort, relayIP);
  AddViewer(3);
  const TRelayProof invited = onNet.Invite(TUserNo(kSender), TUserNo(20007));
  const QByteArray strangerTicket = onNet.SignIn(TUserNo(30001), 77);  // signed in, never invited
  const int32_t victim = TFakeMediaNet::Host(9);
  struct TCase {
    const char* what;
    TCmdTransSubscribe sub;
  };
  const TCase cases[] = {
      {"no ticket", {TUserNo(kSender), AllChannels, TUserNo(20007), {}, {}}},
      {"another user's number, own ticket", {TUserNo(kSender), AllChannels, TUserNo(20007), strangerTicket, {}}},
      {"signed in but not invited", {TUserNo(kSender), AllChannels, TUserNo(30001), strangerTicket, {}}},
      {"invited, from a source that never answers the cookie",
       {TUserNo(kSender), AllChannels, invited.User, invited.Ticket, {}}},
      {"a made-up cookie", {TUserNo(kSender), AllChannels, invited.User, invited.Ticket, QByteArray(8, 'c')}},
  };
  quint32 next = 0;
  for (const TCase& c : cases) {
    const size_t logged = net.Log.size();
    const QByteArray d = c.sub.Write();
    const QByteArray login =
        TCmdTransLogin{CmdTransRecvLogin, "k", TUserNo(kSender), c.sub.Viewer, c.sub.Ticket}.Write();
    // The victim's address is used as the source of 40 subscriptions and 40 logins per case. Five
    // real audio datagrams then show whether any stream is diverted to it.
    for (int i = 0; i < 40; ++i) {
      net.Send(victim, quint16(4000 + i), relayIP, relayPort, d.constData(), int(d.size()));
      net.Send(victim, quint16(4000 + i), relayIP, relayPort, login.constData(), int(login.size()));
    }
    net.Pump();
    for (int n = 0; n < 5; ++n)
      SendAudio(next++);
    net.Pump();
    qint64 in = 0, out = 0;
    for (size_t i = logged; i < net.Log.size(); ++i) {
      const TNetPacket& p = net.Log[i];
      in += p.FromIP == victim ? p.Data.size() : 0;
      out += p.ToIP == victim ? p.Data.size() : 0;
      EXPECT_FALSE(p.ToIP == victim && GetU32(p.Data.constData()) == MediaPackMark) << c.what;
    }
    // Over each case, the bytes sent to the victim's address may not exceed the bytes sent from
    // it.
    EXPECT_LE(out, in) << c.what;
  }
  EXPECT_EQ(relay->subscriptionCount(), 1) << "only the invited viewer's";
  // The genuine viewer gets all 5 datagrams of every case, 25 in total.
  EXPECT_EQ(got[0].size(), 5u * std::size(cases));
}

TEST_F(RelayTest, AFloodOfSubscriptionsLocksNoViewerOut)
{
  sender.Start(TUserNo(kSender), "sender", 1000, relayPort, relayIP);
  const int32_t stranger = TFakeMediaNet::Host(9);
  const QByteArray ticket = onNet.SignIn(TUserNo(30001), 77);
  // Each subscription comes from a different source port and names a different made-up user to
  // watch.
  for (int i = 0; i < 5000; ++i) {
    // Made-up users to watch, with the stranger's own ticket, even answering each cookie.
    TCmdTransSubscribe sub{TUserNo(40000 + i), AllChannels, TUserNo(30001), ticket, {}};
    QByteArray d = sub.Write();
    net.Send(stranger, quint16(1 + i % 60000), relayIP, relayPort, d.constData(), int(d.size()));
  }
  net.Pump();
  EXPECT_EQ(relay->subscriptionCount(), 0);
  ASSERT_EQ(AddViewer(3).Client()->State(), csConnected);
  SendAudio(0);
  net.Pump();
  EXPECT_EQ(got[0].size(), 1u);
}

TEST_F(RelayTest, TheSenderSlotMovesOnlyWithinTheSameSession)
{
  sender.Start(TUserNo(kSender), "sender", 1000, relayPort, relayIP);
  AddViewer(3);
  net.Pump();
  ASSERT_EQ(sender.Client()->State(), csConnected);
  // A third party logs in as the sender, from its address or another, with what it can make up.
  const int32_t stranger = TFakeMediaNet::Host(9);
  // The forged tickets tried are empty, 16 arbitrary bytes, and one made with RelayTicket for
  // TSessionId(1). Each is sent both from the stranger and from the sender's IP on another port.
  for (const QByteArray& ticket :
       {QByteArray(), QByteArray(16, 'x'), RelayTicket(TSessionId(1), 1, TUserNo(kSender))}) {
    const QByteArray login = TCmdTransLogin{CmdTransSendLogin, "k", TUserNo(kSender), TUserNo(kSender), ticket}.Write();
    net.Send(stranger, 5000, relayIP, relayPort, login.constData(), int(login.size()));
    net.Send(senderIP, 5001, relayIP, relayPort, login.constData(), int(login.size()));
  }
  net.Pump();
  const QByteArray fake = MakePack(1, AudioChannel, QByteArray(200, 'z'));
  net.Send(stranger, 5000, relayIP, relayPort, fake.constData(), int(fake.size()));
  net.Pump();
  EXPECT_TRUE(got[0].empty());
  SendAudio(0);
  net.Pump();
  EXPECT_EQ(got[0].size(), 1u) << "the sender still holds its slot";
  // The same session from another port takes it over.
  const QByteArray login =
      TCmdTransLogin{CmdTransSendLogin, "k", TUserNo(kSender), TUserNo(kSender), senderTicket}.Write();
  // A login with the sender's real ticket moves the slot to the stranger's address and port. After
  // that, its datagram is forwarded, so the viewer holds 2.
  net.Send(stranger, 5000, relayIP, relayPort, login.constData(), int(login.size()));
  net.Pump();
  net.Send(stranger, 5000, relayIP, relayPort, fake.constData(), int(fake.size()));
  net.Pump();
  EXPECT_EQ(got[0].size(), 2u);
}

TEST_F(RelayTest, ASenderEndsWithItsImSession)
{
  sender.Start(TUserNo(kSender), "sender", 1000, relayPort, relayIP);
  AddViewer(3);
  relay->sweep();
  EXPECT_EQ(relay->senderCount(), 1);
  // Ending the sender's session has no effect on its own; the next sweep is what removes the
  // sender.
  onNet.Grants.sessionEnded(TUserNo(kSender), TSessionId(0));
  relay->sweep();
  EXPECT_EQ(relay->senderCount(), 0);
  SendAudio(0);
  net.Pump();
  EXPECT_TRUE(got[0].empty());
}

TEST_F(RelayTest, SilentSendersAndSubscriptionsExpire)
{
  sender.Start(TUserNo(kSender), "sender", 1000, relayPort, relayIP);
  AddViewer(3);
  // After 61 s without traffic the sender expires but the subscription stays. Only at 91 s in
  // total does the subscription go too.
  now += 61'000;
  relay->sweep();
  EXPECT_EQ(relay->senderCount(), 0);
  EXPECT_EQ(relay->subscriptionCount(), 1);
  now += 30'000;
  relay->sweep();
  EXPECT_EQ(relay->subscriptionCount(), 0);
}

}  // namespace

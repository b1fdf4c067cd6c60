// The reliable channel with a test-double endpoint and a clock the test moves.
#include "FakeEndpoint.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

constexpr int32_t kPeerIP = 0x0100007F;  // 127.0.0.1 in network order
constexpr uint16_t kPeerPort = 4000;

// Counts the acknowledgements sent to `ip` on any port. The cases use it to check how many of one
// sender's fragments the channel took, since only a taken fragment is answered.
size_t AcksTo(const std::vector<TSentDatagram>& sent, int32_t ip)
{
  return size_t(std::count_if(sent.begin(), sent.end(),
                              [ip](const TSentDatagram& d) { return d.Kind() == TPackUdp::kKindAck && d.IP == ip; }));
}

// One message the channel under test handed up, with its sender's address and port. The OnData
// handler set in Rebuild fills these.
struct TDelivery {
  int32_t IP;
  uint16_t Port;
  QByteArray Data;
};

// Fixture around one channel built on a fake endpoint. Its clock returns the fixture's `Now`, so a
// case moves time by assigning `Now` or by calling RunTimerUntil. Manual timer mode means resends
// and sweeps happen only when this fixture calls ResendTimerTimer.
class PackUdpTest : public ::testing::Test {
protected:
  void SetUp() override { Rebuild(); }

  // Gives a case a fresh channel with empty pending, partial and seen state. `Net` is a raw
  // pointer into the endpoint whose ownership moves into the channel, so it is valid only while
  // `Channel` lives.
  void Rebuild()
  {
    // The old channel is destroyed first, and the old endpoint with it. `Net` is pointed at the
    // new endpoint before anything uses it.
    Channel.reset();
    Delivered.clear();
    auto endpoint = std::make_unique<TFakeEndpoint>();
    Net = endpoint.get();
    // The clock lambda reads `Now` on every call, so each later assignment to `Now` is seen at
    // once.
    Channel = std::make_unique<TPackUdp>(
        std::move(endpoint), [this] { return Now; }, TPackUdp::TTimerMode::Manual);
    Channel->OnData = [this](TPackUdp*, int32_t ip, int32_t len, const char* data, uint16_t port) {
      Delivered.push_back({ip, port, QByteArray(data, len)});
    };
    Channel->SetInitialFragID(0);  // FragIDs from 1, as the cases count them
    Channel->SetActive(true);
  }

  // Moves the clock in timer steps up to the given time, running the timer at each step.
  void RunTimerUntil(int64_t until)
  {
    // Each step sets `Now` to the tick time before the timer runs, so every resend is stamped with
    // its tick. With TickStep 1, NextTick 1 and `until` 10, the timer runs at 1, 2 and so on up to
    // 10. NextTick is left at the first tick past `until`, so the next call carries on from there.
    // `Now` ends at `until` even when that is not a tick.
    while (NextTick <= until) {
      Now = NextTick;
      Channel->ResendTimerTimer();
      NextTick += TickStep;
    }
    Now = until;
  }

  // The times at which fragment `id` goes out while the timer runs up to `until`.
  std::vector<int64_t> SendingsUntil(int32_t id, int64_t until)
  {
    // Runs one tick at a time and drains the endpoint after each tick, so each recorded time is
    // the tick at which the sending happened. Datagrams of other kinds or FragIDs are drained and
    // dropped.
    std::vector<int64_t> times;
    while (NextTick <= until) {
      RunTimerUntil(NextTick);
      for (const auto& d : Net->TakeSent())
        if (d.Kind() == TPackUdp::kKindData && d.FragID() == id)
          times.push_back(Now);
    }
    return times;
  }

  // Drains everything the endpoint captured. Datagrams of other kinds are discarded, so a later
  // check cannot see them.
  std::vector<TSentDatagram> SentOfKind(uint16_t kind)
  {
    std::vector<TSentDatagram> out;
    for (auto& d : Net->TakeSent())
      if (d.Kind() == kind)
        out.push_back(d);
    return out;
  }

  // A second channel on the same clock, whose datagrams a case carries by hand.
  struct TSecondChannel {
    // `Received` sits behind a unique_ptr so that the vector keeps its address when the struct is
    // moved out of MakeSecondChannel. The OnData lambda holds a raw pointer to it.
    TFakeEndpoint* Net = nullptr;
    std::unique_ptr<std::vector<QByteArray>> Received = std::make_unique<std::vector<QByteArray>>();
    std::unique_ptr<TPackUdp> Channel;
  };
  // Builds a second channel on the same `Now` clock, with its own fake endpoint. Nothing joins the
  // two endpoints, so a case carries each datagram across with Deliver, choosing which are lost,
  // repeated or late.
  TSecondChannel MakeSecondChannel()
  {
    TSecondChannel b;
    auto endpoint = std::make_unique<TFakeEndpoint>();
    b.Net = endpoint.get();
    b.Channel = std::make_unique<TPackUdp>(
        std::move(endpoint), [this] { return Now; }, TPackUdp::TTimerMode::Manual);
    b.Channel->OnData = [received = b.Received.get()](TPackUdp*, int32_t, int32_t len, const char* data, uint16_t) {
      received->emplace_back(data, len);
    };
    b.Channel->SetActive(true);
    return b;
  }

  // Fills with (i*31+7) mod 256, so bytes 0, 1 and 2 are 7, 38 and 69. A fragment placed at the
  // wrong offset therefore changes the joined result.
  static QByteArray Pattern(int len)
  {
    QByteArray b(len, Qt::Uninitialized);
    for (int i = 0; i < len; ++i)
      b[i] = char((i * 31 + 7) & 0xFF);
    return b;
  }

  // Ticks start one step after time 0. A case that counts single milliseconds resets NextTick and
  // TickStep after Rebuild.
  int64_t Now = 0;
  int64_t NextTick = TPackUdp::kTimerTickMs;
  int64_t TickStep = TPackUdp::kTimerTickMs;  // 1 where a case counts each millisecond
  TFakeEndpoint* Net = nullptr;
  std::unique_ptr<TPackUdp> Channel;
  std::vector<TDelivery> Delivered;
};

// Each length is cut into 800-byte slots. 65535 is 81 × 800 + 735, so its case expects 81 full
// fragments plus a 735-byte one. Every datagram must carry kind 1000, the message's shared MsgNo,
// the whole message length and the offset 800 × i, followed by an 18-byte header and its payload.
TEST_F(PackUdpTest, SplitsMessagesIntoSlotsOf800Bytes)
{
  const struct {
    int len;
    std::vector<int> fragLens;
  } cases[] = {{1, {1}},           {800, {800}},          {801, {800, 1}},
               {1600, {800, 800}}, {1601, {800, 800, 1}}, {65535, std::vector<int>(81, 800)}};
  // All cases run on one channel. TakeSent drains between them, so only this message's datagrams
  // are counted.
  for (const auto& c : cases) {
    std::vector<int> expected = c.fragLens;
    if (c.len == 65535)
      expected.push_back(735);
    ASSERT_TRUE(Channel->Send(kPeerIP, kPeerPort, true, c.len, Pattern(c.len).constData()));
    const auto sent = Net->TakeSent();
    ASSERT_EQ(sent.size(), expected.size()) << c.len;
    QByteArray joined;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].Kind(), 1000);
      EXPECT_EQ(sent[i].MsgNo(), sent[0].MsgNo());
      EXPECT_EQ(sent[i].MsgLen(), uint16_t(c.len));
      EXPECT_EQ(sent[i].FragOffset(), 800 * i);
      EXPECT_EQ(sent[i].FragLen(), expected[i]);
      EXPECT_EQ(sent[i].Data.size(), 18 + expected[i]);
      EXPECT_EQ(sent[i].IP, kPeerIP);
      EXPECT_EQ(sent[i].Port, kPeerPort);
      joined += sent[i].Data.mid(18);
    }
    EXPECT_EQ(joined, Pattern(c.len));
  }
}

// 65536 does not fit the 16-bit MsgLen that the sends use, and -1 is negative. A zero-length send
// reports success but sends nothing, and LastMsgNo stays 0, so no number is used up. An inactive
// channel refuses everything.
TEST_F(PackUdpTest, RefusesWhatCannotBeSent)
{
  const QByteArray big(65536, 'x');
  EXPECT_FALSE(Channel->Send(kPeerIP, kPeerPort, true, 65536, big.constData()));
  EXPECT_FALSE(Channel->Send(kPeerIP, kPeerPort, true, -1, big.constData()));
  EXPECT_TRUE(Channel->Send(kPeerIP, kPeerPort, true, 0, nullptr));  // nothing to send
  EXPECT_TRUE(Net->TakeSent().empty());
  EXPECT_EQ(Channel->LastMsgNo(), 0);

  Channel->SetActive(false);
  EXPECT_FALSE(Channel->Send(kPeerIP, kPeerPort, true, 5, "hello"));
  EXPECT_TRUE(Net->TakeSent().empty());
}

// To a destination whose round trip is not known yet, the waits are those of the fixed rule (700 ms, 900 ms, then
// 1100 ms), and the fragment goes out again until its deadline; none later, and it is forgotten after it.
TEST_F(PackUdpTest, UnansweredFragmentIsSentOnTheFixedRuleUntilItsDeadline)
{
  // Start times 0, 3 and 499 check that waits count from the send time and not from tick
  // boundaries. TickStep 1 makes every millisecond a tick. Gap i is min(i × 200 + 500, 1100): 700
  // and 900, then 1100 from the third gap on.
  for (int64_t start : {0, 3, 499}) {
    Rebuild();
    Now = start;
    NextTick = start + 1;
    TickStep = 1;
    ASSERT_TRUE(Channel->Send(kPeerIP, kPeerPort, true, 3, "abc"));
    // The first sending is dropped from the capture and recorded by hand as `start`.
    Net->TakeSent();
    std::vector<int64_t> times{start};
    for (const int64_t t : SendingsUntil(1, start + 20000))
      times.push_back(t);
    ASSERT_GE(times.size(), 3u) << start;
    for (std::size_t i = 1; i < times.size(); ++i)
      EXPECT_EQ(times[i] - times[i - 1], std::min<int64_t>(int64_t(i) * 200 + 500, 1100)) << start << " #" << i;
    EXPECT_LE(times.back() - start, TPackUdp::kResendDeadlineMs) << start;
    // The last sending lies within 1100 ms of the deadline, so the resends did not stop early.
    EXPECT_GT(times.back() - start + 1100, TPackUdp::kResendDeadlineMs) << start << ": sent up to the deadline";
    EXPECT_EQ(Channel->PendingCount(), 0u) << start;
  }
}

// On a fast link a lost fragment goes out again a few round trips after its sending, much sooner than the fixed
// rule's 700 ms; on a slow one the fixed rule stays the ceiling.  Each unanswered sending doubles the wait.
TEST_F(PackUdpTest, ResendWaitFollowsTheMeasuredRoundTrip)
{
  // The first wait is three round trips held between 3 and 700 ms: 0 and 1 give 3, 200 gives 600,
  // and 2000 gives 6000, held to 700. The second gap doubles the first, capped at 900: 150 becomes
  // 300, and 600 becomes min(1200, 900) = 900.
  const struct {
    int64_t roundTrip;
    int64_t firstWait;  // three round trips after one measure, between 3 ms and 700 ms
  } cases[] = {{0, 3}, {1, 3}, {10, 30}, {50, 150}, {200, 600}, {2000, 700}};
  for (const auto& c : cases) {
    Rebuild();
    Now = 0;
    NextTick = 1;
    TickStep = 1;
    ASSERT_TRUE(Channel->Send(kPeerIP, kPeerPort, true, 1, "m"));
    // The first message is answered at `Now` = roundTrip after its only sending, and that answer
    // sets the measured round trip.
    const int32_t measured = Net->TakeSent().front().FragID();
    Now = c.roundTrip;
    Net->Deliver(kPeerIP, kPeerPort, MakeAck(measured));
    // The timer resumes just after the acknowledgement time, not from tick 1.
    NextTick = Now + 1;
    ASSERT_TRUE(Channel->Send(kPeerIP, kPeerPort, true, 1, "n"));
    const int32_t lost = Net->TakeSent().front().FragID();
    const int64_t sentAt = Now;
    const std::vector<int64_t> times = SendingsUntil(lost, sentAt + 3000);
    ASSERT_GE(times.size(), 2u) << c.roundTrip;
    EXPECT_EQ(times[0] - sentAt, c.firstWait) << c.roundTrip;
    EXPECT_EQ(times[1] - times[0], std::min<int64_t>(2 * c.firstWait, 900)) << c.roundTrip;
    if (c.roundTrip <= 50) {
      EXPECT_LT(times[0] - sentAt, 700) << c.roundTrip << ": sooner than the fixed rule";
    }
  }
}

// Fragments sent to a new destination before any answer wait on the fixed rule only until the first answer tells
// the round trip.
TEST_F(PackUdpTest, TheFirstMeasuredRoundTripRetimesFragmentsAlreadyWaiting)
{
  // `a` is answered at 10 ms, which measures a 10 ms round trip to kPeerIP. `b` was sent at 0 and
  // is now due at 3 × 10 = 30, then after a doubled 60 ms wait at 90. `c` goes to another address
  // that has no measure, so it keeps the fixed 700 ms.
  Now = 0;
  NextTick = 1;
  TickStep = 1;
  ASSERT_TRUE(Channel->Send(kPeerIP, kPeerPort, true, 1, "a"));
  ASSERT_TRUE(Channel->Send(kPeerIP, kPeerPort, true, 1, "b"));
  ASSERT_TRUE(Channel->Send(kPeerIP + 1, kPeerPort, true, 1, "c"));  // another destination, not measured
  const auto sent = Net->TakeSent();
  ASSERT_EQ(sent.size(), 3u);
  RunTimerUntil(10);
  Net->Deliver(kPeerIP, kPeerPort, MakeAck(sent[0].FragID()));  // 10 ms: the wait becomes 30 ms
  EXPECT_EQ(SendingsUntil(sent[1].FragID(), 100), (std::vector<int64_t>{30, 90}));
  EXPECT_EQ(SendingsUntil(sent[2].FragID(), 700), (std::vector<int64_t>{700}));
}

// A resend of a fragment whose acknowledgement is late or lost, sent up to the deadline and carried slowly, reaches
// the receiver while it still remembers the fragment: the message is handed up once however late it comes.
TEST_F(PackUdpTest, NothingIsDeliveredTwiceAfterALateResend)
{
  // The same two channels serve every delay. Each datagram from A waits in `inFlight` until `Now`
  // + delay and then reaches B as coming from kA, port 2. B's acknowledgements are thrown away, so
  // A resends up to its deadline, and B still receives copies up to 1900 ms after A gave up.
  TSecondChannel b = MakeSecondChannel();
  TFakeEndpoint* netB = b.Net;
  std::vector<QByteArray>& atB = *b.Received;
  constexpr int32_t kA = 0x0A00007F, kB = 0x0B00007F;
  for (const int64_t delay : {0, 1000, 1900}) {
    SCOPED_TRACE(delay);
    atB.clear();
    const QByteArray msg = Pattern(2000);
    // Not rebuilt between delays, so each round's message has a new MsgNo and new FragIDs.
    ASSERT_TRUE(Channel->Send(kB, 1, true, msg.size(), msg.constData()));
    std::deque<std::pair<int64_t, QByteArray>> inFlight;  // to B, each with its arrival time
    const int64_t end = Now + 20000;
    while (Now < end) {
      for (const auto& d : Net->TakeSent())
        inFlight.emplace_back(Now + delay, d.Data);
      while (!inFlight.empty() && inFlight.front().first <= Now) {
        netB->Deliver(kA, 2, inFlight.front().second);
        inFlight.pop_front();
      }
      netB->TakeSent();  // every acknowledgement is lost
      // One tick per turn of the loop, for 20000 ms past the round's start.
      RunTimerUntil(Now + TPackUdp::kTimerTickMs);
    }
    // Exactly one hand-up per round, and A holds nothing pending once its deadline has passed.
    ASSERT_EQ(atB.size(), 1u);
    EXPECT_EQ(atB[0], msg);
    EXPECT_EQ(Channel->PendingCount(), 0u);
  }
}

// The timer looks only at what is due: every due fragment goes out once at its due time, however many there are,
// and none that was acknowledged.
TEST_F(PackUdpTest, EveryDueFragmentIsResentOnceAtItsTimeHoweverManyAndNoAcknowledgedOne)
{
  // Sends `count` one-byte messages, one fragment each, and returns their FragIDs in send order.
  const auto send = [this](int count) {
    std::vector<int32_t> ids;
    for (int i = 0; i < count; ++i)
      EXPECT_TRUE(Channel->Send(kPeerIP, kPeerPort, true, 1, "x"));
    for (const auto& d : Net->TakeSent())
      ids.push_back(d.FragID());
    return ids;
  };
  // A multiset, so a FragID that goes out twice in one window appears twice and fails the
  // comparison.
  const auto resentIDs = [this] {
    std::multiset<int32_t> ids;
    for (const auto& d : Net->TakeSent())
      ids.insert(d.FragID());
    return ids;
  };
  // All 1000 are sent at 0 with no round trip known, so nothing is due before 700.
  const std::vector<int32_t> early = send(1000);
  RunTimerUntil(699);
  EXPECT_TRUE(resentIDs().empty());
  RunTimerUntil(700);  // each early one's second sending
  EXPECT_EQ(resentIDs(), std::multiset<int32_t>(early.begin(), early.end()));
  std::multiset<int32_t> unacknowledged;
  for (const int32_t id : early) {
    if (id % 2 == 0)
      Net->Deliver(kPeerIP, kPeerPort, MakeAck(id));  // answers to a resend: no round trip measured
    else
      unacknowledged.insert(id);
  }
  // 500 odd early ones are still pending. The 300 late ones sent at 800 bring the count to 800,
  // and they fall due at 800 + 700 = 1500.
  RunTimerUntil(800);
  const std::vector<int32_t> late = send(300);
  EXPECT_EQ(Channel->PendingCount(), 800u);
  RunTimerUntil(1500);  // the late ones' second sending; the early ones are not due yet
  EXPECT_EQ(resentIDs(), std::multiset<int32_t>(late.begin(), late.end()));
  // The early ones left unanswered go out for the third time at 700 + 900 = 1600.
  RunTimerUntil(1600);  // the early ones' third
  EXPECT_EQ(resentIDs(), unacknowledged);
  // By 20000 every fragment is past its deadline and forgotten.
  RunTimerUntil(20000);
  EXPECT_EQ(Channel->PendingCount(), 0u);
}

TEST_F(PackUdpTest, AcknowledgementStopsResending)
{
  // 1601 bytes make three fragments. The first and last are answered, and the middle one stays
  // pending.
  ASSERT_TRUE(Channel->Send(kPeerIP, kPeerPort, true, 1601, Pattern(1601).constData()));
  const auto sent = Net->TakeSent();
  ASSERT_EQ(sent.size(), 3u);
  Net->Deliver(kPeerIP, kPeerPort, MakeAck(sent[0].FragID()));
  Net->Deliver(kPeerIP, kPeerPort, MakeAck(sent[2].FragID()));
  Net->Deliver(kPeerIP, kPeerPort, MakeAck(999));        // unknown: ignored
  // Appending one byte makes an 11-byte datagram.
  QByteArray longAck = MakeAck(sent[1].FragID()) + "x";  // only exactly 10 bytes count
  Net->Deliver(kPeerIP, kPeerPort, longAck);
  EXPECT_EQ(Channel->PendingCount(), 1u);
  RunTimerUntil(20000);
  const auto resent = Net->TakeSent();
  ASSERT_FALSE(resent.empty());
  for (const auto& d : resent)
    EXPECT_EQ(d.FragID(), sent[1].FragID());
  // Acknowledgements are never handed up as data.
  EXPECT_TRUE(Delivered.empty());
}

TEST_F(PackUdpTest, DuplicateIsAcknowledgedEachTimeButDeliveredOnce)
{
  // Fragment 7 of message 1: a 5-byte message at offset 0 in a single fragment.
  const QByteArray frag = MakeFragment(7, 1, 5, 0, "hello");
  for (int i = 0; i < 3; ++i)
    Net->Deliver(kPeerIP, kPeerPort, frag);
  // Each of the three copies gets its own 10-byte acknowledgement, echoing FragID 7 back to the
  // sender's address and port.
  const auto acks = SentOfKind(1001);
  ASSERT_EQ(acks.size(), 3u);
  for (const auto& a : acks) {
    EXPECT_EQ(a.Data.size(), 10);
    EXPECT_EQ(a.FragID(), 7);
    EXPECT_EQ(a.IP, kPeerIP);
    EXPECT_EQ(a.Port, kPeerPort);
  }
  ASSERT_EQ(Delivered.size(), 1u);
  EXPECT_EQ(Delivered[0].Data, QByteArray("hello"));
  EXPECT_EQ(Delivered[0].IP, kPeerIP);
  EXPECT_EQ(Delivered[0].Port, kPeerPort);
}

// One message of three fragments. The orders cover reversed arrival, repeats of a middle and a
// first fragment, and the last fragment arriving before the middle one.
TEST_F(PackUdpTest, ReassemblesFragmentsInAnyOrderWithDuplicates)
{
  const QByteArray msg = Pattern(2000);
  const QByteArray frags[] = {MakeFragment(10, 3, 2000, 0, msg.mid(0, 800)),
                              MakeFragment(11, 3, 2000, 800, msg.mid(800, 800)),
                              MakeFragment(12, 3, 2000, 1600, msg.mid(1600))};
  const std::vector<std::vector<int>> orders = {{2, 1, 0}, {1, 1, 2, 0, 0}, {0, 2, 1}};
  for (const auto& order : orders) {
    Rebuild();
    for (int i : order)
      Net->Deliver(kPeerIP, kPeerPort, frags[i]);
    ASSERT_EQ(Delivered.size(), 1u);
    EXPECT_EQ(Delivered[0].Data, msg);
    EXPECT_EQ(Channel->PartialCount(), 0u);
    // One acknowledgement per datagram received, repeats included: 3, 5 and 3.
    EXPECT_EQ(SentOfKind(1001).size(), order.size());
  }
}

// Message 9 comes from kPeerIP:kPeerPort and from a sender that differs in port alone or in
// address alone. The two must be held as separate partials. `b` is completed first, so it is
// handed up first.
TEST_F(PackUdpTest, SendersWithTheSameMsgNoAreKeptApart)
{
  const QByteArray a = Pattern(1000), b = QByteArray(1000, 'b');
  const int32_t otherIP = 0x0200007F;
  // Same address, other port; and another address with the same port.
  const struct {
    int32_t ip;
    uint16_t port;
  } others[] = {{kPeerIP, kPeerPort + 1}, {otherIP, kPeerPort}};
  for (const auto& o : others) {
    Rebuild();
    Net->Deliver(kPeerIP, kPeerPort, MakeFragment(1, 9, 1000, 0, a.left(800)));
    Net->Deliver(o.ip, o.port, MakeFragment(1, 9, 1000, 0, b.left(800)));
    EXPECT_EQ(Channel->PartialCount(), 2u);
    Net->Deliver(o.ip, o.port, MakeFragment(2, 9, 1000, 800, b.mid(800)));
    Net->Deliver(kPeerIP, kPeerPort, MakeFragment(2, 9, 1000, 800, a.mid(800)));
    ASSERT_EQ(Delivered.size(), 2u);
    EXPECT_EQ(Delivered[0].Data, b);
    EXPECT_EQ(Delivered[0].Port, o.port);
    EXPECT_EQ(Delivered[1].Data, a);
    EXPECT_EQ(Channel->PartialCount(), 0u);
  }
}

TEST_F(PackUdpTest, SendersWhoseKeysCollideAreKeptApart)
{
  // The chain key mixes address and port, so two senders can share it: 0 with port 0 and -1 with 65535 both
  // give 0x0000FFFF ^ ... ; any pair with ip1 ^ f(p1) == ip2 ^ f(p2) will do.
  auto f = [](uint32_t p) { return (p << 16) | (~p & 0xFFFFu); };
  // ip2 is chosen so that ip2 ^ f(p2) equals ip1 ^ f(p1), because the f(p2) terms cancel. The
  // fragments interleave so that if the two senders shared one partial, `a`'s first fragment and
  // `b`'s last would form a 900-byte message.
  const int32_t ip1 = 0x0100007F;
  const uint16_t p1 = 1000, p2 = 2000;
  const int32_t ip2 = static_cast<int32_t>(uint32_t(ip1) ^ f(p1) ^ f(p2));
  const QByteArray a(900, 'a'), b(900, 'b');
  Net->Deliver(ip1, p1, MakeFragment(1, 4, 900, 0, a.left(800)));
  Net->Deliver(ip2, p2, MakeFragment(2, 4, 900, 800, b.mid(800)));
  // Nothing is handed up after the first two fragments, so those two were not joined.
  EXPECT_TRUE(Delivered.empty());
  Net->Deliver(ip2, p2, MakeFragment(1, 4, 900, 0, b.left(800)));
  Net->Deliver(ip1, p1, MakeFragment(2, 4, 900, 800, a.mid(800)));
  ASSERT_EQ(Delivered.size(), 2u);
  EXPECT_EQ(Delivered[0].Data, b);
  EXPECT_EQ(Delivered[1].Data, a);
}

TEST_F(PackUdpTest, CountersWrap)
{
  // FragID: 2147483646 is the last value before 0.
  Channel->SetActive(false);
  // Set while inactive. Starting at 2147483645, the first fragment is 2147483646, and the next
  // three are 0, 1 and 2.
  Channel->SetInitialFragID(2147483645);
  Channel->SetActive(true);
  // 2401 bytes make four fragments: three of 800 and one of 1.
  ASSERT_TRUE(Channel->Send(kPeerIP, kPeerPort, true, 2401, Pattern(2401).constData()));
  auto sent = Net->TakeSent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].FragID(), 2147483646);
  EXPECT_EQ(sent[1].FragID(), 0);
  EXPECT_EQ(sent[2].FragID(), 1);
  EXPECT_EQ(sent[3].FragID(), 2);

  // MsgNo: 1..65530, then 0, then 1.
  Rebuild();
  std::vector<uint16_t> numbers;
  // Every fragment is answered at once, so the pending set stays empty across 65532 sends.
  // numbers[65529] is the 65530th message, and the two after it show the wrap to 0 and then 1.
  for (int i = 0; i < 65532; ++i) {
    ASSERT_TRUE(Channel->Send(kPeerIP, kPeerPort, true, 1, "x"));
    for (const auto& d : Net->TakeSent()) {
      numbers.push_back(d.MsgNo());
      Net->Deliver(kPeerIP, kPeerPort, MakeAck(d.FragID()));
    }
  }
  ASSERT_EQ(numbers.size(), 65532u);
  EXPECT_EQ(numbers.front(), 1);
  EXPECT_EQ(numbers[65529], 65530);
  EXPECT_EQ(numbers[65530], 0);
  EXPECT_EQ(numbers[65531], 1);
  EXPECT_EQ(Channel->PendingCount(), 0u);
}

TEST_F(PackUdpTest, ConcurrentSendersNeverShareAFragID)
{
  // Two threads each send 2000 messages of 900 bytes, two fragments each. That is 8000 datagrams
  // and 4000 messages, few enough that MsgNo does not wrap. Every FragID and every MsgNo must be
  // distinct, and since nothing is answered, all 8000 stay pending.
  constexpr int kPerThread = 2000;
  auto work = [this] {
    for (int i = 0; i < kPerThread; ++i)
      Channel->Send(kPeerIP, kPeerPort, true, 900, QByteArray(900, 'q').constData());
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  std::set<int32_t> ids;
  std::set<uint16_t> msgNos;
  const auto sent = Net->TakeSent();
  for (const auto& d : sent) {
    ids.insert(d.FragID());
    msgNos.insert(d.MsgNo());
  }
  EXPECT_EQ(sent.size(), 4u * kPerThread);
  EXPECT_EQ(ids.size(), sent.size());
  EXPECT_EQ(msgNos.size(), 2u * kPerThread);
  EXPECT_EQ(Channel->PendingCount(), sent.size());
}

// A fragment taken, its acknowledgement lost, then a great deal of traffic before its resend: the resend is
// acknowledged again and never handed up a second time, whatever came between.
TEST_F(PackUdpTest, AResendAfterALostAcknowledgementIsNeverHandedUpTwice)
{
  // `between` takes the FragID counter by reference, so the sender's own later fragments carry on
  // numbering after the message's fragments.
  struct TCase {
    const char* what;
    int64_t resendAt;
    std::function<void(int32_t& fragID)> between;
  };
  // Floods one-fragment, one-byte messages. Each sender has its own address, 256 apart, on port
  // 9000, and uses FragIDs 1 to `each`. `Now` rises linearly from `from` towards `to`. The
  // endpoint is drained every 4096 datagrams to limit the acknowledgements it holds.
  const auto flood = [this](int senders, int each, int32_t firstIP, int64_t from, int64_t to) {
    const int total = senders * each;
    for (int i = 0; i < total; ++i) {
      Now = from + (to - from) * i / total;
      Net->Deliver(firstIP + ((i % senders) << 8), 9000, MakeFragment(i / senders + 1, 1, 1, 0, "f"));
      if (i % 4096 == 0)
        Net->TakeSent();
    }
  };
  // Cases one and four carry 300,000 fragments each: 30000 × 10 and 1000 × 300. Case two runs
  // `Now` from 1 to 2000. Case three leaves the channel idle until 9999.
  const TCase cases[] = {
      {"300,000 fragments of 30,000 other senders", TPackUdp::kResendDeadlineMs,
       [&](int32_t&) { flood(30000, 10, kPeerIP + (1 << 8), 1, 2599); }},
      {"200,000 of the sender's own later fragments", TPackUdp::kResendDeadlineMs,
       [&](int32_t& fragID) {
         for (int i = 0; i < 200000; ++i) {
           Now = 1 + i / 100;
           Net->Deliver(kPeerIP, kPeerPort, MakeFragment(++fragID, 1, 1, 0, "o"));
           if (i % 4096 == 0)
             Net->TakeSent();
         }
       }},
      {"a quiet wait to the last moment resends can come", 9999, [](int32_t&) {}},
      {"a flood from strangers over every limit of theirs", TPackUdp::kResendDeadlineMs,
       [&](int32_t&) {
         // In the fourth case only kPeerIP counts as a known sender.
         Channel->IsKnownSender = [](int32_t ip, uint16_t) { return ip == kPeerIP; };
         flood(1000, 300, kPeerIP + (1 << 8), 1, 2599);
       }},
  };
  for (const TCase& c : cases) {
    for (const bool longMessage : {false, true}) {
      Rebuild();
      Now = 0;
      int32_t fragID = 100;
      // One six-byte fragment, or a 1600-byte message in two fragments with FragIDs 101 and 102.
      const QByteArray whole = longMessage ? Pattern(1600) : QByteArray("marker");
      std::vector<QByteArray> frags;
      for (int offset = 0; offset < whole.size(); offset += 800)
        frags.push_back(MakeFragment(++fragID, 7, uint16_t(whole.size()), uint16_t(offset), whole.mid(offset, 800)));
      for (const QByteArray& f : frags)
        Net->Deliver(kPeerIP, kPeerPort, f);
      c.between(fragID);
      // Drops every acknowledgement sent so far. Only the answers to the repeats below are
      // counted.
      Net->TakeSent();
      Now = c.resendAt;
      for (const QByteArray& f : frags)
        Net->Deliver(kPeerIP, kPeerPort, f);  // every acknowledgement was lost
      // Every repeat is answered again, and the message is handed up only once.
      EXPECT_EQ(AcksTo(Net->TakeSent(), kPeerIP), frags.size()) << c.what;
      EXPECT_EQ(std::count_if(Delivered.begin(), Delivered.end(), [&](const TDelivery& d) { return d.Data == whole; }),
                1)
          << c.what << (longMessage ? ", 1600 bytes" : ", one fragment");
      EXPECT_EQ(Channel->PartialCount(), 0u) << c.what;
    }
  }
}

TEST_F(PackUdpTest, DuplicateFilterRefusesRatherThanForgetAndForgetsOnlyAfterTheLifetime)
{
  // Each known sender gets at most 1000 remembered FragIDs. The limit is set while the channel is
  // inactive.
  TSeenFilter::TLimits limits;
  limits.PerKnownSender = 1000;
  Channel->SetActive(false);
  Channel->SetSeenLimits(limits);
  Channel->SetActive(true);
  for (int32_t id = 1; id <= 1000; ++id)
    Net->Deliver(kPeerIP, kPeerPort, MakeFragment(id, 1, 1, 0, "x"));
  Net->TakeSent();
  // Beyond the sender's limit while all its keys live: neither taken nor acknowledged, so it comes again.
  Now = 5000;
  // The 1001st fragment comes while all 1000 entries from time 0 are still kept, so it is neither
  // answered nor handed up.
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(1001, 1, 1, 0, "y"));
  EXPECT_EQ(AcksTo(Net->TakeSent(), kPeerIP), 0u);
  EXPECT_EQ(Delivered.size(), 1000u);
  Net->Deliver(kPeerIP + 1, kPeerPort, MakeFragment(1001, 1, 1, 0, "z"));  // other senders are not held up
  EXPECT_EQ(Delivered.size(), 1001u);
  Now = TPackUdp::kSeenLifetimeMs;  // the first keys expire: room again
  // Now the entries from time 0 have expired. What remains is the other sender's entry from 5000
  // and this new one, which gives a SeenCount of 2.
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(1001, 1, 1, 0, "y"));
  EXPECT_EQ(AcksTo(Net->TakeSent(), kPeerIP), 1u);
  EXPECT_EQ(Delivered.size(), 1002u);
  EXPECT_EQ(Channel->SeenCount(), 2u);
}

TEST_F(PackUdpTest, AMessageTheOwnerRefusesIsLeftForItsResend)
{
  int offered = 0;
  bool room = false;
  // Returning false refuses the message. The fragment that would complete it is then not
  // acknowledged, so the sender sends it again.
  Channel->OnDataOffer = [&](TPackUdp*, int32_t, int32_t len, const char* data, uint16_t) {
    ++offered;
    if (room)
      Delivered.push_back({kPeerIP, kPeerPort, QByteArray(data, len)});
    return room;
  };
  const QByteArray longOne = Pattern(1600);
  const QByteArray frags[] = {MakeFragment(1, 1, 1, 0, "s"), MakeFragment(2, 2, 1600, 0, longOne.left(800)),
                              MakeFragment(3, 2, 1600, 800, longOne.mid(800))};
  for (const QByteArray& f : frags)
    Net->Deliver(kPeerIP, kPeerPort, f);
  // "s" is offered and refused. Fragment 2 is held in a partial and answered. Fragment 3 completes
  // the long message, which is offered and refused. That makes two offers and one acknowledgement.
  EXPECT_EQ(offered, 2);
  std::set<int32_t> acked;
  for (const auto& d : SentOfKind(TPackUdp::kKindAck))
    acked.insert(d.FragID());
  EXPECT_EQ(acked, (std::set<int32_t>{2})) << "only the part that was kept";
  room = true;
  for (const QByteArray& f : frags)
    Net->Deliver(kPeerIP, kPeerPort, f);  // the resends
  ASSERT_EQ(Delivered.size(), 2u);
  EXPECT_EQ(Delivered[0].Data, QByteArray("s"));
  EXPECT_EQ(Delivered[1].Data, longOne);
  // On the second pass all three are answered: fragment 2 again, and fragments 1 and 3 because
  // their messages were now taken.
  EXPECT_EQ(SentOfKind(TPackUdp::kKindAck).size(), 3u);
  for (const QByteArray& f : frags)
    Net->Deliver(kPeerIP, kPeerPort, f);
  EXPECT_EQ(Delivered.size(), 2u);
}

TEST_F(PackUdpTest, HostileFragmentsAreRefused)
{
  // Cases run on one channel without a rebuild. Each must be refused with no acknowledgement, no
  // hand-up and no partial, so none leaves state behind for the next. The sixth argument to
  // MakeFragment overrides the length field: 4 and 2 against a 3-byte payload.
  const QByteArray p800(800, 'p');
  const struct {
    const char* what;
    QByteArray datagram;
  } cases[] = {
      {"beyond the message", MakeFragment(1, 1, 1000, 800, p800)},
      {"offset past the end", MakeFragment(1, 1, 100, 800, "abc")},
      {"offset not on a slot", MakeFragment(1, 1, 2000, 400, p800)},
      {"short middle fragment", MakeFragment(1, 1, 2000, 0, "abc")},
      {"longer than 800", MakeFragment(1, 1, 2000, 0, QByteArray(801, 'p'))},
      {"empty payload", MakeFragment(1, 1, 10, 0, QByteArray())},
      {"zero message length", MakeFragment(1, 1, 0, 0, "abc")},
      {"length field too large", MakeFragment(1, 1, 10, 0, "abc", 4)},
      {"length field too small", MakeFragment(1, 1, 10, 0, "abc", 2)},
      {"ten bytes of kind 1000", MakeFragment(1, 1, 10, 0, QByteArray()).left(10)},
      {"mark with another kind",
       [] {
         // An acknowledgement whose bytes 4 and 5 are rewritten little-endian to 0x03EA, so only
         // its kind field changes.
         QByteArray d = MakeAck(1);
         d[4] = char(0xEA);
         d[5] = char(0x03);  // 1002
         return d;
       }()},
  };
  for (const auto& c : cases) {
    Net->Deliver(kPeerIP, kPeerPort, c.datagram);
    EXPECT_TRUE(Net->TakeSent().empty()) << c.what;  // no acknowledgement
    EXPECT_TRUE(Delivered.empty()) << c.what;
    EXPECT_EQ(Channel->PartialCount(), 0u) << c.what;
  }
}

// A partial message whose rest never came, and later a new message from the same sender under the same number (the
// counter came round, or the sender started again from 1): the new one replaces the stale one and is delivered
// whole, never spliced from both and never lost behind an acknowledgement.
TEST_F(PackUdpTest, ANewMessageReplacesAStalePartialItCannotComplete)
{
  // All fragments use MsgNo 9 from one sender. The stale ones arrive at time 0 and the fresh ones
  // at 60000.
  struct TFrag {
    int32_t FragID;
    uint16_t MsgLen;
    uint16_t Offset;
    char Fill;
  };
  struct TCase {
    const char* what;
    std::vector<TFrag> stale;
    std::vector<TFrag> fresh;
    QByteArray expected;
  };
  // In the last case FragID 2 fills the slot left open beside FragID 1 under the same length, and
  // it completes the stale message. In the earlier cases the new length, the repeated slot or the
  // distant FragIDs mark a new message.
  const QByteArray n800(800, 'n'), N800(800, 'N');
  const TCase cases[] = {
      {"another length, first fragment first",
       {{1, 1600, 0, 'o'}},
       {{1, 2400, 0, 'N'}, {2, 2400, 800, 'n'}, {3, 2400, 1600, 'n'}},
       N800 + n800 + n800},
      {"another length, a later fragment first",
       {{1, 1600, 0, 'o'}},
       {{3, 2400, 1600, 'n'}, {2, 2400, 800, 'n'}, {1, 2400, 0, 'N'}},
       N800 + n800 + n800},
      {"the same length, the held slot again under a new FragID",
       {{1, 1600, 0, 'o'}},
       {{5, 1600, 0, 'N'}, {6, 1600, 800, 'n'}},
       N800 + n800},
      {"the same length, FragIDs out of order with the held ones",
       {{4, 1600, 0, 'o'}},
       {{2, 1600, 800, 'n'}, {1, 1600, 0, 'N'}},
       N800 + n800},
      {"the same length, FragIDs far from the held ones",
       {{10, 1600, 0, 'o'}},
       {{100000, 1600, 800, 'n'}, {99999, 1600, 0, 'N'}},
       N800 + n800},
      {"a fragment that fits completes the stale one",
       {{1, 1600, 0, 'o'}},
       {{2, 1600, 800, 'n'}},
       QByteArray(800, 'o') + n800},
  };
  for (const TCase& c : cases) {
    Rebuild();
    const auto deliver = [this](const TFrag& f, int64_t at) {
      Now = at;
      // The payload fills a slot or the rest of the message. A 2400-byte message at offset 1600
      // gets 800 bytes.
      const int len = std::min(800, f.MsgLen - f.Offset);
      Net->Deliver(kPeerIP, kPeerPort, MakeFragment(f.FragID, 9, f.MsgLen, f.Offset, QByteArray(len, f.Fill)));
    };
    for (const TFrag& f : c.stale)
      deliver(f, 0);
    Net->TakeSent();
    // Later than any resend of the stale one, well within a partial message's lifetime.
    for (const TFrag& f : c.fresh)
      deliver(f, 60000);
    // Every fresh fragment is answered, so none of them is lost behind an acknowledgement.
    EXPECT_EQ(AcksTo(Net->TakeSent(), kPeerIP), c.fresh.size()) << c.what;
    ASSERT_EQ(Delivered.size(), 1u) << c.what;
    EXPECT_EQ(Delivered[0].Data, c.expected) << c.what;
    EXPECT_EQ(Channel->PartialCount(), 0u) << c.what;
  }
}

TEST_F(PackUdpTest, RawDatagramsArePassedUpUntouched)
{
  // None of these has the channel's framing. Each is handed up byte for byte and is not
  // acknowledged.
  const QByteArray cases[] = {QByteArray("hi"), QByteArray("\xff\xff\xff\xff\xe8", 5),
                              QByteArray("plain text datagram"), QByteArray(1, '\0')};
  for (const auto& d : cases)
    Net->Deliver(kPeerIP, kPeerPort, d);
  ASSERT_EQ(Delivered.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(Delivered[i].Data, cases[i]);
  EXPECT_TRUE(Net->TakeSent().empty());

  // An unreliable send puts the bytes out without a header and keeps nothing pending.
  ASSERT_TRUE(Channel->Send(kPeerIP, kPeerPort, false, 3, "raw"));
  const auto sent = Net->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Data, QByteArray("raw"));
  EXPECT_EQ(Channel->PendingCount(), 0u);
}

TEST_F(PackUdpTest, StalePartialMessageIsDroppedAfterTenMinutes)
{
  // Message 1 is held from 0 and message 2 from 300000.
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(1, 1, 1000, 0, QByteArray(800, 'a')));
  Now = 300000;
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(2, 2, 1000, 0, QByteArray(800, 'b')));
  EXPECT_EQ(Channel->PartialCount(), 2u);
  // At 600000, message 1's partial is exactly 600000 ms old and is kept.
  RunTimerUntil(600000);  // the first is exactly ten minutes old: kept
  EXPECT_EQ(Channel->PartialCount(), 2u);
  // By 630000 a later sweep has dropped message 1. Message 2, at 330000 ms old, is kept.
  RunTimerUntil(630000);  // next sweep: the first goes, the second stays
  EXPECT_EQ(Channel->PartialCount(), 1u);
  // Its missing part now starts a new partial message instead of completing the dropped one.
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(3, 1, 1000, 800, QByteArray(200, 'a')));
  EXPECT_TRUE(Delivered.empty());
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(4, 2, 1000, 800, QByteArray(200, 'b')));
  ASSERT_EQ(Delivered.size(), 1u);
  // The partial opened at 630000 by FragID 3 is 300000 ms old at 930000 and 630000 ms old at
  // 1260000.
  RunTimerUntil(930000);
  EXPECT_EQ(Channel->PartialCount(), 1u);
  RunTimerUntil(1260000);
  EXPECT_EQ(Channel->PartialCount(), 0u);
}

TEST_F(PackUdpTest, PartialMessagesStayWithinTheMemoryBound)
{
  // Ten partials, each holding 800 received bytes, would total 8000 bytes, far under 3 × 65535.
  // Only three are held, which matches charging each partial the full 65535-byte length of its
  // message.
  Channel->SetMaxPartialBytes(3 * 65535);
  for (int32_t i = 0; i < 10; ++i)
    Net->Deliver(kPeerIP + i, kPeerPort, MakeFragment(1, 1, 65535, 0, QByteArray(800, 'x')));
  EXPECT_EQ(Channel->PartialCount(), 3u);
}

// A sender that comes back on the same port within the receiver's memory of FragIDs (a new process on a reused
// ephemeral port, or the same channel activated again) must not have its messages taken for repeats of the old
// ones.
TEST_F(PackUdpTest, ASenderBackOnTheSamePortIsNotTakenForItsEarlierSelf)
{
  // Each round the sender is either deactivated and reactivated or replaced by a new channel. It
  // then sends one message, which reaches the fixture's channel from the same kPeerIP:kPeerPort.
  // All three must be handed up, whatever numbers the restarted sender reuses.
  for (const bool sameChannel : {false, true}) {
    SCOPED_TRACE(sameChannel ? "the same channel activated again" : "a new channel");
    Rebuild();
    auto endpoint = std::make_unique<TFakeEndpoint>();
    TFakeEndpoint* net = endpoint.get();
    auto sender = std::make_unique<TPackUdp>(
        std::move(endpoint), [this] { return Now; }, TPackUdp::TTimerMode::Manual);
    for (const char* text : {"first", "second", "third"}) {
      if (sameChannel) {
        sender->SetActive(false);
      } else {
        auto next = std::make_unique<TFakeEndpoint>();
        net = next.get();
        sender = std::make_unique<TPackUdp>(
            std::move(next), [this] { return Now; }, TPackUdp::TTimerMode::Manual);
      }
      sender->SetActive(true);
      ASSERT_TRUE(sender->Send(kPeerIP, 1, true, int32_t(std::strlen(text)), text));
      for (const TSentDatagram& d : net->TakeSent())
        Net->Deliver(kPeerIP, kPeerPort, d.Data);
    }
    ASSERT_EQ(Delivered.size(), 3u);
    EXPECT_EQ(Delivered[2].Data, QByteArray("third"));
  }
}

TEST_F(PackUdpTest, DeactivationDiscardsStateAndRestartsCounters)
{
  // 1000 bytes make two pending fragments. The incoming FragIDs 1 and 5 give two seen entries, and
  // FragID 1 opens a partial for a 1000-byte message.
  ASSERT_TRUE(Channel->Send(kPeerIP, kPeerPort, true, 1000, Pattern(1000).constData()));
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(1, 1, 1000, 0, QByteArray(800, 'a')));
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(5, 2, 1, 0, "z"));
  EXPECT_EQ(Channel->PendingCount(), 2u);
  EXPECT_EQ(Channel->PartialCount(), 1u);
  EXPECT_EQ(Channel->SeenCount(), 2u);

  Channel->SetActive(false);
  EXPECT_FALSE(Net->GetActive());
  EXPECT_EQ(Channel->PendingCount(), 0u);
  EXPECT_EQ(Channel->PartialCount(), 0u);
  EXPECT_EQ(Channel->SeenCount(), 0u);
  EXPECT_EQ(Channel->LastFragID(), 0);
  EXPECT_EQ(Channel->LastMsgNo(), 0);

  Channel->SetActive(true);
  // Drains everything sent before reactivation, so only the new send is seen.
  Net->TakeSent();
  ASSERT_TRUE(Channel->Send(kPeerIP, kPeerPort, true, 1, "x"));
  const auto sent = Net->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].FragID(), 1);
  EXPECT_EQ(sent[0].MsgNo(), 1);
  // The seen entries went with deactivation, so FragID 5 counts as new.
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(5, 2, 1, 0, "z"));  // forgotten: delivered again
  EXPECT_EQ(Delivered.size(), 2u);
}

TEST_F(PackUdpTest, HandlerExceptionDoesNotStopTheChannel)
{
  int calls = 0;
  // The handler throws on every call.
  Channel->OnData = [&calls](TPackUdp*, int32_t, int32_t, const char*, uint16_t) {
    ++calls;
    throw std::runtime_error("handler failed");
  };
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(1, 1, 1, 0, "a"));
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(2, 2, 900, 0, QByteArray(800, 'b')));
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(3, 2, 900, 800, QByteArray(100, 'b')));
  Net->Deliver(kPeerIP, kPeerPort, "raw");
  // Three hand-ups despite the throws: the single fragment, the completed 900-byte message and the
  // raw datagram. Three acknowledgements cover the three framed fragments. The completed partial
  // is still removed.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(Channel->PartialCount(), 0u);
  EXPECT_EQ(SentOfKind(1001).size(), 3u);
}

TEST_F(PackUdpTest, TwoChannelsOverALossyNetworkDeliverEachMessageOnce)
{
  // A second channel; datagrams are carried by hand with loss, duplication and reordering.
  TSecondChannel b = MakeSecondChannel();
  // 5000 bytes make seven fragments: six of 800 and one of 200. A single `step` counter runs over
  // both directions. Every third datagram to B is dropped, every fourth is delivered twice, and
  // every fifth acknowledgement is dropped. Each round reverses the order and then gives A 1000 ms
  // of timer for its resends.
  TFakeEndpoint* netB = b.Net;
  std::vector<QByteArray>& atB = *b.Received;
  constexpr int32_t kA = 0x0A00007F, kB = 0x0B00007F;
  const QByteArray msg = Pattern(5000);  // seven fragments
  ASSERT_TRUE(Channel->Send(kB, 1, true, msg.size(), msg.constData()));
  int step = 0;
  for (int round = 0; round < 3; ++round) {
    auto toB = Net->TakeSent();
    std::reverse(toB.begin(), toB.end());
    for (const auto& d : toB) {
      ++step;
      if (step % 3 == 0)
        continue;  // lost
      // Reaches B as coming from kA, port 2. B's answers go back to A as coming from kB, port 1,
      // the destination A sent to.
      netB->Deliver(kA, 2, d.Data);
      if (step % 4 == 0)
        netB->Deliver(kA, 2, d.Data);  // duplicated
    }
    for (const auto& ack : netB->TakeSent())
      if (++step % 5 != 0)
        Net->Deliver(kB, 1, ack.Data);
    RunTimerUntil(Now + 1000);
  }
  ASSERT_EQ(atB.size(), 1u);
  EXPECT_EQ(atB[0], msg);
}

TEST(PackUdpTimer, QtTimerDrivesResendingInTheOwnersEventLoop)
{
  int argc = 1;
  char name[] = "transport_packudp_test";
  char* argv[] = {name, nullptr};
  // QtTimer mode needs an event loop, so a QCoreApplication is built here.
  QCoreApplication app(argc, argv);
  int64_t now = 0;
  auto endpoint = std::make_unique<TFakeEndpoint>();
  TFakeEndpoint* net = endpoint.get();
  TPackUdp channel(
      std::move(endpoint), [&now] { return now; }, TPackUdp::TTimerMode::QtTimer);
  // The timer fires every 1 ms of real time. The clock is `now`, which moves 100 ms per turn of
  // the loop, so the deadline comes after about kResendDeadlineMs / 100 turns. The 10-second
  // real-time guard ends the loop if the timer never runs.
  channel.SetResendInterval(1);
  channel.SetActive(true);
  ASSERT_TRUE(channel.Send(kPeerIP, kPeerPort, true, 3, "abc"));
  std::size_t sent = net->TakeSent().size();
  QElapsedTimer guard;
  guard.start();
  while (channel.PendingCount() > 0 && guard.elapsed() < 10000) {
    app.processEvents(QEventLoop::WaitForMoreEvents);  // at least one step of the timer
    now += 100;                                        // each turn of the loop moves the clock on
  }
  sent += net->TakeSent().size();
  EXPECT_GT(sent, 1u) << "sent again";
  EXPECT_EQ(channel.PendingCount(), 0u) << "and given up at its deadline";
  channel.SetActive(false);
}

}  // namespace

// ------------------------------------------------------------------------------------------------ at scale

TEST_F(PackUdpTest, FirstFragmentFloodFromUnknownSourcesLeavesKnownSendersAlone)
{
  // Only kPeerIP is known. Under the budget set here, none of 300 strangers' first fragments of a
  // 65535-byte message is held or answered; the check looks at the first stranger's address.
  Channel->IsKnownSender = [](int32_t ip, uint16_t) { return ip == kPeerIP; };
  Channel->SetSenderBudget(1u << 20, 4096);
  for (int32_t i = 1; i <= 300; ++i)
    Net->Deliver(kPeerIP + (i << 8), 9000, MakeFragment(i, 1, 65535, 0, QByteArray(800, 's')));
  EXPECT_EQ(Channel->PartialCount(), 0u);
  EXPECT_EQ(AcksTo(Net->TakeSent(), kPeerIP + (1 << 8)), 0u) << "nothing acknowledged that was dropped";
  // The known sender's two-fragment message is then taken whole, and both fragments are answered.
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(1, 1, 1600, 0, QByteArray(800, 'a')));
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(2, 1, 1600, 800, QByteArray(800, 'b')));
  ASSERT_EQ(Delivered.size(), 1u);
  EXPECT_EQ(AcksTo(Net->TakeSent(), kPeerIP), 2u);
}

TEST_F(PackUdpTest, ASendersOldestPartialGivesWayToItsNewOne)
{
  // One sender's first fragments of four 2400-byte messages are all answered, but only three
  // partials are kept under this budget.
  Channel->SetSenderBudget(3 * 2400, 3 * 2400);
  for (uint16_t n = 1; n <= 4; ++n)
    Net->Deliver(kPeerIP, kPeerPort, MakeFragment(n, n, 2400, 0, QByteArray(800, char('0' + n))));
  EXPECT_EQ(Channel->PartialCount(), 3u);
  EXPECT_EQ(AcksTo(Net->TakeSent(), kPeerIP), 4u);
  // The rest of message 4 completes it; message 1 is gone and its rest starts anew.
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(10, 4, 2400, 800, QByteArray(800, 'x')));
  // Fragments 10 and 11 complete message 4, so the newest partial was among those kept.
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(11, 4, 2400, 1600, QByteArray(800, 'y')));
  ASSERT_EQ(Delivered.size(), 1u);
  EXPECT_EQ(Delivered[0].Data.left(1), QByteArray("4"));
}

TEST_F(PackUdpTest, AFragmentDroppedForWantOfRoomIsTakenWhenItComesAgain)
{
  // A bound of 2400 is filled by the first sender's 2400-byte partial. The second sender's first
  // fragment is dropped without an answer, so its own sender must resend it.
  Channel->SetMaxPartialBytes(2400);
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(1, 1, 2400, 0, QByteArray(800, 'a')));
  Net->Deliver(kPeerIP + 1, kPeerPort, MakeFragment(1, 1, 1600, 0, QByteArray(800, 'c')));
  EXPECT_EQ(AcksTo(Net->TakeSent(), kPeerIP + 1), 0u);
  // Completing the first message frees the room that the resend below then uses.
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(2, 1, 2400, 800, QByteArray(800, 'a')));
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(3, 1, 2400, 1600, QByteArray(800, 'a')));
  ASSERT_EQ(Delivered.size(), 1u);
  Net->Deliver(kPeerIP + 1, kPeerPort, MakeFragment(1, 1, 1600, 0, QByteArray(800, 'c')));  // the resend
  Net->Deliver(kPeerIP + 1, kPeerPort, MakeFragment(2, 1, 1600, 800, QByteArray(800, 'd')));
  ASSERT_EQ(Delivered.size(), 2u);
  EXPECT_EQ(Delivered[1].Data, QByteArray(800, 'c') + QByteArray(800, 'd'));
}

TEST_F(PackUdpTest, ANewMessageUnderADeadPartialsNumberIsNotSplicedIntoIt)
{
  // In contrast to the case where FragID 2 completed a partial held under FragID 1, here FragIDs
  // 100000 and 99999 are far from 10. They form a new message, 'N' then 'n', and the held 'o' slot
  // stays out of it.
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(10, 7, 1600, 0, QByteArray(800, 'o')));
  // 65531 messages later the number comes round again.
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(100000, 7, 1600, 800, QByteArray(800, 'n')));
  EXPECT_TRUE(Delivered.empty());
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(99999, 7, 1600, 0, QByteArray(800, 'N')));
  ASSERT_EQ(Delivered.size(), 1u);
  EXPECT_EQ(Delivered[0].Data, QByteArray(800, 'N') + QByteArray(800, 'n'));
}

TEST_F(PackUdpTest, AServerSizedFilterRemembersResendsAmongManySenders)
{
  Channel->SetActive(false);
  // Set while inactive. 20000 senders each deliver FragID 1 of a one-byte message, and the first
  // sender's repeat is still recognised after all of them.
  Channel->SetSeenCapacity(100000);
  Channel->SetActive(true);
  for (int32_t i = 0; i < 20000; ++i)
    Net->Deliver(kPeerIP + (i << 8), kPeerPort, MakeFragment(1, 1, 1, 0, "x"));
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(1, 1, 1, 0, "x"));  // a resend after a lost acknowledgement
  EXPECT_EQ(Delivered.size(), 20000u);
}

TEST_F(PackUdpTest, EachDestinationCountsItsOwnMessageNumbers)
{
  Channel->SetActive(false);
  // Set while inactive. Six sends cycle over three addresses, so each address numbers its own two
  // messages 1 and 2.
  Channel->SetMsgNoPerDestination(true);
  Channel->SetActive(true);
  std::map<int32_t, std::vector<uint16_t>> numbers;
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(Channel->Send(kPeerIP + ((i % 3) << 8), kPeerPort, true, 1, "x"));
  for (const auto& d : Net->TakeSent())
    numbers[d.IP].push_back(d.MsgNo());
  ASSERT_EQ(numbers.size(), 3u);
  for (const auto& [ip, list] : numbers)
    EXPECT_EQ(list, (std::vector<uint16_t>{1, 2})) << ip;
}

// ------------------------------------------------------------------------------------------------ delivery reports

TEST_F(PackUdpTest, TrackedMessageIsReportedOnceWhenEveryFragmentIsAcknowledgedOrOneIsLost)
{
  std::vector<std::pair<uint64_t, bool>> reports;
  // Called with the tag given to SendTracked and whether every fragment was acknowledged.
  Channel->OnDelivery = [&](uint64_t tag, bool delivered) { reports.emplace_back(tag, delivered); };
  // Three fragments, acknowledged in any order and twice: one report, after the last of them.
  ASSERT_TRUE(Channel->SendTracked(kPeerIP, kPeerPort, 1601, Pattern(1601).constData(), 41));
  // 1601 bytes make three fragments. Answers to the last and first, one of them twice, give no
  // report. The first answer for the middle fragment gives exactly one report, and its repeat
  // gives no second one.
  const auto sent = Net->TakeSent();
  ASSERT_EQ(sent.size(), 3u);
  for (int i : {2, 0, 2})
    Net->Deliver(kPeerIP, kPeerPort, MakeAck(sent[size_t(i)].FragID()));
  EXPECT_TRUE(reports.empty());
  Net->Deliver(kPeerIP, kPeerPort, MakeAck(sent[1].FragID()));
  Net->Deliver(kPeerIP, kPeerPort, MakeAck(sent[1].FragID()));
  EXPECT_EQ(reports, (std::vector<std::pair<uint64_t, bool>>{{41, true}}));

  // One fragment never answered: sent until its deadline, given up once, and only after the answer to its last
  // sending had its time.
  reports.clear();
  ASSERT_TRUE(Channel->SendTracked(kPeerIP, kPeerPort, 900, Pattern(900).constData(), 42));
  const auto second = Net->TakeSent();
  // 900 bytes make two fragments. The first is answered and the second never is.
  ASSERT_EQ(second.size(), 2u);
  Net->Deliver(kPeerIP, kPeerPort, MakeAck(second[0].FragID()));
  // Runs the timer to kResendDeadlineMs. The report waits until the answer to the last sending has
  // had its time.
  const std::vector<int64_t> times = SendingsUntil(second[1].FragID(), TPackUdp::kResendDeadlineMs);
  ASSERT_FALSE(times.empty());
  EXPECT_TRUE(reports.empty()) << "its answer may still come";
  RunTimerUntil(20000);
  EXPECT_TRUE(Net->TakeSent().empty()) << "never a sending past the deadline";
  EXPECT_EQ(reports, (std::vector<std::pair<uint64_t, bool>>{{42, false}}));
  EXPECT_EQ(Channel->PendingCount(), 0u);

  // The answer to a late sending still counts.
  reports.clear();
  ASSERT_TRUE(Channel->SendTracked(kPeerIP, kPeerPort, 3, "abc", 43));
  const int32_t id = Net->TakeSent().front().FragID();
  // The answer comes 100 ms before the deadline and still yields a true report.
  RunTimerUntil(Now + TPackUdp::kResendDeadlineMs - 100);
  EXPECT_TRUE(reports.empty());
  Net->Deliver(kPeerIP, kPeerPort, MakeAck(id));
  RunTimerUntil(Now + 20000);
  EXPECT_EQ(reports, (std::vector<std::pair<uint64_t, bool>>{{43, true}}));
  EXPECT_FALSE(Channel->SendTracked(kPeerIP, kPeerPort, 3, "abc", 0)) << "tag 0 is no tag";
}

// ------------------------------------------------------------------------------------------------ deferred acks

TEST_F(PackUdpTest, DeferredAcknowledgementWaitsForTheOwnerAndCoversRepeats)
{
  // Deferred acknowledgement is set while inactive. The OnData handler takes the held ticket for
  // each message it is given.
  Channel->SetActive(false);
  Channel->SetDeferAck(true);
  std::vector<TPackUdp::TAckTicket> tickets;
  Channel->OnData = [&](TPackUdp* channel, int32_t, int32_t, const char*, uint16_t) {
    tickets.push_back(channel->HeldAck());
  };
  Channel->SetActive(true);

  // A one-fragment message: no acknowledgement, not even for its repeats, until the owner releases it.
  const QByteArray single = MakeFragment(7, 1, 5, 0, "hello");
  // The repeat is not handed up again, so one ticket results and neither copy is answered.
  Net->Deliver(kPeerIP, kPeerPort, single);
  Net->Deliver(kPeerIP, kPeerPort, single);
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_TRUE(tickets[0].Held);
  EXPECT_TRUE(SentOfKind(1001).empty());
  Channel->ReleaseAck(tickets[0]);
  auto acks = SentOfKind(1001);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].FragID(), 7);
  EXPECT_EQ(acks[0].Port, kPeerPort);
  // After release, a repeat is answered at once. A second release of the same ticket sends
  // nothing.
  Net->Deliver(kPeerIP, kPeerPort, single);
  EXPECT_EQ(SentOfKind(1001).size(), 1u) << "a repeat after the release is answered at once";
  Channel->ReleaseAck(tickets[0]);
  EXPECT_TRUE(SentOfKind(1001).empty()) << "released once";

  // A longer message: the fragments before the last are answered as kept, the one completing it is held.
  const QByteArray msg = Pattern(1700);
  // 1700 bytes make FragIDs 19, 20 and 21. Fragments 21 and 19 are answered as kept. Fragment 20
  // completes the message, so its answer and its repeat's answer are held until the ticket for
  // FragID 20 is released.
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(21, 2, 1700, 1600, msg.mid(1600)));
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(19, 2, 1700, 0, msg.mid(0, 800)));
  EXPECT_EQ(SentOfKind(1001).size(), 2u);
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(20, 2, 1700, 800, msg.mid(800, 800)));
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(20, 2, 1700, 800, msg.mid(800, 800)));
  ASSERT_EQ(tickets.size(), 2u);
  EXPECT_EQ(tickets[1].FragID, 20);
  EXPECT_TRUE(SentOfKind(1001).empty());
  Channel->ReleaseAck(tickets[1]);
  acks = SentOfKind(1001);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].FragID(), 20);

  // Deactivation forgets what is held: a ticket from before is not answered afterwards.
  Net->Deliver(kPeerIP, kPeerPort, MakeFragment(30, 3, 2, 0, "ok"));
  // The ticket for FragID 30's message is taken before deactivation. Released after reactivation,
  // it sends nothing.
  ASSERT_EQ(tickets.size(), 3u);
  Channel->SetActive(false);
  Channel->SetActive(true);
  Channel->ReleaseAck(tickets[2]);
  EXPECT_TRUE(SentOfKind(1001).empty());
}

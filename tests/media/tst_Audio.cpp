// The audio pipeline without devices: the playout cache on a fake clock, the level meter, the Opus round trip,
// and a tone from a fake microphone through the relay to the playout of a viewer.
#include "AudioCache.h"
#include "AudioCodec.h"
#include "MediaTestSignals.h"
#include "RelayOnNet.h"
#include "zavAudioRecv.h"
#include "zavAudioSend.h"
#include "zavRecvUDP.h"
#include "zavSendUDP.h"
#include "zavTestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QCoreApplication>);

using namespace zavAudio;

// Builds one audio packet as the cache reads it: a TAudioPackHead of Size bytes with the sequence,
// tick and payload length, then the payload; with the default payload, Pack(0, 7000) is Size + 4
// bytes.
QByteArray Pack(qint32 seq, quint32 tick, const QByteArray& data = "opus")
{
  QByteArray d(TAudioPackHead::Size, '\0');
  TAudioPackHead{seq, tick, qint32(data.size())}.Write(d.data());
  return d + data;
}

// The cache runs on a fake clock starting at 50000; played records sequence numbers in play order
// and lost records each (sequence, gap) report.
class AudioCacheTest : public ::testing::Test {
protected:
  quint32 now = 50000;
  TAudioCache cache{[this] { return now; }};
  std::vector<qint32> played;
  std::vector<std::pair<int, int>> lost;

  void SetUp() override
  {
    cache.OnPlay = [this](const char* p, int len) { played.push_back(TAudioPackHead::Read(p, len)->Sequence); };
    cache.OnLost = [this](TAudioCache*, int seq, int gap) { lost.emplace_back(seq, gap); };
    cache.Start();
  }
  int Add(qint32 seq, quint32 tick)
  {
    const QByteArray p = Pack(seq, tick);
    return cache.Add(p.constData(), int(p.size()));
  }
  // Moves the clock by TimerMs and ticks once per step, so Run(ms) ticks ms / TimerMs times (one
  // more when it does not divide evenly).
  void Run(int ms)
  {
    for (int t = 0; t < ms; t += TAudioCache::TimerMs) {
      now += TAudioCache::TimerMs;
      cache.Tick();
    }
  }
};

TEST_F(AudioCacheTest, PlaysEachPacketItsOffsetAfterTheFirstPlusTheDelay)
{
  Add(0, 7000);
  Add(1, 7100);
  // Packet 0 is due 1000 ms after it came and packet 1, 100 ticks later, at 1100 ms; each run
  // stops just before and just after one of them.
  Run(990);
  EXPECT_TRUE(played.empty());
  Run(10);
  EXPECT_EQ(played, (std::vector<qint32>{0}));
  Run(90);
  EXPECT_EQ(played.size(), 1u);
  Run(10);
  EXPECT_EQ(played, (std::vector<qint32>{0, 1}));
}

TEST_F(AudioCacheTest, SortsByTickAndDropsARepeatedTick)
{
  // Add returns the queue position, or -1 when refused: seq 9 repeats tick 7200 and is refused,
  // and seq 0 with the lowest tick goes to position 0.
  EXPECT_EQ(Add(1, 7100), 0);
  EXPECT_EQ(Add(2, 7200), 1);
  EXPECT_EQ(Add(9, 7200), -1);
  EXPECT_EQ(Add(0, 7000), 0);  // lower than everything queued: first
  EXPECT_EQ(cache.Count(), 3);
  // The header declares 4 bytes of payload but only 2 follow, so the packet is refused.
  const QByteArray bad = Pack(3, 7300).left(TAudioPackHead::Size + 2);
  EXPECT_EQ(cache.Add(bad.constData(), int(bad.size())), -1);
  // The last tick, 7200, is 200 ms after the first, so it is due at 1200 ms, inside 1300.
  Run(1300);
  EXPECT_EQ(played, (std::vector<qint32>{0, 1, 2}));
}

TEST_F(AudioCacheTest, GapsInTheChunkNumbersAreReported)
{
  Add(4, 1000);
  Add(5, 1100);
  // Sequence 8 follows 5, so 6 and 7 are missing: reported as (8, 2) when 8 plays.
  Add(8, 1400);
  Run(1500);
  EXPECT_EQ(played, (std::vector<qint32>{4, 5, 8}));
  EXPECT_EQ(lost, (std::vector<std::pair<int, int>>{{8, 2}}));
}

TEST_F(AudioCacheTest, ATimingJumpStartsANewTimeline)
{
  // The second packet is 20000 ticks past the first, far beyond the playout delay.
  Add(0, 1000);
  Add(1, 1000 + 20000);  // 20 s ahead of the first
  Run(1000);
  EXPECT_EQ(played, (std::vector<qint32>{0}));
  Run(10);
  EXPECT_EQ(cache.Count(), 0) << "the far packet cleared the queue";
  EXPECT_TRUE(cache.Active());
  Add(7, 90000);  // founds the new timeline: 1000 ms from now
  Run(990);
  EXPECT_EQ(played.size(), 1u);
  Run(20);
  EXPECT_EQ(played, (std::vector<qint32>{0, 7}));
  EXPECT_TRUE(lost.empty()) << "a new timeline expects no number";
}

TEST_F(AudioCacheTest, AFloodOfUniqueTicksStaysBounded)
{
  // Every tick is distinct, so nothing is refused as a repeat and the count is held at MaxEntries.
  for (int i = 0; i < 5000; ++i)
    Add(i, 1000 + quint32(i));
  EXPECT_EQ(cache.Count(), TAudioCache::MaxEntries);
}

TEST(AudioLevel, FullScaleIs218AndSilenceZero)
{
  // Full scale of either sign gives the same level, so the magnitude is what counts.
  std::vector<int16_t> full(64, 32767);
  std::vector<int16_t> low(64, -32768);
  std::vector<int16_t> quiet(64, 0);
  quiet[40] = 30000;  // outside the 32 points looked at
  EXPECT_EQ(Level(full.data(), 64), 218);
  EXPECT_EQ(Level(low.data(), 64), 218);
  EXPECT_EQ(Level(quiet.data(), 64), 0);
  std::vector<int16_t> half(32, -7500);
  EXPECT_EQ(Level(half.data(), 32), 50);
}

// One second of a 440 Hz tone at amplitude 8000 is coded chunk by chunk; every decoded chunk must
// be exactly ChunkSamples long.
TEST(AudioCodec, ToneSurvivesTheRoundTrip)
{
  TAudioEncoder enc;
  TAudioDecoder dec;
  ASSERT_TRUE(enc.Ok() && dec.Ok());
  const std::vector<int16_t> tone = Tone(440, 8000, SampleRate);
  std::vector<int16_t> out;
  int bytes = 0;
  for (int c = 0; c < ChunksPerSecond; ++c) {
    const QByteArray coded = enc.Encode(tone.data() + c * ChunkSamples);
    ASSERT_FALSE(coded.isEmpty());
    bytes += int(coded.size());
    const auto pcm = dec.Decode(coded.constData(), int(coded.size()));
    ASSERT_EQ(pcm.size(), size_t(ChunkSamples));
    out.insert(out.end(), pcm.begin(), pcm.end());
  }
  // Three times the bytes per second of the nominal BitRate, as a loose ceiling.
  EXPECT_LT(bytes, 3 * BitRate / 8) << "about 32 kbit/s";
  // The first decoded chunk is left out of the measures; for a sine of amplitude A the RMS is A /
  // sqrt(2), here about 5657.
  std::vector<int16_t> steady(out.begin() + ChunkSamples, out.end());
  EXPECT_NEAR(Frequency(steady), 440, 10);
  EXPECT_NEAR(Rms(steady), 8000 / std::sqrt(2.0), 1000);
}

// --- A tone through the relay ---------------------------------------------------------------------------------

class FakeMic : public TAudioInput {
public:
  bool HasDevice() const override { return true; }
  // Keeps the callback so the test can push PCM through Emit; Stop clears it, after which Emit
  // must not be called.
  bool Start(TPcmEvent onPcm) override
  {
    Emit = std::move(onPcm);
    return true;
  }
  void Stop() override { Emit = nullptr; }
  TPcmEvent Emit;
};

class AudioRelayTest : public ::testing::Test {
protected:
  TFakeMediaNet net;
  qint64 now = 100000;
  TRelayOnNet relay{net, [this] { return now; }};
  const int32_t relayIP = relay.IP;
  const uint16_t relayPort = TRelayOnNet::Port;
  TzavSendUDP sendUdp;
  TzavRecvUDP recvUdp;
  TzavAudioSend audioSend;
  TzavAudioRecv audioRecv;
  FakeMic* mic = nullptr;
  std::vector<int16_t> heard;
  std::vector<std::pair<int, int>> lost;

  void SetUp() override
  {
    const TMediaClock clock = [this] { return quint32(now); };
    sendUdp.EndpointFactory = [this] { return std::make_unique<TFakeMediaEndpoint>(net, TFakeMediaNet::Host(2)); };
    recvUdp.EndpointFactory = [this] { return std::make_unique<TFakeMediaEndpoint>(net, TFakeMediaNet::Host(3)); };
    sendUdp.Clock = recvUdp.Clock = audioSend.Clock = audioRecv.Clock = clock;
    audioSend.InputFactory = [this] {
      auto m = std::make_unique<FakeMic>();
      mic = m.get();
      return m;
    };
    // Coded audio leaves on the audio channel, and the receive side passes only that channel into
    // the playout.
    audioSend.OnAudioData = [this](const char* d, int len) { sendUdp.SendMediaData(zavRelay::AudioChannel, d, len); };
    recvUdp.OnAVPack = [this](TzavRecvUDP*, quint8 channel, const char* d, int len) {
      if (channel == zavRelay::AudioChannel)
        audioRecv.Add(d, len);
    };
    audioRecv.OnAudioOut = [this](const int16_t* pcm, int n, int) { heard.insert(heard.end(), pcm, pcm + n); };
    audioRecv.OnLost = [this](TAudioCache*, int seq, int gap) { lost.emplace_back(seq, gap); };

    // The sender's ticket comes from signing 10001 in; the viewer's proof comes from an invitation
    // by 10001.
    sendUdp.Ticket = relay.SignIn(TUserNo(10001));
    recvUdp.Proof = relay.Invite(TUserNo(10001), TUserNo(10002));
    sendUdp.Start(TUserNo(10001), "a", 1000, relayPort, relayIP);
    recvUdp.Start(TUserNo(10001), "a", 1000, false, true, relayPort, relayIP, false);
    // Delivers the logins and the subscription, so the receive client is connected before audio
    // starts.
    net.Pump();
    audioSend.Start(TUserNo(10001), "a", relayPort, relayIP);
    audioRecv.Start(TUserNo(10001), "a", relayPort, relayIP, false);
    audioRecv.SetActive(true);
  }
  // Speaks into the microphone for the given time in pieces of 20 ms, the playout running beside it.
  void Speak(double hz, int ms, int* offset)
  {
    for (int t = 0; t < ms; t += 20) {
      // 320 samples per 20 ms piece; offset carries the phase on, so the pieces join into one
      // continuous tone.
      const auto pcm = Tone(hz, 9000, 320, SampleRate, *offset);
      *offset += 320;
      // Emit takes bytes: two per 16-bit sample.
      mic->Emit(reinterpret_cast<const char*>(pcm.data()), int(pcm.size() * 2));
      net.Pump();
      for (int k = 0; k < 2; ++k) {
        now += 10;
        audioRecv.Cache()->Tick();
      }
    }
  }
  void Listen(int ms)
  {
    for (int t = 0; t < ms; t += 10) {
      now += 10;
      audioRecv.Cache()->Tick();
    }
  }
};

TEST_F(AudioRelayTest, AToneIsHeardAtTheOtherEnd)
{
  ASSERT_EQ(recvUdp.Client()->State(), csConnected);
  int offset = 0;
  Speak(700, 2000, &offset);
  // 1200 ms more drains what the 1000 ms playout delay still holds.
  Listen(1200);
  EXPECT_TRUE(audioSend.HasSentAudio());
  EXPECT_TRUE(audioRecv.HasAudioData());
  // The first heard chunk is left out of the measures.
  ASSERT_GE(heard.size(), size_t(19 * ChunkSamples));
  const std::vector<int16_t> steady(heard.begin() + ChunkSamples, heard.end());
  EXPECT_NEAR(Frequency(steady), 700, 15);
  EXPECT_NEAR(Rms(steady), 9000 / std::sqrt(2.0), 1200);
  EXPECT_GT(audioRecv.Level(), 30);
  EXPECT_TRUE(lost.empty());
}

TEST_F(AudioRelayTest, LostPacketsAreReported)
{
  int offset = 0;
  int audio = 0;
  net.Drop = [&](const TNetPacket& p) {
    // Counts only relay-to-viewer datagrams over 100 bytes, which leaves the small control answers
    // out, and drops the fifth; the gap is reported at sequence 5 with one missing.
    return p.FromIP == relayIP && p.ToIP == TFakeMediaNet::Host(3) && p.Data.size() > 100 && ++audio == 5;
  };
  Speak(500, 1000, &offset);  // no resend sweep runs here, so the loss stays
  Listen(1200);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0], (std::pair<int, int>{5, 1}));
}

TEST_F(AudioRelayTest, MutedViewerQueuesNothing)
{
  // Muted: arriving packets are dropped before the queue, so nothing counts as received audio.
  audioRecv.SetActive(false);
  int offset = 0;
  Speak(500, 500, &offset);
  EXPECT_EQ(audioRecv.Cache()->Count(), 0);
  EXPECT_FALSE(audioRecv.HasAudioData());
}

}  // namespace

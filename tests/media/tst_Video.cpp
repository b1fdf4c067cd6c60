// The video pipeline without a camera: packaging and reassembly with their bounds, the XviD round trip, and a
// test-pattern stream through the relay into a viewer's cache, with losses and a late joiner.
#include "RelayOnNet.h"
#include "VideoCache.h"
#include "VideoCompress.h"
#include "VideoPackage.h"
#include "VideoSource.h"
#include "zavRecvUDP.h"
#include "zavSendUDP.h"
#include "zavTestSupport.h"
#include "zavVideoSend.h"

#include <QCoreApplication>

#include <cmath>
#include <map>

#include <gtest/gtest.h>

namespace {

// Every test in this binary shares one QCoreApplication, which the Qt-based sender, receiver and
// codec objects below run under.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QCoreApplication>);

using namespace zavVideo;

// Builds a frame as the head (TVideoFrameHead::Size bytes) followed by dataLength payload bytes.
// Each byte is i*7+frame truncated to a char, so two frames of the same length still differ in
// content. DataLength in the head matches the payload exactly.
QByteArray Compressed(int frame, int dataLength, quint8 flags = TVideoFrameHead::FlagCompressed, int width = 176,
                      int height = 144)
{
  QByteArray f(TVideoFrameHead::Size + dataLength, '\0');
  for (int i = 0; i < dataLength; ++i)
    f[TVideoFrameHead::Size + i] = char(i * 7 + frame);
  TVideoFrameHead h;
  h.Frame = frame;
  h.Mode = 1;
  h.Width = width;
  h.Height = height;
  h.Flags = flags;
  h.DataLength = dataLength;
  h.Write(f.data());
  return f;
}

// Collects every package the splitter hands to its callback, each copied into its own QByteArray,
// in emission order.
std::vector<QByteArray> Split(const QByteArray& frame, TGetTick& tick)
{
  std::vector<QByteArray> out;
  TVideoSplitPackage split;
  split.Split(frame.constData(), int(frame.size()), tick, [&](const char* p, int len) { out.emplace_back(p, len); });
  return out;
}

// Sums the squared byte differences over the whole span. Identical data would divide by zero, so
// it returns a fixed 99 dB. Example: every byte off by 1 gives se = bytes and 10*log10(65025),
// about 48.1 dB.
double Psnr(const char* a, const char* b, int bytes)
{
  double se = 0;
  for (int i = 0; i < bytes; ++i) {
    const double d = double(quint8(a[i])) - double(quint8(b[i]));
    se += d * d;
  }
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * bytes / se);
}

// A frame is cut into 1000-byte packages with the remainder last. A length that is an exact
// multiple of 1000 still ends with one package carrying 0 bytes (2000 gives 1000, 1000, 0). An
// empty frame gives a single 0-byte package.
TEST(VideoPackage, FramesAreCutIntoThousandByteSlices)
{
  struct TCase {
    int data;
    std::vector<int> carried;
  };
  const std::vector<TCase> cases = {
      {2500, {1000, 1000, 500}}, {2000, {1000, 1000, 0}}, {999, {999}}, {0, {0}}, {1000, {1000, 0}}};
  // The clock is never advanced, so the strictly rising Tick checked per package has to come from
  // the splitter itself.
  quint32 clock = 100;
  TGetTick tick([&clock] { return clock; });
  for (const TCase& c : cases) {
    const auto packages = Split(Compressed(1, c.data), tick);
    std::vector<int> carried;
    quint32 last = 0;
    for (const QByteArray& p : packages) {
      const auto h = TVideoFrameHead::ReadPackage(p.constData(), int(p.size()));
      ASSERT_TRUE(h);
      carried.push_back(h->Carried);
      EXPECT_GT(h->Tick, last);
      last = h->Tick;
      // Every package repeats the frame's full DataLength, not just its own share.
      EXPECT_EQ(h->DataLength, c.data);
    }
    EXPECT_EQ(carried, c.carried) << c.data;
  }
}

// Frame 1 (2500 bytes, three packages) loses its middle package and must never be produced. Frame
// 2 (1200 bytes as 1000 + 200) follows and comes out whole. The rebuilt head reports Carried 0.
TEST(VideoPackage, ReassemblyRestoresTheFrameAndDropsAnIncompleteOne)
{
  quint32 clock = 100;
  TGetTick tick([&clock] { return clock; });
  TVideoCombinPackage combine;
  const QByteArray f1 = Compressed(1, 2500);
  const QByteArray f2 = Compressed(2, 1200);
  const auto p1 = Split(f1, tick);
  const auto p2 = Split(f2, tick);
  // Add returns an empty array until a frame is complete.
  EXPECT_TRUE(combine.Add(p1[0].constData(), int(p1[0].size())).isEmpty());
  EXPECT_TRUE(combine.Add(p1[2].constData(), int(p1[2].size())).isEmpty());  // the middle one is lost
  EXPECT_TRUE(combine.Add(p2[0].constData(), int(p2[0].size())).isEmpty());
  const QByteArray whole = combine.Add(p2[1].constData(), int(p2[1].size()));
  ASSERT_EQ(whole.size(), f2.size());
  EXPECT_EQ(whole.mid(TVideoFrameHead::Size), f2.mid(TVideoFrameHead::Size));
  EXPECT_EQ(TVideoFrameHead::ReadHead(whole.constData(), int(whole.size()))->Carried, 0);
}

TEST(VideoPackage, LyingPackagesAreRefusedWithoutAWrite)
{
  TVideoCombinPackage combine;
  struct TCase {
    const char* name;
    int total;
    int carried;
    int length;
  };
  // The test code treats the package head as 37 bytes, so a package must be exactly Carried + 37
  // long. Each case breaks one bound and must leave no frame in progress (CurrentFrame -1).
  const std::vector<TCase> cases = {
      {"a total beyond the buffer", 200000, 1000, 1037},
      {"a negative total", -5, 0, 37},
      {"more carried than the total", 10, 1000, 1037},
      {"a length that is not carried + 37", 3000, 1000, 1036},
  };
  for (const TCase& c : cases) {
    QByteArray p(c.length, 'x');
    TVideoFrameHead h;
    h.Frame = 3;
    h.Mode = 1;
    h.Width = 176;
    h.Height = 144;
    h.DataLength = c.total;
    h.Carried = c.carried;
    h.Write(p.data());
    EXPECT_TRUE(combine.Add(p.constData(), int(p.size())).isEmpty()) << c.name;
    EXPECT_EQ(combine.CurrentFrame(), -1) << c.name;
  }
  // A frame whose packages carry more than its total: the surplus is refused, the frame dropped.
  QByteArray first = Compressed(4, 1500).left(TVideoFrameHead::Size + 1000);
  TVideoFrameHead h = *TVideoFrameHead::ReadHead(first.constData(), int(first.size()));
  h.Carried = 1000;
  h.Write(first.data());
  QByteArray second = first;
  EXPECT_TRUE(combine.Add(first.constData(), int(first.size())).isEmpty());
  EXPECT_TRUE(combine.Add(second.constData(), int(second.size())).isEmpty());
  EXPECT_EQ(combine.CurrentFrame(), -1);
}

// Modes 1 and 3 each encode 12 pattern frames. Key frames must appear exactly at frames 0 and 10.
// Decoded output must be head plus width*height*3 bytes and stay above 28 dB against the raw
// frame.
TEST(VideoCodec, RoundTripStaysCloseToTheSource)
{
  for (int mode : {1, 3}) {
    TVideoCompress enc;
    enc.SetFrameRate(0);
    enc.SetVideoRate(7);
    TVideoDecompress dec;
    ASSERT_TRUE(enc.Start(mode));
    ASSERT_TRUE(dec.Start());
    const TModeSize s = ModeSize(mode);
    int keys = 0;
    for (int n = 0; n < 12; ++n) {
      const QByteArray raw = TTestPatternSource::Frame(mode, n, 0);
      const QByteArray c = enc.Compress(raw.constData(), int(raw.size()));
      ASSERT_FALSE(c.isEmpty());
      const auto ch = TVideoFrameHead::ReadHead(c.constData(), int(c.size()));
      EXPECT_EQ(ch->Frame, n);
      keys += ch->IsKey() ? 1 : 0;
      if (n == 0 || n == 10) {
        EXPECT_TRUE(ch->IsKey()) << n;
      }
      const QByteArray d = dec.Decompress(c.constData(), int(c.size()));
      ASSERT_EQ(d.size(), TVideoFrameHead::Size + s.width * s.height * 3) << "mode " << mode << " frame " << n;
      EXPECT_GT(Psnr(d.constData() + 37, raw.constData() + 37, s.width * s.height * 3), 28.0) << n;
    }
    EXPECT_EQ(keys, 2) << "a key frame every 10 frames";
  }
}

// The head is rewritten so its mode and size disagree with the encoded stream: first smaller, then
// an oversized 4000 x 4000. The decoder must return nothing in both cases rather than trust the
// head.
TEST(VideoCodec, AFrameWhoseStreamDisagreesWithItsHeadIsRefused)
{
  TVideoCompress enc;
  enc.SetFrameRate(0);
  ASSERT_TRUE(enc.Start(3));
  const QByteArray raw = TTestPatternSource::Frame(3, 0, 0);
  QByteArray c = enc.Compress(raw.constData(), int(raw.size()));
  ASSERT_FALSE(c.isEmpty());
  TVideoDecompress dec;
  dec.Start();
  TVideoFrameHead h = *TVideoFrameHead::ReadHead(c.constData(), int(c.size()));
  h.Mode = 0;
  h.Width = 160;  // the stream inside is 352 x 288
  h.Height = 120;
  h.Write(c.data());
  EXPECT_TRUE(dec.Decompress(c.constData(), int(c.size())).isEmpty());
  h.Width = 4000;
  h.Height = 4000;
  h.Write(c.data());
  EXPECT_TRUE(dec.Decompress(c.constData(), int(c.size())).isEmpty());
}

// --- A stream through the relay -------------------------------------------------------------------------------

class VideoRelayTest : public ::testing::Test {
protected:
  // One fake network and one clock value (now) drive the relay, both endpoints, the sender and the
  // viewer's cache. Time moves only through Run.
  TFakeMediaNet net;
  qint64 now = 100000;
  TRelayOnNet relay{net, [this] { return now; }};
  const int32_t relayIP = relay.IP;
  const uint16_t relayPort = TRelayOnNet::Port;
  TzavSendUDP sendUdp;
  TzavRecvUDP recvUdp;
  TzavVideoSend video;
  std::unique_ptr<TVideoCache> cache;
  // blanks counts cache callbacks with a null frame, and lost records (frame, gap) pairs from
  // OnLost.
  std::map<int, double> psnr;  // decoded frame number -> PSNR against its source
  int blanks = 0;
  std::vector<std::pair<int, int>> lost;

  void SetUp() override
  {
    // The cache is rebuilt per test so it can take the shared clock.
    const TMediaClock clock = [this] { return quint32(now); };
    sendUdp.EndpointFactory = [this] { return std::make_unique<TFakeMediaEndpoint>(net, TFakeMediaNet::Host(2)); };
    recvUdp.EndpointFactory = [this] { return std::make_unique<TFakeMediaEndpoint>(net, TFakeMediaNet::Host(3)); };
    sendUdp.Clock = recvUdp.Clock = video.Clock = clock;
    cache = std::make_unique<TVideoCache>(clock);
    cache->OnFrame = [this](const char* f, int len) {
      if (!f) {
        ++blanks;
        return;
      }
      const auto h = TVideoFrameHead::ReadHead(f, len);
      // The pattern is rebuilt from the head's mode and frame number, so each decoded frame is
      // scored against its own source.
      const QByteArray src = TTestPatternSource::Frame(h->Mode, h->Frame, 0);
      psnr[h->Frame] = Psnr(f + 37, src.constData() + 37, h->DataLength);
    };
    cache->OnLost = [this](TVideoCache*, int frame, int gap) { lost.emplace_back(frame, gap); };
    video.VideoMode = 2;  // 320 x 240
    video.VideoRate = 6;
    // No camera: the source factory yields nullptr and frames arrive only through PushFrame in
    // Stream.
    video.SourceFactory = [](int) { return nullptr; };
    video.OnPackage = [this](const char* p, int len) { sendUdp.SendMediaData(zavRelay::VideoChannel, p, len); };
    recvUdp.OnAVPack = [this](TzavRecvUDP*, quint8 channel, const char* p, int len) {
      if (channel == zavRelay::VideoChannel)
        cache->Add(p, len);
    };
    // The sender carries the relay's sign-in ticket; the viewer carries the owner's invitation.
    sendUdp.Ticket = relay.SignIn(TUserNo(10001));
    recvUdp.Proof = relay.Invite(TUserNo(10001), TUserNo(10002));
    sendUdp.Start(TUserNo(10001), "a", 1000, relayPort, relayIP);
    recvUdp.Start(TUserNo(10001), "a", 1000, true, false, relayPort, relayIP, false);
    // Delivers the logins and the subscription before video starts, so no early package is
    // addressed to an unregistered viewer.
    net.Pump();
    video.Start(TUserNo(10001), "a", -1, relayPort, relayIP);
  }
  // Frames 0..count-1 of the pattern at 8 per second, the viewer's cache running beside.
  void Stream(int from, int count)
  {
    for (int n = from; n < from + count; ++n) {
      const QByteArray raw = TTestPatternSource::Frame(2, n, quint32(now));
      video.PushFrame(raw.constData(), int(raw.size()));
      // Each frame's packages are fully delivered before 125 ms of cache time passes, which gives
      // the 8 frames per second.
      net.Pump();
      Run(125);
    }
  }
  // Advances now and ticks the cache in TimerMs steps. A span that is not a multiple of TimerMs is
  // rounded up to the next whole step.
  void Run(int ms)
  {
    for (int t = 0; t < ms; t += TVideoCache::TimerMs) {
      now += TVideoCache::TimerMs;
      cache->Tick();
    }
  }
};

TEST_F(VideoRelayTest, ATestPatternStreamDecodesCloseToTheSource)
{
  cache->Start();
  Stream(0, 24);
  // 2.5 s with no new frames lets the cache drain everything buffered.
  Run(2500);
  ASSERT_EQ(psnr.size(), 24u);
  for (const auto& [frame, db] : psnr)
    EXPECT_GT(db, 28.0) << "frame " << frame;
  EXPECT_TRUE(lost.empty());
}

TEST_F(VideoRelayTest, ALostPackageWaitsForTheNextKeyFrame)
{
  cache->Start();
  int videoPackages = 0;
  // Only relay-to-viewer datagrams long enough for the 11-byte relay prefix plus a 37-byte head
  // are examined.
  net.Drop = [&](const TNetPacket& p) {
    // The first package of frame 3, on its way to the viewer (no resend sweep runs here).
    if (p.FromIP != relayIP || p.ToIP != TFakeMediaNet::Host(3) || p.Data.size() < 11 + 37)
      return false;
    // The counter is bumped only for frame 3's packages, so exactly the first of them is dropped.
    // Frame 3 stays incomplete, frame 4 is reported with a gap of 1, and nothing decodes until key
    // frame 10.
    const auto h = TVideoFrameHead::ReadPackage(p.Data.constData() + 11, int(p.Data.size()) - 11);
    return h && h->Frame == 3 && ++videoPackages == 1;
  };
  Stream(0, 24);
  Run(2500);
  ASSERT_GE(videoPackages, 1);
  EXPECT_EQ(lost, (std::vector<std::pair<int, int>>{{4, 1}}));
  for (int n = 3; n < 10; ++n)
    EXPECT_FALSE(psnr.count(n)) << n;
  for (int n : {0, 1, 2, 10, 11, 23})
    EXPECT_TRUE(psnr.count(n)) << n;
  EXPECT_GT(blanks, 0);
}

// Frames 0 to 4 pass before the cache starts. The first decodable frame is then key frame 10, and
// joining late is not reported as a loss.
TEST_F(VideoRelayTest, AViewerJoiningMidStreamDecodesFromTheNextKeyFrame)
{
  Stream(0, 5);
  cache->Start();
  Stream(5, 19);
  Run(2500);
  EXPECT_FALSE(psnr.empty());
  EXPECT_EQ(psnr.begin()->first, 10);
  EXPECT_TRUE(lost.empty());
}

// 400 ms without packages still shows nothing; by 600 ms the cache has started emitting blanks.
TEST_F(VideoRelayTest, NoPackagesForHalfASecondMeansNoPicture)
{
  cache->Start();
  Run(400);
  EXPECT_EQ(blanks, 0);
  Run(200);
  EXPECT_GT(blanks, 0);
}

}  // namespace

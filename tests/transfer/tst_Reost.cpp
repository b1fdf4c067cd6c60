// Desktop viewing: the chunks of a compressed picture, the viewer's collector with its head checks, the sharer's
// repeats, the codec, and whole sessions between two lists in this process through a relay on loopback.
#include "GrantsForTests.h"
#include "ReostChunks.h"
#include "ReostCodec.h"
#include "ReostDeskunit.h"
#include "uCrypt.h"
#include "uPackMedia.h"
#include "uUdp.h"
#include "zavTransRelay.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

using namespace zavReost;

namespace {

// Creates the one QCoreApplication the tests need for timers and event processing, or reuses one
// that already exists; argc and argv are static because Qt requires them to stay valid for the
// application's whole life.
QCoreApplication* App()
{
  static int argc = 1;
  static char name[] = "zav_reost_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return app;
}

// Polls pred while running the Qt event loop in 5 ms slices with 2 ms sleeps, so queued
// single-shot deliveries and signal slots run on this thread. After the deadline it evaluates pred
// once more, so a condition met during the last wait still counts.
bool Spin(const std::function<bool()>& pred, int ms)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred() && std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// The three users signed in for relay grants; kC is the third party in the busy and stranger
// cases.
const TUserNo kA{20001}, kB{20002}, kC{20003};
const QSize kSize(640, 480);

// Fills n bytes from a generator seeded with seed, so the same n and seed always give the same
// contents; the collector scenarios seed by frame number so each frame's picture differs.
QByteArray Bytes(int n, int seed = 1)
{
  QByteArray b(n, Qt::Uninitialized);
  std::mt19937 r{quint32(seed)};
  for (char& c : b) {
    c = char(r());
  }
  return b;
}

// A picture of flat 8 × 8 cells of random colours, bottom-up BGR, something like a desktop full of small print;
// shift moves the cells sideways.
QByteArray Blocks(QSize size, int shift = 0)
{
  // Three bytes per pixel; the size is computed in qsizetype so large sides cannot overflow int.
  QByteArray p(qsizetype(size.width()) * size.height() * 3, Qt::Uninitialized);
  auto* d = reinterpret_cast<uchar*>(p.data());
  for (int y = 0; y < size.height(); ++y) {
    for (int x = 0; x < size.width(); ++x) {
      // Every pixel of one 8 × 8 cell gets the same value, because x + shift and y are divided by
      // 8 before mixing. A shift of 8 moves the pattern one whole cell; a shift of 20 moves it two
      // and a half cells.
      const quint32 cell = quint32((x + shift) / 8) * 2654435761u ^ quint32(y / 8) * 40503u;
      const quint32 c = cell * 2246822519u;
      uchar* px = d + (qsizetype(y) * size.width() + x) * 3;
      // The three channels take different bytes of the mixed value, and its lowest byte is not
      // used.
      px[0] = uchar(c >> 8);
      px[1] = uchar(c >> 16);
      px[2] = uchar(c >> 24);
    }
  }
  return p;
}

// The largest mean difference over 16 × 16 regions of two pictures of one size.
double WorstRegion(const QByteArray& a, const QByteArray& b, QSize size)
{
  double worst = 0;
  // Regions that would reach past the edge are skipped; 640 × 480 gives 40 × 30 whole regions.
  for (int ry = 0; ry + 16 <= size.height(); ry += 16) {
    for (int rx = 0; rx + 16 <= size.width(); rx += 16) {
      double sum = 0;
      for (int y = ry; y < ry + 16; ++y) {
        // x counts bytes rather than pixels, so one region row spans 48 bytes.
        for (int x = rx * 3; x < (rx + 16) * 3; ++x) {
          const qsizetype at = qsizetype(y) * size.width() * 3 + x;
          sum += std::abs(int(quint8(a[at])) - int(quint8(b[at])));
        }
      }
      // Divides by 768 channel values; a result of 12 means channels differ by 12 on average in
      // the worst region.
      worst = std::max(worst, sum / (16 * 16 * 3));
    }
  }
  return worst;
}

}  // namespace

// --- chunks ------------------------------------------------------------------------------------------------------

TEST(ReostChunks, PicturesAreCutIntoChunksWithAnEndMarkerFromThreeOn)
{
  struct Case {
    int bytes;
    // Data chunks only; the end marker is counted separately.
    int chunks;
    bool marker;
  };
  // The counts show 1024-byte chunks: 1025 bytes need 2, 2049 need 3, and 5000 need 5 (four full
  // chunks and 904 bytes). The extra end-marker head appears only from three chunks on.
  const Case cases[] = {{1, 1, false},   {1024, 1, false}, {1025, 2, false}, {2048, 2, false},
                        {2049, 3, true}, {3072, 3, true},  {5000, 5, true},  {kMaxPicture, kMaxChunks, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const QByteArray picture = Bytes(c.bytes);
    const auto heads = ChunkHeads(kA.value, 7, kSize, picture);
    // heads holds the data chunks in order, followed by the marker when one is expected.
    ASSERT_EQ(int(heads.size()), c.chunks + (c.marker ? 1 : 0));
    QByteArray joined;
    for (int i = 0; i < c.chunks; ++i) {
      const TPeerHead& h = heads[size_t(i)];
      EXPECT_EQ(h.Kind, TPeerKind::Data);
      // Chunk indexes start at 1.
      EXPECT_EQ(h.ChunkIndex, i + 1);
      EXPECT_EQ(h.Chunks, c.chunks);
      EXPECT_EQ(h.TotalLength, c.bytes);
      EXPECT_EQ(h.Frame, 7);
      EXPECT_EQ(h.Sender, kA.value);
      EXPECT_EQ(h.DataLength, h.Payload.size());
      EXPECT_TRUE(TReostCollector::HeadHolds(h));
      joined += h.Payload;
    }
    // Joining the payloads in order must give back the picture byte for byte.
    EXPECT_TRUE(joined == picture);
    if (c.marker) {
      // The marker repeats the last chunk's index but carries no payload.
      EXPECT_EQ(heads.back().ChunkIndex, c.chunks);
      EXPECT_EQ(heads.back().DataLength, 0);
      EXPECT_TRUE(TReostCollector::HeadHolds(heads.back()));
    }
  }
  // An empty picture and one over kMaxPicture both give no heads at all.
  EXPECT_TRUE(ChunkHeads(kA.value, 0, kSize, {}).empty());
  EXPECT_TRUE(ChunkHeads(kA.value, 0, kSize, Bytes(kMaxPicture + 1)).empty());
}

// One step of a collecting scenario: the chunk given (0: the end marker) of a picture, at a time; what must follow.
struct Step {
  int frame;
  int index;  // 0: the end marker
  // The collector clock's value, in milliseconds, when this chunk is taken.
  qint64 at;
  std::vector<int> asked;  // chunk indexes asked for, in order
  // Whether this Take must hand back the whole picture.
  bool complete = false;
};

TEST(ReostChunks, CollectorAsksForWhatIsMissingAndCompletesPictures)
{
  struct Scenario {
    const char* name;
    int bytes;
    std::vector<Step> steps;
  };
  // The third scenario traces the 100 ms rule: chunk 3 at 10 with 2 missing asks for 2 at once; at
  // 60, only 50 ms later, nothing is asked; at 111, 101 ms after the first request, 2 is asked
  // again. In the sixth, frame 2's chunk 2 arrives first and asks for chunk 1.
  const Scenario scenarios[] = {
      {"two chunks in order", 2048, {{1, 1, 0, {}}, {1, 2, 1, {}, true}}},
      {"three and a marker", 2049, {{1, 1, 0, {}}, {1, 2, 1, {}}, {1, 3, 2, {}, true}, {1, 0, 3, {}}}},
      {"chunk 3 before chunk 2, asked again after 100 ms",
       5000,
       {{1, 1, 0, {}}, {1, 3, 10, {2}}, {1, 4, 60, {}}, {1, 5, 111, {2}}, {1, 0, 150, {}}, {1, 2, 160, {}, true}}},
      {"the last chunk lost: the marker asks for it",
       3000,
       {{1, 1, 0, {}}, {1, 2, 1, {}}, {1, 0, 2, {3}}, {1, 3, 30, {}, true}}},
      {"the marker asks for every missing chunk", 4000, {{1, 1, 0, {}}, {1, 0, 5, {2, 3, 4}}}},
      {"chunk 1 lost: a later chunk of a newer picture starts it",
       3000,
       {{2, 2, 0, {1}}, {2, 3, 1, {}}, {2, 1, 5, {}, true}}},
      {"a picture already whole and older pictures are ignored",
       1500,
       {{4, 1, 0, {}}, {4, 2, 1, {}, true}, {4, 1, 2, {}}, {3, 1, 3, {}}, {3, 2, 4, {}}}},
      {"a newer picture replaces one never completed",
       2500,
       {{1, 1, 0, {}}, {2, 1, 1, {}}, {2, 2, 2, {}}, {2, 3, 3, {}, true}}},
      {"a repeated chunk 1 keeps what arrived",
       2500,
       {{1, 1, 0, {}}, {1, 2, 1, {}}, {1, 1, 2, {}}, {1, 3, 3, {}, true}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    qint64 now = 0;
    // The collector reads time only through this lambda, so each step sets now before Take and the
    // scenario controls time exactly.
    TReostCollector collector([&now] { return now; });
    std::map<int, QByteArray> pictures;
    for (const Step& step : s.steps) {
      SCOPED_TRACE(step.at);
      // Each frame's picture is built once and reused by every later step of that frame.
      QByteArray& picture = pictures[step.frame];
      if (picture.isEmpty()) {
        picture = Bytes(s.bytes, step.frame);
      }
      const auto heads = ChunkHeads(kA.value, step.frame, kSize, picture);
      now = step.at;
      // Index 0 picks the marker, which is the last head.
      const TPeerHead& h = step.index == 0 ? heads.back() : heads[size_t(step.index - 1)];
      // Guards that a scenario taking the marker has one: with fewer than three chunks, back()
      // would be a data chunk with a payload.
      ASSERT_TRUE(step.index != 0 || h.DataLength == 0);
      const auto r = collector.Take(h);
      EXPECT_FALSE(r.dropped);
      std::vector<int> asked;
      for (const TPeerHead& c : r.controls) {
        EXPECT_EQ(c.Kind, TPeerKind::Control);
        EXPECT_EQ(c.Receiver, kA.value);
        EXPECT_EQ(c.Frame, step.frame);
        // A request raised by the marker for the last chunk carries the picture's total length;
        // every other request carries 0. In "the last chunk lost", the marker asks for 3 with
        // 3000.
        EXPECT_EQ(c.TotalLength, step.index == 0 && c.ChunkIndex == h.Chunks ? s.bytes : 0);
        asked.push_back(c.ChunkIndex);
      }
      EXPECT_EQ(asked, step.asked);
      EXPECT_EQ(r.complete, step.complete);
      if (r.complete) {
        EXPECT_TRUE(r.picture == picture);
        EXPECT_EQ(r.frame, step.frame);
        EXPECT_EQ(r.size, kSize);
      }
    }
  }
}

TEST(ReostChunks, HostileHeadsAreDropped)
{
  const QByteArray picture = Bytes(3000);
  const auto heads = ChunkHeads(kA.value, 1, kSize, picture);
  // Chunk 2 of 3 is a full 1024 bytes of a 3000-byte picture.
  const TPeerHead good = heads[1];  // chunk 2 of 3
  struct Case {
    const char* name;
    std::function<void(TPeerHead&)> spoil;
  };
  // Each case spoils one field of an otherwise valid head. "total below the count": 2048 bytes fit
  // two chunks, so three disagree. "huge sides": 65536 × 65536 is 2^32, which wraps to 0 in 32-bit
  // unsigned arithmetic. 2000 × 1000 is over the limit, while 1600 × 1200 is opened elsewhere.
  const Case cases[] = {
      {"no chunks", [](TPeerHead& h) { h.Chunks = 0; }},
      {"over 1024 chunks", [](TPeerHead& h) { h.Chunks = 1025, h.TotalLength = 1025 * 1024; }},
      {"index 0", [](TPeerHead& h) { h.ChunkIndex = 0; }},
      {"index past the count", [](TPeerHead& h) { h.ChunkIndex = 4; }},
      {"negative index", [](TPeerHead& h) { h.ChunkIndex = -1; }},
      {"length over 1024", [](TPeerHead& h) { h.DataLength = 1025, h.Payload = QByteArray(1025, 'x'); }},
      {"length short of the chunk", [](TPeerHead& h) { h.DataLength = 1000, h.Payload.truncate(1000); }},
      {"payload not the length", [](TPeerHead& h) { h.Payload.truncate(10); }},
      {"total beyond the count", [](TPeerHead& h) { h.TotalLength = 3 * 1024 + 1; }},
      {"total below the count", [](TPeerHead& h) { h.TotalLength = 2048; }},
      {"negative total", [](TPeerHead& h) { h.TotalLength = -5; }},
      {"picture over the pixel limit", [](TPeerHead& h) { h.Width = 2000, h.Height = 1000; }},
      {"odd width", [](TPeerHead& h) { h.Width = 321; }},
      {"zero height", [](TPeerHead& h) { h.Height = 0; }},
      {"huge sides whose product wraps", [](TPeerHead& h) { h.Width = 65536, h.Height = 65536; }},
      {"a control, not data", [](TPeerHead& h) { h.Kind = TPeerKind::Control; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPeerHead h = good;
    c.spoil(h);
    EXPECT_FALSE(TReostCollector::HeadHolds(h));
    // A fresh collector per case, with a clock fixed at 0, so no drop can come from an earlier
    // case.
    TReostCollector collector([] { return qint64(0); });
    EXPECT_TRUE(collector.Take(h).dropped);
  }
  // Chunks that hold on their own but disagree with the picture being collected.
  const Case midPicture[] = {
      {"another total", [](TPeerHead& h) { h.TotalLength = 2500; }},
      {"another count", [](TPeerHead& h) { h.Chunks = 4, h.TotalLength = 3100, h.DataLength = 1024; }},
      {"another size", [](TPeerHead& h) { h.Width = 320, h.Height = 240; }},
  };
  for (const Case& c : midPicture) {
    SCOPED_TRACE(c.name);
    TReostCollector collector([] { return qint64(0); });
    // Chunk 1 fixes the total, count and size that frame 1's later chunks must match.
    ASSERT_FALSE(collector.Take(heads[0]).dropped);
    TPeerHead h = good;
    c.spoil(h);
    ASSERT_TRUE(TReostCollector::HeadHolds(h));
    EXPECT_TRUE(collector.Take(h).dropped);
    // The picture still completes from its own chunks.
    EXPECT_FALSE(collector.Take(heads[1]).complete);
    EXPECT_TRUE(collector.Take(heads[2]).complete);
  }
}

TEST(ReostChunks, RepeatsServeOnlyTheCurrentPicture)
{
  TReostRepeats repeats;
  const QByteArray picture = Bytes(2500, 3);
  // Only frame 9 of 2500 bytes is held for repeating.
  repeats.SetCurrent(kA.value, 9, kSize, picture);
  TPeerHead ask;
  ask.Kind = TPeerKind::Control;
  ask.Receiver = kA.value;
  ask.Frame = 9;
  struct Case {
    int frame;
    int index;
    int length;  // -1: nothing is sent
  };
  // Chunk 1 is full; chunk 3 holds 2500 − 2048 = 452 bytes. Indexes 4, 0 and −3 lie outside the
  // picture, and frames 8 and 10 are not the current frame 9, so none of these is served.
  const Case cases[] = {{9, 1, 1024}, {9, 3, 452}, {9, 4, -1}, {9, 0, -1}, {9, -3, -1}, {8, 2, -1}, {10, 2, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frame << "/" << c.index);
    ask.Frame = c.frame;
    ask.ChunkIndex = c.index;
    const auto again = repeats.Repeat(ask);
    ASSERT_EQ(again.has_value(), c.length >= 0);
    if (again) {
      EXPECT_EQ(again->Kind, TPeerKind::Data);
      EXPECT_EQ(again->Sender, kA.value);
      EXPECT_EQ(again->DataLength, c.length);
      // A repeated chunk starts at byte (index − 1) × 1024 of the picture.
      EXPECT_TRUE(again->Payload == picture.mid((c.index - 1) * 1024, c.length));
      EXPECT_TRUE(TReostCollector::HeadHolds(*again));
    }
  }
  TPeerHead data = ask;
  data.Kind = TPeerKind::Data;
  data.Frame = 9;
  data.ChunkIndex = 1;
  // A data head gets nothing, even with a current frame and a valid index.
  EXPECT_FALSE(repeats.Repeat(data)) << "a data head is no request";
}

TEST(ReostChunks, LargeScreensAreScaledWithinThePixelLimit)
{
  struct Case {
    QSize screen;
    QSize sent;  // empty: only checked against the limit and the shape
  };
  // 1280 × 1024 and 1600 × 1200 pass unchanged, and 1281 × 1023 comes back as 1280 × 1022 with
  // both sides even. A 1 × 1 screen gives an empty size.
  const Case cases[] = {
      {{1280, 1024}, {1280, 1024}},
      {{1281, 1023}, {1280, 1022}},
      {{1600, 1200}, {1600, 1200}},
      {{1920, 1080}, {}},
      {{2560, 1600}, {}},
      {{7680, 4320}, {}},
      {{1, 1}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.screen.width() << "x" << c.screen.height());
    const QSize sent = SentSize(c.screen);
    // A default QSize is −1 × −1, empty but unequal to 0 × 0, so the cases left blank fall through
    // to the limit checks below.
    if (!c.sent.isEmpty() || c.sent == QSize(0, 0)) {
      // Any empty result is normalised to 0 × 0 for the comparison.
      EXPECT_EQ(sent.isEmpty() ? QSize(0, 0) : sent, c.sent);
      continue;
    }
    EXPECT_TRUE(TMarloXVIDReostClass::SizeFits(sent.width(), sent.height()));
    // Scaling must use more than 97 % of kMaxPixels, so large screens are not shrunk further than
    // the limit needs.
    EXPECT_GT(qint64(sent.width()) * sent.height(), TMarloXVIDReostClass::kMaxPixels * 97 / 100);
    // The aspect ratio stays within 0.01 of the screen's.
    EXPECT_NEAR(double(sent.width()) / sent.height(), double(c.screen.width()) / c.screen.height(), 0.01);
  }
  // Scaling keeps where things are: a picture of four quarters stays four quarters.
  const QSize from(8, 4), to(4, 2);
  QByteArray src(8 * 4 * 3, 0);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) {
      // Only the first channel of each pixel is set: 0 top left, 1 top right, 2 bottom left, 3
      // bottom right.
      src[(y * 8 + x) * 3] = char((y < 2 ? 0 : 2) + (x < 4 ? 0 : 1));
    }
  }
  QByteArray dst(4 * 2 * 3, 0);
  // The source stride is passed as 8 × 3 bytes, one tightly packed row.
  ScalePicture(reinterpret_cast<const uchar*>(src.constData()), from, 8 * 3, reinterpret_cast<uchar*>(dst.data()), to);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      // Halving both sides must leave each destination pixel inside its own quarter's value.
      EXPECT_EQ(int(dst[(y * 4 + x) * 3]), (y < 1 ? 0 : 2) + (x < 2 ? 0 : 1)) << x << "," << y;
    }
  }
}

// --- codec -------------------------------------------------------------------------------------------------------

TEST(ReostCodec, PicturesComeBackRegionByRegion)
{
  TMarloXVIDReostClass codec;
  ASSERT_TRUE(codec.OpenEncoder(kSize.width(), kSize.height()));
  ASSERT_TRUE(codec.OpenDecoder(kSize.width(), kSize.height()));
  // Four frames, each shifted by one more cell; with false passed to Encode, only the first may
  // come out as a key frame.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const QByteArray in = Blocks(kSize, i * 8);
    QByteArray packed, out;
    bool key = false, decodedKey = false;
    QString why;
    ASSERT_TRUE(codec.Encode(reinterpret_cast<const uchar*>(in.constData()), TMarloXVIDReostClass::kQuantiser, false,
                             packed, &key, &why))
        << why.toStdString();
    EXPECT_EQ(key, i == 0);
    ASSERT_TRUE(codec.Decode(packed, out, &decodedKey, &why)) << why.toStdString();
    EXPECT_EQ(decodedKey, key);
    ASSERT_EQ(out.size(), in.size());
    // The codec is lossy, so the check is a worst-region mean under 12 rather than byte equality.
    EXPECT_LT(WorstRegion(in, out, kSize), 12.0);
  }
}

TEST(ReostCodec, AStreamOfAnotherSizeIsRefused)
{
  TMarloXVIDReostClass small, big;
  ASSERT_TRUE(big.OpenEncoder(640, 480));
  const QByteArray in = Blocks({640, 480});
  QByteArray packed, out;
  // The stream is encoded at 640 × 480, and a decoder opened at 320 × 240 must refuse it.
  ASSERT_TRUE(big.Encode(reinterpret_cast<const uchar*>(in.constData()), 8, true, packed, nullptr, nullptr));
  ASSERT_TRUE(small.OpenDecoder(320, 240));
  QString why;
  EXPECT_FALSE(small.Decode(packed, out, nullptr, &why));
  EXPECT_FALSE(small.Decode(Bytes(5000), out, nullptr, &why)) << "noise is no picture";
  // Both limits match the collector's head checks: too many pixels and an odd width.
  EXPECT_FALSE(TMarloXVIDReostClass().OpenEncoder(2000, 1000)) << "over the pixel limit";
  EXPECT_FALSE(TMarloXVIDReostClass().OpenDecoder(321, 240)) << "odd width";
}

TEST(ReostCodec, APictureOverTheChunkLimitIsEncodedAgainCoarser)
{
  // Noise at the largest size does not fit 1024 chunks at the usual quantiser.
  const QSize size(1600, 1200);
  // Random noise compresses badly, so the plain encoding is at its largest.
  const QByteArray noise = Bytes(size.width() * size.height() * 3, 11);
  const auto* bits = reinterpret_cast<const uchar*>(noise.constData());
  TMarloXVIDReostClass probe;
  ASSERT_TRUE(probe.OpenEncoder(size.width(), size.height()));
  QByteArray plain;
  ASSERT_TRUE(probe.Encode(bits, TMarloXVIDReostClass::kQuantiser, false, plain, nullptr, nullptr));
  // Proves the case really needs the coarser pass: at kQuantiser the packed noise needs more than
  // kMaxChunks.
  ASSERT_GT(ChunkCount(plain.size()), kMaxChunks);

  // A second codec starts fresh, so the encoding under test is its first frame and decodes as a
  // key frame.
  TMarloXVIDReostClass codec;
  ASSERT_TRUE(codec.OpenEncoder(size.width(), size.height()));
  ASSERT_TRUE(codec.OpenDecoder(size.width(), size.height()));
  QString why;
  const QByteArray packed = TReostThread::EncodeWithin(codec, bits, false, &why);
  // EncodeWithin reports failure with an empty result and a reason in why.
  ASSERT_FALSE(packed.isEmpty()) << why.toStdString();
  EXPECT_LE(ChunkCount(packed.size()), kMaxChunks);
  QByteArray out;
  bool key = false;
  EXPECT_TRUE(codec.Decode(packed, out, &key, &why)) << why.toStdString();
  EXPECT_TRUE(key);
}

// --- sessions ----------------------------------------------------------------------------------------------------

namespace {

// A screen showing a picture the test sets; Open fails when told to, Grab from the moment told to.
class TTestScreen : public TReostScreen {
public:
  // Shared between the test and every screen the factory makes; the lock guards it because the
  // test changes the picture and flags while a session may be grabbing.
  struct TState {
    std::mutex lock;
    QByteArray picture = Blocks(kSize);
    bool openFails = false;
    bool grabFails = false;
  };
  explicit TTestScreen(std::shared_ptr<TState> state) : state_(std::move(state)) {}
  bool Open(QString* error) override
  {
    const std::lock_guard g(state_->lock);
    // The error text is written only when a pointer is given; the return value alone reports the
    // failure.
    if (state_->openFails && error) {
      *error = QStringLiteral("没有显示器");
    }
    return !state_->openFails;
  }
  QSize Size() const override { return kSize; }
  const uchar* Grab(int* stride, QString* error) override
  {
    const std::lock_guard g(state_->lock);
    if (state_->grabFails) {
      *error = QStringLiteral("显示器已关闭");
      return nullptr;
    }
    // copy_ keeps the bytes alive after the lock is released, so the returned pointer stays valid
    // until the next Grab.
    copy_ = state_->picture;
    *stride = kSize.width() * 3;
    return reinterpret_cast<const uchar*>(copy_.constData());
  }

private:
  std::shared_ptr<TState> state_;
  QByteArray copy_;
};

// The IM server's part for the relay: desktop invitations and answers carried to the grants.
void CarryReost(zav::server::TRelayGrants& grants, TUserNo from, const QByteArray& packet)
{
  if (const auto m = TCmdReostRequest::Read(packet)) {
    grants.carried(from, m->Friend, *m);
  } else if (const auto a = TCmdReostResponse::Read(packet)) {
    grants.carried(from, a->Friend, *a);
  }
}

// Lists of three users in this process; their signalling is handed over as the IM server would, their peer links
// go through a relay on loopback that loses the given share of what it forwards.
class ReostSession : public ::testing::Test {
protected:
  // The one application object exists before any session test starts.
  static void SetUpTestSuite() { App(); }

  // The order matters: users are signed in, the relay is built around the lossy send, datagrams
  // are wired into it, and the socket is activated on loopback. The lists come last because Env
  // reads the bound port.
  void StartRelay(int lossPercent)
  {
    SignInForRelays(grants, {kA, kB, kC});
    relay = std::make_unique<zav::server::TTransRelay>(
        grants, [this, lossPercent](qint32 ip, quint16 port, QByteArrayView d) {
          {
            const std::lock_guard g(randomLock);
            // The first byte of each forwarded datagram is read as its kind.
            const auto kind = TPeerKind(quint8(d[0]));
            // Counted before the loss decision, so dropped repeat requests are counted too.
            controls += kind == TPeerKind::Control ? 1 : 0;
            // Only data and control heads are lost; all other kinds always pass. The generator is
            // shared, hence the lock.
            if ((kind == TPeerKind::Data || kind == TPeerKind::Control) && int(random() % 100) < lossPercent) {
              return;
            }
          }
          udp.Send(ip, port, int32_t(d.size()), d.data());
        });
    // Every datagram the socket receives goes into the relay.
    udp.SetOnRecv([this](int32_t ip, uint16_t port, int32_t len, const char* data) {
      relay->onDatagram(ip, port, QByteArrayView(data, len));
    });
    udp.Socket().SetLocalAddress(HostToIP("127.0.0.1"));
    udp.SetActive(true);
    for (const TUserNo u : {kA, kB, kC}) {
      lists[u.value] = std::make_unique<TReostHandShakeManage>(Env(u));
    }
  }

  void TearDown() override
  {
    // The lists are destroyed while the socket is still active.
    lists.clear();
    udp.SetActive(false);
  }

  TReostEnv Env(TUserNo own)
  {
    TReostEnv e;
    e.transfer.head = [own] {
      THeadFields h;
      h.UserID = own;
      return h;
    };
    // The grants are recorded at once, but delivery is queued with a zero timer, so the receiver
    // handles the command on a later pass of the event loop rather than inside the sender's call.
    e.transfer.send = [this, own](const QByteArray& p) {
      CarryReost(grants, own, p);
      QTimer::singleShot(0, [this, p] {
        // The command names its receiver in the friend field at 26 (request: 30).
        TUserNo to{};
        if (const auto r = TCmdReostRequest::Read(p)) {
          to = r->Friend;
        } else if (const auto a = TCmdReostResponse::Read(p)) {
          to = a->Friend;
        } else if (const auto s = TCmdReostEnd::Read(p)) {
          to = s->Friend;
        }
        // Counts every delivery by receiver, including those to users without a list; a packet of
        // none of the three types counts under the empty user.
        ++delivered[to.value];
        if (lists.contains(to.value)) {
          // A fresh handler table per packet, filled by the receiver's list, dispatches the
          // command.
          TPackManage m;
          lists[to.value]->RegisterHandlers(m);
          m.Dispatch(p);
        }
      });
    };
    e.transfer.relayAddr = [] { return HostToIP(QStringLiteral("127.0.0.1")); };
    e.transfer.relayPort = udp.BoundPort();
    // Friendship is one-way: the pair (B, C) means only that B does not count C as a friend.
    e.transfer.isFriend = [this, own](TUserNo u) { return !strangers.contains({own.value, u.value}); };
    e.transfer.socketPeriods.punch = false;
    // Each session gets its own screen object over the shared state.
    e.screen = [this] { return std::make_unique<TTestScreen>(screen); };
    e.startDelayMs = 0;
    return e;
  }

  // Throws if the user has no list, through map::at.
  TReostHandShakeManage& L(TUserNo u) { return *lists.at(u.value); }

  zav::server::TRelayGrants grants;
  TUDP udp;
  std::unique_ptr<zav::server::TTransRelay> relay;
  std::mutex randomLock;
  std::mt19937 random{4242};
  std::map<qint32, std::unique_ptr<TReostHandShakeManage>> lists;
  std::map<qint32, int> delivered;
  std::atomic<int> controls{0};                   // repeat requests the relay saw
  std::set<std::pair<qint32, qint32>> strangers;  // (user, who he does not count as a friend)
  std::shared_ptr<TTestScreen::TState> screen = std::make_shared<TTestScreen::TState>();
};

struct TEnded {
  bool byPeer = false;
  QString reason;
};

}  // namespace

// The viewer sees the sharer's screen and follows a change; closing the viewer ends the session on both sides.
void RunSession(TReostHandShakeManage& a, TReostHandShakeManage& b, const std::shared_ptr<TTestScreen::TState>& screen)
{
  QString viewerLink;
  // The viewer accepts each invitation as soon as it arrives.
  QObject::connect(&b, &TReostHandShakeManage::invited, [&](TUserNo from, const QString& link, QSize size) {
    EXPECT_EQ(from, kA);
    EXPECT_EQ(size, kSize);
    viewerLink = link;
    EXPECT_TRUE(b.AcceptLink(link));
  });
  std::mutex lock;
  QByteArray last;
  // last is written and read under the same lock, here and inside shows.
  QObject::connect(&b, &TReostHandShakeManage::picture, &b, [&](TUserNo, const QByteArray& bgr, QSize size, qint32) {
    EXPECT_EQ(size, kSize);
    const std::lock_guard g(lock);
    last = bgr;
  });
  std::optional<bool> answered;
  QObject::connect(&a, &TReostHandShakeManage::answered,
                   [&](TUserNo, const QString&, bool accepted) { answered = accepted; });
  std::optional<TEnded> aEnded, bEnded;
  QObject::connect(&a, &TReostHandShakeManage::ended, [&](TUserNo, const QString&, bool byPeer, const QString& why) {
    aEnded = TEnded{byPeer, why};
  });
  QObject::connect(&b, &TReostHandShakeManage::ended, [&](TUserNo, const QString&, bool byPeer, const QString& why) {
    bEnded = TEnded{byPeer, why};
  });
  QString error;
  // Invite returns the session's link, or an empty string with error set.
  ASSERT_FALSE(a.Invite(kB, &error).isEmpty()) << error.toStdString();
  // Waits up to a minute for a picture of the right size within the codec's tolerance.
  const auto shows = [&](const QByteArray& want) {
    return Spin(
        [&] {
          const std::lock_guard g(lock);
          return last.size() == want.size() && WorstRegion(want, last, kSize) < 12.0;
        },
        60'000);
  };
  ASSERT_TRUE(shows(Blocks(kSize)));
  // The sharer must already have seen the acceptance by the time the first picture shows.
  EXPECT_EQ(answered, std::optional<bool>(true));
  EXPECT_TRUE(a.RunningWith(kB));
  EXPECT_TRUE(b.RunningWith(kA));
  {
    const std::lock_guard g(screen->lock);
    // Moves the pattern two and a half cells, which the viewer must follow.
    screen->picture = Blocks(kSize, 20);
  }
  ASSERT_TRUE(shows(Blocks(kSize, 20)));
  b.StopWith(kA);  // the viewer window closed
  ASSERT_TRUE(Spin([&] { return aEnded && bEnded; }, 10'000));
  // The sharer learns the end from its peer; the viewer ended the session itself.
  EXPECT_TRUE(aEnded->byPeer);
  EXPECT_FALSE(bEnded->byPeer);
  EXPECT_EQ(a.Count(), 0);
  EXPECT_EQ(b.Count(), 0);
}

TEST_F(ReostSession, TheViewerSeesTheScreenAndClosingEndsBothSides)
{
  StartRelay(0);
  RunSession(L(kA), L(kB), screen);
}

TEST_F(ReostSession, PicturesArriveWholeThroughLoss)
{
  StartRelay(10);
  RunSession(L(kA), L(kB), screen);
  // With 10 % loss, repeat requests must have passed through the relay; the count includes those
  // it dropped.
  EXPECT_GT(controls.load(), 0) << "lost chunks were asked for again";
}

TEST_F(ReostSession, InvitationsOnlyFromFriendsAndOneSessionAtATime)
{
  StartRelay(0);
  // B does not count C as a friend, while C still invites B.
  strangers.insert({kB.value, kC.value});
  std::vector<TUserNo> invitedBy, refusedBusy;
  QObject::connect(&L(kB), &TReostHandShakeManage::invited,
                   [&](TUserNo from, const QString&, QSize) { invitedBy.push_back(from); });
  QObject::connect(&L(kB), &TReostHandShakeManage::refusedBusy, [&](TUserNo from) { refusedBusy.push_back(from); });
  QString error;
  ASSERT_FALSE(L(kC).Invite(kB, &error).isEmpty());
  // Waits until exactly one command, C's invitation, has reached B.
  ASSERT_TRUE(Spin([&] { return delivered[kB.value] == 1; }, 10'000));
  EXPECT_TRUE(invitedBy.empty()) << "a stranger's invitation opens nothing";
  EXPECT_EQ(L(kB).Count(), 0);
  // C withdraws its pending invitation, so it no longer has a session.
  L(kC).CancelLink(L(kC).Find(kB)->link);

  ASSERT_FALSE(L(kA).Invite(kB, &error).isEmpty());
  ASSERT_TRUE(Spin([&] { return invitedBy.size() == 1; }, 10'000));
  // A's pending invitation to B counts as its one session, so inviting C fails with a reason.
  EXPECT_TRUE(L(kA).Invite(kC, &error).isEmpty()) << "the inviter has a session already";
  EXPECT_FALSE(error.isEmpty());

  strangers.clear();
  std::optional<bool> cAnswered;
  QObject::connect(&L(kC), &TReostHandShakeManage::answered,
                   [&](TUserNo, const QString&, bool accepted) { cAnswered = accepted; });
  // Now a friend, C invites B while A's invitation is still pending there, so B refuses as busy.
  ASSERT_FALSE(L(kC).Invite(kB, &error).isEmpty());
  ASSERT_TRUE(Spin([&] { return cAnswered.has_value(); }, 10'000));
  EXPECT_FALSE(*cAnswered) << "the second invitation is refused";
  EXPECT_EQ(refusedBusy, std::vector<TUserNo>{kC});
  EXPECT_EQ(L(kC).Count(), 0);
  EXPECT_TRUE(L(kB).Has(kA)) << "the first invitation stays";
  EXPECT_EQ(invitedBy.size(), 1u);
}

TEST_F(ReostSession, AScreenThatCannotBeCapturedEndsWithAReasonOnBothSides)
{
  StartRelay(0);
  {
    const std::lock_guard g(screen->lock);
    screen->openFails = true;
  }
  QString error;
  // With Open failing, Invite fails at once and nothing is sent.
  EXPECT_TRUE(L(kA).Invite(kB, &error).isEmpty());
  EXPECT_TRUE(error.contains(QStringLiteral("无法截取屏幕"))) << error.toStdString();
  {
    const std::lock_guard g(screen->lock);
    screen->openFails = false;
    // Open now succeeds but Grab fails, so the failure comes only after the viewer accepts.
    screen->grabFails = true;
  }
  QObject::connect(&L(kB), &TReostHandShakeManage::invited,
                   [&](TUserNo, const QString& link, QSize) { L(kB).AcceptLink(link); });
  std::optional<TEnded> aEnded, bEnded;
  QObject::connect(&L(kA), &TReostHandShakeManage::ended,
                   [&](TUserNo, const QString&, bool byPeer, const QString& why) {
                     aEnded = TEnded{byPeer, why};
                   });
  QObject::connect(&L(kB), &TReostHandShakeManage::ended,
                   [&](TUserNo, const QString&, bool byPeer, const QString& why) {
                     bEnded = TEnded{byPeer, why};
                   });
  ASSERT_FALSE(L(kA).Invite(kB, &error).isEmpty());
  ASSERT_TRUE(Spin([&] { return aEnded && bEnded; }, 10'000));
  EXPECT_FALSE(aEnded->byPeer);
  // The sharer's reason carries the screen's grab error text, while the viewer learns the end from
  // its peer.
  EXPECT_TRUE(aEnded->reason.contains(QStringLiteral("显示器已关闭"))) << aEnded->reason.toStdString();
  EXPECT_TRUE(bEnded->byPeer);
}

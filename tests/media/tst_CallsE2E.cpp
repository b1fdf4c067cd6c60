// Calls between two zavchat processes through zavserver and its media relay: a tone sent each way is found in the
// other side's recording at its frequency and level; a video call's pictures are the caller's test pattern; a
// refused, a withdrawn and a stranger's call end with their codes and leave no sender running.
// Demo accounts 10001..10004 (123456), friends of each other.
#include "VideoSource.h"
#include "zavChildProcess.h"
#include "zavTestClient.h"
#include "zavWaveDevice.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>

using namespace zav::e2e;
using zav::test::TChildProcess;

namespace {

// Returns the one QCoreApplication and creates it only when none exists yet. argc and argv are
// static because QCoreApplication keeps references to them for as long as it lives.
QCoreApplication* App()
{
  static int argc = 1;
  static char name[] = "tst_calls_e2e";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return app;
}

// This is the peak of every test tone. Analyse treats a 20 ms block as loud when its rms is above
// 8000 / 8 = 1000. The audio test expects the heard rms to be near 8000 / √2 ≈ 5657.
constexpr double kToneAmplitude = 8000;

// A second of a sine tone at 16000 samples/s, stereo at 44100 for the caller (the file is resampled and mixed).
QByteArray ToneWave(double hz, int rate, int channels)
{
  // The loop writes rate frames, which is exactly one second. Each sample is repeated once per
  // channel, so in stereo both channels carry the same tone.
  QByteArray data;
  for (int i = 0; i < rate; ++i) {
    const auto s = qint16(std::lround(kToneAmplitude * std::sin(2 * std::numbers::pi * hz * i / rate)));
    for (int c = 0; c < channels; ++c)
      data.append(reinterpret_cast<const char*>(&s), 2);
  }
  // The fields of the standard 44-byte WAV header are patched in place: channels, sample rate,
  // byte rate, block align, data size, and the RIFF size of 36 + data. For 44100 Hz stereo this
  // gives a byte rate of 176400 and a block align of 4.
  QByteArray head = zavWave::Head(0);
  qToLittleEndian<quint16>(quint16(channels), head.data() + 22);
  qToLittleEndian<quint32>(quint32(rate), head.data() + 24);
  qToLittleEndian<quint32>(quint32(rate * channels * 2), head.data() + 28);
  qToLittleEndian<quint16>(quint16(channels * 2), head.data() + 32);
  qToLittleEndian<quint32>(quint32(data.size()), head.data() + 40);
  qToLittleEndian<quint32>(quint32(36 + data.size()), head.data() + 4);
  return head + data;
}

// Computes the power of a single frequency over n samples at zavWave::Rate, using the second-order
// recurrence s = x + k·s1 − s2. Each call costs one pass over the samples, so Analyse pays 391
// passes over its 4000-sample window.
double Goertzel(const int16_t* x, int n, double hz)
{
  const double w = 2 * std::numbers::pi * hz / zavWave::Rate;
  const double k = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (int i = 0; i < n; ++i) {
    const double s = x[i] + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// When fewer than 4000 loud samples are found, peakHz and rms stay 0 and only heardSeconds is set.
struct TToneFound {
  double peakHz = 0;
  double rms = 0;
  double heardSeconds = 0;
};

// The strongest frequency (10 Hz steps) and the level of the loud part of a recording.
TToneFound Analyse(const std::vector<int16_t>& pcm)
{
  TToneFound f;
  std::vector<int16_t> loud;
  constexpr int block = 320;  // 20 ms
  for (size_t at = 0; at + block <= pcm.size(); at += block) {
    double sum = 0;
    for (int i = 0; i < block; ++i)
      sum += double(pcm[at + i]) * pcm[at + i];
    // Blocks below the threshold are dropped entirely. Silence before, between or after the tone
    // therefore lowers neither the rms nor the seconds that count as heard.
    if (std::sqrt(sum / block) > kToneAmplitude / 8)
      loud.insert(loud.end(), pcm.begin() + qsizetype(at), pcm.begin() + qsizetype(at + block));
  }
  f.heardSeconds = double(loud.size()) / zavWave::Rate;
  // Below 4000 loud samples the function returns early. This also keeps (loud.size() − n) / 2 from
  // wrapping around as an unsigned value when computing mid.
  if (loud.size() < 4000)
    return f;
  double sum = 0;
  for (const int16_t s : loud)
    sum += double(s) * s;
  f.rms = std::sqrt(sum / double(loud.size()));
  double best = 0;
  const int n = 4000;  // a quarter of a second from the middle
  const int16_t* mid = loud.data() + (loud.size() - n) / 2;
  // The scan runs in 10 Hz steps from 100 to 4000 Hz. The strict > keeps the lowest frequency when
  // two powers tie, and the tests allow 15 Hz around the sent tone.
  for (double hz = 100; hz <= 4000; hz += 10) {
    const double p = Goertzel(mid, n, hz);
    if (p > best) {
      best = p;
      f.peakHz = hz;
    }
  }
  return f;
}

// code is -1 when the process did not exit normally, for example after being killed on a timeout.
struct TRun {
  int code = -1;
  QString out, err;
  // Takes the second tab-separated field of each output line, so "x\tinvited\t…" gives "invited".
  // A line without a tab gives an empty string.
  QStringList Events() const
  {
    QStringList events;
    for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
      events << line.section(QLatin1Char('\t'), 1, 1);
    return events;
  }
};

class CallsE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() { App(); }

  // Every test gets a fresh server whose data lives in the test's own temporary directory. Its
  // media relay listens on a UDP port that is free at start.
  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    server = std::make_unique<TServerProcess>(dir.filePath("data"));
    ASSERT_EQ(server->tool({"seed-demo", "--iterations", "1000"}), 0);
    ASSERT_TRUE(server->start({"--media-port", QString::number(FreeUdpPort())}));
  }

  // Each user gets its own home directory under the temporary directory, and both the home and the
  // password reach the child through the environment. A failed start is only an EXPECT, so the
  // process object is still returned and Finish can be called on it.
  std::unique_ptr<TChildProcess> Start(int user, const QStringList& command)
  {
    auto p = std::make_unique<TChildProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = dir.filePath(QString::number(user));
    QDir().mkpath(home);
    env.insert("ZAV_HOME", home);
    env.insert("ZAV_PASSWORD", "123456");
    p->setProcessEnvironment(env);
    EXPECT_TRUE(
        p->start(ZAV_ZAVCHAT_EXE, QStringList{"--server", QStringLiteral("127.0.0.1:%1").arg(server->tokenPort()),
                                              "--user", QString::number(user)} +
                                      command));
    return p;
  }

  // Waits up to ms. On a timeout it kills the child and waits another 5 s, then reads the output
  // only after the exit.
  static TRun Finish(TChildProcess& p, int ms = 60000)
  {
    TRun r;
    if (!p.waitForFinished(ms)) {
      p.kill();
      p.waitForFinished(5000);
    }
    r.code = p.normalExit() ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
  }

  QString Path(const QString& name) const { return dir.filePath(name); }

  // Returns an empty vector when the file is missing or cannot be decoded. Analyse then reports 0
  // s heard, so the failure shows up in the heardSeconds check.
  std::vector<int16_t> Recording(const QString& name) const
  {
    QFile f(Path(name));
    if (!f.open(QIODevice::ReadOnly))
      return {};
    return zavWave::Decode(f.readAll()).value_or(std::vector<int16_t>());
  }

  void Write(const QString& name, const QByteArray& data) const
  {
    QFile f(Path(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
  }

  static void ExpectSenderStopped(const TRun& r)
  {
    EXPECT_FALSE(r.err.contains("still running")) << r.err.toStdString();
  }

  QTemporaryDir dir;
  std::unique_ptr<TServerProcess> server;
};

// An audio call: each side's microphone reaches the other (the callee's only with the sender started by the audio
// call itself, no video call running anywhere).
TEST_F(CallsE2E, AnAudioCallCarriesAToneEachWay)
{
  // The caller sends 440 Hz as 44100 Hz stereo and the callee sends 1000 Hz as 16000 Hz mono. Each
  // side's recording must hold the other side's frequency.
  Write("a.wav", ToneWave(440, 44100, 2));
  Write("b.wav", ToneWave(1000, 16000, 1));
  auto b = Start(10002, {"answer", "--seconds", "30", "--audio-in", Path("b.wav"), "--audio-out", Path("b-heard.wav")});
  // The answering process gets 1.5 s to come up before the invitation arrives.
  QThread::msleep(1500);
  const TRun a = Finish(*Start(
      10001, {"call", "10002", "--seconds", "6", "--audio-in", Path("a.wav"), "--audio-out", Path("a-heard.wav")}));
  const TRun got = Finish(*b);
  ASSERT_EQ(a.code, 0) << a.err.toStdString();
  ASSERT_EQ(got.code, 0) << got.err.toStdString();
  EXPECT_EQ(a.Events(), (QStringList{"invited", "accepted", "ended"}));
  EXPECT_EQ(got.Events(), (QStringList{"invited", "accepted", "ended"}));
  EXPECT_TRUE(a.out.contains("\taudio")) << a.out.toStdString();
  ExpectSenderStopped(a);
  ExpectSenderStopped(got);

  const struct {
    const char* file;
    double hz;
  } heard[] = {{"b-heard.wav", 440}, {"a-heard.wav", 1000}};
  for (const auto& h : heard) {
    const TToneFound f = Analyse(Recording(QString::fromLatin1(h.file)));
    std::printf("%s: %.1f s heard, peak %.0f Hz (sent %.0f Hz), level %.0f rms (sent %.0f)\n", h.file, f.heardSeconds,
                f.peakHz, h.hz, f.rms, kToneAmplitude / std::sqrt(2.0));
    EXPECT_GE(f.heardSeconds, 2.0) << h.file;
    EXPECT_NEAR(f.peakHz, h.hz, 15) << h.file;
    // With sourceRms ≈ 5657, the accepted level lies between about 3960 and 7354.
    const double sourceRms = kToneAmplitude / std::sqrt(2.0);
    EXPECT_GT(f.rms, sourceRms * 0.7) << h.file;
    EXPECT_LT(f.rms, sourceRms * 1.3) << h.file;
  }
}

// The least mean difference of the picture from any test-pattern frame of its size.
double DistanceToPattern(const QImage& picture)
{
  // The picture is compared with test-pattern frames 0 to 399. The pattern's rows are read
  // bottom-up (143 − y) and its bytes in reverse channel order against the picture's RGB. The
  // result is the mean absolute difference per channel, from 0 to 255. Any size other than 176×144
  // returns 1e9.
  const QImage image = picture.convertToFormat(QImage::Format_RGB888);
  double best = 1e9;
  for (int n = 0; n < 400; ++n) {
    const QByteArray raw = TTestPatternSource::Frame(1, n, 0);
    const char* px = raw.constData() + TVideoFrameHead::Size;
    if (image.width() != 176 || image.height() != 144)
      return best;
    double sum = 0;
    for (int y = 0; y < 144; ++y) {
      const auto* row = reinterpret_cast<const unsigned char*>(px + size_t(143 - y) * 176 * 3);
      const uchar* got = image.constScanLine(y);
      for (int x = 0; x < 176; ++x)
        sum += std::abs(int(got[x * 3]) - row[x * 3 + 2]) + std::abs(int(got[x * 3 + 1]) - row[x * 3 + 1]) +
               std::abs(int(got[x * 3 + 2]) - row[x * 3]);
    }
    best = std::min(best, sum / (176.0 * 144 * 3));
  }
  return best;
}

TEST_F(CallsE2E, AVideoCallWritesPicturesOfTheTestPattern)
{
  QDir().mkpath(Path("frames"));
  auto b = Start(10002, {"answer", "--seconds", "30", "--frames", Path("frames")});
  QThread::msleep(1500);
  const TRun a = Finish(*Start(10001, {"call", "10002", "--video", "--seconds", "6"}));
  const TRun got = Finish(*b);
  ASSERT_EQ(a.code, 0) << a.err.toStdString();
  ASSERT_EQ(got.code, 0) << got.err.toStdString();
  EXPECT_TRUE(a.out.contains("\tvideo"));
  ExpectSenderStopped(a);
  ExpectSenderStopped(got);
  // The frames are sorted by name, and numbering must start at f00001.png.
  const QStringList frames = QDir(Path("frames")).entryList({"f*.png"}, QDir::Files, QDir::Name);
  ASSERT_GE(frames.size(), 5);
  EXPECT_EQ(frames.first(), "f00001.png");
  // Only the first, middle and last frames are checked against the pattern.
  for (const QString& name : {frames.first(), frames.at(frames.size() / 2), frames.last()}) {
    const QImage image(QDir(Path("frames")).filePath(name));
    ASSERT_FALSE(image.isNull()) << name.toStdString();
    const double distance = DistanceToPattern(image);
    std::printf("%s: mean difference %.1f of 255 from the nearest test-pattern frame\n", qPrintable(name), distance);
    EXPECT_LT(distance, 12.0) << name.toStdString();
  }
}

TEST_F(CallsE2E, ARefusedCallEndsOnBothSidesWithItsCode)
{
  auto b = Start(10002, {"answer", "--refuse", "--seconds", "30"});
  QThread::msleep(1500);
  const TRun a = Finish(*Start(10001, {"call", "10002", "--video"}));
  const TRun got = Finish(*b);
  EXPECT_EQ(a.code, 5) << a.err.toStdString();
  EXPECT_EQ(got.code, 5) << got.err.toStdString();
  EXPECT_EQ(a.Events(), (QStringList{"invited", "refused"}));
  EXPECT_EQ(got.Events(), (QStringList{"invited", "refused"}));
  ExpectSenderStopped(a);
  ExpectSenderStopped(got);
}

// Nobody answers: the invitation is withdrawn.  A stranger's invitation is not taken.
TEST_F(CallsE2E, AnUnansweredCallIsWithdrawnAndAStrangersCallIgnored)
{
  // No answering process runs for 10002 yet. After 2 s the caller withdraws and exits with code 6.
  const TRun a = Finish(*Start(10001, {"call", "10002", "--answer-seconds", "2"}));
  EXPECT_EQ(a.code, 6) << a.err.toStdString();
  EXPECT_EQ(a.Events(), (QStringList{"invited", "withdrawn"}));
  ExpectSenderStopped(a);

  QString out;
  // Creates user 10009, which is not one of the seeded demo accounts.
  ASSERT_EQ(
      server->tool({"useradd", "--number", "10009", "--password", "123456", "--nick", "路人", "--iterations", "1000"},
                   &out),
      0)
      << out.toStdString();
  auto b = Start(10002, {"answer", "--seconds", "6"});
  QThread::msleep(1500);
  const TRun s = Finish(*Start(10009, {"call", "10002", "--answer-seconds", "3"}));
  const TRun got = Finish(*b);
  EXPECT_EQ(s.code, 6) << s.err.toStdString();
  EXPECT_EQ(got.code, 6) << got.err.toStdString();
  // The callee reports no event at all. The stranger's invitation therefore never reached the
  // answering logic, and the callee's exit code 6 comes from its own 6 s limit.
  EXPECT_TRUE(got.Events().isEmpty()) << got.out.toStdString();
}

}  // namespace

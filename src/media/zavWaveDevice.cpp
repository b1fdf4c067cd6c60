/*
 * Decode walks the RIFF chunks of a WAV image, keeping the last fmt chunk seen before data. It
 * averages the channels to mono and resamples to zavWave::Rate; Head writes the fixed 44-byte
 * header. TWaveFileInput emits looped samples on a 20 ms timer, sizing each block from elapsed
 * time so the rate holds when ticks run late. TWaveFileOutput writes a zero-length header on Start
 * and pads with zeros to stay in step with wall time. It rewrites the header with the final count
 * on Stop.
 */
#include "zavWaveDevice.h"

#include <QtEndian>

#include <cmath>
#include <cstring>

namespace zavWave {

namespace {

bool Fail(QString* why, const char* text)
{
  if (why)
    *why = QString::fromLatin1(text);
  return false;
}

}  // namespace

std::optional<std::vector<int16_t>> Decode(const QByteArray& image, QString* why)
{
  const auto u16 = [&image](qsizetype at) { return qFromLittleEndian<quint16>(image.constData() + at); };
  const auto u32 = [&image](qsizetype at) { return qFromLittleEndian<quint32>(image.constData() + at); };
  if (image.size() < 12 || !image.startsWith("RIFF") || image.mid(8, 4) != "WAVE") {
    Fail(why, "not a RIFF WAVE file");
    return std::nullopt;
  }
  int channels = 0, rate = 0, bits = 0, format = 0;
  qsizetype dataAt = -1, dataLen = 0;
  // Each chunk is an 8-byte head (four-character id, 32-bit length) followed by a body padded to
  // an even length. The walk ends once a whole head no longer fits.
  for (qsizetype at = 12; at + 8 <= image.size();) {
    const QByteArray id = image.mid(at, 4);
    const qsizetype len = qsizetype(u32(at + 4));
    const qsizetype body = at + 8;
    if (id == "fmt " && len >= 16 && body + 16 <= image.size()) {
      format = u16(body);
      channels = u16(body + 2);
      rate = int(u32(body + 4));
      bits = u16(body + 14);
    } else if (id == "data") {
      dataAt = body;
      dataLen = std::min(len, image.size() - body);  // a cut file keeps what it has
      break;
    }
    // A chunk claiming more bytes than the image holds ends the walk, so a later data chunk is
    // never found and Decode reports no data.
    if (len > image.size() - body)
      break;
    // For example, a chunk of length 25 at offset 36 puts the next head at 36 + 8 + 25 + 1 = 70.
    at = body + len + (len & 1);
  }
  // 0xFFFE (extensible format) is accepted alongside plain PCM, provided the samples are 16-bit
  // and the channel count and rate are in range.
  if ((format != 1 && format != 0xFFFE) || bits != 16 || channels < 1 || channels > 16 || rate < 1000 ||
      rate > 384000) {
    Fail(why, "not 16-bit PCM");
    return std::nullopt;
  }
  if (dataAt < 0) {
    Fail(why, "no data");
    return std::nullopt;
  }
  // A trailing partial frame is dropped: 10 bytes of stereo data give 2 frames.
  const qsizetype frames = dataLen / (2 * channels);
  std::vector<int16_t> mono(static_cast<size_t>(frames));
  for (qsizetype f = 0; f < frames; ++f) {
    int sum = 0;
    for (int c = 0; c < channels; ++c)
      sum += qFromLittleEndian<qint16>(image.constData() + dataAt + (f * channels + c) * 2);
    // Integer division rounds the channel mean toward zero.
    mono[size_t(f)] = int16_t(sum / channels);
  }
  if (rate == Rate || mono.empty())
    return mono;
  // For example, 44100 frames at 44100 Hz give 16000 samples. Output 1 reads position 16000ths, 1
  // × 44100 / 16000 = 2.75625, mixing samples 2 and 3 by 0.24375 and 0.75625.
  const qint64 outCount = qint64(frames) * Rate / rate;
  std::vector<int16_t> out(static_cast<size_t>(outCount));
  for (qint64 i = 0; i < outCount; ++i) {
    const double pos = double(i) * rate / Rate;
    const auto a = size_t(pos);
    // Clamped so a position in the final sample, which has no right neighbour, reuses that sample.
    const size_t b = std::min(a + 1, mono.size() - 1);
    const double t = pos - double(a);
    out[size_t(i)] = int16_t(std::lround(mono[a] * (1.0 - t) + mono[b] * t));
  }
  return out;
}

QByteArray Head(qint64 samples)
{
  QByteArray h(44, '\0');
  char* p = h.data();
  // Two bytes per mono sample. The RIFF length at offset 4 counts everything after its own 8
  // bytes: 36 header bytes plus the data.
  const auto bytes = quint32(samples * 2);
  std::memcpy(p, "RIFF", 4);
  qToLittleEndian<quint32>(36 + bytes, p + 4);
  std::memcpy(p + 8, "WAVEfmt ", 8);
  qToLittleEndian<quint32>(16, p + 16);
  qToLittleEndian<quint16>(1, p + 20);
  qToLittleEndian<quint16>(1, p + 22);
  qToLittleEndian<quint32>(Rate, p + 24);
  // Byte rate 32000 and block align 2 follow from one 16-bit channel.
  qToLittleEndian<quint32>(Rate * 2, p + 28);
  qToLittleEndian<quint16>(2, p + 32);
  qToLittleEndian<quint16>(16, p + 34);
  std::memcpy(p + 36, "data", 4);
  qToLittleEndian<quint32>(bytes, p + 40);
  return h;
}

}  // namespace zavWave

TWaveFileInput::TWaveFileInput(std::vector<int16_t> samples) : FSamples(std::move(samples))
{
  QObject::connect(&FTimer, &QTimer::timeout, &FContext, [this] { Step(); });
}

bool TWaveFileInput::Start(TPcmEvent onPcm)
{
  FOnPcm = std::move(onPcm);
  FSent = 0;
  FClock.start();
  FTimer.setInterval(20);
  FTimer.start();
  return true;
}

void TWaveFileInput::Stop()
{
  FTimer.stop();
  FOnPcm = nullptr;
}

void TWaveFileInput::Step()
{
  // Samples owed since Start: at 1000 ms this is 16000 minus those already sent. A late tick
  // simply sends a larger block.
  const qint64 due = FClock.elapsed() * zavWave::Rate / 1000 - FSent;
  if (due <= 0 || !FOnPcm)
    return;
  std::vector<int16_t> out(size_t(due), 0);
  // With no samples the block stays zero, so silence goes out at the same pace.
  if (!FSamples.empty()) {
    for (int16_t& s : out) {
      s = FSamples[FAt];
      FAt = (FAt + 1) % FSamples.size();
    }
  }
  FSent += due;
  FOnPcm(reinterpret_cast<const char*>(out.data()), int(out.size() * sizeof(int16_t)));
}

bool TWaveFileOutput::Start()
{
  FFile.setFileName(FPath);
  if (!FFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
    return false;
  // A placeholder header with zero length, rewritten with the real count by Stop.
  FFile.write(zavWave::Head(0));
  FWritten = 0;
  FClock.start();
  return true;
}

void TWaveFileOutput::PadTo(qint64 samples)
{
  if (samples <= FWritten)
    return;
  const QByteArray zeros(int((samples - FWritten) * 2), '\0');
  FFile.write(zeros);
  FWritten = samples;
}

void TWaveFileOutput::Write(const int16_t* pcm, int samples)
{
  // Example of the padding below: 2 s after Start with 20000 samples written, the target is 32000
  // − 800 = 31200, so 11200 zero samples go in before this chunk.
  if (!FFile.isOpen() || !pcm || samples <= 0)
    return;
  // What should have been played by now, less half a chunk of slack for the timer's steps.
  PadTo(FClock.elapsed() * zavWave::Rate / 1000 - zavWave::Rate / 20);
  FFile.write(reinterpret_cast<const char*>(pcm), qint64(samples) * 2);
  FWritten += samples;
}

void TWaveFileOutput::Stop()
{
  if (!FFile.isOpen())
    return;
  // On Stop the file is padded to the full elapsed time with no slack. Only then is the header
  // rewritten, so its length matches the data.
  PadTo(FClock.elapsed() * zavWave::Rate / 1000);
  FFile.seek(0);
  FFile.write(zavWave::Head(FWritten));
  FFile.close();
}

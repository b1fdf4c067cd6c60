// Sound devices backed by files, for calls without a sound card (the headless client, tests): a microphone that
// plays a WAV file in a loop (or silence) in real time, and a speaker that writes what it plays into a WAV file at
// 16000 samples/s mono 16-bit, with silence where nothing was played.
#pragma once

#include "zavAudioDevice.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>
#include <vector>

namespace zavWave {
constexpr int Rate = 16000;
// A 16-bit PCM WAV image (any rate, any number of channels) as 16000 samples/s mono: the channels averaged, the
// rate changed by linear interpolation.  nullopt for anything else, with the reason.
std::optional<std::vector<int16_t>> Decode(const QByteArray& image, QString* why = nullptr);
// The 44-byte head of a 16000 samples/s mono 16-bit WAV file with the given number of samples.
QByteArray Head(qint64 samples);
}  // namespace zavWave

class TWaveFileInput : public TAudioInput {
public:
  // Empty samples: silence.
  explicit TWaveFileInput(std::vector<int16_t> samples);
  bool HasDevice() const override { return true; }
  bool Start(TPcmEvent onPcm) override;
  void Stop() override;

private:
  void Step();

  std::vector<int16_t> FSamples;
  TPcmEvent FOnPcm;
  QElapsedTimer FClock;
  qint64 FSent = 0;  // samples delivered since Start
  size_t FAt = 0;    // position in the loop
  QObject FContext;
  QTimer FTimer;
};

class TWaveFileOutput : public TAudioOutput {
public:
  explicit TWaveFileOutput(QString path) : FPath(std::move(path)) {}
  ~TWaveFileOutput() override { Stop(); }
  bool Start() override;
  void Stop() override;
  void Write(const int16_t* pcm, int samples) override;
  qint64 Samples() const { return FWritten; }

private:
  void PadTo(qint64 samples);

  QString FPath;
  QFile FFile;
  QElapsedTimer FClock;
  qint64 FWritten = 0;
};

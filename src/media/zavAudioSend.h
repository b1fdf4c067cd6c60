// The sending audio component: PCM from the capture device is cut into 100 ms chunks, each chunk is encoded and
// becomes an AudioPack {9990, chunk number, tick, length, data} raised through OnAudioData; the session sends it
// on the audio channel of the relay.  A 100 ms timer reports the microphone level.
#pragma once

#include "AudioCodec.h"
#include "uBufferUdp.h"
#include "zavAudioDevice.h"

#include <QObject>
#include <QString>
#include <QTimer>

class TzavAudioSend {
public:
  using TDataEvent = std::function<void(const char* pack, int len)>;
  using TVolumeEvent = std::function<void(int level)>;

  TzavAudioSend() = default;
  ~TzavAudioSend() { Stop(); }

  void Start(TUserNo user, const QString& nick, uint16_t port, int32_t address);
  void Stop();
  // Starts or stops the capture device without tearing anything down.
  void EnableCapture(bool on);
  // True when the system has an audio input.
  bool HasAudio() const;
  bool Started() const { return FStarted; }
  bool HasSentAudio() const { return FHasSent; }
  int Level() const { return FLevel; }
  TUserNo UserID() const { return FUser; }
  // PCM from the capture device (also the tests' way in).
  void PushPcm(const char* pcm, int bytes);

  TDataEvent OnAudioData;
  TVolumeEvent OnVolumeChange;
  TAudioInputFactory InputFactory;
  TMediaClock Clock;

private:
  void EmitChunk(const int16_t* pcm);

  TUserNo FUser;
  QString FNick;
  int32_t FAddress = 0;
  uint16_t FPort = 0;
  bool FStarted = false;
  bool FHasSent = false;
  bool FCapturing = false;
  int FLevel = 0;
  qint32 FSequence = 0;
  QByteArray FPending;
  std::unique_ptr<TAudioInput> FInput;
  std::unique_ptr<TAudioEncoder> FEncoder;
  std::unique_ptr<TGetTick> FTick;
  std::unique_ptr<QTimer> FLevelTimer;
  QObject FContext;
};

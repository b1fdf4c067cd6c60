// The receiving audio component: audio packets from the relay go into the playout cache, and each packet played
// is decoded and written to the playback device.  While not Active, arriving packets are dropped before the cache.
#pragma once

#include "AudioCache.h"
#include "AudioCodec.h"
#include "zavAudioDevice.h"

#include <QObject>
#include <QString>
#include <QTimer>

class TzavAudioRecv {
public:
  using TAudioOutEvent = std::function<void(const int16_t* pcm, int samples, int volume)>;
  using TVolumeEvent = std::function<void(TzavAudioRecv* sender, int volume)>;

  TzavAudioRecv() = default;
  ~TzavAudioRecv() { Stop(); }

  void Start(TUserNo user, const QString& nick, uint16_t port, int32_t address, bool self);
  void Stop();
  // Any thread: one payload from the audio channel.
  void Add(const char* pack, int len);

  bool Active() const { return FActive.load(); }
  void SetActive(bool on) { FActive = on; }
  int MaxCacheTick() const { return FMaxCacheTick; }
  void SetMaxCacheTick(int ms);
  bool HasAudioData() const { return FHasAudioData; }
  int Level() const { return FLevel; }
  TAudioCache* Cache() { return FCache.get(); }

  TAudioOutEvent OnAudioOut;
  TVolumeEvent OnVolumeChange;
  TAudioCache::TLostEvent OnLost;
  TAudioOutputFactory OutputFactory;
  TMediaClock Clock;

private:
  void Play(const char* pack, int len);

  TUserNo FUser;
  QString FNick;
  bool FSelf = false;
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FActive{false};
  bool FHasAudioData = false;
  int FMaxCacheTick = TAudioCache::DefaultDelayMs;
  int FLevel = 0;
  std::unique_ptr<TAudioCache> FCache;
  std::unique_ptr<TAudioDecoder> FDecoder;
  std::unique_ptr<TAudioOutput> FOutput;
  std::unique_ptr<QTimer> FLevelTimer;
  QObject FContext;
};

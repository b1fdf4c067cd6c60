/*
 * Plays one peer's audio. Start builds a decoder, an optional playback device and a playout cache,
 * and sets the cache's OnPlay to call Play. Packets given to Add therefore come back out of the
 * cache in play order, and Play decodes each one, measures its level, writes it to the device and
 * raises it through OnAudioOut. A 100 ms timer reports the last level, but only for someone else's
 * stream that has already played sound. Start calls Stop first, so a restart begins clean.
 */
#include "zavAudioRecv.h"

void TzavAudioRecv::Start(TUserNo user, const QString& nick, uint16_t, int32_t, bool self)
{
  Stop();
  FUser = user;
  FNick = nick;
  FSelf = self;
  FLevelTimer = std::make_unique<QTimer>();
  FLevelTimer->setInterval(100);
  QObject::connect(FLevelTimer.get(), &QTimer::timeout, &FContext, [this] {
    if (!FSelf && FHasAudioData && OnVolumeChange)
      OnVolumeChange(this, FLevel);
  });
  FLevelTimer->start();
  FDecoder = std::make_unique<TAudioDecoder>();
  FOutput = OutputFactory ? OutputFactory() : nullptr;
  // A device that fails to start is dropped; decoding and OnAudioOut go on without playback.
  if (FOutput && !FOutput->Start())
    FOutput.reset();
  FCache = std::make_unique<TAudioCache>(Clock);
  FCache->OnPlay = [this](const char* pack, int len) { Play(pack, len); };
  FCache->OnLost = [this](TAudioCache* cache, int sequence, int gap) {
    if (OnLost)
      OnLost(cache, sequence, gap);
  };
  FMaxCacheTick = TAudioCache::DefaultDelayMs;
  FCache->SetDelay(FMaxCacheTick);
  FCache->Start();
  FStarted = true;
}

void TzavAudioRecv::Stop()
{
  FStarted = false;
  FHasAudioData = false;
  FLevelTimer.reset();
  // The cache is destroyed before the output and decoder that its OnPlay reaches through Play.
  FCache.reset();
  if (FOutput)
    FOutput->Stop();
  FOutput.reset();
  FDecoder.reset();
}

void TzavAudioRecv::SetMaxCacheTick(int ms)
{
  FMaxCacheTick = ms;
  if (FCache)
    FCache->SetDelay(ms);
}

void TzavAudioRecv::Add(const char* pack, int len)
{
  if (FStarted && FActive && FCache)
    FCache->Add(pack, len);
}

void TzavAudioRecv::Play(const char* pack, int len)
{
  const auto head = TAudioPackHead::Read(pack, len);
  if (!head || !FDecoder)
    return;
  const std::vector<int16_t> pcm = FDecoder->Decode(pack + TAudioPackHead::Size, head->Length);
  if (pcm.empty())
    return;
  FHasAudioData = true;
  FLevel = zavAudio::Level(pcm.data(), int(pcm.size()));
  if (FOutput)
    FOutput->Write(pcm.data(), int(pcm.size()));
  if (OnAudioOut)
    OnAudioOut(pcm.data(), int(pcm.size()), FLevel);
}

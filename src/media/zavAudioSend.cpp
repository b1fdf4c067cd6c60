/*
 * Turns captured PCM into numbered audio packs. Start creates the encoder, the tick source and the
 * optional capture device, then opens capture, whose callback feeds PushPcm. PushPcm gathers
 * pieces of any size into whole chunks. EmitChunk then measures, encodes and heads each chunk with
 * its sequence, tick and coded length before raising it through OnAudioData. FSequence survives
 * Stop and is reset only by the next Start.
 */
#include "zavAudioSend.h"

#include "zavDebug.h"

#include <QCoreApplication>

#include <cstring>

using namespace zavAudio;

void TzavAudioSend::Start(TUserNo user, const QString& nick, uint16_t port, int32_t address)
{
  Stop();
  FUser = user;
  FNick = nick;
  FPort = port;
  FAddress = address;
  FTick = std::make_unique<TGetTick>(Clock);
  FEncoder = std::make_unique<TAudioEncoder>();
  FInput = InputFactory ? InputFactory() : nullptr;
  FLevelTimer = std::make_unique<QTimer>();
  FLevelTimer->setInterval(100);
  QObject::connect(FLevelTimer.get(), &QTimer::timeout, &FContext, [this] {
    if (OnVolumeChange)
      OnVolumeChange(FLevel);
  });
  FLevelTimer->start();
  FSequence = 0;
  FPending.clear();
  FStarted = true;
  EnableCapture(true);
}

void TzavAudioSend::Stop()
{
  FStarted = false;
  FLevelTimer.reset();
  EnableCapture(false);
  FInput.reset();
  FEncoder.reset();
  FTick.reset();
  FHasSent = false;
}

bool TzavAudioSend::HasAudio() const
{
  return FInput && FInput->HasDevice();
}

void TzavAudioSend::EnableCapture(bool on)
{
  if (!HasAudio() || on == FCapturing)
    return;
  if (on) {
    FCapturing = FInput->Start([this](const char* pcm, int bytes) { PushPcm(pcm, bytes); });
    if (!FCapturing)
      DebugMsg(QStringLiteral("TzavAudioSend: the capture device does not open"));
  } else {
    FInput->Stop();
    FCapturing = false;
  }
}

void TzavAudioSend::PushPcm(const char* pcm, int bytes)
{
  if (!FStarted || !pcm || bytes <= 0)
    return;
  FPending.append(pcm, bytes);
  int used = 0;
  // Copying into an aligned buffer lets the bytes be read as int16_t, whatever FPending's
  // alignment.
  alignas(int16_t) char chunk[ChunkBytes];
  // Whole chunks go out in order and the remainder waits for the next call. For example, with
  // pieces of 1.5 chunks, the first call emits one chunk and keeps half, and the second emits two
  // and keeps nothing.
  while (FPending.size() - used >= ChunkBytes) {
    std::memcpy(chunk, FPending.constData() + used, ChunkBytes);
    used += ChunkBytes;
    EmitChunk(reinterpret_cast<const int16_t*>(chunk));
  }
  FPending.remove(0, used);
}

void TzavAudioSend::EmitChunk(const int16_t* pcm)
{
  // The level is updated before the encoder and shutdown checks, so the meter still moves when
  // nothing is sent.
  FLevel = zavAudio::Level(pcm, ChunkSamples);
  if (!FEncoder || QCoreApplication::closingDown())
    return;
  const QByteArray coded = FEncoder->Encode(pcm);
  if (coded.isEmpty())
    return;
  QByteArray pack(TAudioPackHead::Size, '\0');
  TAudioPackHead{FSequence, FTick->NextTick(), qint32(coded.size())}.Write(pack.data());
  pack += coded;
  ++FSequence;
  FHasSent = true;
  if (OnAudioData)
    OnAudioData(pack.constData(), int(pack.size()));
}

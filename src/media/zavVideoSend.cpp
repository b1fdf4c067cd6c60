/*
 * Start builds a fresh pipeline of splitter, tick source, compressor and frame source. Every frame
 * the source delivers goes through PushFrame: it is throttled to the capture frame rate,
 * compressed, then split into packages passed to OnPackage. Stop clears the started flag before
 * stopping the source and freeing the rest.
 */
#include "zavVideoSend.h"

#include "zavDebug.h"

void TzavVideoSend::Start(TUserNo user, const QString& nick, int deviceIndex, uint16_t port, int32_t address)
{
  Stop();
  FUser = user;
  FNick = nick;
  FPort = port;
  FAddress = address;
  FSplit = std::make_unique<TVideoSplitPackage>();
  FTick = std::make_unique<TGetTick>(Clock);
  FCompress = std::make_unique<TVideoCompress>(Clock);
  FCompress->SetVideoRate(VideoRate);
  FCompress->SetFrameRate(CompressFrameRate);
  if (!FCompress->Start(VideoMode))
    DebugMsg(QStringLiteral("TzavVideoSend: the compressor does not start"));
  FHasLast = false;
  FStarted = true;
  // No factory, or a factory that returns null for this device index, falls back to the test
  // pattern.
  FSource = SourceFactory ? SourceFactory(deviceIndex) : nullptr;
  if (!FSource)
    FSource = std::make_unique<TTestPatternSource>(Clock);
  if (!FSource->Start(VideoMode, CaptureFrameRate, [this](const char* f, int len) { PushFrame(f, len); }))
    DebugMsg(QStringLiteral("TzavVideoSend: nothing to capture"));
}

void TzavVideoSend::Stop()
{
  // Cleared first, so any frame still delivered during teardown is ignored by PushFrame.
  FStarted = false;
  if (FSource)
    FSource->Stop();
  FSource.reset();
  FSplit.reset();
  FTick.reset();
  FCompress.reset();
}

void TzavVideoSend::PushFrame(const char* frame, int len)
{
  if (!FStarted || !FCompress)
    return;
  const quint32 now = Clock ? Clock() : MediaTickNow();
  // With CaptureFrameRate 8, a frame arriving less than 125 ms after the last one kept is dropped.
  // The unsigned difference stays correct across a clock wraparound.
  if (CaptureFrameRate > 0 && FHasLast && double(quint32(now - FLast)) < 1000.0 / CaptureFrameRate)
    return;
  FHasLast = true;
  FLast = now;
  const QByteArray compressed = FCompress->Compress(frame, len);
  if (!compressed.isEmpty())
    FSplit->Split(compressed.constData(), int(compressed.size()), *FTick, OnPackage);
}

/*
 * Runs the viewer's playout. Add can be called from any thread. It parses a package, drops one
 * that carries more than a package holds, and inserts it by tick under the mutex; the first
 * package after Start fixes the sender and local time bases. The timer, tied to FContext, calls
 * Tick, which releases the head package once it is due and feeds it to the combiner. Each
 * completed frame goes to Complete, which tracks frame numbers, waits for a key frame and reports
 * through OnFrame.
 */
#include "VideoCache.h"

#include "MediaTickQueue.h"

TVideoCache::TVideoCache(TMediaClock clock) : FClock(clock ? std::move(clock) : TMediaClock(MediaTickNow))
{
  FTimer.setInterval(TimerMs);
  QObject::connect(&FTimer, &QTimer::timeout, &FContext, [this] { Tick(); });
}

TVideoCache::~TVideoCache()
{
  Stop();
}

void TVideoCache::Start()
{
  FDecompress.Start();
  {
    // The base is reset under the lock because Add reads it from other threads; the next package
    // taken becomes the new base.
    std::lock_guard<std::mutex> guard(FLock);
    FHasBase = false;
  }
  FExpected = -1;
  FNeedKey = true;
  FLastFrame = FClock();
  FCombine.Reset();
  FActive = true;
  FTimer.start();
}

void TVideoCache::Stop()
{
  FActive = false;
  FTimer.stop();
  FDecompress.Stop();
  Clear();
}

void TVideoCache::Clear()
{
  std::lock_guard<std::mutex> guard(FLock);
  FQueue.clear();
}

int TVideoCache::Count() const
{
  std::lock_guard<std::mutex> guard(FLock);
  return int(FQueue.size());
}

int TVideoCache::Add(const char* package, int len)
{
  if (!FActive || !package)
    return -1;
  const auto head = TVideoFrameHead::ReadPackage(package, len);
  if (!head || head->Carried > zavVideo::PackageData)
    return -1;
  std::lock_guard<std::mutex> guard(FLock);
  if (!FHasBase) {
    FHasBase = true;
    FBase = head->Tick;
    FLocalBase = FClock();
  }
  return zavMediaQueue::InsertByTick(FQueue, TEntry{QByteArray(package, len), head->Tick, head->IsKey()}, MaxEntries);
}

void TVideoCache::Tick()
{
  if (!FActive || !OnFrame)
    return;
  const quint32 now = FClock();
  TEntry entry;
  bool restart = false;
  bool idle = false;
  {
    std::lock_guard<std::mutex> guard(FLock);
    idle = FQueue.empty();
  }
  if (idle) {
    // Told again on every tick while nothing comes: the display redraws the last picture it has.
    if (quint32(now - FLastFrame) > NoPictureMs)
      OnFrame(nullptr, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FQueue.empty())
      return;
    const TEntry& head = FQueue.front();
    // Example: base tick 1000, delay 2000, head tick 1500 and 2000 ms passed locally give due =
    // 500 + 2000 - 2000 = 0, so the package plays now.
    const qint64 due = zavMediaQueue::DueIn(head.tick, FBase, FDelay, FLocalBase, now);
    if (due > ResetMs || due < -ResetMs)
      restart = true;
    else if (due > 0)
      return;
    else {
      entry = std::move(FQueue.front());
      FQueue.erase(FQueue.begin());
    }
  }
  if (restart) {
    // Stop and Start run outside the lock, since Stop clears the queue by taking the same
    // non-recursive mutex. The restart also empties the queue, so the next package sets a new
    // base.
    Stop();
    Start();
    return;
  }
  const QByteArray frame = FCombine.Add(entry.package.constData(), int(entry.package.size()));
  if (!frame.isEmpty())
    Complete(frame, entry.key);
}

void TVideoCache::Complete(const QByteArray& frame, bool key)
{
  const auto head = TVideoFrameHead::ReadHead(frame.constData(), int(frame.size()));
  if (!head)
    return;
  if (FExpected < 0) {
    FExpected = head->Frame;
  } else {
    // Expecting frame 6 and getting 9 reports a gap of 3 and waits for a key frame.
    ++FExpected;
    if (FExpected < head->Frame) {
      FNeedKey = true;
      if (OnLost)
        OnLost(this, head->Frame, int(head->Frame - FExpected));
      FExpected = head->Frame;
    } else if (FExpected > head->Frame) {
      FExpected = head->Frame;  // a restarted sender counts from 0 again: not a loss
    }
  }
  if (FNeedKey && key)
    FNeedKey = false;
  FLastFrame = FClock();
  if (FNeedKey) {
    OnFrame(nullptr, 0);
    return;
  }
  const QByteArray decoded = FDecompress.Decompress(frame.constData(), int(frame.size()));
  if (decoded.isEmpty()) {
    FNeedKey = true;
    OnFrame(nullptr, 0);
    return;
  }
  OnFrame(decoded.constData(), int(decoded.size()));
}

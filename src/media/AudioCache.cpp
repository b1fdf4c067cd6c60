/*
 * Buffers received audio packets in tick order and releases them on a timer when DueIn, from the
 * first packet's tick, a delay and the local clock, says they are due. Add reads the packet head
 * and, for the first packet after Start, fixes the timeline's base. Tick, run by the timer in
 * FContext, plays at most one packet per firing, reports sequence gaps through OnLost, and
 * restarts the timeline when the head is more than ResetMs early or late. The queue and base are
 * guarded by FLock.
 */
#include "AudioCache.h"

#include "MediaTickQueue.h"

TAudioCache::TAudioCache(TMediaClock clock) : FClock(clock ? std::move(clock) : TMediaClock(MediaTickNow))
{
  FTimer.setInterval(TimerMs);
  QObject::connect(&FTimer, &QTimer::timeout, &FContext, [this] { Tick(); });
}

TAudioCache::~TAudioCache()
{
  Stop();
}

void TAudioCache::Start()
{
  {
    std::lock_guard<std::mutex> guard(FLock);
    FHasBase = false;
    FExpected = -1;
  }
  FActive = true;
  FTimer.start();
}

void TAudioCache::Stop()
{
  FActive = false;
  FTimer.stop();
  Clear();
}

void TAudioCache::Clear()
{
  std::lock_guard<std::mutex> guard(FLock);
  FQueue.clear();
}

int TAudioCache::Count() const
{
  std::lock_guard<std::mutex> guard(FLock);
  return int(FQueue.size());
}

int TAudioCache::Add(const char* pack, int len)
{
  if (!FActive || !pack)
    return -1;
  const auto head = TAudioPackHead::Read(pack, len);
  if (!head)
    return -1;
  std::lock_guard<std::mutex> guard(FLock);
  if (!FHasBase) {
    FHasBase = true;
    FBase = head->Tick;
    FLocalBase = FClock();
  }
  return zavMediaQueue::InsertByTick(FQueue, TEntry{QByteArray(pack, len), head->Tick, head->Sequence}, MaxEntries);
}

void TAudioCache::Tick()
{
  if (!FActive || !OnPlay)
    return;
  TEntry entry;
  bool restart = false;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FQueue.empty())
      return;
    const TEntry& head = FQueue.front();
    const quint32 now = FClock();
    const qint64 due = zavMediaQueue::DueIn(head.tick, FBase, FDelay, FLocalBase, now);
    if (due > ResetMs || due < -ResetMs) {
      restart = true;
    } else if (due > 0) {
      return;
    } else {
      entry = std::move(FQueue.front());
      FQueue.erase(FQueue.begin());
    }
  }
  if (restart) {
    // The timing is lost: the next packet founds a new timeline.
    Stop();
    Start();
    return;
  }
  // The first packet played sets FExpected; later, playing 10 right after 7 makes FExpected 8 and
  // reports 2 lost.
  FExpected = FExpected < 0 ? entry.sequence : FExpected + 1;
  if (FExpected < entry.sequence) {
    if (OnLost)
      OnLost(this, entry.sequence, int(entry.sequence - FExpected));
    FExpected = entry.sequence;
  }
  OnPlay(entry.pack.constData(), int(entry.pack.size()));
}

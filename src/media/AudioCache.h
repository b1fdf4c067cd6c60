// The playout queue of received audio: packets sorted by the sender's tick and played a fixed delay (1000 ms)
// after the sender-side time offset of the first packet of the run.  A packet whose time is more than 10 s away
// starts a new run; a gap in the chunk numbers is reported, never concealed.
#pragma once

#include "uBufferUdp.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

class TAudioCache {
public:
  using TPlayEvent = std::function<void(const char* pack, int len)>;
  using TLostEvent = std::function<void(TAudioCache* sender, int sequence, int gap)>;

  static constexpr int TimerMs = 10;
  static constexpr int DefaultDelayMs = 1000;
  static constexpr qint64 ResetMs = 10000;
  // An honest stream holds about ten; the rest would only be unique ticks piling up.
  static constexpr int MaxEntries = 200;

  explicit TAudioCache(TMediaClock clock = {});
  ~TAudioCache();

  void Start();
  // Clears the queue.
  void Stop();
  bool Active() const { return FActive.load(); }
  // Any thread.  The list position, or -1 when the packet is not taken (inactive, malformed, same tick).
  int Add(const char* pack, int len);
  void SetDelay(int ms) { FDelay = ms; }
  int Delay() const { return FDelay.load(); }
  int Count() const;
  // One playout step: plays at most the head of the queue when its time has come.
  void Tick();

  TPlayEvent OnPlay;
  TLostEvent OnLost;

private:
  struct TEntry {
    QByteArray pack;
    quint32 tick;
    qint32 sequence;
  };
  void Clear();

  TMediaClock FClock;
  mutable std::mutex FLock;
  std::vector<TEntry> FQueue;
  std::atomic<bool> FActive{false};
  std::atomic<int> FDelay{DefaultDelayMs};
  bool FHasBase = false;
  quint32 FBase = 0;
  quint32 FLocalBase = 0;
  qint64 FExpected = -1;
  QObject FContext;
  QTimer FTimer;
};

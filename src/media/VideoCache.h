// The viewer's video queue: packages sorted by their tick are let out a fixed delay (2000 ms for viewers) after
// the sender-side offset of the first, put back together into frames, and decoded.  After a lost frame, and at
// the start, nothing is decoded until a key frame comes; meanwhile OnFrame(nullptr) asks the display to keep the
// last picture.  500 ms without packages also gives OnFrame(nullptr).
#pragma once

#include "VideoCompress.h"
#include "VideoPackage.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

class TVideoCache {
public:
  // A decoded frame (head + picture), or nullptr for "no new picture".
  using TFrameEvent = std::function<void(const char* frame, int len)>;
  using TLostEvent = std::function<void(TVideoCache* sender, int frame, int gap)>;

  static constexpr int TimerMs = 3;
  static constexpr int ViewerDelayMs = 2000;
  static constexpr qint64 ResetMs = 10000;
  static constexpr quint32 NoPictureMs = 500;
  static constexpr int MaxEntries = 2000;

  explicit TVideoCache(TMediaClock clock = {});
  ~TVideoCache();

  void Start();
  void Stop();
  bool Active() const { return FActive.load(); }
  // Any thread.  The list position, or -1 when not taken.
  int Add(const char* package, int len);
  void SetDelay(int ms) { FDelay = ms; }
  int Count() const;
  // One step of the 3 ms timer.
  void Tick();

  TFrameEvent OnFrame;
  TLostEvent OnLost;

private:
  struct TEntry {
    QByteArray package;
    quint32 tick;
    bool key;
  };
  void Complete(const QByteArray& frame, bool key);
  void Clear();

  TMediaClock FClock;
  mutable std::mutex FLock;
  std::vector<TEntry> FQueue;
  std::atomic<bool> FActive{false};
  std::atomic<int> FDelay{ViewerDelayMs};
  bool FHasBase = false;
  quint32 FBase = 0;
  quint32 FLocalBase = 0;
  quint32 FLastFrame = 0;
  qint64 FExpected = -1;
  bool FNeedKey = true;
  TVideoCombinPackage FCombine;
  TVideoDecompress FDecompress;
  QObject FContext;
  QTimer FTimer;
};

// Cutting a compressed frame into packages of at most 1000 data bytes (each with the frame's head, the bytes it
// carries at 33 and a fresh tick at 24), and putting the packages of one frame back together within a fixed
// 100000-byte buffer.
#pragma once

#include "uBufferUdp.h"

#include <QByteArray>

#include <functional>

namespace zavVideo {
constexpr int PackageData = 1000;
constexpr int CombineBuffer = 100000;
}  // namespace zavVideo

class TVideoSplitPackage {
public:
  using TPackageEvent = std::function<void(const char* package, int len)>;

  // Raises onPackage for each package of the frame; a frame whose data length is a multiple of 1000 ends with a
  // package carrying nothing.  Returns how many packages were made (0 for a malformed frame).
  int Split(const char* frame, int len, TGetTick& tick, const TPackageEvent& onPackage);

private:
  char FBuffer[2000];
};

class TVideoCombinPackage {
public:
  TVideoCombinPackage();
  // One package in the order sent.  Returns the whole frame (head with the frame's total at 29 and 0 at 33, then
  // the data) when this package completes it, else empty.  A frame whose total does not fit the buffer, or whose
  // packages carry more than its total, is dropped.
  QByteArray Add(const char* package, int len);
  void Reset();
  int CurrentFrame() const { return FFrame; }

private:
  QByteArray FBuffer;
  int FFrame = -1;
  int FCollected = 0;
  int FTotal = 0;
  bool FCollecting = false;
};

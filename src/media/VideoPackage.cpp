/*
 * Splits a frame into network packages through one reused 2000-byte buffer and hands each package
 * to the callback before the buffer is overwritten. Reassembly collects the packages of one frame
 * at a time, in arrival order, into a buffer of CombineBuffer bytes.
 */
#include "VideoPackage.h"

#include <cstring>

using namespace zavVideo;

int TVideoSplitPackage::Split(const char* frame, int len, TGetTick& tick, const TPackageEvent& onPackage)
{
  auto head = TVideoFrameHead::ReadHead(frame, len);
  if (!head || head->DataLength < 0 || head->DataLength > len - TVideoFrameHead::Size)
    return 0;
  const int total = TVideoFrameHead::Size + head->DataLength;
  const int data = head->DataLength;
  int made = 0;
  // Package p carries data from byte p*1000 onward. For example, 2500 data bytes give packages of
  // 1000, 1000 and 500, stopping at the short one, while exactly 2000 bytes give 1000, 1000 and 0.
  // Every package takes a new tick.
  for (int p = 0; total >= p * PackageData + TVideoFrameHead::Size; ++p) {
    const int carried = data < (p + 1) * PackageData ? data - p * PackageData : PackageData;
    head->Carried = carried;
    head->Tick = tick.NextTick();
    head->Write(FBuffer);
    std::memcpy(FBuffer + TVideoFrameHead::Size, frame + TVideoFrameHead::Size + p * PackageData, size_t(carried));
    ++made;
    if (onPackage)
      onPackage(FBuffer, TVideoFrameHead::Size + carried);
    if (carried < PackageData)
      break;
  }
  return made;
}

TVideoCombinPackage::TVideoCombinPackage()
{
  FBuffer.resize(CombineBuffer);
}

void TVideoCombinPackage::Reset()
{
  FCollecting = false;
  FFrame = -1;
  FCollected = 0;
  FTotal = 0;
}

QByteArray TVideoCombinPackage::Add(const char* package, int len)
{
  const auto head = TVideoFrameHead::ReadPackage(package, len);
  if (!head)
    return {};
  const char* data = package + TVideoFrameHead::Size;
  if (FCollecting && head->Frame == FFrame) {
    // Later packages are appended in arrival order; where they belong in the frame is never read
    // from the package.
    if (head->Carried > FTotal - FCollected) {
      Reset();  // more than the frame said it holds
      return {};
    }
    std::memcpy(FBuffer.data() + TVideoFrameHead::Size + FCollected, data, size_t(head->Carried));
    FCollected += head->Carried;
  } else {
    // A new frame number, or nothing being collected, starts over, and any partly collected frame
    // is lost.
    Reset();
    if (head->DataLength < 0 || head->DataLength > CombineBuffer - TVideoFrameHead::Size ||
        head->Carried > head->DataLength)
      return {};
    // The first package's head, copied here, becomes the head of the reassembled frame.
    std::memcpy(FBuffer.data(), package, size_t(len));
    FCollecting = true;
    FFrame = head->Frame;
    FTotal = head->DataLength;
    FCollected = head->Carried;
  }
  // A frame is complete once the bytes collected equal its DataLength, so a frame that fits in one
  // package is returned at once.
  if (FCollected != FTotal)
    return {};
  QByteArray frame(FBuffer.constData(), TVideoFrameHead::Size + FTotal);
  TVideoFrameHead h = *TVideoFrameHead::ReadHead(frame.constData(), int(frame.size()));
  h.Carried = 0;
  h.Write(frame.data());
  Reset();
  return frame;
}

// The video codec behind the compress and decompress calls: XviD (MPEG-4 part 2) with one-pass rate control at
// the bit rate of the chosen video rate, a key frame at least every 10 frames and no B-frames.  Frames in and out
// are bottom-up 24-bit BGR behind the 37-byte VideoFrame head.
#pragma once

#include "uBufferUdp.h"

#include <QByteArray>

#include <mutex>

namespace zavVideo {
constexpr int ModeCount = 5;
constexpr int MaxFrameBytes = 640 * 480 * 3;  // 921600: the largest mode
constexpr int KeyFrameInterval = 10;

struct TModeSize {
  int width;
  int height;
};
// vm160, vm176, vm320, vm352, vm640; {0, 0} for any other value.
TModeSize ModeSize(int mode);
// Bits per second of vr64 .. vr1024 (vr64 is 90000); 0 for any other value.
int BitRate(int rate);
// A head whose picture the decoder and the display may take: a mode 0..4, 24 bits, and a size within the largest
// mode.
bool PictureFits(const TVideoFrameHead& head);
// A raw frame of the mode's size: head {9991, 0, mode, width, height, 24, tick, 0, width*height*3, 0} + data.
QByteArray RawFrame(int mode, quint32 tick, const char* bgrBottomUp);
}  // namespace zavVideo

class TVideoCompress {
public:
  explicit TVideoCompress(TMediaClock clock = {});
  ~TVideoCompress();
  TVideoCompress(const TVideoCompress&) = delete;
  TVideoCompress& operator=(const TVideoCompress&) = delete;

  // Opens the encoder for the mode's size; false (and closed) when the codec refuses.
  bool Start(int mode);
  void Stop();
  bool Started() const { return FHandle != nullptr; }
  void SetVideoRate(int rate) { FRate = rate; }
  // Frames per second let through; 0 lets every frame through.
  void SetFrameRate(int fps) { FFrameRate = fps; }
  // A raw frame in, the compressed VideoFrame out {9991, counter, mode, w, h, 24, tick, 2 or 130, size, 0} + data;
  // empty when the frame is dropped (too soon after the last one, malformed) or the codec gives nothing.  A frame
  // of another size restarts the encoder (and its frame counter).
  QByteArray Compress(const char* frame, int len);
  int FrameCounter() const { return FCounter; }

private:
  TMediaClock FClock;
  void* FHandle = nullptr;
  int FMode = -1;
  int FWidth = 0;
  int FHeight = 0;
  int FRate = 3;  // vr256
  int FFrameRate = 8;
  int FCounter = 0;
  bool FHasLast = false;
  quint32 FLast = 0;
  QByteArray FOut;
};

class TVideoDecompress {
public:
  TVideoDecompress() = default;
  ~TVideoDecompress();
  TVideoDecompress(const TVideoDecompress&) = delete;
  TVideoDecompress& operator=(const TVideoDecompress&) = delete;

  bool Start();
  void Stop();
  // A whole compressed frame in; the decoded frame out (its head, with the decoded length at 29, and the bottom-up
  // BGR picture), or empty: a head that does not fit, a stream whose own picture size disagrees with its head, or
  // data that does not decode.
  QByteArray Decompress(const char* frame, int len);

private:
  bool Open(int width, int height);
  void Close();

  std::mutex FLock;
  void* FHandle = nullptr;
  int FWidth = 0;
  int FHeight = 0;
  bool FVolSeen = false;  // the stream's header, with the size the heads promise, has been read
  bool FStarted = false;
};

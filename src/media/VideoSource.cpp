/*
 * Produces synthetic raw video frames on a timer. Start keeps the mode and callback, zeroes the
 * frame counter and starts the timer; each timeout runs Step on the context object, and Step
 * builds one frame with Frame and passes it to the callback. Frame fills the head-plus-pixels
 * buffer from zavVideo::RawFrame with eight vertical bars, a moving square and the counter in
 * binary. Stop drops the callback, so a later Step does nothing.
 */
#include "VideoSource.h"

#include <algorithm>

TTestPatternSource::TTestPatternSource(TMediaClock clock) : FClock(clock ? std::move(clock) : TMediaClock(MediaTickNow))
{
  QObject::connect(&FTimer, &QTimer::timeout, &FContext, [this] { Step(); });
}

bool TTestPatternSource::Start(int mode, int frameRate, TFrameEvent onFrame)
{
  // A mode whose size has zero width is refused before any state changes.
  if (zavVideo::ModeSize(mode).width == 0)
    return false;
  FMode = mode;
  FOnFrame = std::move(onFrame);
  FCount = 0;
  // Interval in ms from the rate: 25 gives 40 ms, and zero or a negative rate gives 1000 ms.
  FTimer.start(1000 / std::max(1, frameRate));
  return true;
}

void TTestPatternSource::Stop()
{
  FTimer.stop();
  FOnFrame = nullptr;
}

void TTestPatternSource::Step()
{
  if (!FOnFrame)
    return;
  const QByteArray f = Frame(FMode, FCount++, FClock());
  FOnFrame(f.constData(), int(f.size()));
}

QByteArray TTestPatternSource::Frame(int mode, int n, quint32 tick)
{
  const zavVideo::TModeSize s = zavVideo::ModeSize(mode);
  QByteArray f = zavVideo::RawFrame(mode, tick, nullptr);
  char* px = f.data() + TVideoFrameHead::Size;
  static const unsigned char bars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                           {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};  // BGR
  const int side = s.height / 4;
  // The square moves 4 pixels right and 2 down per frame and wraps. At 320x240 the side is 60, so
  // sx = 4n % 260.
  const int sx = (n * 4) % std::max(1, s.width - side);
  const int sy = (n * 2) % std::max(1, s.height - side);
  for (int row = 0; row < s.height; ++row) {
    const int y = s.height - 1 - row;  // bottom-up: the first row stored is the bottom of the picture
    char* line = px + size_t(row) * size_t(s.width) * 3;
    for (int x = 0; x < s.width; ++x) {
      // Bar index 0..7 comes from x*8/width, so each bar is one eighth of the width.
      const unsigned char* c = bars[x * 8 / s.width];
      unsigned char b = c[0], g = c[1], r = c[2];
      if (x >= sx && x < sx + side && y >= sy && y < sy + side)
        b = 40, g = 40, r = 200;
      // The bottom 8 picture rows carry bits 0..15 of n, one 8-pixel block per bit with the lowest
      // bit leftmost; other pixels keep the bar or square colour.
      if (y >= s.height - 8 && x / 8 < 16)
        b = g = r = ((n >> (x / 8)) & 1) ? 250 : 10;
      line[x * 3] = char(b);
      line[x * 3 + 1] = char(g);
      line[x * 3 + 2] = char(r);
    }
  }
  return f;
}

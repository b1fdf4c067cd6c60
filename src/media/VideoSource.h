// Where raw frames come from: a frame source delivers bottom-up 24-bit BGR frames of the mode's size behind the
// 37-byte head.  The test pattern stands in when there is no camera (and in tests); the camera lives with the
// devices (zavVideoDeviceQt).
#pragma once

#include "VideoCompress.h"

#include <QObject>
#include <QTimer>

#include <functional>

class TVideoSource {
public:
  using TFrameEvent = std::function<void(const char* frame, int len)>;
  virtual ~TVideoSource() = default;
  // Starts delivering frames on the owner thread; false when nothing can be captured.
  virtual bool Start(int mode, int frameRate, TFrameEvent onFrame) = 0;
  virtual void Stop() = 0;
};

// Colour bars with a square that moves one step per frame, and the frame number in binary along the bottom: easy to
// compress, and every frame differs from the one before.
class TTestPatternSource : public TVideoSource {
public:
  explicit TTestPatternSource(TMediaClock clock = {});
  bool Start(int mode, int frameRate, TFrameEvent onFrame) override;
  void Stop() override;
  // The raw frame number n of the mode (bottom-up BGR, head included).
  static QByteArray Frame(int mode, int n, quint32 tick);
  // One frame now (the timer's step).
  void Step();

private:
  TMediaClock FClock;
  TFrameEvent FOnFrame;
  int FMode = 0;
  int FCount = 0;
  QObject FContext;
  QTimer FTimer;
};

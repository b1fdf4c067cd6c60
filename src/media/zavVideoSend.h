// The sending video component: frames from the source (the camera, or the test pattern) are let through at the
// capture frame rate, compressed at the compression frame rate and cut into packages, each raised through
// OnPackage; the session sends it on the video channel of the relay.
#pragma once

#include "VideoPackage.h"
#include "VideoSource.h"

#include <QString>

#include <memory>

using TVideoSourceFactory = std::function<std::unique_ptr<TVideoSource>(int deviceIndex)>;

class TzavVideoSend {
public:
  using TPackageEvent = std::function<void(const char* package, int len)>;

  TzavVideoSend() = default;
  ~TzavVideoSend() { Stop(); }

  // The device index comes from "AVSet.ini" [AVSet] VideoDrvIndex; without a source for it the test pattern is
  // sent.
  void Start(TUserNo user, const QString& nick, int deviceIndex, uint16_t port, int32_t address);
  void Stop();
  bool Started() const { return FStarted; }
  // A raw frame from the source (also the tests' way in).
  void PushFrame(const char* frame, int len);

  int VideoMode = 1;  // vm176; the main window's instance uses vm352
  int CaptureFrameRate = 8;
  int VideoRate = 3;  // vr256
  int CompressFrameRate = 8;

  TPackageEvent OnPackage;
  TVideoSourceFactory SourceFactory;
  TMediaClock Clock;

private:
  TUserNo FUser;
  QString FNick;
  int32_t FAddress = 0;
  uint16_t FPort = 0;
  bool FStarted = false;
  bool FHasLast = false;
  quint32 FLast = 0;
  std::unique_ptr<TVideoSource> FSource;
  std::unique_ptr<TVideoCompress> FCompress;
  std::unique_ptr<TVideoSplitPackage> FSplit;
  std::unique_ptr<TGetTick> FTick;
};

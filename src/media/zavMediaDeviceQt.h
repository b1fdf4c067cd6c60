// The sound devices and the camera through Qt Multimedia: capture and playback at 16000 samples/s mono 16-bit on
// the device chosen in "AVSet.ini" (an index into the system's list; outside it, the default device), and a camera
// whose frames are turned into bottom-up BGR of the mode's size.
#pragma once

#include "AudioMixer.h"
#include "VideoSource.h"
#include "zavAudioDevice.h"

#include <QAudioDevice>
#include <QStringList>

#include <memory>

class QAudioSink;
class QAudioSource;
class QCamera;
class QIODevice;
class QMediaCaptureSession;
class QVideoFrame;
class QVideoSink;

QStringList AudioInputNames();
QStringList AudioOutputNames();
QStringList CameraNames();

class TQtAudioInput : public TAudioInput {
public:
  // index < 0 or past the list: the device the mixer's input selection names, else the default input.
  explicit TQtAudioInput(int index = -1);
  ~TQtAudioInput() override;
  bool HasDevice() const override;
  bool Start(TPcmEvent onPcm) override;
  void Stop() override;

private:
  QAudioDevice FDevice;
  std::unique_ptr<QAudioSource> FSource;
  QIODevice* FIo = nullptr;
  QObject FContext;
};

class TQtAudioOutput : public TAudioOutput {
public:
  explicit TQtAudioOutput(int index = -1);
  ~TQtAudioOutput() override;
  bool Start() override;
  void Stop() override;
  void Write(const int16_t* pcm, int samples) override;

private:
  QAudioDevice FDevice;
  std::unique_ptr<QAudioSink> FSink;
  QIODevice* FIo = nullptr;
};

// A camera; Start fails when the index names none.
class TQtCameraSource : public TVideoSource {
public:
  explicit TQtCameraSource(int index);
  ~TQtCameraSource() override;
  bool Start(int mode, int frameRate, TFrameEvent onFrame) override;
  void Stop() override;

private:
  void Frame(const QVideoFrame& frame);

  int FIndex;
  int FMode = 0;
  TFrameEvent FOnFrame;
  std::unique_ptr<QCamera> FCamera;
  std::unique_ptr<QMediaCaptureSession> FSession;
  std::unique_ptr<QVideoSink> FSink;
  QObject FContext;
};

// The camera named by the index when there is one, else the test pattern.
std::unique_ptr<TVideoSource> MakeVideoSource(int index);

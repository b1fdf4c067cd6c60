/*
 * Implements the audio and camera interfaces on Qt Multimedia. Capture and playback open a
 * QAudioSource or QAudioSink on the chosen QAudioDevice in one shared 16-bit PCM format, and apply
 * the mixer's capture or playback gain to each block. The camera joins a QCamera and a QVideoSink
 * in a capture session and queues each frame to its owner. There the frame is scaled, turned into
 * bottom-up BGR and copied after a raw frame head. Every Start calls Stop first, so each object
 * can be restarted.
 */
#include "zavMediaDeviceQt.h"

#include "AudioCodec.h"
#include "zavDebug.h"

#include <QAudioFormat>
#include <QAudioSink>
#include <QAudioSource>
#include <QCamera>
#include <QImage>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QVideoFrame>
#include <QVideoSink>

#include <algorithm>
#include <cstring>

namespace {

QAudioFormat PcmFormat()
{
  QAudioFormat f;
  f.setSampleRate(zavAudio::SampleRate);
  f.setChannelCount(zavAudio::Channels);
  f.setSampleFormat(QAudioFormat::Int16);
  return f;
}

// Descriptions come in system order, so a position in these lists is the index the device
// constructors take.
template <class TList>
QStringList Names(const TList& list)
{
  QStringList names;
  for (const auto& d : list)
    names << d.description();
  return names;
}

}  // namespace

QStringList AudioInputNames()
{
  return Names(QMediaDevices::audioInputs());
}

QStringList AudioOutputNames()
{
  return Names(QMediaDevices::audioOutputs());
}

QStringList CameraNames()
{
  return Names(QMediaDevices::videoInputs());
}

// --- Capture -----------------------------------------------------------------------------------------------------

TQtAudioInput::TQtAudioInput(int index)
{
  const auto inputs = QMediaDevices::audioInputs();
  if (index >= 0 && index < inputs.size()) {
    FDevice = inputs[index];
    return;
  }
  // With no valid index, the mixer's input name picks the device. An empty name matches nothing,
  // and when several devices share the name the last match wins.
  const QString chosen = TAudioMixer::Instance().InputDevice();
  for (const auto& d : inputs)
    if (!chosen.isEmpty() && d.description() == chosen)
      FDevice = d;
  if (FDevice.isNull())
    FDevice = QMediaDevices::defaultAudioInput();
}

TQtAudioInput::~TQtAudioInput()
{
  Stop();
}

bool TQtAudioInput::HasDevice() const
{
  return !FDevice.isNull();
}

bool TQtAudioInput::Start(TPcmEvent onPcm)
{
  Stop();
  if (FDevice.isNull())
    return false;
  FSource = std::make_unique<QAudioSource>(FDevice, PcmFormat());
  FSource->setBufferSize(zavAudio::ChunkBytes * 2);
  FIo = FSource->start();
  if (!FIo) {
    FSource.reset();
    return false;
  }
  // Each readyRead takes everything buffered. A gain below 0.999 scales the samples in place,
  // truncated by the int16_t cast; for example, gain 0.5 turns 1001 into 500.
  QObject::connect(FIo, &QIODevice::readyRead, &FContext, [this, onPcm] {
    QByteArray pcm = FIo->readAll();
    const double gain = TAudioMixer::Instance().CaptureGain();
    if (gain < 0.999) {
      auto* s = reinterpret_cast<int16_t*>(pcm.data());
      for (qsizetype i = 0; i < pcm.size() / 2; ++i)
        s[i] = int16_t(s[i] * gain);
    }
    if (onPcm && !pcm.isEmpty())
      onPcm(pcm.constData(), int(pcm.size()));
  });
  return true;
}

void TQtAudioInput::Stop()
{
  if (FSource)
    FSource->stop();
  // FIo belongs to the source, so it is cleared before the source is destroyed.
  FIo = nullptr;
  FSource.reset();
}

// --- Playback ----------------------------------------------------------------------------------------------------

TQtAudioOutput::TQtAudioOutput(int index)
{
  const auto outputs = QMediaDevices::audioOutputs();
  // Unlike capture, playback ignores the mixer's selection: an index outside the list gives the
  // default output.
  FDevice = index >= 0 && index < outputs.size() ? outputs[index] : QMediaDevices::defaultAudioOutput();
}

TQtAudioOutput::~TQtAudioOutput()
{
  Stop();
}

bool TQtAudioOutput::Start()
{
  Stop();
  if (FDevice.isNull())
    return false;
  FSink = std::make_unique<QAudioSink>(FDevice, PcmFormat());
  FSink->setBufferSize(zavAudio::ChunkBytes * 4);
  FIo = FSink->start();
  if (!FIo) {
    FSink.reset();
    return false;
  }
  return true;
}

void TQtAudioOutput::Stop()
{
  if (FSink)
    FSink->stop();
  FIo = nullptr;
  FSink.reset();
}

void TQtAudioOutput::Write(const int16_t* pcm, int samples)
{
  if (!FIo || !pcm || samples <= 0)
    return;
  const double gain = TAudioMixer::Instance().PlaybackGain();
  // Near unity gain the samples go out as they are. Otherwise a scaled copy is written, so the
  // caller's buffer is left untouched; either way it is two bytes per sample.
  if (gain >= 0.999) {
    FIo->write(reinterpret_cast<const char*>(pcm), qint64(samples) * 2);
    return;
  }
  std::vector<int16_t> scaled(pcm, pcm + samples);
  for (int16_t& s : scaled)
    s = int16_t(s * gain);
  FIo->write(reinterpret_cast<const char*>(scaled.data()), qint64(samples) * 2);
}

// --- Camera ------------------------------------------------------------------------------------------------------

TQtCameraSource::TQtCameraSource(int index) : FIndex(index) {}

TQtCameraSource::~TQtCameraSource()
{
  Stop();
}

bool TQtCameraSource::Start(int mode, int, TFrameEvent onFrame)
{
  Stop();
  const auto cameras = QMediaDevices::videoInputs();
  if (FIndex < 0 || FIndex >= cameras.size() || zavVideo::ModeSize(mode).width == 0)
    return false;
  FMode = mode;
  FOnFrame = std::move(onFrame);
  FCamera = std::make_unique<QCamera>(cameras[FIndex]);
  FSession = std::make_unique<QMediaCaptureSession>();
  FSink = std::make_unique<QVideoSink>();
  FSession->setCamera(FCamera.get());
  FSession->setVideoSink(FSink.get());
  // Frames come on a multimedia thread; they are taken on the owner's, so compression never overlaps a restart.
  QObject::connect(
      FSink.get(), &QVideoSink::videoFrameChanged, &FContext, [this](const QVideoFrame& f) { Frame(f); },
      Qt::QueuedConnection);
  FCamera->start();
  return true;
}

void TQtCameraSource::Stop()
{
  if (FCamera)
    FCamera->stop();
  // The session goes before the sink and camera it uses. FOnFrame is cleared so that a queued
  // frame delivered after Stop returns early in Frame.
  FSession.reset();
  FSink.reset();
  FCamera.reset();
  FOnFrame = nullptr;
}

void TQtCameraSource::Frame(const QVideoFrame& frame)
{
  if (!FOnFrame)
    return;
  const zavVideo::TModeSize s = zavVideo::ModeSize(FMode);
  QImage img = frame.toImage();
  if (img.isNull())
    return;
  // Scaled to the mode (larger pictures never reach the frame buffer), bottom-up BGR.
  img = img.scaled(s.width, s.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .convertToFormat(QImage::Format_BGR888)
            .mirrored(false, true);
  // The rows are copied one scanline at a time because QImage pads each row to 4 bytes. For
  // example, a width of 2 gives 6 pixel bytes per row on an 8-byte scanline.
  QByteArray raw = zavVideo::RawFrame(FMode, MediaTickNow(), nullptr);
  char* px = raw.data() + TVideoFrameHead::Size;
  for (int y = 0; y < s.height; ++y)
    std::memcpy(px + size_t(y) * size_t(s.width) * 3, img.constScanLine(y), size_t(s.width) * 3);
  FOnFrame(raw.constData(), int(raw.size()));
}

std::unique_ptr<TVideoSource> MakeVideoSource(int index)
{
  // Without a camera at that index, the test pattern is returned, so a video source always exists.
  if (index >= 0 && index < QMediaDevices::videoInputs().size())
    return std::make_unique<TQtCameraSource>(index);
  return std::make_unique<TTestPatternSource>();
}

// The sound devices the audio components use, as small interfaces: the windowed program gives Qt Multimedia
// devices (zavAudioDeviceQt), tests give a tone generator and a recorder.  PCM is 16-bit, 16000 samples/s, mono.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class TAudioInput {
public:
  using TPcmEvent = std::function<void(const char* pcm, int bytes)>;
  virtual ~TAudioInput() = default;
  virtual bool HasDevice() const = 0;
  // Starts delivering PCM (in pieces of any size) on the owner thread; false when the device cannot open.
  virtual bool Start(TPcmEvent onPcm) = 0;
  virtual void Stop() = 0;
};

class TAudioOutput {
public:
  virtual ~TAudioOutput() = default;
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  virtual void Write(const int16_t* pcm, int samples) = 0;
};

using TAudioInputFactory = std::function<std::unique_ptr<TAudioInput>()>;
using TAudioOutputFactory = std::function<std::unique_ptr<TAudioOutput>()>;

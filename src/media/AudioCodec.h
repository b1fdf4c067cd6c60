// The audio codec behind the compress and decompress calls: Opus at 16000 samples/s mono, one 100 ms chunk
// (1600 samples of 16-bit PCM) per packet, about 32 kbit/s.  Plus the level meter both sides show.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <vector>

struct OpusEncoder;
struct OpusDecoder;

namespace zavAudio {
constexpr int SampleRate = 16000;
constexpr int Channels = 1;
constexpr int ChunksPerSecond = 10;
constexpr int ChunkSamples = SampleRate / ChunksPerSecond;  // 1600
constexpr int ChunkBytes = ChunkSamples * 2;
constexpr int BitRate = 32000;
constexpr int MaxEncoded = 1500;
constexpr int LevelPoints = 32;

// The largest absolute value among the first `points` samples, times 100, divided by 15000 (full scale: 218; not
// clamped).
int Level(const int16_t* samples, int count, int points = LevelPoints);
}  // namespace zavAudio

class TAudioEncoder {
public:
  TAudioEncoder();
  ~TAudioEncoder();
  TAudioEncoder(const TAudioEncoder&) = delete;
  TAudioEncoder& operator=(const TAudioEncoder&) = delete;

  bool Ok() const { return FEnc != nullptr; }
  // One chunk of ChunkSamples samples; empty on failure.
  QByteArray Encode(const int16_t* pcm);

private:
  OpusEncoder* FEnc = nullptr;
};

class TAudioDecoder {
public:
  TAudioDecoder();
  ~TAudioDecoder();
  TAudioDecoder(const TAudioDecoder&) = delete;
  TAudioDecoder& operator=(const TAudioDecoder&) = delete;

  bool Ok() const { return FDec != nullptr; }
  // Exactly the bytes given; an empty result when they do not decode.
  std::vector<int16_t> Decode(const char* data, int len);

private:
  OpusDecoder* FDec = nullptr;
};

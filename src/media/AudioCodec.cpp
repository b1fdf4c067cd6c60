/*
 * Wraps one Opus encoder and one Opus decoder, each created in its constructor and destroyed in
 * its destructor. A failed create leaves the handle null, so Ok() turns false and every Encode or
 * Decode then returns empty.
 */
#include "AudioCodec.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstdlib>

namespace zavAudio {

int Level(const int16_t* samples, int count, int points)
{
  int m = 0;
  for (int i = 0; i < std::min(count, points); ++i)
    m = std::max(m, std::abs(int(samples[i])));
  // Scales the peak so that 15000 reads 100: a peak of 7500 gives 750000 / 15000 = 50.
  return m * 100 / 15000;
}

}  // namespace zavAudio

using namespace zavAudio;

TAudioEncoder::TAudioEncoder()
{
  int err = 0;
  FEnc = opus_encoder_create(SampleRate, Channels, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK) {
    FEnc = nullptr;
    return;
  }
  opus_encoder_ctl(FEnc, OPUS_SET_BITRATE(BitRate));
}

TAudioEncoder::~TAudioEncoder()
{
  if (FEnc)
    opus_encoder_destroy(FEnc);
}

QByteArray TAudioEncoder::Encode(const int16_t* pcm)
{
  if (!FEnc || !pcm)
    return {};
  QByteArray out(MaxEncoded, '\0');
  // The output buffer and the limit passed to opus_encode are both MaxEncoded, and the result is
  // cut to the n bytes written.
  const int n = opus_encode(FEnc, pcm, ChunkSamples, reinterpret_cast<unsigned char*>(out.data()), MaxEncoded);
  if (n <= 0)
    return {};
  out.truncate(n);
  return out;
}

TAudioDecoder::TAudioDecoder()
{
  int err = 0;
  FDec = opus_decoder_create(SampleRate, Channels, &err);
  if (err != OPUS_OK)
    FDec = nullptr;
}

TAudioDecoder::~TAudioDecoder()
{
  if (FDec)
    opus_decoder_destroy(FDec);
}

std::vector<int16_t> TAudioDecoder::Decode(const char* data, int len)
{
  if (!FDec || !data || len <= 0)
    return {};
  std::vector<int16_t> pcm(size_t(SampleRate) * 120 / 1000);  // the longest Opus packet: 120 ms
  const int n = opus_decode(FDec, reinterpret_cast<const unsigned char*>(data), len, pcm.data(), int(pcm.size()), 0);
  if (n <= 0)
    return {};
  pcm.resize(size_t(n));
  return pcm;
}

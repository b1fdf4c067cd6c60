// Test signals and their measures: a sine tone in 100 ms chunks, and the frequency and level of what came out.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

inline std::vector<int16_t> Tone(double hz, double amplitude, int samples, int rate = 16000, int offset = 0)
{
  std::vector<int16_t> out(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i)
    out[size_t(i)] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * (i + offset) / rate)));
  return out;
}

// Rising zero crossings per second.
inline double Frequency(const std::vector<int16_t>& pcm, int rate = 16000)
{
  int crossings = 0;
  for (size_t i = 1; i < pcm.size(); ++i)
    if (pcm[i - 1] < 0 && pcm[i] >= 0)
      ++crossings;
  return pcm.empty() ? 0.0 : crossings * double(rate) / double(pcm.size());
}

inline double Rms(const std::vector<int16_t>& pcm)
{
  double sum = 0;
  for (int16_t s : pcm)
    sum += double(s) * s;
  return pcm.empty() ? 0.0 : std::sqrt(sum / double(pcm.size()));
}

/*
 * Enciphers and deciphers the IM channel's TEA-coded messages eight 8-byte blocks at a time. The
 * two public functions lay out the plaintext, zero padding and length trailer. LanesOf cuts the
 * blocks into groups of eight, padding the last one with zeros. Group runs the 32 rounds on all
 * eight blocks at once in GCC vector types. EncryptBlocks and DecryptBlocks are the only entry
 * points into the vector code; each is built in an avx2 and a default clone.
 */
#include "zavServerCipher.h"

#include <cstdint>
#include <cstring>

namespace zav::server {

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;
// Blocks per group; TLanes holds one 32-bit word from each of the eight blocks (256 bits).
constexpr std::size_t kLanes = 8;
using TLanes = uint32_t __attribute__((vector_size(kLanes * sizeof(uint32_t))));

// Blocks are pairs of little-endian words (y, z), the machine's own order on the platforms this server runs on.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

// Precondition: blocks points at kLanes * 8 = 64 bytes. The memcpy in and out puts no alignment
// demand on them.
template <bool Encrypt>
inline __attribute__((always_inline)) void Group(unsigned char* blocks, const TTEAKey& key)
{
  const uint32_t k0 = key.k[0], k1 = key.k[1], k2 = key.k[2], k3 = key.k[3];
  uint32_t words[2 * kLanes];
  std::memcpy(words, blocks, sizeof words);
  TLanes y, z;
  for (std::size_t i = 0; i < kLanes; ++i) {
    y[i] = words[2 * i];
    z[i] = words[2 * i + 1];
  }
  if constexpr (Encrypt) {
    uint32_t sum = 0;
    for (int round = 0; round < 32; ++round) {
      sum += kDelta;
      y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
      z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    }
  } else {
    // Deciphering starts sum at the value enciphering ended with and undoes the two half-rounds in
    // reverse order, z before y.
    uint32_t sum = kDelta * 32u;
    for (int round = 0; round < 32; ++round) {
      z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
      y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
      sum -= kDelta;
    }
  }
  for (std::size_t i = 0; i < kLanes; ++i) {
    words[2 * i] = y[i];
    words[2 * i + 1] = z[i];
  }
  std::memcpy(blocks, words, sizeof words);
}

// Built for the wider vector unit too where the processor has one (chosen once, when the program loads).
template <bool Encrypt>
inline __attribute__((always_inline)) void LanesOf(unsigned char* blocks, std::size_t count, const TTEAKey& key)
{
  std::size_t done = 0;
  // Example: count 11 runs one full group over blocks 0..7; blocks 8..10 go through the
  // zero-filled rest buffer, and only their 24 bytes are copied back.
  for (; done + kLanes <= count; done += kLanes)
    Group<Encrypt>(blocks + done * 8, key);
  if (done < count) {
    // The last few blocks take a group of their own, the unused lanes idle.
    unsigned char rest[kLanes * 8] = {};
    std::memcpy(rest, blocks + done * 8, (count - done) * 8);
    Group<Encrypt>(rest, key);
    std::memcpy(blocks + done * 8, rest, (count - done) * 8);
  }
}

__attribute__((target_clones("avx2", "default"))) void EncryptBlocks(unsigned char* blocks, std::size_t count,
                                                                     const TTEAKey& key)
{
  LanesOf<true>(blocks, count, key);
}

__attribute__((target_clones("avx2", "default"))) void DecryptBlocks(unsigned char* blocks, std::size_t count,
                                                                     const TTEAKey& key)
{
  LanesOf<false>(blocks, count, key);
}

}  // namespace

void FastTEAEncodeInto(const char* data, std::size_t plainLen, const TTEAKey& key, char* out)
{
  // The plaintext, its zero padding and its length trailer, then the blocks enciphered in place.
  const std::size_t encoded = TEAEncodedSize(plainLen);
  // Zeroes the last 8-byte block before the trailer, so whatever the plaintext copy below does not
  // cover comes out as zero padding.
  if (encoded > 4)
    std::memset(out + encoded - 12, 0, 8);
  if (plainLen > 0)
    std::memcpy(out, data, plainLen);
  const auto length = static_cast<uint32_t>(plainLen);
  // The 4-byte trailer holds the plaintext length in little-endian order, as the static_assert
  // guarantees. It sits after the blocks and is not enciphered.
  std::memcpy(out + encoded - 4, &length, 4);
  EncryptBlocks(reinterpret_cast<unsigned char*>(out), (encoded - 4) / 8, key);
}

TTEAStatus FastTEADecode(const char* data, std::size_t len, const TTEAKey& key, QByteArray& out)
{
  out.clear();
  // The input must be the 4-byte trailer plus whole 8-byte blocks.
  if (len < 4 || (len - 4) % 8 != 0)
    return TTEAStatus::InvalidSize;
  const std::size_t padded = len - 4;
  uint32_t trailer = 0;
  std::memcpy(&trailer, data + padded, 4);
  const auto plainLen = static_cast<int32_t>(trailer);
  // The trailer must name the exact size the encoder would have produced. For example, len 20
  // gives padded 16, and a trailer of 10 passes only if TEAEncodedSize(10) is 20. Negative or
  // oversized lengths are refused before any deciphering.
  if (plainLen < 0 || static_cast<std::size_t>(plainLen) > padded ||
      TEAEncodedSize(static_cast<std::size_t>(plainLen)) != len)
    return TTEAStatus::BadLength;
  QByteArray plain(static_cast<qsizetype>(padded), Qt::Uninitialized);
  if (padded > 0)
    std::memcpy(plain.data(), data, padded);
  DecryptBlocks(reinterpret_cast<unsigned char*>(plain.data()), padded / 8, key);
  // Cuts the zero padding off the deciphered blocks.
  plain.truncate(plainLen);
  out = std::move(plain);
  return TTEAStatus::Ok;
}

}  // namespace zav::server

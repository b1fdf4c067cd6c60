#include "TEACrypt.h"
#include "zavTargetClones.h"

#include <cstring>

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;

inline uint32_t LoadLE32(const unsigned char* p)
{
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void StoreLE32(unsigned char* p, uint32_t v)
{
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// Blocks are independent, so eight are enciphered side by side in vector registers (the server deciphers every
// message it takes and enciphers every copy it sends).  Blocks are pairs of little-endian words (y, z), the
// machine's own order on the platforms this runs on.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

constexpr std::size_t kLanes = 8;
using TLanes = uint32_t __attribute__((vector_size(kLanes * sizeof(uint32_t))));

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

template <bool Encrypt>
inline __attribute__((always_inline)) void LanesOf(unsigned char* blocks, std::size_t count, const TTEAKey& key)
{
  std::size_t done = 0;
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

// Built for the wider vector unit too where the processor has one (chosen once, when the program loads).
ZAV_TARGET_CLONES("avx2", "default") void EncryptBlocks(unsigned char* blocks, std::size_t count, const TTEAKey& key)
{
  LanesOf<true>(blocks, count, key);
}

ZAV_TARGET_CLONES("avx2", "default") void DecryptBlocks(unsigned char* blocks, std::size_t count, const TTEAKey& key)
{
  LanesOf<false>(blocks, count, key);
}

}  // namespace

TTEAKey SessionTEAKey(uint32_t sessionKey)
{
  TTEAKey key;
  for (auto& word : key.k)
    word = sessionKey;
  return key;
}

void TEAEncryptBlock(uint32_t& y, uint32_t& z, const TTEAKey& key)
{
  const uint32_t k0 = key.k[0], k1 = key.k[1], k2 = key.k[2], k3 = key.k[3];
  uint32_t sum = 0;
  for (int round = 0; round < 32; ++round) {
    sum += kDelta;
    y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
  }
}

void TEADecryptBlock(uint32_t& y, uint32_t& z, const TTEAKey& key)
{
  const uint32_t k0 = key.k[0], k1 = key.k[1], k2 = key.k[2], k3 = key.k[3];
  uint32_t sum = kDelta * 32u;  // C6EF3720
  for (int round = 0; round < 32; ++round) {
    z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    sum -= kDelta;
  }
}

std::size_t TEAEncodedSize(std::size_t plainLen)
{
  return ((plainLen + 7) & ~std::size_t(7)) + 4;
}

void TEAEncodeInto(const char* data, std::size_t plainLen, const TTEAKey& key, char* out)
{
  // The plaintext, its zero padding and its length trailer, then the blocks enciphered in place.
  auto* dst = reinterpret_cast<unsigned char*>(out);
  const std::size_t padded = (plainLen + 7) & ~std::size_t(7);
  if (plainLen > 0)
    std::memcpy(dst, data, plainLen);
  std::memset(dst + plainLen, 0, padded - plainLen);
  StoreLE32(dst + padded, static_cast<uint32_t>(plainLen));
  EncryptBlocks(dst, padded / 8, key);
}

QByteArray TEAEncode(const char* data, std::size_t plainLen, const TTEAKey& key)
{
  QByteArray out(static_cast<qsizetype>(TEAEncodedSize(plainLen)), Qt::Uninitialized);
  TEAEncodeInto(data, plainLen, key, out.data());
  return out;
}

TTEAStatus TEADecode(const char* data, std::size_t len, const TTEAKey& key, QByteArray& out)
{
  out.clear();
  if (len < 4 || (len - 4) % 8 != 0)
    return TTEAStatus::InvalidSize;
  const std::size_t padded = len - 4;
  const auto* src = reinterpret_cast<const unsigned char*>(data);
  const int32_t plainLen = static_cast<int32_t>(LoadLE32(src + padded));
  // A valid trailer names a length whose zero padding gives exactly the body: P-7 <= L <= P (L = 0 only for P = 0).
  if (plainLen < 0 || static_cast<std::size_t>(plainLen) > padded ||
      TEAEncodedSize(static_cast<std::size_t>(plainLen)) != len)
    return TTEAStatus::BadLength;
  QByteArray plain(static_cast<qsizetype>(padded), Qt::Uninitialized);
  if (padded > 0)
    std::memcpy(plain.data(), data, padded);
  DecryptBlocks(reinterpret_cast<unsigned char*>(plain.data()), padded / 8, key);
  plain.truncate(plainLen);
  out = std::move(plain);
  return TTEAStatus::Ok;
}

const char* TEAStatusText(TTEAStatus status)
{
  switch (status) {
  case TTEAStatus::Ok: return "";
  case TTEAStatus::InvalidSize: return "Invalid data size!";
  case TTEAStatus::BadLength: return "Invalid data length!";
  }
  return "";
}

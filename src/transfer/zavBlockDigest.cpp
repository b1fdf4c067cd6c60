#include "zavBlockDigest.h"

#include "uCrypt.h"
#include "zavTargetClones.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

// Sixteen messages side by side: two vector registers of eight with the wider unit's half-width instructions (two
// independent chains of dependent steps, which the processor overlaps), one register with the widest.
constexpr std::size_t kLanes = 16;
// Below this many equal-length messages the one-at-a-time form is as fast.
constexpr std::size_t kLanesFrom = 3;

using TLanes = uint32_t __attribute__((vector_size(4 * kLanes)));
using TEight = uint32_t __attribute__((vector_size(32)));

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                            14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                            4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
uint32_t Load32(const unsigned char* p)
{
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
#endif

// Words 8 * half .. 8 * half + 7 of eight lanes' chunks, word k of lane l in m[k][l]: eight rows of eight words
// read whole and transposed.
[[gnu::always_inline]] inline void LoadEight(TEight* m, const unsigned char* const* chunk, int half)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  TEight r[8];
  for (std::size_t l = 0; l < 8; ++l)
    std::memcpy(&r[l], chunk[l] + 32 * half, sizeof(TEight));
    // The shuffles of a transpose: 32-bit pairs, 64-bit pairs, then 128-bit halves (indices 8..15 name b's).
#define ZAV_PAIRS(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
  TEight t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = ZAV_PAIRS(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[i + 1] = ZAV_PAIRS(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = ZAV_PAIRS(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    u[i + 1] = ZAV_PAIRS(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    u[i + 2] = ZAV_PAIRS(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    u[i + 3] = ZAV_PAIRS(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  for (int k = 0; k < 4; ++k) {
    m[k] = ZAV_PAIRS(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    m[k + 4] = ZAV_PAIRS(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
#undef ZAV_PAIRS
#else
  for (int w = 0; w < 8; ++w)
    for (std::size_t l = 0; l < 8; ++l)
      m[w][l] = Load32(chunk[l] + 32 * half + 4 * w);
#endif
}

// The sixteen words of every lane's chunk, word k of lane l in m[k][l].
[[gnu::always_inline]] inline void LoadWords(TLanes* m, const unsigned char* const chunk[kLanes])
{
  TEight low[16], high[16];
  for (int half = 0; half < 2; ++half) {
    LoadEight(low + 8 * half, chunk, half);
    LoadEight(high + 8 * half, chunk + 8, half);
  }
  for (int k = 0; k < 16; ++k) {
    std::memcpy(&m[k], &low[k], sizeof(TEight));
    std::memcpy(reinterpret_cast<char*>(&m[k]) + sizeof(TEight), &high[k], sizeof(TEight));
  }
}

// One 64-byte chunk of every lane: chunk[l] points at lane l's.  Always inlined, so that each build of the caller
// has it in its own instructions.
[[gnu::always_inline]] inline void Compress(TLanes state[4], const unsigned char* const chunk[kLanes])
{
  TLanes m[16];
  LoadWords(m, chunk);
  TLanes a = state[0], b = state[1], c = state[2], d = state[3];
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    TLanes f;
    int g;
    if (i < 16) {
      f = d ^ (b & (c ^ d));
      g = i;
    } else if (i < 32) {
      f = c ^ (d & (b ^ c));
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    const TLanes t = a + f + kSine[i] + m[g];
    a = d;
    d = c;
    c = b;
    b = b + ((t << kShift[i]) | (t >> (32 - kShift[i])));
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// The digests of up to sixteen messages of one length; lanes past count repeat the first message.
ZAV_TARGET_CLONES("avx512f", "avx2", "default")
void DigestLanes(const unsigned char* const* data, std::size_t count, std::size_t len, TDigest* out)
{
  TLanes state[4] = {TLanes{} + 0x67452301u, TLanes{} + 0xefcdab89u, TLanes{} + 0x98badcfeu, TLanes{} + 0x10325476u};
  const unsigned char* chunk[kLanes];
  for (std::size_t at = 0; at + 64 <= len; at += 64) {
    for (std::size_t l = 0; l < kLanes; ++l)
      chunk[l] = data[l < count ? l : 0] + at;
    Compress(state, chunk);
  }
  // The rest of each message, the 0x80 byte, zeros and the length in bits: one chunk, or two when the rest leaves
  // fewer than 8 bytes for the length.
  const std::size_t rest = len % 64;
  const std::size_t tailLen = rest < 56 ? 64 : 128;
  alignas(64) unsigned char tail[kLanes][128];
  for (std::size_t l = 0; l < kLanes; ++l) {
    unsigned char* t = tail[l];
    std::memset(t, 0, tailLen);
    if (rest > 0)
      std::memcpy(t, data[l < count ? l : 0] + (len - rest), rest);
    t[rest] = 0x80;
    const uint64_t bits = uint64_t(len) * 8;
    for (int i = 0; i < 8; ++i)
      t[tailLen - 8 + std::size_t(i)] = static_cast<unsigned char>(bits >> (8 * i));
  }
  for (std::size_t at = 0; at < tailLen; at += 64) {
    for (std::size_t l = 0; l < kLanes; ++l)
      chunk[l] = tail[l] + at;
    Compress(state, chunk);
  }
  for (std::size_t l = 0; l < count; ++l)
    for (int word = 0; word < 4; ++word)
      for (int i = 0; i < 4; ++i)
        out[l][std::size_t(4 * word + i)] = static_cast<char>(state[word][l] >> (8 * i));
}

}  // namespace

TDigest BlockDigest(QByteArrayView data)
{
  // The algorithm is looked up once per thread: the one-call form looks it up again on every call, which costs a
  // good part of a 1300-byte digest.
  struct TContext {
    EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~TContext()
    {
      EVP_MD_CTX_free(ctx);
      EVP_MD_free(md);
    }
  };
  thread_local TContext c;
  TDigest out{};
  unsigned int n = 0;
  if (!c.md || !c.ctx || EVP_DigestInit_ex2(c.ctx, c.md, nullptr) != 1 ||
      EVP_DigestUpdate(c.ctx, data.data(), std::size_t(data.size())) != 1 ||
      EVP_DigestFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &n) != 1 || n != out.size()) {
    const QByteArray d = MD5Raw(data.toByteArray());
    std::memcpy(out.data(), d.constData(), out.size());
  }
  return out;
}

void BlockDigests(const QByteArrayView* data, std::size_t count, TDigest* out)
{
  // Runs of equal length, in the order of the lengths (a batch of blocks has one length but for a file's last).
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t(0));
  std::stable_sort(order.begin(), order.end(),
                   [data](std::size_t x, std::size_t y) { return data[x].size() < data[y].size(); });
  const unsigned char* lanes[kLanes];
  TDigest digests[kLanes];
  for (std::size_t from = 0; from < count;) {
    const qsizetype len = data[order[from]].size();
    std::size_t to = from + 1;
    while (to < count && data[order[to]].size() == len)
      ++to;
    if (to - from < kLanesFrom) {
      for (std::size_t i = from; i < to; ++i)
        out[order[i]] = BlockDigest(data[order[i]]);
    } else {
      for (std::size_t at = from; at < to; at += kLanes) {
        const std::size_t n = std::min(kLanes, to - at);
        for (std::size_t l = 0; l < n; ++l)
          lanes[l] = reinterpret_cast<const unsigned char*>(data[order[at + l]].data());
        DigestLanes(lanes, n, std::size_t(len), digests);
        for (std::size_t l = 0; l < n; ++l)
          out[order[at + l]] = digests[l];
      }
    }
    from = to;
  }
}

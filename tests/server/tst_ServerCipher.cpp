// The server's TEA codec gives the bytes and answers of the channel's own, for every length around the eight-block
// stride and for damaged trailers.
#include "zavServerCipher.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

using namespace zav::server;

// Five session keys are tried: 0, 1, all bits set, a fixed constant and one drawn from the seeded
// generator. Lengths 0 to 200 cover many multiples of eight and the lengths on either side of
// each, so every amount of padding is exercised.
TEST(ServerCipher, EncodesAndDecodesAsTheChannelDoes)
{
  // The fixed seed 17 makes the plaintexts and the fifth key the same on every run, so a failing
  // length can be reproduced.
  QRandomGenerator rng(17);
  for (const quint32 sessionKey : {0u, 1u, 0x9E3779B9u, 0xFFFFFFFFu, rng.generate()}) {
    const TTEAKey key = SessionTEAKey(sessionKey);
    for (int len = 0; len <= 200; ++len) {
      QByteArray plain(len, Qt::Uninitialized);
      for (char& c : plain)
        c = char(rng.generate());
      const QByteArray expected = TEAEncode(plain.constData(), size_t(len), key);
      // FastTEAEncodeInto writes into a caller-owned buffer, so the buffer is sized from the
      // reference output. The fast encoder must fill exactly those bytes with the same values.
      QByteArray got(expected.size(), '\0');
      FastTEAEncodeInto(plain.constData(), size_t(len), key, got.data());
      ASSERT_EQ(got, expected) << len;
      QByteArray decoded;
      // Decoding the fast output must report Ok and give back the original plaintext, which closes
      // the round trip for each key and length.
      ASSERT_EQ(FastTEADecode(got.constData(), size_t(got.size()), key, decoded), TTEAStatus::Ok) << len;
      EXPECT_EQ(decoded, plain) << len;
    }
  }
}

// The reference TEADecode rules on each input first. The fast decoder must then return the same
// status and leave the same output, whether the input is accepted or refused.
TEST(ServerCipher, RefusesWhatTheChannelRefuses)
{
  const TTEAKey key = SessionTEAKey(0x12345678u);
  const QByteArray good = TEAEncode("hello, server", 13, key);
  struct TCase {
    const char* name;
    QByteArray data;
  };
  // Each damaged copy changes one byte near the end of a valid 13-byte message, inside its last
  // eight-byte block. The case names state what the change is meant to do to the length in the
  // trailer.
  QByteArray longTrailer = good;
  longTrailer[good.size() - 4] = char(17);
  QByteArray shortTrailer = good;
  shortTrailer[good.size() - 4] = char(8);
  QByteArray negative = good;
  negative[good.size() - 1] = char(0x80);
  const TCase cases[] = {
      {"empty", {}},
      {"three bytes", "abc"},
      {"body not a multiple of 8", good.left(good.size() - 1)},
      {"good", good},
      {"length beyond the body", longTrailer},
      {"length short of the padding", shortTrailer},
      {"negative length", negative},
  };
  for (const TCase& k : cases) {
    // Here got starts non-empty, while the reference output starts empty. The equality check
    // therefore also proves that the fast decoder replaces or clears its output, including on
    // refusal.
    QByteArray expected, got("left over");
    const TTEAStatus want = TEADecode(k.data.constData(), size_t(k.data.size()), key, expected);
    EXPECT_EQ(FastTEADecode(k.data.constData(), size_t(k.data.size()), key, got), want) << k.name;
    EXPECT_EQ(got, expected) << k.name;
  }
}

// Ciphers and text helpers against published vectors and the codec's own size rules.
#include "uCrypt.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <cstring>

namespace {

// Turns a hex literal into bytes, so expected values can be written the way the vectors print
// them.
QByteArray Hex(const char* hex)
{
  return QByteArray::fromHex(hex);
}

TEST(MD5, MatchesTheRfc1321Suite)
{
  const struct {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // Checks each input in all three output forms: lowercase hex text, the raw 16 bytes, and
  // uppercase hex text.
  for (const auto& c : cases) {
    EXPECT_EQ(MD5Hex(QByteArray(c.input)), QString::fromLatin1(c.digest)) << c.input;
    EXPECT_EQ(MD5Raw(QByteArray(c.input)), Hex(c.digest)) << c.input;
    EXPECT_EQ(MD5HexUpper(QByteArray(c.input)), QString::fromLatin1(c.digest).toUpper()) << c.input;
  }
}

TEST(AES, EncryptsTheFips197AppendixC1Block)
{
  const QByteArray key = Hex("000102030405060708090a0b0c0d0e0f");
  const QByteArray plain = Hex("00112233445566778899aabbccddeeff");
  unsigned char out[16];
  // Encrypts one 16-byte block under a 16-byte key into out and reports success as a bool.
  ASSERT_TRUE(AESEncryptBlock(reinterpret_cast<const unsigned char*>(key.constData()),
                              reinterpret_cast<const unsigned char*>(plain.constData()), out));
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(out), 16), Hex("69c4e0d86a7b0430d8cdb78070b4c55a"));

  // The text form: length prefix, then the same block under the same key.
  const QString text = AESEncryptText(plain, key);
  // The prefix "1000000000000000" is the plaintext length 16 written as eight little-endian bytes.
  // The same ciphertext block follows as uppercase hex.
  EXPECT_EQ(text, QStringLiteral("1000000000000000") + QStringLiteral("69C4E0D86A7B0430D8CDB78070B4C55A"));
}

TEST(AES, TextFormRoundTripsWithPadding)
{
  const QByteArray key("Hx7!rN3w$Cq9e");
  const QString text = AESEncryptText("hello", key);
  EXPECT_EQ(text.size(), 48);  // 8-byte length + one 16-byte block
  EXPECT_EQ(text, text.toUpper());
  const auto back = AESDecryptText(text, key);
  ASSERT_TRUE(back.has_value());
  // Decryption returns the whole padded block rather than cutting it to the length in the prefix.
  // The 5 input bytes come back followed by 11 zero bytes.
  EXPECT_EQ(back->size(), 16);
  EXPECT_EQ(back->left(5), QByteArray("hello"));
  EXPECT_EQ(back->mid(5), QByteArray(11, '\0'));
  EXPECT_EQ(AESDecryptText(text.toLower(), key), back);  // hex is read in either case

  // An empty plaintext encodes to only the 16 hex digits of a zero length.
  EXPECT_EQ(AESEncryptText("", key).size(), 16);  // length only, no block
  EXPECT_EQ(AESDecryptText(AESEncryptText("", key), key), QByteArray());
}

TEST(AES, MalformedTextGivesNoValue)
{
  const QByteArray key("k");
  // The last two literals join into one 19-character string. The cases cover empty input, input
  // too short for the length prefix, a prefix followed by less than a block, a non-hex digit, and
  // an odd number of digits.
  for (const char* bad : {"", "00", "0000000000000000AB", "000000000000000G",
                          "0000000000000000"
                          "123"})
    EXPECT_FALSE(AESDecryptText(QString::fromLatin1(bad), key).has_value()) << bad;
}

TEST(TEA, MatchesTheReferenceVectors)
{
  const struct {
    uint32_t key[4];
    uint32_t y, z;
    uint32_t ey, ez;
  } cases[] = {
      {{0, 0, 0, 0}, 0, 0, 0x41EA3A0A, 0x94BAA940},
  };
  // Each vector is encrypted in place and then decrypted, so both directions are checked against
  // the same pair.
  for (const auto& c : cases) {
    TTEAKey key;
    std::memcpy(key.k, c.key, sizeof key.k);
    uint32_t y = c.y, z = c.z;
    TEAEncryptBlock(y, z, key);
    EXPECT_EQ(y, c.ey);
    EXPECT_EQ(z, c.ez);
    TEADecryptBlock(y, z, key);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(z, c.z);
  }
}

TEST(TEA, CodecSizesAndRoundTrip)
{
  // SessionTEAKey expands the 32-bit session value into a full TEA key.
  const TTEAKey key = SessionTEAKey(0x12345678);
  const struct {
    int plain;
    int encoded;
  } cases[] = {{0, 4}, {1, 12}, {8, 12}, {9, 20}, {16, 20}, {17, 28}, {1000, 1004}, {1001, 1012}};
  for (const auto& c : cases) {
    QByteArray plain(c.plain, Qt::Uninitialized);
    for (int i = 0; i < c.plain; ++i)
      plain[i] = static_cast<char>(i * 7 + 1);
    const QByteArray enc = TEAEncode(plain.constData(), plain.size(), key);
    ASSERT_EQ(enc.size(), c.encoded) << c.plain;
    QByteArray back;
    ASSERT_EQ(TEADecode(enc.constData(), enc.size(), key, back), TTEAStatus::Ok) << c.plain;
    EXPECT_EQ(back, plain);
  }
}

TEST(TEA, BlocksAreLittleEndianAndIndependent)
{
  const TTEAKey key{};  // all zero
  QByteArray plain(16, '\0');
  const QByteArray enc = TEAEncode(plain.constData(), plain.size(), key);
  // Two identical plaintext blocks give identical ciphertext, so each 8-byte block is enciphered
  // on its own with no chaining.
  EXPECT_EQ(enc.left(8), Hex("0a3aea4140a9ba94"));
  EXPECT_EQ(enc.mid(8, 8), Hex("0a3aea4140a9ba94"));
  // The trailer holds the plaintext length, here 16, low byte first.
  EXPECT_EQ(enc.mid(16), Hex("10000000"));
}

// The codec enciphers eight blocks side by side: every length around that stride gives the bytes of the block
// cipher applied one block at a time, and decodes back.
TEST(TEA, EightBlocksAtATimeGiveTheBytesOfOneAtATime)
{
  // The fixed seed makes the random key and plaintexts the same on every run.
  QRandomGenerator rng(17);
  for (const quint32 sessionKey : {0u, 1u, 0x9E3779B9u, 0xFFFFFFFFu, rng.generate()}) {
    const TTEAKey key = SessionTEAKey(sessionKey);
    // Lengths 0 to 200 pass several multiples of the 64-byte, eight-block stride and every
    // remainder around them.
    for (int len = 0; len <= 200; ++len) {
      QByteArray plain(len, Qt::Uninitialized);
      for (char& c : plain)
        c = char(rng.generate());
      QByteArray expected = plain;
      // Builds the reference by padding with zeros to a multiple of 8, enciphering each block
      // alone, and appending the length in host order. For example, length 13 pads to 16 bytes
      // (two blocks) with trailer 13.
      expected.resize((len + 7) / 8 * 8, '\0');
      for (int off = 0; off < expected.size(); off += 8) {
        uint32_t y = 0, z = 0;
        std::memcpy(&y, expected.constData() + off, 4);
        std::memcpy(&z, expected.constData() + off + 4, 4);
        TEAEncryptBlock(y, z, key);
        std::memcpy(expected.data() + off, &y, 4);
        std::memcpy(expected.data() + off + 4, &z, 4);
      }
      const auto trailer = static_cast<uint32_t>(len);
      expected.append(reinterpret_cast<const char*>(&trailer), 4);
      const QByteArray got = TEAEncode(plain.constData(), size_t(len), key);
      ASSERT_EQ(got, expected) << len;
      QByteArray decoded;
      ASSERT_EQ(TEADecode(got.constData(), size_t(got.size()), key, decoded), TTEAStatus::Ok) << len;
      EXPECT_EQ(decoded, plain) << len;
    }
  }
}

TEST(TEA, RejectsBadSizesAndTrailers)
{
  const TTEAKey key = SessionTEAKey(99);
  // out starts non-empty so the test can check that a failed decode leaves it empty.
  QByteArray out("stale");
  EXPECT_EQ(TEADecode("", 0, key, out), TTEAStatus::InvalidSize);
  // Nineteen bytes minus the 4-byte trailer leaves 15, which is not a whole number of 8-byte
  // blocks.
  EXPECT_EQ(TEADecode(QByteArray(19, 'x').constData(), 19, key, out), TTEAStatus::InvalidSize);
  EXPECT_TRUE(out.isEmpty());
  EXPECT_STREQ(TEAStatusText(TTEAStatus::InvalidSize), "Invalid data size!");
  EXPECT_EQ(TEADecode("abc", 3, key, out), TTEAStatus::InvalidSize);

  // A 16-byte body whose trailer says anything outside 9..16 is dropped.
  QByteArray enc = TEAEncode("0123456789ab", 12, key);
  const int32_t trailers[] = {0, 8, 17, 100, -1, INT32_MIN};
  for (int32_t t : trailers) {
    QByteArray bad = enc;
    std::memcpy(bad.data() + 16, &t, 4);
    EXPECT_EQ(TEADecode(bad.constData(), bad.size(), key, out), TTEAStatus::BadLength) << t;
  }
  for (int32_t t : {9, 16}) {
    QByteArray ok = enc;
    std::memcpy(ok.data() + 16, &t, 4);
    EXPECT_EQ(TEADecode(ok.constData(), ok.size(), key, out), TTEAStatus::Ok) << t;
    // The decoded length comes from the trailer, not from the original 12 bytes. Any value in
    // range is accepted and returns that many bytes, padding included.
    EXPECT_EQ(out.size(), t);
  }
  // TCrypt wraps the codec: it gives no value where TEADecode fails and the plaintext where it
  // succeeds.
  TCrypt crypt;
  EXPECT_FALSE(crypt.TEADecrypt(QByteArray(19, 'x'), key).has_value());
  EXPECT_EQ(crypt.TEADecrypt(crypt.TEAEncrypt("hi", key), key), QByteArray("hi"));
}

TEST(TextHelpers, CleanText)
{
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  <b>Tom</b>\r\nmore", "Tom"},
      {"a>b<c", "a>b<c"},
      {"x > y <z>", "x > y "},
      {"><img src=/dev/zero>", ">"},
      {"a>b<i>c</i>", "a>bc"},
      {"<a<b>>c", ">c"},
      {"<img src=x", "<img src=x"},
      {"line1\nline2", "line1\nline2"},
      {"one\r\ntwo\r\nthree", "one"},
      {"", ""},
      {"   ", ""},
      {"<>", ""},
  };
  // Trimming happens before tag removal, so "x > y <z>" keeps its trailing space. A tag runs from
  // a '<' to the next '>', so "<a<b>>c" leaves ">c". An unclosed '<' is kept. Text is cut at the
  // first CRLF, while a lone LF stays.
  for (const auto& c : cases)
    EXPECT_EQ(CleanText(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(TextHelpers, TrimTrailingBreaks)
{
  // The marker has two spaces inside the comment. The last case, with one space, is left alone, so
  // only the exact marker is stripped.
  const QString marker = QStringLiteral("<BR><!--  -->");
  const QString forty(40, u'x');
  const struct {
    QString in;
    QString out;
  } cases[] = {
      {forty + marker + marker, forty},
      {QStringLiteral(" a") + marker + QStringLiteral("b "), QStringLiteral("a") + marker + QStringLiteral("b")},
      {marker + QStringLiteral("  ") + marker + QStringLiteral(" "), QString()},
      {QString(), QString()},
      {QStringLiteral("text<BR><!-- -->"), QStringLiteral("text<BR><!-- -->")},
  };
  // Repeated trailing markers and the whitespace between them are removed, and spaces are trimmed
  // at both ends. A marker in the middle stays, and input made only of markers gives an empty
  // string.
  for (const auto& c : cases)
    EXPECT_EQ(TrimTrailingBreaks(c.in), c.out) << c.in.toStdString();
}

TEST(TextHelpers, SexAndAddresses)
{
  EXPECT_EQ(SexText(0), QStringLiteral("男"));
  EXPECT_EQ(SexText(1), QStringLiteral("女"));
  // Values other than 0 and 1, such as 2 and -1, give an empty string.
  EXPECT_EQ(SexText(2), QString());
  EXPECT_EQ(SexText(-1), QString());

  const int32_t ip = HostToIP(QStringLiteral("127.0.0.1"));
  const unsigned char expected[4] = {127, 0, 0, 1};
  // Comparing the bytes in memory keeps the check independent of host endianness.
  EXPECT_EQ(std::memcmp(&ip, expected, 4), 0);  // network byte order in memory
  EXPECT_EQ(IPToText(ip), QStringLiteral("127.0.0.1"));
  // -1 has every bit set, so each octet prints as 255.
  EXPECT_EQ(IPToText(-1), QStringLiteral("255.255.255.255"));
  EXPECT_NE(HostToIP(QStringLiteral("localhost")), 0);
  // A failed lookup returns 0; the .invalid top-level domain is reserved and never resolves.
  EXPECT_EQ(HostToIP(QStringLiteral("no-such-host.invalid")), 0);
  EXPECT_EQ(HostToIP(QString()), 0);
}

TEST(Scrambler, RoundTripsAndFormat)
{
  const QByteArray key = DefaultFixedKeys().scrambler;
  // Byte 255 is left out: after a start or scrambled value of 255 the format reads it back as 0.
  const QByteArray texts[] = {"a", "192.168.1.10", QByteArray("\xfe\x01\x80 mixed", 9), QByteArray(40, 'z'),
                              "\xe4\xb8\xad\xe6\x96\x87"};
  for (const QByteArray& t : texts) {
    for (int start : {0, 1, 128, 254, 255}) {
      const QByteArray s = Scramble(t, static_cast<uint8_t>(start), key);
      // The output is two characters plus two per input byte, all uppercase; for example, "a"
      // gives 4 characters.
      EXPECT_EQ(s.size(), 2 + 2 * t.size());
      EXPECT_EQ(s, s.toUpper());
      EXPECT_EQ(Descramble(s, key), t) << t.toStdString() << " start " << start;
      EXPECT_EQ(Descramble(s.toLower(), key), t);
    }
    EXPECT_EQ(Descramble(Scramble(t)), t);  // random start value, keys in force
  }
  // A zero byte comes back as 255: the format cannot carry it.
  EXPECT_EQ(Descramble(Scramble(QByteArray(1, '\0'), 7, key), key), QByteArray(1, '\xff'));
}

TEST(Scrambler, MalformedTextGivesNoValue)
{
  // Rejected inputs include empty and odd-length text, two characters with no body, and non-hex
  // digits.
  for (const char* bad : {"", "A", "AB", "ABC", "ABXY", "0G12"})
    EXPECT_FALSE(Descramble(QByteArray(bad)).has_value()) << bad;
}

TEST(FixedKeys, DefaultsHaveTheirLengthsAndCanBeReplaced)
{
  const TFixedKeys defaults = DefaultFixedKeys();
  EXPECT_EQ(defaults.scrambler.size(), 13);
  EXPECT_EQ(defaults.storedPassword.size(), 13);
  EXPECT_EQ(defaults.lobbyUser.size(), 12);
  EXPECT_EQ(defaults.lobbyPassword.size(), 6);
  // Every key byte must be printable ASCII other than space.
  for (const QByteArray* k :
       {&defaults.scrambler, &defaults.storedPassword, &defaults.lobbyUser, &defaults.lobbyPassword})
    for (char c : *k)
      EXPECT_TRUE(c > ' ' && c < 127);

  TFixedKeys other = defaults;
  other.scrambler = "0123456789abc";
  // SetFixedKeys replaces the process-wide keys that FixedKeys returns and that Scramble uses when
  // no key is passed. The defaults are restored at the end so later tests see them.
  SetFixedKeys(other);
  EXPECT_EQ(FixedKeys().scrambler, QByteArray("0123456789abc"));
  const QByteArray s = Scramble("secret");
  EXPECT_EQ(Descramble(s, other.scrambler), QByteArray("secret"));
  SetFixedKeys(defaults);
  EXPECT_EQ(FixedKeys().scrambler, defaults.scrambler);
}

}  // namespace

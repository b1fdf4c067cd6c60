/*
 * Implements the helpers declared in uCrypt.h on top of libcrypto's EVP AES-128-ECB, the system
 * resolver and Qt strings. The fixed keys live in one function-local store behind a mutex. Readers
 * get a copy taken under the lock, and SetFixedKeys replaces the whole set at once. AES text
 * encryption and the scrambler both produce upper-case hexadecimal, and both decoders go through
 * FromHexStrict, which rejects malformed text before any decryption. TCrypt forwards to TEAEncode
 * and TEADecode and turns any status other than Ok into an empty optional.
 */
#include "uCrypt.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <random>

namespace {

std::mutex& KeysLock()
{
  static std::mutex lock;
  return lock;
}

// The store is initialized on first use from DefaultFixedKeys. Every access goes through KeysLock,
// so a read never sees a half-replaced set.
TFixedKeys& KeysStore()
{
  static TFixedKeys keys = DefaultFixedKeys();
  return keys;
}

struct TCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, TCipherCtxFree>;

// Key text longer than 16 bytes is cut. Shorter key text is followed by zero bytes up to 16.
void MakeAESKey(const QByteArray& keyText, unsigned char key[16])
{
  std::memset(key, 0, 16);
  std::memcpy(key, keyText.constData(), static_cast<size_t>(std::min<qsizetype>(16, keyText.size())));
}

// Runs AES-128-ECB without padding over len bytes (a multiple of 16).
bool AESRun(bool encrypt, const unsigned char key[16], const unsigned char* in, int len, unsigned char* out)
{
  // A fresh context is created on every call and freed by the unique_ptr on every return path, so
  // no cipher state is shared between threads.
  TCipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx)
    return false;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1)
    return false;
  // With padding off, Final writes nothing and fails when len is not a multiple of 16. The length
  // check below therefore confirms that every byte was processed.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int outLen = 0, finalLen = 0;
  // The update call is skipped for zero length, so an empty input goes straight to Final.
  if (len > 0 && EVP_CipherUpdate(ctx.get(), out, &outLen, in, len) != 1)
    return false;
  if (EVP_CipherFinal_ex(ctx.get(), out + outLen, &finalLen) != 1)
    return false;
  return outLen + finalLen == len;
}

int HexValue(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Reads hexadecimal pairs (either case); empty optional on odd length or a non-hex character.
std::optional<QByteArray> FromHexStrict(const QByteArray& text)
{
  // Example: "0aFF" gives the two bytes 0x0A and 0xFF, while "0aF" is rejected because its length
  // is odd.
  if (text.size() % 2 != 0)
    return std::nullopt;
  QByteArray out(text.size() / 2, Qt::Uninitialized);
  for (qsizetype i = 0; i < out.size(); ++i) {
    const int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Delphi-style trimming: characters up to and including the space go at both ends.
QString TrimBlanks(const QString& text)
{
  qsizetype start = 0, end = text.size();
  // A code unit at or below 0x20 counts as blank, which covers tabs, CR, LF and other control
  // characters as well as the space.
  while (start < end && text[start].unicode() <= ' ')
    ++start;
  while (end > start && text[end - 1].unicode() <= ' ')
    --end;
  return text.mid(start, end - start);
}

}  // namespace

TFixedKeys DefaultFixedKeys()
{
  // Chosen once; stored passwords and scrambled configuration entries depend on these exact values.
  return TFixedKeys{QByteArrayLiteral("zV8#kQ2m@Lp4T"), QByteArrayLiteral("Hx7!rN3w$Cq9e"),
                    QByteArrayLiteral("R5t^uJ1y&Gb6"), QByteArrayLiteral("m3K*s8")};
}

TFixedKeys FixedKeys()
{
  std::lock_guard<std::mutex> guard(KeysLock());
  return KeysStore();
}

void SetFixedKeys(const TFixedKeys& keys)
{
  std::lock_guard<std::mutex> guard(KeysLock());
  KeysStore() = keys;
}

// --- AES ---------------------------------------------------------------------------------------------------

bool AESEncryptBlock(const unsigned char key[16], const unsigned char in[16], unsigned char out[16])
{
  return AESRun(true, key, in, 16, out);
}

QString AESEncryptText(const QByteArray& plain, const QByteArray& keyText)
{
  unsigned char key[16];
  MakeAESKey(keyText, key);
  // Example: a 5-byte plaintext pads to 16 bytes. That gives 8 + 16 = 24 bytes, or 48 hex
  // characters, and the prefix bytes are 05 followed by seven zeros.
  const qsizetype padded = (plain.size() + 15) / 16 * 16;
  QByteArray bytes(8 + padded, '\0');
  const uint64_t len = static_cast<uint64_t>(plain.size());
  for (int i = 0; i < 8; ++i)
    bytes[i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  QByteArray body(padded, '\0');
  std::memcpy(body.data(), plain.constData(), static_cast<size_t>(plain.size()));
  auto* out = reinterpret_cast<unsigned char*>(bytes.data() + 8);
  if (!AESRun(true, key, reinterpret_cast<const unsigned char*>(body.constData()), static_cast<int>(padded), out))
    return QString();
  return QString::fromLatin1(bytes.toHex().toUpper());
}

std::optional<QByteArray> AESDecryptText(const QString& hexText, const QByteArray& keyText)
{
  const auto bytes = FromHexStrict(hexText.toLatin1());
  // The length prefix is checked only for size. Its value is never read, so decryption returns the
  // whole padded body.
  if (!bytes || bytes->size() < 8 || (bytes->size() - 8) % 16 != 0)
    return std::nullopt;
  unsigned char key[16];
  MakeAESKey(keyText, key);
  const qsizetype bodyLen = bytes->size() - 8;
  QByteArray plain(bodyLen, '\0');
  if (!AESRun(false, key, reinterpret_cast<const unsigned char*>(bytes->constData() + 8), static_cast<int>(bodyLen),
              reinterpret_cast<unsigned char*>(plain.data())))
    return std::nullopt;
  return plain;
}

// --- Scrambler ---------------------------------------------------------------------------------------------

QByteArray Scramble(const QByteArray& plain, uint8_t startValue, const QByteArray& key)
{
  static const char kHex[] = "0123456789ABCDEF";
  QByteArray out;
  out.reserve(2 + 2 * plain.size());
  // Example with an empty key: start 0x10 and plaintext byte 0x41 give s = (16 + 65) % 255 = 81 =
  // 0x51, so the output is "1051".
  unsigned s = startValue;
  auto put = [&out](unsigned v) {
    out.append(kHex[(v >> 4) & 0xF]);
    out.append(kHex[v & 0xF]);
  };
  put(s);
  for (qsizetype n = 0; n < plain.size(); ++n) {
    const unsigned k = key.isEmpty() ? 0u : static_cast<uint8_t>(key[n % key.size()]);
    s = (((s + static_cast<uint8_t>(plain[n])) % 255) ^ k) & 0xFF;
    put(s);
  }
  return out;
}

QByteArray Scramble(const QByteArray& plain)
{
  // Each thread seeds its own generator, so picking the start value needs no lock.
  static thread_local std::mt19937 rng{std::random_device{}()};
  const auto start = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(rng));
  return Scramble(plain, start, FixedKeys().scrambler);
}

std::optional<QByteArray> Descramble(const QByteArray& text, const QByteArray& key)
{
  const auto pairs = FromHexStrict(text);
  if (!pairs || pairs->size() < 2)
    return std::nullopt;
  QByteArray out;
  out.reserve(pairs->size() - 1);
  int a = static_cast<uint8_t>((*pairs)[0]);
  for (qsizetype n = 1; n < pairs->size(); ++n) {
    const int h = static_cast<uint8_t>((*pairs)[n]);
    const int k = key.isEmpty() ? 0 : static_cast<uint8_t>(key[(n - 1) % key.size()]);
    const int c = h ^ k;
    // This reverses the modulo-255 sum. For h = 0x51 after a = 0x10 with an empty key, c = 81 >
    // 16, so b = 65. A zero plaintext byte gives c == a, so the else branch yields 255.
    const int b = c > a ? c - a : c - a + 255;
    out.append(static_cast<char>(b & 0xFF));
    // Each byte is decoded against the previous scrambled pair, not the previous plaintext byte,
    // just as Scramble chains on s.
    a = h;
  }
  return out;
}

std::optional<QByteArray> Descramble(const QByteArray& text)
{
  return Descramble(text, FixedKeys().scrambler);
}

// --- Text and address helpers ------------------------------------------------------------------------------

QString CleanText(const QString& text)
{
  QString s = TrimBlanks(text);
  for (;;) {
    // A tag is a "<" and the first ">" after it; a ">" standing before the "<" is only text.
    const qsizetype open = s.indexOf(u'<');
    // Example: "a>b<c>d" gives open 3 and close 5, so the result is "a>bd". For "x>y<z" no ">"
    // follows the "<", and the loop stops with the text unchanged.
    const qsizetype close = open < 0 ? -1 : s.indexOf(u'>', open);
    if (close < 0)
      break;
    s.remove(open, close - open + 1);
  }
  const qsizetype crlf = s.indexOf(QStringLiteral("\r\n"));
  if (crlf >= 0)
    s.truncate(crlf);
  return s;
}

int32_t HostToIP(const QString& host)
{
  const QByteArray name = host.trimmed().toUtf8();
  if (name.isEmpty())
    return 0;
  in_addr addr{};
  // A dotted literal is accepted here without consulting the resolver.
  if (inet_pton(AF_INET, name.constData(), &addr) == 1)
    return static_cast<int32_t>(addr.s_addr);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(name.constData(), nullptr, &hints, &result) != 0 || !result)
    return 0;
  int32_t ip = 0;
  for (const addrinfo* it = result; it; it = it->ai_next) {
    if (it->ai_family == AF_INET && it->ai_addr) {
      sockaddr_in sin{};
      // The address is copied out rather than cast, so the code does not depend on the alignment
      // of ai_addr.
      std::memcpy(&sin, it->ai_addr, sizeof sin);
      ip = static_cast<int32_t>(sin.sin_addr.s_addr);
      break;
    }
  }
  // The list is freed on the success path as well. On early failure, getaddrinfo has returned no
  // list to free.
  freeaddrinfo(result);
  return ip;
}

QString IPToText(int32_t networkOrder)
{
  in_addr addr{};
  addr.s_addr = static_cast<uint32_t>(networkOrder);
  char buf[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &addr, buf, sizeof buf))
    return QString();
  return QString::fromLatin1(buf);
}

QString SexText(int sex)
{
  switch (sex) {
  case 0: return QStringLiteral("男");
  case 1: return QStringLiteral("女");
  default: return QString();
  }
}

QString TrimTrailingBreaks(const QString& html)
{
  static const QString kMarker = QStringLiteral("<BR><!--  -->");
  QString s = TrimBlanks(html);
  // Several stacked markers are removed one at a time, with blanks trimmed between them so spaces
  // between markers do not stop the loop.
  while (s.endsWith(kMarker)) {
    s.chop(kMarker.size());
    s = TrimBlanks(s);
  }
  return s;
}

// --- TCrypt ------------------------------------------------------------------------------------------------

QByteArray TCrypt::TEAEncrypt(const QByteArray& plain, const TTEAKey& key) const
{
  return TEAEncode(plain.constData(), static_cast<std::size_t>(plain.size()), key);
}

std::optional<QByteArray> TCrypt::TEADecrypt(const QByteArray& encoded, const TTEAKey& key) const
{
  QByteArray out;
  if (TEADecode(encoded.constData(), static_cast<std::size_t>(encoded.size()), key, out) != TTEAStatus::Ok)
    return std::nullopt;
  return out;
}

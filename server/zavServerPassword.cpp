/*
 * Makes and checks password verifiers: the MD5 hex digest is lower-cased and run through
 * PBKDF2-HMAC-SHA256 with a random 16-byte salt, and only the salt, 32-byte hash and iteration
 * count are kept. MakeVerifier and CheckVerifier both go through Derive, so a digest in either
 * case yields the same hash.
 */
#include "zavServerPassword.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "uMD5.h"

namespace zav::server {

namespace {
constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;

// Gives an empty array when OpenSSL reports failure, which CheckVerifier's size test then rejects.
QByteArray Derive(const QByteArray& md5Hex, const QByteArray& salt, int iterations)
{
  const QByteArray input = md5Hex.toLower();
  QByteArray out(kHashBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(input.constData(), static_cast<int>(input.size()),
                        reinterpret_cast<const unsigned char*>(salt.constData()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), kHashBytes, reinterpret_cast<unsigned char*>(out.data())) != 1)
    return {};
  return out;
}
}  // namespace

bool IsMd5Hex(const QByteArray& digest)
{
  if (digest.size() != 32)
    return false;
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return false;
  return true;
}

QByteArray Md5HexOf(const QByteArray& password)
{
  return MD5Hex(password).toLatin1();
}

QByteArray RandomBytes(int count)
{
  QByteArray out(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1)
    qFatal("no random bytes available");
  return out;
}

TPasswordVerifier MakeVerifier(const QByteArray& md5Hex, int iterations)
{
  TPasswordVerifier v;
  // Counts below one are raised to one, since CheckVerifier refuses a verifier with fewer.
  v.iterations = iterations < 1 ? 1 : iterations;
  v.salt = RandomBytes(kSaltBytes);
  v.hash = Derive(md5Hex, v.salt, v.iterations);
  return v;
}

TPasswordVerifier DummyVerifier()
{
  return {QByteArray(kSaltBytes, '\0'), QByteArray(kHashBytes, '\0'), kDefaultPbkdf2Iterations};
}

bool CheckVerifier(const TPasswordVerifier& verifier, const QByteArray& md5Hex)
{
  if (verifier.hash.size() != kHashBytes || verifier.iterations < 1 || !IsMd5Hex(md5Hex))
    return false;
  const QByteArray derived = Derive(md5Hex, verifier.salt, verifier.iterations);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return derived.size() == kHashBytes && CRYPTO_memcmp(derived.constData(), verifier.hash.constData(), kHashBytes) == 0;
}

}  // namespace zav::server

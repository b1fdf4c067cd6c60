// Password verifiers.  The login carries the MD5 hex digest of the password; the server keeps only a salted
// PBKDF2-HMAC-SHA256 of that digest (lower-cased), never the digest itself.
#pragma once

#include <QByteArray>

namespace zav::server {

inline constexpr int kDefaultPbkdf2Iterations = 60000;

struct TPasswordVerifier {
  QByteArray salt;
  QByteArray hash;
  int iterations = 0;
  bool isEmpty() const { return hash.isEmpty(); }
  bool operator==(const TPasswordVerifier&) const = default;
};

// True for 32 hex characters (either case).
bool IsMd5Hex(const QByteArray& digest);
// The MD5 hex digest (lower case) of a password as typed, as the client computes it.
QByteArray Md5HexOf(const QByteArray& password);

TPasswordVerifier MakeVerifier(const QByteArray& md5Hex, int iterations = kDefaultPbkdf2Iterations);
// Constant-time comparison; an empty or malformed verifier never matches.
bool CheckVerifier(const TPasswordVerifier& verifier, const QByteArray& md5Hex);
// A verifier no digest matches that costs what a new account's costs: checked for a number that has no account,
// so that the time of the answer does not tell which numbers exist.
TPasswordVerifier DummyVerifier();

// Random bytes from the system's generator.
QByteArray RandomBytes(int count);

}  // namespace zav::server

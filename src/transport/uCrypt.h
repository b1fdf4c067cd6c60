// Ciphers and small text helpers shared by the transport, the login, the local store and the windows:
// the TEA codec (see TEACrypt.h), MD5 digests (uMD5.h), AES-128 text encryption for locally kept secrets and
// lobby arguments, the text scrambler of the server entries, and the text and address helpers.
//
// Every function here keeps only local state, so all of them may run on any thread at the same time.
#pragma once

#include "TEACrypt.h"
#include "uMD5.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

// The fixed keys of the program.  The defaults are the values the program has always used: stored passwords
// and the scrambled server entries depend on them, so they never change.  The configuration layer may replace
// them from a setting at start-up.
struct TFixedKeys {
  QByteArray scrambler;       // 13 characters: the server entries of the configuration
  QByteArray storedPassword;  // 13 characters: the remembered password in the local store
  QByteArray lobbyUser;       // 12 characters: the user number passed to the room lobby
  QByteArray lobbyPassword;   // 6 characters: the password digest passed to the room lobby
};

TFixedKeys DefaultFixedKeys();
// The keys in force (a copy, safe to use while another thread replaces them).
TFixedKeys FixedKeys();
void SetFixedKeys(const TFixedKeys& keys);

// --- AES-128 (FIPS-197) in ECB mode --------------------------------------------------------------------------
// The result is upper-case hexadecimal text of: the plaintext length as int64 little-endian, then the
// plaintext zero-padded to a multiple of 16 bytes and encrypted block by block.  The key text is cut or
// zero-padded to 16 bytes.
QString AESEncryptText(const QByteArray& plain, const QByteArray& keyText);
// The reverse: all decrypted bytes, padding included (cut at the first zero byte for text).  Empty optional
// when the text is not hexadecimal, is shorter than the length prefix, or its body is not a multiple of 16.
std::optional<QByteArray> AESDecryptText(const QString& hexText, const QByteArray& keyText);
// One 16-byte block; false only when libcrypto refuses.
bool AESEncryptBlock(const unsigned char key[16], const unsigned char in[16], unsigned char out[16]);

// --- Scrambler ---------------------------------------------------------------------------------------------
// Scramble: hexadecimal text; the first pair is a random start value, each further pair one plaintext byte.
QByteArray Scramble(const QByteArray& plain);
QByteArray Scramble(const QByteArray& plain, uint8_t startValue, const QByteArray& key);
// Descramble: empty optional on malformed text (odd length, a pair that is not hexadecimal, or nothing after
// the start value).  Zero bytes do not survive a round trip (they come back as 255).
std::optional<QByteArray> Descramble(const QByteArray& text);
std::optional<QByteArray> Descramble(const QByteArray& text, const QByteArray& key);

// --- Text and address helpers ------------------------------------------------------------------------------
// Trims, deletes every "<...>" while a "<" stands before the first ">", keeps the text before the first CR LF.
QString CleanText(const QString& text);
// Resolves a host name or dotted address; the first IPv4 address in network byte order, 0 on failure.
int32_t HostToIP(const QString& host);
// Dotted-decimal text of a network-order address.
QString IPToText(int32_t networkOrder);
// 0 -> "男", 1 -> "女", anything else -> "".
QString SexText(int sex);
// Trims, then drops trailing "<BR><!--  -->" markers (trimming again after each).
QString TrimTrailingBreaks(const QString& html);

// --- TCrypt ------------------------------------------------------------------------------------------------
// The program's cipher object.  It keeps no working buffer: every call uses its own, so one instance may serve
// several threads at once.
class TCrypt {
public:
  // The encoded message (padded length + 4).
  QByteArray TEAEncrypt(const QByteArray& plain, const TTEAKey& key) const;
  // The plaintext, or an empty optional when the size or the length trailer is invalid (the message is dropped).
  std::optional<QByteArray> TEADecrypt(const QByteArray& encoded, const TTEAKey& key) const;
  QString MD5Hex(const QByteArray& data) const { return ::MD5Hex(data); }
  QString AESEncryptText(const QByteArray& plain, const QByteArray& keyText) const
  {
    return ::AESEncryptText(plain, keyText);
  }
  std::optional<QByteArray> AESDecryptText(const QString& hexText, const QByteArray& keyText) const
  {
    return ::AESDecryptText(hexText, keyText);
  }
};

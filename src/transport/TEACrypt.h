// The TEA block codec of the IM server channel: the standard 32-round Tiny Encryption Algorithm applied to
// independent 8-byte blocks (two little-endian words each, no chaining), the plaintext zero-padded to a multiple
// of 8 and followed by its length as a little-endian int32.
#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>

struct TTEAKey {
  uint32_t k[4] = {0, 0, 0, 0};
};

// The channel key: four copies of the 32-bit session key.
TTEAKey SessionTEAKey(uint32_t sessionKey);

void TEAEncryptBlock(uint32_t& y, uint32_t& z, const TTEAKey& key);
void TEADecryptBlock(uint32_t& y, uint32_t& z, const TTEAKey& key);

// Length of the encoded form of a plaintext of plainLen bytes: plainLen rounded up to 8, plus 4.
std::size_t TEAEncodedSize(std::size_t plainLen);

// Encodes plainLen bytes into out, which must hold TEAEncodedSize(plainLen) bytes (may not overlap data).
void TEAEncodeInto(const char* data, std::size_t plainLen, const TTEAKey& key, char* out);
QByteArray TEAEncode(const char* data, std::size_t plainLen, const TTEAKey& key);

enum class TTEAStatus {
  Ok,
  InvalidSize,  // shorter than the trailer, or the body is not a multiple of 8 ("Invalid data size!")
  BadLength,    // the length trailer lies outside P-7..P: the message is dropped, never cut or extended
};

// Decodes an encoded message.  On success out holds the plaintext; otherwise out is left empty.
TTEAStatus TEADecode(const char* data, std::size_t len, const TTEAKey& key, QByteArray& out);
const char* TEAStatusText(TTEAStatus status);

// The IM channel's TEA codec for a server's volume: the same encoded form as TEAEncodeInto and TEADecode (blocks
// are independent, so eight are enciphered side by side in vector registers), for the routing thread, which
// deciphers every message it takes and enciphers every copy it sends.
#pragma once

#include "TEACrypt.h"

#include <QByteArray>

#include <cstddef>

namespace zav::server {

// out must hold TEAEncodedSize(plainLen) bytes and may not overlap data.
void FastTEAEncodeInto(const char* data, std::size_t plainLen, const TTEAKey& key, char* out);
// The same results as TEADecode, status and plaintext.
TTEAStatus FastTEADecode(const char* data, std::size_t len, const TTEAKey& key, QByteArray& out);

}  // namespace zav::server

// TEA decoding of arbitrary input, and the round trip of arbitrary plaintext.
// Input: [session key u32][message bytes].
#include "TEACrypt.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 4)
    return 0;
  uint32_t sessionKey;
  std::memcpy(&sessionKey, data, 4);
  const TTEAKey key = SessionTEAKey(sessionKey);
  const char* body = reinterpret_cast<const char*>(data + 4);
  const size_t len = size - 4;

  QByteArray plain;
  const TTEAStatus status = TEADecode(body, len, key, plain);
  if (status == TTEAStatus::Ok && static_cast<size_t>(plain.size()) + 8 <= len - 4)
    std::abort();  // a plaintext must fill all but the padding of the body

  const QByteArray encoded = TEAEncode(body, len, key);
  QByteArray back;
  if (TEADecode(encoded.constData(), static_cast<size_t>(encoded.size()), key, back) != TTEAStatus::Ok ||
      back != QByteArray(body, static_cast<qsizetype>(len)))
    std::abort();
  return 0;
}

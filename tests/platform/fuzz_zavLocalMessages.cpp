// Reads arbitrary bytes as the stream of one local-socket connection: frames are taken until one is incomplete
// or malformed, and every frame taken stays within the bounds and encodes back to the bytes it came from.
#include "zavLocalMessages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  QByteArray stream(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  for (;;) {
    const QByteArray before = stream;
    TLocalMessage message;
    const int taken = DecodeLocalMessage(stream, message);
    if (taken <= 0)
      break;
    if (message.Data.size() > kLocalMessageDataLimit)
      std::abort();
    const QByteArray frame = EncodeLocalMessage(message);
    if (!before.startsWith(frame) || before.size() - frame.size() != stream.size())
      std::abort();
  }
  return 0;
}

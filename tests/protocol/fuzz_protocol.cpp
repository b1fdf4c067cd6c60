// Every body reader on both sides, fed with packets whose code the first input byte picks.  The reader may refuse
// anything, but it must not read outside the packet; whatever it accepts must write back and read again.
#include "uPackProtocol.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) {
    return 0;
  }
  const QVector<TCmdInfo>& catalogue = CmdCatalogue();
  const uint8_t pick = data[0];
  const QByteArrayView rest(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

  if (pick >= 250) {
    // The records on their own, and the date-time conversion.
    (void)UserRecFromImage(rest);
    (void)CrowdRecFromImage(rest);
    if (rest.size() >= 8) {
      double d = 0;
      std::memcpy(&d, rest.data(), sizeof d);
      (void)DateTimeToWire(DateTimeFromWire(d));
    }
    (void)GbkCut(TextFromGbk(rest), int(pick - 250) * 7);
    return 0;
  }

  // Magic and the picked code, then the fuzzer's bytes from offset 8 on.
  const TCmdInfo& info = catalogue[pick % catalogue.size()];
  QByteArray packet(8, '\0');
  const qint32 magic = PackMagic;
  const qint32 code = CodeOf(info.code);
  std::memcpy(packet.data(), &magic, 4);
  std::memcpy(packet.data() + 4, &code, 4);
  packet.append(rest.data(), rest.size());

  (void)CheckPacket(packet, TPackSide::AtServer);
  (void)CheckPacket(packet, TPackSide::AtClient);
  // Also the raw input, whatever its first bytes say.
  (void)CheckPacket(rest, TPackSide::AtClient);
  return 0;
}

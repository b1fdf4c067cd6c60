// Feeds datagrams from several senders into the channel's receive path, with timer steps in between.
// Input: records of [sender byte][length u16 LE][bytes]; a sender byte with the top bit set runs a timer step.  When
// the first byte is odd the channel holds back acknowledgements (as a server does), released every other record.
#include "FakeEndpoint.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static int64_t now = 0;
  auto endpoint = std::make_unique<TFakeEndpoint>();
  TFakeEndpoint* net = endpoint.get();
  TPackUdp channel(
      std::move(endpoint), [] { return now; }, TPackUdp::TTimerMode::Manual);
  channel.SetMaxPartialBytes(1 << 20);
  channel.SetDeferAck(size > 0 && (data[0] & 1) != 0);
  std::vector<TPackUdp::TAckTicket> held;
  std::size_t delivered = 0;
  channel.OnData = [&delivered, &held](TPackUdp* c, int32_t, int32_t len, const char* d, uint16_t) {
    held.push_back(c->HeldAck());
    // Touch every byte so that the sanitizer sees any read outside the message.
    volatile char sink = 0;
    for (int32_t i = 0; i < len; ++i)
      sink = static_cast<char>(sink ^ d[i]);
    delivered += static_cast<std::size_t>(len);
  };
  channel.SetActive(true);
  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t sender = data[pos];
    const size_t len = std::min<size_t>(data[pos + 1] | (data[pos + 2] << 8), size - pos - 3);
    pos += 3;
    if (sender & 0x80) {
      now += 500 + int64_t(sender & 0x7F) * 10000;
      channel.ResendTimerTimer();
      continue;
    }
    net->Deliver(0x0100007F + (sender & 3), static_cast<uint16_t>(4000 + (sender >> 2)),
                 QByteArray(reinterpret_cast<const char*>(data + pos), static_cast<qsizetype>(len)));
    pos += len;
    if (!held.empty() && (pos & 1)) {
      channel.ReleaseAck(held.front());
      held.erase(held.begin());
    }
    net->TakeSent();
  }
  channel.SetActive(false);
  return 0;
}

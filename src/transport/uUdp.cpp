#include "uUdp.h"

namespace {
// Datagrams read per readiness notice before the receive thread looks at its stop event again.
constexpr int kReadsPerWake = 64;
}  // namespace

TUDP::TUDP()
{
  FSocket.OnDataArrive = [this](TkrUDPSocket*, const TPeer&) { DataArrive(); };
}

TUDP::~TUDP()
{
  FSocket.SetActive(false);
}

void TUDP::DoReadPack(int32_t ip, uint16_t port, int32_t len, const char* data)
{
  if (FOnRecv)
    FOnRecv(ip, port, len, data);
}

bool TUDP::GetActive() const
{
  return FSocket.Active();
}

void TUDP::SetActive(bool value)
{
  try {
    FSocket.SetActive(false);
    if (value) {
      FSocket.SetLocalPort(FLocalPort);
      FSocket.SetActive(true);
    }
  } catch (const TUDPException&) {
    if (value)
      throw;  // a socket that cannot be opened is the owner's to report
  }
}

void TUDP::Send(int32_t ip, uint16_t port, int32_t len, const char* data)
{
  if (!FSocket.Active())
    return;
  try {
    FSocket.SendTo(data, len, port, ip);
  } catch (...) {
    // a failed send is simply lost
  }
}

void TUDP::DataArrive()
{
  TPoolBlock block(FPool, kRecvBlockSize);
  if (!block)
    return;
  auto* buffer = static_cast<char*>(block.Get());
  for (int i = 0; i < kReadsPerWake && FSocket.Active(); ++i) {
    int got = 0;
    try {
      got = FSocket.ReadFrom(buffer, kRecvBlockSize);
    } catch (...) {
      continue;  // an oversize or failed datagram is skipped
    }
    if (got <= 0)
      break;
    try {
      const TPeer peer = FSocket.Peer();
      DoReadPack(peer.IP, static_cast<uint16_t>(peer.Port), got, buffer);
    } catch (...) {
    }
  }
}

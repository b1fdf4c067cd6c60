#include "uUdp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {
// Datagrams read per readiness notice before the receive thread looks at its stop event again; also the most
// sends a thread holds back before it sends them.
constexpr int kReadsPerWake = 64;
}  // namespace

// The datagrams a thread holds back, in order.
struct TUDP::TOutBatch {
  std::vector<char> Out = std::vector<char>(std::size_t(kReadsPerWake) * TUDP::kRecvBlockSize);
  mmsghdr OutHeads[kReadsPerWake]{};
  iovec OutVecs[kReadsPerWake]{};
  sockaddr_in OutTo[kReadsPerWake]{};
  int OutCount = 0;
};

// Buffers of one receive step: the datagrams read, and the datagrams sent while they are handled.
struct TUDP::TInBatch {
  std::vector<char> In = std::vector<char>(std::size_t(kReadsPerWake) * TUDP::kRecvBlockSize);
  mmsghdr InHeads[kReadsPerWake]{};
  iovec InVecs[kReadsPerWake]{};
  sockaddr_in InFrom[kReadsPerWake]{};
  TOutBatch Sent;
};

namespace {
// The endpoint whose sends this thread holds back, and where they wait.
thread_local TUDP* tlsHolding = nullptr;
thread_local TUDP::TOutBatch* tlsHeld = nullptr;
}  // namespace

TUDP::THeldSends::THeldSends(TUDP* endpoint)
{
  if (!endpoint || tlsHolding)
    return;  // nested, or another endpoint held already: sends go as they would
  thread_local std::unique_ptr<TOutBatch> own;
  if (!own)
    own = std::make_unique<TOutBatch>();
  FEndpoint = endpoint;
  tlsHolding = endpoint;
  tlsHeld = own.get();
}

TUDP::THeldSends::~THeldSends()
{
  if (!FEndpoint)
    return;
  TOutBatch& out = *tlsHeld;
  tlsHolding = nullptr;
  tlsHeld = nullptr;
  FEndpoint->FlushSends(out);
}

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
  if (tlsHolding == this && ip != -1 && len >= 0 && len <= kRecvBlockSize) {
    TOutBatch& b = *tlsHeld;
    if (b.OutCount == kReadsPerWake)
      FlushSends(b);
    const int i = b.OutCount++;
    char* copy = b.Out.data() + std::size_t(i) * kRecvBlockSize;
    if (len > 0)
      std::memcpy(copy, data, static_cast<std::size_t>(len));
    b.OutTo[i] = sockaddr_in{};
    b.OutTo[i].sin_family = AF_INET;
    b.OutTo[i].sin_addr.s_addr = static_cast<uint32_t>(ip);
    b.OutTo[i].sin_port = htons(port);
    b.OutVecs[i] = iovec{copy, static_cast<std::size_t>(len)};
    b.OutHeads[i] = mmsghdr{};
    b.OutHeads[i].msg_hdr.msg_name = &b.OutTo[i];
    b.OutHeads[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    b.OutHeads[i].msg_hdr.msg_iov = &b.OutVecs[i];
    b.OutHeads[i].msg_hdr.msg_iovlen = 1;
    return;
  }
  if (tlsHolding == this)
    FlushSends(*tlsHeld);  // a larger one keeps its place after those held back
  try {
    FSocket.SendTo(data, len, port, ip);
  } catch (...) {
    // a failed send is simply lost
  }
}

void TUDP::FlushSends(TOutBatch& b)
{
  for (int done = 0; done < b.OutCount && FSocket.Active();) {
    const int sent = ::sendmmsg(FSocket.Handle(), b.OutHeads + done, static_cast<unsigned>(b.OutCount - done),
                                MSG_NOSIGNAL | MSG_DONTWAIT);
    // A datagram the system refuses is lost, as with a single send; the rest still go.
    done += sent > 0 ? sent : 1;
  }
  b.OutCount = 0;
}

void TUDP::DataArrive()
{
  if (!FBatch)
    FBatch = std::make_unique<TInBatch>();
  TInBatch& b = *FBatch;
  for (int i = 0; i < kReadsPerWake; ++i) {
    b.InVecs[i] = iovec{b.In.data() + std::size_t(i) * kRecvBlockSize, kRecvBlockSize};
    b.InHeads[i] = mmsghdr{};
    b.InHeads[i].msg_hdr.msg_name = &b.InFrom[i];
    b.InHeads[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    b.InHeads[i].msg_hdr.msg_iov = &b.InVecs[i];
    b.InHeads[i].msg_hdr.msg_iovlen = 1;
  }
  // Failures are reported to the socket's OnError as single reads report them, and swallowed.
  const auto report = [this](int code) {
    try {
      if (FSocket.OnError)
        FSocket.OnError(&FSocket, TkrUDPSocket::ekReceive, code);
    } catch (...) {
    }
  };
  // An error (the system's report of an unreachable peer port, say) ends this step; poll reports the rest.
  const int got = FSocket.Active() ? ::recvmmsg(FSocket.Handle(), b.InHeads, kReadsPerWake, MSG_DONTWAIT, nullptr) : 0;
  if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED && errno != EINTR)
    report(errno);
  TUDP* const holding = tlsHolding;
  TOutBatch* const held = tlsHeld;
  tlsHolding = this;
  tlsHeld = &b.Sent;
  for (int i = 0; i < got; ++i) {
    const msghdr& h = b.InHeads[i].msg_hdr;
    if ((h.msg_flags & MSG_TRUNC) || h.msg_namelen < sizeof(sockaddr_in)) {
      report(EMSGSIZE);  // an oversize datagram is skipped
      continue;
    }
    try {
      DoReadPack(static_cast<int32_t>(b.InFrom[i].sin_addr.s_addr), ntohs(b.InFrom[i].sin_port),
                 static_cast<int32_t>(b.InHeads[i].msg_len), static_cast<const char*>(b.InVecs[i].iov_base));
    } catch (...) {
    }
  }
  tlsHolding = holding;
  tlsHeld = held;
  FlushSends(b.Sent);
}

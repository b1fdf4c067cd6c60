#include "uUdp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {
// Datagrams read per readiness notice before the receive thread looks at its stop event again; also the most
// sends the receive thread holds back before it sends them.
constexpr int kReadsPerWake = 64;

// The endpoint whose receive thread is handing datagrams up on this thread: its sends are held back meanwhile.
thread_local TUDP* tlsReading = nullptr;
}  // namespace

// Buffers of one receive step: the datagrams read, and the datagrams sent while they are handled.
struct TUDP::TBatch {
  std::vector<char> In = std::vector<char>(std::size_t(kReadsPerWake) * TUDP::kRecvBlockSize);
  mmsghdr InHeads[kReadsPerWake]{};
  iovec InVecs[kReadsPerWake]{};
  sockaddr_in InFrom[kReadsPerWake]{};
  std::vector<char> Out = std::vector<char>(std::size_t(kReadsPerWake) * TUDP::kRecvBlockSize);
  mmsghdr OutHeads[kReadsPerWake]{};
  iovec OutVecs[kReadsPerWake]{};
  sockaddr_in OutTo[kReadsPerWake]{};
  int OutCount = 0;
};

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
  if (tlsReading == this && ip != -1 && len >= 0 && len <= kRecvBlockSize) {
    TBatch& b = *FBatch;
    if (b.OutCount == kReadsPerWake)
      FlushSends();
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
  if (tlsReading == this)
    FlushSends();  // a larger one keeps its place after those held back
  try {
    FSocket.SendTo(data, len, port, ip);
  } catch (...) {
    // a failed send is simply lost
  }
}

void TUDP::FlushSends()
{
  TBatch& b = *FBatch;
  for (int done = 0; done < b.OutCount;) {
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
    FBatch = std::make_unique<TBatch>();
  TBatch& b = *FBatch;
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
  tlsReading = this;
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
  tlsReading = nullptr;
  FlushSends();
}

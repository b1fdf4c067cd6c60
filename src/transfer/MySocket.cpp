/*
 * A UDP socket for one transfer between two users. It registers with a relay, keeps that
 * registration and any direct path alive, measures speed with probes that the relay echoes, and
 * tries hole punching to reach the peer directly. The receive thread reads datagrams in batches.
 * While it handles a batch, everything sent from that thread is queued in the batch. The queue is
 * then sent together: the digests of outgoing blocks are filled in at once, and runs of
 * equal-sized datagrams go out as one split buffer. Incoming blocks are collected and
 * digest-checked together before they are handed up. Endpoint state shared with the main thread
 * sits under lock_, and results meant for the main thread are posted to it with invokeMethod.
 */
#include "MySocket.h"

#include "uCrypt.h"
#include "uPackUdp.h"
#include "uUdp.h"
#include "zavBlockDigest.h"
#include "zavDebug.h"

#include <QMetaObject>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

// 4 << 20 is 4194304 bytes; the constructor uses it for both the receive and the send buffer.
constexpr int kSocketBufferBytes = 4 << 20;
// The receive thread reads up to kBatchDatagrams per system call and makes up to kBatchRounds such calls per
// wake-up before it looks at its stop event again.  Where the system joins datagrams of one sender into one
// buffer (UDP_GRO), each read takes fewer but larger buffers.
constexpr int kBatchDatagrams = 32;
// With joined reads the batch has 8 slots of 65536 bytes (524288 bytes). Without them it has 32
// slots of TUDP::kRecvBlockSize.
constexpr int kBatchJoined = 8;
constexpr int kJoinedBytes = 65536;
constexpr int kBatchRounds = 8;
// A split buffer (UDP_SEGMENT) holds at most this many datagrams and this many bytes: the system's limits.
constexpr int kMaxSegments = 64;
constexpr qsizetype kMaxSplitBytes = 65000;

// The socket whose receive thread is handling a batch: what its events send is queued and sent together.
thread_local const void* tDraining = nullptr;

// The steady millisecond tick cut to 32 bits; differences between two ticks are taken modulo 2^32.
quint32 NowTick()
{
  return quint32(SteadyTickMs());
}

bool IsLoopback(qint32 ip)
{
  return (ntohl(quint32(ip)) >> 24) == 127;
}

// An address another client may make us send to: no unspecified, broadcast or multicast address, no port 0, and
// loopback only when the relay itself is on this host.
bool FitTarget(const TPeerEndpoint& e, qint32 relayIp, qint32* ip)
{
  // Text that is not a dotted IPv4 address fails here, as does a port outside 1..65535.
  const auto parsed = PeerAddrToIp(e.Addr);
  if (!parsed || e.Port <= 0 || e.Port > 65535) {
    return false;
  }
  const quint32 h = ntohl(quint32(*parsed));
  if (h == 0 || h == 0xFFFFFFFFu || (h >> 28) == 0xE || (IsLoopback(*parsed) && !IsLoopback(relayIp))) {
    return false;
  }
  *ip = *parsed;
  return true;
}

bool Same(const TPeerEndpoint& e, qint32 ip, quint16 port)
{
  // An endpoint whose address does not parse never matches. ip is compared in network order, as
  // PeerAddrToIp returns it.
  const auto parsed = PeerAddrToIp(e.Addr);
  return parsed && *parsed == ip && e.Port == port;
}

}  // namespace

// Scratch space for one socket's receive and send batches. It is created on the first drain (or
// Feed) and touched only while tDraining names this socket.
struct TMySocket::TBatch {
  struct TOut {
    qint32 ip;
    quint16 port;
    QByteArray data;
    // blockAt stays -1 for datagrams that carry no block. blockData is the number of block bytes
    // that the digest covers.
    int blockAt = -1;  // a block whose digest is filled in before it goes: where it starts, and its data length
    int blockData = 0;
  };
  // in is one contiguous area of count × slotBytes bytes, one slot per datagram read. For example,
  // the joined layout is 8 × 65536 = 524288 bytes.
  explicit TBatch(bool joined)
      : count(joined ? kBatchJoined : kBatchDatagrams),
        slotBytes(joined ? kJoinedBytes : TUDP::kRecvBlockSize),
        in(size_t(count) * size_t(slotBytes)),
        msgs(size_t(count)),
        from(size_t(count)),
        iov(size_t(count)),
        control(size_t(count))
  {}
  const int count;
  const int slotBytes;
  std::vector<char> in;
  std::vector<mmsghdr> msgs;
  std::vector<sockaddr_in> from;
  std::vector<iovec> iov;
  // Room for one control message carrying an int, the segment size the system reports for joined
  // datagrams, aligned as cmsghdr needs.
  struct alignas(cmsghdr) TControl {
    char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::vector<TControl> control;
  // Sized to kMaxSegments because FlushOutgoing never passes SendSplit or SendEach a run longer
  // than that.
  std::array<iovec, kMaxSegments> iovs;  // sending
  std::array<sockaddr_in, kMaxSegments> addrs;
  std::vector<TOut> out;
  std::vector<TPeerBlock> blocks;  // blocks read, handed up together once their digests are checked together
  // Once a split send is refused this stays false for the socket's batch, so later runs go one by
  // one.
  bool split = true;               // the system takes split buffers until it refuses one
};

namespace {

sockaddr_in ToAddr(qint32 ip, quint16 port)
{
  // ip is taken as already in network order; only the port is converted.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = quint32(ip);
  a.sin_port = htons(port);
  return a;
}

// Sends a run of equal-sized datagrams to one address as one buffer that the system splits into datagrams; false
// when the system does not do that (the caller sends them one by one).  A full buffer loses the run like any
// datagram that finds no room.
bool SendSplit(int fd, TMySocket::TBatch& b, size_t from, size_t to)
{
  const auto& out = b.out;
  // The iovecs point into the queued QByteArrays, which must stay unchanged until sendmsg returns.
  for (size_t k = from; k < to; ++k) {
    b.iovs[k - from] = {const_cast<char*>(out[k].data.constData()), size_t(out[k].data.size())};
  }
  sockaddr_in dest = ToAddr(out[from].ip, out[from].port);
  // A single UDP_SEGMENT control message whose payload is the 16-bit segment size.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(quint16))] = {};
  msghdr m{};
  m.msg_name = &dest;
  m.msg_namelen = sizeof dest;
  m.msg_iov = b.iovs.data();
  m.msg_iovlen = to - from;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(quint16));
  // FlushOutgoing only builds runs of equal sizes, so cutting at the first datagram's size
  // recovers every datagram. A run of 46 × 1400 bytes goes out as 46 datagrams of 1400 bytes.
  const quint16 segment = quint16(out[from].data.size());
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  while (::sendmsg(fd, &m, 0) < 0) {
    if (errno == EINTR) {
      continue;
    }
    // These errors mean the system cannot split, so false lets the caller fall back. Any other
    // error, such as a full buffer, returns true: the run is lost and not sent again one by one.
    return errno != EINVAL && errno != EIO && errno != ENOPROTOOPT && errno != EOPNOTSUPP;
  }
  return true;
}

// Sends the datagrams one by one in as few system calls as the system allows.
void SendEach(int fd, TMySocket::TBatch& b, size_t from, size_t to)
{
  // Headers are built on the stack, while the addresses and iovecs they point to live in the
  // batch.
  std::array<mmsghdr, kMaxSegments> msgs{};
  const size_t n = to - from;
  for (size_t k = 0; k < n; ++k) {
    const auto& d = b.out[from + k];
    b.addrs[k] = ToAddr(d.ip, d.port);
    b.iovs[k] = {const_cast<char*>(d.data.constData()), size_t(d.data.size())};
    msgs[k].msg_hdr.msg_name = &b.addrs[k];
    msgs[k].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    msgs[k].msg_hdr.msg_iov = &b.iovs[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
  }
  // sendmmsg may send only part of the run. For example, with n = 5, if 2 go and the third then
  // fails, done moves 2, then 3, and the last two are tried again.
  for (size_t done = 0; done < n;) {
    const int sent = ::sendmmsg(fd, msgs.data() + done, unsigned(n - done), 0);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    // A failed datagram is skipped by one, so a single bad target cannot stall the rest of the
    // run.
    if (sent <= 0) {
      done += 1;  // this one cannot go (no room, no route): lost, the rest may still go
      continue;
    }
    done += size_t(sent);
  }
}

}  // namespace

std::optional<qint32> PeerAddrToIp(const QString& dotted)
{
  in_addr a{};
  if (dotted.isEmpty() || dotted.size() > 15 || ::inet_pton(AF_INET, dotted.toLatin1().constData(), &a) != 1) {
    return std::nullopt;
  }
  return qint32(a.s_addr);
}

// Picks the local address the routing table would use toward ip. If that fails, it takes the first
// up, non-loopback IPv4 interface, and as a last resort 127.0.0.1.
qint32 LocalAddressToward(qint32 ip, quint16 port)
{
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Port 0 is replaced by 9 for the connect.
    to.sin_port = htons(port ? port : 9);
    to.sin_addr.s_addr = quint32(ip);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    // A connected UDP socket sends nothing; getsockname then reports the source address that was
    // chosen. A result of 0 counts as failure.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0 && me.sin_addr.s_addr != 0;
    ::close(fd);
    if (ok) {
      return qint32(me.sin_addr.s_addr);
    }
  }
  // Network order, like every address this file handles.
  qint32 found = qint32(htonl(INADDR_LOOPBACK));
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
      if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET && (it->ifa_flags & IFF_UP) &&
          !(it->ifa_flags & IFF_LOOPBACK)) {
        found = qint32(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
        break;
      }
    }
    ::freeifaddrs(list);
  }
  return found;
}

// creationTick_ is stamped into this socket's speed probes so that returning probes can be matched
// to it.
TMySocket::TMySocket(TUserNo own, quint16 relayPort, qint32 relayAddr, TUserNo peer, TPeriods periods, QObject* parent)
    : QObject(parent),
      own_(own),
      peer_(peer),
      relayIp_(relayAddr),
      relayPort_(relayPort),
      periods_(periods),
      creationTick_(NowTick()),
      udp_(std::make_unique<TUDP>())
{
  // The receive thread reads in batches (DrainDatagrams) instead of one datagram per call.
  udp_->Socket().OnDataArrive = [this](TkrUDPSocket*, const TPeer&) { DrainDatagrams(); };
  // Port 0 lets the system choose any free port when the socket is bound.
  udp_->SetLocalPort(0);
  // Room for the blocks of every request chain in flight at once, so that a burst is not dropped by the system.
  udp_->Socket().SetRecvBufSize(kSocketBufferBytes);
  udp_->Socket().SetSendBufSize(kSocketBufferBytes);
  connect(&registerTimer_, &QTimer::timeout, this, &TMySocket::RegisterTimerTimer);
  connect(&keepAliveTimer_, &QTimer::timeout, this, &TMySocket::KeepAliveTimerTimer);
  connect(&speedTimer_, &QTimer::timeout, this, &TMySocket::SpeedTimerTimer);
}

void TMySocket::Open()
{
  // Calling Open again while active does nothing.
  if (udp_->GetActive()) {
    return;
  }
  udp_->SetActive(true);  // the receive thread starts here, after the owner has set the events
  {
    const std::lock_guard g(lock_);
    // Filled in after activation because the bound port is only known then.
    ownLocal_.Addr = IPToText(LocalAddressToward(relayIp_, relayPort_));
    ownLocal_.Port = udp_->BoundPort();
  }
  // Registration happens only when a peer is set. registerSent_ counts this first send, so with
  // registerTries 5 the timer adds four more sends and gives up on the next tick.
  if (peer_.value != 0) {
    registerTimer_.start(periods_.registerIntervalMs);
    SendRegister();
    registerSent_ = 1;
  }
  keepAliveTimer_.start(periods_.keepAliveMs);
  speedTimer_.start(periods_.speedMs);
}

TMySocket::~TMySocket()
{
  // Close joins the receive thread before any member it uses is destroyed.
  Close();
}

void TMySocket::Close()
{
  // The timers stop first, so no timer sends after the socket is deactivated. registered_, direct_
  // and the endpoints keep their values.
  registerTimer_.stop();
  keepAliveTimer_.stop();
  speedTimer_.stop();
  udp_->SetActive(false);  // joins the receive thread
}

quint16 TMySocket::LocalPort() const
{
  return udp_->BoundPort();
}

TPeerEndpoint TMySocket::OwnLocal() const
{
  // These endpoints are written by the receive thread, so copies are taken under the lock.
  const std::lock_guard g(lock_);
  return ownLocal_;
}
TPeerEndpoint TMySocket::OwnPublic() const
{
  const std::lock_guard g(lock_);
  return ownPublic_;
}
TPeerEndpoint TMySocket::PeerDirect() const
{
  const std::lock_guard g(lock_);
  return peerDirect_;
}

void TMySocket::SetTicket(const QByteArray& ticket)
{
  const std::lock_guard g(lock_);
  // Every later registration carries this ticket.
  ticket_ = ticket;
}

void TMySocket::SetPeerAddrs(const TPeerEndpoint& local, const TPeerEndpoint& publicAddr)
{
  const std::lock_guard g(lock_);
  peerLocal_ = local;
  peerPublic_ = publicAddr;
}

// --- sending -----------------------------------------------------------------------------------------------------

void TMySocket::SendRaw(qint32 ip, quint16 port, const QByteArray& datagram)
{
  if (ip == 0 || ip == -1 || port == 0) {
    return;
  }
  // On the draining thread the datagram waits in the batch and is sent by FlushOutgoing after the
  // batch.
  if (tDraining == this) {
    batch_->out.push_back({ip, port, datagram});  // sent with the rest once the batch has been handled
    return;
  }
  udp_->Send(ip, port, int32_t(datagram.size()), datagram.constData());
}

void TMySocket::SendToRelay(const QByteArray& direct)
{
  // The relay's form of the packet, with its tag in front of the direct bytes, goes to the relay
  // endpoint.
  SendRaw(relayIp_, relayPort_, WithRelayTag(direct));
}

void TMySocket::SendPeer(const QByteArray& direct)
{
  // direct_ becomes true only when a PunchReply names an address we punched; until then everything
  // goes through the relay.
  if (direct_.load()) {
    qint32 ip = 0;
    quint16 port = 0;
    {
      const std::lock_guard g(lock_);
      ip = PeerAddrToIp(peerDirect_.Addr).value_or(0);
      port = quint16(peerDirect_.Port);
    }
    SendRaw(ip, port, direct);
  } else {
    SendToRelay(direct);
  }
}

void TMySocket::SendBlock(TPeerBlock block)
{
  {
    const std::lock_guard g(lock_);
    // Every block names the peer's public endpoint as its Forward.
    block.Forward = peerPublic_;
  }
  if (tDraining != this) {
    // Outside a batch the digest is computed here, one block at a time.
    const TDigest digest = BlockDigest(block.Data);
    block.Digest = QByteArray(digest.data(), qsizetype(digest.size()));
    SendPeer(block.Write());
    return;
  }
  // Sent in answer to a request read in this batch: its digest is filled in with the others' at the end.
  block.Digest.clear();
  const QByteArray direct = block.Write();
  const size_t before = batch_->out.size();
  SendPeer(direct);
  // Marks the entry only if exactly one datagram was queued; SendRaw drops datagrams whose target
  // is unusable.
  if (batch_->out.size() == before + 1) {
    TBatch::TOut& o = batch_->out.back();
    // The block's offset inside the queued datagram. For example, a queued size of 1004 with a
    // direct size of 1000 gives blockAt 4.
    o.blockAt = int(o.data.size() - direct.size());  // after the relay's tag, if it has one
    // The digest covers at most kFileBlockData bytes of the block's data.
    o.blockData = int(std::min<qsizetype>(block.Data.size(), kFileBlockData));
  }
}

void TMySocket::SendRequest(TPeerRequest request)
{
  {
    const std::lock_guard g(lock_);
    request.Forward = peerPublic_;
  }
  SendPeer(request.Write());
}

void TMySocket::SendControl(TPeerHead head)
{
  {
    const std::lock_guard g(lock_);
    head.Forward = peerPublic_;
  }
  SendPeer(head.Write());
}

void TMySocket::SendRegister()
{
  TPeerRegister r;
  r.User = own_;
  r.Peer = peer_;
  {
    const std::lock_guard g(lock_);
    r.Local = ownLocal_;
    r.Ticket = ticket_;
    // cookie_ is empty until the relay's first answer supplies one (see HandleFromRelay).
    r.Cookie = cookie_;
  }
  SendToRelay(r.Write());
}

// --- timers (main thread) ----------------------------------------------------------------------------------------

void TMySocket::RegisterTimerTimer()
{
  // Registration is done, so the retries end.
  if (registered_.load()) {
    registerTimer_.stop();
    return;
  }
  // All tries are used up without a confirmed registration.
  if (registerSent_ >= periods_.registerTries) {
    registerTimer_.stop();
    DebugMsg(QStringLiteral("TMySocket: the relay did not answer the registration"));
    if (OnRegisterFailed) {
      OnRegisterFailed();
    }
    return;
  }
  ++registerSent_;
  SendRegister();
}

void TMySocket::KeepAliveTimerTimer()
{
  if (direct_.load()) {
    // A one-byte KeepAlive keeps the direct path open; the registration that follows keeps the
    // relay's record of us fresh.
    SendPeer(QByteArray(1, char(TPeerKind::KeepAlive)));
  }
  if (peer_.value != 0) {
    SendRegister();
  }
}

void TMySocket::SpeedTimerTimer()
{
  TPeerSpeedProbe p;
  p.SendTick = NowTick();
  p.CreationTick = creationTick_;
  // The relay returns the probe; HandleFromRelay turns its round trip into a speed.
  SendToRelay(p.Write());
}

QString TMySocket::SpeedText(qint64 bps)
{
  // Examples: 0 gives an empty text; 1500 gives k = round(1.46) = 1, so "1Kbps"; 2000000 gives k =
  // 1953, then round(1.907) = 2, so "2Mbps".
  if (bps <= 0) {
    return {};
  }
  if (bps < 1024) {
    return QString::number(bps) + QStringLiteral("bps");
  }
  const qint64 k = std::llround(double(bps) / 1024.0);
  if (k < 1024) {
    return QString::number(k) + QStringLiteral("Kbps");
  }
  return QString::number(std::llround(double(k) / 1024.0)) + QStringLiteral("Mbps");
}

// --- hole punching -----------------------------------------------------------------------------------------------

void TMySocket::StartPunch()
{
  // Punching is off entirely unless periods_.punch is set.
  if (!periods_.punch) {
    return;
  }
  // Until this is set, Punch does nothing and HandlePunch answers no punches.
  punchAllowed_ = true;
  if (!direct_.load()) {
    TPeerIntroduce intro;
    intro.Peer = peer_;
    intro.Own = own_;
    {
      const std::lock_guard g(lock_);
      intro.PeerPublic = peerPublic_;
      intro.OwnLocal = ownLocal_;
      intro.OwnPublic = ownPublic_;
    }
    const QByteArray d = intro.Write();
    // The introduction goes to the relay at 0, 1 and 2 gaps. Each send is skipped once a direct
    // path exists.
    for (int i = 0; i < 3; ++i) {
      QTimer::singleShot(i * periods_.punchGapMs, this, [this, d] {
        if (!direct_.load()) {
          SendToRelay(d);
        }
      });
    }
  }
  Punch();
}

void TMySocket::Punch()
{
  // Also reached from relay messages posted to the main thread, so both conditions are checked
  // here too.
  if (!periods_.punch || !punchAllowed_.load()) {
    return;
  }
  TPeerEndpoint local, pub;
  {
    const std::lock_guard g(lock_);
    local = peerLocal_;
    pub = peerPublic_;
  }
  // Every target that passes FitTarget is recorded (once) in punched_. A PunchReply is accepted
  // only for an address recorded there.
  const auto punchAt = [this](const TPeerEndpoint& target) {
    qint32 ip = 0;
    if (!FitTarget(target, relayIp_, &ip)) {
      return;
    }
    {
      const std::lock_guard g(lock_);
      if (std::find(punched_.begin(), punched_.end(), target) == punched_.end()) {
        punched_.push_back(target);
      }
    }
    TPeerPunch p;
    p.Peer = peer_;
    p.Own = own_;
    p.Tried = target;
    SendRaw(ip, quint16(target.Port), p.Write());
  };
  // The order is the peer's local endpoint now, its public endpoint one gap later, then after
  // another gap a PunchAsk to the relay so the peer punches back. The endpoints used are the ones
  // copied at the start.
  punchAt(local);
  QTimer::singleShot(periods_.punchGapMs, this, [this, pub, punchAt] {
    punchAt(pub);
    QTimer::singleShot(periods_.punchGapMs, this, [this, pub] {
      TPeerPunch ask;
      ask.Kind = TPeerKind::PunchAsk;
      ask.Peer = peer_;
      ask.Own = own_;
      ask.Tried = pub;
      SendToRelay(ask.Write());
    });
  });
}

// --- receiving (receive thread) ----------------------------------------------------------------------------------

void TMySocket::DrainDatagrams()
{
  const int fd = udp_->Socket().Handle();
  // On the first drain the socket asks for joined reads; whether setsockopt succeeds fixes the
  // batch layout for good.
  if (!batch_) {
    int on = 1;
    const bool joined = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    batch_ = std::make_unique<TBatch>(joined);
  }
  TBatch& b = *batch_;
  // From here until the end of the drain, SendRaw and SendBlock queue into the batch instead of
  // sending.
  tDraining = this;
  // At most 8 reads per wake-up; the loop also ends as soon as the socket is deactivated.
  for (int round = 0; round < kBatchRounds && udp_->GetActive(); ++round) {
    for (size_t i = 0; i < size_t(b.count); ++i) {
      // recvmmsg overwrites the name length, control length and flags, so every header is reset
      // before each read.
      b.iov[i] = {b.in.data() + i * size_t(b.slotBytes), size_t(b.slotBytes)};
      b.msgs[i] = {};
      b.msgs[i].msg_hdr.msg_name = &b.from[i];
      b.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
      b.msgs[i].msg_hdr.msg_iovlen = 1;
      b.msgs[i].msg_hdr.msg_control = b.control[i].bytes;
      b.msgs[i].msg_hdr.msg_controllen = sizeof b.control[i].bytes;
    }
    // MSG_DONTWAIT makes the call return at once when nothing is queued, instead of blocking the
    // thread.
    const int n = ::recvmmsg(fd, b.msgs.data(), unsigned(b.count), MSG_DONTWAIT, nullptr);
    if (n < 0 && (errno == EINTR || errno == ECONNREFUSED)) {
      // This retry still uses up one of the rounds.
      continue;  // a signal, or the system's report of an unreachable port: read again
    }
    if (n <= 0) {
      break;
    }
    for (size_t i = 0; i < size_t(n); ++i) {
      msghdr& m = b.msgs[i].msg_hdr;
      if ((m.msg_flags & MSG_TRUNC) || m.msg_namelen < sizeof(sockaddr_in)) {
        continue;  // longer than any datagram of ours
      }
      // Datagrams the system joined are cut apart again at the size it reports.
      qsizetype each = qsizetype(b.msgs[i].msg_len);
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          each = size > 0 ? size : each;
        }
      }
      const char* data = static_cast<const char*>(b.iov[i].iov_base);
      const qint32 ip = qint32(b.from[i].sin_addr.s_addr);
      const quint16 port = ntohs(b.from[i].sin_port);
      // For example, total 3000 with a reported size of 1200 is handed up as 1200, 1200 and 600
      // bytes.
      for (qsizetype at = 0, total = qsizetype(b.msgs[i].msg_len); at < total; at += each) {
        // An exception loses only this datagram; the rest of the batch is still handled.
        try {
          OnDatagram(ip, port, QByteArrayView(data + at, std::min(each, total - at)));
        } catch (const std::exception& e) {
          DebugError(QStringLiteral("TMySocket.DoRead: ") + QString::fromUtf8(e.what()));
        } catch (...) {
          DebugError(QStringLiteral("TMySocket.DoRead"));
        }
      }
    }
    // Blocks go up before the queued answers are sent.
    DeliverBlocks();
    FlushOutgoing();
    // A short read means the system's queue is empty.
    if (n < b.count) {
      break;
    }
  }
  tDraining = nullptr;
}

void TMySocket::Feed(qint32 ip, quint16 port, QByteArrayView data)
{
  // Does nothing while the socket is active. Otherwise one datagram is handled exactly as a
  // drained one, with a non-joined batch.
  if (udp_->GetActive()) {
    return;
  }
  if (!batch_) {
    batch_ = std::make_unique<TBatch>(false);
  }
  tDraining = this;
  OnDatagram(ip, port, data);
  DeliverBlocks();
  FlushOutgoing();
  tDraining = nullptr;
}

void TMySocket::DeliverBlocks()
{
  std::vector<TPeerBlock>& blocks = batch_->blocks;
  if (blocks.empty()) {
    return;
  }
  std::vector<QByteArrayView> data;
  data.reserve(blocks.size());
  for (const TPeerBlock& b : blocks) {
    data.emplace_back(b.Data);
  }
  std::vector<TDigest> digests(blocks.size());
  // One call digests all blocks of the batch. A block whose stored Digest differs from its
  // computed one is dropped without notice.
  BlockDigests(data.data(), data.size(), digests.data());
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (QByteArrayView(digests[i].data(), qsizetype(digests[i].size())) == QByteArrayView(blocks[i].Digest) &&
        OnBlock) {
      OnBlock(blocks[i]);
    }
  }
  // The vector is cleared whether or not OnBlock took the blocks.
  blocks.clear();
}

void TMySocket::FlushOutgoing()
{
  TBatch& b = *batch_;
  const int fd = udp_->Socket().Handle();
  // The digests of the blocks sent, all together.
  std::vector<size_t> sealed;
  std::vector<QByteArrayView> data;
  // First pass: collect each queued block's data so all digests are computed in one call.
  for (size_t i = 0; i < b.out.size(); ++i) {
    const TBatch::TOut& o = b.out[i];
    if (o.blockAt >= 0) {
      sealed.push_back(i);
      data.emplace_back(o.data.constData() + o.blockAt + TPeerBlock::DataAt, o.blockData);
    }
  }
  if (!sealed.empty()) {
    std::vector<TDigest> digests(sealed.size());
    BlockDigests(data.data(), data.size(), digests.data());
    for (size_t k = 0; k < sealed.size(); ++k) {
      TBatch::TOut& o = b.out[sealed[k]];
      // Each digest is written in place into the queued bytes, at DigestAt past the block's start.
      std::memcpy(o.data.data() + o.blockAt + TPeerBlock::DigestAt, digests[k].data(), digests[k].size());
    }
  }
  for (size_t i = 0; i < b.out.size();) {
    // The longest run of equal-sized datagrams to one address from here.
    const auto& first = b.out[i];
    qsizetype bytes = first.data.size();
    size_t j = i + 1;
    // A run needs the same address, port and size, at most 64 datagrams and at most 65000 bytes.
    // For example, 50 datagrams of 1400 bytes split into runs of 46 (64400 bytes) and 4.
    while (j < b.out.size() && j - i < size_t(kMaxSegments) && b.out[j].ip == first.ip && b.out[j].port == first.port &&
           b.out[j].data.size() == first.data.size() && bytes + first.data.size() <= kMaxSplitBytes) {
      bytes += first.data.size();
      ++j;
    }
    // A single datagram, or a socket whose split sends were refused, goes through SendEach.
    if (j - i > 1 && b.split) {
      if (SendSplit(fd, b, i, j)) {
        i = j;
        continue;
      }
      b.split = false;
      DebugMsg(QStringLiteral("TMySocket: the system does not split datagrams; sending them one by one"));
    }
    SendEach(fd, b, i, j);
    i = j;
  }
  b.out.clear();
}

bool TMySocket::IsPeerEndpoint(qint32 ip, quint16 port) const
{
  const std::lock_guard g(lock_);
  // A datagram counts as the peer's if it comes from its local, public or direct endpoint.
  return Same(peerLocal_, ip, port) || Same(peerPublic_, ip, port) || Same(peerDirect_, ip, port);
}

void TMySocket::OnDatagram(qint32 ip, quint16 port, QByteArrayView data)
{
  // An empty datagram or an unknown kind is rejected here.
  const auto kind = PeekPeerKind(data);
  if (!kind) {
    return;
  }
  const bool fromRelay = ip == relayIp_ && port == relayPort_;
  switch (TPeerKind(*kind)) {
  case TPeerKind::Register:
  case TPeerKind::Introduce:
  case TPeerKind::PunchAsk:
  case TPeerKind::PunchReply:
  case TPeerKind::SpeedProbe:
    // These kinds are accepted only from the relay's exact address and port.
    if (fromRelay) {
      HandleFromRelay(data);
    }
    return;
  // Punches may come from any source; HandlePunch checks the sender against the peer's endpoints.
  case TPeerKind::Punch: HandlePunch(ip, port, data); return;
  case TPeerKind::KeepAlive: return;
  case TPeerKind::Block:
  case TPeerKind::Request:
  case TPeerKind::Data:
  case TPeerKind::Control: break;
  default: return;  // 0x9E, 0xA7 and unknown kinds
  }
  // Transfer traffic is accepted only through the relay or from one of the peer's known endpoints.
  if (!fromRelay && !IsPeerEndpoint(ip, port)) {
    return;
  }
  if (TPeerKind(*kind) != TPeerKind::Block) {
    DeliverBlocks();  // what came before goes up before it
  }
  switch (TPeerKind(*kind)) {
  case TPeerKind::Block:
    // Only blocks addressed to us are collected, and only while OnBlock is set.
    if (auto b = TPeerBlock::Read(data); b && b->Receiver == own_ && OnBlock) {
      batch_->blocks.push_back(std::move(*b));  // checked with the others of the batch
    }
    return;
  case TPeerKind::Request:
    // A request is taken only when its Sender field is our own number.
    if (const auto r = TPeerRequest::Read(data); r && r->Sender == own_ && OnRequest) {
      OnRequest(*r);
    }
    return;
  default:
    if (const auto h = TPeerHead::Read(data)) {
      // A Data head with TotalLength 0 goes to OnPeerControl like the control kinds.
      if (h->Kind == TPeerKind::Data && h->TotalLength != 0) {
        if (OnPeerData) {
          OnPeerData(*h);
        }
      } else if (OnPeerControl) {
        OnPeerControl(*h);
      }
    }
    return;
  }
}

void TMySocket::HandleFromRelay(QByteArrayView data)
{
  // data[0] exists because PeekPeerKind accepted the datagram.
  switch (TPeerKind(quint8(data[0]))) {
  case TPeerKind::Register: {
    const auto r = TPeerRegister::Read(data);
    // The answer must be for this user and peer, carry a usable public endpoint and carry a
    // cookie.
    if (!r || r->User != own_ || r->Peer != peer_ || !PeerAddrToIp(r->Public.Addr) || r->Public.Port <= 0 ||
        r->Cookie.isEmpty()) {
      return;
    }
    {
      const std::lock_guard g(lock_);
      // A new cookie is stored and sent back in a new registration; the registration counts only
      // when an answer repeats the stored cookie. Repeats after that are ignored.
      if (r->Cookie != cookie_) {
        // A new cookie for our source: the registration counts once the relay has it back.
        cookie_ = r->Cookie;
        ownPublic_ = r->Public;
      } else if (registered_.load()) {
        return;
      } else {
        ownPublic_ = r->Public;
        registered_ = true;
      }
    }
    if (!registered_.load()) {
      SendRegister();
      return;
    }
    // Posted because the timer belongs to the main thread.
    QMetaObject::invokeMethod(this, [this] {
      registerTimer_.stop();
      if (OnRegistered) {
        OnRegistered();
      }
    });
    return;
  }
  case TPeerKind::Introduce: {
    const auto r = TPeerIntroduce::Read(data);
    // Accepted only when it is the peer introducing itself to us.
    if (!r || r->Peer != own_ || r->Own != peer_ || r->OwnPublic.IsEmpty()) {
      return;
    }
    {
      const std::lock_guard g(lock_);
      if (!(r->OwnPublic == peerPublic_)) {
        return;  // not the endpoint this transfer was given
      }
    }
    // Punch is posted to the main thread, where its single-shot timers run.
    QMetaObject::invokeMethod(this, [this] { Punch(); });
    return;
  }
  case TPeerKind::PunchAsk: {
    const auto r = TPeerPunch::Read(data);
    // The peer asks us to punch toward it too.
    if (r && r->Peer == own_ && r->Own == peer_) {
      QMetaObject::invokeMethod(this, [this] { Punch(); });
    }
    return;
  }
  case TPeerKind::PunchReply: {
    const auto r = TPeerPunchReply::Read(data);
    if (!r || r->Peer != own_ || r->Own != peer_ || direct_.load()) {
      return;
    }
    {
      const std::lock_guard g(lock_);
      if (std::find(punched_.begin(), punched_.end(), r->PunchedTo) == punched_.end()) {
        return;  // not an address we punched: nothing to switch to
      }
      // peerDirect_ is written before direct_ becomes true, so a SendPeer that sees direct_ also
      // finds the address.
      peerDirect_ = r->PunchedTo;
    }
    direct_ = true;
    QMetaObject::invokeMethod(this, [this] {
      DebugMsg(QStringLiteral("TMySocket: direct path to %1:%2").arg(PeerDirect().Addr).arg(PeerDirect().Port));
      if (OnDirect) {
        OnDirect();
      }
    });
    return;
  }
  case TPeerKind::SpeedProbe: {
    const auto p = TPeerSpeedProbe::Read(data);
    if (!p) {
      return;
    }
    qint64 mean = 0;
    {
      const std::lock_guard g(lock_);
      // The position is 1-based and wraps: with 4 slots it goes 1, 2, 3, 4, 1. It advances for
      // every probe, so a foreign probe leaves the slot's old value in place.
      speedPos_ = speedPos_ % int(speedRing_.size()) + 1;
      if (p->CreationTick == creationTick_) {
        // Unsigned 32-bit subtraction keeps the round trip right across a wrap of the tick; it is
        // at least 1 ms, so it never divides by zero.
        const qint64 rtt = std::max<qint64>(qint64(quint32(NowTick() - p->SendTick)), 1);
        // Slot value = 1792 × 1000 / rtt. For example, rtt 7 ms gives 256000, which SpeedText
        // shows as "250Kbps".
        speedRing_[size_t(speedPos_ - 1)] = std::llround(1792.0 / double(rtt) * 1000.0);
      }
      qint64 sum = 0, n = 0;
      for (const qint64 s : speedRing_) {
        if (s != 0) {
          sum += s;
          ++n;
        }
      }
      // The mean is taken over non-zero slots only; with none it stays 0 and nothing is reported.
      mean = n ? std::llround(double(sum) / double(n)) : 0;
    }
    if (mean > 0) {
      const QString text = SpeedText(mean);
      QMetaObject::invokeMethod(this, [this, text] {
        if (OnSpeed) {
          OnSpeed(text);
        }
      });
    }
    return;
  }
  default: return;
  }
}

void TMySocket::HandlePunch(qint32 ip, quint16 port, QByteArrayView data)
{
  const auto p = TPeerPunch::Read(data);
  // Answers only a Punch from the peer to us, while punching is allowed, that came from one of the
  // peer's known endpoints.
  if (!p || p->Kind != TPeerKind::Punch || p->Peer != own_ || p->Own != peer_ || !punchAllowed_.load() ||
      !IsPeerEndpoint(ip, port)) {
    return;
  }
  TPeerPunchReply reply;
  reply.Peer = peer_;
  reply.Own = own_;
  {
    const std::lock_guard g(lock_);
    reply.PeerPublic = peerPublic_;
  }
  // The reply names the address the peer punched that reached us. Through the relay, the peer
  // switches to it as its direct path.
  reply.PunchedTo = p->Tried;
  SendToRelay(reply.Write());
}

#include "MySocket.h"

#include "uCrypt.h"
#include "uPackUdp.h"
#include "uUdp.h"
#include "zavDebug.h"

#include <QMetaObject>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

namespace {

constexpr int kSocketBufferBytes = 4 << 20;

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
  const auto parsed = PeerAddrToIp(e.Addr);
  return parsed && *parsed == ip && e.Port == port;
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

qint32 LocalAddressToward(qint32 ip, quint16 port)
{
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port ? port : 9);
    to.sin_addr.s_addr = quint32(ip);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0 && me.sin_addr.s_addr != 0;
    ::close(fd);
    if (ok) {
      return qint32(me.sin_addr.s_addr);
    }
  }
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
  udp_->SetOnRecv([this](int32_t ip, uint16_t port, int32_t len, const char* data) {
    try {
      OnDatagram(ip, port, QByteArrayView(data, len));
    } catch (const std::exception& e) {
      DebugError(QStringLiteral("TMySocket.DoRead: ") + QString::fromUtf8(e.what()));
    }
  });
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
  if (udp_->GetActive()) {
    return;
  }
  udp_->SetActive(true);  // the receive thread starts here, after the owner has set the events
  {
    const std::lock_guard g(lock_);
    ownLocal_.Addr = IPToText(LocalAddressToward(relayIp_, relayPort_));
    ownLocal_.Port = udp_->BoundPort();
  }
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
  Close();
}

void TMySocket::Close()
{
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

void TMySocket::SetPeerAddrs(const TPeerEndpoint& local, const TPeerEndpoint& publicAddr)
{
  const std::lock_guard g(lock_);
  peerLocal_ = local;
  peerPublic_ = publicAddr;
}

// --- sending -----------------------------------------------------------------------------------------------------

void TMySocket::SendRaw(qint32 ip, quint16 port, const QByteArray& datagram)
{
  udp_->Send(ip, port, int32_t(datagram.size()), datagram.constData());
}

void TMySocket::SendToRelay(const QByteArray& direct)
{
  SendRaw(relayIp_, relayPort_, WithRelayTag(direct));
}

void TMySocket::SendPeer(const QByteArray& direct)
{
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
    block.Forward = peerPublic_;
  }
  SendPeer(block.Write());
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
  {
    const std::lock_guard g(lock_);
    r.Local = ownLocal_;
  }
  SendToRelay(r.Write());
}

// --- timers (main thread) ----------------------------------------------------------------------------------------

void TMySocket::RegisterTimerTimer()
{
  if (registered_.load()) {
    registerTimer_.stop();
    return;
  }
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
  SendToRelay(p.Write());
}

QString TMySocket::SpeedText(qint64 bps)
{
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
  if (!periods_.punch) {
    return;
  }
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
  if (!periods_.punch) {
    return;
  }
  TPeerEndpoint local, pub;
  {
    const std::lock_guard g(lock_);
    local = peerLocal_;
    pub = peerPublic_;
  }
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

bool TMySocket::IsPeerEndpoint(qint32 ip, quint16 port) const
{
  const std::lock_guard g(lock_);
  return Same(peerLocal_, ip, port) || Same(peerPublic_, ip, port) || Same(peerDirect_, ip, port);
}

void TMySocket::OnDatagram(qint32 ip, quint16 port, QByteArrayView data)
{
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
    if (fromRelay) {
      HandleFromRelay(data);
    }
    return;
  case TPeerKind::Punch: HandlePunch(ip, port, data); return;
  case TPeerKind::KeepAlive: return;
  case TPeerKind::Block:
  case TPeerKind::Request:
  case TPeerKind::Data:
  case TPeerKind::Control: break;
  default: return;  // 0x9E, 0xA7 and unknown kinds
  }
  if (!fromRelay && !IsPeerEndpoint(ip, port)) {
    return;
  }
  switch (TPeerKind(*kind)) {
  case TPeerKind::Block:
    if (const auto b = TPeerBlock::Read(data); b && b->Receiver == own_ && OnBlock) {
      OnBlock(*b);
    }
    return;
  case TPeerKind::Request:
    if (const auto r = TPeerRequest::Read(data); r && r->Sender == own_ && OnRequest) {
      OnRequest(*r);
    }
    return;
  default:
    if (const auto h = TPeerHead::Read(data)) {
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
  switch (TPeerKind(quint8(data[0]))) {
  case TPeerKind::Register: {
    const auto r = TPeerRegister::Read(data);
    if (!r || r->User != own_ || !PeerAddrToIp(r->Public.Addr) || r->Public.Port <= 0 || registered_.load()) {
      return;
    }
    {
      const std::lock_guard g(lock_);
      ownPublic_ = r->Public;
    }
    registered_ = true;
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
    if (!r || r->Peer != own_ || r->Own != peer_) {
      return;
    }
    SetPeerAddrs(r->OwnLocal, r->OwnPublic);
    QMetaObject::invokeMethod(this, [this] { Punch(); });
    return;
  }
  case TPeerKind::PunchAsk: {
    const auto r = TPeerPunch::Read(data);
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
      speedPos_ = speedPos_ % int(speedRing_.size()) + 1;
      if (p->CreationTick == creationTick_) {
        const qint64 rtt = std::max<qint64>(qint64(quint32(NowTick() - p->SendTick)), 1);
        speedRing_[size_t(speedPos_ - 1)] = std::llround(1792.0 / double(rtt) * 1000.0);
      }
      qint64 sum = 0, n = 0;
      for (const qint64 s : speedRing_) {
        if (s != 0) {
          sum += s;
          ++n;
        }
      }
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
  if (!p || p->Kind != TPeerKind::Punch || p->Peer != own_ || p->Own != peer_ || !IsPeerEndpoint(ip, port)) {
    return;
  }
  TPeerPunchReply reply;
  reply.Peer = peer_;
  reply.Own = own_;
  {
    const std::lock_guard g(lock_);
    reply.PeerPublic = peerPublic_;
  }
  reply.PunchedTo = p->Tried;
  SendToRelay(reply.Write());
}

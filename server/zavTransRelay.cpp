/*
 * Implements the peer-link relay. Each datagram is unwrapped. A registration is answered with the
 * source's public endpoint and a keyed cookie, and is recorded only when that cookie comes back.
 * Every other kind is accepted only from a recorded source that still has budget. Registrations
 * live in m_regs keyed by address and port, with m_byUser and m_perUser kept in step by doRegister
 * and remove, so every change has to go through those two. Forwarding asks TRelayGrants whether
 * the two users are linked. sweep runs from onDatagram at most every five seconds, and
 * TTransRelayNet feeds its socket's receive thread into the relay.
 */
#include "zavTransRelay.h"

#include "uCrypt.h"
#include "uUdp.h"
#include "zavDebug.h"
#include "zavRelayGrants.h"
#include "zavServerPassword.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

namespace zav::server {

std::optional<qint32> ParseDottedIPv4(const QString& text)
{
  in_addr a{};
  const QByteArray ascii = text.toLatin1();
  if (text.isEmpty() || text.size() > 15 || ::inet_pton(AF_INET, ascii.constData(), &a) != 1) {
    return std::nullopt;
  }
  return qint32(a.s_addr);
}

namespace {
// Expired registrations are looked for at most this often, on the first datagram after the
// interval has passed.
constexpr qint64 kSweepEveryMs = 5'000;
constexpr qint64 kLinkCheckMs = 1'000;
}  // namespace

// The secret is fresh random bytes for each relay, so cookies made by another relay instance never
// match; without a clock the steady millisecond tick is used.
TTransRelay::TTransRelay(const TRelayGrants& grants, TSend send, TTickSource clock, TLimits limits)
    : m_grants(grants),
      m_secret(RandomBytes(32)),
      m_send(std::move(send)),
      m_clock(clock ? std::move(clock) : TTickSource(SteadyTickMs)),
      m_limits(limits)
{}

bool TTransRelay::linked(TReg& reg, qint64 now)
{
  // Only a yes is kept for a while: a link the IM server has just made counts at once.
  if (!reg.link || now - reg.linkChecked >= kLinkCheckMs) {
    reg.link = m_grants.linked(reg.user, reg.peer);
    reg.linkChecked = now;
  }
  return reg.link;
}

// Keeps the three maps in step: the key's entry in m_byUser, the user's count in m_perUser (erased
// at zero so idle users leave no entry) and the registration itself.
void TTransRelay::remove(quint64 key)
{
  const auto it = m_regs.find(key);
  if (it == m_regs.end()) {
    return;
  }
  const qint32 user = it->second.user.value;
  // Only the matching key is erased; the user's other sockets stay.
  for (auto [b, e] = m_byUser.equal_range(user); b != e; ++b) {
    if (b->second == key) {
      m_byUser.erase(b);
      break;
    }
  }
  if (--m_perUser[user] <= 0) {
    m_perUser.erase(user);
  }
  m_regs.erase(it);
}

void TTransRelay::sweep()
{
  const qint64 now = m_clock();
  m_lastSweep = now;
  // Keys are gathered first because remove erases from m_regs, which would invalidate the loop's
  // iterator.
  std::vector<quint64> old;
  for (const auto& [key, reg] : m_regs) {
    if (now - reg.lastSeen > m_limits.registrationTtlMs) {
      old.push_back(key);
    }
  }
  for (const quint64 key : old) {
    remove(key);
  }
}

// Token bucket: the budget refills at datagramsPerSecond per second, capped at one second's worth.
// With 20 000 per second and 3 ms since the last tick, 60 is added; below 1.0 the datagram is
// refused and nothing is spent.
bool TTransRelay::spend(TReg& reg, qint64 now)
{
  const double rate = m_limits.datagramsPerSecond;
  reg.budget = std::min(rate, reg.budget + double(now - reg.budgetTick) * rate / 1000.0);
  reg.budgetTick = now;
  if (reg.budget < 1.0) {
    return false;
  }
  reg.budget -= 1.0;
  return true;
}

void TTransRelay::onDatagram(qint32 ip, quint16 port, QByteArrayView datagram)
{
  const qint64 now = m_clock();
  if (now - m_lastSweep > kSweepEveryMs) {
    sweep();
  }
  const auto direct = StripRelayTag(datagram);
  if (!direct) {
    return drop();
  }
  const auto kind = TPeerKind(quint8((*direct)[0]));
  // Registration is handled before the lookup and the budget because its source is not recorded
  // yet.
  if (kind == TPeerKind::Register) {
    return doRegister(ip, port, *direct);
  }
  const quint64 key = KeyOf(ip, port);
  const auto it = m_regs.find(key);
  // Every other kind needs a recorded source with budget left.
  if (it == m_regs.end() || !spend(it->second, now)) {
    return drop();
  }
  TReg& from = it->second;
  switch (kind) {
  case TPeerKind::SpeedProbe:
    if (!TPeerSpeedProbe::Read(*direct)) {
      return drop();
    }
    ++m_stats.answered;
    // Only the kind byte and the probe body go back, so the echo is never longer than what
    // arrived.
    m_send(ip, port, direct->first(1 + TPeerSpeedProbe::BodySize));
    return;
  case TPeerKind::Introduce: {
    const auto b = TPeerIntroduce::Read(*direct);
    if (!b) {
      return drop();
    }
    // The forwarded bytes are cut to kind plus body, so trailing bytes are not passed on.
    return forwardToUser(from, key, direct->first(1 + TPeerIntroduce::BodySize), b->Peer, b->Own, b->PeerPublic, now);
  }
  case TPeerKind::PunchAsk: {
    const auto b = TPeerPunch::Read(*direct);
    if (!b) {
      return drop();
    }
    return forwardToUser(from, key, direct->first(1 + TPeerPunch::BodySize), b->Peer, b->Own, b->Tried, now);
  }
  case TPeerKind::PunchReply: {
    const auto b = TPeerPunchReply::Read(*direct);
    if (!b) {
      return drop();
    }
    return forwardToUser(from, key, direct->first(1 + TPeerPunchReply::SentSize), b->Peer, b->Own, b->PeerPublic, now);
  }
  case TPeerKind::Block:
  case TPeerKind::Request:
  case TPeerKind::Data:
  case TPeerKind::Control: {
    // The forward fields name the destination; a missing field, a non-dotted address or a port
    // outside 1..65535 drops the datagram.
    const auto to = PeerForwardOf(*direct);
    const auto toIp = to ? ParseDottedIPv4(to->Addr) : std::nullopt;
    if (!toIp || to->Port <= 0 || to->Port > 65535) {
      return drop();
    }
    const quint64 toKey = KeyOf(*toIp, quint16(to->Port));
    const auto target = m_regs.find(toKey);
    // The target must be a registration of the sender's peer made for the sender, must not be the
    // sender itself, and the grants must still link the two.
    if (toKey == key || target == m_regs.end() || target->second.user != from.peer ||
        target->second.peer != from.user || !linked(from, now)) {
      return drop();
    }
    ++m_stats.forwarded;
    m_send(*toIp, quint16(to->Port), *direct);
    return;
  }
  default: return drop();
  }
}

void TTransRelay::doRegister(qint32 ip, quint16 port, QByteArrayView direct)
{
  auto b = TPeerRegister::Read(direct);
  // Numbers of zero or less, a registration for oneself and a ticket that is not the user's live
  // one are dropped without an answer.
  if (!b || b->User.value <= 0 || b->Peer.value <= 0 || b->Peer == b->User || !m_grants.proves(b->User, b->Ticket)) {
    return drop();
  }
  const qint64 now = m_clock();
  const quint64 key = KeyOf(ip, port);
  // The answer tells the socket where the relay sees it from and brings the cookie for that source; it is shorter
  // than the registration, so a forged source draws no more than was sent in its name.
  TPeerRegister answer = b.value();
  answer.Public.Addr = IPToText(ip);
  answer.Public.Port = port;
  answer.Ticket.clear();
  answer.Cookie = SourceCookie(m_secret, ip, port, b->User, b->Peer, TPeerRegister::CookieSize);
  // A registration without the right cookie (the first one of a source) only gets the answer;
  // nothing is recorded until the source sends the cookie back.
  if (b->Cookie != answer.Cookie) {
    ++m_stats.answered;
    m_send(ip, port, answer.Write());
    return;
  }
  auto it = m_regs.find(key);
  if (it != m_regs.end() && (it->second.user != b->User || it->second.peer != b->Peer)) {
    remove(key);  // the endpoint now belongs to another socket
    it = m_regs.end();
  }
  if (it == m_regs.end()) {
    // m_perUser[] inserts a zero entry for an unknown user, so that entry is erased again before
    // dropping.
    if (int(m_regs.size()) >= m_limits.maxRegistrations || m_perUser[b->User.value] >= m_limits.maxPerUser) {
      if (m_perUser[b->User.value] == 0) {
        m_perUser.erase(b->User.value);
      }
      return drop();
    }
    TReg reg;
    reg.user = b->User;
    reg.peer = b->Peer;
    reg.order = ++m_order;
    // A new registration starts with a full second's budget.
    reg.budget = m_limits.datagramsPerSecond;
    reg.budgetTick = now;
    it = m_regs.emplace(key, reg).first;
    m_byUser.emplace(b->User.value, key);
    ++m_perUser[b->User.value];
  } else if (!spend(it->second, now)) {
    return drop();
  }
  // Moving lastSeen is what keeps a renewed registration from the sweep.
  it->second.lastSeen = now;
  ++m_stats.answered;
  m_send(ip, port, answer.Write());
}

void TTransRelay::forwardToUser(TReg& from, quint64 fromKey, QByteArrayView direct, TUserNo peer, TUserNo own,
                                const TPeerEndpoint& hint, qint64 now)
{
  // The sender must name itself and the peer it registered for, and the two must be linked.
  if (own != from.user || peer != from.peer || !linked(from, now)) {
    return drop();
  }
  // Only a registration of the peer made for the sender takes it.
  const auto fits = [&](const TReg& reg) { return reg.user == peer && reg.peer == own; };
  std::optional<quint64> target;
  if (const auto hintIp = ParseDottedIPv4(hint.Addr); hintIp && hint.Port > 0 && hint.Port <= 65535) {
    const auto it = m_regs.find(KeyOf(*hintIp, quint16(hint.Port)));
    if (it != m_regs.end() && fits(it->second)) {
      target = it->first;
    }
  }
  if (!target) {
    quint64 newest = 0;
    // Otherwise the highest order among the peer's fitting registrations wins, skipping the
    // sender's own key; at() holds because m_byUser only holds keys present in m_regs.
    for (auto [b, e] = m_byUser.equal_range(peer.value); b != e; ++b) {
      const TReg& reg = m_regs.at(b->second);
      if (b->second != fromKey && fits(reg) && reg.order > newest) {
        newest = reg.order;
        target = b->second;
      }
    }
  }
  if (!target || *target == fromKey) {
    return drop();
  }
  ++m_stats.forwarded;
  // KeyOf put the address above the low 16 bits, so key 0x0A0000011388 splits back into address
  // 0x0A000001 and port 0x1388 (5000).
  m_send(qint32(*target >> 16), quint16(*target & 0xFFFF), direct);
}

// ------------------------------------------------------------------------------------------------ socket

TTransRelayNet::TTransRelayNet() = default;

// m_relay is declared after m_udp, so the members alone would destroy the relay first; stopping
// the socket here ends the receive thread while the relay still exists.
TTransRelayNet::~TTransRelayNet()
{
  if (m_udp) {
    m_udp->SetActive(false);  // the receive thread ends before the relay goes
  }
}

bool TTransRelayNet::start(const TRelayGrants& grants, const QHostAddress& address, quint16 port, QString* error,
                           TTransRelay::TLimits limits)
{
  // Both callbacks hold raw pointers to the socket and the relay, which this object owns.
  m_udp = std::make_unique<TUDP>();
  TUDP* udp = m_udp.get();
  m_relay = std::make_unique<TTransRelay>(
      grants,
      [udp](qint32 ip, quint16 toPort, QByteArrayView d) { udp->Send(ip, toPort, int32_t(d.size()), d.data()); },
      TTickSource{}, limits);
  TTransRelay* relay = m_relay.get();
  m_udp->SetOnRecv([relay](int32_t ip, uint16_t fromPort, int32_t len, const char* data) {
    relay->onDatagram(ip, fromPort, QByteArrayView(data, len));
  });
  try {
    // A null or IPv4-any address binds every address (local address 0).
    const bool any = address.isNull() || address == QHostAddress(QHostAddress::AnyIPv4);
    m_udp->Socket().SetLocalAddress(any ? 0 : HostToIP(address.toString()));
    m_udp->SetLocalPort(port);
    m_udp->SetActive(true);
    const int fd = m_udp->Socket().Handle();
    int size = 8 * 1024 * 1024;
    // Asks for an 8 MiB receive buffer; SO_RCVBUFFORCE needs privilege on Linux, so on failure the
    // ordinary SO_RCVBUF is tried, which the kernel may cap.
    if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  } catch (const std::exception& e) {
    if (error) {
      *error = QString::fromUtf8(e.what());
    }
    // On any failure the reason goes to error when given, and the socket is made inactive again.
    m_udp->SetActive(false);
    return false;
  }
  return true;
}

quint16 TTransRelayNet::port() const
{
  // Zero before start().
  return m_udp ? m_udp->BoundPort() : 0;
}

}  // namespace zav::server

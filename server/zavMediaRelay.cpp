/*
 * Relays media over UDP: senders log in with a ticket checked by the grants, viewers prove their
 * ticket, pass an address cookie and subscribe to a watched user, and media datagrams from a
 * logged-in sender's address are copied into a per-channel ring and forwarded to each subscriber
 * whose mask includes that channel. Subscribers may ask for resends out of the ring, paid from a
 * credit earned by forwarded bytes. Senders and subscribers are found by source address, and
 * expiry happens only in sweep. TMediaRelayNet binds the socket, feeds each IPv4 datagram to the
 * relay and runs sweep every five seconds.
 */
#include "zavMediaRelay.h"

#include "zavDebug.h"
#include "zavRelayGrants.h"
#include "zavServerPassword.h"

#include <QDateTime>
#include <QNetworkProxy>
#include <QUdpSocket>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstring>

namespace zav::server {

using namespace zavRelay;

namespace {

// Packs the 32-bit address and 16-bit port into one 48-bit key: ip value 0x0A000001 with port 5000
// gives 0x0A0000011388. sweep unpacks keys with >> 16 and & 0xFFFF, so both must keep this layout.
quint64 AddrKey(qint32 ip, quint16 port)
{
  return (quint64(quint32(ip)) << 16) | port;
}

}  // namespace

// One channel's history: ringSlots slots of slotSize bytes laid end to end, each holding the
// latest datagram whose sequence maps to it.
struct TMediaRelay::TRing {
  std::vector<char> bytes;
  std::vector<quint16> lengths;  // datagram length per slot, 0 = empty
};

struct TMediaRelay::TSender {
  TUserNo user;
  QByteArray ticket;
  qint32 ip = 0;
  quint16 port = 0;
  qint64 lastSeen = 0;
  // Indexed by channel minus one; a ring is created on the first datagram of its channel.
  std::array<std::unique_ptr<TRing>, MaxChannel> rings;
};

struct TMediaRelay::TSubscription {
  qint32 ip = 0;
  quint16 port = 0;
  TUserNo viewer;
  QByteArray ticket;
  quint32 mask = 0;
  qint64 lastSeen = 0;
  qint64 credit = 0;  // bytes this subscriber may still draw as resends
};

TMediaRelay::TMediaRelay(TOptions options, TSend send, const TRelayGrants& grants, TClock clock)
    : m_opt(options), m_send(std::move(send)), m_grants(grants), m_secret(RandomBytes(32)), m_clock(std::move(clock))
{
  // At least one slot, so the modulo on sequences never divides by zero; a slot holds at least a
  // media header and at most a header plus 65535 bytes.
  m_opt.ringSlots = std::max(1, m_opt.ringSlots);
  m_opt.slotSize = std::clamp(m_opt.slotSize, MediaHeadSize, MediaHeadSize + 65535);
}

TMediaRelay::~TMediaRelay() = default;

int TMediaRelay::subscriptionCount() const
{
  return m_subscriptionTotal;
}

void TMediaRelay::onDatagram(qint32 ip, quint16 port, const char* data, int len)
{
  // Anything shorter than the four-byte mark is counted and ignored.
  if (!data || len < 4) {
    ++m_dropped;
    return;
  }
  const quint32 word = GetU32(data);
  const QByteArrayView view(data, len);
  // The first 32-bit word picks the parser; an unknown word, or a datagram its parser rejects,
  // falls through to the dropped count.
  if (word == MediaPackMark) {
    if (const auto head = TMediaPackHead::Read(data, len))
      return doMedia(ip, port, data, len, *head);
  } else if (word == ResendMark) {
    if (const auto req = TResendRequest::Read(data, len))
      return doResend(ip, port, *req);
  } else if (word == quint32(CmdTransSendLogin) || word == quint32(CmdTransRecvLogin)) {
    if (const auto login = TCmdTransLogin::Read(view)) {
      if (login->Code == CmdTransSendLogin)
        return doSendLogin(ip, port, *login);
      return doRecvLogin(ip, port, *login);
    }
  } else if (word == quint32(CmdTransSubscribe)) {
    if (const auto sub = TCmdTransSubscribe::Read(view))
      return doSubscribe(ip, port, *sub);
  } else if (word == quint32(CmdTransLeave)) {
    if (const auto leave = TCmdTransLeave::Read(view))
      return doLeave(ip, port, leave->User);
  }
  ++m_dropped;
}

void TMediaRelay::doSendLogin(qint32 ip, quint16 port, const TCmdTransLogin& login)
{
  TAnsTransSendLogin ans;
  ans.User = login.User;
  // The answer is far shorter than the login: a forged source draws less than was sent in its name.
  if (login.Own != login.User || !m_grants.proves(login.User, login.Ticket)) {
    // A refused login is answered with Result 1 and changes no state.
    ans.Result = 1;
    const QByteArray d = ans.Write();
    m_send(ip, port, d.constData(), int(d.size()));
    DebugMsg(QStringLiteral("media relay: sender login of %1 refused").arg(login.User.value));
    return;
  }
  const quint64 key = AddrKey(ip, port);
  // This source may have spoken for another user before: that sender ends.
  if (auto it = m_senderByAddr.find(key); it != m_senderByAddr.end() && it->second != login.User)
    dropSender(it->second);
  // An existing record for the user is reused, so its rings survive a change of address; only its
  // old address mapping is removed.
  auto& s = m_senders[login.User.value];
  if (!s) {
    s = std::make_unique<TSender>();
    s->user = login.User;
  } else if (AddrKey(s->ip, s->port) != key) {
    m_senderByAddr.erase(AddrKey(s->ip, s->port));
  }
  s->ip = ip;
  s->port = port;
  s->ticket = login.Ticket;
  s->lastSeen = m_clock();
  m_senderByAddr[key] = login.User;
  ans.Result = 0;
  const QByteArray d = ans.Write();
  m_send(ip, port, d.constData(), int(d.size()));
}

void TMediaRelay::dropSender(TUserNo user)
{
  auto it = m_senders.find(user.value);
  if (it == m_senders.end())
    return;
  m_senderByAddr.erase(AddrKey(it->second->ip, it->second->port));
  m_senders.erase(it);
}

// Per-viewer token bucket: a new viewer starts with loginBurst tokens, tokens refill at
// loginsPerSecond up to the burst, and each login spends one. With a burst of 3 and 0.5 per
// second, a fourth login right after three is refused, and one is allowed again 2000 ms later.
bool TMediaRelay::loginAllowed(TUserNo viewer)
{
  const qint64 now = m_clock();
  auto [it, fresh] = m_loginBuckets.try_emplace(viewer.value);
  TBucket& b = it->second;
  if (fresh)
    b = TBucket{double(m_opt.loginBurst), now};
  b.tokens = std::min(double(m_opt.loginBurst), b.tokens + double(now - b.last) * m_opt.loginsPerSecond / 1000.0);
  b.last = now;
  if (b.tokens < 1.0)
    return false;
  b.tokens -= 1.0;
  return true;
}

void TMediaRelay::doRecvLogin(qint32 ip, quint16 port, const TCmdTransLogin& login)
{
  // Only a viewer who shows its ticket is answered at all; the answer is no longer than the login.
  if (!m_grants.proves(login.Own, login.Ticket) || !loginAllowed(login.Own)) {
    ++m_dropped;
    return;
  }
  // Invited viewers are accepted before the watched user's stream starts; the media endpoint is this relay.
  TAnsTransRecvLogin ans;
  // A viewer who may not watch still gets an answer, with MediaAddr and MediaPort left as
  // constructed.
  if (m_grants.mayWatch(login.Own, login.User)) {
    ans.MediaAddr = m_opt.mediaAddr;
    ans.MediaPort = m_opt.mediaPort;
  }
  const QByteArray d = ans.Write();
  m_send(ip, port, d.constData(), int(d.size()));
}

void TMediaRelay::doSubscribe(qint32 ip, quint16 port, const TCmdTransSubscribe& sub)
{
  if (!m_grants.proves(sub.Viewer, sub.Ticket) || !m_grants.mayWatch(sub.Viewer, sub.User)) {
    ++m_dropped;
    return;
  }
  // The cookie is derived from the relay's random secret, the source address and both users, so no
  // state is kept per challenge; only a source that receives at that address learns the value to
  // echo back.
  const QByteArray cookie = SourceCookie(m_secret, ip, port, sub.Viewer, sub.User, TCmdTransSubscribe::CookieSize);
  if (sub.Cookie != cookie) {
    // The source has yet to show that it receives: it gets the cookie, in a datagram as long as its own.
    TCmdTransSubscribe challenge = sub;
    // The echo is blanked of its ticket, so the challenge carries no ticket to the source address.
    challenge.Ticket.clear();
    challenge.Cookie = cookie;
    const QByteArray d = challenge.Write();
    m_send(ip, port, d.constData(), int(d.size()));
    return;
  }
  const quint64 key = AddrKey(ip, port);
  auto& list = m_subscriptions[sub.User.value];
  auto it =
      std::find_if(list.begin(), list.end(), [key](const TSubscription& s) { return AddrKey(s.ip, s.port) == key; });
  if (it != list.end() && it->viewer != sub.Viewer) {
    doLeave(ip, port, sub.User);  // the source now speaks for another viewer
    // After the leave no entry has this address, so the repeated call takes the new-entry path and
    // ends there.
    return doSubscribe(ip, port, sub);
  }
  if (it == list.end()) {
    int& mine = m_perViewer[sub.Viewer.value];
    // The lookups at 314 and 322 may have just created empty entries; a refused request removes
    // them again, so refusals do not grow the maps.
    if (m_subscriptionTotal >= m_opt.maxSubscriptions || mine >= m_opt.maxSubscriptionsPerViewer) {
      if (list.empty())
        m_subscriptions.erase(sub.User.value);
      if (mine == 0)
        m_perViewer.erase(sub.Viewer.value);
      ++m_dropped;
      return;
    }
    ++mine;
    ++m_subscriptionTotal;
    list.push_back(TSubscription{ip, port, sub.Viewer, sub.Ticket, 0, 0, 0});
    it = list.end() - 1;
  }
  // A repeated subscribe from the same address only refreshes mask, ticket and lastSeen, acting as
  // a keep-alive; the earned credit is kept.
  it->mask = sub.Mask;
  it->ticket = sub.Ticket;
  it->lastSeen = m_clock();
  // A resend request names no user, so this address map is how doResend finds the subscription.
  m_watchedBy[key] = sub.User;
}

void TMediaRelay::doLeave(qint32 ip, quint16 port, TUserNo user)
{
  const quint64 key = AddrKey(ip, port);
  auto lit = m_subscriptions.find(user.value);
  if (lit == m_subscriptions.end())
    return;
  auto& list = lit->second;
  const auto gone =
      std::find_if(list.begin(), list.end(), [key](const TSubscription& s) { return AddrKey(s.ip, s.port) == key; });
  if (gone == list.end())
    return;
  // The viewer is copied out before the erase, which invalidates gone.
  const qint32 viewer = gone->viewer.value;
  list.erase(gone);
  --m_subscriptionTotal;
  if (--m_perViewer[viewer] <= 0)
    m_perViewer.erase(viewer);
  // The address mapping is removed only if it still points at this user, since the same address
  // may have subscribed to another user since.
  if (auto w = m_watchedBy.find(key); w != m_watchedBy.end() && w->second == user)
    m_watchedBy.erase(w);
  if (list.empty())
    m_subscriptions.erase(lit);
}

void TMediaRelay::doMedia(qint32 ip, quint16 port, const char* data, int len, const TMediaPackHead& head)
{
  const quint64 key = AddrKey(ip, port);
  const auto who = m_senderByAddr.find(key);
  // Media is accepted only from an address bound by a sender login, on a channel within
  // MinChannel..MaxChannel, and no longer than one slot.
  if (who == m_senderByAddr.end() || head.Channel < MinChannel || head.Channel > MaxChannel || len > m_opt.slotSize) {
    ++m_dropped;
    return;
  }
  TSender& s = *m_senders.at(who->second.value);
  s.lastSeen = m_clock();
  auto& ring = s.rings[head.Channel - 1];
  if (!ring) {
    ring = std::make_unique<TRing>();
    ring->bytes.assign(size_t(m_opt.ringSlots) * size_t(m_opt.slotSize), 0);
    ring->lengths.assign(size_t(m_opt.ringSlots), 0);
  }
  // The sequence picks the slot: with 64 slots, sequence 130 overwrites slot 2, which held
  // sequence 66; lengths records how much of the slot is valid.
  const size_t slot = head.Sequence % quint32(m_opt.ringSlots);
  std::memcpy(ring->bytes.data() + slot * size_t(m_opt.slotSize), data, size_t(len));
  ring->lengths[slot] = quint16(len);

  const auto lit = m_subscriptions.find(s.user.value);
  if (lit == m_subscriptions.end())
    return;
  const quint32 bit = ChannelBit(head.Channel);
  // Each forwarded datagram earns its subscriber twice its length in resend credit, capped at two
  // full rings: 2 × 64 × 1500 = 192000 bytes with 64 slots of 1500.
  const qint64 creditCap = 2 * qint64(m_opt.ringSlots) * m_opt.slotSize;
  for (TSubscription& sub : lit->second) {
    // Subscribers without the channel bit are skipped, as is a subscription at the sender's own
    // address, so media is not sent back to its source.
    if ((sub.mask & bit) == 0 || AddrKey(sub.ip, sub.port) == key)
      continue;
    m_send(sub.ip, sub.port, data, len);
    sub.credit = std::min(creditCap, sub.credit + 2 * qint64(len));
  }
}

void TMediaRelay::doResend(qint32 ip, quint16 port, const TResendRequest& req)
{
  const quint64 key = AddrKey(ip, port);
  // The requester is known only by address, through m_watchedBy; a zero channel bit is refused
  // before the channel is used as a ring index.
  const auto w = m_watchedBy.find(key);
  const quint32 bit = ChannelBit(req.Channel);
  if (w == m_watchedBy.end() || bit == 0) {
    ++m_dropped;
    return;
  }
  const auto lit = m_subscriptions.find(w->second.value);
  const auto sit = m_senders.find(w->second.value);
  if (lit == m_subscriptions.end() || sit == m_senders.end()) {
    ++m_dropped;
    return;
  }
  auto sub = std::find_if(lit->second.begin(), lit->second.end(),
                          [key](const TSubscription& s) { return AddrKey(s.ip, s.port) == key; });
  const auto& ring = sit->second->rings[req.Channel - 1];
  if (sub == lit->second.end() || (sub->mask & bit) == 0 || !ring) {
    ++m_dropped;
    return;
  }
  const size_t slot = req.Sequence % quint32(m_opt.ringSlots);
  const int len = ring->lengths[slot];
  const char* stored = ring->bytes.data() + slot * size_t(m_opt.slotSize);
  // The sequence stored four bytes into the datagram must equal the requested one, so a slot since
  // overwritten by a later sequence is not resent; the resend also needs credit for its full
  // length.
  if (len == 0 || GetU32(stored + 4) != req.Sequence || sub->credit < len) {
    ++m_dropped;
    return;
  }
  sub->credit -= len;
  m_send(ip, port, stored, len);
}

void TMediaRelay::sweep()
{
  const qint64 now = m_clock();
  for (auto it = m_senders.begin(); it != m_senders.end();) {
    // A sender ends when it falls silent or the session it logged in with has ended.
    if (now - it->second->lastSeen > m_opt.senderTimeoutMs || !m_grants.proves(it->second->user, it->second->ticket)) {
      m_senderByAddr.erase(AddrKey(it->second->ip, it->second->port));
      it = m_senders.erase(it);
    } else {
      ++it;
    }
  }
  // A bucket that would be full by now is erased; a new bucket starts full, so the viewer loses
  // nothing.
  for (auto it = m_loginBuckets.begin(); it != m_loginBuckets.end();) {
    const bool full =
        it->second.tokens + double(now - it->second.last) * m_opt.loginsPerSecond / 1000.0 >= double(m_opt.loginBurst);
    it = full ? m_loginBuckets.erase(it) : std::next(it);
  }
  // Expired subscriptions are collected first and removed afterwards, because doLeave erases from
  // m_subscriptions, which this loop is walking.
  std::vector<std::pair<quint64, TUserNo>> expired;
  for (const auto& [user, list] : m_subscriptions)
    for (const TSubscription& s : list)
      if (now - s.lastSeen > m_opt.subscriptionTimeoutMs || !m_grants.proves(s.viewer, s.ticket) ||
          !m_grants.mayWatch(s.viewer, TUserNo(user)))
        expired.emplace_back(AddrKey(s.ip, s.port), TUserNo(user));
  for (const auto& [key, user] : expired)
    doLeave(qint32(key >> 16), quint16(key & 0xFFFF), user);
}

// ------------------------------------------------------------------------------------------------ socket

TMediaRelayNet::TMediaRelayNet(const QHostAddress& address, quint16 port, const TRelayGrants& grants, QObject* parent)
    : QObject(parent), m_address(address), m_port(port), m_grants(grants)
{}

TMediaRelayNet::~TMediaRelayNet() = default;

bool TMediaRelayNet::start(QString* error)
{
  m_socket = std::make_unique<QUdpSocket>();
  m_socket->setProxy(QNetworkProxy::NoProxy);  // a relay speaks to its clients directly; no proxy lookup either
  if (!m_socket->bind(m_address, m_port)) {
    if (error)
      *error = m_socket->errorString();
    return false;
  }
  TMediaRelay::TOptions o;
  // The endpoint told to viewers: the bound IPv4 address in network byte order, 0 for an address
  // that is not IPv4, and the port actually bound, which differs from m_port when m_port is 0. The
  // other options keep their defaults.
  o.mediaAddr = qint32(qToBigEndian(m_address.toIPv4Address()));
  o.mediaPort = m_socket->localPort();
  QUdpSocket* socket = m_socket.get();
  // The send callback turns the network-order ip back into a QHostAddress. The relay is built
  // before readyRead is connected, so readPending runs only once m_relay exists.
  m_relay = std::make_unique<TMediaRelay>(
      o,
      [socket](qint32 ip, quint16 port, const char* data, int len) {
        socket->writeDatagram(data, len, QHostAddress(qFromBigEndian(quint32(ip))), port);
      },
      m_grants, [] { return QDateTime::currentMSecsSinceEpoch(); });
  connect(m_socket.get(), &QUdpSocket::readyRead, this, &TMediaRelayNet::readPending);
  connect(&m_sweep, &QTimer::timeout, this, [this] { m_relay->sweep(); });
  m_sweep.start(5000);
  return true;
}

quint16 TMediaRelayNet::port() const
{
  // Before start, this is the port that was asked for.
  return m_socket ? m_socket->localPort() : m_port;
}

void TMediaRelayNet::readPending()
{
  // readDatagram discards whatever does not fit in 4096 bytes, so longer datagrams arrive cut
  // short.
  char buf[4096];
  while (m_socket->hasPendingDatagrams()) {
    QHostAddress from;
    quint16 fromPort = 0;
    const qint64 n = m_socket->readDatagram(buf, sizeof buf, &from, &fromPort);
    if (n < 0)
      break;
    bool ok = false;
    const quint32 v4 = from.toIPv4Address(&ok);
    // Senders that are not IPv4 are skipped, since the relay keys addresses as 32-bit values.
    if (!ok)
      continue;
    m_relay->onDatagram(qint32(qToBigEndian(v4)), fromPort, buf, int(n));
  }
}

}  // namespace zav::server

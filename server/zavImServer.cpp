#include "zavImServer.h"
#include "TEACrypt.h"

#include "uCrypt.h"
#include "uPackContacts.h"
#include "uPackMedia.h"
#include "uPackMessages.h"
#include "uPackProtocol.h"
#include "uPackSession.h"
#include "zavDebug.h"
#include "zavRelayGrants.h"
#include "zavServerPassword.h"

#include <QCryptographicHash>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace zav::server {

struct TImServer::TPending {
  quint32 key = 0;
  TSessionId sid;
  qint64 issued = 0;
  qint32 ip = 0;
  quint16 port = 0;
  quint64 serial = 0;     // its place in the age order
  int attempts = 0;       // logins refused under it
  bool deriving = false;  // a login under it waits for its derivation
};

// A stored message, friend request or friend notice, or a message passed on, on its way to a signed-in receiver.
struct TImServer::TOfflineItem {
  enum TKind : quint8 { Message, Request, Notice, Passed };
  TKind kind = Message;
  qint64 id = 0;  // the row of a message, notice or passed message
  TUserNo other;  // the requester of a request
  QByteArray packet;
};

struct TImServer::TInFlight {
  TOfflineItem item;
  TUserNo user;
  quint64 serial = 0;  // of the session it went to
};

struct TImServer::TSession {
  TUserNo user;
  quint64 serial = 0;
  quint32 key = 0;
  TSessionId sid;
  qint32 netKey = 0;
  qint32 ip = 0;
  quint16 port = 0;
  quint8 status = StatusOnline;
  qint64 lastSeen = 0;
  QString nick;
  QByteArray loginAnswer;         // sent again, unchanged, for a repeated login
  QByteArray digestCheck;         // SHA-256 of the digest that signed in, to recognise a repeat
  bool changingPassword = false;  // a password change waits for its derivations
  // Messages to users who do not list this one as a friend: a token bucket, the drops not yet logged, and the
  // last few receivers looked up (messages go to few receivers, so the store is rarely asked).
  double strangerTokens = 0;
  qint64 strangerRefilled = 0;
  qint64 strangerDropped = 0;
  qint64 strangerLogged = std::numeric_limits<qint64>::min() / 2;
  struct TKnownReceiver {
    TUserNo receiver;
    bool isFriend = false;
    qint64 checked = 0;
  };
  std::array<TKnownReceiver, 4> knownReceivers{};
  quint8 nextKnown = 0;
  // Messages to crowds: a token bucket.
  double crowdTokens = 0;
  qint64 crowdRefilled = 0;
  // The newest message passed on to the user before this session: those up to it are sent again with the stored
  // messages, the later ones are this session's own to deliver.
  qint64 passedBefore = 0;
  // Delivery of what was stored for the user: a window of items in flight, the next ones sent as earlier ones are
  // acknowledged.
  struct {
    bool running = false;
    bool moreRows = true;     // stored messages after lastRow may remain
    bool extrasDone = false;  // requests and notices loaded
    bool morePassed = true;   // messages passed on before this session may remain
    qint64 lastRow = 0;
    qint64 lastPassed = 0;
    std::deque<TOfflineItem> waiting;
    int inFlight = 0;
    qsizetype inFlightBytes = 0;
    int window = 0;
    int acked = 0;         // acknowledgements since the window last grew
    qint64 lastHeard = 0;  // when delivery (re)started or the last acknowledgement came
  } offline;
};

// A login handed to a worker: what the check needs (copies, no pointers into the server's tables) and what
// identifies the token it was tried under when the result comes back.
struct TImServer::TLoginJob {
  quint64 tokenAddr = 0;
  quint64 tokenSerial = 0;
  qint32 ip = 0;
  quint16 port = 0;
  TUserNo user;
  quint8 status = 0;
  QByteArray digest;
  std::optional<TServerStore::TStoredPassword> stored;  // as read when the login came
  bool holds = false;                                   // set by the worker
};

// A password change: the old digest checked, and only if it holds, the new verifier made, both on a worker.
struct TImServer::TPasswordJob {
  TUserNo user;
  TSessionId sid;
  quint32 key = 0;
  TPasswordVerifier old;
  QByteArray oldDigest;
  QByteArray newDigest;
  bool holds = false;          // set by the worker
  TPasswordVerifier replaced;  // set by the worker when the old digest holds
};

struct TImServer::TExpired {
  TUserNo user;
  quint32 key = 0;
  qint64 ended = 0;
};

namespace {

quint64 AddrKey(qint32 ip, quint16 port)
{
  return (quint64(quint32(ip)) << 16) | port;
}

quint8 Visible(quint8 status)
{
  return status == StatusHidden ? quint8(StatusOffline) : status;
}

QByteArray DigestCheck(const QString& digest)
{
  return QCryptographicHash::hash(digest.toLower().toLatin1(), QCryptographicHash::Sha256);
}

// The record of an account as the server sends it: the owner's own view (exchange password, session values)
// or the view any other user gets (PeerSafeCopy is applied by the body writers and here).
TUserRec RecordOf(const TAccount& a, quint8 status)
{
  TUserRec r;
  r.UserID = a.number;
  r.NickName = a.nick;
  r.HeadID = a.headId;
  r.Sex = a.sex;
  r.Age = a.age;
  r.ExtraA = a.extraA;
  r.UserMoney = a.money;
  r.UserType = a.userType;
  r.UserScore = a.score;
  r.UserLevel = a.level;
  r.Country = a.country;
  r.Province = a.province;
  r.Phone = a.phone;
  r.Mobile = a.mobile;
  r.Email = a.email;
  r.QQ = a.qq;
  r.Note = a.note;
  r.ExtraB = a.extraB;
  r.ExtraC = a.extraC;
  r.ExtraD = a.extraD;
  r.ExtraE = a.extraE;
  r.ValidateMode = a.validateMode;
  r.Status = status;
  r.LoginStatus = status;
  r.ExtraF = a.extraF;
  return r;
}

TCrowdRec CrowdRecOf(const TCrowd& c)
{
  TCrowdRec r;
  r.CrowdID = c.id;
  r.Owner = c.owner;
  r.CrowdName = c.name;
  r.Description = c.description;
  r.Admins = QVector<TUserNo>(c.admins.begin(), c.admins.end());
  r.Members = QVector<TUserNo>(c.members.begin(), c.members.end());
  return r;
}

// Who a signalling command goes to and which sender its body names (none for the file answer and cancel, whose
// sender stands only in the header), in the fields of the command's own body.
struct TSignalRoute {
  TUserNo receiver;
  std::optional<TUserNo> sender;
};

TSignalRoute RouteOf(const TCmdFileRequest& b)
{
  return {b.Receiver, b.Sender};
}
TSignalRoute RouteOf(const TCmdFileAnswer& b)
{
  return {b.FileSender, std::nullopt};
}
TSignalRoute RouteOf(const TCmdFileCancel& b)
{
  return {b.Receiver, std::nullopt};
}
TSignalRoute RouteOf(const TCmdFileStep& b)
{
  return {b.Other, b.Own};
}
TSignalRoute RouteOf(const TCmdPeerAddress& b)
{
  return {b.Receiver, b.Sender};
}
TSignalRoute RouteOf(const TCmdVideoRequest& b)
{
  return {b.Receiver, b.Sender};
}
TSignalRoute RouteOf(const TCmdVideoCancel& b)
{
  return {b.Receiver, b.Sender};
}
TSignalRoute RouteOf(const TCmdVideoResponse& b)
{
  return {b.Receiver, b.Sender};
}
TSignalRoute RouteOf(const TCmdVideoStop& b)
{
  return {b.Receiver, b.Sender};
}
TSignalRoute RouteOf(const TCmdReostRequest& b)
{
  return {b.Friend, b.Own};
}
TSignalRoute RouteOf(const TCmdReostEnd& b)
{
  return {b.Friend, b.Own};
}
TSignalRoute RouteOf(const TCmdReostResponse& b)
{
  return {b.Friend, b.Own};
}

const QString kLoginRefused = QStringLiteral("用户号或密码错误");

constexpr int kFriendsPerPacket = 500;
constexpr int kRoomsPerPacket = 800;
constexpr int kSearchPage = 20;
constexpr int kSearchCap = 200;
// Failed logins of an account, and accounts failing from one address, before each further one waits; the first
// wait, and the longest; failures are forgotten after a quiet quarter of an hour.
constexpr int kFreeFailures = 5;
constexpr int kFreeAccountsPerAddress = 20;
constexpr qint64 kFirstDelayMs = 1'000;
constexpr qint64 kLongestDelayMs = 300'000;
constexpr qint64 kFailureMemoryMs = 900'000;
// How long a sender remembers whether a receiver lists it as a friend, and how often its refused messages to
// other users are logged.
constexpr qint64 kFriendshipMemoryMs = 30'000;
constexpr qint64 kStrangerLogIntervalMs = 60'000;

// Stored items in flight to one receiver: at most this many and (beyond the first) this many bytes; the window
// halves when one is given up and grows by one with each window's worth of acknowledgements.  A receiver that has
// acknowledged nothing for a while when one is given up is taken as gone: the rest waits for its next sign-in.
constexpr int kOfflineWindow = 16;
constexpr qsizetype kOfflineWindowBytes = 16 * 1024;
constexpr qint64 kOfflineSilenceMs = 5'000;
constexpr int kOfflinePage = 256;
// Acknowledged passed messages whose rows wait for the next write at most.
constexpr std::size_t kPassedDoneBatch = 1024;

}  // namespace

TImServer::TImServer(TServerStore& store, const TServerOptions& options, TOutput output, TClock clock)
    : m_store(store), m_options(options), m_out(std::move(output)), m_clock(std::move(clock))
{
  m_serverIp = HostToIP(options.address.toString());
}

TImServer::~TImServer() = default;

quint32 TImServer::randomWord()
{
  if (m_out.randomWord)
    return m_out.randomWord();
  const QByteArray b = RandomBytes(4);
  quint32 v = 0;
  std::memcpy(&v, b.constData(), 4);
  return v;
}

bool TImServer::derive(std::function<void()> work, std::function<void()> done)
{
  if (m_out.derive)
    return m_out.derive(std::move(work), std::move(done));
  work();
  done();
  return true;
}

int TImServer::sessionCount() const
{
  return static_cast<int>(m_byAddr.size());
}

TImServer::TSession* TImServer::live(TUserNo user) const
{
  const auto it = m_byUser.find(user.value);
  return it == m_byUser.end() ? nullptr : it->second;
}

void TImServer::bindAddress(TSession& s, bool bound)
{
  if (bound) {
    m_byIp[s.ip].push_back(&s);
  } else if (auto it = m_byIp.find(s.ip); it != m_byIp.end()) {
    std::erase(it->second, &s);
    if (it->second.empty())
      m_byIp.erase(it);
  }
  if (m_out.addressBound)
    m_out.addressBound(s.ip, s.port, bound);
  // The relays forget what a session was granted when it ends, not when it only moves to another address.
  if (m_grants && bound)
    m_grants->sessionStarted(s.user, s.sid, s.netKey);
  else if (m_grants && live(s.user) != &s)
    m_grants->sessionEnded(s.user, s.sid);
}

void TImServer::showUser(qint32 user)
{
  const auto it = std::lower_bound(m_visible.begin(), m_visible.end(), user);
  if (it == m_visible.end() || *it != user)
    m_visible.insert(it, user);
}

void TImServer::hideUser(qint32 user)
{
  const auto it = std::lower_bound(m_visible.begin(), m_visible.end(), user);
  if (it != m_visible.end() && *it == user)
    m_visible.erase(it);
}

bool TImServer::listsAsFriend(TUserNo owner, TUserNo other)
{
  const auto group = m_store.friendGroup(owner, other);
  return group && *group != kBlacklistGroup && *group != kStrangerGroup;
}

bool TImServer::mayMessage(TSession& s, TUserNo receiver)
{
  if (m_options.strangerMessagesPerSecond <= 0)
    return true;
  const qint64 now = m_clock();
  TSession::TKnownReceiver* known = nullptr;
  for (auto& k : s.knownReceivers)
    if (k.receiver == receiver && k.receiver.value != 0 && now - k.checked < kFriendshipMemoryMs)
      known = &k;
  if (!known) {
    known = &s.knownReceivers[s.nextKnown++ % s.knownReceivers.size()];
    const auto group = m_store.friendGroup(receiver, s.user);
    known->receiver = receiver;
    known->isFriend = group && *group != kBlacklistGroup && *group != kStrangerGroup;
    known->checked = now;
  }
  if (known->isFriend)
    return true;
  const double burst = std::max(1, m_options.strangerMessageBurst);
  s.strangerTokens = std::min(
      burst, s.strangerTokens + double(now - s.strangerRefilled) * m_options.strangerMessagesPerSecond / 1000.0);
  s.strangerRefilled = now;
  if (s.strangerTokens >= 1) {
    s.strangerTokens -= 1;
    return true;
  }
  ++m_dropped;
  ++s.strangerDropped;
  if (now - s.strangerLogged >= kStrangerLogIntervalMs) {
    DebugMsg(QStringLiteral("messages from %1 to users who do not list it as a friend dropped: %2 above %3 a second")
                 .arg(s.user.value)
                 .arg(s.strangerDropped)
                 .arg(m_options.strangerMessagesPerSecond));
    s.strangerDropped = 0;
    s.strangerLogged = now;
  }
  return false;
}

void TImServer::send(const TSession& s, const QByteArray& packet)
{
  m_out.sendIm(s.ip, s.port, s.key, packet);
}

bool TImServer::withinLimit(const TSession& s, const QByteArray& html, qint32 code)
{
  if (html.size() <= kMaxChatHtmlBytes)
    return true;
  ++m_dropped;
  m_refused = true;
  DebugMsg(QStringLiteral("a %1-byte message (%2) from %3 refused: longer than %4 bytes")
               .arg(html.size())
               .arg(code)
               .arg(s.user.value)
               .arg(kMaxChatHtmlBytes));
  return false;
}

void TImServer::passOn(TSession& r, const QByteArray& packet)
{
  if (!m_out.sendImTracked) {
    send(r, packet);
    return;
  }
  dropPassedRows();  // in the same commit
  const qint64 id = m_store.putPassed(r.user, packet);
  if (id == 0) {  // the store refused: it goes as it is
    send(r, packet);
    return;
  }
  TOfflineItem item{TOfflineItem::Passed, id, {}, packet};
  if (!sendItem(r, item))
    r.offline.waiting.push_back(std::move(item));  // kept: it goes with the stored items, or at the next sign-in
}

bool TImServer::sendItem(TSession& s, const TOfflineItem& item)
{
  auto& d = s.offline;
  const quint64 tag = ++m_lastTag;
  m_inFlight[tag] = std::make_unique<TInFlight>(TInFlight{item, s.user, s.serial});
  ++d.inFlight;
  d.inFlightBytes += item.packet.size();
  if (m_out.sendImTracked(s.ip, s.port, s.key, item.packet, tag))
    return true;
  m_inFlight.erase(tag);
  --d.inFlight;
  d.inFlightBytes -= item.packet.size();
  return false;
}

// ------------------------------------------------------------------------------------------------ token server

void TImServer::sendTokenOnce(qint32 ip, quint16 port, const QByteArray& packet)
{
  (m_out.sendTokenOnce ? m_out.sendTokenOnce : m_out.sendToken)(ip, port, packet);
}

void TImServer::sendImOnce(qint32 ip, quint16 port, quint32 key, const QByteArray& packet)
{
  (m_out.sendImOnce ? m_out.sendImOnce : m_out.sendIm)(ip, port, key, packet);
}

void TImServer::erasePending(quint64 addr)
{
  const auto it = m_pending.find(addr);
  if (it == m_pending.end())
    return;
  m_sessionIds.erase(it->second->sid.value);
  if (auto n = m_pendingByIp.find(it->second->ip); n != m_pendingByIp.end()) {
    std::erase(n->second, addr);
    if (n->second.empty())
      m_pendingByIp.erase(n);
  }
  m_pending.erase(it);
}

void TImServer::onToken(qint32 ip, quint16 port, QByteArrayView message)
{
  const auto code = PeekCmdCode(message);
  if (!code) {
    ++m_dropped;
    return;
  }
  if (*code == CodeOf(TCmdCode::CmdServerTest) && message.size() >= 22) {
    sendTokenOnce(ip, port, TCmdHeadOnly{TCmdCode::AnsServerTest, {}}.Write());
    return;
  }
  if (*code != CodeOf(TCmdCode::CmdToken) || !TCmdToken::Read(message)) {
    ++m_dropped;
    return;
  }
  const quint64 addr = AddrKey(ip, port);
  const qint64 now = m_clock();
  if (auto it = m_pending.find(addr); it != m_pending.end() && now - it->second->issued > m_options.pendingTimeoutMs)
    erasePending(addr);
  auto it = m_pending.find(addr);
  if (it == m_pending.end()) {
    // One address holds a few tokens at most; a flood from many addresses pushes out the oldest tokens, so a
    // client that asks now still gets one and has the table's turnover to sign in with it.
    if (const auto n = m_pendingByIp.find(ip);
        n != m_pendingByIp.end() && n->second.size() >= size_t(std::max(1, m_options.pendingPerSource))) {
      ++m_dropped;
      return;
    }
    while (m_pending.size() >= size_t(std::max(1, m_options.maxPendingTokens)) && !m_pendingOrder.empty()) {
      const auto [oldAddr, serial] = m_pendingOrder.front();
      m_pendingOrder.pop_front();
      if (const auto old = m_pending.find(oldAddr); old != m_pending.end() && old->second->serial == serial)
        erasePending(oldAddr);
    }
    auto p = std::make_unique<TPending>();
    // The key also tells this address's tokens apart when a login comes (from another port): no two share one.
    const auto keyTaken = [&](quint32 key) {
      if (const auto n = m_pendingByIp.find(ip); n != m_pendingByIp.end())
        for (const quint64 other : n->second)
          if (const auto o = m_pending.find(other); o != m_pending.end() && o->second->key == key)
            return true;
      return false;
    };
    do
      p->key = randomWord();
    while (p->key == 0 || keyTaken(p->key));
    qint32 sid = 0;
    do
      sid = static_cast<qint32>(randomWord() & 0x7fffffff);
    while (sid == 0 || m_sessionIds.count(sid) != 0);
    m_sessionIds[sid] = true;
    p->sid = TSessionId(sid);
    p->issued = now;
    p->ip = ip;
    p->port = port;
    p->serial = ++m_pendingSerial;
    m_pendingOrder.emplace_back(addr, p->serial);
    m_pendingByIp[ip].push_back(addr);
    it = m_pending.emplace(addr, std::move(p)).first;
  }
  // Repeats from the same source while the token is pending get the same one.
  TAnsToken answer;
  answer.SessionKey = static_cast<qint32>(it->second->key);
  answer.ServerIP = m_serverIp;
  answer.SessionID = it->second->sid;
  sendTokenOnce(ip, port, answer.Write());
}

// ------------------------------------------------------------------------------------------------ IM server

TImServer::TPending* TImServer::findPendingFor(qint32 ip, QByteArrayView encrypted, QByteArray* plain)
{
  // A token serves only the address it was issued to (the client asks from its token socket and signs in from
  // another port of the same address): the few keys issued to this address are tried, no others.  Only the first
  // block (Magic and Cmd) is tried under each; the whole message only under the key that fits.
  const auto byIp = m_pendingByIp.find(ip);
  if (byIp == m_pendingByIp.end() || encrypted.size() != static_cast<qsizetype>(TEAEncodedSize(TCmdLogin::Length)))
    return nullptr;
  quint32 y0 = 0, z0 = 0;
  std::memcpy(&y0, encrypted.data(), 4);
  std::memcpy(&z0, encrypted.data() + 4, 4);
  for (const quint64 addr : byIp->second) {
    const auto it = m_pending.find(addr);
    if (it == m_pending.end())
      continue;
    const TTEAKey key = SessionTEAKey(it->second->key);
    uint32_t y = y0, z = z0;
    TEADecryptBlock(y, z, key);
    if (y != quint32(PackMagic) || z != quint32(CodeOf(TCmdCode::CmdLogin)))
      continue;
    QByteArray out;
    if (TEADecode(encrypted.data(), static_cast<size_t>(encrypted.size()), key, out) == TTEAStatus::Ok &&
        out.size() == TCmdLogin::Length) {
      *plain = out;
      return it->second.get();
    }
  }
  return nullptr;
}

TImServer::TSession* TImServer::findRebinding(qint32 ip, quint16 port, QByteArrayView encrypted, TServerBody* body)
{
  // The client's address changed (NAT re-mapping): a live session's key that decrypts a command whose claimed
  // user and session id are that session's moves the session to the new address.
  if (encrypted.size() < 12)
    return nullptr;
  quint32 y0 = 0, z0 = 0;
  std::memcpy(&y0, encrypted.data(), 4);
  std::memcpy(&z0, encrypted.data() + 4, 4);
  // A NAT keeps the address and changes the port: only sessions from the same address are candidates, found by
  // the address, so an unknown sender makes the server try neither every key nor every session.
  const auto sameIp = m_byIp.find(ip);
  if (sameIp == m_byIp.end())
    return nullptr;
  for (TSession* s : sameIp->second) {
    const TTEAKey key = SessionTEAKey(s->key);
    uint32_t y = y0, z = z0;
    TEADecryptBlock(y, z, key);
    if (y != quint32(PackMagic))
      continue;
    const auto layout = HeadLayoutOf(static_cast<TCmdCode>(z));
    if (!layout || layout->UserID < 0 || layout->SessionID < 0)
      continue;
    QByteArray out;
    if (TEADecode(encrypted.data(), static_cast<size_t>(encrypted.size()), key, out) != TTEAStatus::Ok)
      continue;
    auto parsed = ReadAtServer(out);
    if (!parsed || !claimsHold(*s, static_cast<qint32>(z), parsed.value()))
      continue;
    // The address a rebinding moves to must be free: another live session there keeps it.
    if (m_byAddr.count(AddrKey(ip, port)) != 0)
      return nullptr;
    TSession* session = s;
    auto node = m_byAddr.extract(AddrKey(session->ip, session->port));
    bindAddress(*session, false);
    session->ip = ip;
    session->port = port;
    bindAddress(*session, true);
    node.key() = AddrKey(ip, port);
    m_byAddr.insert(std::move(node));
    *body = std::move(parsed.value());
    return session;
  }
  return nullptr;
}

bool TImServer::onImMessage(qint32 ip, quint16 port, QByteArrayView encrypted)
{
  m_refused = false;
  takeImMessage(ip, port, encrypted);
  return !m_refused;
}

void TImServer::takeImMessage(qint32 ip, quint16 port, QByteArrayView encrypted)
{
  const quint64 addr = AddrKey(ip, port);
  QByteArray plain;
  TSession* session = nullptr;
  if (auto it = m_byAddr.find(addr); it != m_byAddr.end()) {
    if (TEADecode(encrypted.data(), static_cast<size_t>(encrypted.size()), SessionTEAKey(it->second->key), plain) ==
            TTEAStatus::Ok &&
        PeekCmdCode(plain))
      session = it->second.get();
  }
  if (session) {
    if (*PeekCmdCode(plain) == CodeOf(TCmdCode::CmdLogin))
      handleLogin(ip, port, session->key, session, nullptr, plain);
    else
      dispatch(*session, plain);
    return;
  }
  if (TPending* p = findPendingFor(ip, encrypted, &plain)) {
    handleLogin(ip, port, p->key, nullptr, p, plain);
    return;
  }
  if (auto it = m_expired.find(addr); it != m_expired.end()) {
    QByteArray old;
    if (TEADecode(encrypted.data(), static_cast<size_t>(encrypted.size()), SessionTEAKey(it->second->key), old) ==
            TTEAStatus::Ok &&
        PeekCmdCode(old)) {
      // The session ended while the client was silent: tell it at once rather than after its own time-out.
      TAnsChangeState ans;
      ans.UserID = it->second->user;
      ans.Status = StatusOffline;
      m_out.sendIm(ip, port, it->second->key, ans.Write());
      return;
    }
  }
  TServerBody body;
  if (TSession* moved = findRebinding(ip, port, encrypted, &body)) {
    DebugMsg(QStringLiteral("session of %1 moved to a new address").arg(moved->user.value));
    handle(*moved, *PeekCmdCode(plain), body);
    return;
  }
  ++m_dropped;
}

bool TImServer::throttled(TUserNo user, std::optional<qint32> ip) const
{
  const qint64 now = m_clock();
  const auto u = m_failedUsers.find(user.value);
  if (u != m_failedUsers.end() && now < u->second.until)
    return true;
  const auto a = ip ? m_failedIps.find(*ip) : m_failedIps.end();
  return a != m_failedIps.end() && now < a->second.until;
}

void TImServer::countFailure(TUserNo user, std::optional<qint32> ip)
{
  const qint64 now = m_clock();
  const auto count = [now](TFailures& f, int free) {
    f.last = now;
    if (++f.count > free) {
      const int doublings = std::min(f.count - free - 1, 20);
      f.until = now + std::min(kFirstDelayMs << doublings, kLongestDelayMs);
    }
  };
  const auto forgetOld = [now](TFailures& f) {
    if (now - f.last > kFailureMemoryMs) {
      f.count = 0;
      f.accounts.clear();
    }
  };
  TFailures& account = m_failedUsers[user.value];
  forgetOld(account);
  count(account, kFreeFailures);
  if (!ip)
    return;
  TFailures& address = m_failedIps[*ip];
  forgetOld(address);
  if (address.accounts.insert(user.value).second)
    count(address, kFreeAccountsPerAddress);
  else
    address.last = now;
}

void TImServer::refuseLogin(TPending& pending, qint32 ip, quint16 port, TUserNo user)
{
  // The refusal goes out once: the source has not shown yet that it receives.
  TAnsLogin ans;
  ans.UserID = user;
  ans.Result = 1;
  ans.Reason = kLoginRefused;
  sendImOnce(ip, port, pending.key, ans.Write());
  if (++pending.attempts >= std::max(1, m_options.attemptsPerToken))
    erasePending(AddrKey(pending.ip, pending.port));  // used up: the client asks for a new token
}

void TImServer::handleLogin(qint32 ip, quint16 port, quint32 key, TSession* bound, TPending* pending,
                            QByteArrayView packet)
{
  const auto login = TCmdLogin::Read(packet);
  if (!login) {
    ++m_dropped;
    return;
  }
  const TUserNo user = login->Head.UserID;
  if (bound) {
    // The same client asking again under the same key: the same answer, whatever happened since.
    if (bound->user == user && bound->digestCheck == DigestCheck(login->Digest))
      m_out.sendIm(ip, port, key, bound->loginAnswer);
    else
      ++m_dropped;
    return;
  }
  if (!pending)
    return;
  // One derivation at a time under a token and for an account: the refusals count before the next try is made,
  // so neither many tokens nor a quick series of logins gets more tries than the limits allow.  What comes
  // meanwhile is dropped; the client sends its login again a few seconds later.
  if (pending->deriving || m_deriving.count(user.value) != 0) {
    ++m_dropped;
    return;
  }
  if (throttled(user, ip)) {
    DebugMsg(QStringLiteral("login of %1 refused: too many failed attempts").arg(user.value));
    refuseLogin(*pending, ip, port, user);
    return;
  }
  auto job = std::make_shared<TLoginJob>();
  job->tokenAddr = AddrKey(pending->ip, pending->port);
  job->tokenSerial = pending->serial;
  job->ip = ip;
  job->port = port;
  job->user = user;
  job->status = login->LoginStatus;
  job->digest = login->Digest.toLatin1();
  if (user != kSystemUser)
    job->stored = m_store.storedPassword(user);
  pending->deriving = true;
  m_deriving.insert(user.value);
  // An unknown number goes through the same derivation as a known one, so the time of the answer tells nothing.
  // The work holds its own copies: the token may be gone by the time it is done.
  const bool taken =
      derive([job] { job->holds = CheckVerifier(job->stored ? job->stored->verifier : DummyVerifier(), job->digest); },
             [this, job] { finishLogin(*job); });
  if (!taken) {
    // The pool is full: dropped, not refused.  A refusal would tell a right password it is wrong and use up the
    // token; the client's own resend comes when the queue may have room again, and nothing goes to the source.
    pending->deriving = false;
    m_deriving.erase(user.value);
    ++m_dropped;
    DebugMsg(QStringLiteral("login of %1 dropped: the password checks queue is full").arg(user.value));
  }
}

void TImServer::finishLogin(const TLoginJob& job)
{
  m_deriving.erase(job.user.value);
  const TUserNo user = job.user;
  const qint32 ip = job.ip;
  const quint16 port = job.port;
  // The token it was tried under must still be pending: it may have expired, given way to a flood or been
  // replaced by a new one for the same source meanwhile.  Then the client is gone or asks anew.
  const auto token = m_pending.find(job.tokenAddr);
  if (token == m_pending.end() || token->second->serial != job.tokenSerial) {
    ++m_dropped;
    DebugMsg(QStringLiteral("login of %1 dropped: its token is gone").arg(user.value));
    return;
  }
  TPending* pending = token->second.get();
  pending->deriving = false;
  // The password may have been changed while the check ran: a result for a password no longer in force counts
  // neither way, and the client's resend is checked against the new one.
  const auto current = job.stored ? m_store.storedPassword(user) : std::nullopt;
  if (job.stored && (!current || current->verifier != job.stored->verifier)) {
    ++m_dropped;
    return;
  }
  const std::optional<TAccount> account =
      job.holds && job.stored && !job.stored->disabled ? m_store.account(user) : std::optional<TAccount>();
  if (!account || account->disabled) {
    DebugMsg(QStringLiteral("login of %1 refused").arg(user.value));
    countFailure(user, ip);
    refuseLogin(*pending, ip, port, user);
    return;
  }
  m_failedUsers.erase(user.value);
  const quint32 key = pending->key;
  const TSessionId sid = pending->sid;
  erasePending(job.tokenAddr);

  // The account signed in elsewhere: the old client is told (reason 1, status 3) and its session ends.
  if (TSession* old = live(user)) {
    if (old->ip != ip || old->port != port) {
      TAnsChangeState kick;
      kick.UserID = user;
      kick.Reason = TAnsChangeState::ReasonSignedInElsewhere;
      kick.Status = StatusOffline;
      send(*old, kick.Write());
    }
    const quint8 visible = Visible(old->status);
    if (visible != StatusOffline)
      hideUser(user.value);
    m_sessionIds.erase(old->sid.value);
    m_byUser.erase(user.value);
    bindAddress(*old, false);
    m_byAddr.erase(AddrKey(old->ip, old->port));
  }
  // Another account signed in from this address before: that session is over.
  if (auto it = m_byAddr.find(AddrKey(ip, port)); it != m_byAddr.end())
    endSession(*it->second, false);
  m_expired.erase(AddrKey(ip, port));

  auto s = std::make_unique<TSession>();
  s->user = user;
  s->serial = ++m_lastSerial;
  s->key = key;
  s->sid = sid;
  do
    s->netKey = static_cast<qint32>(randomWord());
  while (s->netKey == 0);
  s->ip = ip;
  s->port = port;
  s->status = job.status <= StatusHidden ? job.status : quint8(StatusOnline);
  s->lastSeen = m_clock();
  s->nick = account->nick;
  s->digestCheck = DigestCheck(QString::fromLatin1(job.digest));
  s->passedBefore = m_store.lastPassed(user);
  s->offline.lastHeard = s->lastSeen;

  TAnsLogin ans;
  ans.UserID = user;
  ans.Result = 0;
  ans.Own = RecordOf(*account, s->status);
  ans.Own.ExPwd = account->exPwd;
  ans.Own.LoginState = 0;
  ans.Own.NetKey = s->netKey;
  ans.Own.NetAddr = ip;
  ans.Own.NetPort = port;
  ans.Own.SessionID = sid;
  s->loginAnswer = ans.Write();

  TSession& session = *s;
  m_byUser[user.value] = s.get();
  m_byAddr[AddrKey(ip, port)] = std::move(s);
  bindAddress(session, true);
  if (Visible(session.status) != StatusOffline)
    showUser(user.value);
  send(session, session.loginAnswer);
  DebugMsg(QStringLiteral("user %1 signed in").arg(user.value));
  announce(session, Visible(session.status));
}

bool TImServer::claimsHold(const TSession& s, qint32 code, const TServerBody& body) const
{
  const auto layout = HeadLayoutOf(static_cast<TCmdCode>(code));
  if (!layout)
    return false;
  // The body reader read its header at this same placement (the catalogue's tests tie each writer and reader to
  // it), so the values it holds are the claims.
  const THeadFields head = HeadOf(body);
  if (layout->UserID >= 0 && head.UserID != s.user)
    return false;
  if (layout->SessionID >= 0 && head.SessionID != s.sid)
    return false;
  return true;
}

void TImServer::refuseClaim(const TSession& s, qint32 code)
{
  ++m_dropped;
  DebugMsg(QStringLiteral("%1 from %2 dropped: claims do not match the session").arg(CmdName(code)).arg(s.user.value));
}

template <class T, auto Handler>
void TImServer::call(TSession& s, qint32 code, TServerBody& body)
{
  T* b = std::get_if<T>(&body);
  if (!b)
    return;
  if constexpr (std::is_invocable_v<decltype(Handler), TImServer*, TSession&, T&, qint32>)
    (this->*Handler)(s, *b, code);
  else
    (this->*Handler)(s, *b);
}

void TImServer::dispatch(TSession& s, QByteArrayView packet)
{
  // Every packet must read under its own body reader before anything in it is believed; the body read here is
  // the one the handler gets.
  auto body = ReadAtServer(packet);
  if (!body) {
    ++m_dropped;
    DebugMsg(QStringLiteral("%1 from %2 dropped: %3")
                 .arg(CmdName(*PeekCmdCode(packet)))
                 .arg(s.user.value)
                 .arg(body.error()));
    return;
  }
  handle(s, *PeekCmdCode(packet), body.value());
}

void TImServer::handle(TSession& s, qint32 code, TServerBody& body)
{
  using C = TCmdCode;
  using S = TImServer;
  static const std::pair<TCmdCode, THandler> handlers[] = {
      {C::CmdNotifyOnline, &S::call<TCmdStatus, &S::doNotifyOnline>},
      {C::CmdChangeState, &S::call<TCmdStatus, &S::doChangeState>},
      {C::CmdShakeHand, &S::call<TCmdHeadOnly, &S::doShakeHand>},
      {C::CmdGetGroupList, &S::call<TCmdHeadOnly, &S::doGetGroupList>},
      {C::CmdGetFriendList, &S::call<TCmdHeadOnly, &S::doGetFriendList>},
      {C::CmdFindUser, &S::call<TCmdFindUser, &S::doFindUser>},
      {C::CmdAddFriend, &S::call<TCmdAddFriend, &S::doAddFriend>},
      {C::CmdDeleteFriend, &S::call<TCmdDeleteFriend, &S::doDeleteFriend>},
      {C::CmdDeleteGroup, &S::call<TCmdGroupChange, &S::doGroupChange>},
      {C::CmdRenameGroup, &S::call<TCmdGroupChange, &S::doGroupChange>},
      {C::CmdAddGroup, &S::call<TCmdGroupChange, &S::doGroupChange>},
      {C::CmdModifyPwd, &S::call<TCmdModifyPwd, &S::doModifyPwd>},
      {C::CmdGetUserInfo, &S::call<TCmdGetUserInfo, &S::doGetUserInfo>},
      {C::CmdMoveFriend, &S::call<TCmdMoveFriend, &S::doMoveFriend>},
      {C::CmdModifyMyInfo, &S::call<TCmdModifyMyInfo, &S::doModifyMyInfo>},
      {C::CmdSendValidate, &S::call<TCmdSendValidate, &S::doSendValidate>},
      {C::CmdAnswerValidate, &S::call<TCmdAnswerValidate, &S::doAnswerValidate>},
      {C::CmdSingleChat, &S::call<TCmdSingleChat, &S::doSingleChat>},
      {C::CmdGetOfflineMsg, &S::call<TCmdHeadOnly, &S::doGetOfflineMsg>},
      {C::CmdGetEmotionList, &S::call<TCmdHeadOnly, &S::doGetEmotionList>},
      {C::CmdGetEmotion3DList, &S::call<TCmdHeadOnly, &S::doGetEmotion3DList>},
      {C::CmdMagicEmotion, &S::call<TCmdMagicEmotion, &S::doMagicEmotion>},
      {C::CmdMultiMagicEmotion, &S::call<TCmdMagicEmotion, &S::doMagicEmotion>},
      {C::CmdCreateCrowd, &S::call<TCmdCreateCrowd, &S::doCreateCrowd>},
      {C::CmdAddCrowdAdmin, &S::call<TCmdCrowdMember, &S::doCrowdMember>},
      {C::CmdDelCrowdAdmin, &S::call<TCmdCrowdMember, &S::doCrowdMember>},
      {C::CmdAddCrowdUser, &S::call<TCmdCrowdMember, &S::doCrowdMember>},
      {C::CmdDelCrowdUser, &S::call<TCmdCrowdMember, &S::doCrowdMember>},
      {C::CmdExitCrowd, &S::call<TCmdCrowdMember, &S::doCrowdMember>},
      {C::CmdModifyCrowd, &S::call<TCmdModifyCrowd, &S::doModifyCrowd>},
      {C::CmdGetCrowdList, &S::call<TCmdHeadOnly, &S::doGetCrowdList>},
      {C::CmdCrowdChat, &S::call<TCmdCrowdChat, &S::doCrowdChat>},
      {C::CmdMultiChat, &S::call<TCmdMultiChat, &S::doMultiChat>},
      {C::CmdMultiChatJoin, &S::call<TCmdMultiChatJoin, &S::doMultiChatJoin>},
      {C::CmdMultiChatQuit, &S::call<TCmdMultiChatQuit, &S::doMultiChatQuit>},
      {C::CmdGetRoomList, &S::call<TCmdHeadOnly, &S::doGetRoomList>},
      {C::CmdGetFavoriteRooms, &S::call<TCmdHeadOnly, &S::doGetFavoriteRooms>},
      {C::CmdGetRoomClass, &S::call<TCmdHeadOnly, &S::doGetRoomClass>},
      {C::CmdInviteToRoom, &S::call<TCmdInviteToRoom, &S::doInviteToRoom>},
      {C::CmdGetTransAddr, &S::call<TCmdHeadOnly, &S::doGetTransAddr>},
      {C::CmdFreeTransAddr, &S::call<TCmdHeadOnly, &S::doFreeTransAddr>},
      {C::CmdFileRequest, &S::call<TCmdFileRequest, &S::forwardSignalling<TCmdFileRequest>>},
      {C::CmdFileAnswer, &S::call<TCmdFileAnswer, &S::forwardSignalling<TCmdFileAnswer>>},
      {C::CmdFileCancel, &S::call<TCmdFileCancel, &S::forwardSignalling<TCmdFileCancel>>},
      {C::CmdFileStop, &S::call<TCmdFileStep, &S::forwardSignalling<TCmdFileStep>>},
      {C::CmdFileReady, &S::call<TCmdFileStep, &S::forwardSignalling<TCmdFileStep>>},
      {C::CmdPeerAddress, &S::call<TCmdPeerAddress, &S::forwardSignalling<TCmdPeerAddress>>},
      {C::CmdVideoRequest, &S::call<TCmdVideoRequest, &S::forwardSignalling<TCmdVideoRequest>>},
      {C::CmdMultiVideoRequest, &S::call<TCmdVideoRequest, &S::forwardSignalling<TCmdVideoRequest>>},
      {C::CmdVideoCancel, &S::call<TCmdVideoCancel, &S::forwardSignalling<TCmdVideoCancel>>},
      {C::CmdMultiVideoCancel, &S::call<TCmdVideoCancel, &S::forwardSignalling<TCmdVideoCancel>>},
      {C::CmdVideoResponse, &S::call<TCmdVideoResponse, &S::forwardSignalling<TCmdVideoResponse>>},
      {C::CmdMultiVideoResponse, &S::call<TCmdVideoResponse, &S::forwardSignalling<TCmdVideoResponse>>},
      {C::CmdVideoStop, &S::call<TCmdVideoStop, &S::forwardSignalling<TCmdVideoStop>>},
      {C::CmdMultiVideoStop, &S::call<TCmdVideoStop, &S::forwardSignalling<TCmdVideoStop>>},
      {C::CmdReostRequest, &S::call<TCmdReostRequest, &S::forwardSignalling<TCmdReostRequest>>},
      {C::CmdReostCancel, &S::call<TCmdReostEnd, &S::forwardSignalling<TCmdReostEnd>>},
      {C::CmdReostStop, &S::call<TCmdReostEnd, &S::forwardSignalling<TCmdReostEnd>>},
      {C::CmdReostResponse, &S::call<TCmdReostResponse, &S::forwardSignalling<TCmdReostResponse>>},
  };
  const auto it =
      std::find_if(std::begin(handlers), std::end(handlers), [code](const auto& e) { return CodeOf(e.first) == code; });
  if (it == std::end(handlers) || !claimsHold(s, code, body)) {
    refuseClaim(s, code);
    return;
  }
  s.lastSeen = m_clock();
  (this->*(it->second))(s, code, body);
}

// ------------------------------------------------------------------------------------------------ presence

void TImServer::announce(const TSession& s, quint8 visible)
{
  TCmdFriendState state;
  state.Friend = s.user;
  state.Status = visible;
  const QByteArray packet = state.Write();
  for (TUserNo watcher : m_store.watchers(s.user))
    if (TSession* w = live(watcher))
      send(*w, packet);
}

void TImServer::setStatus(TSession& s, quint8 status)
{
  const quint8 before = Visible(s.status);
  s.status = status;
  const quint8 after = Visible(status);
  if (before == after)
    return;
  if (before == StatusOffline)
    showUser(s.user.value);
  if (after == StatusOffline)
    hideUser(s.user.value);
  announce(s, after);
}

void TImServer::endSession(TSession& s, bool rememberAsExpired)
{
  const quint64 addr = AddrKey(s.ip, s.port);
  if (Visible(s.status) != StatusOffline) {
    hideUser(s.user.value);
    s.status = StatusOffline;
    announce(s, StatusOffline);
  }
  if (rememberAsExpired)
    m_expired[addr] = std::make_unique<TExpired>(TExpired{s.user, s.key, m_clock()});
  m_sessionIds.erase(s.sid.value);
  m_byUser.erase(s.user.value);
  bindAddress(s, false);
  m_byAddr.erase(addr);  // s is gone after this
}

void TImServer::dropPassedRows()
{
  if (!m_passedDone.empty() && m_store.deletePassed(m_passedDone))
    m_passedDone.clear();
}

void TImServer::sweep()
{
  dropPassedRows();
  const qint64 now = m_clock();
  std::vector<TSession*> silent;
  for (auto& [addr, s] : m_byAddr)
    if (now - s->lastSeen > m_options.sessionTimeoutMs)
      silent.push_back(s.get());
  for (TSession* s : silent) {
    DebugMsg(QStringLiteral("session of %1 ended after silence").arg(s->user.value));
    endSession(*s, true);
  }
  while (!m_pendingOrder.empty()) {
    const auto [addr, serial] = m_pendingOrder.front();
    const auto it = m_pending.find(addr);
    if (it != m_pending.end() && it->second->serial == serial && now - it->second->issued <= m_options.pendingTimeoutMs)
      break;  // the rest are younger
    m_pendingOrder.pop_front();
    if (it != m_pending.end() && it->second->serial == serial)
      erasePending(addr);
  }
  for (auto* failures : {&m_failedUsers, &m_failedIps})
    for (auto it = failures->begin(); it != failures->end();)
      it = now - it->second.last > kFailureMemoryMs && now >= it->second.until ? failures->erase(it) : std::next(it);
  for (auto it = m_expired.begin(); it != m_expired.end();)
    it = now - it->second->ended > m_options.expiredMemoryMs ? m_expired.erase(it) : std::next(it);
}

int TImServer::broadcastSystemMessage(bool web, const QString& text)
{
  TCmdSystemMessage msg;
  msg.Kind = web ? TCmdSystemMessage::KindWebPage : TCmdSystemMessage::KindPopup;
  msg.Text = text;
  const QByteArray packet = msg.Write();
  for (auto& [addr, s] : m_byAddr)
    passOn(*s, packet);
  return sessionCount();
}

TImServer::TNoticeCount TImServer::notice(bool web, const QString& text, std::optional<TUserNo> to,
                                          bool queueForOffline)
{
  TNoticeCount count;
  if (!to) {
    count.sent = broadcastSystemMessage(web, text);
    if (!queueForOffline)
      return count;
  }
  TCmdSystemMessage msg;
  msg.Kind = web ? TCmdSystemMessage::KindWebPage : TCmdSystemMessage::KindPopup;
  msg.Text = text;
  const QByteArray packet = msg.Write();
  const double now = DateTimeToWire(QDateTime::currentDateTime());
  const QByteArray stored = GbkFromText(text);
  const QList<TUserNo> receivers = to ? QList<TUserNo>{*to} : m_store.accountNumbers();
  for (TUserNo user : receivers) {
    if (user == SystemUserNo || !m_store.exists(user))
      continue;
    if (TSession* s = live(user)) {
      if (to) {
        passOn(*s, packet);
        ++count.sent;
      }
    } else if (m_store.putOffline({0, user, SystemUserNo, now, stored})) {
      ++count.queued;
    }
  }
  return count;
}

int TImServer::closeAll()
{
  dropPassedRows();
  const QByteArray packet = TCmdHeadOnly{TCmdCode::CmdServerClose, {}}.Write();
  const int count = sessionCount();
  for (auto& [addr, s] : m_byAddr) {
    send(*s, packet);
    bindAddress(*s, false);
  }
  m_byAddr.clear();
  m_byUser.clear();
  m_visible.clear();
  return count;
}

void TImServer::notifyFriend(TUserNo receiver, qint32 kind, TUserNo other, const QString& nick, const QString& message)
{
  if (TSession* r = live(receiver)) {
    TCmdFriendNotify n;
    n.Kind = kind;
    n.Other = other;
    n.NickName = nick;
    n.Message = message;
    passOn(*r, n.Write());
  } else if (kind != TCmdFriendNotify::KindRequest) {
    m_store.queueNotice({0, receiver, kind, other, nick});
  }
}

// ------------------------------------------------------------------------------------------------ session commands

void TImServer::doNotifyOnline(TSession& s, TCmdStatus& cmd)
{
  if (cmd.Status <= StatusHidden)
    setStatus(s, cmd.Status);
}

void TImServer::doChangeState(TSession& s, TCmdStatus& cmd)
{
  if (cmd.Status > StatusOffline)
    return;
  TAnsChangeState ans;
  ans.UserID = s.user;
  ans.Status = cmd.Status;
  send(s, ans.Write());
  if (cmd.Status == StatusOffline) {
    DebugMsg(QStringLiteral("user %1 signed out").arg(s.user.value));
    endSession(s, false);
    return;
  }
  setStatus(s, cmd.Status);
}

void TImServer::doShakeHand(TSession& s, TCmdHeadOnly&)
{
  TAnsShakeHand ans;
  ans.NetAddr = s.ip;
  ans.NetPort = s.port;
  ans.OnlineCount = static_cast<qint32>(m_visible.size());
  send(s, ans.Write());
}

// ------------------------------------------------------------------------------------------------ contacts

void TImServer::doGetGroupList(TSession& s, TCmdHeadOnly&)
{
  TAnsGroupList ans;
  for (const TGroup& g : m_store.groups(s.user))
    ans.Groups.append({g.number, g.name});
  send(s, ans.Write());
}

void TImServer::doGetFriendList(TSession& s, TCmdHeadOnly&)
{
  TAnsFriendList ans;
  bool answered = false;
  for (const TFriend& f : m_store.friends(s.user)) {
    const auto a = m_store.account(f.number);
    if (!a)
      continue;
    const TSession* fs = live(f.number);
    TFriendEntry e = TFriendEntry::FromUserRec(RecordOf(*a, fs ? Visible(fs->status) : quint8(StatusOffline)));
    e.FriendGroupID = f.group;
    ans.Friends.append(e);
    if (ans.Friends.size() == kFriendsPerPacket) {
      send(s, ans.Write());
      ans.Friends.clear();
      answered = true;
    }
  }
  if (!ans.Friends.isEmpty() || !answered)
    send(s, ans.Write());  // no friends at all: a list of none, as for any list
}

void TImServer::doFindUser(TSession& s, TCmdFindUser& cmd)
{
  TAnsFindUser ans;
  ans.Kind = cmd.Kind;
  const auto add = [&](const TAccount& a) {
    TSearchEntry e;
    e.UserID = a.number;
    e.NickName = a.nick;
    e.HeadID = a.headId;
    e.Sex = a.sex;
    e.Age = a.age;
    e.UserMoney = a.money;
    e.Province = a.province;
    e.ValidateMode = a.validateMode;
    ans.Users.append(e);
  };
  if (cmd.Kind == TCmdFindUser::KindOnline) {
    // Online users a page at a time (20 each, from page 0), visible ones only, never the asker: the page starts at
    // its index in the sorted list of visible users (one further when the asker stands before it), so a request
    // costs the same on the last page as on the first.
    qint64 first = qint64(std::max(cmd.PageOrUser, 0)) * kSearchPage;
    const auto asker = std::lower_bound(m_visible.begin(), m_visible.end(), s.user.value);
    if (asker != m_visible.end() && *asker == s.user.value && first >= asker - m_visible.begin())
      ++first;
    auto it = first < qint64(m_visible.size()) ? m_visible.begin() + first : m_visible.end();
    for (int taken = 0; it != m_visible.end() && taken < kSearchPage; ++it)
      if (*it != s.user.value)
        if (const auto a = m_store.account(TUserNo(*it))) {
          add(*a);
          ++taken;
        }
  } else if (cmd.Kind == TCmdFindUser::KindByNumber) {
    bool ok = false;
    const qint32 number = cmd.Text.trimmed().toInt(&ok);
    if (ok)
      if (const auto a = m_store.account(TUserNo(number)); a && !a->disabled)
        add(*a);
  } else if (cmd.Kind == TCmdFindUser::KindByNick) {
    for (const TAccount& a : m_store.findByNick(cmd.Text.trimmed(), kSearchCap))
      add(a);
  } else {
    return;
  }
  send(s, ans.Write());
}

void TImServer::doAddFriend(TSession& s, TCmdAddFriend& cmd)
{
  TAnsAddFriend ans;
  ans.User = cmd.Friend;
  ans.Result = TAnsAddFriend::NeedsValidation;
  const auto target = cmd.Friend == s.user ? std::nullopt : m_store.account(cmd.Friend);
  if (target && !target->disabled && target->validateMode != qint16(TValidateMode::Nobody)) {
    const bool allowed =
        target->validateMode == qint16(TValidateMode::Anyone) || m_store.takeGrant(target->number, s.user);
    const TGroupNo group = m_store.hasGroup(s.user, cmd.Group) ? cmd.Group : kDefaultGroup;
    if (allowed && m_store.addFriend(s.user, target->number, group)) {
      const TSession* ts = live(target->number);
      ans.Result = TAnsAddFriend::Added;
      ans.Friend = RecordOf(*target, ts ? Visible(ts->status) : quint8(StatusOffline));
      ans.Friend.FriendGroupID = group;
      send(s, ans.Write());
      notifyFriend(target->number, TCmdFriendNotify::KindAdded, s.user, s.nick);
      return;
    }
  }
  send(s, ans.Write());
}

void TImServer::doDeleteFriend(TSession& s, TCmdDeleteFriend& cmd)
{
  m_store.removeFriend(s.user, cmd.Friend);
}

void TImServer::doGroupChange(TSession& s, TCmdGroupChange& cmd)
{
  switch (cmd.Code) {
  case TCmdCode::CmdAddGroup: m_store.addGroup(s.user, cmd.Group.GroupID, cmd.Group.GroupName); break;
  case TCmdCode::CmdRenameGroup: m_store.renameGroup(s.user, cmd.Group.GroupID, cmd.Group.GroupName); break;
  case TCmdCode::CmdDeleteGroup: m_store.deleteGroup(s.user, cmd.Group.GroupID); break;
  default: break;
  }
}

void TImServer::doModifyPwd(TSession& s, TCmdModifyPwd& cmd)
{
  TAnsModifyPwd ans;
  ans.User = s.user;
  ans.Result = 1;
  if (!cmd.OldPwd.isEmpty()) {
    // Off this thread: the old digest checked, then (only when it holds) the new verifier made; two derivations
    // are the least a change needs, as the new one gets a salt of its own.  One change at a time per session;
    // wrong old digests count against the account as failed logins do.
    const auto stored = m_store.storedPassword(s.user);
    auto job = std::make_shared<TPasswordJob>();
    job->user = s.user;
    job->sid = s.sid;
    job->key = s.key;
    job->oldDigest = cmd.OldPwd.toLatin1();
    job->newDigest = cmd.NewPwd.toLatin1();
    if (stored && IsMd5Hex(job->newDigest) && !s.changingPassword && !throttled(s.user, std::nullopt)) {
      job->old = stored->verifier;
      s.changingPassword = true;
      const bool taken = derive(
          [job] {
            job->holds = CheckVerifier(job->old, job->oldDigest);
            if (job->holds)
              job->replaced = MakeVerifier(job->newDigest);
          },
          [this, job] { finishPasswordChange(*job); });
      if (taken)
        return;  // answered when done (s may be gone by now)
      s.changingPassword = false;
    }
  } else if (!cmd.OldExPwd.isEmpty()) {
    // The client proves the exchange password with the digest of the value it received at login, or (after
    // a change in the same session) with the digest it sent, which is what the server stored.
    const auto a = m_store.account(s.user);
    const QString old = cmd.OldExPwd.toLower();
    if (a && (old == MD5Hex(a->exPwd.toUtf8()) || old == a->exPwd.toLower()) && m_store.setExPwd(s.user, cmd.NewExPwd))
      ans.Result = 0;
  }
  send(s, ans.Write());
}

void TImServer::finishPasswordChange(const TPasswordJob& job)
{
  if (!job.holds)
    countFailure(job.user, std::nullopt);
  // Only for the session that asked: one that ended meanwhile is told nothing, so nothing changes either.
  TSession* s = live(job.user);
  if (!s || s->sid != job.sid || s->key != job.key) {
    DebugMsg(QStringLiteral("password change of %1 dropped: the session ended").arg(job.user.value));
    return;
  }
  s->changingPassword = false;
  TAnsModifyPwd ans;
  ans.User = job.user;
  ans.Result = 1;
  // The check stands only for the verifier it was made against.
  const auto current = m_store.storedPassword(job.user);
  if (job.holds && current && current->verifier == job.old && m_store.setVerifier(job.user, job.replaced))
    ans.Result = 0;
  send(*s, ans.Write());
}

void TImServer::doGetUserInfo(TSession& s, TCmdGetUserInfo& cmd)
{
  TAnsUserInfo ans;
  ans.User = cmd.User;
  const auto a = m_store.account(cmd.User);
  if (a) {
    const TSession* us = live(a->number);
    ans.Info = RecordOf(*a, us ? Visible(us->status) : quint8(StatusOffline));
  } else {
    ans.Result = 1;
  }
  send(s, ans.Write());
}

void TImServer::doMoveFriend(TSession& s, TCmdMoveFriend& cmd)
{
  m_store.moveFriend(s.user, cmd.Friend, cmd.Group);
}

void TImServer::doModifyMyInfo(TSession& s, TCmdModifyMyInfo& cmd)
{
  TAnsModifyMyInfo ans;
  ans.User = s.user;
  ans.Result = 1;
  const TUserRec& in = cmd.Profile;
  auto a = m_store.account(s.user);
  const bool valid = (in.UserID.value == 0 || in.UserID == s.user) && CheckProfile(in) == TProfileFault::None;
  if (a && valid) {
    a->nick = in.NickName;
    a->headId = in.HeadID;
    a->sex = in.Sex;
    a->age = in.Age;
    a->country = in.Country;
    a->province = in.Province;
    a->phone = in.Phone;
    a->mobile = in.Mobile;
    a->email = in.Email;
    a->qq = in.QQ;
    a->note = in.Note;
    a->validateMode = in.ValidateMode;
    if (m_store.updateProfile(*a)) {
      ans.Result = 0;
      s.nick = a->nick;
      ans.Saved = RecordOf(*a, s.status);
      ans.Saved.ExPwd = a->exPwd;
    }
  }
  send(s, ans.Write());
  if (ans.Result != 0)
    return;
  // Friends signed in now get the new profile as if they had asked, so trees and open windows follow it.
  TAnsUserInfo info;
  info.User = s.user;
  info.Info = RecordOf(*a, Visible(s.status));
  const QByteArray packet = info.Write();
  for (const TUserNo watcher : m_store.watchers(s.user))
    if (const TSession* ws = live(watcher); ws && ws != &s)
      send(*ws, packet);
}

void TImServer::doSendValidate(TSession& s, TCmdSendValidate& cmd)
{
  TAnsSendValidate ans;
  ans.Target = cmd.Target;
  send(s, ans.Write());
  const auto target = cmd.Target == s.user ? std::nullopt : m_store.account(cmd.Target);
  // Nobody may add a target in mode 2: the request is answered but not passed on.
  if (!target || target->validateMode == qint16(TValidateMode::Nobody))
    return;
  TFriendRequest q{s.user, target->number, s.nick, cmd.Message, DateTimeToWire(QDateTime::currentDateTime())};
  if (!m_store.putRequest(q))
    return;
  if (live(target->number)) {
    notifyFriend(target->number, TCmdFriendNotify::KindRequest, s.user, s.nick, cmd.Message);
    m_store.markRequestDelivered(s.user, target->number);
  }
}

void TImServer::doAnswerValidate(TSession& s, TCmdAnswerValidate& cmd)
{
  if (cmd.Own != s.user) {  // the answer names its sender only in the body
    refuseClaim(s, CodeOf(TCmdCode::CmdAnswerValidate));
    return;
  }
  if (cmd.Answer != TCmdAnswerValidate::Accepted && cmd.Answer != TCmdAnswerValidate::Rejected)
    return;
  if (!m_store.takeRequest(cmd.Requester, s.user))
    return;
  if (cmd.Answer == TCmdAnswerValidate::Accepted) {
    m_store.addGrant(s.user, cmd.Requester);
    notifyFriend(cmd.Requester, TCmdFriendNotify::KindAccepted, s.user, s.nick);
  } else {
    notifyFriend(cmd.Requester, TCmdFriendNotify::KindRejected, s.user, s.nick);
  }
}

// ------------------------------------------------------------------------------------------------ messages

void TImServer::doSingleChat(TSession& s, TCmdSingleChat& cmd)
{
  TCmdSingleChat& m = cmd;
  if (!withinLimit(s, m.Html, CodeOf(TCmdCode::CmdSingleChat)) || !mayMessage(s, m.Receiver))
    return;
  if (TSession* r = live(m.Receiver)) {
    m.Head = THeadFields{};
    m.Head.UserID = s.user;
    m.NickName = s.nick;
    passOn(*r, m.Write());
    return;
  }
  if (m.Receiver == s.user || m.Receiver == kSystemUser || !m_store.exists(m.Receiver))
    return;
  // Kept for later only for a receiver who has not blacklisted the sender, and only up to a limit per receiver.
  if (m_store.friendGroup(m.Receiver, s.user) == kBlacklistGroup) {
    DebugMsg(
        QStringLiteral("offline message from %1 to %2 refused: blacklisted").arg(s.user.value).arg(m.Receiver.value));
    return;
  }
  if (m_store.offlineCount(m.Receiver) >= m_options.offlinePerReceiver) {
    ++m_dropped;
    m_refused = true;  // its sender must not take it for delivered
    DebugMsg(QStringLiteral("offline message from %1 to %2 refused: %3 messages wait already")
                 .arg(s.user.value)
                 .arg(m.Receiver.value)
                 .arg(m_options.offlinePerReceiver));
    return;
  }
  m_store.putOffline({0, m.Receiver, s.user, DateTimeToWire(m.SendTime), m.Html});
}

void TImServer::doGetOfflineMsg(TSession& s, TCmdHeadOnly&)
{
  auto& d = s.offline;
  if (d.running)
    return;  // asked again while the delivery runs: it goes on
  if (d.inFlight == 0 && d.waiting.empty())
    d = {};  // from the start (what was given up before is stored still)
  // else a paused delivery resumes where it stopped
  d.running = true;
  d.window = kOfflineWindow;
  d.lastHeard = m_clock();
  pumpOffline(s);
}

bool TImServer::loadOffline(TSession& s)
{
  auto& d = s.offline;
  if (d.moreRows) {
    const QList<TOfflineMessage> rows = m_store.offlineAfter(s.user, d.lastRow, kOfflinePage);
    d.moreRows = rows.size() == kOfflinePage;
    for (const TOfflineMessage& m : rows) {
      TAnsOfflineMsg ans;
      ans.Sender = m.sender;
      ans.Time = DateTimeFromWire(m.time);
      ans.Html = m.text;
      d.waiting.push_back({TOfflineItem::Message, m.id, {}, ans.Write()});
      d.lastRow = m.id;
    }
  }
  if (d.waiting.empty() && d.morePassed) {
    dropPassedRows();
    const QList<TPassedMessage> rows = m_store.passedAfter(s.user, d.lastPassed, s.passedBefore, kOfflinePage);
    d.morePassed = rows.size() == kOfflinePage;
    for (const TPassedMessage& m : rows) {
      d.waiting.push_back({TOfflineItem::Passed, m.id, {}, m.packet});
      d.lastPassed = m.id;
    }
  }
  if (d.waiting.empty() && !d.extrasDone) {
    d.extrasDone = true;
    for (const TFriendRequest& q : m_store.undeliveredRequests(s.user)) {
      TCmdFriendNotify n;
      n.Kind = TCmdFriendNotify::KindRequest;
      n.Other = q.requester;
      n.NickName = q.nick;
      n.Message = q.message;
      d.waiting.push_back({TOfflineItem::Request, 0, q.requester, n.Write()});
    }
    for (const TQueuedNotice& q : m_store.notices(s.user)) {
      TCmdFriendNotify n;
      n.Kind = q.kind;
      n.Other = q.other;
      n.NickName = q.nick;
      d.waiting.push_back({TOfflineItem::Notice, q.id, q.other, n.Write()});
    }
  }
  return !d.waiting.empty();
}

void TImServer::pumpOffline(TSession& s)
{
  auto& d = s.offline;
  while (d.running && d.inFlight < d.window && (d.inFlight == 0 || d.inFlightBytes < kOfflineWindowBytes) &&
         (!d.waiting.empty() || loadOffline(s))) {
    TOfflineItem item = std::move(d.waiting.front());
    d.waiting.pop_front();
    if (!m_out.sendImTracked) {
      send(s, item.packet);
      offlineDone(s.user, item);
      continue;
    }
    if (!sendItem(s, item)) {
      // The channel refuses: everything stays stored for a later request or sign-in.
      d.waiting.push_front(std::move(item));
      d.running = false;
    }
  }
  if (d.running && d.inFlight == 0 && d.waiting.empty())
    d.running = false;  // all delivered
}

void TImServer::onDelivered(quint64 tag, bool delivered)
{
  const auto it = m_inFlight.find(tag);
  if (it == m_inFlight.end())
    return;
  const std::unique_ptr<TInFlight> f = std::move(it->second);
  m_inFlight.erase(it);
  // An acknowledgement counts even when its session has ended since: the client has the item.
  if (delivered)
    offlineDone(f->user, f->item);
  TSession* s = live(f->user);
  if (!s || s->serial != f->serial)
    return;
  auto& d = s->offline;
  --d.inFlight;
  d.inFlightBytes -= f->item.packet.size();
  if (delivered) {
    d.lastHeard = m_clock();
    if (++d.acked >= d.window) {
      d.acked = 0;
      d.window = std::min(d.window + 1, kOfflineWindow);
    }
  } else {
    d.window = std::max(d.window / 2, 1);
    d.acked = 0;
    const bool silent = m_clock() - d.lastHeard > kOfflineSilenceMs;
    // A message passed on outside a delivery goes again while its receiver answers; once it is silent the message
    // waits for the next sign-in.
    if (f->item.kind == TOfflineItem::Passed && !d.running && !silent && sendItem(*s, f->item))
      return;
    d.waiting.push_front(f->item);
    if (d.running && silent) {
      DebugMsg(QStringLiteral("offline delivery to %1 paused: it does not answer").arg(s->user.value));
      d.running = false;
    }
  }
  pumpOffline(*s);
}

void TImServer::offlineDone(TUserNo receiver, const TOfflineItem& item)
{
  switch (item.kind) {
  case TOfflineItem::Message: m_store.deleteOffline(item.id); break;
  case TOfflineItem::Request: m_store.markRequestDelivered(item.other, receiver); break;
  case TOfflineItem::Notice: m_store.deleteNotice(item.id); break;
  case TOfflineItem::Passed:
    // Deleted with the next write the server makes anyway: a row left by a crash before that only sends the
    // message again, which the client takes once.
    m_passedDone.push_back(item.id);
    if (m_passedDone.size() >= kPassedDoneBatch)
      dropPassedRows();
    break;
  }
}

void TImServer::doGetEmotionList(TSession& s, TCmdHeadOnly&)
{
  TAnsEmotionList ans;
  for (const TEmotion& e : m_store.emotions())
    ans.Emotions.append({e.id, e.name});
  send(s, ans.Write());
}

void TImServer::doGetEmotion3DList(TSession& s, TCmdHeadOnly&)
{
  TAnsEmotion3DList ans;
  for (const TEmotion3D& e : m_store.emotions3D())
    ans.Emotions.append({e.id, e.price});
  send(s, ans.Write());
}

void TImServer::doMagicEmotion(TSession& s, TCmdMagicEmotion& cmd)
{
  const bool multi = cmd.Code == TCmdCode::CmdMultiMagicEmotion;
  qint32 result = MagicSent;
  const auto magic = m_store.magicEmotion(cmd.MagicNo);
  TSession* r = live(cmd.Receiver);
  if (!magic)
    result = MagicUnknown;
  else if (!r || r == &s)
    result = MagicNotOnline;
  else if (!m_store.charge(s.user, magic->price))
    result = MagicNoMoney;
  if (result == MagicSent) {
    if (multi) {
      TCmdMultiMagicEmotionArrive arrive;
      arrive.Sender = s.user;
      arrive.ChatId = cmd.ChatId;
      arrive.NickName = s.nick;
      arrive.MagicNo = magic->number;
      arrive.MagicName = magic->name;
      send(*r, arrive.Write());
    } else {
      TCmdMagicEmotion fwd = cmd;
      fwd.Head = THeadFields{};
      fwd.Head.UserID = s.user;
      fwd.NickName = s.nick;
      fwd.MagicName = magic->name;
      send(*r, fwd.Write());
    }
  }
  if (multi) {
    TMultiMagicEmotionResult ans;
    ans.Result = result;
    ans.ChatId = cmd.ChatId;
    ans.MemberName = cmd.ReceiverName;
    send(s, ans.Write());
  } else {
    TAnsMagicEmotion ans;
    ans.Result = result;
    ans.Receiver = cmd.Receiver;
    ans.ReceiverName = cmd.ReceiverName;
    send(s, ans.Write());
  }
}

// ------------------------------------------------------------------------------------------------ crowds

void TImServer::doCreateCrowd(TSession& s, TCmdCreateCrowd& cmd)
{
  if (cmd.CrowdName.trimmed().isEmpty())
    return;
  const QList<TCrowd> crowds = m_store.crowdsOf(s.user);
  const auto owned = std::count_if(crowds.begin(), crowds.end(), [&](const TCrowd& c) { return c.owner == s.user; });
  if (owned >= m_options.crowdsPerUser) {
    DebugMsg(QStringLiteral("crowd not created for ") + s.user.Key() + QStringLiteral(": owns ") +
             QString::number(owned) + QStringLiteral(" already"));
    return;
  }
  const auto crowd = m_store.createCrowd(s.user, cmd.CrowdName, cmd.Description);
  if (!crowd)
    return;
  TAnsCreateCrowd ans;
  ans.Window = cmd.Window;
  ans.CrowdID = crowd->id;
  ans.CrowdName = crowd->name;
  ans.Description = crowd->description;
  send(s, ans.Write());
}

void TImServer::doCrowdMember(TSession& s, TCmdCrowdMember& cmd)
{
  if (cmd.Code == TCmdCode::CmdExitCrowd && cmd.Member != s.user) {  // one leaves a crowd only oneself
    refuseClaim(s, CodeOf(TCmdCode::CmdExitCrowd));
    return;
  }
  TAnsCrowdMember ans;
  ans.Window = cmd.Window;
  ans.CrowdID = cmd.CrowdID;
  ans.Member = cmd.Member;
  ans.Result = 1;
  const auto crowd = m_store.crowd(cmd.CrowdID);
  const TUserNo m = cmd.Member;
  const bool isOwner = crowd && crowd->owner == s.user;
  const bool isAdmin = crowd && crowd->admins.contains(s.user);
  const bool isMember = crowd && crowd->members.contains(m);
  const bool memberIsAdmin = crowd && crowd->admins.contains(m);
  switch (cmd.Code) {
  case TCmdCode::CmdAddCrowdAdmin:
    ans.Code = TCmdCode::AnsAddCrowdAdmin;
    if (isOwner && isMember && m != crowd->owner && !memberIsAdmin && crowd->admins.size() < kCrowdAdminLimit &&
        m_store.setCrowdAdmin(crowd->id, m, true))
      ans.Result = 0;
    break;
  case TCmdCode::CmdDelCrowdAdmin:
    ans.Code = TCmdCode::AnsDelCrowdAdmin;
    if (isOwner && memberIsAdmin && m_store.setCrowdAdmin(crowd->id, m, false))
      ans.Result = 0;
    break;
  case TCmdCode::CmdAddCrowdUser:
    ans.Code = TCmdCode::AnsAddCrowdUser;
    // As for a friend's messages: one is put in a crowd only by a user one lists as a friend.
    if ((isOwner || isAdmin) && !isMember && crowd->members.size() < kCrowdMemberLimit && m_store.exists(m) &&
        listsAsFriend(m, s.user) && m_store.addCrowdMember(crowd->id, m)) {
      ans.Result = 0;
      // A new member who is signed in learns of the crowd at once.
      if (TSession* ms = live(m))
        if (const auto updated = m_store.crowd(crowd->id))
          send(*ms, TAnsCrowdList{CrowdRecOf(*updated)}.Write());
    }
    break;
  case TCmdCode::CmdDelCrowdUser:
    ans.Code = TCmdCode::AnsDelCrowdUser;
    // The owner may remove anybody but himself; an administrator only ordinary members.
    if (isMember && m != crowd->owner && (isOwner || (isAdmin && !memberIsAdmin)) &&
        m_store.removeCrowdMember(crowd->id, m)) {
      ans.Result = 0;
      if (TSession* ms = live(m)) {
        TAnsCrowdMember gone;
        gone.Code = TCmdCode::AnsExitCrowd;
        gone.CrowdID = crowd->id;
        gone.Result = 0;
        send(*ms, gone.Write());
      }
    }
    break;
  case TCmdCode::CmdExitCrowd:
    ans = TAnsCrowdMember{};
    ans.Code = TCmdCode::AnsExitCrowd;
    ans.CrowdID = cmd.CrowdID;
    ans.Result = 1;
    if (crowd && crowd->members.contains(s.user) && crowd->owner != s.user &&
        m_store.removeCrowdMember(crowd->id, s.user))
      ans.Result = 0;
    break;
  default: return;
  }
  send(s, ans.Write());
}

void TImServer::doModifyCrowd(TSession& s, TCmdModifyCrowd& cmd)
{
  TAnsModifyCrowd ans;
  ans.Window = cmd.Window;
  ans.Value = -1;
  const auto crowd = m_store.crowd(cmd.CrowdID);
  if (crowd && crowd->owner == s.user && !cmd.CrowdName.trimmed().isEmpty() &&
      m_store.modifyCrowd(crowd->id, cmd.CrowdName, cmd.Description))
    ans.Value = 0;
  send(s, ans.Write());
  // Members who are signed in learn of the new name and description.
  if (ans.Value == 0)
    if (const auto renamed = m_store.crowd(cmd.CrowdID)) {
      const QByteArray packet = TAnsCrowdList{CrowdRecOf(*renamed)}.Write();
      for (TUserNo member : renamed->members)
        if (member != s.user)
          if (TSession* r = live(member))
            send(*r, packet);
    }
}

void TImServer::doGetCrowdList(TSession& s, TCmdHeadOnly&)
{
  for (const TCrowd& c : m_store.crowdsOf(s.user))
    send(s, TAnsCrowdList{CrowdRecOf(c)}.Write());
}

void TImServer::doCrowdChat(TSession& s, TCmdCrowdChat& cmd)
{
  const auto crowd = m_store.crowd(cmd.CrowdID);
  if (!crowd || !crowd->members.contains(s.user) || !withinLimit(s, cmd.Html, CodeOf(TCmdCode::CmdCrowdChat)))
    return;
  if (m_options.crowdMessagesPerSecond > 0) {
    const qint64 now = m_clock();
    const double burst = std::max(1, m_options.crowdMessageBurst);
    s.crowdTokens =
        std::min(burst, s.crowdTokens + double(now - s.crowdRefilled) * m_options.crowdMessagesPerSecond / 1000.0);
    s.crowdRefilled = now;
    if (s.crowdTokens < 1)
      return;  // over the sender's rate: dropped
    s.crowdTokens -= 1;
  }
  TCmdCrowdChat& m = cmd;
  m.Head = THeadFields{};
  m.Head.UserID = s.user;
  m.NickName = s.nick;
  const QByteArray packet = m.Write();
  for (TUserNo member : crowd->members)
    if (member != s.user)
      if (TSession* r = live(member))
        passOn(*r, packet);
}

// ------------------------------------------------------------------------------------------------ multi-person chat

void TImServer::doMultiChat(TSession& s, TCmdMultiChat& cmd)
{
  if (cmd.Head.SessionID != s.sid) {  // the multi-person message carries its session id in the body
    refuseClaim(s, CodeOf(TCmdCode::CmdMultiChat));
    return;
  }
  if (!withinLimit(s, cmd.Html, CodeOf(TCmdCode::CmdMultiChat)))
    return;
  if (TSession* r = live(cmd.Receiver); r && mayMessage(s, cmd.Receiver)) {
    TCmdMultiChat& m = cmd;
    m.Head = THeadFields{};
    m.Head.UserID = s.user;
    m.NickName = s.nick;
    passOn(*r, m.Write());
  }
}

void TImServer::doMultiChatJoin(TSession&, TCmdMultiChatJoin& cmd)
{
  if (TSession* r = live(cmd.Receiver)) {
    TCmdMultiChatJoin& m = cmd;
    m.Head = THeadFields{};
    m.Member = PeerSafeCopy(m.Member);
    m.Member.NetAddr = 0;
    m.Member.NetPort = 0;
    m.Member.AltAddr = 0;
    m.Member.AltPort = 0;
    send(*r, m.Write());
  }
}

void TImServer::doMultiChatQuit(TSession&, TCmdMultiChatQuit& cmd)
{
  if (TSession* r = live(cmd.Receiver)) {
    TCmdMultiChatQuit& m = cmd;
    m.Head = THeadFields{};
    send(*r, m.Write());
  }
}

// ------------------------------------------------------------------------------------------------ rooms

void TImServer::doGetRoomList(TSession& s, TCmdHeadOnly&)
{
  TAnsRoomList ans;
  ans.Code = TCmdCode::AnsRoomList;
  for (const TRoom& r : m_store.rooms()) {
    ans.Rooms.append({r.classKey, r.number.value, r.name});
    if (ans.Rooms.size() == kRoomsPerPacket) {
      send(s, ans.Write());
      ans.Rooms.clear();
    }
  }
  if (!ans.Rooms.isEmpty())
    send(s, ans.Write());
}

void TImServer::doGetFavoriteRooms(TSession& s, TCmdHeadOnly&)
{
  TAnsRoomList ans;
  ans.Code = TCmdCode::AnsFavoriteRooms;
  for (const TRoom& r : m_store.favouriteRooms(s.user))
    ans.Rooms.append({r.classKey, r.number.value, r.name});
  send(s, ans.Write());
}

void TImServer::doGetRoomClass(TSession& s, TCmdHeadOnly&)
{
  TAnsRoomClass ans;
  for (const TRoomClass& c : m_store.roomClasses())
    ans.Classes.append({c.key, c.name});
  send(s, ans.Write());
}

void TImServer::doInviteToRoom(TSession& s, TCmdInviteToRoom& cmd)
{
  if (TSession* r = live(cmd.Friend)) {
    TCmdInviteToRoom& m = cmd;
    m.Head = THeadFields{};
    m.Head.UserID = s.user;
    m.NickName = s.nick;
    send(*r, m.Write());
  }
}

// ------------------------------------------------------------------------------------------------ media relay

void TImServer::doGetTransAddr(TSession& s, TCmdHeadOnly&)
{
  // One shared relay endpoint serves every user; without one configured there is no answer (the client's call
  // timer gives up on its own).
  if (m_options.mediaPort == 0)
    return;
  TAnsTransAddr ans;
  ans.User = s.user;
  ans.RelayAddr = m_serverIp;
  ans.RelayPort = m_options.mediaPort;
  send(s, ans.Write());
}

void TImServer::doFreeTransAddr(TSession&, TCmdHeadOnly&) {}

bool TImServer::signedInFrom(TUserNo user, qint32 ip) const
{
  const TSession* s = live(user);
  return s && s->ip == ip;
}

// ------------------------------------------------------------------------------------------------ signalling

template <class T>
void TImServer::forwardSignalling(TSession& s, T& m, qint32 code)
{
  const TSignalRoute route = RouteOf(m);
  if (route.sender && *route.sender != s.user) {
    refuseClaim(s, code);
    return;
  }
  TSession* target = live(route.receiver);
  if (!target)
    return;  // no error path exists for these: an offline receiver is simply not reached
  // Written again by the shared writer, under the same code and at the command's fixed length: the verified
  // sender and the stored nick, none of the sender's session values.
  if constexpr (requires { m.Head; }) {
    m.Head = THeadFields{};
    m.Head.UserID = s.user;
  }
  if constexpr (requires { m.NickName; })
    m.NickName = s.nick;
  send(*target, m.Write());
  if (m_grants)
    m_grants->carried(s.user, route.receiver, m);
}

bool TImServer::notifyRegistered(TUserNo asker, const QString& ticket, TUserNo number, const QString& password,
                                 const QString& nick)
{
  const TSession* s = live(asker);
  if (!s || ticket.compare(RegisterTicket(s->sid, s->netKey), Qt::CaseInsensitive) != 0)
    return false;
  send(*s, TCmdRegisterNotify{number, password, nick}.Write());
  return true;
}

}  // namespace zav::server

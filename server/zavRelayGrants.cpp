/*
 * Records, under one mutex, what the IM server has seen: each user's live session and relay
 * ticket, and three sets of user pairs for pending offers, accepted links and invitations to
 * watch. The carried() overloads turn relayed commands into offered, answered and invited calls,
 * while proves, linked and mayWatch answer the relay's checks. Each pair entry counts against a
 * holder, and a holder at kMaxPerUser loses its oldest entry. A session's end drops every pair
 * naming its user.
 */
#include "zavRelayGrants.h"

#include "uPackMedia.h"
#include "uPackSession.h"

#include <QMessageAuthenticationCode>
#include <QtEndian>

#include <openssl/crypto.h>

namespace zav::server {

namespace {

// Puts the smaller number first, so (a, b) and (b, a) are one key and a link works in both
// directions.
std::pair<qint32, qint32> Unordered(TUserNo a, TUserNo b)
{
  return a.value < b.value ? std::pair{a.value, b.value} : std::pair{b.value, a.value};
}

}  // namespace

void TRelayGrants::sessionStarted(TUserNo user, TSessionId session, qint32 netKey)
{
  const std::lock_guard g(m_lock);
  m_live[user.value] = TLive{session, RelayTicket(session, netKey, user)};
}

void TRelayGrants::sessionEnded(TUserNo user, TSessionId session)
{
  const std::lock_guard g(m_lock);
  const auto live = m_live.find(user.value);
  // An end reported by an older session after the user signed in again is ignored, so the newer
  // session's ticket stays valid.
  if (live == m_live.end() || live->second.session != session) {
    return;
  }
  m_live.erase(live);
  for (TSet* set : {&m_offers, &m_links, &m_invitations}) {
    for (auto it = set->begin(); it != set->end();) {
      // The next position is taken first because erase invalidates the current iterator.
      const auto next = std::next(it);
      if (it->first.first == user.value || it->first.second == user.value) {
        erase(*set, it);
      }
      it = next;
    }
  }
}

void TRelayGrants::erase(TSet& set, TSet::iterator it)
{
  // Releases one of the holder's entries and removes the holder's count once it reaches zero.
  if (auto h = m_held.find(it->second.holder); h != m_held.end() && --h->second <= 0) {
    m_held.erase(h);
  }
  set.erase(it);
}

void TRelayGrants::add(TSet& set, TPair pair, qint32 holder)
{
  // A repeated pair becomes the newest by order and waits for one more answer; the holder's count
  // does not change.
  if (auto it = set.find(pair); it != set.end()) {
    it->second.order = ++m_order;
    ++it->second.open;
    return;
  }
  // The search covers all three sets by the global order counter, so the holder's single oldest
  // entry is evicted.
  if (m_held[holder] >= kMaxPerUser) {
    // The holder's oldest entry, in whichever set it is, gives way.
    TSet* oldestSet = nullptr;
    TSet::iterator oldest;
    for (TSet* s : {&m_offers, &m_links, &m_invitations}) {
      for (auto it = s->begin(); it != s->end(); ++it) {
        if (it->second.holder == holder && (!oldestSet || it->second.order < oldest->second.order)) {
          oldestSet = s;
          oldest = it;
        }
      }
    }
    if (oldestSet) {
      erase(*oldestSet, oldest);
    }
  }
  set.emplace(pair, TEntry{++m_order, holder});
  ++m_held[holder];
}

void TRelayGrants::offered(TUserNo from, TUserNo to)
{
  const std::lock_guard g(m_lock);
  if (from != to && m_live.contains(from.value)) {
    add(m_offers, {from.value, to.value}, from.value);
  }
}

void TRelayGrants::answered(TUserNo from, TUserNo to, bool accept)
{
  const std::lock_guard g(m_lock);
  // The answer goes from the offer's receiver back to the one who offered.
  const auto offer = m_offers.find({to.value, from.value});
  if (offer == m_offers.end()) {
    return;
  }
  // Each offer of the pair waits for its own answer: refusing one leaves the others open.
  if (--offer->second.open <= 0) {
    erase(m_offers, offer);
  }
  if (accept) {
    // The accepting side holds the link and is charged for it.
    add(m_links, Unordered(from, to), to.value);
  }
}

void TRelayGrants::invited(TUserNo owner, TUserNo viewer)
{
  const std::lock_guard g(m_lock);
  if (owner != viewer && m_live.contains(owner.value)) {
    add(m_invitations, {owner.value, viewer.value}, owner.value);
  }
}

void TRelayGrants::carried(TUserNo from, TUserNo to, const TCmdFileRequest&)
{
  offered(from, to);
}
void TRelayGrants::carried(TUserNo from, TUserNo to, const TCmdFileAnswer& m)
{
  answered(from, to, m.Accept);
}
void TRelayGrants::carried(TUserNo from, TUserNo to, const TCmdReostRequest&)
{
  offered(from, to);
}
void TRelayGrants::carried(TUserNo from, TUserNo to, const TCmdReostResponse& m)
{
  answered(from, to, m.Accept);
}
void TRelayGrants::carried(TUserNo from, TUserNo to, const TCmdVideoRequest&)
{
  invited(from, to);
}
void TRelayGrants::carried(TUserNo from, TUserNo to, const TCmdVideoResponse& m)
{
  // Only an accepted video answer invites anyone; then the answerer invites the requester to
  // watch.
  if (m.Accept) {
    invited(from, to);
  }
}
void TRelayGrants::carried(TUserNo from, TUserNo to, const TCmdPeerAddress&)
{
  invited(from, to);
}

bool TRelayGrants::proves(TUserNo user, QByteArrayView ticket) const
{
  const std::lock_guard g(m_lock);
  const auto it = m_live.find(user.value);
  if (it == m_live.end()) {
    return false;
  }
  const QByteArray& own = it->second.ticket;
  // Compares lengths first, then the bytes in constant time, so timing does not reveal how much of
  // a ticket matched.
  return ticket.size() == own.size() && CRYPTO_memcmp(ticket.data(), own.constData(), size_t(own.size())) == 0;
}

bool TRelayGrants::linked(TUserNo a, TUserNo b) const
{
  const std::lock_guard g(m_lock);
  return a != b && m_links.contains(Unordered(a, b));
}

bool TRelayGrants::mayWatch(TUserNo viewer, TUserNo owner) const
{
  const std::lock_guard g(m_lock);
  // A user may always watch itself while its session is live. Any other viewer needs an invitation
  // from the owner.
  return viewer == owner ? m_live.contains(owner.value) : m_invitations.contains({owner.value, viewer.value});
}

QByteArray SourceCookie(const QByteArray& secret, qint32 ip, quint16 port, TUserNo first, TUserNo second, int size)
{
  // The 14-byte message packs the address (4 bytes), the port (2) and both users (4 each)
  // little-endian, so the cookie is the same on any host.
  char message[14];
  qToLittleEndian(ip, message);
  qToLittleEndian(port, message + 4);
  qToLittleEndian(first.value, message + 6);
  qToLittleEndian(second.value, message + 10);
  // HMAC-SHA256 truncated to size bytes. The same inputs always give the same cookie, so the relay
  // can recompute it rather than store it.
  return QMessageAuthenticationCode::hash(QByteArray(message, sizeof message), secret, QCryptographicHash::Sha256)
      .left(size);
}

}  // namespace zav::server

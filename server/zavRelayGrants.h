// What the IM server tells the relays: which session holds each signed-in user (so that a relay can check the
// ticket a client shows for that user), which pairs of users agreed to a peer link (an offer and an accepting
// answer the IM server carried between them), and whose media stream each user was invited to watch (a call or a
// multi-person chat invitation the IM server carried).  A user number alone proves nothing to a relay.
//
// Everything a session was granted ends with the session.  Written on the IM server's thread, read on the relays'
// threads: every call takes the lock.
#pragma once

#include "zavChatCommand.h"

#include <QByteArray>
#include <QByteArrayView>

#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

struct TCmdFileRequest;
struct TCmdFileAnswer;
struct TCmdReostRequest;
struct TCmdReostResponse;
struct TCmdVideoRequest;
struct TCmdVideoResponse;
struct TCmdPeerAddress;

namespace zav::server {

class TRelayGrants {
public:
  // Offers waiting for an answer and invitations kept, per user that made them; the oldest give way.
  static constexpr int kMaxPerUser = 256;

  // IM server thread.
  void sessionStarted(TUserNo user, TSessionId session, qint32 netKey);
  // Only the session that holds the user now ends its grants; an older one's end changes nothing.
  void sessionEnded(TUserNo user, TSessionId session);
  // A signalling command the IM server carried from one signed-in user to another.  Offers (a file, the desktop)
  // wait for their answer; an accepting answer links the two users; a call or chat invitation, or an accepting
  // answer to one, lets its receiver watch its sender's stream.
  void carried(TUserNo from, TUserNo to, const TCmdFileRequest&);
  void carried(TUserNo from, TUserNo to, const TCmdFileAnswer&);
  void carried(TUserNo from, TUserNo to, const TCmdReostRequest&);
  void carried(TUserNo from, TUserNo to, const TCmdReostResponse&);
  void carried(TUserNo from, TUserNo to, const TCmdVideoRequest&);
  void carried(TUserNo from, TUserNo to, const TCmdVideoResponse&);
  void carried(TUserNo from, TUserNo to, const TCmdPeerAddress&);
  template <class T>
  void carried(TUserNo, TUserNo, const T&)
  {}

  // Relay threads.
  // Whether the ticket is the one of the session that holds the user now.
  bool proves(TUserNo user, QByteArrayView ticket) const;
  // Whether the two users agreed to a peer link (in either direction).
  bool linked(TUserNo a, TUserNo b) const;
  // Whether the viewer may watch the owner's stream (its own always).
  bool mayWatch(TUserNo viewer, TUserNo owner) const;

private:
  using TPair = std::pair<qint32, qint32>;
  struct TEntry {
    quint64 order = 0;
    qint32 holder = 0;  // the user it counts against
    int open = 1;       // offers: how many of the pair wait for their answer
  };
  using TSet = std::map<TPair, TEntry>;
  void offered(TUserNo from, TUserNo to);
  void answered(TUserNo from, TUserNo to, bool accept);
  void invited(TUserNo owner, TUserNo viewer);
  // Adds the pair to the set, counted against the holder; the holder's oldest entry gives way when it has no room.
  void add(TSet& set, TPair pair, qint32 holder);
  void erase(TSet& set, TSet::iterator it);

  mutable std::mutex m_lock;
  struct TLive {
    TSessionId session;
    QByteArray ticket;
  };
  std::unordered_map<qint32, TLive> m_live;  // user -> its live session
  TSet m_offers;                             // (offerer, receiver)
  TSet m_links;                              // (lower user, higher user)
  TSet m_invitations;                        // (owner, viewer)
  std::unordered_map<qint32, int> m_held;    // entries counted against each user
  quint64 m_order = 0;
};

// A relay's cookie for a source endpoint and two users (who registers, and for whom): the first bytes of a keyed
// digest under the relay's own secret, so that only a source that receives the relay's answers can show it.
QByteArray SourceCookie(const QByteArray& secret, qint32 ip, quint16 port, TUserNo first, TUserNo second, int size);

}  // namespace zav::server

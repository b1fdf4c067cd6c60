// The peer-link relay: clients' peer sockets register here, learn the public endpoint the relay sees them from,
// are introduced to each other for hole punching, and send their data through the relay until a direct path works.
//
// Clients send "zavio" + kind + body; the relay answers and forwards in the direct form (kind + body).
//   0xAB register   names the user, the peer the socket is for and the user's relay ticket.  A registration whose
//                   ticket is not the one of the user's live session is dropped unanswered.  Otherwise the answer
//                   tells the source its public endpoint and brings a cookie made for that source; only a
//                   registration that brings the cookie back (a source that shows it receives) is recorded.
//   0xAC, 0xAE, 0xAF introduction, punch request and punch report: forwarded to a registration of the peer made for
//                   the sender (the one at the address of +8/+24 when there is one, else the newest), when they name
//                   the sender and its peer as registered
//   0x98, 0x99, 0xB7, 0xB8  file blocks, block requests, desktop data and control: forwarded to the endpoint of
//                   their forward fields when that endpoint is a registration of the peer made for the sender
//   0xE9 speed probe echoed to its source
// Nothing is forwarded between two users unless the IM server carried an offer and an accepting answer between
// them (TRelayGrants); nothing is forwarded from or to an unrecorded endpoint; the only thing sent to a source that
// has not shown it receives is the registration answer, which is shorter than the registration.  Each recorded
// source has a datagram budget per second; registrations expire when not renewed.
#pragma once

#include "uPackPeer.h"
#include "uPackUdp.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

class TUDP;

namespace zav::server {

class TRelayGrants;

class TTransRelay {
public:
  struct TLimits {
    int maxRegistrations = 100'000;      // in all
    int maxPerUser = 256;                // registered sockets of one user
    qint64 registrationTtlMs = 120'000;  // clients renew every 30 s
    int datagramsPerSecond = 20'000;     // per registered source, with a burst of one second's worth
  };
  struct TStats {
    quint64 answered = 0;   // registrations answered and probes echoed
    quint64 forwarded = 0;  // datagrams passed on
    quint64 dropped = 0;    // everything else
  };
  // ip in network order, port host order; the datagram in its direct form.
  using TSend = std::function<void(qint32 ip, quint16 port, QByteArrayView datagram)>;

  // The grants outlive the relay.
  TTransRelay(const TRelayGrants& grants, TSend send, TTickSource clock, TLimits limits);
  TTransRelay(const TRelayGrants& grants, TSend send, TTickSource clock = {})
      : TTransRelay(grants, std::move(send), std::move(clock), {})
  {}

  // One datagram as received; the relay answers or forwards through the send function.
  void onDatagram(qint32 ip, quint16 port, QByteArrayView datagram);
  // Drops expired registrations (also done by onDatagram now and then).
  void sweep();

  int registrations() const { return int(m_regs.size()); }
  const TStats& stats() const { return m_stats; }

private:
  struct TReg {
    TUserNo user;
    TUserNo peer;  // the user the socket is for
    qint64 lastSeen = 0;
    qint64 linkChecked = 0;  // when the grants last said the two are linked
    bool link = false;
    quint64 order = 0;  // registration order: the newest of a user is taken when no address names one
    double budget = 0;
    qint64 budgetTick = 0;
  };
  static quint64 KeyOf(qint32 ip, quint16 port) { return (quint64(quint32(ip)) << 16) | port; }

  void doRegister(qint32 ip, quint16 port, QByteArrayView direct);
  void forwardToUser(TReg& from, quint64 fromKey, QByteArrayView direct, TUserNo peer, TUserNo own,
                     const TPeerEndpoint& hint, qint64 now);
  bool spend(TReg& reg, qint64 now);
  // Whether the registration's user and its peer are linked now (a yes is asked of the grants again after a second).
  bool linked(TReg& reg, qint64 now);
  void drop() { ++m_stats.dropped; }
  void remove(quint64 key);

  const TRelayGrants& m_grants;
  const QByteArray m_secret;  // keys the cookies
  TSend m_send;
  TTickSource m_clock;
  TLimits m_limits;
  std::unordered_map<quint64, TReg> m_regs;
  std::multimap<qint32, quint64> m_byUser;    // user number -> registration key
  std::unordered_map<qint32, int> m_perUser;  // user -> registrations
  quint64 m_order = 0;
  qint64 m_lastSweep = 0;
  TStats m_stats;
};

// The relay on its own UDP socket.  Datagrams are handled on the socket's receive thread, which is the only thread
// that touches the relay after start().
class TTransRelayNet {
public:
  TTransRelayNet();
  ~TTransRelayNet();

  // Binds address:port (every address when the address is null); false with the reason when it cannot.  The
  // grants outlive the relay.
  bool start(const TRelayGrants& grants, const QHostAddress& address, quint16 port, QString* error,
             TTransRelay::TLimits limits = TTransRelay::TLimits{});
  quint16 port() const;

private:
  std::unique_ptr<TUDP> m_udp;
  std::unique_ptr<TTransRelay> m_relay;
};

// The dotted IPv4 text as an address in network order; nullopt for anything else (names are not resolved).
std::optional<qint32> ParseDottedIPv4(const QString& text);

}  // namespace zav::server

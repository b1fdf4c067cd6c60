// The peer-link relay: clients' peer sockets register here, learn the public endpoint the relay sees them from,
// are introduced to each other for hole punching, and send their data through the relay until a direct path works.
//
// Clients send "zavio" + kind + body; the relay answers and forwards in the direct form (kind + body).
//   0xAB register   recorded under its source endpoint, answered to the source with that endpoint filled in
//   0xAC, 0xAE, 0xAF introduction, punch request and punch report: forwarded to the peer user named at +0 (its
//                   registration at the address of +8/+24 when there is one, else its newest), when the source is
//                   registered as the user named at +4
//   0x98, 0x99, 0xB7, 0xB8  file blocks, block requests, desktop data and control: forwarded to the endpoint of
//                   their forward fields when that endpoint is registered
//   0xE9 speed probe echoed to its source
// Nothing is forwarded from an unregistered source or to an unregistered endpoint, nothing sent is longer than
// what came in, and each registered source has a datagram budget per second; registrations expire when not renewed.
#pragma once

#include "uPackPeer.h"
#include "uPackUdp.h"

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

class TTransRelay {
public:
  struct TLimits {
    int maxRegistrations = 100'000;      // in all
    int maxPerAddress = 256;             // registered sockets behind one IP address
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

  TTransRelay(TSend send, TTickSource clock, TLimits limits);
  explicit TTransRelay(TSend send, TTickSource clock = {}) : TTransRelay(std::move(send), std::move(clock), {}) {}

  // One datagram as received; the relay answers or forwards through the send function.
  void onDatagram(qint32 ip, quint16 port, QByteArrayView datagram);
  // Drops expired registrations (also done by onDatagram now and then).
  void sweep();

  int registrations() const { return int(m_regs.size()); }
  const TStats& stats() const { return m_stats; }

private:
  struct TReg {
    TUserNo user;
    qint64 lastSeen = 0;
    quint64 order = 0;  // registration order: the newest of a user is taken when no address names one
    double budget = 0;
    qint64 budgetTick = 0;
  };
  static quint64 KeyOf(qint32 ip, quint16 port) { return (quint64(quint32(ip)) << 16) | port; }

  void doRegister(qint32 ip, quint16 port, QByteArrayView direct);
  void forwardToUser(const TReg& from, quint64 fromKey, QByteArrayView direct, TUserNo peer, TUserNo own,
                     const TPeerEndpoint& hint);
  bool spend(TReg& reg, qint64 now);
  void drop() { ++m_stats.dropped; }
  void remove(quint64 key);

  TSend m_send;
  TTickSource m_clock;
  TLimits m_limits;
  std::unordered_map<quint64, TReg> m_regs;
  std::multimap<qint32, quint64> m_byUser;    // user number -> registration key
  std::unordered_map<qint32, int> m_perAddr;  // source IP -> registrations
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

  // Binds address:port (every address when the address is null); false with the reason when it cannot.
  bool start(const QHostAddress& address, quint16 port, QString* error,
             TTransRelay::TLimits limits = TTransRelay::TLimits{});
  quint16 port() const;

private:
  std::unique_ptr<TUDP> m_udp;
  std::unique_ptr<TTransRelay> m_relay;
};

// The dotted IPv4 text as an address in network order; nullopt for anything else (names are not resolved).
std::optional<qint32> ParseDottedIPv4(const QString& text);

}  // namespace zav::server

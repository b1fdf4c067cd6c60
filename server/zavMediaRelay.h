// The media relay: senders log in and push their media datagrams on numbered channels, viewers log in with the
// number of the user they watch and subscribe to channels; every datagram is forwarded unchanged to the
// subscribers of its sender whose mask holds its channel, and kept in a 200-slot ring per sender and channel to
// answer resend requests.
//
// Checks: a sender login is accepted only for a user signed in at the IM server from the same address; media
// from any address other than a logged-in sender is dropped; a resend request is answered only to a subscriber of
// that channel, and each subscriber draws at most twice the bytes it was sent as resends, so no request makes
// the relay send more than the subscription itself allows (no amplification towards a forged address).
// One thread; TMediaRelayNet puts it on a socket.
#pragma once

#include "uPackMedia.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class QUdpSocket;

namespace zav::server {

class TMediaRelay {
public:
  struct TOptions {
    qint32 mediaAddr = 0;  // the endpoint viewers are sent to (network order): this relay
    quint16 mediaPort = 0;
    qint64 senderTimeoutMs = 60'000;
    qint64 subscriptionTimeoutMs = 90'000;
    int ringSlots = 200;
    int slotSize = 2048;
    int maxSubscriptions = 4096;  // in all
    int maxSubscriptionsPerSource = 16;
    // A viewer login draws a 218-byte answer for 33 bytes: answers per source address are limited to a burst
    // and a steady rate, so a forged source cannot turn the relay on a victim.
    int loginBurst = 30;
    int loginsPerSecond = 3;
  };
  using TSend = std::function<void(qint32 ip, quint16 port, const char* data, int len)>;
  // Whether the user is signed in at the IM server from this address.
  using TSenderCheck = std::function<bool(TUserNo user, qint32 ip)>;
  using TClock = std::function<qint64()>;

  TMediaRelay(TOptions options, TSend send, TSenderCheck check, TClock clock);
  ~TMediaRelay();

  void onDatagram(qint32 ip, quint16 port, const char* data, int len);
  // Forgets silent senders, senders no longer signed in, and expired subscriptions.
  void sweep();

  int senderCount() const { return int(m_senders.size()); }
  int subscriptionCount() const;
  qint64 droppedCount() const { return m_dropped; }

private:
  struct TRing;
  struct TSender;
  struct TSubscription;

  void doSendLogin(qint32 ip, quint16 port, const TCmdTransLogin& login);
  void doRecvLogin(qint32 ip, quint16 port);
  void doSubscribe(qint32 ip, quint16 port, const TCmdTransSubscribe& sub);
  void doLeave(qint32 ip, quint16 port, TUserNo user);
  void doMedia(qint32 ip, quint16 port, const char* data, int len, const TMediaPackHead& head);
  void doResend(qint32 ip, quint16 port, const TResendRequest& req);
  void dropSender(TUserNo user);
  bool loginAllowed(qint32 ip);

  TOptions m_opt;
  TSend m_send;
  TSenderCheck m_check;
  TClock m_clock;
  std::unordered_map<quint64, TUserNo> m_senderByAddr;
  std::unordered_map<qint32, std::unique_ptr<TSender>> m_senders;          // by user
  std::unordered_map<qint32, std::vector<TSubscription>> m_subscriptions;  // by watched user
  std::unordered_map<quint64, TUserNo> m_watchedBy;                        // source -> user it watches last
  std::unordered_map<quint64, int> m_perSource;
  struct TBucket {
    double tokens = 0;
    qint64 last = 0;
  };
  std::unordered_map<qint32, TBucket> m_loginBuckets;  // by source address
  int m_subscriptionTotal = 0;
  qint64 m_dropped = 0;
};

// The relay on a UDP socket of the server's address, swept every few seconds.
class TMediaRelayNet : public QObject {
  Q_OBJECT
public:
  TMediaRelayNet(const QHostAddress& address, quint16 port, TMediaRelay::TSenderCheck check, QObject* parent = nullptr);
  ~TMediaRelayNet() override;

  bool start(QString* error);
  quint16 port() const;
  TMediaRelay& relay() { return *m_relay; }

private:
  void readPending();

  QHostAddress m_address;
  quint16 m_port;
  std::unique_ptr<QUdpSocket> m_socket;
  std::unique_ptr<TMediaRelay> m_relay;
  TMediaRelay::TSenderCheck m_check;
  QTimer m_sweep;
};

}  // namespace zav::server

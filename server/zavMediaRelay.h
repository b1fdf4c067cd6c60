// The media relay: senders log in and push their media datagrams on numbered channels, viewers log in with the
// number of the user they watch and subscribe to channels; every datagram is forwarded unchanged to the
// subscribers of its sender whose mask holds its channel, and kept in a 200-slot ring per sender and channel to
// answer resend requests.
//
// Checks (TRelayGrants holds what the IM server knows):
//   - a sender login must bring the relay ticket of the user's live session; a login with it takes the user's
//     sender slot over from any other address (the same session moved), no other login does;
//   - a viewer login and a subscription must bring the viewer's ticket, and the watched user must have invited the
//     viewer in a call or chat the IM server carried (or be the viewer itself);
//   - a subscription takes effect only once its source has shown it receives: the relay answers the first one with
//     a cookie made for that source, in a datagram as long as the subscription, and records the subscription that
//     brings the cookie back.  Logins are as long as their answers.  So a forged source draws at most the bytes
//     sent in its name;
//   - media from any address other than a logged-in sender is dropped; a resend request is answered only to a
//     recorded subscriber of that channel, and each draws at most twice the bytes it was sent as resends;
//   - subscriptions are limited per viewer (whose ticket a stranger does not have) and in all.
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

class TRelayGrants;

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
    int maxSubscriptionsPerViewer = 16;
    // Viewer logins answered per viewer: a burst and a steady rate.
    int loginBurst = 30;
    int loginsPerSecond = 3;
  };
  using TSend = std::function<void(qint32 ip, quint16 port, const char* data, int len)>;
  using TClock = std::function<qint64()>;

  // The grants outlive the relay.
  TMediaRelay(TOptions options, TSend send, const TRelayGrants& grants, TClock clock);
  ~TMediaRelay();

  void onDatagram(qint32 ip, quint16 port, const char* data, int len);
  // Forgets silent senders, senders and viewers no longer signed in or invited, and expired subscriptions.
  void sweep();

  int senderCount() const { return int(m_senders.size()); }
  int subscriptionCount() const;
  qint64 droppedCount() const { return m_dropped; }

private:
  struct TRing;
  struct TSender;
  struct TSubscription;

  void doSendLogin(qint32 ip, quint16 port, const TCmdTransLogin& login);
  void doRecvLogin(qint32 ip, quint16 port, const TCmdTransLogin& login);
  void doSubscribe(qint32 ip, quint16 port, const TCmdTransSubscribe& sub);
  void doLeave(qint32 ip, quint16 port, TUserNo user);
  void doMedia(qint32 ip, quint16 port, const char* data, int len, const TMediaPackHead& head);
  void doResend(qint32 ip, quint16 port, const TResendRequest& req);
  void dropSender(TUserNo user);
  bool loginAllowed(TUserNo viewer);

  TOptions m_opt;
  TSend m_send;
  const TRelayGrants& m_grants;
  const QByteArray m_secret;  // keys the cookies
  TClock m_clock;
  std::unordered_map<quint64, TUserNo> m_senderByAddr;
  std::unordered_map<qint32, std::unique_ptr<TSender>> m_senders;          // by user
  std::unordered_map<qint32, std::vector<TSubscription>> m_subscriptions;  // by watched user
  std::unordered_map<quint64, TUserNo> m_watchedBy;                        // source -> user it watches last
  std::unordered_map<qint32, int> m_perViewer;
  struct TBucket {
    double tokens = 0;
    qint64 last = 0;
  };
  std::unordered_map<qint32, TBucket> m_loginBuckets;  // by viewer
  int m_subscriptionTotal = 0;
  qint64 m_dropped = 0;
};

// The relay on a UDP socket of the server's address, swept every few seconds.
class TMediaRelayNet : public QObject {
  Q_OBJECT
public:
  // The grants outlive the relay.
  TMediaRelayNet(const QHostAddress& address, quint16 port, const TRelayGrants& grants, QObject* parent = nullptr);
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
  const TRelayGrants& m_grants;
  QTimer m_sweep;
};

}  // namespace zav::server

// The peer link: one UDP socket per file transfer (or desktop-viewing session) between the own client and one peer.
//
// It starts in relay mode, sending everything to the peer-link relay with the "zavio" tag and the peer's public
// endpoint in the forward fields.  Meanwhile both sides punch holes towards each other; once the relay reports
// that one of our punches arrived at the peer (PeerPunchReply), this socket sends straight to the address that
// punch went to.  There is no way back to relay mode.
//
// The registration names the peer and carries the user's relay ticket; the relay answers with a cookie for the
// source it saw, and the registration counts once it has been sent again with that cookie (the relay forwards
// nothing to a source that has not shown it receives).
//
// What is believed from whom:
//   - registration answers, introductions, punch requests, punch reports and probe echoes only from the relay
//     endpoint, and only when they name our user and our peer;
//   - an introduction only when it names the public endpoint the peer's signalling command gave; it changes no
//     endpoint;
//   - nothing is punched, and no punch answered, before StartPunch (the user accepted the offer);
//   - a punch only from one of the peer's announced endpoints;
//   - a punch report only switches to an address this socket punched itself;
//   - blocks, requests, data and control only from the relay or one of the peer's known endpoints.
//
// Threads: the socket lives on the thread that creates it (the main thread), which runs its timers.  Datagrams are
// handled on the socket's receive thread; OnBlock, OnRequest, OnPeerData and OnPeerControl are called there with
// data valid only during the call.  OnBlock gets only blocks whose data matches their digest, and SendBlock fills
// in the digest of the block it sends: the link digests the blocks of a batch together, in vector lanes.  The receive
// thread reads what has arrived in batches, and what its events send goes out together once the batch has been handled
// (one system call for many datagrams, and one buffer for a run of equal-sized datagrams to one address where the
// system can split it), so bulk traffic costs few wake-ups. OnRegistered, OnRegisterFailed, OnDirect and OnSpeed run on
// the main thread. The owner must not destroy the socket from inside one of its receive-thread events.
#pragma once

#include "uPackPeer.h"
#include "zavChatCommand.h"

#include <QObject>
#include <QTimer>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class TUDP;

class TMySocket : public QObject {
  Q_OBJECT

public:
  struct TPeriods {
    int registerIntervalMs = 100;
    int registerTries = 51;
    int keepAliveMs = 30'000;
    int speedMs = 1'000;
    int punchGapMs = 50;
    bool punch = true;  // false keeps the link on the relay (hole punching switched off)
  };

  // A peer link to the relay (relayAddr in network order) for the peer; nothing is sent or received before Open().
  TMySocket(TUserNo own, quint16 relayPort, qint32 relayAddr, TUserNo peer, TPeriods periods,
            QObject* parent = nullptr);
  TMySocket(TUserNo own, quint16 relayPort, qint32 relayAddr, TUserNo peer, QObject* parent = nullptr)
      : TMySocket(own, relayPort, relayAddr, peer, TPeriods{}, parent)
  {}
  ~TMySocket() override;
  // Main thread, once the events are set: opens an ephemeral UDP port and, when a peer is given, starts
  // registering with the relay.  Raises TUDPException when no socket can be opened.
  void Open();
  // Stops the timers and closes the socket, waiting for its receive thread: no receive-thread event runs after it
  // returns.  Not from inside such an event.
  void Close();

  // Main thread, before Open(): the user's relay ticket, shown in every registration.
  void SetTicket(const QByteArray& ticket);
  // The peer's endpoints from its signalling command (any thread).
  void SetPeerAddrs(const TPeerEndpoint& local, const TPeerEndpoint& publicAddr);
  // Main thread, once the user accepted the offer (or made it and it was accepted): introduces us to the peer
  // through the relay, punches the peer's known endpoints and asks the peer to punch back.  Before it, nothing is
  // punched.
  void StartPunch();

  // Handles one datagram as the receive thread does with what it reads, for a fuzzer or a test that plays the
  // network: only on a socket that was never opened (no receive thread runs).
  void Feed(qint32 ip, quint16 port, QByteArrayView data);

  // Any thread; in the current mode.  The forward fields, and a block's digest, are filled in here.
  void SendBlock(TPeerBlock block);
  void SendRequest(TPeerRequest request);
  void SendControl(TPeerHead head);

  bool Registered() const { return registered_.load(); }
  bool Direct() const { return direct_.load(); }
  TUserNo Own() const { return own_; }
  TUserNo Peer() const { return peer_; }
  TPeerEndpoint OwnLocal() const;
  TPeerEndpoint OwnPublic() const;
  TPeerEndpoint PeerDirect() const;
  quint16 LocalPort() const;

  struct TBatch;  // the receive thread's buffers and the datagrams its events queued

  // The text shown for a mean speed in bits per second ("175Kbps"); empty for 0.
  static QString SpeedText(qint64 bitsPerSecond);

  // Receive thread.
  std::function<void(const TPeerBlock&)> OnBlock;
  std::function<void(const TPeerRequest&)> OnRequest;
  std::function<void(const TPeerHead&)> OnPeerData;
  std::function<void(const TPeerHead&)> OnPeerControl;
  // Main thread.
  std::function<void()> OnRegistered;
  std::function<void()> OnRegisterFailed;
  std::function<void()> OnDirect;
  std::function<void(const QString&)> OnSpeed;

private:
  void DrainDatagrams();  // receive thread, on each readiness
  void FlushOutgoing();   // receive thread
  void DeliverBlocks();   // receive thread: the blocks read so far whose digests hold, to OnBlock
  void OnDatagram(qint32 ip, quint16 port, QByteArrayView data);  // receive thread, inside DrainDatagrams
  void HandleFromRelay(QByteArrayView data);
  void HandlePunch(qint32 ip, quint16 port, QByteArrayView data);
  void SendRegister();
  void RegisterTimerTimer();
  void KeepAliveTimerTimer();
  void SpeedTimerTimer();
  void Punch();  // main thread
  void SendToRelay(const QByteArray& direct);
  void SendRaw(qint32 ip, quint16 port, const QByteArray& datagram);
  void SendPeer(const QByteArray& direct);  // relay or direct, as the mode is
  bool IsPeerEndpoint(qint32 ip, quint16 port) const;

  const TUserNo own_;
  const TUserNo peer_;
  const qint32 relayIp_;
  const quint16 relayPort_;
  const TPeriods periods_;
  const quint32 creationTick_;
  std::unique_ptr<TUDP> udp_;
  std::unique_ptr<TBatch> batch_;  // receive thread only

  mutable std::mutex lock_;  // the endpoints below
  TPeerEndpoint ownLocal_;
  TPeerEndpoint ownPublic_;
  TPeerEndpoint peerLocal_;
  TPeerEndpoint peerPublic_;
  TPeerEndpoint peerDirect_;
  std::vector<TPeerEndpoint> punched_;
  QByteArray ticket_;
  QByteArray cookie_;  // the relay's, for our source
  std::array<qint64, 60> speedRing_{};
  int speedPos_ = 0;

  std::atomic<bool> registered_{false};
  std::atomic<bool> direct_{false};
  std::atomic<bool> punchAllowed_{false};
  int registerSent_ = 0;
  QTimer registerTimer_;
  QTimer keepAliveTimer_;
  QTimer speedTimer_;
};

// The IPv4 address this host uses towards the address (network order): what the system picks for a datagram
// there, else the first non-loopback interface address, else 127.0.0.1.
qint32 LocalAddressToward(qint32 ip, quint16 port);
// Strict dotted IPv4 (no names) in network order.
std::optional<qint32> PeerAddrToIp(const QString& dotted);

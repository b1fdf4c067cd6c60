// zavserver's media relay on the test network at 10.0.0.1:7000, on a clock the test moves, with the part of the IM
// server it relies on played by the test: who is signed in, and who invited whom to watch.
#pragma once

#include "FakeMediaNet.h"
#include "uPackMedia.h"
#include "uPackSession.h"
#include "zavMediaRelay.h"
#include "zavRelayClient.h"
#include "zavRelayGrants.h"

#include <functional>
#include <memory>

struct TRelayOnNet {
  static constexpr uint16_t Port = 7000;
  const int32_t IP = TFakeMediaNet::Host(1);
  zav::server::TRelayGrants Grants;
  std::unique_ptr<zav::server::TMediaRelay> Relay;

  TRelayOnNet(TFakeMediaNet& net, std::function<qint64()> clock)
  {
    zav::server::TMediaRelay::TOptions o;
    o.mediaAddr = IP;
    o.mediaPort = Port;
    Relay = std::make_unique<zav::server::TMediaRelay>(
        o, [&net, ip = IP](qint32 to, quint16 port, const char* d, int len) { net.Send(ip, Port, to, port, d, len); },
        Grants, std::move(clock));
    net.Attach(IP, Port, [r = Relay.get()](int32_t ip, uint16_t port, const char* d, int len) {
      r->onDatagram(ip, port, d, len);
    });
  }

  // Signs the user in (session id and net key from the seed); the session's relay ticket.
  QByteArray SignIn(TUserNo user, qint32 seed = 0)
  {
    Grants.sessionStarted(user, TSessionId(seed), seed);
    return RelayTicket(TSessionId(seed), seed, user);
  }
  // The owner invites the viewer to watch, as a call request carried by the IM server would (both signed in first
  // when they are not); the viewer's proof.
  TRelayProof Invite(TUserNo owner, TUserNo viewer)
  {
    if (!Grants.proves(owner, RelayTicket(TSessionId(0), 0, owner)))
      SignIn(owner);
    const QByteArray ticket = SignIn(viewer);
    TCmdVideoRequest call;
    call.Sender = owner;
    call.Receiver = viewer;
    Grants.carried(owner, viewer, call);
    return {viewer, ticket};
  }
};

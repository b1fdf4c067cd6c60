// Two transfer lists in one process: each one's signalling reaches the other a moment later, as the IM server would
// forward it, and their peer links use a relay on loopback.  Shared by the tests and the benchmark.
#pragma once

#include "TransmitFileUnit.h"
#include "uCrypt.h"

#include <QTimer>

#include <functional>
#include <memory>

// What the IM server would see of a packet it carries from one user (the relays learn offers and answers so).
using TCarried = std::function<void(TUserNo from, const QByteArray& packet)>;

// The environment of the list of `own`, whose packets go to *peer (set later; read when a packet is handed over).
// The head's session id and net key are zero: the relay ticket is RelayTicket(TSessionId{}, 0, own).
inline TTransferEnv InProcessEnv(TUserNo own, std::unique_ptr<TTransmitFileManage>* peer, const QString& incomingDir,
                                 quint16 relayPort, TCarried carried = {})
{
  TTransferEnv e;
  e.head = [own] {
    THeadFields h;
    h.UserID = own;
    return h;
  };
  e.send = [peer, own, carried](const QByteArray& p) {
    if (carried) {
      carried(own, p);
    }
    QTimer::singleShot(0, [peer, p] {
      TPackManage m;
      (*peer)->RegisterHandlers(m);
      m.Dispatch(p);
    });
  };
  e.relayAddr = [] { return HostToIP(QStringLiteral("127.0.0.1")); };
  e.relayPort = relayPort;
  e.incomingDir = incomingDir;
  e.isFriend = [](TUserNo) { return true; };
  return e;
}

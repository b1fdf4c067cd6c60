// Two transfer lists in one process: each one's signalling reaches the other a moment later, as the IM server would
// forward it, and their peer links use a relay on loopback.  Shared by the tests and the benchmark.
#pragma once

#include "TransmitFileUnit.h"
#include "uCrypt.h"

#include <QTimer>

#include <memory>

// The environment of the list of `own`, whose packets go to *peer (set later; read when a packet is handed over).
inline TTransferEnv InProcessEnv(TUserNo own, std::unique_ptr<TTransmitFileManage>* peer, const QString& incomingDir,
                                 quint16 relayPort)
{
  TTransferEnv e;
  e.head = [own] {
    THeadFields h;
    h.UserID = own;
    return h;
  };
  e.send = [peer](const QByteArray& p) {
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

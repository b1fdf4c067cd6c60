// The part of the IM server the relays rely on, for tests and benchmarks that stand in for it: users signed in with
// the session values the in-process environments use, and the offers and answers they exchange carried to the
// grants.
#pragma once

#include "uPackMedia.h"
#include "uPackSession.h"
#include "zavRelayGrants.h"

#include <QtEndian>

#include <initializer_list>

// Signs the users in (session id and net key zero, as InProcessEnv's head has them); returns nothing.
inline void SignInForRelays(zav::server::TRelayGrants& grants, std::initializer_list<TUserNo> users)
{
  for (const TUserNo u : users) {
    grants.sessionStarted(u, TSessionId{}, 0);
  }
}

// The ticket of such a user.
inline QByteArray TestTicket(TUserNo user)
{
  return RelayTicket(TSessionId{}, 0, user);
}

// A file offer or answer from `from`, as the IM server carries it to the user it names.
inline void CarryToGrants(zav::server::TRelayGrants& grants, TUserNo from, const QByteArray& packet)
{
  const qint32 code = packet.size() >= 8 ? qFromLittleEndian<qint32>(packet.constData() + 4) : 0;
  if (code == qint32(TCmdCode::CmdFileRequest)) {
    if (const auto m = TCmdFileRequest::Read(packet)) {
      grants.carried(from, m->Receiver, *m);
    }
  } else if (code == qint32(TCmdCode::CmdFileAnswer)) {
    if (const auto m = TCmdFileAnswer::Read(packet)) {
      grants.carried(from, m->FileSender, *m);
    }
  }
}

// Links two users as an accepted file offer would.
inline void LinkForRelays(zav::server::TRelayGrants& grants, TUserNo offerer, TUserNo receiver)
{
  TCmdFileRequest offer;
  offer.Receiver = receiver;
  offer.Sender = offerer;
  grants.carried(offerer, receiver, offer);
  TCmdFileAnswer answer;
  answer.FileSender = offerer;
  answer.Accept = true;
  grants.carried(receiver, offerer, answer);
}

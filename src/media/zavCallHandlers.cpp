/*
 * Maps five signalling command codes to parsers that turn each packet into a callback. Video
 * requests without a call id and peer-address packets both go through Invited. Invited checks that
 * the sender is a friend and that the relay endpoint passes CheckedRelay against the server
 * address, and only then raises OnInvitation with kind 1 or 2. Answers, withdrawals and ends are
 * raised as soon as they parse, without that check, and a packet that fails to parse is dropped.
 */
#include "zavCallHandlers.h"

#include "uPackMedia.h"
#include "zavAVHost.h"
#include "zavDebug.h"

void TzavCallHandlers::RegisterHandlers(TPackManage& manage)
{
  using C = TCmdCode;
  manage.Register(C::CmdVideoRequest, [this](const QByteArray& p) { DoCmdVideoRequest(p); });
  manage.Register(C::CmdPeerAddress, [this](const QByteArray& p) { DoCmdPeerAddress(p); });
  manage.Register(C::CmdVideoResponse, [this](const QByteArray& p) { DoCmdVideoResponse(p); });
  manage.Register(C::CmdVideoCancel, [this](const QByteArray& p) { DoCmdVideoCancel(p); });
  manage.Register(C::CmdVideoStop, [this](const QByteArray& p) { DoCmdVideoStop(p); });
}

void TzavCallHandlers::UnregisterHandlers(TPackManage& manage)
{
  using C = TCmdCode;
  // Registering an empty handler for each code withdraws it, so this list must name the same codes
  // as RegisterHandlers.
  for (const C code : {C::CmdVideoRequest, C::CmdPeerAddress, C::CmdVideoResponse, C::CmdVideoCancel, C::CmdVideoStop})
    manage.Register(code, {});
}

void TzavCallHandlers::Invited(TUserNo from, const QString& nick, int kind, const QString& addr, qint32 port)
{
  // With no isFriend callback, every invitation is refused.
  if (!FEnv.isFriend || !FEnv.isFriend(from)) {
    DebugMsg(QStringLiteral("DoCmdVideoRequest: not a friend: %1").arg(from.value));
    return;
  }
  // With no serverAddr callback, the endpoint is checked against 0.
  const auto relay = CheckedRelay(addr, port, FEnv.serverAddr ? FEnv.serverAddr() : 0);
  if (!relay) {
    DebugMsg(QStringLiteral("DoCmdVideoRequest: an unusable relay endpoint from %1").arg(from.value));
    return;
  }
  if (OnInvitation)
    OnInvitation(from, nick, kind, relay->Addr, relay->Port);
}

void TzavCallHandlers::DoCmdVideoRequest(const QByteArray& packet)
{
  const auto m = TCmdVideoRequest::Read(packet);
  if (m && m->CallId.isEmpty())
    Invited(m->Sender, m->NickName, 1, m->RelayAddr, m->RelayPort);
}

void TzavCallHandlers::DoCmdPeerAddress(const QByteArray& packet)
{
  if (const auto m = TCmdPeerAddress::Read(packet))
    Invited(m->Sender, m->NickName, 2, m->RelayAddr, m->RelayPort);
}

void TzavCallHandlers::DoCmdVideoResponse(const QByteArray& packet)
{
  const auto m = TCmdVideoResponse::Read(packet);
  if (m && OnAnswer)
    OnAnswer(m->Sender, m->Accept);
}

void TzavCallHandlers::DoCmdVideoCancel(const QByteArray& packet)
{
  const auto m = TCmdVideoCancel::Read(packet);
  if (m && OnWithdrawn)
    OnWithdrawn(m->Sender);
}

void TzavCallHandlers::DoCmdVideoStop(const QByteArray& packet)
{
  const auto m = TCmdVideoStop::Read(packet);
  if (m && OnEnded)
    OnEnded(m->Sender);
}

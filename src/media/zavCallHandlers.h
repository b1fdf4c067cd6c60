// The call signalling a client receives for one-to-one calls: the friend's invitation (video CmdVideoRequest, audio
// CmdPeerAddress), the answer, the withdrawal and the end.  An invitation is taken only from a friend (group -1 or
// higher: not a stranger, not blacklisted) and only with a relay endpoint this client may send to; the rest is
// handed on as it comes, for the owner to give only to a call that exists.
#pragma once

#include "PackManage.h"
#include "zavChatCommand.h"

#include <QString>

#include <functional>

class TzavCallHandlers {
public:
  struct TEnv {
    std::function<bool(TUserNo)> isFriend;  // listed with a group of -1 or higher
    std::function<qint32()> serverAddr;     // the IM server's address (network order)
  };
  // kind: 1 video, 2 audio; the endpoint is the friend's, checked.
  using TInvitation =
      std::function<void(TUserNo from, const QString& nick, int kind, qint32 relayAddr, quint16 relayPort)>;
  using TAnswer = std::function<void(TUserNo from, bool accepted)>;
  using TNotice = std::function<void(TUserNo from)>;

  explicit TzavCallHandlers(TEnv env) : FEnv(std::move(env)) {}

  void RegisterHandlers(TPackManage& manage);
  void UnregisterHandlers(TPackManage& manage);

  void DoCmdVideoRequest(const QByteArray& packet);
  void DoCmdPeerAddress(const QByteArray& packet);
  void DoCmdVideoResponse(const QByteArray& packet);
  void DoCmdVideoCancel(const QByteArray& packet);
  void DoCmdVideoStop(const QByteArray& packet);

  TInvitation OnInvitation;
  TAnswer OnAnswer;
  TNotice OnWithdrawn;
  TNotice OnEnded;

private:
  void Invited(TUserNo from, const QString& nick, int kind, const QString& addr, qint32 port);

  TEnv FEnv;
};

// The token server and the IM server without their sockets: every datagram goes in through onToken or
// onImMessage, every answer goes out through the output functions.  Sessions are bound to the token's key and
// the source address; every number a packet claims about its sender is checked against that session, and
// forwarded packets carry the verified sender and none of the sender's session values.  One thread.
#pragma once

#include "zavServerCli.h"
#include "zavServerStore.h"

#include <QByteArray>
#include <QByteArrayView>

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace zav::server {

class TImServer {
public:
  struct TOutput {
    // A plain reliable message on the token channel.
    std::function<void(qint32 ip, quint16 port, const QByteArray& packet)> sendToken;
    // A message on the IM channel, to be encrypted under the key.
    std::function<void(qint32 ip, quint16 port, quint32 key, const QByteArray& packet)> sendIm;
  };
  using TClock = std::function<qint64()>;  // milliseconds, never going back

  TImServer(TServerStore& store, const TServerOptions& options, TOutput output, TClock clock);
  ~TImServer();

  // One complete message from the token channel (plain) or the IM channel (encrypted).
  void onToken(qint32 ip, quint16 port, QByteArrayView message);
  void onImMessage(qint32 ip, quint16 port, QByteArrayView encrypted);

  // Ends sessions silent for longer than the session time-out and forgets old tokens.
  void sweep();
  // CmdSystemMessage to every signed-in client; returns how many.
  int broadcastSystemMessage(bool web, const QString& text);
  // CmdServerClose to every signed-in client; the sessions end.
  int closeAll();

  int sessionCount() const;
  // Whether the user is signed in from this address (network order); the media relay accepts only such senders.
  bool signedInFrom(TUserNo user, qint32 ip) const;
  int onlineCount() const { return m_visibleOnline; }
  qint64 droppedCount() const { return m_dropped; }

  struct TSession;
  struct TPending;
  struct TExpired;

private:
  using THandler = void (TImServer::*)(TSession&, QByteArrayView);

  void handleLogin(qint32 ip, quint16 port, quint32 key, TSession* bound, QByteArrayView packet);
  TPending* findPendingFor(QByteArrayView encrypted, QByteArray* plain);
  TSession* findRebinding(qint32 ip, quint16 port, QByteArrayView encrypted, QByteArray* plain);
  void dispatch(TSession& s, QByteArrayView packet);
  bool claimsHold(const TSession& s, qint32 code, QByteArrayView packet) const;
  void refuseClaim(const TSession& s, qint32 code);

  void send(const TSession& s, const QByteArray& packet);
  TSession* live(TUserNo user) const;
  void setStatus(TSession& s, quint8 status);
  void announce(const TSession& s, quint8 visible);
  void endSession(TSession& s, bool rememberAsExpired);
  void notifyFriend(TUserNo receiver, qint32 kind, TUserNo other, const QString& nick, const QString& message = {});

  // Handlers, one per command.
  void doNotifyOnline(TSession& s, QByteArrayView p);
  void doChangeState(TSession& s, QByteArrayView p);
  void doShakeHand(TSession& s, QByteArrayView p);
  void doGetGroupList(TSession& s, QByteArrayView p);
  void doGetFriendList(TSession& s, QByteArrayView p);
  void doFindUser(TSession& s, QByteArrayView p);
  void doAddFriend(TSession& s, QByteArrayView p);
  void doDeleteFriend(TSession& s, QByteArrayView p);
  void doGroupChange(TSession& s, QByteArrayView p);
  void doModifyPwd(TSession& s, QByteArrayView p);
  void doGetUserInfo(TSession& s, QByteArrayView p);
  void doMoveFriend(TSession& s, QByteArrayView p);
  void doModifyMyInfo(TSession& s, QByteArrayView p);
  void doSendValidate(TSession& s, QByteArrayView p);
  void doAnswerValidate(TSession& s, QByteArrayView p);
  void doSingleChat(TSession& s, QByteArrayView p);
  void doGetOfflineMsg(TSession& s, QByteArrayView p);
  void doGetEmotionList(TSession& s, QByteArrayView p);
  void doGetEmotion3DList(TSession& s, QByteArrayView p);
  void doMagicEmotion(TSession& s, QByteArrayView p);
  void doCreateCrowd(TSession& s, QByteArrayView p);
  void doCrowdMember(TSession& s, QByteArrayView p);
  void doModifyCrowd(TSession& s, QByteArrayView p);
  void doGetCrowdList(TSession& s, QByteArrayView p);
  void doCrowdChat(TSession& s, QByteArrayView p);
  void doMultiChat(TSession& s, QByteArrayView p);
  void doMultiChatJoin(TSession& s, QByteArrayView p);
  void doMultiChatQuit(TSession& s, QByteArrayView p);
  void doGetRoomList(TSession& s, QByteArrayView p);
  void doGetFavoriteRooms(TSession& s, QByteArrayView p);
  void doGetRoomClass(TSession& s, QByteArrayView p);
  void doInviteToRoom(TSession& s, QByteArrayView p);
  void doGetTransAddr(TSession& s, QByteArrayView p);
  void doFreeTransAddr(TSession& s, QByteArrayView p);
  void doSignalling(TSession& s, QByteArrayView p);
  template <class T>
  void forwardSignalling(TSession& s, QByteArrayView p);

  TServerStore& m_store;
  TServerOptions m_options;
  TOutput m_out;
  TClock m_clock;
  qint32 m_serverIp = 0;

  std::unordered_map<quint64, std::unique_ptr<TPending>> m_pending;  // by token source address
  std::unordered_map<quint64, std::unique_ptr<TSession>> m_byAddr;   // live sessions by bound address
  std::unordered_map<qint32, TSession*> m_byUser;
  std::unordered_map<qint32, bool> m_sessionIds;                     // in use by pending or live sessions
  std::unordered_map<quint64, std::unique_ptr<TExpired>> m_expired;  // ended by silence, by address
  int m_visibleOnline = 0;
  qint64 m_dropped = 0;
};

}  // namespace zav::server

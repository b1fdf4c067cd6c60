// The token server and the IM server without their sockets: every datagram goes in through onToken or
// onImMessage, every answer goes out through the output functions.  Sessions are bound to the token's key and
// the source address; every number a packet claims about its sender is checked against that session, and
// forwarded packets carry the verified sender and none of the sender's session values.  One thread.
#pragma once

#include "uPackProtocol.h"
#include "zavServerCli.h"
#include "zavServerStore.h"

#include <QByteArray>
#include <QByteArrayView>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zav::server {

class TRelayGrants;

class TImServer {
public:
  struct TOutput {
    // A plain reliable message on the token channel.
    std::function<void(qint32 ip, quint16 port, const QByteArray& packet)> sendToken;
    // A message on the IM channel, to be encrypted under the key.
    std::function<void(qint32 ip, quint16 port, quint32 key, const QByteArray& packet)> sendIm;
    // The same, sent once and never again: answers to a source that has no session yet and so has not shown it
    // can receive (a spoofed source would draw every resend).  Unset: the reliable ones are used.
    std::function<void(qint32 ip, quint16 port, const QByteArray& packet)> sendTokenOnce;
    std::function<void(qint32 ip, quint16 port, quint32 key, const QByteArray& packet)> sendImOnce;
    // A message on the IM channel whose fate the server must learn: onDelivered(tag, ...) follows once the channel
    // knows whether every fragment was acknowledged.  False when it could not be sent (no report follows).  Unset:
    // sendIm is used and the message counts as delivered at once.
    std::function<bool(qint32 ip, quint16 port, quint32 key, const QByteArray& packet, quint64 tag)> sendImTracked;
    // A live session now holds the address (true) or no longer does (false); optional.
    std::function<void(qint32 ip, quint16 port, bool bound)> addressBound;
    // A password derivation: work runs on any thread, then done on this server's thread, never inside the call
    // that handed them over; false when nothing more can be taken now (a bounded queue is full).  Unset: both run
    // at once, in that call.
    std::function<bool(std::function<void()> work, std::function<void()> done)> derive;
    // Random words for session keys, session ids and net keys; unset: the system's generator.
    std::function<quint32()> randomWord;
  };
  using TClock = std::function<qint64()>;  // milliseconds, never going back

  TImServer(TServerStore& store, const TServerOptions& options, TOutput output, TClock clock);
  ~TImServer();

  // One complete message from the token channel (plain) or the IM channel (encrypted).  onImMessage is false when
  // the message was dropped where its sender must not take it for delivered (a full store of offline messages, a
  // message over the length limit): its acknowledgement is then withheld.
  void onToken(qint32 ip, quint16 port, QByteArrayView message);
  bool onImMessage(qint32 ip, quint16 port, QByteArrayView encrypted);

  // The channel's report on a message sent with sendImTracked.  Stored messages and notices are sent a few at a
  // time and deleted only once their receiver acknowledged them; one given up stays for the next sign-in.  So is
  // every message passed on to a signed-in receiver (chats, crowd and multi-person messages, notices): it is kept
  // until the receiver's client acknowledged it, and sent again at its next sign-in when the session ends first.
  void onDelivered(quint64 tag, bool delivered);

  // Ends sessions silent for longer than the session time-out and forgets old tokens.
  void sweep();
  // CmdSystemMessage to every signed-in client; returns how many.
  int broadcastSystemMessage(bool web, const QString& text);
  // A system notice for one account (to) or for everybody: signed-in receivers get CmdSystemMessage now; with
  // queueForOffline (always when to names an account that is not signed in) every other receiver finds it among
  // its offline messages, from the system sender 1000, at its next sign-in.
  struct TNoticeCount {
    int sent = 0;
    int queued = 0;
  };
  TNoticeCount notice(bool web, const QString& text, std::optional<TUserNo> to, bool queueForOffline);
  // CmdRegisterNotify to the live session of asker whose RegisterTicket is ticket; false when there is none.
  bool notifyRegistered(TUserNo asker, const QString& ticket, TUserNo number, const QString& password,
                        const QString& nick);
  // CmdServerClose to every signed-in client; the sessions end.
  int closeAll();
  // New limits and periods for the sessions to come and those running (a reload of the settings).
  void setOptions(const TServerOptions& options) { m_options = options; }

  // The relays' view of the sessions and of what was carried between them; kept up to date from here on.
  void setRelayGrants(TRelayGrants* grants) { m_grants = grants; }

  int sessionCount() const;
  // Whether the user is signed in from this address (network order); the media relay accepts only such senders.
  bool signedInFrom(TUserNo user, qint32 ip) const;
  int onlineCount() const { return static_cast<int>(m_visible.size()); }
  qint64 droppedCount() const { return m_dropped; }

  struct TSession;
  struct TOfflineItem;
  struct TInFlight;
  struct TPending;
  struct TExpired;
  // Failed logins of one account or from one address: after a few, each further attempt waits a growing delay.
  // An address counts the accounts that failed from it, not the attempts: one user's typos behind a shared address
  // (a NAT) are the account's own limit's business and do not hold up the neighbours.
  struct TFailures {
    int count = 0;
    qint64 last = 0;                      // when the last one came
    qint64 until = 0;                     // no attempt is tried before this
    std::unordered_set<qint32> accounts;  // for an address: the accounts counted
  };
  struct TLoginJob;
  struct TPasswordJob;

private:
  using THandler = void (TImServer::*)(TSession&, qint32 code, TServerBody&);

  void handleLogin(qint32 ip, quint16 port, quint32 key, TSession* bound, TPending* pending, QByteArrayView packet);
  // The derivation of a login is done: the login ends here, if its token is still the one it was tried under.
  void finishLogin(const TLoginJob& job);
  void refuseLogin(TPending& pending, qint32 ip, quint16 port, TUserNo user);
  void finishPasswordChange(const TPasswordJob& job);
  // Hands a derivation to the pool (or runs it at once when there is none); false when the pool takes no more.
  bool derive(std::function<void()> work, std::function<void()> done);
  quint32 randomWord();
  TPending* findPendingFor(qint32 ip, QByteArrayView encrypted, QByteArray* plain);
  void erasePending(quint64 addr);
  void sendTokenOnce(qint32 ip, quint16 port, const QByteArray& packet);
  void sendImOnce(qint32 ip, quint16 port, quint32 key, const QByteArray& packet);
  // Whether failed logins of the account or from the address wait out a delay now, and counting one more (no
  // address: the account alone, for a signed-in session).
  bool throttled(TUserNo user, std::optional<qint32> ip) const;
  void countFailure(TUserNo user, std::optional<qint32> ip);
  TSession* findRebinding(qint32 ip, quint16 port, QByteArrayView encrypted, TServerBody* body);
  // Reads the packet once with its body reader, then hands the body on.
  void dispatch(TSession& s, QByteArrayView packet);
  // Checks the body's claims against the session and calls the command's handler with it.
  void handle(TSession& s, qint32 code, TServerBody& body);
  template <class T, auto Handler>
  void call(TSession& s, qint32 code, TServerBody& body);
  bool claimsHold(const TSession& s, qint32 code, const TServerBody& body) const;
  void refuseClaim(const TSession& s, qint32 code);

  void takeImMessage(qint32 ip, quint16 port, QByteArrayView encrypted);
  void send(const TSession& s, const QByteArray& packet);
  // A message for a signed-in receiver, kept until its client acknowledged it (see onDelivered).
  void passOn(TSession& r, const QByteArray& packet);
  // Sends an item whose delivery the server must learn; false when the channel refuses it.
  bool sendItem(TSession& s, const TOfflineItem& item);
  // Whether a chat text is within the length a message may carry; a longer one is dropped and withheld its
  // acknowledgement.
  bool withinLimit(const TSession& s, const QByteArray& html, qint32 code);
  // Deletes the rows of the passed messages acknowledged since the last time.
  void dropPassedRows();
  // Keeps the index by IPv4 address and the channel's view in step when a session takes or leaves its address.
  void bindAddress(TSession& s, bool bound);
  TSession* live(TUserNo user) const;
  void showUser(qint32 user);
  void hideUser(qint32 user);
  // Whether the sender may send one more message to the receiver now: always to a user who lists it as a friend,
  // to any other within the sender's rate (a token bucket).  What exceeds it is dropped, and logged once a minute.
  bool mayMessage(TSession& s, TUserNo receiver);
  // Whether owner lists other in a friend group (neither strangers nor the blacklist).
  bool listsAsFriend(TUserNo owner, TUserNo other);
  void setStatus(TSession& s, quint8 status);
  void announce(const TSession& s, quint8 visible);
  void endSession(TSession& s, bool rememberAsExpired);
  // Sends what waits for the session while its window has room; loads the next stored rows when needed.
  void pumpOffline(TSession& s);
  bool loadOffline(TSession& s);
  // The item reached its receiver: its row goes.
  void offlineDone(TUserNo receiver, const TOfflineItem& item);
  void notifyFriend(TUserNo receiver, qint32 kind, TUserNo other, const QString& nick, const QString& message = {});

  // Handlers, one per command, each given the body the gate read.
  void doNotifyOnline(TSession& s, TCmdStatus& cmd);
  void doChangeState(TSession& s, TCmdStatus& cmd);
  void doShakeHand(TSession& s, TCmdHeadOnly& cmd);
  void doGetGroupList(TSession& s, TCmdHeadOnly& cmd);
  void doGetFriendList(TSession& s, TCmdHeadOnly& cmd);
  void doFindUser(TSession& s, TCmdFindUser& cmd);
  void doAddFriend(TSession& s, TCmdAddFriend& cmd);
  void doDeleteFriend(TSession& s, TCmdDeleteFriend& cmd);
  void doGroupChange(TSession& s, TCmdGroupChange& cmd);
  void doModifyPwd(TSession& s, TCmdModifyPwd& cmd);
  void doGetUserInfo(TSession& s, TCmdGetUserInfo& cmd);
  void doMoveFriend(TSession& s, TCmdMoveFriend& cmd);
  void doModifyMyInfo(TSession& s, TCmdModifyMyInfo& cmd);
  void doSendValidate(TSession& s, TCmdSendValidate& cmd);
  void doAnswerValidate(TSession& s, TCmdAnswerValidate& cmd);
  void doSingleChat(TSession& s, TCmdSingleChat& cmd);
  void doGetOfflineMsg(TSession& s, TCmdHeadOnly& cmd);
  void doGetEmotionList(TSession& s, TCmdHeadOnly& cmd);
  void doGetEmotion3DList(TSession& s, TCmdHeadOnly& cmd);
  void doMagicEmotion(TSession& s, TCmdMagicEmotion& cmd);
  void doCreateCrowd(TSession& s, TCmdCreateCrowd& cmd);
  void doCrowdMember(TSession& s, TCmdCrowdMember& cmd);
  void doModifyCrowd(TSession& s, TCmdModifyCrowd& cmd);
  void doGetCrowdList(TSession& s, TCmdHeadOnly& cmd);
  void doCrowdChat(TSession& s, TCmdCrowdChat& cmd);
  void doMultiChat(TSession& s, TCmdMultiChat& cmd);
  void doMultiChatJoin(TSession& s, TCmdMultiChatJoin& cmd);
  void doMultiChatQuit(TSession& s, TCmdMultiChatQuit& cmd);
  void doGetRoomList(TSession& s, TCmdHeadOnly& cmd);
  void doGetFavoriteRooms(TSession& s, TCmdHeadOnly& cmd);
  void doGetRoomClass(TSession& s, TCmdHeadOnly& cmd);
  void doInviteToRoom(TSession& s, TCmdInviteToRoom& cmd);
  void doGetTransAddr(TSession& s, TCmdHeadOnly& cmd);
  void doFreeTransAddr(TSession& s, TCmdHeadOnly& cmd);
  template <class T>
  void forwardSignalling(TSession& s, T& cmd, qint32 code);

  TServerStore& m_store;
  TServerOptions m_options;
  TOutput m_out;
  TRelayGrants* m_grants = nullptr;
  TClock m_clock;
  qint32 m_serverIp = 0;

  std::unordered_map<quint64, std::unique_ptr<TPending>> m_pending;  // by token source address
  std::deque<std::pair<quint64, quint64>> m_pendingOrder;            // (address, serial), oldest first
  std::unordered_map<qint32, std::vector<quint64>> m_pendingByIp;    // their addresses, by source IPv4 address
  quint64 m_pendingSerial = 0;
  std::unordered_map<qint32, TFailures> m_failedUsers;              // failed logins by account
  std::unordered_map<qint32, TFailures> m_failedIps;                // and by source address
  std::unordered_set<qint32> m_deriving;                            // accounts with a login being derived
  std::unordered_map<quint64, std::unique_ptr<TSession>> m_byAddr;  // live sessions by bound address
  std::unordered_map<qint32, TSession*> m_byUser;
  std::unordered_map<qint32, std::vector<TSession*>> m_byIp;           // live sessions by bound IPv4 address
  std::unordered_map<qint32, bool> m_sessionIds;                       // in use by pending or live sessions
  std::unordered_map<quint64, std::unique_ptr<TExpired>> m_expired;    // ended by silence, by address
  std::vector<qint32> m_visible;                                       // users online and not hidden, sorted by number
  std::unordered_map<quint64, std::unique_ptr<TInFlight>> m_inFlight;  // stored items sent, not yet settled, by tag
  quint64 m_lastTag = 0;
  quint64 m_lastSerial = 0;  // sessions are numbered, so a report never reaches a later session of the same user
  qint64 m_dropped = 0;
  bool m_refused = false;            // the message being taken is not to be acknowledged
  std::vector<qint64> m_passedDone;  // rows of acknowledged passed messages, not yet deleted
};

}  // namespace zav::server

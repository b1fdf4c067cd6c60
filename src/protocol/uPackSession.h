// Session and system bodies: token, login, status, heartbeat, registration notice, server notices.
//
// Every body is a plain record with Write() (the whole packet, header included, at its fixed length) and Read()
// (the packet refused with a reason when it is short, carries another code, or a field does not fit).  The
// comments give the byte offset of each field from the packet start.
#pragma once

#include "zavChatCommand.h"

// A command that is a header and nothing else: CmdShakeHand, CmdGetGroupList, CmdGetFriendList, CmdGetOfflineMsg,
// CmdGetEmotionList, CmdGetEmotion3DList, CmdGetCrowdList, CmdGetRoomList, CmdGetFavoriteRooms, CmdGetRoomClass,
// CmdGetTransAddr, CmdFreeTransAddr, CmdServerTest, AnsServerTest, CmdServerClose.  Each code has its own length
// and placement of the session values (see HeadOnlyShape).
struct TCmdHeadOnly {
  TCmdCode Code = TCmdCode::CmdShakeHand;
  THeadFields Head;

  QByteArray Write() const;
  static TParseResult<TCmdHeadOnly> Read(QByteArrayView packet);
  friend bool operator==(const TCmdHeadOnly&, const TCmdHeadOnly&) = default;
};
struct THeadOnlyShape {
  int length;
  THeadLayout layout;
};
// The length and placement of a header-only command; nullopt for other codes.
std::optional<THeadOnlyShape> HeadOnlyShape(TCmdCode code);

// 10001, 60 bytes, header L (UserID at 14, NetKey at 18).
struct TCmdLogin {
  static constexpr int Length = 60;
  THeadFields Head;        // only UserID and NetKey travel
  QString Digest;          // 26 text[32]: MD5Hex of the password as typed
  quint8 LoginStatus = 0;  // 59: 0 visible, 2 hidden

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdLogin> Read(QByteArrayView packet);
  friend bool operator==(const TCmdLogin&, const TCmdLogin&) = default;
};

// 10002, at least 751 bytes.
struct TAnsLogin {
  static constexpr int Length = 751;
  static constexpr int RecordAt = 47;
  TUserNo UserID;     // 14: the user the answer is for
  qint32 Result = 0;  // 18: 0 signed in, anything else refused
  QString Reason;     // 22 text (open): on refusal, shown as it stands
  TUserRec Own;       // 47: the own record block, read only when Result is 0 (NickName at 51, ...)

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsLogin> Read(QByteArrayView packet);
  friend bool operator==(const TAnsLogin&, const TAnsLogin&) = default;
};

// 10006 CmdNotifyOnline (UserID at 18, SessionID at 22) and 10011 CmdChangeState (header S), 27 bytes.
struct TCmdStatus {
  static constexpr int Length = 27;
  TCmdCode Code = TCmdCode::CmdChangeState;
  THeadFields Head;
  quint8 Status = 0;  // 26

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdStatus> Read(QByteArrayView packet);
  friend bool operator==(const TCmdStatus&, const TCmdStatus&) = default;
};

// 10012, 26 bytes.
struct TAnsChangeState {
  static constexpr int Length = 26;
  static constexpr qint32 ReasonSignedInElsewhere = 1;
  TUserNo UserID;     // 14
  qint32 Reason = 0;  // 18: 1 = the account signed in elsewhere
  quint8 Status = 0;  // 22: own status now in force

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsChangeState> Read(QByteArrayView packet);
  friend bool operator==(const TAnsChangeState&, const TAnsChangeState&) = default;
};

// 10013, 26 bytes.
struct TCmdFriendState {
  static constexpr int Length = 26;
  TUserNo Friend;     // 14
  quint8 Status = 0;  // 22

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdFriendState> Read(QByteArrayView packet);
  friend bool operator==(const TCmdFriendState&, const TCmdFriendState&) = default;
};

// 10022, 26 bytes.
struct TAnsShakeHand {
  static constexpr int Length = 26;
  qint32 NetAddr = 0;      // 8: the client's public address (network order)
  quint16 NetPort = 0;     // 12
  qint32 OnlineCount = 0;  // 22

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsShakeHand> Read(QByteArrayView packet);
  friend bool operator==(const TAnsShakeHand&, const TAnsShakeHand&) = default;
};

// 10072, 56 + n bytes.
struct TCmdRegisterNotify {
  static constexpr int MinLength = 56;
  TUserNo NewUser;   // 18
  QString Password;  // 22 text[32]
  QString NickName;  // 55 text (open)

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdRegisterNotify> Read(QByteArrayView packet);
  friend bool operator==(const TCmdRegisterNotify&, const TCmdRegisterNotify&) = default;
};

// The registration page learns which signed-in client opened it from this ticket in its address (parameters
// "user" and "ticket"): the MD5 hex digest of the session id and the net key the server gave that session, so
// the server sends CmdRegisterNotify only to the session that holds them.
QString RegisterTicket(TSessionId session, qint32 netKey);

// What a client shows the relays to prove that it speaks for a signed-in user: a keyed SHA-256 digest (first 16
// bytes) of the user number under the session id and net key the server gave that session.  Only the session's
// holder and the server know both; a new sign-in makes the old ticket worthless.
inline constexpr int kRelayTicketSize = 16;
QByteArray RelayTicket(TSessionId session, qint32 netKey, TUserNo user);

// 19010, 20 + n bytes.
struct TCmdSystemMessage {
  static constexpr int MinLength = 20;
  enum : quint8 { KindPopup = 0, KindWebPage = 1 };
  quint8 Kind = KindPopup;  // 14
  QString Text;             // 19 text (open)

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdSystemMessage> Read(QByteArrayView packet);
  friend bool operator==(const TCmdSystemMessage&, const TCmdSystemMessage&) = default;
};

// 19106, 18 bytes, on the token channel.
struct TCmdToken {
  static constexpr int Length = 18;
  qint32 ServerAddr = 0;  // 14: the token server's address as the client resolved it (network order)

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdToken> Read(QByteArrayView packet);
  friend bool operator==(const TCmdToken&, const TCmdToken&) = default;
};

// 19107, 26 bytes, on the token channel.
struct TAnsToken {
  static constexpr int Length = 26;
  qint32 SessionKey = 0;  // 8: the TEA key word of the session
  qint32 ServerIP = 0;    // 14: the IM server (network order)
  TSessionId SessionID;   // 18

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsToken> Read(QByteArrayView packet);
  friend bool operator==(const TAnsToken&, const TAnsToken&) = default;
};

// Contact, group, profile and friend-request bodies, and the list entries they carry.
// Offsets in the comments are from the packet start (entries: from the entry start).
#pragma once

#include "zavChatCommand.h"

// --- List entries ------------------------------------------------------------------------------------------------

// Friend entry, 110 bytes (AnsFriendList).
struct TFriendEntry {
  static constexpr int Size = 110;
  TUserNo UserID;           // 0
  QString NickName;         // 4 text[30]
  QString AliasName;        // 35 text[30]
  qint16 HeadID = 0;        // 66
  qint16 Sex = 0;           // 68
                            // 70: 4 bytes not interpreted
  qint16 UserType = 0;      // 74
  qint16 UserLevel = 0;     // 76
  qint16 ExtraD = 0;        // 78
  qint16 ExtraE = 0;        // 80
  qint16 ValidateMode = 0;  // 82
  qint32 LoginState = 0;    // 84
  TGroupNo FriendGroupID;   // 88
  qint32 NetKey = 0;        // 92
  quint8 Status = 0;        // 96: goes to both Status and LoginStatus
  qint32 NetAddr = 0;       // 97
  quint16 NetPort = 0;      // 101
  qint32 AltAddr = 0;       // 103
  quint16 AltPort = 0;      // 107
                            // 109: 1 byte not interpreted

  template <class IO, class E>
  static void Fields(IO& io, E& e, int o);
  // The contact record made from the entry: the fields above, the status into Status and LoginStatus, everything
  // else zero or empty.
  TUserRec ToUserRec() const;
  static TFriendEntry FromUserRec(const TUserRec& rec);
  friend bool operator==(const TFriendEntry&, const TFriendEntry&) = default;
};

// Group entry, 33 bytes.
struct TGroupEntry {
  static constexpr int Size = 33;
  TGroupNo GroupID;   // 0 int16
  QString GroupName;  // 2 text[30]

  template <class IO, class E>
  static void Fields(IO& io, E& e, int o);
  friend bool operator==(const TGroupEntry&, const TGroupEntry&) = default;
};

// Search entry, 79 bytes (AnsFindUser).
struct TSearchEntry {
  static constexpr int Size = 79;
  TUserNo UserID;           // 0
  QString NickName;         // 4 text[30]
  qint16 HeadID = 0;        // 35
  qint16 Sex = 0;           // 37
  qint16 Age = 0;           // 39
  qint32 UserMoney = 0;     // 41
  QString Province;         // 45 text[30]
  qint16 ValidateMode = 0;  // 76
                            // 78: 1 byte not interpreted

  template <class IO, class E>
  static void Fields(IO& io, E& e, int o);
  friend bool operator==(const TSearchEntry&, const TSearchEntry&) = default;
};

// --- Client to server --------------------------------------------------------------------------------------------

// 10036, 85 bytes, header S.
struct TCmdFindUser {
  static constexpr int Length = 85;
  enum : qint32 { KindOnline = 10, KindByNumber = 11, KindByNick = 12 };
  THeadFields Head;
  qint32 PageOrUser = 0;     // 26: page number (kind 10) or own UserID (kinds 11, 12)
  qint32 Kind = KindOnline;  // 30
  QString Text;              // 34 text[50]: the number as text, the nick name, or empty

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdFindUser> Read(QByteArrayView packet);
  friend bool operator==(const TCmdFindUser&, const TCmdFindUser&) = default;
};

// 10046, 65 bytes, header S.
struct TCmdAddFriend {
  static constexpr int Length = 65;
  THeadFields Head;
  QString NickName;  // 26 text[30]: own nick name
  TUserNo Friend;    // 57
  TGroupNo Group;    // 61 int32

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdAddFriend> Read(QByteArrayView packet);
  friend bool operator==(const TCmdAddFriend&, const TCmdAddFriend&) = default;
};

// 10051, 30 bytes, header S.
struct TCmdDeleteFriend {
  static constexpr int Length = 30;
  THeadFields Head;
  TUserNo Friend;  // 26

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdDeleteFriend> Read(QByteArrayView packet);
  friend bool operator==(const TCmdDeleteFriend&, const TCmdDeleteFriend&) = default;
};

// 10053 CmdDeleteGroup, 10054 CmdRenameGroup, 10055 CmdAddGroup: 59 bytes, header S.
struct TCmdGroupChange {
  static constexpr int Length = 59;
  TCmdCode Code = TCmdCode::CmdAddGroup;
  THeadFields Head;
  TGroupEntry Group;  // 26

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdGroupChange> Read(QByteArrayView packet);
  friend bool operator==(const TCmdGroupChange&, const TCmdGroupChange&) = default;
};

// 10056, 158 bytes, header S-K.  A password change fills OldPwd and NewPwd and leaves the exchange pair empty; an
// exchange-password change the other way round.  Each is an MD5Hex digest.
struct TCmdModifyPwd {
  static constexpr int Length = 158;
  THeadFields Head;
  QString OldPwd;    // 26 text[32]
  QString OldExPwd;  // 59 text[32]
  QString NewPwd;    // 92 text[32]
  QString NewExPwd;  // 125 text[32]

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdModifyPwd> Read(QByteArrayView packet);
  friend bool operator==(const TCmdModifyPwd&, const TCmdModifyPwd&) = default;
};

// 10061, 34 bytes; the header carries NetAddr, NetPort and SessionID only.
struct TCmdGetUserInfo {
  static constexpr int Length = 34;
  THeadFields Head;
  TUserNo User;  // 30

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdGetUserInfo> Read(QByteArrayView packet);
  friend bool operator==(const TCmdGetUserInfo&, const TCmdGetUserInfo&) = default;
};

// 10063, 32 bytes, header S.
struct TCmdMoveFriend {
  static constexpr int Length = 32;
  THeadFields Head;
  TUserNo Friend;  // 26
  TGroupNo Group;  // 30 int16

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdMoveFriend> Read(QByteArrayView packet);
  friend bool operator==(const TCmdMoveFriend&, const TCmdMoveFriend&) = default;
};

// 10066, 730 bytes, header S.  Only the profile fields travel (ProfileForSave); every other block field is zero.
struct TCmdModifyMyInfo {
  static constexpr int Length = 730;
  THeadFields Head;
  TUserRec Profile;  // 26 user record block

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdModifyMyInfo> Read(QByteArrayView packet);
  friend bool operator==(const TCmdModifyMyInfo&, const TCmdModifyMyInfo&) = default;
};
// NickName, HeadID, Sex, Age, Country, Province, Phone, Mobile, Email, QQ, Note and ValidateMode of the record; the
// rest cleared.
TUserRec ProfileForSave(const TUserRec& rec);

// The ranges a saved profile's numbers lie in.  The settings window refuses a value outside them before it sends,
// and the server refuses a profile that holds one.
struct TProfileRange {
  qint32 Min;
  qint32 Max;
  constexpr bool Holds(qint32 value) const { return value >= Min && value <= Max; }
};
inline constexpr TProfileRange kProfileAge{0, 120};
inline constexpr TProfileRange kProfileSex{0, 1};           // 0 男, 1 女
inline constexpr TProfileRange kProfileValidateMode{0, 2};  // anyone, after validation, nobody
enum class TProfileFault { None, NickEmpty, Age, Sex, ValidateMode };
// The first value of a profile to be saved that it may not hold (an empty nick, a number outside its range).
TProfileFault CheckProfile(const TUserRec& rec);

// 10081, 112 bytes, header V (UserID at 14, NetKey at 18).
struct TCmdSendValidate {
  static constexpr int Length = 112;
  THeadFields Head;
  QString NickName;  // 26 text[30]: own nick name
  TUserNo Target;    // 57
  QString Message;   // 61 text[50]

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdSendValidate> Read(QByteArrayView packet);
  friend bool operator==(const TCmdSendValidate&, const TCmdSendValidate&) = default;
};

// 19002, 81 bytes, its own layout: a 30-byte head then a 51-byte body.
struct TCmdAnswerValidate {
  static constexpr int Length = 81;
  static constexpr qint32 Mark = 10000;     // 14, constant
  static constexpr qint32 BodyLength = 51;  // 26
  enum : qint32 { Accepted = 2, Rejected = 4 };
  qint32 Answer = Accepted;  // 22
  TUserNo Requester;         // 30
  QString NickName;          // 34 text[30]: own nick name
  TUserNo Own;               // 65
  qint32 HeadID = 0;         // 69 int32
  QDateTime Time;            // 73 double

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdAnswerValidate> Read(QByteArrayView packet);
  friend bool operator==(const TCmdAnswerValidate&, const TCmdAnswerValidate&) = default;
};

// --- Server to client --------------------------------------------------------------------------------------------

// 10027: 22 count, entries from 26.
struct TAnsGroupList {
  QVector<TGroupEntry> Groups;

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsGroupList> Read(QByteArrayView packet);
  friend bool operator==(const TAnsGroupList&, const TAnsGroupList&) = default;
};

// 10032: 22 count, entries from 26.
struct TAnsFriendList {
  QVector<TFriendEntry> Friends;

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsFriendList> Read(QByteArrayView packet);
  friend bool operator==(const TAnsFriendList&, const TAnsFriendList&) = default;
};

// 10037: 22 kind, 26 count, entries from 30.
struct TAnsFindUser {
  qint32 Kind = TCmdFindUser::KindOnline;
  QVector<TSearchEntry> Users;

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsFindUser> Read(QByteArrayView packet);
  friend bool operator==(const TAnsFindUser&, const TAnsFindUser&) = default;
};

// 10047, 730 bytes.
struct TAnsAddFriend {
  static constexpr int Length = 730;
  enum : qint32 { Added = 0, NeedsValidation = 1 };
  qint32 Result = Added;  // 18
  TUserNo User;           // 22: the user asked about
  TUserRec Friend;        // 26: the new friend's record, only when Result is 0 (written peer-safe)

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsAddFriend> Read(QByteArrayView packet);
  friend bool operator==(const TAnsAddFriend&, const TAnsAddFriend&) = default;
};

// 10057, 26 bytes.
struct TAnsModifyPwd {
  static constexpr int Length = 26;
  TUserNo User;       // 14
  qint32 Result = 0;  // 18: 0 done

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsModifyPwd> Read(QByteArrayView packet);
  friend bool operator==(const TAnsModifyPwd&, const TAnsModifyPwd&) = default;
};

// 10062, 734 bytes.
struct TAnsUserInfo {
  static constexpr int Length = 734;
  qint32 Result = 0;  // 18: 0 found
  qint32 Param = 0;   // 22: passed on as the second parameter of the user-information message
  TUserNo User;       // 26
  TUserRec Info;      // 30: the user's record, only when Result is 0 (written peer-safe)

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsUserInfo> Read(QByteArrayView packet);
  friend bool operator==(const TAnsUserInfo&, const TAnsUserInfo&) = default;
};

// 10067, 726 bytes.
struct TAnsModifyMyInfo {
  static constexpr int Length = 726;
  TUserNo User;       // 14
  qint32 Result = 0;  // 18: 0 saved
  TUserRec Saved;     // 22: the own record as saved, only when Result is 0

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsModifyMyInfo> Read(QByteArrayView packet);
  friend bool operator==(const TAnsModifyMyInfo&, const TAnsModifyMyInfo&) = default;
};

// 10082, 26 bytes.
struct TAnsSendValidate {
  static constexpr int Length = 26;
  TUserNo Target;  // 22

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsSendValidate> Read(QByteArrayView packet);
  friend bool operator==(const TAnsSendValidate&, const TAnsSendValidate&) = default;
};

// 19001, 124 bytes.  Kinds 1, 2 and 4 carry the other user at 69, kind 3 at 34 (the writer puts it at both).
struct TCmdFriendNotify {
  static constexpr int Length = 124;
  enum : qint32 { KindAdded = 1, KindAccepted = 2, KindRequest = 3, KindRejected = 4 };
  qint32 Kind = KindAdded;  // 26
  TUserNo Other;            // 34 (kind 3) or 69 (kinds 1, 2, 4)
  QString NickName;         // 38 text[30]
  QString Message;          // 73 text[50], kind 3 only

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdFriendNotify> Read(QByteArrayView packet);
  friend bool operator==(const TCmdFriendNotify&, const TCmdFriendNotify&) = default;
};

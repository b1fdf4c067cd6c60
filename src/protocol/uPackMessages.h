// Message, emoticon, crowd, multi-person chat and room bodies.
// Chat texts are the chat HTML, carried as raw GBK bytes with an int32 length in front (not as text[N]); they are
// kept here as bytes so that nothing is re-encoded on the way through.  Offsets are from the packet start.
#pragma once

#include "zavChatCommand.h"

#include <QDateTime>

// The longest chat HTML one message may carry (one-to-one, multi-person, crowd, stored), in GBK bytes.  A client
// refuses to send more; the server passes on and stores nothing longer.
inline constexpr int kMaxChatHtmlBytes = 8000;

// --- One-to-one messages -----------------------------------------------------------------------------------------

// 10086, 78 + n bytes, header S; forwarded under the same code with the sender in UserID at 18.
struct TCmdSingleChat {
  static constexpr int MinLength = 78;
  THeadFields Head;    // S; at the receiver Head.UserID is the sender
  QString NickName;    // 26 text[30]: the sender's nick name (tags removed)
  QDateTime SendTime;  // 57
  TUserNo Receiver;    // 65
  qint32 Price3D = 0;  // 69: total price of the 3D emoticons in the text
                       // 73: one byte, zero
  QByteArray Html;     // 74 int32 n, 78 n bytes

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdSingleChat> Read(QByteArrayView packet);
  friend bool operator==(const TCmdSingleChat&, const TCmdSingleChat&) = default;
};

// 10122, 38 + n bytes.
struct TAnsOfflineMsg {
  static constexpr int MinLength = 38;
  TUserNo Sender;   // 14: SystemUserNo for a system notice
  QDateTime Time;   // 22
  QByteArray Html;  // 34 int32 n, 38 n bytes

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsOfflineMsg> Read(QByteArrayView packet);
  friend bool operator==(const TAnsOfflineMsg&, const TAnsOfflineMsg&) = default;
};

// --- Emoticon catalogues -----------------------------------------------------------------------------------------

// Emoticon entry, 36 bytes: 0 int32 id, 4 text[30] name, 35 one byte not interpreted.
struct TEmotionEntry {
  static constexpr int Size = 36;
  template <class IO, class E>
  static void Fields(IO& io, E& e, int o);
  qint32 EmotionID = 0;
  QString Name;

  friend bool operator==(const TEmotionEntry&, const TEmotionEntry&) = default;
};

// 3D-emoticon entry, 8 bytes: 0 int32 id, 4 int32 price.
struct TEmotion3DEntry {
  static constexpr int Size = 8;
  template <class IO, class E>
  static void Fields(IO& io, E& e, int o);
  qint32 EmotionID = 0;
  qint32 Price = 0;

  friend bool operator==(const TEmotion3DEntry&, const TEmotion3DEntry&) = default;
};

// 10132: 22 count, entries from 26.
struct TAnsEmotionList {
  QVector<TEmotionEntry> Emotions;

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsEmotionList> Read(QByteArrayView packet);
  friend bool operator==(const TAnsEmotionList&, const TAnsEmotionList&) = default;
};

// 10137: 22 count, entries from 26.
struct TAnsEmotion3DList {
  QVector<TEmotion3DEntry> Emotions;

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsEmotion3DList> Read(QByteArrayView packet);
  friend bool operator==(const TAnsEmotion3DList&, const TAnsEmotion3DList&) = default;
};

// --- Magic emoticons ---------------------------------------------------------------------------------------------

// 10151 CmdMagicEmotion and 20101 CmdMultiMagicEmotion from a client, 128 bytes, header S.  The server forwards
// 10151 with the sender at 18 and the emoticon's name filled in.  The multi-person form names its chat at 26.
struct TCmdMagicEmotion {
  static constexpr int Length = 128;
  TCmdCode Code = TCmdCode::CmdMagicEmotion;
  THeadFields Head;      // S; at the receiver Head.UserID is the sender
  QString ChatId;        // 26 text[10]: the multi-person chat (20101 only; zero in 10151)
  QString NickName;      // 37 text[30]: the sender's nick name (tags removed)
  TUserNo Receiver;      // 68
  QString ReceiverName;  // 72 text[30]: the receiver's display name
  qint32 MagicNo = 0;    // 103
  QString MagicName;     // 107 text[20]: empty from the client, filled in by the server

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdMagicEmotion> Read(QByteArrayView packet);
  friend bool operator==(const TCmdMagicEmotion&, const TCmdMagicEmotion&) = default;
};

// Result codes of a magic emoticon.
enum : qint32 { MagicSent = 0, MagicNotOnline = 5, MagicUnknown = 6, MagicNoMoney = 7 };

// 10152 AnsMagicEmotion, 128 bytes.
struct TAnsMagicEmotion {
  static constexpr int Length = 128;
  qint32 Result = MagicSent;  // 18
  TUserNo Receiver;           // 33
  QString ReceiverName;       // 72 text[30]

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsMagicEmotion> Read(QByteArrayView packet);
  friend bool operator==(const TAnsMagicEmotion&, const TAnsMagicEmotion&) = default;
};

// 20101 from the server: the result of one sending in a multi-person chat, 128 bytes.
struct TMultiMagicEmotionResult {
  static constexpr int Length = 128;
  qint32 Result = MagicSent;  // 18
  QString ChatId;             // 22 text[10]
  QString MemberName;         // 72 text[30]

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TMultiMagicEmotionResult> Read(QByteArrayView packet);
  friend bool operator==(const TMultiMagicEmotionResult&, const TMultiMagicEmotionResult&) = default;
};

// 20102, 128 bytes.
struct TCmdMultiMagicEmotionArrive {
  static constexpr int Length = 128;
  TUserNo Sender;      // 18
  QString ChatId;      // 26 text[10]
  QString NickName;    // 37 text[30]
  qint32 MagicNo = 0;  // 103
  QString MagicName;   // 107 text[20]

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdMultiMagicEmotionArrive> Read(QByteArrayView packet);
  friend bool operator==(const TCmdMultiMagicEmotionArrive&, const TCmdMultiMagicEmotionArrive&) = default;
};

// --- Crowds ------------------------------------------------------------------------------------------------------
// The window field at 14 is an opaque request token: the server copies it into its answer and the client maps it
// back to the window that asked.

// 11001, 262 bytes: 14 window, 22 own UserID.
struct TCmdCreateCrowd {
  static constexpr int Length = 262;
  qint32 Window = 0;    // 14
  THeadFields Head;     // UserID at 22 only
                        // 26: int32 -1
  QString CrowdName;    // 30 text[30]
  QString Description;  // 61 text[200]

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdCreateCrowd> Read(QByteArrayView packet);
  friend bool operator==(const TCmdCreateCrowd&, const TCmdCreateCrowd&) = default;
};

// 11002, 262 bytes.
struct TAnsCreateCrowd {
  static constexpr int Length = 262;
  qint32 Window = 0;    // 14
  TCrowdNo CrowdID;     // 26
  QString CrowdName;    // 30 text[30]
  QString Description;  // 61 text[200]

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsCreateCrowd> Read(QByteArrayView packet);
  friend bool operator==(const TAnsCreateCrowd&, const TAnsCreateCrowd&) = default;
};

// 11021 CmdAddCrowdAdmin, 11031 CmdDelCrowdAdmin, 11051 CmdAddCrowdUser, 11061 CmdDelCrowdUser, 11091 CmdExitCrowd:
// 38 bytes, header C (window at 14, SessionID at 18, UserID at 22).  CmdExitCrowd has no window (0) and names the
// own number as member.
struct TCmdCrowdMember {
  static constexpr int Length = 38;
  TCmdCode Code = TCmdCode::CmdAddCrowdUser;
  qint32 Window = 0;  // 14
  THeadFields Head;   // C
  TCrowdNo CrowdID;   // 26
  TUserNo Member;     // 30

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdCrowdMember> Read(QByteArrayView packet);
  friend bool operator==(const TCmdCrowdMember&, const TCmdCrowdMember&) = default;
};

// 11022, 11032, 11052, 11062 and 11092 AnsExitCrowd (no window, no member): 38 bytes.
struct TAnsCrowdMember {
  static constexpr int Length = 38;
  TCmdCode Code = TCmdCode::AnsAddCrowdUser;
  qint32 Window = 0;  // 14
  TCrowdNo CrowdID;   // 26
  TUserNo Member;     // 30
  qint32 Result = 0;  // 34: 0 done

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsCrowdMember> Read(QByteArrayView packet);
  friend bool operator==(const TAnsCrowdMember&, const TAnsCrowdMember&) = default;
};

// 11041, 258 bytes: window at 14, the crowd at 22; no session values.
struct TCmdModifyCrowd {
  static constexpr int Length = 258;
  qint32 Window = 0;    // 14
  TCrowdNo CrowdID;     // 22
  QString CrowdName;    // 26 text[30]
  QString Description;  // 57 text[200]

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdModifyCrowd> Read(QByteArrayView packet);
  friend bool operator==(const TCmdModifyCrowd&, const TCmdModifyCrowd&) = default;
};

// 11042, 30 bytes.
struct TAnsModifyCrowd {
  static constexpr int Length = 30;
  qint32 Window = 0;  // 14
  qint32 Value = 0;   // 26: passed to the window; negative means failure

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsModifyCrowd> Read(QByteArrayView packet);
  friend bool operator==(const TAnsModifyCrowd&, const TAnsModifyCrowd&) = default;
};

// 11082, 1084 bytes: one crowd record at 22.
struct TAnsCrowdList {
  static constexpr int Length = 22 + TCrowdRec::ImageSize;
  TCrowdRec Crowd;

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsCrowdList> Read(QByteArrayView packet);
  friend bool operator==(const TAnsCrowdList&, const TAnsCrowdList&) = default;
};

// 11101, 82 + n bytes: NetKey at 14, SessionID at 18, UserID at 22; forwarded with the sender at 22.
struct TCmdCrowdChat {
  static constexpr int MinLength = 82;
  THeadFields Head;    // at the receiver Head.UserID is the sender
  QString NickName;    // 26 text[30]
  QDateTime SendTime;  // 57
  TCrowdNo CrowdID;    // 65
                       // 69: int32 zero
  qint32 Price3D = 0;  // 73
                       // 77: uint8 1
  QByteArray Html;     // 78 int32 n, 82 n bytes

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdCrowdChat> Read(QByteArrayView packet);
  friend bool operator==(const TCmdCrowdChat&, const TCmdCrowdChat&) = default;
};

// --- Multi-person chat -------------------------------------------------------------------------------------------

// 20001, 120 + n bytes: NetAddr, NetPort, NetKey, UserID at 18; one packet per member except oneself.
struct TCmdMultiChat {
  static constexpr int MinLength = 120;
  THeadFields Head;    // SessionID travels at 53; at the receiver Head.UserID is the sender
  QString NickName;    // 22 text[30], and again at 68
  QString ChatId;      // 57 text[10]
  QDateTime SendTime;  // 99
  TUserNo Receiver;    // 107
  qint32 Price3D = 0;  // 111
  QByteArray Html;     // 116 int32 n, 120 n bytes

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdMultiChat> Read(QByteArrayView packet);
  friend bool operator==(const TCmdMultiChat&, const TCmdMultiChat&) = default;
};

// 20011, 738 bytes: NetAddr and NetPort in the header.  The member's record always travels peer-safe (no
// passwords, session id or net key), whichever record is given.
struct TCmdMultiChatJoin {
  static constexpr int Length = 738;
  THeadFields Head;   // NetAddr, NetPort only
  bool Host = false;  // 18 uint8: the member in the block is the chat's host
  TUserNo Receiver;   // 19
  QString ChatId;     // 23 text[10]
  TUserRec Member;    // 34 user record block

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdMultiChatJoin> Read(QByteArrayView packet);
  friend bool operator==(const TCmdMultiChatJoin&, const TCmdMultiChatJoin&) = default;
};

// 20099, 38 bytes: NetAddr and NetPort in the header.
struct TCmdMultiChatQuit {
  static constexpr int Length = 38;
  THeadFields Head;   // NetAddr, NetPort only
  TUserNo Leaving;    // 18
  QString ChatId;     // 22 text[10]
  bool Host = false;  // 33 uint8: the host leaves, the chat ends for everybody
  TUserNo Receiver;   // 34

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdMultiChatQuit> Read(QByteArrayView packet);
  friend bool operator==(const TCmdMultiChatQuit&, const TCmdMultiChatQuit&) = default;
};

// --- Chat rooms --------------------------------------------------------------------------------------------------

// Room entry, 73 bytes: 0 text of at most 37 (category key) in 38 bytes, 38 int32 room, 42 text[30] room name.
struct TRoomEntry {
  static constexpr int Size = 73;
  template <class IO, class E>
  static void Fields(IO& io, E& e, int o);
  QString ClassKey;
  qint32 RoomNo = 0;
  QString RoomName;

  friend bool operator==(const TRoomEntry&, const TRoomEntry&) = default;
};

// Room category entry, 60 bytes: 0 text[20] key, 21 text of at most 38 (name) in 39 bytes.
struct TRoomClassEntry {
  static constexpr int Size = 60;
  template <class IO, class E>
  static void Fields(IO& io, E& e, int o);
  QString ClassKey;
  QString ClassName;

  friend bool operator==(const TRoomClassEntry&, const TRoomClassEntry&) = default;
};

// 30012 AnsRoomList and 30014 AnsFavoriteRooms: 26 count, room entries from 30.
// AnsFavoriteRooms carries the last index rather than a count (entries 0..count); the reader accepts both forms
// (it takes count + 1 entries when the packet holds them, else count) and the writer sends the last index
// (-1 for no rooms).
struct TAnsRoomList {
  TCmdCode Code = TCmdCode::AnsRoomList;
  QVector<TRoomEntry> Rooms;

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsRoomList> Read(QByteArrayView packet);
  friend bool operator==(const TAnsRoomList&, const TAnsRoomList&) = default;
};

// 30016: 26 count, category entries from 30.
struct TAnsRoomClass {
  QVector<TRoomClassEntry> Classes;

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsRoomClass> Read(QByteArrayView packet);
  friend bool operator==(const TAnsRoomClass&, const TAnsRoomClass&) = default;
};

// 30090, 61 bytes: NetAddr, NetPort, UserID at 18 (the inviter).
struct TCmdInviteToRoom {
  static constexpr int Length = 61;
  THeadFields Head;   // at the receiver Head.UserID is the inviter
  QString NickName;   // 22 text[30]
  TUserNo Friend;     // 53
  qint32 RoomNo = 0;  // 57

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdInviteToRoom> Read(QByteArrayView packet);
  friend bool operator==(const TCmdInviteToRoom&, const TCmdInviteToRoom&) = default;
};

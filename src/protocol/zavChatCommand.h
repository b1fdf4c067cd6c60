// Command packets: the little number types, the command codes and their catalogue, the 26-byte header with its
// placements, and the two records that travel whole inside bodies (the contact record TUserRec and the crowd
// record TCrowdRec).  The bodies themselves are in uPackProtocol.h.
//
// This library knows no registry and no window: the client and the servers both use it, and every wire layout is
// written here once.
#pragma once

#include "uPackBuffer.h"

#include <QByteArray>
#include <QHashFunctions>
#include <QString>
#include <QVector>

#include <compare>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>

// --- Numbers of different meaning --------------------------------------------------------------------------------
// A signed 32-bit number that does not mix with the others: TUserNo{5} cannot be passed where a TCrowdNo is wanted.
template <class Tag>
struct TNumber {
  qint32 value = 0;

  constexpr TNumber() = default;
  constexpr explicit TNumber(qint32 v) : value(v) {}

  // The key used by every list keyed by this number: the plain decimal text.
  QString Key() const { return QString::number(value); }

  friend constexpr bool operator==(TNumber, TNumber) = default;
  friend constexpr auto operator<=>(TNumber, TNumber) = default;
};

using TUserNo = TNumber<struct TUserNoTag>;
using TCrowdNo = TNumber<struct TCrowdNoTag>;
using TGroupNo = TNumber<struct TGroupNoTag>;
using TSessionId = TNumber<struct TSessionIdTag>;

template <class Tag>
struct std::hash<TNumber<Tag>> {
  std::size_t operator()(TNumber<Tag> n) const noexcept { return std::hash<qint32>{}(n.value); }
};
template <class Tag>
inline size_t qHash(TNumber<Tag> n, size_t seed = 0) noexcept
{
  return ::qHash(n.value, seed);
}

// The sender number of the server's system notices.
inline constexpr TUserNo SystemUserNo{1000};

// Fixed friend groups.
inline constexpr TGroupNo DefaultGroupNo{-1};
inline constexpr TGroupNo StrangerGroupNo{-2};
inline constexpr TGroupNo BlacklistGroupNo{-3};

// Online status byte.
enum TOnlineStatus : quint8 { StatusOnline = 0, StatusAway = 1, StatusHidden = 2, StatusOffline = 3 };

// --- Command codes -----------------------------------------------------------------------------------------------
inline constexpr qint32 PackMagic = 56;
inline constexpr int PackHeadSize = 26;

enum class TCmdCode : qint32 {
  CmdLogin = 10001,
  AnsLogin = 10002,
  CmdNotifyOnline = 10006,
  CmdChangeState = 10011,
  AnsChangeState = 10012,
  CmdFriendState = 10013,
  CmdShakeHand = 10021,
  AnsShakeHand = 10022,
  CmdGetGroupList = 10026,
  AnsGroupList = 10027,
  CmdGetFriendList = 10031,
  AnsFriendList = 10032,
  CmdFindUser = 10036,
  AnsFindUser = 10037,
  CmdAddFriend = 10046,
  AnsAddFriend = 10047,
  CmdDeleteFriend = 10051,
  CmdDeleteGroup = 10053,
  CmdRenameGroup = 10054,
  CmdAddGroup = 10055,
  CmdModifyPwd = 10056,
  AnsModifyPwd = 10057,
  CmdGetUserInfo = 10061,
  AnsUserInfo = 10062,
  CmdMoveFriend = 10063,
  CmdModifyMyInfo = 10066,
  AnsModifyMyInfo = 10067,
  CmdRegisterNotify = 10072,
  CmdSendValidate = 10081,
  AnsSendValidate = 10082,
  CmdSingleChat = 10086,
  CmdGetOfflineMsg = 10121,
  AnsOfflineMsg = 10122,
  CmdGetEmotionList = 10131,
  AnsEmotionList = 10132,
  CmdGetEmotion3DList = 10136,
  AnsEmotion3DList = 10137,
  CmdMagicEmotion = 10151,
  AnsMagicEmotion = 10152,
  CmdCreateCrowd = 11001,
  AnsCreateCrowd = 11002,
  CmdAddCrowdAdmin = 11021,
  AnsAddCrowdAdmin = 11022,
  CmdDelCrowdAdmin = 11031,
  AnsDelCrowdAdmin = 11032,
  CmdModifyCrowd = 11041,
  AnsModifyCrowd = 11042,
  CmdAddCrowdUser = 11051,
  AnsAddCrowdUser = 11052,
  CmdDelCrowdUser = 11061,
  AnsDelCrowdUser = 11062,
  CmdGetCrowdList = 11081,
  AnsCrowdList = 11082,
  CmdExitCrowd = 11091,
  AnsExitCrowd = 11092,
  CmdCrowdChat = 11101,
  CmdFriendNotify = 19001,
  CmdAnswerValidate = 19002,
  CmdServerClose = 19003,
  CmdSystemMessage = 19010,
  CmdServerTest = 19011,
  AnsServerTest = 19012,
  CmdGetTransAddr = 19050,
  AnsTransAddr = 19051,
  CmdFreeTransAddr = 19055,
  CmdToken = 19106,
  AnsToken = 19107,
  CmdMultiChat = 20001,
  CmdMultiChatJoin = 20011,
  CmdMultiChatQuit = 20099,
  CmdMultiMagicEmotion = 20101,
  CmdMultiMagicEmotionArrive = 20102,
  CmdGetRoomList = 30011,
  AnsRoomList = 30012,
  CmdGetFavoriteRooms = 30013,
  AnsFavoriteRooms = 30014,
  CmdGetRoomClass = 30015,
  AnsRoomClass = 30016,
  CmdInviteToRoom = 30090,
  CmdFileRequest = 50001,
  CmdFileAnswer = 50002,
  CmdFileCancel = 50004,
  CmdFileStop = 50005,
  CmdFileReady = 50006,
  CmdPeerAddress = 50007,
  CmdPeerAddressAck = 50008,
  CmdVideoRequest = 50011,
  CmdVideoCancel = 50012,
  CmdVideoResponse = 50013,
  CmdVideoStop = 50014,
  CmdReostRequest = 50015,
  CmdReostCancel = 50016,
  CmdReostResponse = 50017,
  CmdReostStop = 50018,
  CmdMultiVideoRequest = 50021,
  CmdMultiVideoCancel = 50022,
  CmdMultiVideoResponse = 50023,
  CmdMultiVideoStop = 50024,
};

constexpr qint32 CodeOf(TCmdCode c)
{
  return static_cast<qint32>(c);
}

// Who sends a command: a client to the IM server, the IM server to a client, a client to another client through
// the server under the same code, or the plain token exchange.
enum class TCmdDir { ToServer, ToClient, Both, ToTokenServer, FromTokenServer };

struct TCmdInfo {
  TCmdCode code;
  const char* name;  // "CmdLogin"
  TCmdDir dir;
  int length;     // total bytes of the client's packet; 0 when the catalogue gives none
  bool plusText;  // the length is a minimum followed by a variable text ("78 + n")
};

// The catalogue entry of a code, or nullptr for a code outside the catalogue (ignored by the client).
const TCmdInfo* FindCmdInfo(qint32 code);
// Every entry, in code order.
const QVector<TCmdInfo>& CmdCatalogue();
// Codes the client accepts and ignores (19901, 19906, 19908, 50009, 50010).
bool IsIgnoredCode(qint32 code);
// "CmdLogin", or the decimal code for an unknown one.
QString CmdName(qint32 code);

// --- Header ------------------------------------------------------------------------------------------------------
// The five session values a client puts into headers, all taken from its own record OwnUser.
struct THeadFields {
  qint32 NetAddr = 0;  // network order
  quint16 NetPort = 0;
  qint32 NetKey = 0;
  TUserNo UserID;
  TSessionId SessionID;

  friend bool operator==(const THeadFields&, const THeadFields&) = default;
};

// Where a header placement puts each session value: a byte offset, or -1 when the command leaves it out (the bytes
// then stay zero).
struct THeadLayout {
  int NetAddr;
  int NetPort;
  int NetKey;
  int UserID;
  int SessionID;
};

namespace HeadLayout {
//                                      NetAddr NetPort NetKey UserID SessionID
inline constexpr THeadLayout S{8, 12, 14, 18, 22};
inline constexpr THeadLayout SNoKey{8, 12, -1, 18, 22};  // S-K
inline constexpr THeadLayout L{-1, -1, 18, 14, -1};      // CmdLogin
inline constexpr THeadLayout V{8, 12, 18, 14, 22};       // CmdSendValidate
inline constexpr THeadLayout C{-1, -1, -1, 22, 18};      // crowds; a window token at 14
inline constexpr THeadLayout None{-1, -1, -1, -1, -1};   // Magic and Cmd only
// Placements written out in the catalogue.
inline constexpr THeadLayout NotifyOnline{-1, -1, -1, 18, 22};
inline constexpr THeadLayout GetUserInfo{8, 12, -1, -1, 22};
inline constexpr THeadLayout CreateCrowd{-1, -1, -1, 22, -1};  // window token at 14
inline constexpr THeadLayout CrowdChat{-1, -1, 14, 22, 18};
inline constexpr THeadLayout GetTransAddr{-1, -1, -1, 18, -1};
inline constexpr THeadLayout FreeTransAddr{-1, -1, -1, 14, -1};
inline constexpr THeadLayout MultiChat{8, 12, 14, 18, -1};    // SessionID travels at 53
inline constexpr THeadLayout AddrOnly{8, 12, -1, -1, -1};     // CmdMultiChatJoin
inline constexpr THeadLayout AddrAndUser{8, 12, -1, 18, -1};  // CmdMultiChatQuit, CmdInviteToRoom
inline constexpr THeadLayout UserAt22{-1, -1, -1, 22, -1};    // room lists
}  // namespace HeadLayout

// Where a client's packet of this code carries its session values: the placement its writer uses and its reader
// reads, and so the offsets a server checks against the session the packet came in on.  HeadLayout::None for a
// command that carries none (its sender is known from the session only); nullopt for a code no client sends.
std::optional<THeadLayout> HeadLayoutOf(TCmdCode code);

// Writes Magic and the code at 0 and 4, and the session values at the layout's offsets (each only when it lies
// inside the packet: a few commands are shorter than 26 bytes).
void WriteHead(TPackWriter& w, TCmdCode code, const THeadLayout& layout, const THeadFields& fields);
// The session values alone, at the layout's offsets that lie inside the packet.
void WriteHeadFields(TPackWriter& w, const THeadLayout& layout, const THeadFields& fields);
// Reads the session values from the layout's offsets (the others stay zero).
THeadFields ReadHead(TPackReader& r, const THeadLayout& layout);

// The first two int32 of a packet: the code when the packet has at least 8 bytes and starts with the magic 56.
std::optional<qint32> PeekCmdCode(QByteArrayView packet);

// The start of every body reader: the packet holds at least minLength bytes, starts with the magic and carries one
// of the codes.  Returns the code found (the reader has failed when it does not match).
TCmdCode ReadStart(TPackReader& r, std::initializer_list<TCmdCode> codes, int minLength);

// --- Contact record ----------------------------------------------------------------------------------------------
// One record per known user (see the registry); its byte image is 704 bytes.  Strings hold at most their field
// size in GBK bytes on the wire and are cut when written.  NetAddr and AltAddr are network-order int32.
struct TUserRec {
  TUserNo UserID;
  QString NickName;   // 30
  QString AliasName;  // 30
  QString UserPwd;    // 32, own record only: the password as typed
  QString ExPwd;      // 32, own record only: the exchange password
  qint16 HeadID = 0;
  qint16 Sex = 0;
  qint16 Age = 0;
  qint32 ExtraA = 0;
  qint32 UserMoney = 0;
  qint16 UserType = 0;
  qint32 UserScore = 0;
  qint16 UserLevel = 0;
  QString Country;   // 50
  QString Province;  // 50
  QString Phone;     // 30
  QString Mobile;    // 30
  QString Email;     // 30
  QString QQ;        // 30
  QString Note;      // 250
  qint32 ExtraB = 0;
  qint32 ExtraC = 0;
  qint16 ExtraD = 0;
  qint16 ExtraE = 0;
  qint16 ValidateMode = 0;  // 0 anyone, 1 after validation, 2 nobody
  qint32 LoginState = 0;    // own record: -3 not signed in, 0 signed in
  TGroupNo FriendGroupID;
  quint8 Status = 0;  // TOnlineStatus
  quint8 LoginStatus = 0;
  qint32 NetKey = 0;
  qint32 NetAddr = 0;
  quint16 NetPort = 0;
  TSessionId SessionID;
  qint32 AltAddr = 0;
  quint16 AltPort = 0;
  qint32 Shake = 0;
  quint8 ExtraF = 0;

  static constexpr int ImageSize = 704;

  friend bool operator==(const TUserRec&, const TUserRec&) = default;
};

// A copy fit to travel to another client: the passwords, the session id and the net key are cleared.
TUserRec PeerSafeCopy(const TUserRec& rec);
// The header values of the own record.
THeadFields HeadFieldsOf(const TUserRec& own);

// The 704-byte image (unused text bytes and the 24 reserved bytes zero).
QByteArray UserRecToImage(const TUserRec& rec);
void WriteUserRec(TPackWriter& w, int offset, const TUserRec& rec);
// Reads the image at offset; the reader fails when it does not fit or a text length is over its field.  Texts are
// taken as they stand (the registry cleans what it shows).
TUserRec ReadUserRec(TPackReader& r, int offset);
TParseResult<TUserRec> UserRecFromImage(QByteArrayView image);

// --- Crowd record ------------------------------------------------------------------------------------------------
// One crowd as AnsCrowdList delivers it; 1062 bytes.  The member slots' companion value is not interpreted and is
// written as zero.
struct TCrowdRec {
  TCrowdNo CrowdID;
  TUserNo Owner;
  QString CrowdName;         // 30
  QString Description;       // 200
  QVector<TUserNo> Admins;   // at most MaxAdmins
  QVector<TUserNo> Members;  // at most MaxMembers, in delivery order

  static constexpr int ImageSize = 1062;
  static constexpr int MaxAdmins = 5;
  static constexpr int MaxMembers = 100;

  friend bool operator==(const TCrowdRec&, const TCrowdRec&) = default;
};

// Writes at most MaxAdmins administrators and MaxMembers members.
QByteArray CrowdRecToImage(const TCrowdRec& rec);
void WriteCrowdRec(TPackWriter& w, int offset, const TCrowdRec& rec);
// Refused when a count is negative or above its maximum, or the image does not fit.
TCrowdRec ReadCrowdRec(TPackReader& r, int offset);
TParseResult<TCrowdRec> CrowdRecFromImage(QByteArrayView image);

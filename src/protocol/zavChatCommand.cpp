/*
 * Holds the table of every command code and the helpers all bodies share. FindCmdInfo and CmdName
 * look codes up in the table, and HeadLayoutOf gives each client-sent code the placement of its
 * session values. WriteHead and ReadHead write and read the common start of a packet: the mark at
 * 0, the code at 4, then the fields that layout places. ReadStart checks the length, mark and code
 * before a body reads its fields. The 704-byte user record image and the crowd record image each
 * list their fields once in a template that a writer or a reader object drives, so writing and
 * reading share their offsets.
 */
#include "zavChatCommand.h"

#include "uPackFields.h"

#include <algorithm>

// --- Catalogue ---------------------------------------------------------------------------------------------------

namespace {

using D = TCmdDir;
using C = TCmdCode;

// code, name, direction, length of the client's packet, "+ n"
const QVector<TCmdInfo> Catalogue = {
    {C::CmdLogin, "CmdLogin", D::ToServer, 60, false},
    {C::AnsLogin, "AnsLogin", D::ToClient, 751, false},
    {C::CmdNotifyOnline, "CmdNotifyOnline", D::ToServer, 27, false},
    {C::CmdChangeState, "CmdChangeState", D::ToServer, 27, false},
    {C::AnsChangeState, "AnsChangeState", D::ToClient, 0, false},
    {C::CmdFriendState, "CmdFriendState", D::ToClient, 0, false},
    {C::CmdShakeHand, "CmdShakeHand", D::ToServer, 26, false},
    {C::AnsShakeHand, "AnsShakeHand", D::ToClient, 0, false},
    {C::CmdGetGroupList, "CmdGetGroupList", D::ToServer, 26, false},
    {C::AnsGroupList, "AnsGroupList", D::ToClient, 0, false},
    {C::CmdGetFriendList, "CmdGetFriendList", D::ToServer, 26, false},
    {C::AnsFriendList, "AnsFriendList", D::ToClient, 0, false},
    {C::CmdFindUser, "CmdFindUser", D::ToServer, 85, false},
    {C::AnsFindUser, "AnsFindUser", D::ToClient, 0, false},
    {C::CmdAddFriend, "CmdAddFriend", D::ToServer, 65, false},
    {C::AnsAddFriend, "AnsAddFriend", D::ToClient, 0, false},
    {C::CmdDeleteFriend, "CmdDeleteFriend", D::ToServer, 30, false},
    {C::CmdDeleteGroup, "CmdDeleteGroup", D::ToServer, 59, false},
    {C::CmdRenameGroup, "CmdRenameGroup", D::ToServer, 59, false},
    {C::CmdAddGroup, "CmdAddGroup", D::ToServer, 59, false},
    {C::CmdModifyPwd, "CmdModifyPwd", D::ToServer, 158, false},
    {C::AnsModifyPwd, "AnsModifyPwd", D::ToClient, 0, false},
    {C::CmdGetUserInfo, "CmdGetUserInfo", D::ToServer, 34, false},
    {C::AnsUserInfo, "AnsUserInfo", D::ToClient, 0, false},
    {C::CmdMoveFriend, "CmdMoveFriend", D::ToServer, 32, false},
    {C::CmdModifyMyInfo, "CmdModifyMyInfo", D::ToServer, 730, false},
    {C::AnsModifyMyInfo, "AnsModifyMyInfo", D::ToClient, 0, false},
    {C::CmdRegisterNotify, "CmdRegisterNotify", D::ToClient, 0, false},
    {C::CmdSendValidate, "CmdSendValidate", D::ToServer, 112, false},
    {C::AnsSendValidate, "AnsSendValidate", D::ToClient, 0, false},
    {C::CmdSingleChat, "CmdSingleChat", D::Both, 78, true},
    {C::CmdGetOfflineMsg, "CmdGetOfflineMsg", D::ToServer, 26, false},
    {C::AnsOfflineMsg, "AnsOfflineMsg", D::ToClient, 0, false},
    {C::CmdGetEmotionList, "CmdGetEmotionList", D::ToServer, 26, false},
    {C::AnsEmotionList, "AnsEmotionList", D::ToClient, 0, false},
    {C::CmdGetEmotion3DList, "CmdGetEmotion3DList", D::ToServer, 26, false},
    {C::AnsEmotion3DList, "AnsEmotion3DList", D::ToClient, 0, false},
    {C::CmdMagicEmotion, "CmdMagicEmotion", D::Both, 128, false},
    {C::AnsMagicEmotion, "AnsMagicEmotion", D::ToClient, 0, false},
    {C::CmdCreateCrowd, "CmdCreateCrowd", D::ToServer, 262, false},
    {C::AnsCreateCrowd, "AnsCreateCrowd", D::ToClient, 0, false},
    {C::CmdAddCrowdAdmin, "CmdAddCrowdAdmin", D::ToServer, 38, false},
    {C::AnsAddCrowdAdmin, "AnsAddCrowdAdmin", D::ToClient, 0, false},
    {C::CmdDelCrowdAdmin, "CmdDelCrowdAdmin", D::ToServer, 38, false},
    {C::AnsDelCrowdAdmin, "AnsDelCrowdAdmin", D::ToClient, 0, false},
    {C::CmdModifyCrowd, "CmdModifyCrowd", D::ToServer, 258, false},
    {C::AnsModifyCrowd, "AnsModifyCrowd", D::ToClient, 0, false},
    {C::CmdAddCrowdUser, "CmdAddCrowdUser", D::ToServer, 38, false},
    {C::AnsAddCrowdUser, "AnsAddCrowdUser", D::ToClient, 0, false},
    {C::CmdDelCrowdUser, "CmdDelCrowdUser", D::ToServer, 38, false},
    {C::AnsDelCrowdUser, "AnsDelCrowdUser", D::ToClient, 0, false},
    {C::CmdGetCrowdList, "CmdGetCrowdList", D::ToServer, 26, false},
    {C::AnsCrowdList, "AnsCrowdList", D::ToClient, 0, false},
    {C::CmdExitCrowd, "CmdExitCrowd", D::ToServer, 38, false},
    {C::AnsExitCrowd, "AnsExitCrowd", D::ToClient, 0, false},
    {C::CmdCrowdChat, "CmdCrowdChat", D::Both, 82, true},
    {C::CmdFriendNotify, "CmdFriendNotify", D::ToClient, 0, false},
    {C::CmdAnswerValidate, "CmdAnswerValidate", D::ToServer, 81, false},
    {C::CmdServerClose, "CmdServerClose", D::ToClient, 0, false},
    {C::CmdSystemMessage, "CmdSystemMessage", D::ToClient, 0, false},
    {C::CmdServerTest, "CmdServerTest", D::ToTokenServer, 22, false},
    {C::AnsServerTest, "AnsServerTest", D::FromTokenServer, 0, false},
    {C::CmdGetTransAddr, "CmdGetTransAddr", D::ToServer, 22, false},
    {C::AnsTransAddr, "AnsTransAddr", D::ToClient, 0, false},
    {C::CmdFreeTransAddr, "CmdFreeTransAddr", D::ToServer, 18, false},
    {C::CmdToken, "CmdToken", D::ToTokenServer, 18, false},
    {C::AnsToken, "AnsToken", D::FromTokenServer, 0, false},
    {C::CmdMultiChat, "CmdMultiChat", D::Both, 120, true},
    {C::CmdMultiChatJoin, "CmdMultiChatJoin", D::Both, 738, false},
    {C::CmdMultiChatQuit, "CmdMultiChatQuit", D::Both, 38, false},
    {C::CmdMultiMagicEmotion, "CmdMultiMagicEmotion", D::Both, 128, false},
    {C::CmdMultiMagicEmotionArrive, "CmdMultiMagicEmotionArrive", D::ToClient, 0, false},
    {C::CmdGetRoomList, "CmdGetRoomList", D::ToServer, 26, false},
    {C::AnsRoomList, "AnsRoomList", D::ToClient, 0, false},
    {C::CmdGetFavoriteRooms, "CmdGetFavoriteRooms", D::ToServer, 26, false},
    {C::AnsFavoriteRooms, "AnsFavoriteRooms", D::ToClient, 0, false},
    {C::CmdGetRoomClass, "CmdGetRoomClass", D::ToServer, 26, false},
    {C::AnsRoomClass, "AnsRoomClass", D::ToClient, 0, false},
    {C::CmdInviteToRoom, "CmdInviteToRoom", D::Both, 61, false},
    {C::CmdFileRequest, "CmdFileRequest", D::Both, 302, false},
    {C::CmdFileAnswer, "CmdFileAnswer", D::Both, 152, false},
    {C::CmdFileCancel, "CmdFileCancel", D::Both, 111, false},
    {C::CmdFileStop, "CmdFileStop", D::Both, 115, false},
    {C::CmdFileReady, "CmdFileReady", D::Both, 115, false},
    {C::CmdPeerAddress, "CmdPeerAddress", D::Both, 120, false},
    {C::CmdPeerAddressAck, "CmdPeerAddressAck", D::ToClient, 117, false},
    {C::CmdVideoRequest, "CmdVideoRequest", D::Both, 160, false},
    {C::CmdVideoCancel, "CmdVideoCancel", D::Both, 80, false},
    {C::CmdVideoResponse, "CmdVideoResponse", D::Both, 157, false},
    {C::CmdVideoStop, "CmdVideoStop", D::Both, 77, false},
    {C::CmdReostRequest, "CmdReostRequest", D::Both, 86, false},
    {C::CmdReostCancel, "CmdReostCancel", D::Both, 34, false},
    {C::CmdReostResponse, "CmdReostResponse", D::Both, 75, false},
    {C::CmdReostStop, "CmdReostStop", D::Both, 34, false},
    {C::CmdMultiVideoRequest, "CmdMultiVideoRequest", D::Both, 160, false},
    {C::CmdMultiVideoCancel, "CmdMultiVideoCancel", D::Both, 80, false},
    {C::CmdMultiVideoResponse, "CmdMultiVideoResponse", D::Both, 157, false},
    {C::CmdMultiVideoStop, "CmdMultiVideoStop", D::Both, 77, false},
};

}  // namespace

// A reference to the single table, valid for the whole run of the program.
const QVector<TCmdInfo>& CmdCatalogue()
{
  return Catalogue;
}

const TCmdInfo* FindCmdInfo(qint32 code)
{
  // lower_bound needs the table in ascending code order. An entry placed out of order can make
  // lookups for it or for its neighbours return nullptr.
  const auto it = std::lower_bound(Catalogue.cbegin(), Catalogue.cend(), code,
                                   [](const TCmdInfo& e, qint32 c) { return CodeOf(e.code) < c; });
  // nullptr when no entry has exactly this code.
  return (it != Catalogue.cend() && CodeOf(it->code) == code) ? &*it : nullptr;
}

bool IsIgnoredCode(qint32 code)
{
  // These five codes have no catalogue entry; they name the packets that are accepted and dropped
  // without a body.
  return code == 19901 || code == 19906 || code == 19908 || code == 50009 || code == 50010;
}

QString CmdName(qint32 code)
{
  const TCmdInfo* info = FindCmdInfo(code);
  // A code outside the table prints as its number, so 12345 gives "12345" in messages.
  return info ? QString::fromLatin1(info->name) : QString::number(code);
}

// --- Header ------------------------------------------------------------------------------------------------------

std::optional<THeadLayout> HeadLayoutOf(TCmdCode code)
{
  namespace L = HeadLayout;
  // A code missing here, such as any answer, has no client header layout and gets nullopt. The
  // header-only codes listed both here and in HeadOnlyShape get the same layout in both, so a
  // change to one of them belongs in both switches. AnsServerTest and CmdServerClose appear only
  // in HeadOnlyShape.
  switch (code) {
  case C::CmdLogin: return L::L;
  case C::CmdNotifyOnline: return L::NotifyOnline;
  case C::CmdChangeState:
  case C::CmdShakeHand:
  case C::CmdGetFriendList:
  case C::CmdFindUser:
  case C::CmdAddFriend:
  case C::CmdDeleteFriend:
  case C::CmdDeleteGroup:
  case C::CmdRenameGroup:
  case C::CmdAddGroup:
  case C::CmdMoveFriend:
  case C::CmdModifyMyInfo:
  case C::CmdSingleChat:
  case C::CmdGetOfflineMsg:
  case C::CmdGetEmotionList:
  case C::CmdGetEmotion3DList:
  case C::CmdMagicEmotion:
  case C::CmdMultiMagicEmotion: return L::S;
  case C::CmdGetGroupList:
  case C::CmdModifyPwd:
  case C::CmdFileRequest:
  case C::CmdFileAnswer:
  case C::CmdFileCancel:
  case C::CmdFileStop:
  case C::CmdFileReady:
  case C::CmdReostRequest:
  case C::CmdReostCancel:
  case C::CmdReostResponse:
  case C::CmdReostStop: return L::SNoKey;
  case C::CmdGetUserInfo: return L::GetUserInfo;
  case C::CmdSendValidate: return L::V;
  case C::CmdCreateCrowd: return L::CreateCrowd;
  case C::CmdAddCrowdAdmin:
  case C::CmdDelCrowdAdmin:
  case C::CmdAddCrowdUser:
  case C::CmdDelCrowdUser:
  case C::CmdGetCrowdList:
  case C::CmdExitCrowd: return L::C;
  case C::CmdCrowdChat: return L::CrowdChat;
  case C::CmdGetTransAddr: return L::GetTransAddr;
  case C::CmdFreeTransAddr: return L::FreeTransAddr;
  case C::CmdMultiChat: return L::MultiChat;
  // The host's "ask to leave" names the removed member at 18, a body field: only the address travels.
  case C::CmdMultiChatJoin:
  case C::CmdMultiChatQuit: return L::AddrOnly;
  case C::CmdGetRoomList:
  case C::CmdGetFavoriteRooms:
  case C::CmdGetRoomClass: return L::UserAt22;
  case C::CmdInviteToRoom: return L::AddrAndUser;
  case C::CmdModifyCrowd:  // a window token at 14 and the crowd at 22
  case C::CmdAnswerValidate:
  case C::CmdServerTest:
  case C::CmdToken:
  case C::CmdPeerAddress:
  case C::CmdVideoRequest:
  case C::CmdVideoCancel:
  case C::CmdVideoResponse:
  case C::CmdVideoStop:
  case C::CmdMultiVideoRequest:
  case C::CmdMultiVideoCancel:
  case C::CmdMultiVideoResponse:
  // None places no session values, so such a body reads whatever lies from offset 8 on as its own
  // fields.
  case C::CmdMultiVideoStop: return L::None;
  default: return std::nullopt;
  }
}

void WriteHead(TPackWriter& w, TCmdCode code, const THeadLayout& layout, const THeadFields& f)
{
  // Every packet starts with PackMagic at 0 and the numeric code at 4; PeekCmdCode and ReadStart
  // depend on both.
  w.I32(0, PackMagic);
  w.I32(4, CodeOf(code));
  WriteHeadFields(w, layout, f);
}

void WriteHeadFields(TPackWriter& w, const THeadLayout& layout, const THeadFields& f)
{
  // A negative offset means the layout leaves that field out. A field that would run past the
  // writer's size is skipped, so one layout can also serve a shorter packet.
  const auto fits = [&](int offset, int width) { return offset >= 0 && offset + width <= w.size(); };
  if (fits(layout.NetAddr, 4)) {
    w.I32(layout.NetAddr, f.NetAddr);
  }
  if (fits(layout.NetPort, 2)) {
    w.U16(layout.NetPort, f.NetPort);
  }
  if (fits(layout.NetKey, 4)) {
    w.I32(layout.NetKey, f.NetKey);
  }
  if (fits(layout.UserID, 4)) {
    // The typed user and session numbers travel as their plain value.
    w.I32(layout.UserID, f.UserID.value);
  }
  if (fits(layout.SessionID, 4)) {
    w.I32(layout.SessionID, f.SessionID.value);
  }
}

THeadFields ReadHead(TPackReader& r, const THeadLayout& layout)
{
  // Fields the layout leaves out keep THeadFields' defaults.
  THeadFields f;
  // Unlike the writer, this reads every field the layout places, with no check that it fits; a
  // field past the end is left to the reader's own bounds check.
  if (layout.NetAddr >= 0) {
    f.NetAddr = r.I32(layout.NetAddr);
  }
  if (layout.NetPort >= 0) {
    f.NetPort = r.U16(layout.NetPort);
  }
  if (layout.NetKey >= 0) {
    f.NetKey = r.I32(layout.NetKey);
  }
  if (layout.UserID >= 0) {
    f.UserID = TUserNo(r.I32(layout.UserID));
  }
  if (layout.SessionID >= 0) {
    f.SessionID = TSessionId(r.I32(layout.SessionID));
  }
  return f;
}

std::optional<qint32> PeekCmdCode(QByteArrayView packet)
{
  TPackReader r(packet, "header");
  // Both words are read before anything is checked; on a short packet, ok() is then false.
  const qint32 magic = r.I32(0);
  const qint32 code = r.I32(4);
  // A wrong mark gives nullopt, like a short packet, so callers cannot mistake stray bytes for a
  // code.
  if (!r.ok() || magic != PackMagic) {
    return std::nullopt;
  }
  return code;
}

TCmdCode ReadStart(TPackReader& r, std::initializer_list<TCmdCode> codes, int minLength)
{
  // The first code is returned on every failure, so codes must hold at least one element.
  const TCmdCode first = *codes.begin();
  // At least 8 bytes are demanded even when minLength is smaller, for the mark and the code: a
  // minLength of 0 still needs 8.
  if (!r.Need(qMax(minLength, 8))) {
    return first;
  }
  if (r.I32(0) != PackMagic) {
    r.Fail(QStringLiteral("no packet mark %1 at offset 0").arg(PackMagic));
    return first;
  }
  const qint32 code = r.I32(4);
  // The first match is returned; the order of codes matters only for the fallback and the refusal
  // text.
  for (TCmdCode c : codes) {
    if (CodeOf(c) == code) {
      return c;
    }
  }
  // The refusal names only the first accepted code, even when several are accepted.
  r.Fail(QStringLiteral("code %1 is not %2").arg(code).arg(CmdName(CodeOf(first))));
  return first;
}

// --- Contact record ----------------------------------------------------------------------------------------------

TUserRec PeerSafeCopy(const TUserRec& rec)
{
  // The copy drops both passwords, the net key and the session id, the last two being what the
  // register and relay tickets are derived from, so a record passed on to another user cannot be
  // used to make them.
  TUserRec copy = rec;
  copy.UserPwd.clear();
  copy.ExPwd.clear();
  copy.NetKey = 0;
  copy.SessionID = TSessionId{};
  return copy;
}

THeadFields HeadFieldsOf(const TUserRec& own)
{
  // Positional aggregate initialisation: the order must follow THeadFields' declaration order
  // (NetAddr, NetPort, NetKey, UserID, SessionID).
  return THeadFields{own.NetAddr, own.NetPort, own.NetKey, own.UserID, own.SessionID};
}

namespace {

// The image, field by field at its offset inside the 704 bytes.
template <class IO, class U>
void UserRecFields(IO& io, U& u, int o)
{
  // Each text field is followed by one byte before the next field begins: 4 + 30 = 34, and
  // AliasName starts at 35.
  io.I32(o + 0, u.UserID);
  io.Text(o + 4, 30, u.NickName);
  io.Text(o + 35, 30, u.AliasName);
  io.Text(o + 66, 32, u.UserPwd);
  io.Text(o + 99, 32, u.ExPwd);
  io.I16(o + 132, u.HeadID);
  io.I16(o + 134, u.Sex);
  io.I16(o + 136, u.Age);
  io.I32(o + 138, u.ExtraA);
  io.I32(o + 142, u.UserMoney);
  io.I16(o + 146, u.UserType);
  io.I32(o + 148, u.UserScore);
  io.I16(o + 152, u.UserLevel);
  io.Text(o + 154, 50, u.Country);
  io.Text(o + 205, 50, u.Province);
  io.Text(o + 256, 30, u.Phone);
  io.Text(o + 287, 30, u.Mobile);
  io.Text(o + 318, 30, u.Email);
  io.Text(o + 349, 30, u.QQ);
  // Note ends at 630; the bytes from 631 through 654 are skipped by both writer and reader.
  io.Text(o + 380, 250, u.Note);
  // 631..654 reserved, zero
  io.I32(o + 655, u.ExtraB);
  io.I32(o + 659, u.ExtraC);
  io.I16(o + 663, u.ExtraD);
  io.I16(o + 665, u.ExtraE);
  io.I16(o + 667, u.ValidateMode);
  io.I32(o + 669, u.LoginState);
  io.I32(o + 673, u.FriendGroupID);
  io.U8(o + 677, u.Status);
  io.U8(o + 678, u.LoginStatus);
  io.I32(o + 679, u.NetKey);
  io.I32(o + 683, u.NetAddr);
  io.U16(o + 687, u.NetPort);
  io.I32(o + 689, u.SessionID);
  io.I32(o + 693, u.AltAddr);
  io.U16(o + 697, u.AltPort);
  io.I32(o + 699, u.Shake);
  // ExtraF at 703 is the last byte of the 704-byte image.
  io.U8(o + 703, u.ExtraF);
}

}  // namespace

void WriteUserRec(TPackWriter& w, int o, const TUserRec& u)
{
  TFieldWriter io(w);
  UserRecFields(io, u, o);
}

TUserRec ReadUserRec(TPackReader& r, int o)
{
  TUserRec u;
  // On a short input, Need fails the reader and a default record is returned; callers must check
  // the reader's state, not the record.
  if (r.Need(o + TUserRec::ImageSize)) {
    TFieldReader io(r);
    UserRecFields(io, u, o);
  }
  return u;
}

QByteArray UserRecToImage(const TUserRec& rec)
{
  // A stand-alone image places the record at offset 0.
  TPackWriter w(TUserRec::ImageSize);
  WriteUserRec(w, 0, rec);
  return w.take();
}

TParseResult<TUserRec> UserRecFromImage(QByteArrayView image)
{
  TPackReader r(image, "user record");
  // Finish turns the reader's state into the result, so a short image comes back refused.
  TUserRec rec = ReadUserRec(r, 0);
  return r.Finish(std::move(rec));
}

// --- Crowd record ------------------------------------------------------------------------------------------------

namespace {

// At most MaxAdmins administrators and MaxMembers members are written; the counts are refused when read above them.
template <class IO, class R>
void CrowdRecFields(IO& io, R& c, int o)
{
  // On writing, lists longer than the limits are cut to MaxAdmins and MaxMembers entries. On
  // reading, both lists start empty, so the counts start at 0 and SmallCount fills them from the
  // packet.
  int admins = int(qMin<qsizetype>(c.Admins.size(), TCrowdRec::MaxAdmins));
  int members = int(qMin<qsizetype>(c.Members.size(), TCrowdRec::MaxMembers));
  io.I32(o + 0, c.CrowdID);
  // The counts are read before the Numbers calls that use them, so this order must be kept.
  io.SmallCount(o + 4, TCrowdRec::MaxAdmins, admins);
  io.SmallCount(o + 5, TCrowdRec::MaxMembers, members);
  io.I32(o + 6, c.Owner);
  io.Text(o + 10, 30, c.CrowdName, TTextClean::Clean);
  io.Text(o + 41, 200, c.Description);
  // Administrators are 4 bytes apart from 242, so their area ends at 261, where the members begin.
  io.Numbers(o + 242, 4, admins, c.Admins);
  // Members are 8 bytes apart: the third member starts at o + 278.
  io.Numbers(o + 262, 8, members, c.Members);  // each followed by 4 bytes not interpreted, zero
}

}  // namespace

void WriteCrowdRec(TPackWriter& w, int o, const TCrowdRec& c)
{
  TFieldWriter io(w);
  CrowdRecFields(io, c, o);
}

TCrowdRec ReadCrowdRec(TPackReader& r, int o)
{
  TCrowdRec c;
  // Same short-input rule as ReadUserRec: a failed reader and a default record.
  if (r.Need(o + TCrowdRec::ImageSize)) {
    TFieldReader io(r);
    CrowdRecFields(io, c, o);
  }
  return c;
}

QByteArray CrowdRecToImage(const TCrowdRec& rec)
{
  // The writer's size is exactly TCrowdRec::ImageSize, with the record at offset 0.
  TPackWriter w(TCrowdRec::ImageSize);
  WriteCrowdRec(w, 0, rec);
  return w.take();
}

TParseResult<TCrowdRec> CrowdRecFromImage(QByteArrayView image)
{
  // The reader's name labels refusal messages for a crowd image.
  TPackReader r(image, "crowd record");
  TCrowdRec rec = ReadCrowdRec(r, 0);
  return r.Finish(std::move(rec));
}

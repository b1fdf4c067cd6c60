/*
 * Turns the contact, group, search, profile and friend-request layouts into packets and back. Each
 * layout has one Fields template that is used both to write and to read it; IO::Writing separates
 * the two wherever they differ. Write passes the total packet length, and Read passes the command
 * codes it accepts and the smallest length it takes. Lists and conditional records make some
 * packets longer than that smallest length. Fields are visited in an order where a value is read
 * before any branch that tests it, so the reader already has Result or Kind when it decides what
 * follows.
 */
#include "uPackContacts.h"

#include "uPackFields.h"

using C = TCmdCode;
using enum TTextClean;

// --- List entries ------------------------------------------------------------------------------------------------

template <class IO, class E>
void TFriendEntry::Fields(IO& io, E& e, int o)
{
  // Each text[30] takes 31 bytes: the length byte plus 30. So NickName at 4 ends at 35 and
  // AliasName ends at 66. Bytes 70..73 and 109 are never touched; the writer leaves them zero.
  io.I32(o + 0, e.UserID);
  io.Text(o + 4, 30, e.NickName, Clean);
  io.Text(o + 35, 30, e.AliasName, Clean);
  io.I16(o + 66, e.HeadID);
  io.I16(o + 68, e.Sex);
  io.I16(o + 74, e.UserType);
  io.I16(o + 76, e.UserLevel);
  io.I16(o + 78, e.ExtraD);
  io.I16(o + 80, e.ExtraE);
  io.I16(o + 82, e.ValidateMode);
  io.I32(o + 84, e.LoginState);
  io.I32(o + 88, e.FriendGroupID);
  io.I32(o + 92, e.NetKey);
  io.U8(o + 96, e.Status);
  io.I32(o + 97, e.NetAddr);
  io.U16(o + 101, e.NetPort);
  io.I32(o + 103, e.AltAddr);
  io.U16(o + 107, e.AltPort);
}

// The one status byte fills both Status and LoginStatus. Every other record field keeps its
// default.
TUserRec TFriendEntry::ToUserRec() const
{
  TUserRec u;
  u.UserID = UserID;
  u.NickName = NickName;
  u.AliasName = AliasName;
  u.HeadID = HeadID;
  u.Sex = Sex;
  u.UserType = UserType;
  u.UserLevel = UserLevel;
  u.ExtraD = ExtraD;
  u.ExtraE = ExtraE;
  u.ValidateMode = ValidateMode;
  u.LoginState = LoginState;
  u.FriendGroupID = FriendGroupID;
  u.Status = Status;
  u.LoginStatus = Status;
  u.NetKey = NetKey;
  u.NetAddr = NetAddr;
  u.NetPort = NetPort;
  u.AltAddr = AltAddr;
  u.AltPort = AltPort;
  return u;
}

// Only Status is taken from the record, so a LoginStatus that differs from Status is lost. Fields
// of the record that the entry does not hold are dropped.
TFriendEntry TFriendEntry::FromUserRec(const TUserRec& u)
{
  TFriendEntry e;
  e.UserID = u.UserID;
  e.NickName = u.NickName;
  e.AliasName = u.AliasName;
  e.HeadID = u.HeadID;
  e.Sex = u.Sex;
  e.UserType = u.UserType;
  e.UserLevel = u.UserLevel;
  e.ExtraD = u.ExtraD;
  e.ExtraE = u.ExtraE;
  e.ValidateMode = u.ValidateMode;
  e.LoginState = u.LoginState;
  e.FriendGroupID = u.FriendGroupID;
  e.NetKey = u.NetKey;
  e.Status = u.Status;
  e.NetAddr = u.NetAddr;
  e.NetPort = u.NetPort;
  e.AltAddr = u.AltAddr;
  e.AltPort = u.AltPort;
  return e;
}

template <class IO, class E>
void TGroupEntry::Fields(IO& io, E& e, int o)
{
  io.I16(o + 0, e.GroupID);
  // 2 + 31 = 33, which is exactly TGroupEntry::Size.
  io.Text(o + 2, 30, e.GroupName, Clean);
}

template <class IO, class E>
void TSearchEntry::Fields(IO& io, E& e, int o)
{
  io.I32(o + 0, e.UserID);
  io.Text(o + 4, 30, e.NickName, Clean);
  io.I16(o + 35, e.HeadID);
  io.I16(o + 37, e.Sex);
  io.I16(o + 39, e.Age);
  io.I32(o + 41, e.UserMoney);
  // Province uses the default Keep, so unlike NickName it is not passed through CleanText on
  // reading.
  io.Text(o + 45, 30, e.Province);
  io.I16(o + 76, e.ValidateMode);
}

// --- Client to server --------------------------------------------------------------------------------------------

template <class IO, class B>
void TCmdFindUser::Fields(IO& io, B& b)
{
  io.Head(HeadLayout::S, b.Head);
  io.I32(26, b.PageOrUser);
  io.I32(30, b.Kind);
  // The text field ends at 34 + 1 + 50 = 85, which is Length.
  io.Text(34, 50, b.Text);
}

QByteArray TCmdFindUser::Write() const
{
  return WriteBody(*this, C::CmdFindUser, Length);
}

TParseResult<TCmdFindUser> TCmdFindUser::Read(QByteArrayView packet)
{
  return ReadBody<TCmdFindUser>(packet, "CmdFindUser", {C::CmdFindUser}, Length);
}

template <class IO, class B>
void TCmdAddFriend::Fields(IO& io, B& b)
{
  io.Head(HeadLayout::S, b.Head);
  io.Text(26, 30, b.NickName, Clean);
  // NickName covers 26..56, so the friend starts at 57. Group is an int32 here, while
  // CmdMoveFriend carries an int16 group.
  io.I32(57, b.Friend);
  io.I32(61, b.Group);
}

QByteArray TCmdAddFriend::Write() const
{
  return WriteBody(*this, C::CmdAddFriend, Length);
}

TParseResult<TCmdAddFriend> TCmdAddFriend::Read(QByteArrayView packet)
{
  return ReadBody<TCmdAddFriend>(packet, "CmdAddFriend", {C::CmdAddFriend}, Length);
}

template <class IO, class B>
void TCmdDeleteFriend::Fields(IO& io, B& b)
{
  io.Head(HeadLayout::S, b.Head);
  io.I32(26, b.Friend);
}

QByteArray TCmdDeleteFriend::Write() const
{
  return WriteBody(*this, C::CmdDeleteFriend, Length);
}

TParseResult<TCmdDeleteFriend> TCmdDeleteFriend::Read(QByteArrayView packet)
{
  return ReadBody<TCmdDeleteFriend>(packet, "CmdDeleteFriend", {C::CmdDeleteFriend}, Length);
}

template <class IO, class B>
void TCmdGroupChange::Fields(IO& io, B& b)
{
  io.Head(HeadLayout::S, b.Head);
  // The 33-byte group entry ends at 26 + 33 = 59.
  io.Part(26, b.Group);
}

QByteArray TCmdGroupChange::Write() const
{
  // The command code comes from the stored Code, so one struct serves delete, rename and add.
  return WriteBody(*this, Code, Length);
}

TParseResult<TCmdGroupChange> TCmdGroupChange::Read(QByteArrayView packet)
{
  // Any of the three group codes is accepted. The name passed here only labels refusal reasons.
  return ReadBody<TCmdGroupChange>(packet, "CmdAddGroup", {C::CmdAddGroup, C::CmdRenameGroup, C::CmdDeleteGroup},
                                   Length);
}

template <class IO, class B>
void TCmdModifyPwd::Fields(IO& io, B& b)
{
  io.Head(HeadLayout::SNoKey, b.Head);
  // Each field is 33 bytes apart (length byte plus 32): 26, 59, 92 and 125, and 125 + 33 = 158.
  io.Latin1(26, 32, b.OldPwd);
  io.Latin1(59, 32, b.OldExPwd);
  io.Latin1(92, 32, b.NewPwd);
  io.Latin1(125, 32, b.NewExPwd);
}

QByteArray TCmdModifyPwd::Write() const
{
  return WriteBody(*this, C::CmdModifyPwd, Length);
}

TParseResult<TCmdModifyPwd> TCmdModifyPwd::Read(QByteArrayView packet)
{
  return ReadBody<TCmdModifyPwd>(packet, "CmdModifyPwd", {C::CmdModifyPwd}, Length);
}

template <class IO, class B>
void TCmdGetUserInfo::Fields(IO& io, B& b)
{
  io.Head(HeadLayout::GetUserInfo, b.Head);
  // The user number sits at 30, not 26, because the GetUserInfo header layout is used here.
  io.I32(30, b.User);
}

QByteArray TCmdGetUserInfo::Write() const
{
  return WriteBody(*this, C::CmdGetUserInfo, Length);
}

TParseResult<TCmdGetUserInfo> TCmdGetUserInfo::Read(QByteArrayView packet)
{
  return ReadBody<TCmdGetUserInfo>(packet, "CmdGetUserInfo", {C::CmdGetUserInfo}, Length);
}

template <class IO, class B>
void TCmdMoveFriend::Fields(IO& io, B& b)
{
  io.Head(HeadLayout::S, b.Head);
  io.I32(26, b.Friend);
  io.I16(30, b.Group);
}

QByteArray TCmdMoveFriend::Write() const
{
  return WriteBody(*this, C::CmdMoveFriend, Length);
}

TParseResult<TCmdMoveFriend> TCmdMoveFriend::Read(QByteArrayView packet)
{
  return ReadBody<TCmdMoveFriend>(packet, "CmdMoveFriend", {C::CmdMoveFriend}, Length);
}

// The copy starts from a default record, so identity, status, address and every other field not
// listed stay default.
TUserRec ProfileForSave(const TUserRec& u)
{
  TUserRec p;
  p.NickName = u.NickName;
  p.HeadID = u.HeadID;
  p.Sex = u.Sex;
  p.Age = u.Age;
  p.Country = u.Country;
  p.Province = u.Province;
  p.Phone = u.Phone;
  p.Mobile = u.Mobile;
  p.Email = u.Email;
  p.QQ = u.QQ;
  p.Note = u.Note;
  p.ValidateMode = u.ValidateMode;
  return p;
}

// The checks run in order and the first failure is returned. A nick of only spaces counts as
// empty. If both age and sex are out of range, only Age is reported.
TProfileFault CheckProfile(const TUserRec& rec)
{
  if (rec.NickName.trimmed().isEmpty())
    return TProfileFault::NickEmpty;
  if (!kProfileAge.Holds(rec.Age))
    return TProfileFault::Age;
  if (!kProfileSex.Holds(rec.Sex))
    return TProfileFault::Sex;
  if (!kProfileValidateMode.Holds(rec.ValidateMode))
    return TProfileFault::ValidateMode;
  return TProfileFault::None;
}

template <class IO, class B>
void TCmdModifyMyInfo::Fields(IO& io, B& b)
{
  io.Head(HeadLayout::S, b.Head);
  if constexpr (IO::Writing) {
    // Only the writer strips the record. The reader takes the whole block as it stands, so a
    // server that reads this must not assume the other fields are zero.
    io.UserRec(26, ProfileForSave(b.Profile));  // only what the user may change
  } else {
    io.UserRec(26, b.Profile);
  }
}

QByteArray TCmdModifyMyInfo::Write() const
{
  return WriteBody(*this, C::CmdModifyMyInfo, Length);
}

TParseResult<TCmdModifyMyInfo> TCmdModifyMyInfo::Read(QByteArrayView packet)
{
  return ReadBody<TCmdModifyMyInfo>(packet, "CmdModifyMyInfo", {C::CmdModifyMyInfo}, Length);
}

template <class IO, class B>
void TCmdSendValidate::Fields(IO& io, B& b)
{
  io.Head(HeadLayout::V, b.Head);
  io.Text(26, 30, b.NickName, Clean);
  io.I32(57, b.Target);
  // The message ends at 61 + 1 + 50 = 112.
  io.Text(61, 50, b.Message);
}

QByteArray TCmdSendValidate::Write() const
{
  return WriteBody(*this, C::CmdSendValidate, Length);
}

TParseResult<TCmdSendValidate> TCmdSendValidate::Read(QByteArrayView packet)
{
  return ReadBody<TCmdSendValidate>(packet, "CmdSendValidate", {C::CmdSendValidate}, Length);
}

template <class IO, class B>
void TCmdAnswerValidate::Fields(IO& io, B& b)
{
  // This layout has no THeadFields. The constants Mark and BodyLength are placed at 14 and 26
  // directly, and Answer sits between them at 22.
  io.Fixed32(14, Mark);
  io.I32(22, b.Answer);
  io.Fixed32(26, BodyLength);
  io.I32(30, b.Requester);
  io.Text(34, 30, b.NickName, Clean);
  io.I32(65, b.Own);
  io.I32(69, b.HeadID);
  // The double takes 73..80, so the packet ends at 81.
  io.Time(73, b.Time);
}

QByteArray TCmdAnswerValidate::Write() const
{
  return WriteBody(*this, C::CmdAnswerValidate, Length);
}

TParseResult<TCmdAnswerValidate> TCmdAnswerValidate::Read(QByteArrayView packet)
{
  return ReadBody<TCmdAnswerValidate>(packet, "CmdAnswerValidate", {C::CmdAnswerValidate}, Length);
}

// --- Server to client --------------------------------------------------------------------------------------------

template <class IO, class B>
void TAnsGroupList::Fields(IO& io, B& b)
{
  io.List(22, 26, b.Groups);
}

QByteArray TAnsGroupList::Write() const
{
  // The length grows with the list: 26 bytes before the first entry plus 33 per group. For
  // example, 3 groups give 26 + 99 = 125 bytes.
  return WriteBody(*this, C::AnsGroupList, 26 + TGroupEntry::Size * int(Groups.size()));
}

TParseResult<TAnsGroupList> TAnsGroupList::Read(QByteArrayView packet)
{
  // Only the fixed 26 bytes are required here. How many entries follow depends on the count at 22.
  return ReadBody<TAnsGroupList>(packet, "AnsGroupList", {C::AnsGroupList}, 26);
}

template <class IO, class B>
void TAnsFriendList::Fields(IO& io, B& b)
{
  io.List(22, 26, b.Friends);
}

QByteArray TAnsFriendList::Write() const
{
  // Each friend adds 110 bytes, so 2 friends make 26 + 220 = 246 bytes.
  return WriteBody(*this, C::AnsFriendList, 26 + TFriendEntry::Size * int(Friends.size()));
}

TParseResult<TAnsFriendList> TAnsFriendList::Read(QByteArrayView packet)
{
  return ReadBody<TAnsFriendList>(packet, "AnsFriendList", {C::AnsFriendList}, 26);
}

template <class IO, class B>
void TAnsFindUser::Fields(IO& io, B& b)
{
  io.I32(22, b.Kind);
  // Kind at 22 moves the count to 26 and the first entry to 30. For example, 4 users give 30 + 4 ×
  // 79 = 346 bytes.
  io.List(26, 30, b.Users);
}

QByteArray TAnsFindUser::Write() const
{
  return WriteBody(*this, C::AnsFindUser, 30 + TSearchEntry::Size * int(Users.size()));
}

TParseResult<TAnsFindUser> TAnsFindUser::Read(QByteArrayView packet)
{
  return ReadBody<TAnsFindUser>(packet, "AnsFindUser", {C::AnsFindUser}, 30);
}

template <class IO, class B>
void TAnsAddFriend::Fields(IO& io, B& b)
{
  io.I32(18, b.Result);
  io.I32(22, b.User);
  // Result has already been read when this test runs on the reading side. For any other Result,
  // the writer leaves bytes 26 onward zero.
  if (b.Result == Added) {
    io.PeerUserRec(26, b.Friend);
  }
}

QByteArray TAnsAddFriend::Write() const
{
  return WriteBody(*this, C::AnsAddFriend, Length);
}

TParseResult<TAnsAddFriend> TAnsAddFriend::Read(QByteArrayView packet)
{
  // A 26-byte packet is enough when no record follows, even though Write always produces 730
  // bytes.
  return ReadBody<TAnsAddFriend>(packet, "AnsAddFriend", {C::AnsAddFriend}, 26);
}

template <class IO, class B>
void TAnsModifyPwd::Fields(IO& io, B& b)
{
  io.I32(14, b.User);
  io.I32(18, b.Result);
}

QByteArray TAnsModifyPwd::Write() const
{
  return WriteBody(*this, C::AnsModifyPwd, Length);
}

TParseResult<TAnsModifyPwd> TAnsModifyPwd::Read(QByteArrayView packet)
{
  return ReadBody<TAnsModifyPwd>(packet, "AnsModifyPwd", {C::AnsModifyPwd}, Length);
}

template <class IO, class B>
void TAnsUserInfo::Fields(IO& io, B& b)
{
  io.I32(18, b.Result);
  io.I32(22, b.Param);
  io.I32(26, b.User);
  // The peer record is present only when Result is 0. The Read minimum of 30 lets a not-found
  // answer stop after the user number.
  if (b.Result == 0) {
    io.PeerUserRec(30, b.Info);
  }
}

QByteArray TAnsUserInfo::Write() const
{
  return WriteBody(*this, C::AnsUserInfo, Length);
}

TParseResult<TAnsUserInfo> TAnsUserInfo::Read(QByteArrayView packet)
{
  return ReadBody<TAnsUserInfo>(packet, "AnsUserInfo", {C::AnsUserInfo}, 30);
}

template <class IO, class B>
void TAnsModifyMyInfo::Fields(IO& io, B& b)
{
  io.I32(14, b.User);
  io.I32(18, b.Result);
  if (b.Result == 0) {
    // This is the full own record (UserRec, not PeerUserRec), starting at 22 right after Result.
    io.UserRec(22, b.Saved);
  }
}

QByteArray TAnsModifyMyInfo::Write() const
{
  return WriteBody(*this, C::AnsModifyMyInfo, Length);
}

TParseResult<TAnsModifyMyInfo> TAnsModifyMyInfo::Read(QByteArrayView packet)
{
  return ReadBody<TAnsModifyMyInfo>(packet, "AnsModifyMyInfo", {C::AnsModifyMyInfo}, 22);
}

template <class IO, class B>
void TAnsSendValidate::Fields(IO& io, B& b)
{
  // Only the target at 22 is carried. Bytes 0..21 hold whatever the common header writing does,
  // and nothing else is added.
  io.I32(22, b.Target);
}

QByteArray TAnsSendValidate::Write() const
{
  return WriteBody(*this, C::AnsSendValidate, Length);
}

TParseResult<TAnsSendValidate> TAnsSendValidate::Read(QByteArrayView packet)
{
  return ReadBody<TAnsSendValidate>(packet, "AnsSendValidate", {C::AnsSendValidate}, Length);
}

template <class IO, class B>
void TCmdFriendNotify::Fields(IO& io, B& b)
{
  // Kind is read first because every check that follows depends on it. Read's minimum of 30 covers
  // exactly this field.
  io.I32(26, b.Kind);
  // A request needs the full 124 bytes for its message. Every other kind needs only 73, which
  // covers the other user at 69..72.
  io.Need(b.Kind == KindRequest ? Length : 73);
  // The nick ends at 38 + 31 = 69, where the second copy of the other user starts.
  io.Text(38, 30, b.NickName, Clean);
  // The other user stands at 34 and again at 69: a request is read from 34, every other kind from 69.
  const int otherAt = b.Kind == KindRequest ? 34 : 69;
  io.I32(otherAt, b.Other);
  if constexpr (IO::Writing) {
    // The writer also fills the slot that reading ignores, so a receiver that looks at either
    // offset finds the same user.
    io.I32(otherAt == 34 ? 69 : 34, b.Other);
  }
  if (b.Kind == KindRequest) {
    // 73 + 1 + 50 = 124, which is Length.
    io.Text(73, 50, b.Message);
  }
}

QByteArray TCmdFriendNotify::Write() const
{
  return WriteBody(*this, C::CmdFriendNotify, Length);
}

TParseResult<TCmdFriendNotify> TCmdFriendNotify::Read(QByteArrayView packet)
{
  return ReadBody<TCmdFriendNotify>(packet, "CmdFriendNotify", {C::CmdFriendNotify}, 30);
}

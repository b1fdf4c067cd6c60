#include "uPackContacts.h"

using C = TCmdCode;

// --- List entries ------------------------------------------------------------------------------------------------

void TFriendEntry::Write(TPackWriter& w, int o) const
{
  w.I32(o + 0, UserID.value);
  w.Text(o + 4, 30, NickName);
  w.Text(o + 35, 30, AliasName);
  w.I16(o + 66, HeadID);
  w.I16(o + 68, Sex);
  w.I16(o + 74, UserType);
  w.I16(o + 76, UserLevel);
  w.I16(o + 78, ExtraD);
  w.I16(o + 80, ExtraE);
  w.I16(o + 82, ValidateMode);
  w.I32(o + 84, LoginState);
  w.I32(o + 88, FriendGroupID.value);
  w.I32(o + 92, NetKey);
  w.U8(o + 96, Status);
  w.I32(o + 97, NetAddr);
  w.U16(o + 101, NetPort);
  w.I32(o + 103, AltAddr);
  w.U16(o + 107, AltPort);
}

TFriendEntry TFriendEntry::Read(TPackReader& r, int o)
{
  TFriendEntry e;
  e.UserID = TUserNo(r.I32(o + 0));
  e.NickName = r.Text(o + 4, 30, TTextClean::Clean);
  e.AliasName = r.Text(o + 35, 30, TTextClean::Clean);
  e.HeadID = r.I16(o + 66);
  e.Sex = r.I16(o + 68);
  e.UserType = r.I16(o + 74);
  e.UserLevel = r.I16(o + 76);
  e.ExtraD = r.I16(o + 78);
  e.ExtraE = r.I16(o + 80);
  e.ValidateMode = r.I16(o + 82);
  e.LoginState = r.I32(o + 84);
  e.FriendGroupID = TGroupNo(r.I32(o + 88));
  e.NetKey = r.I32(o + 92);
  e.Status = r.U8(o + 96);
  e.NetAddr = r.I32(o + 97);
  e.NetPort = r.U16(o + 101);
  e.AltAddr = r.I32(o + 103);
  e.AltPort = r.U16(o + 107);
  return e;
}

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

void TGroupEntry::Write(TPackWriter& w, int o) const
{
  w.I16(o + 0, qint16(GroupID.value));
  w.Text(o + 2, 30, GroupName);
}

TGroupEntry TGroupEntry::Read(TPackReader& r, int o)
{
  TGroupEntry e;
  e.GroupID = TGroupNo(r.I16(o + 0));
  e.GroupName = r.Text(o + 2, 30, TTextClean::Clean);
  return e;
}

void TSearchEntry::Write(TPackWriter& w, int o) const
{
  w.I32(o + 0, UserID.value);
  w.Text(o + 4, 30, NickName);
  w.I16(o + 35, HeadID);
  w.I16(o + 37, Sex);
  w.I16(o + 39, Age);
  w.I32(o + 41, UserMoney);
  w.Text(o + 45, 30, Province);
  w.I16(o + 76, ValidateMode);
}

TSearchEntry TSearchEntry::Read(TPackReader& r, int o)
{
  TSearchEntry e;
  e.UserID = TUserNo(r.I32(o + 0));
  e.NickName = r.Text(o + 4, 30, TTextClean::Clean);
  e.HeadID = r.I16(o + 35);
  e.Sex = r.I16(o + 37);
  e.Age = r.I16(o + 39);
  e.UserMoney = r.I32(o + 41);
  e.Province = r.Text(o + 45, 30);
  e.ValidateMode = r.I16(o + 76);
  return e;
}

// --- Client to server --------------------------------------------------------------------------------------------

QByteArray TCmdFindUser::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdFindUser, HeadLayout::S, Head);
  w.I32(26, PageOrUser);
  w.I32(30, Kind);
  w.Text(34, 50, Text);
  return w.take();
}

TParseResult<TCmdFindUser> TCmdFindUser::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdFindUser");
  TCmdFindUser b;
  ReadStart(r, {C::CmdFindUser}, Length);
  b.Head = ReadHead(r, HeadLayout::S);
  b.PageOrUser = r.I32(26);
  b.Kind = r.I32(30);
  b.Text = r.Text(34, 50);
  return r.Finish(b);
}

QByteArray TCmdAddFriend::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdAddFriend, HeadLayout::S, Head);
  w.Text(26, 30, NickName);
  w.I32(57, Friend.value);
  w.I32(61, Group.value);
  return w.take();
}

TParseResult<TCmdAddFriend> TCmdAddFriend::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdAddFriend");
  TCmdAddFriend b;
  ReadStart(r, {C::CmdAddFriend}, Length);
  b.Head = ReadHead(r, HeadLayout::S);
  b.NickName = r.Text(26, 30, TTextClean::Clean);
  b.Friend = TUserNo(r.I32(57));
  b.Group = TGroupNo(r.I32(61));
  return r.Finish(b);
}

QByteArray TCmdDeleteFriend::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdDeleteFriend, HeadLayout::S, Head);
  w.I32(26, Friend.value);
  return w.take();
}

TParseResult<TCmdDeleteFriend> TCmdDeleteFriend::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdDeleteFriend");
  TCmdDeleteFriend b;
  ReadStart(r, {C::CmdDeleteFriend}, Length);
  b.Head = ReadHead(r, HeadLayout::S);
  b.Friend = TUserNo(r.I32(26));
  return r.Finish(b);
}

QByteArray TCmdGroupChange::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, Code, HeadLayout::S, Head);
  Group.Write(w, 26);
  return w.take();
}

TParseResult<TCmdGroupChange> TCmdGroupChange::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdAddGroup");
  TCmdGroupChange b;
  b.Code = ReadStart(r, {C::CmdAddGroup, C::CmdRenameGroup, C::CmdDeleteGroup}, Length);
  b.Head = ReadHead(r, HeadLayout::S);
  b.Group = TGroupEntry::Read(r, 26);
  return r.Finish(b);
}

QByteArray TCmdModifyPwd::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdModifyPwd, HeadLayout::SNoKey, Head);
  w.TextBytes(26, 32, OldPwd.toLatin1());
  w.TextBytes(59, 32, OldExPwd.toLatin1());
  w.TextBytes(92, 32, NewPwd.toLatin1());
  w.TextBytes(125, 32, NewExPwd.toLatin1());
  return w.take();
}

TParseResult<TCmdModifyPwd> TCmdModifyPwd::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdModifyPwd");
  TCmdModifyPwd b;
  ReadStart(r, {C::CmdModifyPwd}, Length);
  b.Head = ReadHead(r, HeadLayout::SNoKey);
  b.OldPwd = QString::fromLatin1(r.TextBytes(26, 32));
  b.OldExPwd = QString::fromLatin1(r.TextBytes(59, 32));
  b.NewPwd = QString::fromLatin1(r.TextBytes(92, 32));
  b.NewExPwd = QString::fromLatin1(r.TextBytes(125, 32));
  return r.Finish(b);
}

QByteArray TCmdGetUserInfo::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdGetUserInfo, HeadLayout::GetUserInfo, Head);
  w.I32(30, User.value);
  return w.take();
}

TParseResult<TCmdGetUserInfo> TCmdGetUserInfo::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdGetUserInfo");
  TCmdGetUserInfo b;
  ReadStart(r, {C::CmdGetUserInfo}, Length);
  b.Head = ReadHead(r, HeadLayout::GetUserInfo);
  b.User = TUserNo(r.I32(30));
  return r.Finish(b);
}

QByteArray TCmdMoveFriend::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdMoveFriend, HeadLayout::S, Head);
  w.I32(26, Friend.value);
  w.I16(30, qint16(Group.value));
  return w.take();
}

TParseResult<TCmdMoveFriend> TCmdMoveFriend::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdMoveFriend");
  TCmdMoveFriend b;
  ReadStart(r, {C::CmdMoveFriend}, Length);
  b.Head = ReadHead(r, HeadLayout::S);
  b.Friend = TUserNo(r.I32(26));
  b.Group = TGroupNo(r.I16(30));
  return r.Finish(b);
}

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

QByteArray TCmdModifyMyInfo::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdModifyMyInfo, HeadLayout::S, Head);
  WriteUserRec(w, 26, ProfileForSave(Profile));
  return w.take();
}

TParseResult<TCmdModifyMyInfo> TCmdModifyMyInfo::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdModifyMyInfo");
  TCmdModifyMyInfo b;
  ReadStart(r, {C::CmdModifyMyInfo}, Length);
  b.Head = ReadHead(r, HeadLayout::S);
  b.Profile = ReadUserRec(r, 26);
  return r.Finish(b);
}

QByteArray TCmdSendValidate::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdSendValidate, HeadLayout::V, Head);
  w.Text(26, 30, NickName);
  w.I32(57, Target.value);
  w.Text(61, 50, Message);
  return w.take();
}

TParseResult<TCmdSendValidate> TCmdSendValidate::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdSendValidate");
  TCmdSendValidate b;
  ReadStart(r, {C::CmdSendValidate}, Length);
  b.Head = ReadHead(r, HeadLayout::V);
  b.NickName = r.Text(26, 30, TTextClean::Clean);
  b.Target = TUserNo(r.I32(57));
  b.Message = r.Text(61, 50);
  return r.Finish(b);
}

QByteArray TCmdAnswerValidate::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdAnswerValidate, HeadLayout::None, {});
  w.I32(14, Mark);
  w.I32(22, Answer);
  w.I32(26, BodyLength);
  w.I32(30, Requester.value);
  w.Text(34, 30, NickName);
  w.I32(65, Own.value);
  w.I32(69, HeadID);
  w.Time(73, Time);
  return w.take();
}

TParseResult<TCmdAnswerValidate> TCmdAnswerValidate::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdAnswerValidate");
  TCmdAnswerValidate b;
  ReadStart(r, {C::CmdAnswerValidate}, Length);
  b.Answer = r.I32(22);
  b.Requester = TUserNo(r.I32(30));
  b.NickName = r.Text(34, 30, TTextClean::Clean);
  b.Own = TUserNo(r.I32(65));
  b.HeadID = r.I32(69);
  b.Time = r.Time(73);
  return r.Finish(b);
}

// --- Server to client --------------------------------------------------------------------------------------------

QByteArray TAnsGroupList::Write() const
{
  TPackWriter w(26 + TGroupEntry::Size * int(Groups.size()));
  WriteHead(w, C::AnsGroupList, HeadLayout::None, {});
  w.I32(22, qint32(Groups.size()));
  for (int i = 0; i < Groups.size(); ++i) {
    Groups[i].Write(w, 26 + TGroupEntry::Size * i);
  }
  return w.take();
}

TParseResult<TAnsGroupList> TAnsGroupList::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsGroupList");
  TAnsGroupList b;
  ReadStart(r, {C::AnsGroupList}, 26);
  const int n = r.Count(22, 26, TGroupEntry::Size);
  for (int i = 0; i < n && r.ok(); ++i) {
    b.Groups.append(TGroupEntry::Read(r, 26 + TGroupEntry::Size * i));
  }
  return r.Finish(b);
}

QByteArray TAnsFriendList::Write() const
{
  TPackWriter w(26 + TFriendEntry::Size * int(Friends.size()));
  WriteHead(w, C::AnsFriendList, HeadLayout::None, {});
  w.I32(22, qint32(Friends.size()));
  for (int i = 0; i < Friends.size(); ++i) {
    Friends[i].Write(w, 26 + TFriendEntry::Size * i);
  }
  return w.take();
}

TParseResult<TAnsFriendList> TAnsFriendList::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsFriendList");
  TAnsFriendList b;
  ReadStart(r, {C::AnsFriendList}, 26);
  const int n = r.Count(22, 26, TFriendEntry::Size);
  for (int i = 0; i < n && r.ok(); ++i) {
    b.Friends.append(TFriendEntry::Read(r, 26 + TFriendEntry::Size * i));
  }
  return r.Finish(b);
}

QByteArray TAnsFindUser::Write() const
{
  TPackWriter w(30 + TSearchEntry::Size * int(Users.size()));
  WriteHead(w, C::AnsFindUser, HeadLayout::None, {});
  w.I32(22, Kind);
  w.I32(26, qint32(Users.size()));
  for (int i = 0; i < Users.size(); ++i) {
    Users[i].Write(w, 30 + TSearchEntry::Size * i);
  }
  return w.take();
}

TParseResult<TAnsFindUser> TAnsFindUser::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsFindUser");
  TAnsFindUser b;
  ReadStart(r, {C::AnsFindUser}, 30);
  b.Kind = r.I32(22);
  const int n = r.Count(26, 30, TSearchEntry::Size);
  for (int i = 0; i < n && r.ok(); ++i) {
    b.Users.append(TSearchEntry::Read(r, 30 + TSearchEntry::Size * i));
  }
  return r.Finish(b);
}

QByteArray TAnsAddFriend::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::AnsAddFriend, HeadLayout::None, {});
  w.I32(18, Result);
  w.I32(22, User.value);
  if (Result == Added) {
    WriteUserRec(w, 26, PeerSafeCopy(Friend));
  }
  return w.take();
}

TParseResult<TAnsAddFriend> TAnsAddFriend::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsAddFriend");
  TAnsAddFriend b;
  ReadStart(r, {C::AnsAddFriend}, 26);
  b.Result = r.I32(18);
  b.User = TUserNo(r.I32(22));
  if (b.Result == Added) {
    b.Friend = ReadUserRec(r, 26);
  }
  return r.Finish(b);
}

QByteArray TAnsModifyPwd::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::AnsModifyPwd, HeadLayout::None, {});
  w.I32(14, User.value);
  w.I32(18, Result);
  return w.take();
}

TParseResult<TAnsModifyPwd> TAnsModifyPwd::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsModifyPwd");
  TAnsModifyPwd b;
  ReadStart(r, {C::AnsModifyPwd}, Length);
  b.User = TUserNo(r.I32(14));
  b.Result = r.I32(18);
  return r.Finish(b);
}

QByteArray TAnsUserInfo::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::AnsUserInfo, HeadLayout::None, {});
  w.I32(18, Result);
  w.I32(22, Param);
  w.I32(26, User.value);
  if (Result == 0) {
    WriteUserRec(w, 30, PeerSafeCopy(Info));
  }
  return w.take();
}

TParseResult<TAnsUserInfo> TAnsUserInfo::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsUserInfo");
  TAnsUserInfo b;
  ReadStart(r, {C::AnsUserInfo}, 30);
  b.Result = r.I32(18);
  b.Param = r.I32(22);
  b.User = TUserNo(r.I32(26));
  if (b.Result == 0) {
    b.Info = ReadUserRec(r, 30);
  }
  return r.Finish(b);
}

QByteArray TAnsModifyMyInfo::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::AnsModifyMyInfo, HeadLayout::None, {});
  w.I32(14, User.value);
  w.I32(18, Result);
  if (Result == 0) {
    WriteUserRec(w, 22, Saved);
  }
  return w.take();
}

TParseResult<TAnsModifyMyInfo> TAnsModifyMyInfo::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsModifyMyInfo");
  TAnsModifyMyInfo b;
  ReadStart(r, {C::AnsModifyMyInfo}, 22);
  b.User = TUserNo(r.I32(14));
  b.Result = r.I32(18);
  if (b.Result == 0) {
    b.Saved = ReadUserRec(r, 22);
  }
  return r.Finish(b);
}

QByteArray TAnsSendValidate::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::AnsSendValidate, HeadLayout::None, {});
  w.I32(22, Target.value);
  return w.take();
}

TParseResult<TAnsSendValidate> TAnsSendValidate::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsSendValidate");
  TAnsSendValidate b;
  ReadStart(r, {C::AnsSendValidate}, Length);
  b.Target = TUserNo(r.I32(22));
  return r.Finish(b);
}

QByteArray TCmdFriendNotify::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdFriendNotify, HeadLayout::None, {});
  w.I32(26, Kind);
  w.I32(34, Other.value);
  w.Text(38, 30, NickName);
  w.I32(69, Other.value);
  if (Kind == KindRequest) {
    w.Text(73, 50, Message);
  }
  return w.take();
}

TParseResult<TCmdFriendNotify> TCmdFriendNotify::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdFriendNotify");
  TCmdFriendNotify b;
  ReadStart(r, {C::CmdFriendNotify}, 30);
  b.Kind = r.I32(26);
  r.Need(b.Kind == KindRequest ? Length : 73);
  b.NickName = r.Text(38, 30, TTextClean::Clean);
  if (b.Kind == KindRequest) {
    b.Other = TUserNo(r.I32(34));
    b.Message = r.Text(73, 50);
  } else {
    b.Other = TUserNo(r.I32(69));
  }
  return r.Finish(b);
}

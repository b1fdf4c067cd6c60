// Golden layouts of every body, grouped by family: each packet is checked field by field against the offset
// tables, every other byte must be zero, it reads back to the value it was written from, and any shorter cut of
// it is refused.
#include "PackGolden.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QTime>

#include <cctype>
#include <set>
#include <tuple>

namespace {

using C = TCmdCode;
using S = TPackSide;

// kNiHaoGbk is kNiHao in GBK, the bytes a text field of kNiHao must hold. kDigest has 32
// characters, which fills a 32-byte field exactly.
const QString kNiHao = QString::fromUtf8("你好");
const QByteArray kNiHaoGbk("\xc4\xe3\xba\xc3");
const QString kDigest = QStringLiteral("0123456789abcdef0123456789abcdef");

// 1900-01-01 12:00 local is day 2.5 of the wire's count.
QDateTime Noon1900()
{
  return QDateTime(QDate(1900, 1, 1), QTime(12, 0), Qt::LocalTime);
}
QDateTime Y2K()
{
  return QDateTime(QDate(2000, 1, 1), QTime(0, 0), Qt::LocalTime);
}  // day 36526

// Every field gets its own nonzero value, so a field written at the wrong place, or dropped,
// breaks a check or leaves a nonzero byte no expectation covers.
TUserRec SampleOwnRecord()
{
  TUserRec u;
  u.UserID = TUserNo{kUser};
  u.NickName = kNiHao;
  u.ExPwd = QStringLiteral("ex");
  u.HeadID = 7;
  u.Sex = 1;
  u.Age = 30;
  u.ExtraA = 0x0A0A0A0A;
  u.UserMoney = 2000000;
  u.UserType = 2;
  u.UserScore = 999;
  u.UserLevel = 12;
  u.Country = QStringLiteral("CN");
  u.Province = QStringLiteral("GD");
  u.Phone = QStringLiteral("123");
  u.Mobile = QStringLiteral("456");
  u.Email = QStringLiteral("a@b");
  u.QQ = QStringLiteral("789");
  u.Note = QStringLiteral("note");
  u.ExtraD = 0x0D0D;
  u.ExtraE = 0x0E0E;
  u.ValidateMode = 1;
  u.Status = 2;
  u.NetKey = kKey;
  u.NetAddr = kAddr;
  u.NetPort = kPort;
  u.SessionID = TSessionId{kSession};
  u.ExtraF = 0x5F;
  return u;
}

// --- Session and system ------------------------------------------------------------------------------------------

std::vector<TGolden> SessionGoldens()
{
  std::vector<TGolden> g;
  {
    TCmdLogin b;
    b.Head = THeadFields{0, 0, kKey, TUserNo{123456}, {}};
    b.Digest = kDigest;
    b.LoginStatus = 2;
    // Here the user number sits at 14 and the key at 18, the reverse of the S placement in ExpS.
    // The digest's length byte is at 26 and its text runs to 58, with LoginStatus at 59, making 60
    // bytes.
    g.push_back(G("CmdLogin", S::AtServer, C::CmdLogin, b, 60,
                  {I(14, 4, 123456), I(18, 4, kKey), T(26, 32, kDigest.toLatin1()), I(59, 1, 2)}));
  }
  {
    TAnsLogin b;
    b.UserID = TUserNo{kUser};
    b.Own = SampleOwnRecord();
    // The login answer's own table: the record block at 47 read field by field.
    g.push_back(
        G("AnsLogin", S::AtClient, C::AnsLogin, b, 751,
          {I(14, 4, kUser),   I(47, 4, kUser),     T(51, 30, kNiHaoGbk),  T(146, 32, "ex"),    I(179, 2, 7),
           I(181, 2, 1),      I(183, 2, 30),       I(185, 4, 0x0A0A0A0A), I(189, 4, 2000000),  I(193, 2, 2),
           I(195, 4, 999),    I(199, 2, 12),       T(201, 50, "CN"),      T(252, 50, "GD"),    T(303, 30, "123"),
           T(334, 30, "456"), T(365, 30, "a@b"),   T(396, 30, "789"),     T(427, 250, "note"), I(710, 2, 0x0D0D),
           I(712, 2, 0x0E0E), I(714, 2, 1),        I(724, 1, 2),          I(726, 4, kKey),     I(730, 4, kAddr),
           I(734, 2, kPort),  I(736, 4, kSession), I(750, 1, 0x5F)}));
  }
  {
    TAnsLogin b;
    b.UserID = TUserNo{kUser};
    b.Result = 1;
    b.Reason = kNiHao;
    // The reason's length byte is at 22, so 23 + 4 ends its four GBK bytes. Only cuts below 27
    // bytes must be refused, while the nominal length stays 751.
    g.push_back(G("AnsLogin refused", S::AtClient, C::AnsLogin, b, 751,
                  {I(14, 4, kUser), I(18, 4, 1), T(22, 255, kNiHaoGbk)}, 23 + 4));
  }
  for (auto [code, name, head] :
       {std::tuple{C::CmdChangeState, "CmdChangeState", ExpS()},
        std::tuple{C::CmdNotifyOnline, "CmdNotifyOnline", std::vector<TExpect>{I(18, 4, kUser), I(22, 4, kSession)}}}) {
    TCmdStatus b;
    b.Code = code;
    // CmdNotifyOnline's expectations place only the user and the session, so its head holds just
    // those two. CmdChangeState uses the full S placement.
    b.Head = code == C::CmdNotifyOnline ? THeadFields{0, 0, 0, TUserNo{kUser}, TSessionId{kSession}} : SampleHead();
    b.Status = StatusOffline;
    // StatusOffline is expected as 3 in the one byte at 26.
    g.push_back(G(name, S::AtServer, code, b, 27, Join(head, {I(26, 1, 3)})));
  }
  {
    TAnsChangeState b{TUserNo{kUser}, 1, 3};
    g.push_back(
        G("AnsChangeState", S::AtClient, C::AnsChangeState, b, 26, {I(14, 4, kUser), I(18, 4, 1), I(22, 1, 3)}));
  }
  {
    TCmdFriendState b{TUserNo{42}, 1};
    g.push_back(G("CmdFriendState", S::AtClient, C::CmdFriendState, b, 26, {I(14, 4, 42), I(22, 1, 1)}));
  }
  {
    TAnsShakeHand b{kAddr, kPort, 321};
    g.push_back(
        G("AnsShakeHand", S::AtClient, C::AnsShakeHand, b, 26, {I(8, 4, kAddr), I(12, 2, kPort), I(22, 4, 321)}));
  }
  {
    TCmdRegisterNotify b{TUserNo{5555}, QStringLiteral("secret"), kNiHao};
    g.push_back(G("CmdRegisterNotify", S::AtClient, C::CmdRegisterNotify, b, 60,
                  {I(18, 4, 5555), T(22, 32, "secret"), T(55, 255, kNiHaoGbk)}));
  }
  {
    // KindWebPage is expected as 1 at 14. The text's length byte is at 19, and nine bytes follow,
    // so 19 + 1 + 9 = 29: the packet ends with the text rather than with a 255-byte field.
    TCmdSystemMessage b{TCmdSystemMessage::KindWebPage, QStringLiteral("http://x/")};
    g.push_back(G("CmdSystemMessage", S::AtClient, C::CmdSystemMessage, b, 29, {I(14, 1, 1), T(19, 255, "http://x/")}));
  }
  {
    TCmdToken b{kAddr};
    g.push_back(G("CmdToken", S::AtServer, C::CmdToken, b, 18, {I(14, 4, kAddr)}));
  }
  {
    // The first value takes bytes 8 to 11, where other packets carry the address.
    TAnsToken b{0x7EADBEEF, kAddr, TSessionId{kSession}};
    g.push_back(
        G("AnsToken", S::AtClient, C::AnsToken, b, 26, {I(8, 4, 0x7EADBEEF), I(14, 4, kAddr), I(18, 4, kSession)}));
  }
  // Header-only commands with their placements.
  const std::vector<TExpect> sk = ExpSK();
  // Every writer gets the same SampleHead, but each code keeps only its own placement.
  // CmdServerTest has none, so its 22 bytes past the code must all be zero.
  for (auto [code, name, length, head] : {
           std::tuple{C::CmdShakeHand, "CmdShakeHand", 26, ExpS()},
           std::tuple{C::CmdGetGroupList, "CmdGetGroupList", 26, ExpSK()},
           std::tuple{C::CmdGetFriendList, "CmdGetFriendList", 26, ExpS()},
           std::tuple{C::CmdGetOfflineMsg, "CmdGetOfflineMsg", 26, ExpS()},
           std::tuple{C::CmdGetEmotionList, "CmdGetEmotionList", 26, ExpS()},
           std::tuple{C::CmdGetEmotion3DList, "CmdGetEmotion3DList", 26, ExpS()},
           std::tuple{C::CmdGetCrowdList, "CmdGetCrowdList", 26, ExpC()},
           std::tuple{C::CmdGetRoomList, "CmdGetRoomList", 26, std::vector<TExpect>{I(22, 4, kUser)}},
           std::tuple{C::CmdGetFavoriteRooms, "CmdGetFavoriteRooms", 26, std::vector<TExpect>{I(22, 4, kUser)}},
           std::tuple{C::CmdGetRoomClass, "CmdGetRoomClass", 26, std::vector<TExpect>{I(22, 4, kUser)}},
           std::tuple{C::CmdGetTransAddr, "CmdGetTransAddr", 22, std::vector<TExpect>{I(18, 4, kUser)}},
           std::tuple{C::CmdFreeTransAddr, "CmdFreeTransAddr", 18, std::vector<TExpect>{I(14, 4, kUser)}},
           std::tuple{C::CmdServerTest, "CmdServerTest", 22, std::vector<TExpect>{}},
       }) {
    TCmdHeadOnly b;
    b.Code = code;
    b.Head = SampleHead();
    TGolden one = G(name, S::AtServer, code, b, length, head);
    // Only the placed values come back.
    one.reread = [packet = one.packet]() {
      const auto r = TCmdHeadOnly::Read(packet);
      return !r ? r.error() : (r->Write() == packet ? QString() : QStringLiteral("rewrite differs"));
    };
    g.push_back(one);
  }
  for (auto [code, name] :
       {std::tuple{C::CmdServerClose, "CmdServerClose"}, std::tuple{C::AnsServerTest, "AnsServerTest"}}) {
    TCmdHeadOnly b;
    b.Code = code;
    // No head is set, so these 26-byte packets must be zero after the code.
    g.push_back(G(name, S::AtClient, code, b, 26, {}));
  }
  return g;
}

// --- Contacts, profile, friend requests --------------------------------------------------------------------------

TFriendEntry SampleFriend()
{
  TFriendEntry e;
  e.UserID = TUserNo{42};
  e.NickName = kNiHao;
  e.AliasName = QStringLiteral("al");
  e.HeadID = 3;
  e.Sex = 1;
  e.UserType = 2;
  e.UserLevel = 5;
  e.ExtraD = 6;
  e.ExtraE = 7;
  e.ValidateMode = 1;
  e.LoginState = 9;
  // A negative group number checks that the four-byte field keeps its sign.
  e.FriendGroupID = TGroupNo{-2};
  e.NetKey = 11;
  e.Status = 1;
  e.NetAddr = kAddr;
  e.NetPort = 1234;
  e.AltAddr = 13;
  e.AltPort = 14;
  return e;
}

std::vector<TExpect> FriendAt(int o)
{
  // One entry at 26 makes a 136-byte list, so an entry spans 110 bytes. The byte after the port at
  // o+107 is covered by nothing and must be zero.
  return {I(o + 0, 4, 42),     T(o + 4, 30, kNiHaoGbk), T(o + 35, 30, "al"), I(o + 66, 2, 3), I(o + 68, 2, 1),
          I(o + 74, 2, 2),     I(o + 76, 2, 5),         I(o + 78, 2, 6),     I(o + 80, 2, 7), I(o + 82, 2, 1),
          I(o + 84, 4, 9),     I(o + 88, 4, -2),        I(o + 92, 4, 11),    I(o + 96, 1, 1), I(o + 97, 4, kAddr),
          I(o + 101, 2, 1234), I(o + 103, 4, 13),       I(o + 107, 2, 14)};
}

// A record with profile fields only, as it travels to other users.
TUserRec SamplePublicRecord()
{
  TUserRec u;
  u.UserID = TUserNo{42};
  u.NickName = QStringLiteral("bob");
  u.HeadID = 4;
  u.Note = QStringLiteral("hi");
  u.Status = 1;
  return u;
}
std::vector<TExpect> PublicRecordAt(int o)
{
  // Only the fields SamplePublicRecord sets are expected. Every other byte of the record must stay
  // zero.
  return {I(o + 0, 4, 42), T(o + 4, 30, "bob"), I(o + 132, 2, 4), T(o + 380, 250, "hi"), I(o + 677, 1, 1)};
}

std::vector<TGolden> ContactGoldens()
{
  std::vector<TGolden> g;
  {
    TCmdFindUser b{SampleHead(), 2, TCmdFindUser::KindOnline, {}};
    // For an online search, byte 26 holds the page and 30 holds 10. A search by nick puts the
    // number at 26, 12 at 30 and the nick at 34; AnsFindUser below expects 11 for a search by
    // number.
    g.push_back(G("CmdFindUser page 2", S::AtServer, C::CmdFindUser, b, 85, Join(ExpS(), {I(26, 4, 2), I(30, 4, 10)})));
    b = TCmdFindUser{SampleHead(), kUser, TCmdFindUser::KindByNick, kNiHao};
    g.push_back(G("CmdFindUser by nick", S::AtServer, C::CmdFindUser, b, 85,
                  Join(ExpS(), {I(26, 4, kUser), I(30, 4, 12), T(34, 50, kNiHaoGbk)})));
  }
  {
    TCmdAddFriend b{SampleHead(), kNiHao, TUserNo{42}, TGroupNo{-1}};
    g.push_back(G("CmdAddFriend", S::AtServer, C::CmdAddFriend, b, 65,
                  Join(ExpS(), {T(26, 30, kNiHaoGbk), I(57, 4, 42), I(61, 4, -1)})));
  }
  {
    TCmdDeleteFriend b{SampleHead(), TUserNo{42}};
    g.push_back(G("CmdDeleteFriend", S::AtServer, C::CmdDeleteFriend, b, 30, Join(ExpS(), {I(26, 4, 42)})));
  }
  for (auto [code, name] :
       {std::tuple{C::CmdDeleteGroup, "CmdDeleteGroup"}, std::tuple{C::CmdRenameGroup, "CmdRenameGroup"},
        std::tuple{C::CmdAddGroup, "CmdAddGroup"}}) {
    // The group number is two bytes at 26, and the name fills 28 to 58, so each of the three codes
    // writes 59 bytes.
    TCmdGroupChange b{code, SampleHead(), TGroupEntry{TGroupNo{3}, kNiHao}};
    g.push_back(G(name, S::AtServer, code, b, 59, Join(ExpS(), {I(26, 2, 3), T(28, 30, kNiHaoGbk)})));
  }
  {
    // A password change: length bytes 32, 0, 32, 0 at 26, 59, 92, 125.
    TCmdModifyPwd b{SampleHeadSK(), kDigest, {}, kDigest.toUpper(), {}};
    // The empty second and fourth fields leave zero length bytes at 59 and 125. Zero is what the
    // uncovered-byte check wants, so they need no expectation.
    g.push_back(G("CmdModifyPwd", S::AtServer, C::CmdModifyPwd, b, 158,
                  Join(ExpSK(), {T(26, 32, kDigest.toLatin1()), T(92, 32, kDigest.toUpper().toLatin1())})));
  }
  {
    // The head carries no user, so bytes 18 to 21 stay zero. The user asked about follows at 30.
    TCmdGetUserInfo b{THeadFields{kAddr, kPort, 0, {}, TSessionId{kSession}}, TUserNo{42}};
    g.push_back(G("CmdGetUserInfo", S::AtServer, C::CmdGetUserInfo, b, 34,
                  {I(8, 4, kAddr), I(12, 2, kPort), I(22, 4, kSession), I(30, 4, 42)}));
  }
  {
    TCmdMoveFriend b{SampleHead(), TUserNo{42}, TGroupNo{-3}};
    g.push_back(G("CmdMoveFriend", S::AtServer, C::CmdMoveFriend, b, 32, Join(ExpS(), {I(26, 4, 42), I(30, 2, -3)})));
  }
  {
    TCmdModifyMyInfo b{SampleHead(), ProfileForSave(SampleOwnRecord())};
    // The profile record starts at 26: nick at 30, HeadID at 158 = 26 + 132, the last field at 693
    // = 26 + 667. The user number, money, score and session fields of the record are not expected,
    // so ProfileForSave must leave those bytes zero.
    g.push_back(G("CmdModifyMyInfo", S::AtServer, C::CmdModifyMyInfo, b, 730,
                  Join(ExpS(), {T(30, 30, kNiHaoGbk), I(158, 2, 7), I(160, 2, 1), I(162, 2, 30), T(180, 50, "CN"),
                                T(231, 50, "GD"), T(282, 30, "123"), T(313, 30, "456"), T(344, 30, "a@b"),
                                T(375, 30, "789"), T(406, 250, "note"), I(693, 2, 1)})));
  }
  {
    TCmdSendValidate b{SampleHead(), kNiHao, TUserNo{42}, QStringLiteral("please")};
    // As in CmdLogin, the user is at 14 and the key at 18, the reverse of ExpS.
    g.push_back(G("CmdSendValidate", S::AtServer, C::CmdSendValidate, b, 112,
                  {I(8, 4, kAddr), I(12, 2, kPort), I(14, 4, kUser), I(18, 4, kKey), I(22, 4, kSession),
                   T(26, 30, kNiHaoGbk), I(57, 4, 42), T(61, 50, "please")}));
  }
  {
    TCmdAnswerValidate b{TCmdAnswerValidate::Rejected, TUserNo{42}, kNiHao, TUserNo{kUser}, 7, Noon1900()};
    // Noon1900 is written as the double 2.5 at 73. The numbers at 14, 22 and 26 are expected as
    // they stand, whatever b holds.
    g.push_back(G("CmdAnswerValidate", S::AtServer, C::CmdAnswerValidate, b, 81,
                  {I(14, 4, 10000), I(22, 4, 4), I(26, 4, 51), I(30, 4, 42), T(34, 30, kNiHaoGbk), I(65, 4, kUser),
                   I(69, 4, 7), D(73, 2.5)}));
  }
  {
    TAnsGroupList b{{TGroupEntry{TGroupNo{-1}, QStringLiteral("f")}, TGroupEntry{TGroupNo{-2}, kNiHao}}};
    // Each entry is a two-byte group number and a 31-byte name field: 26 + 2 × 33 = 92.
    g.push_back(G("AnsGroupList", S::AtClient, C::AnsGroupList, b, 92,
                  {I(22, 4, 2), I(26, 2, -1), T(28, 30, "f"), I(59, 2, -2), T(61, 30, kNiHaoGbk)}));
  }
  {
    TAnsFriendList b{{SampleFriend()}};
    g.push_back(G("AnsFriendList", S::AtClient, C::AnsFriendList, b, 136, Join({I(22, 4, 1)}, FriendAt(26))));
    // The empty list is 26 bytes with its count at 22 left zero.
    g.push_back(G("AnsFriendList empty", S::AtClient, C::AnsFriendList, TAnsFriendList{}, 26, {}));
  }
  {
    TSearchEntry e{TUserNo{42}, kNiHao, 3, 1, 20, 500, QStringLiteral("GD"), 2};
    TAnsFindUser b{TCmdFindUser::KindByNumber, {e}};
    // Search kind 11 is at 22 and the count at 26. The one entry spans 30 to 108, making 109
    // bytes.
    g.push_back(G("AnsFindUser", S::AtClient, C::AnsFindUser, b, 109,
                  {I(22, 4, 11), I(26, 4, 1), I(30, 4, 42), T(34, 30, kNiHaoGbk), I(65, 2, 3), I(67, 2, 1),
                   I(69, 2, 20), I(71, 4, 500), T(75, 30, "GD"), I(106, 2, 2)}));
  }
  {
    TAnsAddFriend b{TAnsAddFriend::Added, TUserNo{42}, SamplePublicRecord()};
    g.push_back(G("AnsAddFriend", S::AtClient, C::AnsAddFriend, b, 730, Join({I(22, 4, 42)}, PublicRecordAt(26))));
    b = TAnsAddFriend{TAnsAddFriend::NeedsValidation, TUserNo{42}, {}};
    // When validation is needed, 1 is at 18 and the record stays empty. A cut down to 26 bytes
    // must still be accepted, though the full packet is 730.
    g.push_back(
        G("AnsAddFriend needs validation", S::AtClient, C::AnsAddFriend, b, 730, {I(18, 4, 1), I(22, 4, 42)}, 26));
  }
  {
    TAnsModifyPwd b{TUserNo{kUser}, 0};
    g.push_back(G("AnsModifyPwd", S::AtClient, C::AnsModifyPwd, b, 26, {I(14, 4, kUser)}));
  }
  {
    TAnsUserInfo b{0, 99, TUserNo{42}, SamplePublicRecord()};
    // The record begins at 30 here, four bytes later than in AnsAddFriend: 30 + 704 = 734.
    g.push_back(
        G("AnsUserInfo", S::AtClient, C::AnsUserInfo, b, 734, Join({I(22, 4, 99), I(26, 4, 42)}, PublicRecordAt(30))));
  }
  {
    TAnsModifyMyInfo b{TUserNo{kUser}, 0, ProfileForSave(SampleOwnRecord())};
    // The profile begins at 22: nick at 26 and last field at 689 = 22 + 667, giving 22 + 704 = 726
    // bytes.
    g.push_back(G("AnsModifyMyInfo", S::AtClient, C::AnsModifyMyInfo, b, 726,
                  {I(14, 4, kUser), T(26, 30, kNiHaoGbk), I(154, 2, 7), I(156, 2, 1), I(158, 2, 30), T(176, 50, "CN"),
                   T(227, 50, "GD"), T(278, 30, "123"), T(309, 30, "456"), T(340, 30, "a@b"), T(371, 30, "789"),
                   T(402, 250, "note"), I(689, 2, 1)}));
  }
  {
    TAnsSendValidate b{TUserNo{42}};
    g.push_back(G("AnsSendValidate", S::AtClient, C::AnsSendValidate, b, 26, {I(22, 4, 42)}));
  }
  {
    TCmdFriendNotify b{TCmdFriendNotify::KindRequest, TUserNo{42}, kNiHao, QStringLiteral("hello")};
    g.push_back(G("CmdFriendNotify request", S::AtClient, C::CmdFriendNotify, b, 124,
                  {I(26, 4, 3), I(34, 4, 42), T(38, 30, kNiHaoGbk), I(69, 4, 42), T(73, 50, "hello")}));
    b = TCmdFriendNotify{TCmdFriendNotify::KindAccepted, TUserNo{42}, kNiHao, {}};
    g.push_back(G("CmdFriendNotify accepted", S::AtClient, C::CmdFriendNotify, b, 124,
                  {I(26, 4, 2), I(34, 4, 42), T(38, 30, kNiHaoGbk), I(69, 4, 42)}, 73));
  }
  return g;
}

// --- Messages, emoticons, crowds, multi-person chat, rooms -------------------------------------------------------

std::vector<TGolden> MessageGoldens()
{
  std::vector<TGolden> g;
  const QByteArray html("<FONT STYLE=\"x\">hi</FONT>");
  {
    TCmdSingleChat b{SampleHead(), kNiHao, Noon1900(), TUserNo{42}, 30, {}};
    // The same body is checked at the server empty and at the client with HTML. The byte count at
    // 74 tells how many raw bytes follow the 78 fixed ones.
    g.push_back(G("CmdSingleChat empty", S::AtServer, C::CmdSingleChat, b, 78,
                  Join(ExpS(), {T(26, 30, kNiHaoGbk), D(57, 2.5), I(65, 4, 42), I(69, 4, 30), I(74, 4, 0)})));
    b.Html = html;
    g.push_back(G("CmdSingleChat", S::AtClient, C::CmdSingleChat, b, 78 + int(html.size()),
                  Join(ExpS(), {T(26, 30, kNiHaoGbk), D(57, 2.5), I(65, 4, 42), I(69, 4, 30), I(74, 4, html.size()),
                                R(78, html)})));
  }
  {
    TAnsOfflineMsg b{SystemUserNo, Y2K(), QByteArray("abc")};
    // SystemUserNo is expected as 1000 at 14, and Y2K as day 36526.0 at 22. The data length 3 is
    // at 34 and the bytes at 38, so 38 + 3 = 41.
    g.push_back(G("AnsOfflineMsg", S::AtClient, C::AnsOfflineMsg, b, 41,
                  {I(14, 4, 1000), D(22, 36526.0), I(34, 4, 3), R(38, "abc")}));
  }
  {
    TAnsEmotionList b{{TEmotionEntry{1, QStringLiteral("a")}, TEmotionEntry{2, kNiHao}}};
    // Entries are 36 bytes, starting at 26 and 62: 26 + 2 × 36 = 98.
    g.push_back(G("AnsEmotionList", S::AtClient, C::AnsEmotionList, b, 98,
                  {I(22, 4, 2), I(26, 4, 1), T(30, 30, "a"), I(62, 4, 2), T(66, 30, kNiHaoGbk)}));
  }
  {
    TAnsEmotion3DList b{{TEmotion3DEntry{5, 100}, TEmotion3DEntry{6, 200}}};
    // Each 3D entry is two four-byte values, eight bytes in all: 26 + 2 × 8 = 42.
    g.push_back(G("AnsEmotion3DList", S::AtClient, C::AnsEmotion3DList, b, 42,
                  {I(22, 4, 2), I(26, 4, 5), I(30, 4, 100), I(34, 4, 6), I(38, 4, 200)}));
  }
  {
    TCmdMagicEmotion b{C::CmdMagicEmotion, SampleHead(), {}, kNiHao, TUserNo{42}, QStringLiteral("bob"), 12, {}};
    // With ChatId empty, the ten-byte field at 26 stays zero.
    g.push_back(G("CmdMagicEmotion", S::AtServer, C::CmdMagicEmotion, b, 128,
                  Join(ExpS(), {T(37, 30, kNiHaoGbk), I(68, 4, 42), T(72, 30, "bob"), I(103, 4, 12)})));
    b.Code = C::CmdMultiMagicEmotion;
    b.ChatId = QStringLiteral("m1");
    g.push_back(
        G("CmdMultiMagicEmotion", S::AtServer, C::CmdMultiMagicEmotion, b, 128,
          Join(ExpS(), {T(26, 10, "m1"), T(37, 30, kNiHaoGbk), I(68, 4, 42), T(72, 30, "bob"), I(103, 4, 12)})));
    // The forwarded form has no name at 72 but carries text at 107.
    b = TCmdMagicEmotion{C::CmdMagicEmotion, SampleHead(), {}, kNiHao, TUserNo{42}, {}, 12, QStringLiteral("rose")};
    g.push_back(G("CmdMagicEmotion forwarded", S::AtClient, C::CmdMagicEmotion, b, 128,
                  Join(ExpS(), {T(37, 30, kNiHaoGbk), I(68, 4, 42), I(103, 4, 12), T(107, 20, "rose")})));
  }
  {
    TAnsMagicEmotion b{MagicNotOnline, TUserNo{42}, QStringLiteral("bob")};
    // MagicNotOnline is expected as 5 at 18; the multi-person result below expects MagicNoMoney as
    // 7.
    g.push_back(
        G("AnsMagicEmotion", S::AtClient, C::AnsMagicEmotion, b, 128, {I(18, 4, 5), I(33, 4, 42), T(72, 30, "bob")}));
    TMultiMagicEmotionResult m{MagicNoMoney, QStringLiteral("m1"), QStringLiteral("bob")};
    g.push_back(G("CmdMultiMagicEmotion result", S::AtClient, C::CmdMultiMagicEmotion, m, 128,
                  {I(18, 4, 7), T(22, 10, "m1"), T(72, 30, "bob")}));
    TCmdMultiMagicEmotionArrive a{TUserNo{42}, QStringLiteral("m1"), kNiHao, 12, QStringLiteral("rose")};
    g.push_back(G("CmdMultiMagicEmotionArrive", S::AtClient, C::CmdMultiMagicEmotionArrive, a, 128,
                  {I(18, 4, 42), T(26, 10, "m1"), T(37, 30, kNiHaoGbk), I(103, 4, 12), T(107, 20, "rose")}));
  }
  {
    TCmdCreateCrowd b{0x3344, THeadFields{0, 0, 0, TUserNo{kUser}, {}}, kNiHao, QStringLiteral("desc")};
    // The request puts -1 at 26, where the answer below carries the crowd number 9.
    g.push_back(G("CmdCreateCrowd", S::AtServer, C::CmdCreateCrowd, b, 262,
                  {I(14, 4, 0x3344), I(22, 4, kUser), I(26, 4, -1), T(30, 30, kNiHaoGbk), T(61, 200, "desc")}));
    TAnsCreateCrowd a{0x3344, TCrowdNo{9}, kNiHao, QStringLiteral("desc")};
    g.push_back(G("AnsCreateCrowd", S::AtClient, C::AnsCreateCrowd, a, 262,
                  {I(14, 4, 0x3344), I(26, 4, 9), T(30, 30, kNiHaoGbk), T(61, 200, "desc")}));
  }
  for (auto [code, name] :
       {std::tuple{C::CmdAddCrowdAdmin, "CmdAddCrowdAdmin"}, std::tuple{C::CmdDelCrowdAdmin, "CmdDelCrowdAdmin"},
        std::tuple{C::CmdAddCrowdUser, "CmdAddCrowdUser"}, std::tuple{C::CmdDelCrowdUser, "CmdDelCrowdUser"},
        std::tuple{C::CmdExitCrowd, "CmdExitCrowd"}}) {
    TCmdCrowdMember b{code, 0x3344, THeadFields{0, 0, 0, TUserNo{kUser}, TSessionId{kSession}}, TCrowdNo{9},
                      TUserNo{42}};
    // ExpC puts the session at 18 and the user at 22, the reverse of the S placement.
    g.push_back(G(name, S::AtServer, code, b, 38, Join(ExpC(), {I(14, 4, 0x3344), I(26, 4, 9), I(30, 4, 42)})));
  }
  for (auto [code, name] :
       {std::tuple{C::AnsAddCrowdAdmin, "AnsAddCrowdAdmin"}, std::tuple{C::AnsDelCrowdAdmin, "AnsDelCrowdAdmin"},
        std::tuple{C::AnsAddCrowdUser, "AnsAddCrowdUser"}, std::tuple{C::AnsDelCrowdUser, "AnsDelCrowdUser"},
        std::tuple{C::AnsExitCrowd, "AnsExitCrowd"}}) {
    TAnsCrowdMember b{code, 0x3344, TCrowdNo{9}, TUserNo{42}, 1};
    g.push_back(G(name, S::AtClient, code, b, 38, {I(14, 4, 0x3344), I(26, 4, 9), I(30, 4, 42), I(34, 4, 1)}));
  }
  {
    TCmdModifyCrowd b{0x3344, TCrowdNo{9}, kNiHao, QStringLiteral("desc")};
    g.push_back(G("CmdModifyCrowd", S::AtServer, C::CmdModifyCrowd, b, 258,
                  {I(14, 4, 0x3344), I(22, 4, 9), T(26, 30, kNiHaoGbk), T(57, 200, "desc")}));
    TAnsModifyCrowd a{0x3344, -1};
    g.push_back(G("AnsModifyCrowd", S::AtClient, C::AnsModifyCrowd, a, 30, {I(14, 4, 0x3344), I(26, 4, -1)}));
  }
  {
    TCrowdRec c{TCrowdNo{9},
                TUserNo{kUser},
                kNiHao,
                QStringLiteral("desc"),
                {TUserNo{42}, TUserNo{43}},
                {TUserNo{kUser}, TUserNo{42}, TUserNo{43}}};
    // The admin count is 2 at 26 and the member count 3 at 27. Admin ids start at 264 and member
    // ids at 284, so that gap holds five four-byte ids. The packet is 1084 bytes whatever the
    // counts are.
    g.push_back(G("AnsCrowdList", S::AtClient, C::AnsCrowdList, TAnsCrowdList{c}, 1084,
                  {I(22, 4, 9), I(26, 1, 2), I(27, 1, 3), I(28, 4, kUser), T(32, 30, kNiHaoGbk), T(63, 200, "desc"),
                   I(264, 4, 42), I(268, 4, 43), I(284, 4, kUser), I(292, 4, 42), I(300, 4, 43)}));
  }
  {
    TCmdCrowdChat b{THeadFields{0, 0, kKey, TUserNo{kUser}, TSessionId{kSession}},
                    kNiHao,
                    Noon1900(),
                    TCrowdNo{9},
                    30,
                    QByteArray("x")};
    // The key is at 14, the session at 18 and the user at 22. The raw "x" follows at 82, with its
    // length 1 at 78.
    g.push_back(G("CmdCrowdChat", S::AtServer, C::CmdCrowdChat, b, 83,
                  {I(14, 4, kKey), I(18, 4, kSession), I(22, 4, kUser), T(26, 30, kNiHaoGbk), D(57, 2.5), I(65, 4, 9),
                   I(73, 4, 30), I(77, 1, 1), I(78, 4, 1), R(82, "x")}));
  }
  {
    TCmdMultiChat b{SampleHead(), kNiHao, QStringLiteral("m1"), Noon1900(), TUserNo{42}, 30, QByteArray("x")};
    // The nick takes bytes 22 to 52, so the session moves to 53. The data length 1 is at 116 and
    // its byte at 120, giving 121.
    g.push_back(G(
        "CmdMultiChat", S::AtServer, C::CmdMultiChat, b, 121,
        {I(8, 4, kAddr), I(12, 2, kPort), I(14, 4, kKey), I(18, 4, kUser), T(22, 30, kNiHaoGbk), I(53, 4, kSession),
         T(57, 10, "m1"), T(68, 30, kNiHaoGbk), D(99, 2.5), I(107, 4, 42), I(111, 4, 30), I(116, 4, 1), R(120, "x")}));
  }
  {
    TCmdMultiChatJoin b{THeadFields{kAddr, kPort, 0, {}, {}}, true, TUserNo{43}, QStringLiteral("m1"),
                        SamplePublicRecord()};
    // The record starts at 34 after the ten-byte chat id at 23: 34 + 704 = 738.
    g.push_back(
        G("CmdMultiChatJoin", S::AtServer, C::CmdMultiChatJoin, b, 738,
          Join({I(8, 4, kAddr), I(12, 2, kPort), I(18, 1, 1), I(19, 4, 43), T(23, 10, "m1")}, PublicRecordAt(34))));
  }
  {
    TCmdMultiChatQuit b{THeadFields{kAddr, kPort, 0, {}, {}}, TUserNo{42}, QStringLiteral("m1"), true, TUserNo{43}};
    g.push_back(G("CmdMultiChatQuit", S::AtServer, C::CmdMultiChatQuit, b, 38,
                  {I(8, 4, kAddr), I(12, 2, kPort), I(18, 4, 42), T(22, 10, "m1"), I(33, 1, 1), I(34, 4, 43)}));
  }
  {
    const QVector<TRoomEntry> rooms{TRoomEntry{QStringLiteral("1000"), 7, kNiHao},
                                    TRoomEntry{QStringLiteral("k"), 8, QStringLiteral("r")}};
    const std::vector<TExpect> entries{T(30, 37, "1000"), I(68, 4, 7),  T(72, 30, kNiHaoGbk),
                                       T(103, 37, "k"),   I(141, 4, 8), T(145, 30, "r")};
    // Room entries are 73 bytes, starting at 30 and 103, and the count 2 is at 26: 30 + 2 × 73 =
    // 176.
    g.push_back(G("AnsRoomList", S::AtClient, C::AnsRoomList, TAnsRoomList{C::AnsRoomList, rooms}, 176,
                  Join({I(26, 4, 2)}, entries)));
    // The favourites carry the last index.
    // Read as a plain count, a favourites packet cut after its first entry still stands; shorter cuts do not.
    g.push_back(G("AnsFavoriteRooms", S::AtClient, C::AnsFavoriteRooms, TAnsRoomList{C::AnsFavoriteRooms, rooms}, 176,
                  Join({I(26, 4, 1)}, entries), 30 + 73));
    // With no entries, the last index is -1 and the packet stops at 30.
    g.push_back(G("AnsFavoriteRooms empty", S::AtClient, C::AnsFavoriteRooms, TAnsRoomList{C::AnsFavoriteRooms, {}}, 30,
                  {I(26, 4, -1)}));
    TAnsRoomClass cls{{TRoomClassEntry{QStringLiteral("1000"), kNiHao}}};
    // One entry of 60 bytes spans 30 to 89, making 90.
    g.push_back(G("AnsRoomClass", S::AtClient, C::AnsRoomClass, cls, 90,
                  {I(26, 4, 1), T(30, 20, "1000"), T(51, 38, kNiHaoGbk)}));
  }
  {
    TCmdInviteToRoom b{THeadFields{kAddr, kPort, 0, TUserNo{kUser}, {}}, kNiHao, TUserNo{42}, 7};
    g.push_back(G("CmdInviteToRoom", S::AtServer, C::CmdInviteToRoom, b, 61,
                  {I(8, 4, kAddr), I(12, 2, kPort), I(18, 4, kUser), T(22, 30, kNiHaoGbk), I(53, 4, 42), I(57, 4, 7)}));
  }
  return g;
}

// --- Media, file-transfer and desktop-viewing signalling ---------------------------------------------------------

std::vector<TGolden> MediaGoldens()
{
  std::vector<TGolden> g;
  const QString relay = QStringLiteral("10.0.0.1");
  // An address block is two 15-byte text fields, each with its length byte and followed by a
  // four-byte port, so 40 bytes in all.
  const TPeerAddrs addrs{QStringLiteral("192.168.1.2"), 5000, QStringLiteral("1.2.3.4"), 6000};
  const auto addrsAt = [](int o) {
    return std::vector<TExpect>{T(o, 15, "192.168.1.2"), I(o + 16, 4, 5000), T(o + 20, 15, "1.2.3.4"),
                                I(o + 36, 4, 6000)};
  };
  {
    TAnsTransAddr b{TUserNo{kUser}, kAddr, 50000};
    // 50000 fills the two-byte port. It is compared through the sign-extended reading below, on
    // both sides alike.
    g.push_back(
        G("AnsTransAddr", S::AtClient, C::AnsTransAddr, b, 26, {I(14, 4, kUser), I(18, 4, kAddr), I(22, 2, 50000)}));
  }
  {
    TCmdPeerAddress b{TUserNo{42}, TUserNo{kUser}, kNiHao, relay, 7000};
    g.push_back(G("CmdPeerAddress", S::AtClient, C::CmdPeerAddress, b, 120,
                  {I(30, 4, 42), I(45, 4, kUser), T(49, 30, kNiHaoGbk), T(100, 15, "10.0.0.1"), I(116, 4, 7000)}));
    // A default acknowledgement is 117 bytes, zero after the code.
    g.push_back(G("CmdPeerAddressAck", S::AtClient, C::CmdPeerAddressAck, TCmdPeerAddressAck{}, 117, {}));
  }
  // Both codes share one layout. Their names come from CmdName.
  for (auto code : {C::CmdVideoRequest, C::CmdMultiVideoRequest}) {
    TCmdVideoRequest b{code, QStringLiteral("v1"), TUserNo{42}, TUserNo{kUser}, kNiHao, relay, 7000};
    g.push_back(G(CmdName(CodeOf(code)).toStdString(), S::AtClient, code, b, 160,
                  {T(30, 10, "v1"), I(41, 4, 42), I(45, 4, kUser), T(49, 30, kNiHaoGbk), T(140, 15, "10.0.0.1"),
                   I(156, 4, 7000)}));
  }
  for (auto code : {C::CmdVideoCancel, C::CmdMultiVideoCancel}) {
    TCmdVideoCancel b{code, TUserNo{42}, QStringLiteral("v1"), TUserNo{kUser}, kNiHao};
    g.push_back(G(CmdName(CodeOf(code)).toStdString(), S::AtClient, code, b, 80,
                  {I(28, 4, 42), T(32, 10, "v1"), I(44, 4, kUser), T(48, 30, kNiHaoGbk)}));
  }
  for (auto code : {C::CmdVideoResponse, C::CmdMultiVideoResponse}) {
    TCmdVideoResponse b{code, TUserNo{42}, QStringLiteral("v1"), TUserNo{kUser}, kNiHao, true, relay, 7000};
    g.push_back(G(CmdName(CodeOf(code)).toStdString(), S::AtClient, code, b, 157,
                  {I(26, 4, 42), T(30, 10, "v1"), I(41, 4, kUser), T(45, 30, kNiHaoGbk), I(76, 1, 1),
                   T(137, 15, "10.0.0.1"), I(153, 4, 7000)}));
  }
  for (auto code : {C::CmdVideoStop, C::CmdMultiVideoStop}) {
    TCmdVideoStop b{code, TUserNo{42}, QStringLiteral("v1"), TUserNo{kUser}, kNiHao};
    g.push_back(G(CmdName(CodeOf(code)).toStdString(), S::AtClient, code, b, 77,
                  {I(27, 4, 42), T(31, 10, "v1"), I(42, 4, kUser), T(46, 30, kNiHaoGbk)}));
  }
  {
    TCmdFileRequest b{SampleHeadSK(),
                      kAddr,
                      TUserNo{42},
                      TUserNo{kUser},
                      QString(32, QLatin1Char('A')),
                      QStringLiteral("123456_42_key"),
                      kNiHao,
                      0x1122334455LL,
                      true,
                      addrs};
    // The 8-byte size is at 253 and the flag at 261. The addresses start at 262, so 262 + 40 =
    // 302.
    g.push_back(G("CmdFileRequest", S::AtServer, C::CmdFileRequest, b, 302,
                  Join(Join(ExpSK(), {I(26, 4, kAddr), I(30, 4, 42), I(34, 4, kUser), T(38, 32, QByteArray(32, 'A')),
                                      T(71, 80, "123456_42_key"), T(152, 100, kNiHaoGbk), I(253, 8, 0x1122334455LL),
                                      I(261, 1, 1)}),
                       addrsAt(262))));
  }
  {
    TCmdFileAnswer b{SampleHeadSK(), TUserNo{42}, true, QStringLiteral("k"), addrs};
    // The addresses start at 112: 112 + 40 = 152.
    g.push_back(G("CmdFileAnswer", S::AtServer, C::CmdFileAnswer, b, 152,
                  Join(Join(ExpSK(), {I(26, 4, 42), I(30, 1, 1), T(31, 80, "k")}), addrsAt(112))));
    // A refusal is still 152 bytes, with accept 0 and no addresses.
    b = TCmdFileAnswer{SampleHeadSK(), TUserNo{42}, false, QStringLiteral("k"), {}};
    g.push_back(G("CmdFileAnswer refused", S::AtServer, C::CmdFileAnswer, b, 152,
                  Join(ExpSK(), {I(26, 4, 42), T(31, 80, "k")})));
  }
  {
    TCmdFileCancel b{SampleHeadSK(), TUserNo{42}, QStringLiteral("k")};
    g.push_back(
        G("CmdFileCancel", S::AtServer, C::CmdFileCancel, b, 111, Join(ExpSK(), {I(26, 4, 42), T(30, 80, "k")})));
  }
  for (auto code : {C::CmdFileStop, C::CmdFileReady}) {
    TCmdFileStep b{code, SampleHeadSK(), TUserNo{42}, TUserNo{kUser}, QStringLiteral("k")};
    g.push_back(G(CmdName(CodeOf(code)).toStdString(), S::AtServer, code, b, 115,
                  Join(ExpSK(), {I(26, 4, 42), I(30, 4, kUser), T(34, 80, "k")})));
  }
  {
    TCmdReostRequest b{SampleHeadSK(), kAddr, TUserNo{42}, TUserNo{kUser}, 1920, 1080, addrs};
    // The addresses start at 46: 46 + 40 = 86.
    g.push_back(G("CmdReostRequest", S::AtServer, C::CmdReostRequest, b, 86,
                  Join(Join(ExpSK(), {I(26, 4, kAddr), I(30, 4, 42), I(34, 4, kUser), I(38, 4, 1920), I(42, 4, 1080)}),
                       addrsAt(46))));
  }
  for (auto code : {C::CmdReostCancel, C::CmdReostStop}) {
    TCmdReostEnd b{code, SampleHeadSK(), TUserNo{42}, TUserNo{kUser}};
    g.push_back(G(CmdName(CodeOf(code)).toStdString(), S::AtServer, code, b, 34,
                  Join(ExpSK(), {I(26, 4, 42), I(30, 4, kUser)})));
  }
  {
    TCmdReostResponse b{SampleHeadSK(), TUserNo{42}, TUserNo{kUser}, true, addrs};
    // The addresses start after the one-byte flag at 34: 35 + 40 = 75.
    g.push_back(G("CmdReostResponse", S::AtServer, C::CmdReostResponse, b, 75,
                  Join(Join(ExpSK(), {I(26, 4, 42), I(30, 4, kUser), I(34, 1, 1)}), addrsAt(35))));
  }
  return g;
}

// --- The checks --------------------------------------------------------------------------------------------------

class PackLayout : public ::testing::TestWithParam<TGolden> {};

// Builds a little-endian value from width bytes and sign-extends it from its top byte. For width
// 2, the bytes 50 C3 give 0xC350, which shifts to -15536; width 8 needs no shift.
qint64 ReadInt(const QByteArray& p, int offset, int width)
{
  quint64 v = 0;
  for (int i = 0; i < width; ++i) {
    v |= quint64(quint8(p[offset + i])) << (8 * i);
  }
  const int shift = 64 - 8 * width;
  return qint64(v << shift) >> shift;  // sign-extended
}

TEST_P(PackLayout, FieldsStandAtTheirOffsetsAndEverythingElseIsZero)
{
  const TGolden& g = GetParam();
  const QByteArray& p = g.packet;
  // Checking the length first keeps the field reads below inside the packet.
  ASSERT_EQ(p.size(), g.length);
  std::set<int> covered;
  for (const TExpect& f : g.fields) {
    SCOPED_TRACE(::testing::Message() << "field at " << f.offset);
    switch (f.kind) {
    case TExpect::Int:
      ASSERT_LE(f.offset + f.width, p.size());
      // Unsigned 16-bit values (ports) compare by their low bits.
      EXPECT_EQ(ReadInt(p, f.offset, f.width), ReadInt(QByteArray(reinterpret_cast<const char*>(&f.i), 8), 0, f.width));
      for (int i = 0; i < f.width; ++i)
        covered.insert(f.offset + i);
      break;
    case TExpect::Real: {
      ASSERT_LE(f.offset + 8, p.size());
      double v = 0;
      std::memcpy(&v, p.constData() + f.offset, 8);
      EXPECT_EQ(v, f.d);
      for (int i = 0; i < 8; ++i)
        covered.insert(f.offset + i);
      break;
    }
    // The length byte must equal the expected GBK length, and only the length byte and the text
    // count as covered. Unused bytes of the field must then be zero.
    case TExpect::Text:
      ASSERT_LT(f.offset, p.size());
      EXPECT_EQ(int(quint8(p[f.offset])), f.bytes.size());
      EXPECT_EQ(p.mid(f.offset + 1, f.bytes.size()), f.bytes);
      for (int i = 0; i <= f.bytes.size(); ++i)
        covered.insert(f.offset + i);
      break;
    case TExpect::Raw:
      EXPECT_EQ(p.mid(f.offset, f.bytes.size()), f.bytes);
      for (int i = 0; i < f.bytes.size(); ++i)
        covered.insert(f.offset + i);
      break;
    }
  }
  // Magic and code are covered by the two fields G adds. Any byte no field explains must be zero.
  for (int i = 0; i < p.size(); ++i) {
    if (!covered.count(i)) {
      EXPECT_EQ(int(quint8(p[i])), 0) << "byte " << i << " is not part of any field";
    }
  }
}

TEST_P(PackLayout, ReadsBackToTheValueItWasWrittenFrom)
{
  // reread returns an empty string on success, or the text of what went wrong.
  EXPECT_EQ(GetParam().reread().toStdString(), "");
}

TEST_P(PackLayout, CatalogueLengthMatches)
{
  const TGolden& g = GetParam();
  const TCmdInfo* info = FindCmdInfo(ReadInt(g.packet, 4, 4));
  ASSERT_NE(info, nullptr);
  // AnsLogin is left out of this check. For a catalogue entry with plusText, the catalogue length
  // is a minimum; for every other entry it must match exactly.
  if (info->length > 0 && info->code != TCmdCode::AnsLogin) {
    if (info->plusText) {
      EXPECT_GE(g.length, info->length);
    } else {
      EXPECT_EQ(g.length, info->length);
    }
  }
}

TEST_P(PackLayout, IsAcceptedByItsSideAndAnyShorterCutIsRefused)
{
  const TGolden& g = GetParam();
  // CheckPacket returns an empty string when it accepts the packet.
  EXPECT_EQ(CheckPacket(g.packet, g.side).toStdString(), "");
  // Every prefix shorter than mustHave must be refused. mustHave defaults to the full length and
  // is lowered only for goldens whose tail may be cut.
  for (int len = 0; len < g.mustHave; ++len) {
    EXPECT_FALSE(CheckPacket(g.packet.left(len), g.side).isEmpty()) << "cut to " << len << " bytes was accepted";
  }
}

std::string NameOf(const ::testing::TestParamInfo<TGolden>& info)
{
  // Characters other than letters and digits become '_', so "AnsLogin refused" is listed as
  // AnsLogin_refused.
  std::string n;
  for (char c : info.param.name) {
    n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return n;
}

// Each family is its own instantiation, so the family name prefixes each case in test listings.
INSTANTIATE_TEST_SUITE_P(Session, PackLayout, ::testing::ValuesIn(SessionGoldens()), NameOf);
INSTANTIATE_TEST_SUITE_P(Contacts, PackLayout, ::testing::ValuesIn(ContactGoldens()), NameOf);
INSTANTIATE_TEST_SUITE_P(Messages, PackLayout, ::testing::ValuesIn(MessageGoldens()), NameOf);
INSTANTIATE_TEST_SUITE_P(Media, PackLayout, ::testing::ValuesIn(MediaGoldens()), NameOf);

}  // namespace

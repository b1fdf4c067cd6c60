// Lying packets of every family are refused without a crash; secrets never travel to other users; the catalogue
// answers for every code.
#include "uPackProtocol.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QTime>

#include <functional>

namespace {

using C = TCmdCode;
using S = TPackSide;

// Checks that the packet readers refuse corrupted input. Each lie starts from a packet that
// Write() produces and that CheckPacket accepts, then changes a few bytes at fixed offsets and
// expects a non-empty refusal reason. Further tests zero the password, key and session fields in
// records sent to other users, round-trip user and crowd record images, and look up catalogue
// codes. The offsets are fixed byte positions, so any layout change must be mirrored here. PutI32
// writes a value low byte first: 2 becomes 02 00 00 00 and -1 becomes four 0xff bytes.
void PutI32(QByteArray& p, int offset, qint32 v)
{
  for (int i = 0; i < 4; ++i) {
    // Shifting the quint32 instead of the signed value keeps a negative input such as -1 from
    // relying on signed shifts.
    p[offset + i] = char(quint8(quint32(v) >> (8 * i)));
  }
}

// One corruption case. name labels failures, side picks the reader direction passed to
// CheckPacket, build must produce a packet that passes untouched, and lie edits that packet in
// place.
struct TLie {
  const char* name;
  S side;
  std::function<QByteArray()> build;  // a valid packet
  std::function<void(QByteArray&)> lie;
};

// A record with only user 42 and nick "bob" set; every other field keeps its default, so public
// and secret fields start out empty.
TUserRec Member()
{
  TUserRec u;
  u.UserID = TUserNo{42};
  u.NickName = QStringLiteral("bob");
  return u;
}

// The last list seeds two members, 1 and 2; the member slot test expects user 1 to stay first
// after truncation.
TCrowdRec Crowd()
{
  return TCrowdRec{TCrowdNo{9}, TUserNo{1}, QStringLiteral("c"), {}, {}, {TUserNo{1}, TUserNo{2}}};
}

const std::vector<TLie>& Lies()
{
  // Built once on first use and shared by every run of the refusal test; the lambdas capture
  // nothing, so the entries hold no state.
  static const std::vector<TLie> lies = {
      // Session.
      {"login digest length over its field", S::AtServer, [] { return TCmdLogin{}.Write(); },
       [](QByteArray& p) { p[26] = char(33); }},
      {"login answer cut before its record", S::AtClient, [] { return TAnsLogin{}.Write(); },
       [](QByteArray& p) { p.truncate(750); }},
      {"refusal reason past the end", S::AtClient,
       [] {
         // A refusal carrying the reason text "no"; truncating to 24 bytes cuts into that text.
         return TAnsLogin{TUserNo{1}, 1, QStringLiteral("no"), {}}.Write();
       },
       [](QByteArray& p) { p.truncate(24); }},
      {"system text past the end", S::AtClient,
       [] {
         return TCmdSystemMessage{0, QStringLiteral("hi")}.Write();
       },
       [](QByteArray& p) { p[19] = char(200); }},
      {"registration nick past the end", S::AtClient,
       [] {
         return TCmdRegisterNotify{TUserNo{1}, {}, QStringLiteral("n")}.Write();
       },
       [](QByteArray& p) { p[55] = char(2); }},
      {"wrong packet mark", S::AtServer, [] { return TCmdStatus{}.Write(); }, [](QByteArray& p) { p[0] = char(55); }},
      // Contacts.
      {"friend count beyond the entries", S::AtClient, [] { return TAnsFriendList{{TFriendEntry{}}}.Write(); },
       [](QByteArray& p) { PutI32(p, 22, 2); }},
      {"negative friend count", S::AtClient, [] { return TAnsFriendList{}.Write(); },
       [](QByteArray& p) { PutI32(p, 22, -1); }},
      {"huge group count", S::AtClient, [] { return TAnsGroupList{}.Write(); },
       [](QByteArray& p) { PutI32(p, 22, 0x7fffffff); }},
      {"search count beyond the entries", S::AtClient, [] { return TAnsFindUser{}.Write(); },
       [](QByteArray& p) { PutI32(p, 26, 1); }},
      {"group name length over its field", S::AtClient, [] { return TAnsGroupList{{TGroupEntry{}}}.Write(); },
       [](QByteArray& p) { p[28] = char(31); }},
      {"record text over its field", S::AtClient,
       [] {
         // The lie writes record offset 380 of a block starting at 30, the same spot
         // ExpectNoSecrets reads as a public field.
         return TAnsUserInfo{0, 0, TUserNo{42}, Member()}.Write();
       },
       [](QByteArray& p) { p[30 + 380] = char(251); }},
      {"friend request message past its field", S::AtClient,
       [] {
         return TCmdFriendNotify{TCmdFriendNotify::KindRequest, TUserNo{1}, {}, {}}.Write();
       },
       [](QByteArray& p) { p[73] = char(51); }},
      {"friend request cut short", S::AtClient,
       [] {
         return TCmdFriendNotify{TCmdFriendNotify::KindRequest, TUserNo{1}, {}, {}}.Write();
       },
       [](QByteArray& p) { p.truncate(100); }},
      // Messages.
      {"chat length past the end", S::AtClient, [] { return TCmdSingleChat{}.Write(); },
       [](QByteArray& p) { PutI32(p, 74, 1); }},
      {"negative chat length", S::AtServer, [] { return TCmdSingleChat{}.Write(); },
       [](QByteArray& p) { PutI32(p, 74, -1); }},
      {"crowd chat length past the end", S::AtClient, [] { return TCmdCrowdChat{}.Write(); },
       [](QByteArray& p) { PutI32(p, 78, 1000); }},
      {"multi chat length past the end", S::AtClient, [] { return TCmdMultiChat{}.Write(); },
       [](QByteArray& p) { PutI32(p, 116, 5); }},
      {"offline message length past the end", S::AtClient, [] { return TAnsOfflineMsg{}.Write(); },
       [](QByteArray& p) { PutI32(p, 34, 0x40000000); }},
      {"emoticon count beyond the entries", S::AtClient, [] { return TAnsEmotionList{}.Write(); },
       [](QByteArray& p) { PutI32(p, 22, 1); }},
      {"3D emoticon count negative", S::AtClient, [] { return TAnsEmotion3DList{}.Write(); },
       [](QByteArray& p) { PutI32(p, 22, -5); }},
      {"six crowd administrators", S::AtClient, [] { return TAnsCrowdList{Crowd()}.Write(); },
       [](QByteArray& p) { p[22 + 4] = char(6); }},
      {"negative crowd member count", S::AtClient, [] { return TAnsCrowdList{Crowd()}.Write(); },
       [](QByteArray& p) { p[22 + 5] = char(-1); }},
      {"101 crowd members", S::AtClient, [] { return TAnsCrowdList{Crowd()}.Write(); },
       [](QByteArray& p) { p[22 + 5] = char(101); }},
      {"favourite index below -1", S::AtClient,
       [] {
         // An empty favourites list, so -2 lies below the -1 the test treats as the lowest index.
         return TAnsRoomList{C::AnsFavoriteRooms, {}}.Write();
       },
       [](QByteArray& p) { PutI32(p, 26, -2); }},
      {"favourite index beyond the entries", S::AtClient,
       [] {
         // One room, so 2 is neither its last index (0) nor its count (1); the two-room test below
         // accepts both 1 and 2.
         return TAnsRoomList{C::AnsFavoriteRooms, {TRoomEntry{}}}.Write();
       },
       [](QByteArray& p) { PutI32(p, 26, 2); }},
      {"room count beyond the entries", S::AtClient, [] { return TAnsRoomList{}.Write(); },
       [](QByteArray& p) { PutI32(p, 26, 1); }},
      {"multi chat member block cut", S::AtClient, [] { return TCmdMultiChatJoin{}.Write(); },
       [](QByteArray& p) { p.truncate(700); }},
      {"chat id over its field", S::AtClient, [] { return TCmdMultiChatQuit{}.Write(); },
       [](QByteArray& p) { p[22] = char(11); }},
      // Media.
      {"relay address over its field", S::AtClient, [] { return TCmdVideoRequest{}.Write(); },
       [](QByteArray& p) { p[140] = char(16); }},
      {"transfer key over its field", S::AtServer, [] { return TCmdFileCancel{}.Write(); },
       [](QByteArray& p) { p[30] = char(81); }},
      {"file offer cut short", S::AtClient, [] { return TCmdFileRequest{}.Write(); },
       [](QByteArray& p) { p.truncate(301); }},
      {"peer address text over its field", S::AtClient,
       [] {
         return TCmdReostResponse{{}, {}, {}, true, {}}.Write();
       },
       [](QByteArray& p) { p[35] = char(200); }},
  };
  // Returned by reference to the static, valid for the whole program.
  return lies;
}

TEST(LyingPackets, EveryFamilyRefusesThemWithAReason)
{
  // ASSERT stops at the first builder whose untouched packet fails, because a lie on an already
  // invalid packet would prove nothing.
  for (const TLie& l : Lies()) {
    QByteArray p = l.build();
    // Compared as std::string so gtest prints the refusal reason if one appears.
    ASSERT_EQ(CheckPacket(p, l.side).toStdString(), "") << l.name << ": the untouched packet must pass";
    l.lie(p);
    EXPECT_FALSE(CheckPacket(p, l.side).isEmpty()) << l.name;
  }
}

TEST(LyingPackets, FavouriteRoomsAcceptBothCountForms)
{
  QVector<TRoomEntry> rooms{TRoomEntry{QStringLiteral("k"), 1, QStringLiteral("a")},
                            TRoomEntry{QStringLiteral("k"), 2, QStringLiteral("b")}};
  QByteArray p = TAnsRoomList{C::AnsFavoriteRooms, rooms}.Write();
  // With two rooms, 1 is the last index and 2 the plain count; both must decode to the same two
  // rooms.
  for (qint32 count : {1, 2}) {  // last index, or a plain count
    PutI32(p, 26, count);
    const auto r = TAnsRoomList::Read(p);
    ASSERT_TRUE(r) << r.error().toStdString();
    EXPECT_EQ(r->Rooms, rooms) << count;
  }
}

TEST(LyingPackets, AnswersOutsideTheCatalogueAreNamedUnknownAndIgnoredCodesPass)
{
  QByteArray p = TCmdHeadOnly{TCmdCode::CmdServerClose, {}}.Write();
  // Offset 4 holds the command code; each PutI32 rewrites it on the same head-only packet.
  PutI32(p, 4, 12345);
  EXPECT_TRUE(CheckPacket(p, S::AtClient).startsWith(QStringLiteral("unknown code")));
  PutI32(p, 4, 19906);
  EXPECT_EQ(CheckPacket(p, S::AtClient), QString());
  // The code is known, but a client reading a login request is refused.
  PutI32(p, 4, CodeOf(C::CmdLogin));
  EXPECT_FALSE(CheckPacket(p, S::AtClient).isEmpty()) << "a client never reads a login request";
  // Seven zero bytes, a buffer far smaller than the packets built above, must also give a reason.
  EXPECT_FALSE(CheckPacket(QByteArray(7, '\0'), S::AtClient).isEmpty());
}

TEST(LyingPackets, AReaderRefusesAnotherCommandsCode)
{
  const QByteArray p = TCmdDeleteFriend{}.Write();
  // Reading a delete-friend packet as a move-friend packet fails on the code alone and still gives
  // a reason.
  EXPECT_FALSE(TCmdMoveFriend::Read(p).ok());
  EXPECT_FALSE(TCmdMoveFriend::Read(p).error().isEmpty());
}

// --- Secrets -----------------------------------------------------------------------------------------------------

TUserRec WithSecrets()
{
  TUserRec u = Member();
  u.UserPwd = QStringLiteral("plain");
  u.ExPwd = QStringLiteral("exchange");
  // Each secret gets a non-zero value, so a field left unzeroed shows up as non-zero bytes.
  u.NetKey = 0x5EC2E7;
  u.SessionID = TSessionId{4242};
  u.Note = QStringLiteral("kept");
  return u;
}

// The packet offsets of UserPwd (66), ExPwd (99), NetKey (679) and SessionID (689) inside a block at `at`.
void ExpectNoSecrets(const QByteArray& p, int at)
{
  // The two password checks test only the first byte, so an empty text is enough to pass them.
  EXPECT_EQ(p[at + 66], '\0');
  EXPECT_EQ(p[at + 99], '\0');
  EXPECT_EQ(p.mid(at + 679, 4), QByteArray(4, '\0'));
  EXPECT_EQ(p.mid(at + 689, 4), QByteArray(4, '\0'));
  EXPECT_EQ(p[at + 380], char(4)) << "the public fields still travel";
}

TEST(Secrets, RecordsSentToOtherUsersCarryNoPasswordsSessionOrKey)
{
  // The record block starts at 34, 26 or 30 depending on the packet, so the same record offsets
  // land at different packet positions.
  ExpectNoSecrets(TCmdMultiChatJoin{{}, false, TUserNo{7}, QStringLiteral("m"), WithSecrets()}.Write(), 34);
  ExpectNoSecrets(TAnsAddFriend{TAnsAddFriend::Added, TUserNo{42}, WithSecrets()}.Write(), 26);
  ExpectNoSecrets(TAnsUserInfo{0, 0, TUserNo{42}, WithSecrets()}.Write(), 30);
  // PeerSafeCopy clears the same four fields on the record itself, without going through a packet.
  const TUserRec safe = PeerSafeCopy(WithSecrets());
  EXPECT_TRUE(safe.UserPwd.isEmpty() && safe.ExPwd.isEmpty());
  EXPECT_EQ(safe.NetKey, 0);
  EXPECT_EQ(safe.SessionID, TSessionId{});
}

TEST(Secrets, ProfileSaveSendsOnlyTheProfileFields)
{
  TUserRec u = WithSecrets();
  u.UserMoney = 99;
  u.UserType = 19;
  // A Write then Read round trip. The checks expect secrets, money, type and even the user ID to
  // come back zero, while note and nick survive.
  const auto r = TCmdModifyMyInfo::Read(TCmdModifyMyInfo{{}, u}.Write());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Profile.UserID, TUserNo{}) << "every field but the profile is sent as zero";
  EXPECT_TRUE(r->Profile.UserPwd.isEmpty());
  EXPECT_EQ(r->Profile.UserMoney, 0);
  EXPECT_EQ(r->Profile.UserType, 0);
  EXPECT_EQ(r->Profile.Note, QStringLiteral("kept"));
  EXPECT_EQ(r->Profile.NickName, QStringLiteral("bob"));
}

TEST(Secrets, TheOwnLoginAnswerKeepsTheExchangePassword)
{
  // The user's own login answer keeps the exchange password and session ID, which the peer packets
  // above zero.
  const auto r = TAnsLogin::Read(TAnsLogin{TUserNo{42}, 0, {}, WithSecrets()}.Write());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Own.ExPwd, QStringLiteral("exchange"));
  EXPECT_EQ(r->Own.SessionID, TSessionId{4242});
}

// --- Records -----------------------------------------------------------------------------------------------------

TEST(Records, UserRecordImageRoundTripsEveryField)
{
  TUserRec u = WithSecrets();
  u.AliasName = QStringLiteral("al");
  // Non-ASCII text, negative values and 65535 and 255 test text encoding and each field's width
  // and sign.
  u.Country = QString::fromUtf8("中国");
  u.ExtraB = -2;
  u.ExtraC = 3;
  u.LoginState = -3;
  u.FriendGroupID = TGroupNo{-2};
  u.Status = 3;
  u.LoginStatus = 2;
  u.NetAddr = 0x0100007F;
  u.NetPort = 65535;
  u.AltAddr = 9;
  u.AltPort = 10;
  u.Shake = -1;
  u.ExtraF = 255;
  const QByteArray image = UserRecToImage(u);
  // The image is a fixed 704 bytes; bytes 631 to 654 are reserved and must be written as zero.
  ASSERT_EQ(image.size(), 704);
  EXPECT_EQ(image.mid(631, 24), QByteArray(24, '\0')) << "the reserved bytes are zero";
  const auto back = UserRecFromImage(image);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value(), u);
}

TEST(Records, CrowdRecordWritesAtMostItsSlots)
{
  TCrowdRec c = Crowd();
  // Two seeded members plus 120 appended make 122, and 7 admins exceed the slots; reading back
  // gives 5 admins and 100 members.
  for (int i = 0; i < 7; ++i)
    c.Admins.append(TUserNo{100 + i});
  for (int i = 0; i < 120; ++i)
    c.Members.append(TUserNo{200 + i});
  const QByteArray image = CrowdRecToImage(c);
  // The crowd image has a fixed size, whatever the list lengths.
  ASSERT_EQ(image.size(), 1062);
  const auto back = CrowdRecFromImage(image);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Admins.size(), 5);
  EXPECT_EQ(back->Members.size(), 100);
  EXPECT_EQ(back->Members.front(), TUserNo{1});
}

TEST(Records, FriendEntryBecomesARecordWithTheStatusTwice)
{
  TFriendEntry e;
  e.UserID = TUserNo{42};
  e.NickName = QStringLiteral("bob");
  e.Status = 1;
  e.NetKey = 5;
  // One entry Status fills both Status and LoginStatus, and FromUserRec must give back an equal
  // entry.
  const TUserRec u = e.ToUserRec();
  EXPECT_EQ(u.Status, 1);
  EXPECT_EQ(u.LoginStatus, 1);
  EXPECT_EQ(u.NetKey, 5);
  EXPECT_EQ(TFriendEntry::FromUserRec(u), e);
}

// --- One packet per member ----------------------------------------------------------------------------------------

TEST(PerMember, MultiChatCopiesDifferOnlyInTheReceiver)
{
  // A fixed date and time keep both copies identical except for the receiver.
  TCmdMultiChat a{THeadFields{1, 2, 3, TUserNo{4}, TSessionId{5}},
                  QStringLiteral("me"),
                  QStringLiteral("m1"),
                  QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6), Qt::LocalTime),
                  TUserNo{42},
                  0,
                  QByteArray("hi")};
  TCmdMultiChat b = a;
  b.Receiver = TUserNo{43};
  const QByteArray pa = a.Write();
  const QByteArray pb = b.Write();
  ASSERT_EQ(pa.size(), pb.size());
  for (int i = 0; i < pa.size(); ++i) {
    if (pa[i] != pb[i]) {
      // Only bytes 107 to 110, the receiver, may differ; any other differing byte is reported by
      // its index.
      EXPECT_TRUE(i >= 107 && i < 111) << "byte " << i << " differs";
    }
  }
}

// --- Catalogue ---------------------------------------------------------------------------------------------------

TEST(Catalogue, EveryEntryIsFoundByItsCodeAndNamed)
{
  for (const TCmdInfo& info : CmdCatalogue()) {
    // Comparing pointers checks that lookup returns the catalogue entry itself, not a copy.
    ASSERT_EQ(FindCmdInfo(CodeOf(info.code)), &info);
    EXPECT_EQ(CmdName(CodeOf(info.code)), QString::fromLatin1(info.name));
  }
  // 10003 is not in the catalogue, so the lookup gives nullptr and the name falls back to the
  // decimal text.
  EXPECT_EQ(FindCmdInfo(10003), nullptr);
  EXPECT_EQ(CmdName(10003), QStringLiteral("10003"));
}

TEST(Catalogue, HeaderShorterThanItsPlacementsKeepsItsLength)
{
  // CmdFreeTransAddr is 18 bytes: its user at 14 fits, nothing else is written past its end.
  const QByteArray p = TCmdHeadOnly{C::CmdFreeTransAddr, THeadFields{1, 2, 3, TUserNo{4}, TSessionId{5}}}.Write();
  ASSERT_EQ(p.size(), 18);
  EXPECT_EQ(p[14], char(4));
  // The test expects bytes 8 to 13 to stay zero even though head fields 1, 2 and 3 were non-zero.
  EXPECT_EQ(p.mid(8, 6), QByteArray(6, '\0'));
}

TEST(Catalogue, PeekGivesTheCodeOnlyBehindTheMark)
{
  EXPECT_EQ(PeekCmdCode(TCmdHeadOnly{C::CmdShakeHand, {}}.Write()), std::optional<qint32>(10021));
  // 26 zero bytes carry no valid mark, so no code is returned.
  EXPECT_EQ(PeekCmdCode(QByteArray(26, '\0')), std::nullopt);
  EXPECT_EQ(PeekCmdCode(QByteArray("\x38\0\0\0", 4)), std::nullopt);
}

TEST(StrongNumbers, KeysAreThePlainDecimalText)
{
  // A negative number keeps its minus sign in the key.
  EXPECT_EQ(TUserNo{-3}.Key(), QStringLiteral("-3"));
  EXPECT_EQ(TCrowdNo{1000}.Key(), QStringLiteral("1000"));
  // Checked at compile time: a plain qint32 or a number of another kind must not convert
  // implicitly.
  static_assert(!std::is_convertible_v<qint32, TUserNo>, "numbers are constructed explicitly");
  static_assert(!std::is_convertible_v<TUserNo, TCrowdNo>, "numbers of different meaning do not mix");
}

}  // namespace

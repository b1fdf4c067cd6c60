// Every writer of a packet a client sends puts its session values where the catalogue's HeadLayoutOf says, its
// reader reads them from there, and the server's reader hands them on: the server checks claims at those offsets.
#include "uPackProtocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using C = TCmdCode;

// One client command: the body type's writer bound to a code, plus a reader that gives back the
// session values the body holds.
struct TWriterCase {
  std::string name;
  TCmdCode code;
  bool hasHead;  // the body carries session values at all
  std::function<QByteArray(const THeadFields&)> write;
  std::function<TParseResult<THeadFields>(QByteArrayView)> readHead;
};

void PrintTo(const TWriterCase& c, std::ostream* os)
{
  *os << c.name;
}

template <class T>
TWriterCase W(TCmdCode code)
{
  TWriterCase c;
  c.name = CmdName(CodeOf(code)).toStdString();
  c.code = code;
  // Decided at compile time: true only when T has a member named Head.
  c.hasHead = requires(T b)
  {
    b.Head;
  };
  // The body starts value-initialised. Code is set only for types that carry it, since one type
  // such as TCmdStatus serves several codes. Head is set only where it exists, so every other byte
  // comes from the writer's own defaults.
  c.write = [code](const THeadFields& head) {
    T body{};
    if constexpr (requires { body.Code; })
      body.Code = code;
    if constexpr (requires { body.Head; })
      body.Head = head;
    return body.Write();
  };
  // A refused packet passes the reader's error on. A body type without Head yields a
  // default-constructed THeadFields.
  c.readHead = [](QByteArrayView packet) -> TParseResult<THeadFields> {
    const auto body = T::Read(packet);
    if (!body)
      return TParseResult<THeadFields>::Fail(body.error());
    if constexpr (requires { body->Head; })
      return body->Head;
    else
      return THeadFields{};
  };
  return c;
}

std::vector<TWriterCase> Writers()
{
  std::vector<TWriterCase> all = {
      W<TCmdLogin>(C::CmdLogin),
      W<TCmdStatus>(C::CmdNotifyOnline),
      W<TCmdStatus>(C::CmdChangeState),
      W<TCmdFindUser>(C::CmdFindUser),
      W<TCmdAddFriend>(C::CmdAddFriend),
      W<TCmdDeleteFriend>(C::CmdDeleteFriend),
      W<TCmdGroupChange>(C::CmdDeleteGroup),
      W<TCmdGroupChange>(C::CmdRenameGroup),
      W<TCmdGroupChange>(C::CmdAddGroup),
      W<TCmdModifyPwd>(C::CmdModifyPwd),
      W<TCmdGetUserInfo>(C::CmdGetUserInfo),
      W<TCmdMoveFriend>(C::CmdMoveFriend),
      W<TCmdModifyMyInfo>(C::CmdModifyMyInfo),
      W<TCmdSendValidate>(C::CmdSendValidate),
      W<TCmdAnswerValidate>(C::CmdAnswerValidate),
      W<TCmdSingleChat>(C::CmdSingleChat),
      W<TCmdMagicEmotion>(C::CmdMagicEmotion),
      W<TCmdMagicEmotion>(C::CmdMultiMagicEmotion),
      W<TCmdCreateCrowd>(C::CmdCreateCrowd),
      W<TCmdCrowdMember>(C::CmdAddCrowdAdmin),
      W<TCmdCrowdMember>(C::CmdDelCrowdAdmin),
      W<TCmdCrowdMember>(C::CmdAddCrowdUser),
      W<TCmdCrowdMember>(C::CmdDelCrowdUser),
      W<TCmdCrowdMember>(C::CmdExitCrowd),
      W<TCmdModifyCrowd>(C::CmdModifyCrowd),
      W<TCmdCrowdChat>(C::CmdCrowdChat),
      W<TCmdToken>(C::CmdToken),
      W<TCmdMultiChat>(C::CmdMultiChat),
      W<TCmdMultiChatJoin>(C::CmdMultiChatJoin),
      W<TCmdMultiChatQuit>(C::CmdMultiChatQuit),
      W<TCmdInviteToRoom>(C::CmdInviteToRoom),
      W<TCmdFileRequest>(C::CmdFileRequest),
      W<TCmdFileAnswer>(C::CmdFileAnswer),
      W<TCmdFileCancel>(C::CmdFileCancel),
      W<TCmdFileStep>(C::CmdFileStop),
      W<TCmdFileStep>(C::CmdFileReady),
      W<TCmdPeerAddress>(C::CmdPeerAddress),
      W<TCmdVideoRequest>(C::CmdVideoRequest),
      W<TCmdVideoCancel>(C::CmdVideoCancel),
      W<TCmdVideoResponse>(C::CmdVideoResponse),
      W<TCmdVideoStop>(C::CmdVideoStop),
      W<TCmdVideoRequest>(C::CmdMultiVideoRequest),
      W<TCmdVideoCancel>(C::CmdMultiVideoCancel),
      W<TCmdVideoResponse>(C::CmdMultiVideoResponse),
      W<TCmdVideoStop>(C::CmdMultiVideoStop),
      W<TCmdReostRequest>(C::CmdReostRequest),
      W<TCmdReostEnd>(C::CmdReostCancel),
      W<TCmdReostEnd>(C::CmdReostStop),
      W<TCmdReostResponse>(C::CmdReostResponse),
  };
  // Adds a TCmdHeadOnly case for each head-only command whose direction is neither ToClient nor
  // FromTokenServer. This is the same direction rule the catalogue test below uses, so each such
  // code gets a writer case.
  for (const TCmdInfo& info : CmdCatalogue())
    if (HeadOnlyShape(info.code) && info.dir != TCmdDir::ToClient && info.dir != TCmdDir::FromTokenServer)
      all.push_back(W<TCmdHeadOnly>(info.code));
  return all;
}

// Distinct values in every session field, none of them zero.
THeadFields Sentinel()
{
  THeadFields h;
  h.NetAddr = 0x0a0b0c0d;
  h.NetPort = 0x1234;
  h.NetKey = 0x22334455;
  h.UserID = TUserNo(0x31323334);
  h.SessionID = TSessionId(0x41424344);
  return h;
}

// The fields of the layout that lie inside a packet of the given size; the others zero.
THeadFields Masked(const THeadFields& h, const THeadLayout& l, int size)
{
  // A field counts only when its offset is not negative and it ends inside the packet. With size
  // 22 and the session at 22, 22 + 4 = 26 > 22, so the session is expected as zero.
  const auto in = [size](int offset, int width) { return offset >= 0 && offset + width <= size; };
  THeadFields m;
  m.NetAddr = in(l.NetAddr, 4) ? h.NetAddr : 0;
  m.NetPort = in(l.NetPort, 2) ? h.NetPort : quint16(0);
  m.NetKey = in(l.NetKey, 4) ? h.NetKey : 0;
  m.UserID = in(l.UserID, 4) ? h.UserID : TUserNo();
  m.SessionID = in(l.SessionID, 4) ? h.SessionID : TSessionId();
  return m;
}

std::string Describe(const THeadFields& h)
{
  return QStringLiteral("addr %1 port %2 key %3 user %4 session %5")
      .arg(h.NetAddr, 0, 16)
      .arg(h.NetPort, 0, 16)
      .arg(h.NetKey, 0, 16)
      .arg(h.UserID.value, 0, 16)
      .arg(h.SessionID.value, 0, 16)
      .toStdString();
}

class WriterLayout : public ::testing::TestWithParam<TWriterCase> {};

// Sentinel values are distinct and nonzero. A field written at the wrong offset, or not written at
// all, therefore shows up as a different value from ReadHead.
TEST_P(WriterLayout, SessionValuesStandWhereTheCatalogueSays)
{
  const TWriterCase& c = GetParam();
  const auto layout = HeadLayoutOf(c.code);
  ASSERT_TRUE(layout) << "no placement in the catalogue";
  const QByteArray packet = c.write(Sentinel());
  TPackReader r(packet, "header");
  const THeadFields expected = Masked(Sentinel(), *layout, int(packet.size()));
  EXPECT_EQ(Describe(ReadHead(r, *layout)), Describe(expected));
  // A body with no Head writes none of the sentinel values, so its placement must put no field
  // inside the packet. Otherwise ReadHead would expect values the writer never wrote.
  if (!c.hasHead) {
    EXPECT_EQ(Describe(Masked(Sentinel(), *layout, int(packet.size()))), Describe(THeadFields{}))
        << "a body without session values must have no placement";
  }
}

TEST_P(WriterLayout, ReadersTakeTheClaimsFromThosePlaces)
{
  const TWriterCase& c = GetParam();
  const auto layout = HeadLayoutOf(c.code);
  ASSERT_TRUE(layout);
  const QByteArray packet = c.write(Sentinel());
  const auto own = c.readHead(packet);
  ASSERT_TRUE(own) << own.error().toStdString();
  // The server-side reader of the whole packet. HeadOf takes the session values it hands on, which
  // must match the sentinel at every placed field.
  const auto atServer = ReadAtServer(packet);
  ASSERT_TRUE(atServer) << atServer.error().toStdString();
  // Compared on the layout's fields only: the multi-person message carries its session id in the body.
  const int size = int(packet.size());
  EXPECT_EQ(Describe(Masked(own.value(), *layout, size)), Describe(Masked(Sentinel(), *layout, size)));
  EXPECT_EQ(Describe(Masked(HeadOf(atServer.value()), *layout, size)), Describe(Masked(Sentinel(), *layout, size)));
}

std::string NameOf(const ::testing::TestParamInfo<TWriterCase>& info)
{
  return info.param.name;
}

// Test names come from CmdName, so each case is listed under its command's name.
INSTANTIATE_TEST_SUITE_P(Client, WriterLayout, ::testing::ValuesIn(Writers()), NameOf);

// covered is a set, so two writer cases sharing a code count once. The check is whether a code has
// a writer case at all, and whether it has a placement, both against the same client-sends rule.
TEST(HeadLayoutCatalogue, EveryCommandAClientSendsHasAPlacementAndAWriterCase)
{
  std::set<qint32> covered;
  for (const TWriterCase& c : Writers())
    covered.insert(CodeOf(c.code));
  for (const TCmdInfo& info : CmdCatalogue()) {
    const bool clientSends = info.dir != TCmdDir::ToClient && info.dir != TCmdDir::FromTokenServer;
    EXPECT_EQ(HeadLayoutOf(info.code).has_value(), clientSends) << info.name;
    EXPECT_EQ(covered.count(CodeOf(info.code)) == 1, clientSends) << info.name;
  }
}

}  // namespace

// Crowd messages through the dispatcher on a real store, and the rules the crowd windows draw by.
#include "PackManage.h"
#include "uCrowdChat.h"
#include "uPackBuffer.h"
#include "uPackMessages.h"
#include "zavChatHtml.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <vector>

namespace {

// kOwn is the signed-in user, kAdmin and kMember are the other two members of kCrowd, and kOther
// is in no crowd; it serves only as the owner in the settings-order test.
const TUserNo kOwn{10001}, kAdmin{10002}, kMember{10003}, kOther{10004};
// kUnknownCrowd is never added to crowds, so dispatching or sending for it takes the unknown-crowd
// paths.
const TCrowdNo kCrowd{500001}, kUnknownCrowd{500999};

// Creates one QCoreApplication at most per process and reuses any that already exists; argc and
// argv are static because QCoreApplication keeps referring to them for as long as it lives.
QCoreApplication* App()
{
  static int argc = 1;
  static char name[] = "tst_crowd_chat";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return app;
}

class CrowdChatTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { App(); }

  // The store is opened for kOwn before the chat is given it. The crowd has kOwn as owner, kAdmin
  // as its only administrator and kMember as a plain member. RegisterHandlers ties the chat to
  // manage, so Dispatch reaches it, and the send callback collects outgoing packets in sent.
  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(store.OpenStore(kOwn));
    own.UserID = kOwn;
    own.NickName = QStringLiteral("张三");
    // LoginState 0 counts as signed in; the send test shows that 1 does not.
    own.LoginState = 0;
    TCrowdRec rec;
    rec.CrowdID = kCrowd;
    rec.Owner = kOwn;
    rec.CrowdName = QStringLiteral("同学会");
    rec.Members = {kOwn, kAdmin, kMember};
    rec.Admins = {kAdmin};
    ASSERT_EQ(crowds.Add(rec), 0);
    chat.SetStore(&store);
    chat.SetSend([this](const QByteArray& p) { sent.push_back(p); });
    chat.RegisterHandlers(manage);
    QObject::connect(&chat, &TCrowdChat::crowdChatArrived, [this](qint32 c) { arrived.push_back(c); });
  }

  // Builds a packet as the server would deliver it, with the HTML in GBK; the default nick holds
  // an '&' so the escaping of names can be checked.
  static QByteArray Message(TCrowdNo crowd, TUserNo from, const QString& html,
                            const QString& nick = QStringLiteral("李&四"))
  {
    TCmdCrowdChat c;
    c.Head.UserID = from;
    c.NickName = nick;
    c.SendTime = QDateTime(QDate(2024, 3, 4), QTime(5, 6, 7));
    c.CrowdID = crowd;
    c.Html = GbkFromText(html);
    return c.Write();
  }

  // The declaration order matters: dir comes before store, whose constructor uses dir.path(), and
  // crowds and own come before chat, which is built on references to both.
  QTemporaryDir dir;
  TdatChatIM store{dir.path()};
  TUserRec own;
  TCrowdManage crowds;
  TPackManage manage;
  TCrowdChat chat{crowds, own};
  std::vector<QByteArray> sent;
  std::vector<qint32> arrived;
};

// Each dispatched message raises UnreadCount and emits crowdChatArrived with the crowd number.
// TakeUnread returns the messages in arrival order, with the name HTML-escaped, and resets the
// count; a second take finds nothing left.
TEST_F(CrowdChatTest, AMessageIsStoredUnreadUntilTheWindowTakesIt)
{
  manage.Dispatch(Message(kCrowd, kAdmin, QStringLiteral("大家好")));
  manage.Dispatch(Message(kCrowd, kMember, QStringLiteral("你好")));

  EXPECT_EQ(crowds.Find(kCrowd)->UnreadCount, 2);
  EXPECT_EQ(arrived, (std::vector<qint32>{kCrowd.value, kCrowd.value}));
  const TMessageItems items = chat.TakeUnread(kCrowd);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].UserID, kAdmin);
  EXPECT_EQ(items[0].Name, QStringLiteral("李&amp;四"));
  EXPECT_EQ(items[0].Content, ReduceChatHtml(QStringLiteral("大家好")));  // only the reduced text is kept
  EXPECT_EQ(items[1].Content, ReduceChatHtml(QStringLiteral("你好")));
  EXPECT_EQ(crowds.Find(kCrowd)->UnreadCount, 0);
  EXPECT_TRUE(chat.TakeUnread(kCrowd).empty());
}

// The three packets are a message for an unknown crowd, an echo of the user's own message, and two
// zero bytes that cannot be read as a command; none of them counts, signals or stores anything.
TEST_F(CrowdChatTest, MessagesForUnknownCrowdsOrFromOneselfAreDropped)
{
  manage.Dispatch(Message(kUnknownCrowd, kAdmin, QStringLiteral("x")));
  manage.Dispatch(Message(kCrowd, kOwn, QStringLiteral("echo")));
  manage.Dispatch(QByteArray("\x00\x00", 2));

  EXPECT_TRUE(arrived.empty());
  EXPECT_EQ(crowds.Find(kCrowd)->UnreadCount, 0);
  EXPECT_TRUE(chat.TakeUnread(kCrowd).empty());
  EXPECT_TRUE(chat.TakeUnread(kUnknownCrowd).empty());
}

// A successful send hands out exactly one packet, with the own nick, the Price3D as given and the
// HTML unchanged after the GBK round trip; nothing is written to the store. The three refusals
// that follow send nothing, so sent stays at one.
TEST_F(CrowdChatTest, SendingCarriesTheOwnNickAndStoresNothing)
{
  EXPECT_EQ(chat.SendCrowdChat(kCrowd, QStringLiteral("<FONT>hi</FONT>"), 3), TCrowdChat::TSendResult::Sent);
  ASSERT_EQ(sent.size(), 1u);
  const auto cmd = TCmdCrowdChat::Read(sent[0]);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->CrowdID, kCrowd);
  EXPECT_EQ(cmd->NickName, QStringLiteral("张三"));
  EXPECT_EQ(cmd->Price3D, 3);
  EXPECT_EQ(TextFromGbk(cmd->Html), QStringLiteral("<FONT>hi</FONT>"));
  TMessageItems all;
  ASSERT_TRUE(store.TakeCrowdMessages(kCrowd, true, all));
  EXPECT_TRUE(all.empty());

  EXPECT_EQ(chat.SendCrowdChat(kUnknownCrowd, QStringLiteral("x"), 0), TCrowdChat::TSendResult::UnknownCrowd);
  // A 9000-character text is rejected as TooLong.
  EXPECT_EQ(chat.SendCrowdChat(kCrowd, QString(9000, QLatin1Char('x')), 0), TCrowdChat::TSendResult::TooLong);
  own.LoginState = 1;
  EXPECT_EQ(chat.SendCrowdChat(kCrowd, QStringLiteral("x"), 0), TCrowdChat::TSendResult::NotSignedIn);
  EXPECT_EQ(sent.size(), 1u);
}

// The tree is the list of online flags of the rows already shown. An online member goes right
// after the last online row: {true, false, true} gives 3 and {true, true, false, false} gives 2.
// An offline member goes at the end: {true, false} gives 2.
TEST(CrowdRules, OnlineMembersJoinTheOnlineRunOthersGoLast)
{
  struct Case {
    std::vector<bool> tree;
    bool online;
    int expected;
  };
  const Case cases[] = {
      {{}, true, 0},
      {{}, false, 0},
      {{true, true, false, false}, true, 2},
      {{false, false}, true, 0},
      {{true, false, true}, true, 3},  // an online member below offline ones: the new one stands after it
      {{true, false}, false, 2},
      {{true, true}, true, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CrowdMemberInsertIndex(c.tree, c.online), c.expected);
}

// The owner comes first, then the administrators in the order they appear in rows (kOwn before
// kAdmin, although Admins lists kAdmin first), then the remaining rows in their given order.
TEST(CrowdRules, SettingsListSettlesOnOwnerThenAdministrators)
{
  TCrowd crowd;
  crowd.Owner = kOther;
  crowd.Admins = {kAdmin, kOwn};
  const std::vector<TUserNo> rows{kMember, kOwn, kOther, TUserNo{10009}, kAdmin};
  EXPECT_EQ(CrowdSettingsOrder(crowd, rows), (std::vector<TUserNo>{kOther, kOwn, kAdmin, kMember, TUserNo{10009}}));
}

// The owner may always add, may remove or change anyone but the owner, may set only members as
// admins and may unset only admins. An administrator may add and may remove only members. A plain
// member gets no button at all.
TEST(CrowdRules, ButtonsFollowTheRolesOfTheUserAndTheSelectedRow)
{
  using R = TCrowdRole;
  struct Case {
    R me, selected;
    TCrowdButtons expected;  // add, remove, set admin, unset admin
  };
  const Case cases[] = {
      {R::Owner, R::Owner, {true, false, false, false}},   {R::Owner, R::Admin, {true, true, false, true}},
      {R::Owner, R::Member, {true, true, true, false}},    {R::Admin, R::Owner, {true, false, false, false}},
      {R::Admin, R::Admin, {true, false, false, false}},   {R::Admin, R::Member, {true, true, false, false}},
      {R::Member, R::Owner, {false, false, false, false}}, {R::Member, R::Member, {false, false, false, false}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CrowdButtonsFor(c.me, c.selected), c.expected)
        << "me " << static_cast<int>(c.me) << " selected " << static_cast<int>(c.selected);
}

}  // namespace

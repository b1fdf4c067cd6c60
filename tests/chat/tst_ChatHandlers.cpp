// The chat handlers fed real packets through the dispatcher, on a real store.
#include "PackManage.h"
#include "uChatHandlers.h"
#include "uPackBuffer.h"
#include "uPackContacts.h"
#include "uPackMessages.h"
#include "zavChatHtml.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <vector>

namespace {

// SetUp files kBlack in group -3 and kStranger in group -2. kUnknown is on no list at the start.
const TUserNo kOwn{10001}, kFriend{10002}, kBlack{10003}, kStranger{10004}, kUnknown{10005};

QCoreApplication* App()
{
  static int argc = 1;
  static char name[] = "tst_chat_handlers";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return app;
}

class ChatHandlersTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { App(); }

  // Handlers send into sent instead of a socket and read the time from now, so tests advance the
  // clock by hand. Registering them on manage lets Dispatch route raw packets to them.
  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(store.OpenStore(kOwn));
    own.UserID = kOwn;
    own.NickName = QStringLiteral("张三");
    own.LoginState = 0;
    AddFriend(kFriend, QStringLiteral("李四"), TGroupNo{-1});
    AddFriend(kBlack, QStringLiteral("坏人"), TGroupNo{-3});
    AddFriend(kStranger, QStringLiteral("路人"), TGroupNo{-2});
    handlers.SetStore(&store);
    handlers.SetSend([this](const QByteArray& p) { sent.push_back(p); });
    handlers.SetClock([this] { return now; });
    handlers.RegisterHandlers(manage);
    QObject::connect(&handlers, &TChatHandlers::chatArrived, [this](qint32 user, bool stranger) {
      arrived.push_back({user, stranger});
    });
  }

  // Files in friends whatever record users.AddOrUpdate returns for rec.
  void AddFriend(TUserNo id, const QString& nick, TGroupNo group)
  {
    TUserRec rec;
    rec.UserID = id;
    rec.NickName = nick;
    rec.FriendGroupID = group;
    friends.Add(users.AddOrUpdate(rec));
  }

  // Builds a live one-to-one chat packet with its HTML in GBK. The default time matters because
  // copies with the same sender, text and time are taken as one message.
  QByteArray Chat(TUserNo from, const QString& html,
                  const QDateTime& time = QDateTime(QDate(2024, 3, 4), QTime(5, 6, 7)))
  {
    TCmdSingleChat c;
    c.Head.UserID = from;
    c.NickName = QStringLiteral("某人");
    c.SendTime = time;
    c.Receiver = kOwn;
    c.Html = GbkFromText(html);
    return c.Write();
  }

  // Decodes only the sent packets that read as single chats, skipping others such as user-info
  // requests.
  std::vector<TCmdSingleChat> SentChats() const
  {
    std::vector<TCmdSingleChat> out;
    for (const QByteArray& p : sent) {
      if (auto c = TCmdSingleChat::Read(p))
        out.push_back(c.value());
    }
    return out;
  }

  // Declaration order is needed: store uses dir.path(), and handlers takes references to users,
  // friends, own and unread, so those must be constructed first.
  QTemporaryDir dir;
  TdatChatIM store{dir.path()};
  TUserRec own;
  TUserManage users;
  TUserFriendManage friends;
  QStringList unread;
  TPackManage manage;
  TChatHandlers handlers{users, friends, own, unread};
  std::vector<QByteArray> sent;
  std::vector<std::pair<qint32, bool>> arrived;
  qint64 now = 1000000;
};

// Two messages leave the friend once in unread and raise two arrivals. Loading returns them oldest
// first with HH:mm:ss times and empties unread, so a second load is empty.
TEST_F(ChatHandlersTest, FriendMessageIsStoredUnreadAndTakenOnceInOrder)
{
  const QString a = kPlainChatFormat.arg(QStringLiteral("你好 \\e0001"));
  const QString b = kPlainChatFormat.arg(QStringLiteral("second"));
  EXPECT_EQ(manage.Dispatch(Chat(kFriend, a)), TPackManage::TResult::Handled);
  EXPECT_EQ(manage.Dispatch(Chat(kFriend, b, QDateTime(QDate(2024, 3, 4), QTime(5, 6, 9)))),
            TPackManage::TResult::Handled);
  EXPECT_EQ(unread, QStringList{QStringLiteral("10002")});
  ASSERT_EQ(arrived.size(), 2u);
  EXPECT_EQ(arrived[0], std::make_pair(kFriend.value, false));

  const TMessageItems items = handlers.LoadUnreadMessages(kFriend);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Content, a);
  EXPECT_EQ(items[0].TimeText, QStringLiteral("05:06:07"));
  EXPECT_EQ(items[1].TimeText, QStringLiteral("05:06:09"));
  EXPECT_TRUE(unread.isEmpty());
  EXPECT_TRUE(handlers.LoadUnreadMessages(kFriend).empty());
}

// Builds the stored-while-away form of a message, which carries only sender, time and HTML.
QByteArray Offline(TUserNo from, const QString& html,
                   const QDateTime& time = QDateTime(QDate(2024, 3, 4), QTime(5, 6, 7)))
{
  TAnsOfflineMsg m;
  m.Sender = from;
  m.Time = time;
  m.Html = GbkFromText(html);
  return m.Write();
}

// What a blacklisted sender sends is dropped before anything stores or shows it, live or stored for later.
TEST_F(ChatHandlersTest, BlacklistedMessagesAreDroppedBeforeStoring)
{
  manage.Dispatch(Chat(kBlack, QStringLiteral("spam")));
  manage.Dispatch(Offline(kBlack, QStringLiteral("spam while away")));
  EXPECT_TRUE(arrived.empty());
  EXPECT_TRUE(unread.isEmpty());
  EXPECT_EQ(handlers.HeldOfflineCount(), 0u);
  TMessageItems items;
  ASSERT_TRUE(store.LoadConversation(kBlack, items));
  EXPECT_TRUE(items.empty());
}

// A message the server sends again (it did not hear the acknowledgement) is taken once, whichever way each copy
// comes; only the reduced text is kept.
TEST_F(ChatHandlersTest, AMessageSentAgainIsTakenOnceAndKeptReduced)
{
  // The img tag with an event attribute does not survive reduction. The two live copies and one
  // offline copy share sender, text and time, so they count as one message.
  const QString html = QStringLiteral("<FONT STYLE=\"font:10pt 宋体; color:#000000\">hi<img src=x onerror=y></FONT>");
  const QByteArray copies[] = {Chat(kFriend, html), Chat(kFriend, html), Offline(kFriend, html)};
  for (const QByteArray& packet : copies)
    manage.Dispatch(packet);
  EXPECT_EQ(arrived.size(), 1u);
  TMessageItems items;
  ASSERT_TRUE(store.LoadConversation(kFriend, items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Content, ReduceChatHtml(html));
  EXPECT_FALSE(items[0].Content.contains(QStringLiteral("img")));
  // Another message with the same text at another time is a message of its own.
  manage.Dispatch(Chat(kFriend, html, QDateTime(QDate(2024, 3, 4), QTime(5, 6, 8))));
  TMessageItems both;
  ASSERT_TRUE(store.LoadConversation(kFriend, both));
  EXPECT_EQ(both.size(), 2u);
}

// arrived's second value is true when the sender is filed as a stranger.
TEST_F(ChatHandlersTest, StrangerGoesToTheTemporaryWindow)
{
  manage.Dispatch(Chat(kStranger, QStringLiteral("hi")));
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_TRUE(arrived[0].second);
}

// An unknown live sender is filed in group -2 and counted as unread, and exactly one user-info
// request is sent for it.
TEST_F(ChatHandlersTest, UnknownSenderIsFiledAsStrangerAndAsked)
{
  int filed = 0;
  QObject::connect(&handlers, &TChatHandlers::strangerFiled, [&](qint32 u) { filed = u; });
  manage.Dispatch(Chat(kUnknown, QStringLiteral("hi")));
  EXPECT_EQ(filed, kUnknown.value);
  const TUserRec* rec = friends.Find(kUnknown);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->FriendGroupID, TGroupNo{-2});
  ASSERT_EQ(sent.size(), 1u);
  const auto ask = TCmdGetUserInfo::Read(sent[0]);
  ASSERT_TRUE(ask.ok());
  EXPECT_EQ(ask->User, kUnknown);
  EXPECT_TRUE(handlers.IsUnread(kUnknown));
}

// A friend's offline message is stored unread with the friend's name, and the system user's
// becomes a notice with its tags removed. An unknown sender's offline message is dropped, unlike a
// live one.
TEST_F(ChatHandlersTest, OfflineMessagesAreStoredSystemNoticesPoppedStrangersDropped)
{
  QStringList notices;
  QObject::connect(&handlers, &TChatHandlers::systemNotice, [&](const QString& t) { notices << t; });
  const auto offline = [](TUserNo from, const QString& text) {
    TAnsOfflineMsg m;
    m.Sender = from;
    m.Time = QDateTime(QDate(2024, 1, 1), QTime(1, 2, 3));
    m.Html = GbkFromText(text);
    return m.Write();
  };
  manage.Dispatch(offline(kFriend, QStringLiteral("while away")));
  manage.Dispatch(offline(SystemUserNo, QStringLiteral("<b>维护</b>通知")));
  manage.Dispatch(offline(kUnknown, QStringLiteral("dropped")));
  EXPECT_EQ(notices, QStringList{QStringLiteral("维护通知")});
  EXPECT_EQ(unread, QStringList{QStringLiteral("10002")});
  const TMessageItems items = handlers.LoadUnreadMessages(kFriend);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Name, QStringLiteral("李四"));
  TMessageItems none;
  ASSERT_TRUE(store.LoadConversation(kUnknown, none));
  EXPECT_TRUE(none.empty());
}

// Both messages are held and neither is acknowledged. Once kUnknown is a friend, FriendsChanged
// stores its message and runs its acknowledgement, while 10099's stays held until SessionEnded
// discards it unacknowledged.
TEST_F(ChatHandlersTest, OfflineMessagesBeforeTheFriendListWaitForIt)
{
  TAnsOfflineMsg m;
  m.Sender = kUnknown;
  m.Time = QDateTime(QDate(2024, 1, 1), QTime(1, 2, 3));
  m.Html = GbkFromText(QStringLiteral("早"));
  // Their acknowledgements wait until they are stored.
  std::vector<TUserNo> acknowledged;
  TUserNo dispatching;
  // who copies dispatching at the moment HoldAck is called. That is why dispatching is set before
  // each Dispatch, so each acknowledgement records its own sender.
  handlers.HoldAck = [&] {
    return std::function<void()>([&acknowledged, who = dispatching] { acknowledged.push_back(who); });
  };
  dispatching = kUnknown;
  manage.Dispatch(m.Write());
  m.Sender = dispatching = TUserNo{10099};
  manage.Dispatch(m.Write());
  EXPECT_EQ(handlers.HeldOfflineCount(), 2u);
  EXPECT_TRUE(unread.isEmpty());
  EXPECT_TRUE(acknowledged.empty());
  AddFriend(kUnknown, QStringLiteral("新朋友"), TGroupNo{-1});
  handlers.FriendsChanged();
  EXPECT_EQ(handlers.HeldOfflineCount(), 1u);
  EXPECT_EQ(acknowledged, std::vector<TUserNo>{kUnknown});
  const TMessageItems items = handlers.LoadUnreadMessages(kUnknown);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Name, QStringLiteral("新朋友"));
  handlers.SessionEnded();
  EXPECT_EQ(handlers.HeldOfflineCount(), 0u);
  EXPECT_EQ(acknowledged.size(), 1u) << "what was never stored is never acknowledged";
}

TEST_F(ChatHandlersTest, AutoReplyGoesOncePerSenderWithinThePeriod)
{
  // A reply goes only while away with non-empty text, at most once per sender within
  // kAutoReplyPeriodMs of the injected clock. The text is escaped, so "<稍后>" goes as "&lt;稍后&gt;",
  // inside the plain chat format.
  own.Status = StatusAway;
  QString reply = QStringLiteral("我不在 <稍后>");
  handlers.AutoReplyText = [&] { return reply; };
  manage.Dispatch(Chat(kFriend, QStringLiteral("1")));
  manage.Dispatch(Chat(kFriend, QStringLiteral("2")));  // e.g. the other side's own automatic reply
  ASSERT_EQ(SentChats().size(), 1u);
  EXPECT_EQ(SentChats()[0].Receiver, kFriend);
  EXPECT_EQ(TextFromGbk(SentChats()[0].Html), kPlainChatFormat.arg(QStringLiteral("我不在 &lt;稍后&gt;")));
  now += TChatHandlers::kAutoReplyPeriodMs;
  manage.Dispatch(Chat(kFriend, QStringLiteral("3")));
  EXPECT_EQ(SentChats().size(), 2u);
  // The reply waits unread with the friend's messages when no window showed it.
  const TMessageItems items = handlers.LoadUnreadMessages(kFriend);
  // The five items are messages 1, 2 and 3 plus the two replies, all still unread because no
  // window took them.
  EXPECT_EQ(items.size(), 5u);

  // An empty reply text sends nothing, and neither does being online with a non-empty text, even
  // after the period has passed.
  reply.clear();
  now += TChatHandlers::kAutoReplyPeriodMs;
  manage.Dispatch(Chat(kFriend, QStringLiteral("4")));
  EXPECT_EQ(SentChats().size(), 2u);
  own.Status = StatusOnline;
  reply = QStringLiteral("x");
  now += TChatHandlers::kAutoReplyPeriodMs;
  manage.Dispatch(Chat(kFriend, QStringLiteral("5")));
  EXPECT_EQ(SentChats().size(), 2u);
}

TEST_F(ChatHandlersTest, SendingStoresReadAndRefusesWhatCannotGo)
{
  const QString html = kPlainChatFormat.arg(QStringLiteral("hello"));
  // A sent message goes into the conversation but not into the unread messages. The price and the
  // user's own nickname travel in the packet.
  EXPECT_EQ(handlers.SendSingleChat(kFriend, QStringLiteral("李四"), html, 35), TChatHandlers::TSendResult::Sent);
  ASSERT_EQ(SentChats().size(), 1u);
  EXPECT_EQ(SentChats()[0].Price3D, 35);
  EXPECT_EQ(SentChats()[0].NickName, QStringLiteral("张三"));
  TMessageItems items;
  ASSERT_TRUE(store.TakeChatMessages(kFriend, false, items));
  EXPECT_TRUE(items.empty());
  ASSERT_TRUE(store.LoadConversation(kFriend, items));
  EXPECT_EQ(items.size(), 1u);

  // kMaxChatHtmlBytes letters plus the format markup exceed the limit, and LoginState -3 is
  // refused as not signed in. Neither refusal sends a packet, so the count stays at one.
  EXPECT_EQ(handlers.SendSingleChat(kFriend, {}, kPlainChatFormat.arg(QString(kMaxChatHtmlBytes, QLatin1Char('a'))), 0),
            TChatHandlers::TSendResult::TooLong);
  own.LoginState = -3;
  EXPECT_EQ(handlers.SendSingleChat(kFriend, {}, html, 0), TChatHandlers::TSendResult::NotSignedIn);
  EXPECT_EQ(SentChats().size(), 1u);
}

TEST_F(ChatHandlersTest, EmoticonListsReplaceTheCatalogue)
{
  // Server lists replace the catalogue, so names and prices come only from them, and a number
  // missing from the 3D list has no price.
  TAnsEmotionList e;
  e.Emotions = {{1, QStringLiteral("微笑")}, {2, QStringLiteral("哭")}};
  TAnsEmotion3DList p;
  p.Emotions = {{5, 30}};
  manage.Dispatch(e.Write());
  manage.Dispatch(p.Write());
  EXPECT_EQ(EmotionCatalog().Emotions().size(), 2u);
  EXPECT_EQ(EmotionCatalog().Name(2), QStringLiteral("哭"));
  EXPECT_EQ(EmotionCatalog().Price(5), 30);
  EXPECT_EQ(EmotionCatalog().Price(6), std::nullopt);
}

}  // namespace

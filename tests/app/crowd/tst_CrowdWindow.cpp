// The crowd chat window and the temporary chat window offscreen, on real handlers and a real store.
#include "ChatSingle.h"
#include "ChatTemp.h"
#include "PackManage.h"
#include "UserFriendManage.h"
#include "uChatHandlers.h"
#include "uPackBuffer.h"
#include "uPackMessages.h"
#include "zavChatMngSingle.h"
#include "zavCrowdWindow.h"
#include "zavTestSupport.h"
#include "zavWBView.h"

#include <QApplication>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Registered with gtest before any test runs, so the Qt application exists for every test in this
// file.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QApplication>);

// kStranger is in no list; he appears only through the message he sends.
const TUserNo kOwn{10001}, kA{10002}, kB{10003}, kC{10004}, kD{10005}, kStranger{10009};
const TCrowdNo kCrowd{500001};

// Runs a local event loop, checking the condition every 5 ms, and gives up after 30 s. A condition
// that already holds returns at once, without the loop. The result is the condition's last value,
// so a timeout gives false.
template <typename Condition>
bool SpinUntil(Condition condition)
{
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (condition())
      loop.quit();
  });
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  poll.start(5);
  if (!condition())
    loop.exec();
  return condition();
}

class WindowsTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(store.OpenStore(kOwn));
    own.UserID = kOwn;
    own.NickName = QStringLiteral("张三");
    own.LoginState = 0;
    users.AddOrUpdate(own);
    // Online friends list before offline ones in the crowd window; the add-friend test expects
    // kA's group to count as a friend and kC's and kD's not.
    const struct {
      TUserNo id;
      const char* nick;
      quint8 status;
      qint16 group;
    } people[] = {{kA, "甲", StatusOffline, -1},
                  {kB, "乙", StatusOnline, -1},
                  {kC, "丙", StatusOffline, -3},
                  {kD, "丁", StatusOnline, -2}};
    for (const auto& p : people) {
      TUserRec rec;
      rec.UserID = p.id;
      rec.NickName = QString::fromUtf8(p.nick);
      rec.Status = p.status;
      rec.FriendGroupID = TGroupNo(p.group);
      friends.Add(users.AddOrUpdate(rec));
    }
    crowds.OnResolveMember = [this](TUserNo u) { return users.FindOrCreate(u); };
    TCrowdRec crowd;
    crowd.CrowdID = kCrowd;
    crowd.Owner = kOwn;
    crowd.CrowdName = QStringLiteral("同学会");
    crowd.Description = QStringLiteral("老同学聚会");
    // kC is not a member, so kC appears only in the temporary chat tests.
    crowd.Members = {kA, kB, kOwn, kD};
    ASSERT_EQ(crowds.Add(crowd), 0);
    // The owner is set offline after the crowd is added, so he lists with the offline members,
    // after kA.
    users.Find(kOwn)->Status = StatusOffline;

    chat.SetStore(&store);
    chat.SetSend([this](const QByteArray& p) { sent.push_back(p); });
    // Both handler sets register on one manage, so Dispatch reaches either of them, and both write
    // into the same sent vector.
    chat.RegisterHandlers(manage);
    crowdChat.SetStore(&store);
    crowdChat.SetSend([this](const QByteArray& p) { sent.push_back(p); });
    crowdChat.RegisterHandlers(manage);
    TChatEnv env;
    env.chat = &chat;
    env.users = &users;
    env.friends = &friends;
    env.store = &store;
    env.own = &own;
    SetChatEnv(env);
    // Opening a temporary chat from the crowd window is recorded in tempOpened instead of opening
    // a window.
    SetCrowdEnv({&crowdChat, &crowds, {}, [this](TUserNo u) { tempOpened.push_back(u); }});
    // Requests to add a friend are recorded in addFriendAsked instead of opening the dialog.
    SetTempChatEnv({[this](TUserNo u, const QString&) { addFriendAsked.push_back(u); }, {}, {}});
  }

  // Windows closed by a test are freed before the objects they point to.
  void TearDown() override { QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  QByteArray CrowdMessage(TUserNo from, const QString& html)
  {
    TCmdCrowdChat c;
    c.Head.UserID = from;
    // The nickname is the same whoever the sender is; only the user number changes.
    c.NickName = QStringLiteral("甲");
    c.SendTime = QDateTime::currentDateTime();
    c.CrowdID = kCrowd;
    c.Html = GbkFromText(html);
    return c.Write();
  }

  // Declared before store, so the directory exists when the store is built on its path and is
  // removed only after the store is gone.
  QTemporaryDir dir;
  TdatChatIM store{dir.path()};
  TUserRec own;
  TUserManage users;
  TUserFriendManage friends;
  TCrowdManage crowds;
  QStringList unread;
  TPackManage manage;
  TChatHandlers chat{users, friends, own, unread};
  TCrowdChat crowdChat{crowds, own};
  std::vector<QByteArray> sent;
  std::vector<TUserNo> tempOpened;
  std::vector<TUserNo> addFriendAsked;
};

TEST_F(WindowsTest, CrowdWindowListsOnlineMembersFirstAndShowsWaitingMessages)
{
  manage.Dispatch(CrowdMessage(kA, QStringLiteral("大家好")));
  // A message that arrives while no window is open is counted as unread on the crowd.
  EXPECT_EQ(crowds.Find(kCrowd)->UnreadCount, 1);

  TfrmCrowd* w = OpenCrowdChat(kCrowd);
  ASSERT_NE(w, nullptr);
  // A second open returns the same window, and an unknown crowd gets none.
  EXPECT_EQ(OpenCrowdChat(kCrowd), w);
  EXPECT_EQ(OpenCrowdChat(TCrowdNo{999}), nullptr);
  EXPECT_EQ(w->windowTitle(), QStringLiteral("同学会(500001)--群"));
  EXPECT_EQ(w->Description()->toPlainText(), QStringLiteral("老同学聚会"));
  // Online members first (kB, kD), then offline ones (kA, kOwn).
  EXPECT_EQ(w->MemberOrder(), (std::vector<TUserNo>{kB, kD, kA, kOwn}));
  // The view fills in later, so the test waits for it; once it is shown, the unread count drops to
  // 0.
  ASSERT_TRUE(SpinUntil([&] { return w->View()->EntryCount() > 0; }));
  EXPECT_EQ(crowds.Find(kCrowd)->UnreadCount, 0);

  // While open, a new message shows at once.
  const int before = w->View()->EntryCount();
  manage.Dispatch(CrowdMessage(kB, QStringLiteral("你好")));
  EXPECT_TRUE(SpinUntil([&] { return w->View()->EntryCount() > before; }));
  w->close();
}

TEST_F(WindowsTest, CrowdWindowSendsAndTellsWhenNotSignedIn)
{
  TfrmCrowd* w = OpenCrowdChat(kCrowd);
  ASSERT_NE(w, nullptr);
  w->SendCrowdChat(QStringLiteral("<FONT>hi</FONT>"), 0);
  ASSERT_EQ(sent.size(), 1u);
  const auto cmd = TCmdCrowdChat::Read(sent[0]);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->CrowdID, kCrowd);

  // Once the user is no longer signed in, nothing is sent; the window shows a notice in the view.
  own.LoginState = 1;
  const int before = w->View()->EntryCount();
  w->SendCrowdChat(QStringLiteral("<FONT>hi</FONT>"), 0);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_GT(w->View()->EntryCount(), before) << "the not-signed-in notice";
  w->close();
}

TEST_F(WindowsTest, StrangersMessageWaitsUntilItsTemporaryWindowOpens)
{
  TCmdSingleChat c;
  c.Head.UserID = kStranger;
  c.NickName = QStringLiteral("路人");
  c.SendTime = QDateTime::currentDateTime();
  c.Receiver = kOwn;
  c.Html = GbkFromText(QStringLiteral("你好"));
  manage.Dispatch(c.Write());
  // The first message from an unknown user creates his record and marks him unread.
  ASSERT_NE(users.Find(kStranger), nullptr) << "filed as a stranger";
  EXPECT_TRUE(chat.IsUnread(kStranger));

  TfrmChatTemp* w = OpenTempChat(kStranger);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(OpenTempChat(kStranger), w);
  EXPECT_EQ(w->windowTitle(), QStringLiteral("与 路人 临时聊天中"));
  // Opening the window shows the waiting message and clears the unread mark.
  EXPECT_TRUE(SpinUntil([&] { return w->View()->EntryCount() > 0; }));
  EXPECT_FALSE(chat.IsUnread(kStranger));

  w->btnAddFriendClick();
  EXPECT_EQ(addFriendAsked, std::vector<TUserNo>{kStranger});
  w->SendTempChat(QStringLiteral("<FONT>hi</FONT>"), 0);
  ASSERT_EQ(sent.size(), 2u);  // the profile request for the new stranger, then the message
  const auto out = TCmdSingleChat::Read(sent.back());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Receiver, kStranger);
  w->close();
}

TEST_F(WindowsTest, AddFriendOpensTheDialogOnlyForThoseWhoAreNotFriends)
{
  // For each user: does the add-friend button ask the server? kA is already a friend and gets only
  // a notice.
  for (auto [user, asks] : {std::pair{kC, true}, std::pair{kA, false}, std::pair{kD, true}}) {
    TfrmChatTemp* w = OpenTempChat(user);
    ASSERT_NE(w, nullptr);
    addFriendAsked.clear();
    const int before = w->View()->EntryCount();
    w->btnAddFriendClick();
    EXPECT_EQ(addFriendAsked.size(), asks ? 1u : 0u) << user.value;
    if (!asks) {
      EXPECT_GT(w->View()->EntryCount(), before) << "the already-a-friend notice";
    }
    w->close();
    // Each window is freed before the next user's window opens.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace

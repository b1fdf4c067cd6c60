// The main window offscreen: login panel texts, the trees following the registries, the menu rules, group
// editing, unread blinking and the messages of other programs over the local socket.
#include "ChatIM.h"
#include "uContactHandlers.h"
#include "uCrypt.h"
#include "uPackContacts.h"
#include "uPackSession.h"
#include "uSession.h"
#include "zavAppTestSupport.h"
#include "zavContactTrees.h"
#include "zavForms.h"
#include "zavLocalMessages.h"
#include "zavTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Registered during static initialization, so the QApplication exists before any test below builds
// a widget; gtest owns the environment object once it is added.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QApplication>);

// Builds one friend-list entry as the server would send it. The head id is the number modulo 16,
// so 101 gets 5 and 104 gets 8. The status is passed through unchanged; the tests below use 0 for
// online, 1 for away, 2 for hidden, and 3 for the status every friend has after a sign-out.
TFriendEntry Entry(qint32 number, const char* nick, qint16 group, quint8 status)
{
  TFriendEntry e;
  e.UserID = TUserNo(number);
  e.NickName = QString::fromUtf8(nick);
  e.FriendGroupID = TGroupNo(group);
  e.Status = status;
  e.HeadID = static_cast<qint16>(number % 16);
  return e;
}

// Each test gets a fresh set of program windows in temporary folders. Packets the window would
// send are kept in `sent` instead of reaching a network, and every notice it shows is collected in
// `notices`.
class MainWindowTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Each test has a socket folder of its own, so the local server never meets another instance.
    ASSERT_TRUE(runtime.isValid());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    // The program folder is passed with a trailing '/', as the direct TfrmChatIM construction
    // further down does too.
    windows = std::make_unique<TProgramWindows>(CreateProgramWindows(dir.path() + u'/'));
    w = windows->frmChatIM.get();
    // The hook collects every outgoing packet. SentCodes reads their command codes, and tests
    // clear `sent` between steps so each check sees only its own step's packets.
    w->SendHook = [this](const QByteArray& packet) { sent.push_back(packet); };
    // The window is the connection's context, so the lambda is disconnected when the windows are
    // destroyed in TearDown.
    QObject::connect(w, &TfrmChatIM::noticeShown, w, [this](const QString& text) { notices << text; });
    w->show();
    // Lets the events queued by show() run before a test starts acting on the window.
    QCoreApplication::processEvents();
  }
  void TearDown() override
  {
    // The window is closed before its owner is freed. Notices are closed last because they are
    // separate top-level widgets found by title, not owned by the windows.
    w->close();
    windows.reset();
    CloseNotices();
  }
  static void CloseNotices()
  {
    // Notices are recognised only by the title "提示". processEvents then lets the closes take
    // effect before the next test's SetUp.
    for (QWidget* top : QApplication::topLevelWidgets())
      if (top->windowTitle() == QStringLiteral("提示"))
        top->close();
    QCoreApplication::processEvents();
  }

  // The sign-in's list answers, as the server sends them.
  void LoadContacts()
  {
    // Group numbers -1, -2 and -3 are the default, stranger and blacklist groups in list order -1,
    // 0, 1, -2, -3. The handler receives the serialized bytes, the same path a server answer
    // takes.
    TAnsGroupList groups;
    groups.Groups = {{TGroupNo(-1), QStringLiteral("我的好友")},
                     {TGroupNo(0), QStringLiteral("同学")},
                     {TGroupNo(1), QStringLiteral("同事")},
                     {TGroupNo(-2), QStringLiteral("陌生人")},
                     {TGroupNo(-3), QStringLiteral("黑名单")}};
    w->ContactHandlers().DoAnsGroupList(groups.Write());
    TAnsFriendList friends;
    // The default group gets four friends with statuses 3, 0, 1 and 3. Group 0 gets one offline
    // friend, group 1 none, and the blacklist (-3) one.
    friends.Friends = {Entry(101, "甲", -1, 3), Entry(102, "乙", -1, 0), Entry(103, "丙", -1, 1),
                       Entry(104, "丁", -1, 3), Entry(201, "戊", 0, 3),  Entry(301, "己", -3, 3)};
    w->ContactHandlers().DoAnsFriendList(friends.Write());
    // Anything the list handling sent is dropped, so later SentCodes checks start from empty.
    sent.clear();
  }

  // Delivers a friend's status change through the session's handler, exactly as if the server had
  // sent the command.
  void FriendState(qint32 number, quint8 status)
  {
    TCmdFriendState state;
    state.Friend = TUserNo(number);
    state.Status = status;
    w->Session().DoCmdFriendState(state.Write());
  }

  // Returns column 0 of the group's node. For example, "我的好友(2/4)" counts 102 (status 0) and 103
  // (status 1) out of the group's four friends; 101 and 104 at status 3 are not counted.
  QString Caption(qint16 group) const { return w->FriendTree()->GroupItem(TGroupNo(group))->text(0); }

  // A packet whose command code PeekCmdCode cannot read is skipped, so the result can be shorter
  // than `sent`.
  std::vector<TCmdCode> SentCodes() const
  {
    std::vector<TCmdCode> out;
    for (const QByteArray& p : sent)
      if (const auto code = PeekCmdCode(p))
        out.push_back(static_cast<TCmdCode>(*code));
    return out;
  }

  // `dir` holds the program folder and `runtime` the socket folder. `w` is only borrowed from
  // `windows` and is valid until TearDown resets it.
  QTemporaryDir dir;
  QTemporaryDir runtime;
  std::unique_ptr<TProgramWindows> windows;
  TfrmChatIM* w = nullptr;
  std::vector<QByteArray> sent;
  QStringList notices;
};

// ---- login panel -----------------------------------------------------------------------------------------------

TEST_F(MainWindowTest, LoginPanelRefusesEmptyAndNonNumericInput)
{
  // Before any sign-in the window shows the login panel and has not built the trees yet.
  EXPECT_EQ(w->PanelState(), TfrmChatIM::PanelLoginState);
  EXPECT_FALSE(w->ChatPanelBuilt());  // the trees wait for a sign-in
  EXPECT_EQ(w->LoginButton()->text(), QStringLiteral("登      录"));

  // `emptied` marks the cases where the refusal also clears both boxes. A password of blanks
  // counts as empty, just like an empty number.
  struct TCase {
    const char* number;
    const char* password;
    const char* notice;
    bool emptied;
  };
  // "99999999999" is all digits but larger than 2147483647, the largest qint32, and it still gets
  // the not-a-number notice with both boxes cleared.
  const TCase cases[] = {
      {"", "123456", "用户号,密码不能为空", false},
      {"10001", "   ", "用户号,密码不能为空", false},
      {"12ab", "123456", "用户号为数字!", true},
      {"99999999999", "123456", "用户号为数字!", true},
  };
  for (const TCase& c : cases) {
    notices.clear();
    w->NumberBox()->setEditText(QString::fromUtf8(c.number));
    w->PasswordBox()->setText(QString::fromUtf8(c.password));
    w->btnLoginClick();
    // Comparing whole lists checks that each click shows exactly one notice.
    EXPECT_EQ(notices, QStringList{QString::fromUtf8(c.notice)}) << c.number;
    EXPECT_EQ(w->PanelState(), TfrmChatIM::PanelLoginState);
    if (c.emptied) {
      EXPECT_TRUE(w->NumberBox()->currentText().isEmpty());
      EXPECT_TRUE(w->PasswordBox()->text().isEmpty());
    }
  }
}

TEST_F(MainWindowTest, AutoLoginLocksRememberPasswordAndCancelReturnsToTheLoginPanel)
{
  // Checking auto-login forces remember-password on and locks it; unchecking auto-login only
  // unlocks the box again.
  w->AutoLoginBox()->setChecked(true);
  EXPECT_TRUE(w->SavePasswordBox()->isChecked());
  EXPECT_FALSE(w->SavePasswordBox()->isEnabled());
  w->AutoLoginBox()->setChecked(false);
  EXPECT_TRUE(w->SavePasswordBox()->isEnabled());

  // A sign-in against no server: the signing-in panel, then "取消登录" goes back.
  w->NumberBox()->setEditText(QStringLiteral("10001"));
  w->PasswordBox()->setText(QStringLiteral("secret"));
  // No server is configured in this fixture, so the sign-in stays on the signing-in panel until it
  // is cancelled.
  w->btnLoginClick();
  EXPECT_EQ(w->PanelState(), TfrmChatIM::PanelLoginingState);
  w->btnCancelClick();
  EXPECT_EQ(w->PanelState(), TfrmChatIM::PanelLoginState);
  // Cancelling also returns the session to SignedOut, not just the panel.
  EXPECT_EQ(w->Session().Phase(), TSession::TPhase::SignedOut);
  EXPECT_EQ(w->TrayImage(), 0);
}

TEST_F(MainWindowTest, ChangeUserGoesBackToTheLoginPanelUnderTheProgramsName)
{
  LoadContacts();
  w->setWindowTitle(QStringLiteral("ZV-张三"));
  w->PasswordBox()->setText(QStringLiteral("secret"));
  // Changing the user restores the site name as the title, clears the password and unchecks
  // remember-password.
  w->ChangeUser();
  EXPECT_EQ(w->PanelState(), TfrmChatIM::PanelLoginState);
  EXPECT_EQ(w->windowTitle(), ChatCFG->SiteName);
  EXPECT_TRUE(w->PasswordBox()->text().isEmpty());
  EXPECT_FALSE(w->SavePasswordBox()->isChecked());
}

// ---- the friend tree follows the registries ----------------------------------------------------------------------

TEST_F(MainWindowTest, FriendTreeShowsGroupsInOrderWithCountsAndFriendsByStatus)
{
  LoadContacts();
  TFriendTree* tree = w->FriendTree();
  // The tree does not follow list order: group 1 comes before group 0, and the stranger and
  // blacklist groups stay last.
  EXPECT_EQ(tree->GroupOrder(), (QStringList{"-1", "1", "0", "-2", "-3"}));
  // Friends are sorted by status, with equal statuses kept in arrival order: 102 (0), 103 (1),
  // then 101 and 104 (both 3) in the order they came.
  EXPECT_EQ(tree->GroupUsers(TGroupNo(-1)), (QStringList{"102", "103", "101", "104"}));
  EXPECT_EQ(Caption(-1), QStringLiteral("我的好友(2/4)"));
  EXPECT_EQ(Caption(1), QStringLiteral("同事"));  // empty: the bare name
  EXPECT_EQ(Caption(0), QStringLiteral("同学(0/1)"));
  // The move submenu lists every group in list order.
  ASSERT_EQ(w->MoveMenu()->actions().size(), 5);
  EXPECT_EQ(w->MoveMenu()->actions().at(1)->text(), QStringLiteral("同学"));
}

// A friend's nickname is shown as the text it is: in the tree and in the tip its node shows on hover.
TEST_F(MainWindowTest, FriendTipsShowMarkupInNicknamesAsText)
{
  LoadContacts();
  TAnsFriendList friends;
  friends.Friends = {Entry(105, "><img src=/dev/zero>", -1, 0), Entry(106, "a&amp;b<b", -1, 0),
                     Entry(107, "<b>Tom</b>", -1, 0)};
  // This second list answer adds three friends to the groups already loaded.
  w->ContactHandlers().DoAnsFriendList(friends.Write());
  const struct {
    qint32 number;
    const char* shown;
  } cases[] = {{105, ">"}, {106, "a&amp;b<b"}, {107, "Tom"}};
  for (const auto& c : cases) {
    QTreeWidgetItem* item = w->FriendTree()->FriendItem(TUserNo(c.number));
    ASSERT_NE(item, nullptr) << c.number;
    // What the tip shows, read as Qt reads a tip: markup when it looks like markup.
    const QString tip = item->toolTip(0);
    QTextDocument doc;
    if (Qt::mightBeRichText(tip))
      doc.setHtml(tip);
    else
      doc.setPlainText(tip);
    // The expected value is the tip after Qt's rich-text check, followed by " (number)". For 107
    // the bold tags disappear, leaving "Tom (107)".
    EXPECT_EQ(doc.toPlainText(), QString::fromUtf8(c.shown) + QStringLiteral(" (%1)").arg(c.number)) << c.number;
  }
}

TEST_F(MainWindowTest, StatusChangesMoveOneFriendAndSignOutGreysEveryone)
{
  LoadContacts();
  TFriendTree* tree = w->FriendTree();
  // The node is kept so the first move can be checked as the same item, not a rebuilt one.
  QTreeWidgetItem* node = tree->FriendItem(TUserNo(104));

  // 104 at status 0 goes after 102 (0) and before 103 (1), and the online count rises from 2 to 3.
  FriendState(104, 0);  // online: before the first friend whose status is greater
  EXPECT_EQ(tree->GroupUsers(TGroupNo(-1)), (QStringList{"102", "104", "103", "101"}));
  EXPECT_EQ(Caption(-1), QStringLiteral("我的好友(3/4)"));
  EXPECT_EQ(tree->FriendItem(TUserNo(104)), node);  // moved, not rebuilt

  FriendState(102, 2);  // hidden: to the end, no longer counted
  EXPECT_EQ(tree->GroupUsers(TGroupNo(-1)), (QStringList{"104", "103", "101", "102"}));
  // Only 104 and 103 are counted now.
  EXPECT_EQ(Caption(-1), QStringLiteral("我的好友(2/4)"));

  // Every friend before 101 has status 1 or lower, and 101 is the first whose status is greater
  // than 1, so it stays in place. With it counted, the caption reads 3/4.
  FriendState(101, 1);  // away: before the first friend whose status is greater than away
  EXPECT_EQ(tree->GroupUsers(TGroupNo(-1)), (QStringList{"104", "103", "101", "102"}));
  EXPECT_EQ(Caption(-1), QStringLiteral("我的好友(3/4)"));

  // Resetting the session greys every friend to status 3 and drops the count to 0/4, while the
  // node order is left unchecked.
  w->Session().ResetSession();
  EXPECT_EQ(Caption(-1), QStringLiteral("我的好友(0/4)"));
  for (const QString& n : tree->GroupUsers(TGroupNo(-1)))
    EXPECT_EQ(NodeUser(tree->FriendItem(TUserNo(n.toInt())))->Status, 3) << n.toStdString();
  EXPECT_EQ(w->PanelState(), TfrmChatIM::PanelLoginState);  // never signed in: no panel change
}

// ---- menus -------------------------------------------------------------------------------------------------------

TEST_F(MainWindowTest, FriendMenuFollowsTheNodeAndOpenersEnableTheirItems)
{
  LoadContacts();
  // The first item of the friend menu is expected to be "发送消息".
  QAction* send = w->FriendMenu()->actions().at(0);
  ASSERT_EQ(send->text(), QStringLiteral("发送消息"));
  EXPECT_FALSE(send->isEnabled());  // no chat window yet
  TUserNo opened;
  // Setting the chat opener is what enables the send item.
  w->SetOpenChat([&](TUserNo user) { opened = user; });
  EXPECT_TRUE(send->isEnabled());

  const auto visible = [&](const char* caption) {
    for (QAction* a : w->FriendMenu()->actions())
      if (a->text() == QString::fromUtf8(caption))
        return a->isVisible();
    ADD_FAILURE() << caption;
    return false;
  };
  // For a blacklisted friend only removal stays visible among the checked items.
  w->PrepareFriendMenu(w->FriendTree()->FriendItem(TUserNo(301)), false);  // blacklisted
  EXPECT_FALSE(visible("发送消息"));
  EXPECT_FALSE(visible("加入多人聊天"));
  EXPECT_FALSE(visible("邀请进入房间"));
  EXPECT_TRUE(visible("删除好友"));
  // Opening the menu from the recent tree hides the items that edit the friend's place in the
  // friend tree.
  w->PrepareFriendMenu(w->FriendTree()->FriendItem(TUserNo(101)), true);  // from the recent tree
  EXPECT_TRUE(visible("发送消息"));
  EXPECT_FALSE(visible("修改别名"));
  EXPECT_FALSE(visible("删除好友"));
  EXPECT_FALSE(visible("把好友移动到..."));

  // The send item acts on the node last prepared, 101.
  send->trigger();
  EXPECT_EQ(opened, TUserNo(101));
  // A blacklisted friend's conversation never opens; a stranger's goes to the temporary chat.
  opened = TUserNo{};
  // Blacklisted friend 301 never reaches the opener, so `opened` keeps its empty value.
  w->OpenConversation(TUserNo(301));
  EXPECT_EQ(opened, TUserNo{});
}

TEST_F(MainWindowTest, CrowdMenuActsOnlyOnACrowd)
{
  // With no crowd, the items for quitting and for sending to the crowd are disabled; other items
  // are not checked here.
  w->PrepareCrowdMenu(nullptr);
  for (QAction* a : w->CrowdMenu()->actions()) {
    if (a->text() == QStringLiteral("退出群") || a->text() == QStringLiteral("发送群落消息")) {
      EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();
    }
  }
}

TEST_F(MainWindowTest, AwayChoiceIsRememberedAndChecked)
{
  // -1 chooses no automatic reply, and the menu's last item, "不自动回复", becomes the checked one.
  w->ChooseAutoReply(-1);
  EXPECT_EQ(w->AutoReplyChoice(), -1);
  const QList<QAction*> items = w->AwayMenu()->actions();
  ASSERT_FALSE(items.isEmpty());
  EXPECT_EQ(items.last()->text(), QStringLiteral("不自动回复"));
  EXPECT_TRUE(items.last()->isChecked());
}

// ---- group editing -----------------------------------------------------------------------------------------------

TEST_F(MainWindowTest, GroupEditingFollowsTheRules)
{
  LoadContacts();
  TFriendTree* tree = w->FriendTree();

  // The largest group number in use is 1, so the new group gets 2 and is placed before -2 and -3.
  w->AddGroup();  // number max + 1, just above the strangers
  ASSERT_EQ(SentCodes(), std::vector<TCmdCode>{TCmdCode::CmdAddGroup});
  const auto add = TCmdGroupChange::Read(sent[0]);
  ASSERT_TRUE(add);
  EXPECT_EQ(add->Group.GroupID, TGroupNo(2));
  EXPECT_EQ(add->Group.GroupName, QStringLiteral("新分组"));
  EXPECT_EQ(tree->GroupOrder(), (QStringList{"-1", "1", "0", "2", "-2", "-3"}));
  sent.clear();

  w->RenameGroup(TGroupNo(2), QStringLiteral("好友"));  // three blanks, nothing sent
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(Caption(2), QStringLiteral("   "));
  // A second name is accepted: one rename command is sent and the caption changes.
  w->RenameGroup(TGroupNo(2), QStringLiteral("朋友"));
  ASSERT_EQ(SentCodes(), std::vector<TCmdCode>{TCmdCode::CmdRenameGroup});
  EXPECT_EQ(Caption(2), QStringLiteral("朋友"));
  sent.clear();

  notices.clear();
  // A group that still has a friend is refused with a notice. SentCodes below shows only the move,
  // so nothing was sent for this delete.
  w->DeleteGroup(TGroupNo(0));  // still has a friend
  EXPECT_EQ(notices, QStringList{QStringLiteral("在删除该组之前请先清空里面的好友")});
  w->MoveFriend(TUserNo(201), TGroupNo(2));
  EXPECT_EQ(SentCodes(), std::vector<TCmdCode>{TCmdCode::CmdMoveFriend});
  EXPECT_EQ(tree->GroupUsers(TGroupNo(2)), QStringList{"201"});
  // With its only friend moved away, group 0 shows its bare name again.
  EXPECT_EQ(Caption(0), QStringLiteral("同学"));
  sent.clear();
  // Now that group 0 is empty, the delete is sent and its node leaves the tree.
  w->DeleteGroup(TGroupNo(0));
  EXPECT_EQ(SentCodes(), std::vector<TCmdCode>{TCmdCode::CmdDeleteGroup});
  EXPECT_EQ(tree->GroupItem(TGroupNo(0)), nullptr);
  sent.clear();

  // The default group is never deleted, even when empty.
  for (const char* n : {"101", "102", "103", "104"})
    w->MoveFriend(TUserNo(QByteArray(n).toInt()), TGroupNo(1));
  sent.clear();
  w->DeleteGroup(TGroupNo(-1));
  EXPECT_TRUE(sent.empty());
  EXPECT_NE(tree->GroupItem(TGroupNo(-1)), nullptr);
}

// ---- unread blinking ---------------------------------------------------------------------------------------------

TEST_F(MainWindowTest, TrayBlinksForUnreadItemsAndStopsWhenTheyAreRead)
{
  LoadContacts();
  w->AddUnread(QStringLiteral("1000"));
  w->AddUnread(QStringLiteral("102"));
  // "102" is added twice, yet one RemoveUnread below is enough to clear it.
  w->AddUnread(QStringLiteral("102"));
  EXPECT_TRUE(w->TipTimer()->isActive());
  // The test calls the timer slot directly rather than waiting for the timer. Two ticks give the
  // two alternating images, which are compared without regard to order.
  w->TipTimerTimer();
  const int first = w->TrayImage();
  w->TipTimerTimer();
  const int second = w->TrayImage();
  EXPECT_EQ(std::min(first, second), 4);  // the oldest item is a system notice
  EXPECT_EQ(std::max(first, second), 6);
  EXPECT_NE(NodeUser(w->FriendTree()->FriendItem(TUserNo(102)))->Shake, 0);

  w->RemoveUnread(QStringLiteral("1000"));
  w->TipTimerTimer();
  w->TipTimerTimer();
  // After the notice's item is read, only the friend's item is blinking, so the image alternates
  // within 5 and 6.
  EXPECT_TRUE(w->TrayImage() == 5 || w->TrayImage() == 6);

  w->RemoveUnread(QStringLiteral("102"));
  // One tick with nothing unread stops the timer and resets the node's Shake.
  w->TipTimerTimer();
  EXPECT_FALSE(w->TipTimer()->isActive());
  EXPECT_EQ(w->TrayImage(), 3);  // signed out: the offline image again
  EXPECT_EQ(NodeUser(w->FriendTree()->FriendItem(TUserNo(102)))->Shake, 0);
}

// ---- messages of other programs ----------------------------------------------------------------------------------

TEST_F(MainWindowTest, MessagesFromOtherProgramsArriveOverTheLocalSocket)
{
  // The local server listens on a socket inside this test's own runtime folder.
  ASSERT_TRUE(w->LocalServerListening());
  // The room tree gets one favourites entry, so the message below can be checked by the key of
  // that entry's first child.
  w->RoomTree()->AddFavourites({{QString(), 1, QStringLiteral("天南地北")}});
  ASSERT_TRUE(SendLocalMessage(TfrmChatIM::kWindowClass, TLocalMessage{1512, 7, 0, {}}));
  ASSERT_TRUE(SpinUntil([&] { return !notices.isEmpty(); }));
  EXPECT_EQ(notices, QStringList{QStringLiteral("收藏房间: 7 成功!")});
  EXPECT_EQ(NodeKey(w->RoomTree()->topLevelItem(0)->child(0)), QStringLiteral("7"));

  // A chat request for the own number, and one from a stranger that becomes a stranger record.
  OwnUser.UserID = TUserNo(10001);
  notices.clear();
  ASSERT_TRUE(SendLocalMessage(TfrmChatIM::kWindowClass, TLocalMessage{1135, 10001, 1, {}}));
  ASSERT_TRUE(SpinUntil([&] { return !notices.isEmpty(); }));
  EXPECT_EQ(notices, QStringList{QStringLiteral("不能和自己聊天！")});
  TUserNo temp;
  // A chat request from 555, a number that is not a friend, ends in the temporary-chat opener.
  w->SetOpenTempChat([&](TUserNo user) { temp = user; });
  ASSERT_TRUE(SendLocalMessage(TfrmChatIM::kWindowClass, TLocalMessage{1135, 555, 1, {}}));
  ASSERT_TRUE(SpinUntil([&] { return temp == TUserNo(555); }));
  // The request also records 555 in the friend registry, in the stranger group with status 0.
  const TUserRec* stranger = w->Friends().Find(TUserNo(555));
  ASSERT_NE(stranger, nullptr);
  EXPECT_EQ(stranger->FriendGroupID, StrangerGroupNo);
  EXPECT_EQ(stranger->Status, 0);
  // OwnUser is restored so the number set here does not carry into later tests.
  OwnUser = SignedOutOwnUser();
}

// The room lobby signs in with the password's digest: it reaches the lobby through its environment, never its
// command line, which every local user can read.
TEST(RoomLobbyLaunch, ThePasswordDigestIsNotOnTheCommandLine)
{
  QTemporaryDir dir, resources, runtime;
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  // The window launches a program at this name in the resources folder it is given.
  const QString lobby = resources.filePath("zavRoom.EXE");
  {
    QFile script(lobby);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The script writes its arguments, one per line, to a temporary file and renames it only when
    // done. The poll below therefore never reads a half-written .args file. The environment
    // variable goes to .env, which is written before that rename.
    script.write(
        "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\"\nprintf '%s' \"$ZAV_ROOM_PASSWORD\" > \"$0.env\"\n"
        "mv \"$0.args.tmp\" \"$0.args\"\n");
  }
  // The script needs the owner's execute bit for the window to run it.
  ASSERT_TRUE(QFile::setPermissions(lobby, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
  // The window is built directly, not through CreateProgramWindows, so it can be given the
  // resources folder that holds the script.
  TfrmChatIM w(dir.path() + u'/', nullptr, resources.path() + u'/');
  w.show();
  w.GuestRoomButton()->click();
  // The rename makes .args appear only after .env is complete, so both files can be read at once.
  ASSERT_TRUE(SpinUntil([&] { return QFileInfo::exists(lobby + ".args"); }));
  QFile args(lobby + ".args"), env(lobby + ".env");
  ASSERT_TRUE(args.open(QIODevice::ReadOnly));
  ASSERT_TRUE(env.open(QIODevice::ReadOnly));
  const TFixedKeys keys = FixedKeys();
  // The command line must hold exactly one line: the text "0" encrypted with the lobby user key.
  EXPECT_EQ(args.readAll(), AESEncryptText("0", keys.lobbyUser).toLatin1() + '\n');
  // The environment holds the MD5 hex digest of "0", encrypted with the lobby password key, with
  // no trailing newline.
  EXPECT_EQ(QString::fromLatin1(env.readAll()), AESEncryptText(MD5Hex("0").toLatin1(), keys.lobbyPassword));
}

}  // namespace

// The friend and settings windows of one client against zavserver as a separate process, the other sides played
// by test clients: search by number, by nick name and page by page, requests to users who must validate (accepted
// and refused), a direct add, a profile change seen on both sides and a password change that signs in.
#include "zavFriendStack.h"
#include "zavTestClient.h"
#include "zavTestSupport.h"

#include "uPackContacts.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>

using namespace zav::e2e;

namespace {

// Registered at namespace scope so that gtest sets this environment up before any test in the file
// runs; the pointer is kept only so the call happens during static initialisation.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QApplication>);

// kA is the user the stack signs in as, with the seeded password 123456; kB, 10002, is seeded with
// the same password and is already kA's friend, which is why adding 10002 below gets the "already
// added" hint.
const TUserNo kA{10001}, kB{10002};

// Spins until some descendant of owner of type T is visible and returns it; when several are
// visible the last one in findChildren order wins, and nullptr comes back if SpinUntil gives up.
template <class T>
T* OpenDialog(QWidget& owner)
{
  // Reset only when a visible one is found, so a pass that finds none leaves an earlier find
  // standing.
  T* found = nullptr;
  SpinUntil([&] {
    for (T* w : owner.findChildren<T*>())
      if (w->isVisible())
        found = w;
    return found != nullptr;
  });
  return found;
}

// Every test gets its own data folder, a freshly seeded zavserver and a client stack already
// signed in as kA, so no state crosses between tests.
class FriendDialogsE2E : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    server = std::make_unique<TServerProcess>(dir.filePath("data"));
    // The seeded users include 10001 张三, 10002 李四 and 10003 王五, as the searches below expect;
    // seeding must succeed before the server starts on that data.
    ASSERT_EQ(server->tool({"seed-demo", "--iterations", "1000"}), 0);
    ASSERT_TRUE(server->start());
    stack = std::make_unique<TFriendStack>(dir.filePath("client") + u'/', server->tokenPort());
    ASSERT_TRUE(stack->SignIn(kA, QStringLiteral("123456")));
  }
  // The client stack goes first, while the server process and the temporary folder it uses still
  // exist.
  void TearDown() override { stack.reset(); }

  // The validate value picks how the new user takes requests, as the tests use it: 0 is added
  // directly, 1 must validate each request, 2 refuses everyone; the password "pw" matches Client's
  // default.
  void AddUser(qint32 number, int validate, const QString& nick = QStringLiteral("验证"))
  {
    ASSERT_EQ(server->tool({"useradd", "--number", QString::number(number), "--password", "pw", "--nick", nick,
                            "--validate", QString::number(validate), "--iterations", "1000"}),
              0);
  }
  // Sign-in failure is only an EXPECT, so the caller still gets the client back and later waits
  // fail on their own.
  std::unique_ptr<TTestClient> Client(qint32 number, const QString& password = QStringLiteral("pw"))
  {
    auto c = std::make_unique<TTestClient>(server->tokenPort(), server->imPort());
    EXPECT_TRUE(c->signIn(TUserNo(number), password));
    c->clear();
    return c;
  }
  // An exact search in the search window; the rows shown.
  QStringList Search(TfrmFindUser* find, const QString& number, const QString& nick)
  {
    find->btnBack->click();
    find->rbExact->setChecked(true);
    find->edNumber->setText(number);
    find->edNick->setText(nick);
    find->btnMain->click();
    SpinUntil([&] { return find->lvResult->topLevelItemCount() > 0; }, 5000);
    QStringList rows;
    for (int i = 0; i < find->lvResult->topLevelItemCount(); ++i)
      rows << find->lvResult->topLevelItem(i)->text(0) + u' ' + find->lvResult->topLevelItem(i)->text(1);
    return rows;
  }
  // Makes the row whose first column equals number current; with no such row the selection stays
  // as it was, and btnMain then acts on that.
  void Select(TfrmFindUser* find, qint32 number)
  {
    for (int i = 0; i < find->lvResult->topLevelItemCount(); ++i)
      if (find->lvResult->topLevelItem(i)->text(0) == QString::number(number))
        find->lvResult->setCurrentItem(find->lvResult->topLevelItem(i));
  }
  // Waits with waitFor's default timeout; nullopt covers both no packet at all and a packet that
  // does not parse.
  std::optional<TCmdFriendNotify> Notice(TTestClient& c)
  {
    const auto packet = c.waitFor(TCmdCode::CmdFriendNotify);
    if (!packet)
      return std::nullopt;
    const auto n = TCmdFriendNotify::Read(*packet);
    return n ? std::optional(*n) : std::nullopt;
  }

  QTemporaryDir dir;
  std::unique_ptr<TServerProcess> server;
  std::unique_ptr<TFriendStack> stack;
};

TEST_F(FriendDialogsE2E, SearchByNumberByNickAndOnlineUsersPageByPage)
{
  TfrmFindUser* find = stack->Windows().OpenFindUser();
  EXPECT_EQ(stack->Windows().OpenFindUser(), find);  // one search window at a time
  // A single result page leaves the next-page button disabled, checked on the following line.
  EXPECT_EQ(Search(find, QStringLiteral("10002"), {}), QStringList{QStringLiteral("10002 李四")});
  EXPECT_FALSE(find->btnNext->isEnabled());  // one page of results: no next one
  EXPECT_EQ(Search(find, {}, QStringLiteral("王")), QStringList{QStringLiteral("10003 王五")});
  EXPECT_EQ(Search(find, QStringLiteral("10001"), {}), QStringList{QStringLiteral("10001 张三")});  // oneself too
  find->btnBack->click();
  find->rbExact->setChecked(true);
  find->edNumber->clear();
  // An empty number and a nick of only spaces count as no condition at all, so the window refuses
  // to search and shows the hint.
  find->edNick->setText(QStringLiteral("   "));
  find->btnMain->click();
  EXPECT_EQ(find->lbHint->text(), QStringLiteral("查询条件不能为空"));

  // 22 other users online: page 1 holds 20, page 2 the other two; the signed-in user is on neither.
  std::vector<std::unique_ptr<TTestClient>> online;
  // 30001 to 30022 inclusive is 22 users, none needing validation; the vector keeps every client
  // signed in so all of them stay online through the paging.
  for (qint32 n = 30001; n <= 30022; ++n) {
    AddUser(n, 0, QStringLiteral("在线%1").arg(n));
    online.push_back(Client(n));
  }
  find->btnBack->click();
  find->rbOnline->setChecked(true);
  find->btnMain->click();
  ASSERT_TRUE(SpinUntil([&] { return find->lvResult->topLevelItemCount() == 20; }))
      << find->lvResult->topLevelItemCount();
  EXPECT_EQ(find->lbPage->text(), QStringLiteral("当前第 1 页"));
  EXPECT_FALSE(find->btnPrev->isEnabled());
  EXPECT_TRUE(find->btnNext->isEnabled());
  find->btnNext->click();
  ASSERT_TRUE(SpinUntil([&] { return find->lvResult->topLevelItemCount() == 2; }));
  EXPECT_EQ(find->lbPage->text(), QStringLiteral("当前第 2 页"));
  EXPECT_FALSE(find->btnNext->isEnabled());  // the last page
  // Twenty numbers from page 1 and two from page 2, all distinct, make a set of 22 only if the
  // pages do not overlap.
  QSet<QString> seen;
  for (int i = 0; i < 2; ++i)
    seen << find->lvResult->topLevelItem(i)->text(0);
  find->btnPrev->click();
  // Checked without spinning, so going back must fill the list before the click returns.
  EXPECT_EQ(find->lvResult->topLevelItemCount(), 20);
  for (int i = 0; i < 20; ++i)
    seen << find->lvResult->topLevelItem(i)->text(0);
  EXPECT_EQ(seen.size(), 22);
  EXPECT_FALSE(seen.contains(QStringLiteral("10001")));
}

TEST_F(FriendDialogsE2E, RequestToAUserWhoMustValidateIsAcceptedThenTheFriendIsAdded)
{
  AddUser(20001, 1);
  auto target = Client(20001);
  TfrmFindUser* find = stack->Windows().OpenFindUser();
  Search(find, QStringLiteral("20001"), {});
  Select(find, 20001);
  find->btnMain->click();  // 添加好友: a validation request
  TfrmSendValidate* validate = OpenDialog<TfrmSendValidate>(stack->Owner());
  ASSERT_NE(validate, nullptr);
  // The dialog may delete itself once it has closed.
  const auto gone = std::make_shared<bool>(false);
  QObject::connect(validate, &QObject::destroyed, [gone] { *gone = true; });
  validate->findChild<QLineEdit*>(QStringLiteral("edMessage"))->setText(QStringLiteral("我是张三"));
  validate->findChildren<QPushButton*>().first()->click();  // 确定
  const auto request = Notice(*target);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Kind, TCmdFriendNotify::KindRequest);
  EXPECT_EQ(request->Other, kA);
  EXPECT_EQ(request->Message, QStringLiteral("我是张三"));
  EXPECT_TRUE(SpinUntil([&] { return *gone || !validate->isVisible(); }));  // "发送成功" closes it

  // The target accepts by sending the answer itself, naming kA as the requester and itself as Own.
  TCmdAnswerValidate accept;
  accept.Requester = kA;
  accept.Own = TUserNo(20001);
  accept.NickName = QStringLiteral("验证");
  target->send(accept.Write());
  TfrmAddFriend* add = OpenDialog<TfrmAddFriend>(stack->Owner());  // kind 2 opens the add-friend dialog
  ASSERT_NE(add, nullptr);
  add->findChildren<QPushButton*>().first()->click();
  ASSERT_TRUE(SpinUntil([&] { return stack->Friends().Find(TUserNo(20001)) != nullptr; }));
  // Clicking the first button takes the dialog's preselected group, which must be the default one.
  EXPECT_EQ(stack->Friends().Find(TUserNo(20001))->FriendGroupID, DefaultGroupNo);
  const auto added = Notice(*target);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Kind, TCmdFriendNotify::KindAdded);
}

TEST_F(FriendDialogsE2E, ARequestReceivedIsRefusedAndTheRequesterIsTold)
{
  AddUser(20003, 0);
  auto requester = Client(20003);
  // Built from the requester's own head and sent straight to the server, so the request reaches
  // kA's stack without any search window.
  TCmdSendValidate ask;
  ask.Head = requester->head();
  ask.NickName = QStringLiteral("请求者");
  ask.Target = kA;
  ask.Message = QStringLiteral("加我");
  requester->send(ask.Write());
  TfrmReceValidate* received = OpenDialog<TfrmReceValidate>(stack->Owner());
  ASSERT_NE(received, nullptr);
  // Rejecting must send the requester a notice of kind KindRejected that names kA.
  received->findChild<QPushButton*>(QStringLiteral("btnReject"))->click();
  const auto refused = Notice(*requester);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Kind, TCmdFriendNotify::KindRejected);
  EXPECT_EQ(refused->Other, kA);
}

TEST_F(FriendDialogsE2E, AUserWhoNeedsNoValidationIsAddedAndOneWhoRefusesAllIsNot)
{
  AddUser(20002, 0, QStringLiteral("随便加"));
  AddUser(20004, 2, QStringLiteral("不加"));
  auto target = Client(20002);
  TfrmFindUser* find = stack->Windows().OpenFindUser();
  Search(find, QStringLiteral("20004"), {});
  Select(find, 20004);
  find->btnMain->click();
  // Checked at once after the click, so this refusal is decided and shown without waiting for the
  // server.
  EXPECT_EQ(find->lbHint->text(), QStringLiteral("对方拒绝任何人将他添加为好友"));
  Search(find, QStringLiteral("10002"), {});
  Select(find, 10002);
  find->btnMain->click();
  EXPECT_EQ(find->lbHint->text(), QStringLiteral("此用户你已经添加过,请不要重复添加"));
  Search(find, {}, QStringLiteral("随便"));
  Select(find, 20002);
  find->btnMain->click();
  TfrmAddFriend* add = OpenDialog<TfrmAddFriend>(stack->Owner());
  ASSERT_NE(add, nullptr);
  auto* groups = add->findChild<QComboBox*>();
  // Every group the add dialog offers is checked, so neither the strangers group nor the blacklist
  // can be chosen as a friend's group.
  for (int i = 0; i < groups->count(); ++i) {
    EXPECT_NE(groups->itemText(i), QStringLiteral("陌生人"));
    EXPECT_NE(groups->itemText(i), QStringLiteral("黑名单"));
  }
  add->findChildren<QPushButton*>().first()->click();
  ASSERT_TRUE(SpinUntil([&] { return stack->Friends().Find(TUserNo(20002)) != nullptr; }));
  const auto added = Notice(*target);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Kind, TCmdFriendNotify::KindAdded);
  EXPECT_EQ(added->Other, kA);
}

TEST_F(FriendDialogsE2E, ProfileChangesAreSeenOnBothSides)
{
  // 10002 signs in with the seeded password so that it is online to receive kA's profile.
  auto friendB = Client(kB.value, QStringLiteral("123456"));
  // The own profile from the settings window reaches the signed-in friend.
  TfrmSetUserInfo& settings = stack->Settings();
  settings.show();
  settings.edNick->setText(QStringLiteral("张三丰"));
  settings.edAge->setText(QStringLiteral("x"));
  settings.btnApply->click();
  // Apply refuses an age that is not an integer and shows the tip in the window.
  EXPECT_EQ(settings.lbTip->text(), QStringLiteral("年龄必须是整数"));
  settings.edAge->setText(QStringLiteral("31"));
  settings.btnOK->click();
  // OK disables itself while the server's answer is pending; the window hides only once that
  // answer has come.
  EXPECT_FALSE(settings.btnOK->isEnabled());
  ASSERT_TRUE(SpinUntil([&] { return !settings.isVisible(); }));
  EXPECT_EQ(OwnUser.NickName, QStringLiteral("张三丰"));
  EXPECT_EQ(OwnUser.Age, 31);
  // A timeout hands Read an empty array, not an empty optional, and ASSERT_TRUE(told) is then the
  // check that fails.
  const auto told = TAnsUserInfo::Read(friendB->waitFor(TCmdCode::AnsUserInfo).value_or(QByteArray()));
  ASSERT_TRUE(told);
  EXPECT_EQ(told->Info.NickName, QStringLiteral("张三丰"));

  // The friend's change reaches the registry and the open profile window here.
  TfrmUserInfo* info = stack->Windows().OpenUserInfo(kB);
  // The friend changes its own profile with a packet of its own; the spin waits for kA's friend
  // registry, and the profile window opened earlier must then show the new nick and note.
  TCmdModifyMyInfo change;
  change.Head = friendB->head();
  change.Profile.UserID = kB;
  change.Profile.NickName = QStringLiteral("李四光");
  change.Profile.Note = QStringLiteral("地质学家");
  friendB->send(change.Write());
  ASSERT_TRUE(SpinUntil([&] { return stack->Friends().Find(kB)->NickName == QStringLiteral("李四光"); }));
  // The nick is the second line edit in the profile window, so this depends on the order of its
  // children.
  EXPECT_EQ(info->findChildren<QLineEdit*>().at(1)->text(), QStringLiteral("李四光"));
  EXPECT_EQ(info->findChild<QPlainTextEdit*>()->toPlainText(), QStringLiteral("地质学家"));
}

// Typed into the settings window and clicked: an age out of range is refused there with the range, nothing reaches
// the server or the friend; then the tip goes when another page is chosen, as "原始密码不正确" does.
TEST_F(FriendDialogsE2E, AnAgeOutOfRangeIsRefusedInTheWindowAndATipLeavesWithItsPage)
{
  auto friendB = Client(kB.value, QStringLiteral("123456"));
  TfrmSetUserInfo& settings = stack->Settings();
  settings.show();
  const qint16 age = OwnUser.Age;
  // Clicks the centre of the item's rectangle in the list's viewport, as a user would, so the page
  // change goes through the list's own mouse handling instead of ShowPage.
  const auto clickPage = [&](int page) {
    QListWidgetItem* item = settings.lstPages->item(page);
    QTest::mouseClick(settings.lstPages->viewport(), Qt::LeftButton, {},
                      settings.lstPages->visualItemRect(item).center());
  };
  // 121 is the first value above the upper bound and -1 the first below the lower; every character
  // is typed separately, and Apply must stay enabled after each refusal.
  for (const char* typed : {"205", "121", "-1"}) {
    settings.edAge->clear();
    QTest::keyClicks(settings.edAge, QString::fromUtf8(typed));
    QTest::mouseClick(settings.btnApply, Qt::LeftButton);
    EXPECT_EQ(settings.lbTip->text(), QStringLiteral("年龄必须在0到120之间")) << typed;
    EXPECT_TRUE(settings.btnApply->isEnabled()) << typed;
  }
  // 300 ms of silence on the friend's side shows that no refused age was sent on.
  EXPECT_FALSE(friendB->waitFor(TCmdCode::AnsUserInfo, 300)) << "a refused age reached the friend";
  EXPECT_EQ(OwnUser.Age, age);

  clickPage(TfrmSetUserInfo::PageContact);
  EXPECT_TRUE(settings.lbTip->text().isEmpty());
  clickPage(TfrmSetUserInfo::PagePassword);
  QTest::keyClicks(settings.edOldPwd, QStringLiteral("nope"));
  QTest::keyClicks(settings.edNewPwd, QStringLiteral("abcdef12"));
  QTest::keyClicks(settings.edConfirmPwd, QStringLiteral("abcdef12"));
  QTest::mouseClick(settings.btnApply, Qt::LeftButton);
  EXPECT_EQ(settings.lbTip->text(), QStringLiteral("原始密码不正确"));
  // The old-password tip must clear on either page, both the basic page and the hot-key page.
  for (const int page : {int(TfrmSetUserInfo::PageBasic), int(TfrmSetUserInfo::PageHotKey)}) {
    clickPage(page);
    EXPECT_TRUE(settings.lbTip->text().isEmpty()) << page;
  }

  // In range it is saved and shown to the friend.
  clickPage(TfrmSetUserInfo::PageBasic);
  settings.edAge->clear();
  // 120 is the upper bound itself and must be accepted, saved and sent on to the friend.
  QTest::keyClicks(settings.edAge, QStringLiteral("120"));
  QTest::mouseClick(settings.btnApply, Qt::LeftButton);
  const auto told = TAnsUserInfo::Read(friendB->waitFor(TCmdCode::AnsUserInfo).value_or(QByteArray()));
  ASSERT_TRUE(told);
  EXPECT_EQ(told->Info.Age, 120);
}

TEST_F(FriendDialogsE2E, PasswordChangeSignsInWithTheNewOneAndARefusalChangesNothing)
{
  TfrmSetUserInfo& settings = stack->Settings();
  settings.show();
  settings.ShowPage(TfrmSetUserInfo::PagePassword);
  struct Case {
    const char *old, *fresh, *confirm, *tip;
  };
  // Each case has exactly one fault, and all four are caught in the window before anything is
  // sent: a wrong old password, a confirmation that differs, five characters where at least six
  // are needed, and a password too simple. The old password box must be emptied after each
  // refusal.
  const Case local[] = {{"nope", "abcdef12", "abcdef12", "原始密码不正确"},
                        {"123456", "abcdef12", "abcdef13", "二次密码输入不正确"},
                        {"123456", "abc12", "abc12", "密码小于6位"},
                        {"123456", "888888", "888888", "密码过于简单"}};
  for (const Case& c : local) {
    settings.edOldPwd->setText(QString::fromUtf8(c.old));
    settings.edNewPwd->setText(QString::fromUtf8(c.fresh));
    settings.edConfirmPwd->setText(QString::fromUtf8(c.confirm));
    settings.btnApply->click();
    EXPECT_EQ(settings.lbTip->text(), QString::fromUtf8(c.tip));
    EXPECT_TRUE(settings.edOldPwd->text().isEmpty());
    EXPECT_TRUE(settings.btnApply->isEnabled());
  }
  // Refused by the server: the client's idea of the old password is not the server's.
  OwnUser.UserPwd = QStringLiteral("stale-pass");
  settings.edOldPwd->setText(QStringLiteral("stale-pass"));
  settings.edNewPwd->setText(QStringLiteral("abcdef12"));
  settings.edConfirmPwd->setText(QStringLiteral("abcdef12"));
  settings.btnApply->click();
  // Apply stays disabled while the server's answer is pending, so its return to enabled is the
  // sign that the answer has come.
  ASSERT_TRUE(SpinUntil([&] { return settings.btnApply->isEnabled(); }));
  EXPECT_EQ(settings.lbTip->text(), QStringLiteral("密码修改失败"));
  EXPECT_EQ(OwnUser.UserPwd, QStringLiteral("stale-pass"));

  OwnUser.UserPwd = QStringLiteral("123456");
  settings.edOldPwd->setText(QStringLiteral("123456"));
  settings.edNewPwd->setText(QStringLiteral("abcdef12"));
  settings.edConfirmPwd->setText(QStringLiteral("abcdef12"));
  settings.btnApply->click();
  ASSERT_TRUE(SpinUntil([&] { return settings.btnApply->isEnabled(); }));
  EXPECT_EQ(settings.lbTip->text(), QStringLiteral("密码修改成功"));
  EXPECT_EQ(OwnUser.UserPwd, QStringLiteral("abcdef12"));
  // A separate client signing in with the new password, and Result 0, shows the server stored the
  // change.
  TTestClient again(server->tokenPort(), server->imPort());
  const auto login = again.login(kA, QStringLiteral("abcdef12"));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->Result, 0);
}

TEST_F(FriendDialogsE2E, HotKeySoundAndStateTextsGoToTheUserSettingsWithTheProfile)
{
  TfrmSetUserInfo& settings = stack->Settings();
  settings.show();
  settings.ShowPage(TfrmSetUserInfo::PageHotKey);
  EXPECT_EQ(settings.edMsgHot->text(), QStringLiteral("Ctrl + U"));
  // The fixed default shortcut is shown but cannot be edited until the custom choice is checked.
  EXPECT_FALSE(settings.edMsgHot->isEnabled());
  settings.rbMsgCustom->setChecked(true);
  QKeyEvent press(QEvent::KeyPress, Qt::Key_F5, Qt::ControlModifier | Qt::AltModifier);
  QApplication::sendEvent(settings.edMsgHot, &press);
  EXPECT_EQ(settings.edMsgHot->text(), QStringLiteral("Ctrl + Alt + F5"));
  // The same three numbers appear in three forms: joined by '+' in the edit's code, as a vector in
  // UserConfig, and joined by '-' in the stored user file.
  EXPECT_EQ(settings.edMsgHot->Code(), QStringLiteral("2+1+116"));
  settings.ShowPage(TfrmSetUserInfo::PageState);
  settings.AddState(QStringLiteral("开会中,请稍后再联系我"));
  settings.ShowPage(TfrmSetUserInfo::PageSound);
  settings.cbSoundOn->setChecked(false);
  settings.ShowPage(TfrmSetUserInfo::PageHotKey);  // an edited page keeps its edits
  EXPECT_EQ(settings.edMsgHot->text(), QStringLiteral("Ctrl + Alt + F5"));
  settings.ShowPage(TfrmSetUserInfo::PageBasic);
  settings.btnApply->click();
  EXPECT_EQ(UserConfig->MsgHot, (std::vector<int>{2, 1, 116}));
  EXPECT_FALSE(UserConfig->MsgHotType);
  EXPECT_FALSE(UserConfig->SoundOn);
  EXPECT_EQ(UserConfig->StateMessages, QStringList{QStringLiteral("开会中,请稍后再")});  // 15 bytes
  const QString stored = QString::fromUtf8(ReadFileBytes(UserConfig->UserPath()));
  EXPECT_TRUE(stored.contains(QStringLiteral("MsgHot=2-1-116"))) << stored.toStdString();
  // One Apply also sends the profile; the button comes back only after the server has answered.
  ASSERT_TRUE(SpinUntil([&] { return settings.btnApply->isEnabled(); }));  // the profile went too
  EXPECT_EQ(settings.lbTip->text(), QStringLiteral("你的资料已经被服务器接收"));
  EXPECT_TRUE(settings.isVisible());  // "应用" stays open
}

TEST_F(FriendDialogsE2E, SavingWhileSignedOutSendsNothing)
{
  // Signed out, Apply is refused in the window with a tip, while OK still closes the window.
  stack->Session().SignOut();
  TfrmSetUserInfo& settings = stack->Settings();
  settings.show();
  settings.btnApply->click();
  EXPECT_EQ(settings.lbTip->text(), QStringLiteral("你没有登录,无法设置个人信息"));
  EXPECT_TRUE(settings.btnApply->isEnabled());
  settings.btnOK->click();
  EXPECT_FALSE(settings.isVisible());
}

}  // namespace

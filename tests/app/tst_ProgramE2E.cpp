// The whole program (its windows and parts) against a real zavserver, driven through its widgets as a user does:
// changing to another account from the menu, a friend added from either side showing at once, a saved nick name
// showing at once.
#include "ChatIM.h"
#include "zavAppTestSupport.h"
#include "zavContactTrees.h"
#include "zavForms.h"
#include "zavFriendDialogs.h"
#include "zavLocalMessages.h"
#include "zavProgramParts.h"
#include "zavSetUserInfo.h"
#include "zavTestClient.h"
#include "zavTestSupport.h"
#include "zavWindowMessageDefs.h"

#include "uPackContacts.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

using namespace zav::e2e;

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QApplication>);

// The visible window of a kind that the program opened, waiting for it to show.
template <class T>
T* VisibleWindow()
{
  T* found = nullptr;
  SpinUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* t = qobject_cast<T*>(w); t && t->isVisible())
        found = t;
    return found != nullptr;
  });
  return found;
}

// Whether the program shows a window of a kind.
template <class T>
bool AnyVisible()
{
  const QWidgetList all = QApplication::topLevelWidgets();
  return std::any_of(all.begin(), all.end(), [](QWidget* w) { return qobject_cast<T*>(w) && w->isVisible(); });
}

class ProgramE2E : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    server = std::make_unique<TServerProcess>(dir.filePath("server"));
    QString out;
    ASSERT_EQ(server->tool({"seed-demo", "--iterations", "1000"}, &out), 0) << out.toStdString();
    ASSERT_TRUE(server->start());
    const QString home = dir.filePath("home") + u'/';
    QDir().mkpath(home);
    windows = std::make_unique<TProgramWindows>(CreateProgramWindows(home));
    parts = std::make_unique<TProgramParts>(*windows, home);
    w = windows->frmChatIM.get();
    ChatCFG->ServerList = QStringList{QStringLiteral("127.0.0.1")};
    ChatCFG->TokenPort = server->tokenPort();
    ChatCFG->ServerPort = server->imPort();
    w->show();
  }
  void TearDown() override
  {
    if (w)
      w->close();
    parts.reset();
    windows.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Signs in from the login panel and waits for the friend list.
  bool SignIn(qint32 user, const QString& password = QStringLiteral("123456"))
  {
    w->NumberBox()->setEditText(QString::number(user));
    w->PasswordBox()->setText(password);
    w->btnLoginClick();
    return SpinUntil([&] {
      return w->PanelState() == TfrmChatIM::PanelChatState && w->FriendTree()->GroupUsers(DefaultGroupNo).size() >= 3;
    });
  }
  void AddUser(qint32 number, const QString& nick)
  {
    ASSERT_EQ(server->tool({"useradd", "--number", QString::number(number), "--password", "pw", "--nick", nick,
                            "--validate", "0", "--iterations", "1000"}),
              0);
  }
  QAction* MenuAction(const QString& text) const
  {
    for (QAction* a : w->findChildren<QAction*>())
      if (a->text() == text)
        return a;
    return nullptr;
  }
  // The numbers in the default group, in order, joined with commas.
  std::string Friends() const
  {
    QStringList users = w->FriendTree()->GroupUsers(DefaultGroupNo);
    users.sort();
    return users.join(u',').toStdString();
  }
  std::string DefaultGroupCaption() const { return w->FriendTree()->GroupItem(DefaultGroupNo)->text(0).toStdString(); }

  QTemporaryDir dir;
  QTemporaryDir runtime;
  std::unique_ptr<TServerProcess> server;
  std::unique_ptr<TProgramWindows> windows;
  std::unique_ptr<TProgramParts> parts;
  TfrmChatIM* w = nullptr;
};

TEST_F(ProgramE2E, ChangingToAnotherAccountFromTheMenuShowsThatAccountsFriends)
{
  ASSERT_TRUE(SignIn(10003));
  EXPECT_EQ(Friends(), "10001,10002,10004");
  QAction* change = MenuAction(QStringLiteral("更换用户"));
  ASSERT_NE(change, nullptr);

  change->trigger();
  EXPECT_EQ(w->PanelState(), TfrmChatIM::PanelLoginState);
  ASSERT_TRUE(SignIn(10004));
  ASSERT_TRUE(SpinUntil([&] { return Friends() == "10001,10002,10003"; })) << Friends();
  EXPECT_EQ(w->Friends().Count(), 3);
  EXPECT_EQ(w->windowTitle().toStdString(), "ZV-赵六");

  // And back to the first account.
  change->trigger();
  ASSERT_TRUE(SignIn(10003));
  ASSERT_TRUE(SpinUntil([&] { return Friends() == "10001,10002,10004"; })) << Friends();
}

TEST_F(ProgramE2E, AFriendAddedFromEitherSideShowsAtOnceWithTheCounts)
{
  AddUser(20001, QStringLiteral("新朋友"));
  AddUser(20002, QStringLiteral("加我的人"));
  ASSERT_TRUE(SignIn(10001));
  ASSERT_TRUE(SpinUntil([&] { return DefaultGroupCaption().ends_with("/3)"); })) << DefaultGroupCaption();
  TTestClient added(server->tokenPort(), server->imPort());
  ASSERT_TRUE(added.signIn(TUserNo(20001), QStringLiteral("pw")));

  // This side adds: another program asks for the add-friend dialog (message 74), the user confirms it.
  ASSERT_TRUE(SendLocalMessage(TfrmChatIM::kWindowClass,
                               WmAddFriendRequest::Local(TUserNo(20001), {}, QByteArrayLiteral("新朋友\0"))));
  TfrmAddFriend* add = VisibleWindow<TfrmAddFriend>();
  ASSERT_NE(add, nullptr);
  add->findChildren<QPushButton*>().first()->click();
  ASSERT_TRUE(SpinUntil([] { return !AnyVisible<TfrmAddFriend>(); })) << "添加成功 closes the dialog";
  ASSERT_TRUE(SpinUntil([&] { return w->Friends().Find(TUserNo(20001)) != nullptr; }));
  // The tree has it as soon as the registry does: no new sign-in, no other event.
  QCoreApplication::processEvents();
  EXPECT_EQ(Friends(), "10002,10003,10004,20001");
  EXPECT_TRUE(DefaultGroupCaption().ends_with("(1/4)")) << DefaultGroupCaption();

  // The other side adds this user; the notice offers to add back, the user does.
  TTestClient adder(server->tokenPort(), server->imPort());
  ASSERT_TRUE(adder.signIn(TUserNo(20002), QStringLiteral("pw")));
  TCmdAddFriend request;
  request.Head = adder.head();
  request.NickName = QStringLiteral("加我的人");
  request.Friend = TUserNo(10001);
  request.Group = DefaultGroupNo;
  adder.send(request.Write());
  TfrmAddFriendNotify* notice = VisibleWindow<TfrmAddFriendNotify>();
  ASSERT_NE(notice, nullptr);
  notice->AddBackBox()->setChecked(true);
  notice->findChildren<QPushButton*>().first()->click();
  TfrmAddFriend* addBack = VisibleWindow<TfrmAddFriend>();
  ASSERT_NE(addBack, nullptr);
  addBack->findChildren<QPushButton*>().first()->click();
  ASSERT_TRUE(SpinUntil([&] { return w->Friends().Find(TUserNo(20002)) != nullptr; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(Friends(), "10002,10003,10004,20001,20002");
  EXPECT_TRUE(DefaultGroupCaption().ends_with("/5)")) << DefaultGroupCaption();
}

TEST_F(ProgramE2E, ASavedNickNameShowsAtOnceInTheMainWindowAndItsTitle)
{
  ASSERT_TRUE(SignIn(10001));
  TfrmSetUserInfo& settings = *windows->frmSetUserInfo;
  settings.show();
  settings.edNick->setText(QStringLiteral("新昵称"));
  settings.btnApply->click();
  ASSERT_TRUE(SpinUntil([&] { return OwnUser.NickName == QStringLiteral("新昵称"); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(w->windowTitle().toStdString(), "ZV-新昵称");
  EXPECT_EQ(w->NickNameLabel()->text().toStdString(), "新昵称");
  settings.close();
}

}  // namespace

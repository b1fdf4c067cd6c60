// The main window against a real zavserver: signing in from the login panel shows the demo friends in their
// groups, the crowds and the rooms; a friend signing in moves up in its group; the numbers and settings are kept.
#include "ChatIM.h"
#include "ChatIMData.h"
#include "zavAppTestSupport.h"
#include "zavContactTrees.h"
#include "zavForms.h"
#include "zavPaths.h"
#include "zavTestClient.h"
#include "zavTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace zav::e2e;

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QApplication>);

TEST(MainWindowE2E, SignInFromTheLoginPanelShowsTheContactsAndFollowsAFriendSigningIn)
{
  QTemporaryDir dir;
  QTemporaryDir runtime;
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  TServerProcess server(dir.filePath("server"));
  QString out;
  ASSERT_EQ(server.tool({"seed-demo", "--iterations", "1000"}, &out), 0) << out.toStdString();
  ASSERT_TRUE(server.start());

  const QString home = dir.filePath("home") + u'/';
  QDir().mkpath(home);
  {
    TProgramWindows windows = CreateProgramWindows(home);
    TfrmChatIM* w = windows.frmChatIM.get();
    ChatCFG->ServerList = QStringList{QStringLiteral("127.0.0.1")};
    ChatCFG->TokenPort = server.tokenPort();
    ChatCFG->ServerPort = server.imPort();
    w->show();
    QCoreApplication::processEvents();

    w->NumberBox()->setEditText(QStringLiteral("10001"));
    w->PasswordBox()->setText(QStringLiteral("123456"));
    w->SavePasswordBox()->setChecked(true);
    w->btnLoginClick();
    EXPECT_EQ(w->PanelState(), TfrmChatIM::PanelLoginingState);
    TFriendTree* tree = w->FriendTree();
    ASSERT_TRUE(SpinUntil([&] { return tree->GroupUsers(DefaultGroupNo).size() == 3; }));
    EXPECT_EQ(w->PanelState(), TfrmChatIM::PanelChatState);
    QStringList users = tree->GroupUsers(DefaultGroupNo);
    users.sort();
    EXPECT_EQ(users, (QStringList{"10002", "10003", "10004"}));
    EXPECT_EQ(tree->GroupOrder().first(), QStringLiteral("-1"));
    EXPECT_EQ(tree->GroupOrder().mid(tree->GroupOrder().size() - 2), (QStringList{"-2", "-3"}));
    ASSERT_TRUE(SpinUntil([&] { return w->CrowdTree()->topLevelItemCount() == 1; }));
    EXPECT_EQ(w->CrowdTree()->topLevelItem(0)->text(0), QStringLiteral("演示群"));
    ASSERT_TRUE(SpinUntil([&] { return w->RoomTree()->topLevelItemCount() == 3; }));

    // 王五 signs in elsewhere: first in the group, counted online.
    TTestClient friendClient(server.tokenPort(), server.imPort());
    ASSERT_TRUE(friendClient.signIn(TUserNo(10003)));
    ASSERT_TRUE(SpinUntil([&] { return tree->GroupUsers(DefaultGroupNo).value(0) == QStringLiteral("10003"); }));
    EXPECT_TRUE(tree->GroupItem(DefaultGroupNo)->text(0).endsWith(QStringLiteral("(1/3)")));
    w->close();
  }
  // The number, the remembered password and the user's settings are kept, for the user alone.
  EXPECT_EQ(LoadLoginList(WithoutTrailingSlash(home)), std::vector<TUserNo>{TUserNo(10001)});
  TUserRec own = SignedOutOwnUser();
  EXPECT_TRUE(LoadSavedPassword(WithoutTrailingSlash(home), TUserNo(10001), own));
  EXPECT_EQ(own.UserPwd, QStringLiteral("123456"));
  const QFileInfo userDat(home + QStringLiteral("10001/User.dat"));
  ASSERT_TRUE(userDat.exists());
  EXPECT_EQ(userDat.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());
  EXPECT_EQ(QFileInfo(home + QStringLiteral("10001")).permissions() & (QFileDevice::ExeOther | QFileDevice::ReadOther),
            QFileDevice::Permissions());
  OwnUser = SignedOutOwnUser();
}

}  // namespace

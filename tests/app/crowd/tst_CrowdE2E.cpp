// Crowds through the program's windows against a real zavserver, with three more accounts signed in elsewhere:
// create a crowd, add members, chat, make administrators up to the limit, remove a member (who stops receiving),
// rename (the members who are signed in learn of it) and leave.
#include "ChatIM.h"
#include "uContactHandlers.h"
#include "uPackBuffer.h"
#include "uPackMessages.h"
#include "zavAppTestSupport.h"
#include "zavCrowdDialogs.h"
#include "zavCrowdWindow.h"
#include "zavForms.h"
#include "zavFriendDialogs.h"
#include "zavProgramParts.h"
#include "zavTestClient.h"
#include "zavTestSupport.h"
#include "zavWBView.h"

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace zav::e2e;

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QApplication>);

// The server fans a message out in one pass: once one member has it, another would have it within this pause.
void Settle()
{
  QEventLoop loop;
  QTimer::singleShot(300, &loop, &QEventLoop::quit);
  loop.exec();
}

QByteArray CrowdChat(const TTestClient& from, TCrowdNo crowd, const QString& text)
{
  TCmdCrowdChat m;
  m.Head = from.head();
  m.SendTime = QDateTime::currentDateTime();
  m.CrowdID = crowd;
  m.Html = GbkFromText(text);
  return m.Write();
}

TEST(CrowdE2E, CreateAddChatAdministerRemoveRenameAndLeave)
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

  TProgramWindows windows = CreateProgramWindows(home);
  TProgramParts parts(windows, home);
  std::vector<QString> told;
  parts.CrowdContext().message = [&told](QWidget*, const QString& text) { told.push_back(text); };
  TfrmChatIM* w = windows.frmChatIM.get();
  ChatCFG->ServerList = QStringList{QStringLiteral("127.0.0.1")};
  ChatCFG->TokenPort = server.tokenPort();
  ChatCFG->ServerPort = server.imPort();
  w->show();
  w->NumberBox()->setEditText(QStringLiteral("10001"));
  w->PasswordBox()->setText(QStringLiteral("123456"));
  w->btnLoginClick();
  ASSERT_TRUE(SpinUntil([&] { return w->Crowds().Count() == 1 && w->Friends().Count() >= 3; }));

  TTestClient b(server.tokenPort(), server.imPort()), c(server.tokenPort(), server.imPort()),
      d(server.tokenPort(), server.imPort());
  ASSERT_TRUE(b.signIn(TUserNo(10002)));
  ASSERT_TRUE(c.signIn(TUserNo(10003)));
  ASSERT_TRUE(d.signIn(TUserNo(10004)));

  // Create: the dialog waits for the server's number, then shows it on its second page.
  auto* create = new TfrmCrowd_Create(parts.CrowdContext(), w);
  create->show();
  create->NameEdit()->setText(QStringLiteral("三人行"));
  create->Next();
  ASSERT_TRUE(SpinUntil([&] { return create->Page() == 2; }));
  const TCrowdNo crowdNo(create->NewNumber()->text().toInt());
  ASSERT_NE(w->Crowds().Find(crowdNo), nullptr);
  create->close();
  TCrowd& crowd = *w->Crowds().Find(crowdNo);

  // Add the three friends as the user does: "添加成员", tick them in "选择好友", then "确定".
  auto* settings = new TfrmCrowd_Set(parts.CrowdContext(), crowdNo, w);
  settings->show();
  settings->AddButton()->click();
  auto* picker = settings->findChild<TfrmSelectFriend*>();
  ASSERT_NE(picker, nullptr);
  ASSERT_TRUE(picker->isVisible());
  for (qint32 n : {10002, 10003, 10004})
    ASSERT_TRUE(TickPickerFriend(picker->Tree(), n)) << n;
  ASSERT_TRUE(SpinUntil([&] { return settings->Rows().size() == 4; }));
  EXPECT_EQ(settings->Rows(), (std::vector<TUserNo>{TUserNo(10001), TUserNo(10002), TUserNo(10003), TUserNo(10004)}));
  settings->Ok();
  ASSERT_TRUE(SpinUntil([&] { return crowd.MemberCount() == 4; }));
  ASSERT_TRUE(SpinUntil([&] { return b.has(TCmdCode::AnsCrowdList); })) << "a new member learns of the crowd";

  // Chat: a member's message reaches the crowd window and the other members.
  TfrmCrowd* window = OpenCrowdChat(crowdNo);
  ASSERT_NE(window, nullptr);
  c.clear();
  b.send(CrowdChat(b, crowdNo, QStringLiteral("大家好")));
  ASSERT_TRUE(SpinUntil([&] { return window->View()->EntryCount() > 0; }));
  ASSERT_TRUE(SpinUntil([&] { return c.has(TCmdCode::CmdCrowdChat); }));

  // Administrators up to the limit of three.
  for (qint32 n : {10002, 10003, 10004}) {
    settings->SelectRow(TUserNo(n));
    settings->SetAdmin();
    ASSERT_TRUE(SpinUntil([&] { return crowd.IsAdmin(TUserNo(n)); })) << n;
  }
  EXPECT_EQ(crowd.Admins.size(), 3u);
  EXPECT_EQ(told.back(), QStringLiteral("设置管理员成功!"));

  // Remove 王五: he stops receiving.
  settings->SelectRow(TUserNo(10003));
  settings->RemoveMember();
  ASSERT_TRUE(SpinUntil([&] { return !crowd.IsMember(TUserNo(10003)); }));
  EXPECT_FALSE(crowd.IsAdmin(TUserNo(10003)));
  c.clear();
  d.clear();
  b.send(CrowdChat(b, crowdNo, QStringLiteral("第二条")));
  ASSERT_TRUE(SpinUntil([&] { return d.has(TCmdCode::CmdCrowdChat); }));
  Settle();
  EXPECT_FALSE(c.has(TCmdCode::CmdCrowdChat));

  // Rename: the members who are signed in get the crowd's new record.
  b.clear();
  settings->NameEdit()->setText(QStringLiteral("四人行"));
  emit settings->NameEdit()->textEdited(QStringLiteral("四人行"));
  settings->Ok();
  ASSERT_TRUE(SpinUntil([&] { return crowd.CrowdName == QStringLiteral("四人行"); }));
  EXPECT_EQ(told.back(), QStringLiteral("修改群资料成功!"));
  ASSERT_TRUE(SpinUntil([&] { return b.has(TCmdCode::AnsCrowdList); }));
  const auto pushed = TAnsCrowdList::Read(*b.waitFor(TCmdCode::AnsCrowdList, 0));
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->Crowd.CrowdName, QStringLiteral("四人行"));

  // 李四 leaves: the server takes him off, and the crowd's messages stop reaching him.
  TCmdCrowdMember leave;
  leave.Code = TCmdCode::CmdExitCrowd;
  leave.Head = b.head();
  leave.CrowdID = crowdNo;
  leave.Member = b.user();
  b.send(leave.Write());
  ASSERT_TRUE(SpinUntil([&] { return b.has(TCmdCode::AnsExitCrowd); }));
  const auto left = TAnsCrowdMember::Read(*b.waitFor(TCmdCode::AnsExitCrowd, 0));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Result, 0);
  b.clear();
  d.clear();
  window->SendCrowdChat(QStringLiteral("<FONT>再见</FONT>"), 0);
  ASSERT_TRUE(SpinUntil([&] { return d.has(TCmdCode::CmdCrowdChat); }));
  Settle();
  EXPECT_FALSE(b.has(TCmdCode::CmdCrowdChat));

  settings->close();
  window->close();
  w->close();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

// The crowd dialogs offscreen: what they send, what the answers do to them, and the rules of their buttons.
#include "uContactHandlers.h"
#include "uPackMessages.h"
#include "zavAppTestSupport.h"
#include "zavCrowdDialogs.h"
#include "zavFriendDialogs.h"
#include "zavHeads.h"
#include "zavTestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Registered with gtest before any test runs, so the Qt application exists for every test in this
// file; gtest owns the environment object from here on.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QApplication>);

// Three of these are in the crowd; kFriend is only the owner's friend, so the picker can add him
// as a new member.
const TUserNo kOwner{10001}, kAdmin{10002}, kMember{10003}, kFriend{10004};
const TCrowdNo kCrowd{500001};

class CrowdDialogsTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    for (auto [id, nick] : {std::pair{kOwner, "张三"}, {kAdmin, "李四"}, {kMember, "王五"}, {kFriend, "赵六"}}) {
      TUserRec rec;
      rec.UserID = id;
      rec.NickName = QString::fromUtf8(nick);
      users.AddOrUpdate(rec);
    }
    // The owner's friends, in the picker's one group.
    groups.Add(TGroupRec{DefaultGroupNo, QStringLiteral("好友")});
    // The owner is not his own friend, so the picker offers only these three; each record gets its
    // group before it is added to the friend list.
    for (TUserNo id : {kAdmin, kMember, kFriend}) {
      TUserRec* rec = users.Find(id);
      rec->FriendGroupID = DefaultGroupNo;
      friends.Add(rec);
    }
    own.UserID = kOwner;
    own.NickName = QStringLiteral("张三");
    own.LoginState = 0;
    crowds.OnResolveMember = [this](TUserNo u) { return users.FindOrCreate(u); };
    TCrowdRec rec;
    rec.CrowdID = kCrowd;
    rec.Owner = kOwner;
    rec.CrowdName = QStringLiteral("同学会");
    rec.Description = QStringLiteral("老同学");
    // The members are stored out of order (member, admin, owner), so the settings test can see
    // that the dialog puts the owner first.
    rec.Members = {kMember, kAdmin, kOwner};
    rec.Admins = {kAdmin};
    ASSERT_EQ(crowds.Add(rec), 0);
    // Nothing goes to a network: each packet the crowd code sends is kept in sent, in order, for
    // the tests to decode.
    chat.SetSend([this](const QByteArray& p) { sent.push_back(p); });
  }
  // Windows closed by a test are freed before the objects they point to.
  void TearDown() override { QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  // An answer of the contacts code reaches the window that asked.
  template <class Message, class... TArgs>
  void Deliver(QObject* window, TArgs... args)
  {
    // Post only queues the answer; processEvents has the window handle it before the test checks.
    Message::Post(window, args...);
    QCoreApplication::processEvents();
  }

  TFriendContext FriendContext()
  {
    TFriendContext c;
    c.users = &users;
    c.friends = &friends;
    c.groups = &groups;
    c.own = &own;
    return c;
  }

  // Opens the real friend picker beside the dialog, as the program does.
  void OpenPicker(QWidget* beside)
  {
    // Kept so a test can check which window asked for the picker.
    pickerOpenedBeside.push_back(beside);
    // With the dialog as its parent, the picker is freed with the dialog; WA_DeleteOnClose frees
    // it sooner if it is closed by itself.
    picker = new TfrmSelectFriend(friendContext, heads, beside, beside);
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker->show();
  }

  // Read gives an empty result for packets of other kinds, so only the member commands are kept,
  // in the order they were sent.
  std::vector<TCmdCrowdMember> MemberCommands() const
  {
    std::vector<TCmdCrowdMember> out;
    for (const QByteArray& p : sent)
      if (auto c = TCmdCrowdMember::Read(p))
        out.push_back(*c);
    return out;
  }

  TUserManage users;
  TCrowdManage crowds;
  TUserRec own;
  // chat is built from crowds and own, which are declared above it and so already exist when it is
  // constructed.
  TCrowdChat chat{crowds, own};
  TWindowHandles handles;
  std::vector<QByteArray> sent;
  std::vector<QString> told;
  std::vector<QWidget*> pickerOpenedBeside;
  TUserFriendManage friends;
  TUserGroup groups;
  THeadImages heads{QString()};
  TFriendContext friendContext = FriendContext();
  TfrmSelectFriend* picker = nullptr;  // a child of the dialog that opened it
  // Messages that would go to a message box land in told, so the tests can compare their text.
  TCrowdContext ctx{chat,    crowds,
                    users,   own,
                    handles, [this](QWidget* beside) { OpenPicker(beside); },
                    {},      [this](QWidget*, const QString& text) { told.push_back(text); }};
};

TEST_F(CrowdDialogsTest, CreationRefusesAnEmptyNameThenWaitsForTheNewNumber)
{
  auto* dialog = new TfrmCrowd_Create(ctx);
  dialog->show();
  // The name is still empty, so Next only tells the user and sends nothing.
  dialog->Next();
  EXPECT_EQ(told, std::vector<QString>{QStringLiteral("没有填写群落名称！")});
  EXPECT_TRUE(sent.empty());

  dialog->NameEdit()->setText(QStringLiteral("新群"));
  dialog->DescriptionEdit()->setPlainText(QStringLiteral("简介"));
  dialog->Next();
  ASSERT_EQ(sent.size(), 1u);
  const auto cmd = TCmdCreateCrowd::Read(sent[0]);
  ASSERT_TRUE(cmd);
  // The command carries a handle that leads back to the dialog, which is how the answer finds its
  // way there.
  EXPECT_EQ(handles.Find(cmd->Window), dialog);
  EXPECT_EQ(cmd->CrowdName, QStringLiteral("新群"));
  EXPECT_EQ(cmd->Description, QStringLiteral("简介"));
  // Both buttons stay disabled and the wait notice stays up until the server's number arrives.
  EXPECT_FALSE(dialog->NextButton()->isEnabled());
  EXPECT_FALSE(dialog->CancelButton()->isEnabled());
  EXPECT_TRUE(dialog->WaitNotice()->isVisible());

  // The answer is routed through the handle the command carried, as the contacts code routes it;
  // it moves the dialog to its second page.
  Deliver<WmCrowdCreated>(handles.Find(cmd->Window), TCrowdNo(500002));
  EXPECT_EQ(dialog->Page(), 2);
  EXPECT_EQ(dialog->NewNumber()->text(), QStringLiteral("500002"));
  EXPECT_TRUE(dialog->NextButton()->isHidden());
  EXPECT_EQ(dialog->CancelButton()->text(), QStringLiteral("完成"));
  EXPECT_TRUE(dialog->CancelButton()->isEnabled());
  dialog->close();
}

TEST_F(CrowdDialogsTest, SettingsListOwnerFirstAndButtonsFollowTheSelectedRow)
{
  auto* dialog = new TfrmCrowd_Set(ctx, kCrowd);
  dialog->show();
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("群设置-同学会"));
  EXPECT_EQ(dialog->Rows(), (std::vector<TUserNo>{kOwner, kAdmin, kMember}));
  EXPECT_FALSE(dialog->NameEdit()->isReadOnly());

  // The owner's row can have members added beside it, but it can be neither removed nor made an
  // administrator.
  dialog->SelectRow(kOwner);
  EXPECT_TRUE(dialog->AddButton()->isEnabled());
  EXPECT_FALSE(dialog->RemoveButton()->isEnabled());
  EXPECT_FALSE(dialog->SetAdminButton()->isEnabled());
  // An ordinary member can be removed or made an administrator, but not unset, since he is not
  // one.
  dialog->SelectRow(kMember);
  EXPECT_TRUE(dialog->RemoveButton()->isEnabled());
  EXPECT_TRUE(dialog->SetAdminButton()->isEnabled());
  EXPECT_FALSE(dialog->UnsetAdminButton()->isEnabled());
  dialog->close();
}

TEST_F(CrowdDialogsTest, AdministratorsAreSetThroughTheServerAndTheListSettles)
{
  auto* dialog = new TfrmCrowd_Set(ctx, kCrowd);
  dialog->show();
  dialog->SelectRow(kAdmin);
  // Asking for what is already so only tells the user; sent stays empty through both calls.
  dialog->SetAdmin();
  EXPECT_EQ(told.back(), QStringLiteral("该用户已经是管理员!"));
  dialog->SelectRow(kMember);
  dialog->UnsetAdmin();
  EXPECT_EQ(told.back(), QStringLiteral("该用户不是此群管理员!"));
  EXPECT_TRUE(sent.empty());

  dialog->SetAdmin();
  ASSERT_EQ(MemberCommands().size(), 1u);
  const TCmdCrowdMember cmd = MemberCommands()[0];
  EXPECT_EQ(cmd.Code, TCmdCode::CmdAddCrowdAdmin);
  EXPECT_EQ(cmd.Member, kMember);
  EXPECT_EQ(handles.Find(cmd.Window), dialog);

  // The contacts code has applied the answer before it posts 1527.
  ASSERT_EQ(crowds.Find(kCrowd)->AddAdmin(kMember), 0);
  // A result of 0 counts as success; kMember is now an administrator too, and the row order does
  // not change.
  Deliver<WmCrowdAdminAdded>(dialog, 0, kMember);
  EXPECT_EQ(told.back(), QStringLiteral("设置管理员成功!"));
  EXPECT_EQ(dialog->Rows(), (std::vector<TUserNo>{kOwner, kAdmin, kMember}));

  // A nonzero result tells of the failure and names the user by number.
  Deliver<WmCrowdAdminRemoved>(dialog, -1, kAdmin);
  EXPECT_EQ(told.back(), QStringLiteral("取消用户 10002 管理员权限失败!"));
  dialog->close();
}

TEST_F(CrowdDialogsTest, OkSendsOnlyWhatChangedAndPickedFriendsBecomeMembers)
{
  auto* dialog = new TfrmCrowd_Set(ctx, kCrowd);
  dialog->show();
  // With nothing changed, Ok sends nothing.
  dialog->Ok();
  EXPECT_TRUE(sent.empty());

  dialog->AddButton()->click();
  ASSERT_EQ(pickerOpenedBeside, std::vector<QWidget*>{dialog});
  ASSERT_NE(picker, nullptr);
  ASSERT_TRUE(TickPickerFriend(picker->Tree(), kFriend.value));
  // Ticking someone who is already a member adds no second row, so only kFriend is appended.
  ASSERT_TRUE(TickPickerFriend(picker->Tree(), kMember.value));  // already a member
  QCoreApplication::processEvents();
  EXPECT_EQ(dialog->Rows(), (std::vector<TUserNo>{kOwner, kAdmin, kMember, kFriend}));
  dialog->NameEdit()->setText(QStringLiteral("新名字"));
  // setText does not emit textEdited, so the signal is emitted by hand, the way the dialog learns
  // that the name changed.
  emit dialog->NameEdit()->textEdited(QStringLiteral("新名字"));
  dialog->Ok();
  // The crowd's new record goes first, then one add command for kFriend only, not for kMember.
  ASSERT_EQ(sent.size(), 2u);
  const auto modify = TCmdModifyCrowd::Read(sent[0]);
  ASSERT_TRUE(modify);
  EXPECT_EQ(modify->CrowdName, QStringLiteral("新名字"));
  ASSERT_EQ(MemberCommands().size(), 1u);
  EXPECT_EQ(MemberCommands()[0].Code, TCmdCode::CmdAddCrowdUser);
  EXPECT_EQ(MemberCommands()[0].Member, kFriend);

  // The success answer renames the stored crowd and leaves the dialog with nothing pending.
  Deliver<WmCrowdModified>(dialog, 0);
  EXPECT_EQ(told.back(), QStringLiteral("修改群资料成功!"));
  EXPECT_EQ(crowds.Find(kCrowd)->CrowdName, QStringLiteral("新名字"));
  EXPECT_FALSE(dialog->Changed());

  // An un-pick takes back only a row added here.
  ASSERT_TRUE(TickPickerFriend(picker->Tree(), kFriend.value, false));
  // kMember was a member before the dialog opened, so unticking him keeps his row.
  ASSERT_TRUE(TickPickerFriend(picker->Tree(), kMember.value, false));
  QCoreApplication::processEvents();
  EXPECT_EQ(dialog->Rows(), (std::vector<TUserNo>{kOwner, kAdmin, kMember}));
  dialog->close();
}

TEST_F(CrowdDialogsTest, OrdinaryMembersCanOnlyLookAndUnknownCrowdsCloseAtOnce)
{
  // Set before the dialog is built, so it opens as seen by an ordinary member.
  own.UserID = kMember;
  auto* dialog = new TfrmCrowd_Set(ctx, kCrowd);
  dialog->show();
  EXPECT_TRUE(dialog->NameEdit()->isReadOnly());
  EXPECT_TRUE(dialog->DescriptionEdit()->isReadOnly());
  for (TUserNo row : {kOwner, kAdmin, kMember}) {
    dialog->SelectRow(row);
    EXPECT_FALSE(dialog->AddButton()->isEnabled());
    EXPECT_FALSE(dialog->RemoveButton()->isEnabled());
    EXPECT_FALSE(dialog->SetAdminButton()->isEnabled());
    EXPECT_FALSE(dialog->UnsetAdminButton()->isEnabled());
  }
  dialog->close();

  // For a crowd that does not exist, the dialog closes itself; the forced deferred delete frees
  // it, and the QPointer then turns null.
  QPointer gone = new TfrmCrowd_Set(ctx, TCrowdNo{999});
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(gone.isNull());
}

}  // namespace

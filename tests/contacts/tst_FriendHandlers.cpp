// The friend handlers fed real packets through the dispatcher: answers reach the dialog waiting for their user
// only, a new friend is registered under the group its dialog chose, and the own record changes only when the
// server agrees.
#include "PackManage.h"
#include "uFriendHandlers.h"
#include "uMD5.h"
#include "uPackSession.h"

#include <gtest/gtest.h>

namespace {

// Stands in for an add-friend dialog: the handlers read target and group from it, and every answer
// is appended in arrival order, so a test can check both whether an answer came and how many
// times.
struct TAddDialog : TAddFriendTarget {
  TUserNo target;
  TGroupNo group;
  std::vector<bool> answers;
  TAddDialog(qint32 t, qint32 g) : target(t), group(g) {}
  TUserNo AddTarget() const override { return target; }
  TGroupNo ChosenGroup() const override { return group; }
  void AddFriendAnswered(bool added) override { answers.push_back(added); }
};

// Stands in for a validation dialog that waits for the answer about ValidateTarget; sent counts
// ValidateSent calls, so a value of 1 means exactly one matching answer arrived.
struct TValidateDialog : TSendValidateTarget {
  TUserNo target;
  int sent = 0;
  explicit TValidateDialog(qint32 t) : target(t) {}
  TUserNo ValidateTarget() const override { return target; }
  void ValidateSent() override { ++sent; }
};

// Records profile and password answers in arrival order, so {false, true} reads as one refusal
// followed by one success.
struct TSettings : TOwnProfileTarget {
  std::vector<bool> profile, password;
  void ProfileAnswered(bool saved) override { profile.push_back(saved); }
  void PasswordAnswered(bool changed) override { password.push_back(changed); }
};

class FriendHandlersTest : public ::testing::Test {
protected:
  // The handlers are built on users, friends and own, and the tests later change those members and
  // expect the handlers to see the changes.
  FriendHandlersTest() : handlers(users, friends, own)
  {
    own.UserID = TUserNo(10001);
    own.NickName = QStringLiteral("张三");
    own.UserPwd = QStringLiteral("old-pass");
    // Outgoing packets are collected in sent instead of going to a connection, so a test can read
    // back each command with its Read function, in send order.
    handlers.SetSend([this](const QByteArray& p) { sent.push_back(p); });
    // Handlers must be registered with the dispatcher before any Deliver call, or Dispatch would
    // have no handler for the answer kinds.
    handlers.RegisterHandlers(manage);
  }

  // The tests check effects right after Deliver returns, so they rely on Dispatch running the
  // matching handler before it returns.
  void Deliver(const QByteArray& packet) { manage.Dispatch(packet); }

  // Builds a serialized add-friend answer for one user. The nick is wrapped in markup so that a
  // test can check it is stripped to plain text when the friend is registered.
  static QByteArray Added(qint32 user, qint32 result = TAnsAddFriend::Added)
  {
    TAnsAddFriend a;
    a.Result = result;
    a.User = TUserNo(user);
    a.Friend.UserID = TUserNo(user);
    a.Friend.NickName = QStringLiteral("<b>李四</b>");
    a.Friend.Status = StatusOnline;
    return a.Write();
  }

  // These members are declared before handlers, and C++ constructs members in declaration order,
  // so all three exist before the handlers' constructor receives them.
  TUserManage users;
  TUserFriendManage friends;
  TUserRec own;
  TPackManage manage;
  TFriendHandlers handlers;
  std::vector<QByteArray> sent;
};

TEST_F(FriendHandlersTest, AddAnswerRegistersTheFriendUnderTheGroupOfItsOwnDialog)
{
  // Two dialogs wait at once: one for 10003 with group 0 and one for 10002 with group 5. An answer
  // for 10002 must reach only the second and file the friend under 5, not 0.
  TAddDialog other(10003, 0), mine(10002, 5);
  handlers.Add(&other);
  handlers.Add(&mine);
  int changed = 0;
  // Counts friendsChanged emissions; one registered friend must produce exactly one.
  QObject::connect(&handlers, &TFriendHandlers::friendsChanged, [&] { ++changed; });
  Deliver(Added(10002));
  EXPECT_TRUE(other.answers.empty());
  ASSERT_EQ(mine.answers, std::vector<bool>{true});
  const TUserRec* rec = friends.Find(TUserNo(10002));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->FriendGroupID, TGroupNo(5));
  // The stored nick is the answer's nick with its markup removed.
  EXPECT_EQ(rec->NickName, QStringLiteral("李四"));
  EXPECT_EQ(rec->Shake, 0);
  EXPECT_EQ(changed, 1);
  // Each dialog handed in by address is unregistered before it goes out of scope.
  handlers.Remove(&other);
  handlers.Remove(&mine);
}

TEST_F(FriendHandlersTest, AStrangerAddedAsFriendKeepsItsRecordAndMovesGroup)
{
  // The user already sits in both registries as a stranger, and IsFriend must still answer false,
  // so a stranger entry in the friend list does not count as a friend.
  TUserRec stranger;
  stranger.UserID = TUserNo(10002);
  stranger.FriendGroupID = StrangerGroupNo;
  TUserRec* rec = users.AddOrUpdate(stranger);
  friends.Add(rec);
  EXPECT_FALSE(handlers.IsFriend(TUserNo(10002)));
  // This dialog chose group -1. After the answer the same record object (pointer equality) must
  // have moved to DefaultGroupNo and now count as a friend.
  TAddDialog dialog(10002, -1);
  handlers.Add(&dialog);
  Deliver(Added(10002));
  EXPECT_EQ(friends.Find(TUserNo(10002)), rec);
  EXPECT_EQ(rec->FriendGroupID, DefaultGroupNo);
  EXPECT_TRUE(handlers.IsFriend(TUserNo(10002)));
  handlers.Remove(&dialog);
}

TEST_F(FriendHandlersTest, RefusedOtherAndUnmatchedAddAnswers)
{
  TAddDialog dialog(10002, 0);
  handlers.Add(&dialog);
  // NeedsValidation counts as a refusal: the dialog receives false and nothing is registered.
  Deliver(Added(10002, TAnsAddFriend::NeedsValidation));
  EXPECT_EQ(dialog.answers, std::vector<bool>{false});
  Deliver(Added(10002, 7));  // any other result: the dialog keeps waiting
  EXPECT_EQ(dialog.answers.size(), 1u);
  handlers.Remove(&dialog);
  Deliver(Added(10002));  // no dialog waits: nothing is registered
  EXPECT_EQ(friends.Find(TUserNo(10002)), nullptr);
  // The removed dialog gets no further answers.
  EXPECT_EQ(dialog.answers.size(), 1u);
}

TEST_F(FriendHandlersTest, ValidationAnswerReachesItsDialogOnly)
{
  // Both dialogs wait for a validation answer. The answer names 10003, so only b counts it.
  TValidateDialog a(10002), b(10003);
  handlers.Add(&a);
  handlers.Add(&b);
  TAnsSendValidate ans;
  ans.Target = TUserNo(10003);
  Deliver(ans.Write());
  EXPECT_EQ(a.sent, 0);
  EXPECT_EQ(b.sent, 1);
  handlers.Remove(&a);
  handlers.Remove(&b);
}

TEST_F(FriendHandlersTest, PasswordsChangeOnlyWhenTheServerAgrees)
{
  TSettings settings;
  // Password answers go to settings, and the save callback is counted; only an agreed change may
  // save the own profile.
  handlers.SetOwnProfile(&settings);
  int saved = 0;
  handlers.SetSaveOwnProfile([&] { ++saved; });
  TPasswordInput in;
  in.oldPwd = QStringLiteral("old-pass");
  in.newPwd = in.confirmPwd = QStringLiteral("new-pass-1");
  // PlanPasswordChange checks the input against own, and SendPasswordPlan sends the command and
  // leaves a change pending until an answer arrives.
  ASSERT_TRUE(handlers.SendPasswordPlan(PlanPasswordChange(in, own)));
  ASSERT_EQ(sent.size(), 1u);
  const auto cmd = TCmdModifyPwd::Read(sent[0]);
  ASSERT_TRUE(cmd);
  // The old password travels as the MD5 hex digest of the plain text, never as the plain text.
  EXPECT_EQ(cmd->OldPwd, MD5Hex(QByteArray("old-pass")));

  TAnsModifyPwd refused;
  refused.User = own.UserID;
  // Result 1 is a refusal: own keeps its password, nothing is saved, settings receives false and
  // the pending change is cleared.
  refused.Result = 1;
  Deliver(refused.Write());
  EXPECT_EQ(own.UserPwd, QStringLiteral("old-pass"));
  EXPECT_EQ(saved, 0);
  EXPECT_FALSE(handlers.PasswordPending());

  // The refusal cleared the pending change, so the plan must be sent again before an agreeing
  // answer can apply.
  ASSERT_TRUE(handlers.SendPasswordPlan(PlanPasswordChange(in, own)));
  TAnsModifyPwd other = refused;
  // Copying refused keeps its own user number; only this copy names user 999, and its success must
  // not touch own.
  other.User = TUserNo(999);
  other.Result = 0;
  Deliver(other.Write());  // not the own number: ignored
  EXPECT_EQ(own.UserPwd, QStringLiteral("old-pass"));
  TAnsModifyPwd done = refused;
  done.Result = 0;
  // Result 0 for the own number applies the plain new password that was kept with the pending
  // change, and saves once.
  Deliver(done.Write());
  EXPECT_EQ(own.UserPwd, QStringLiteral("new-pass-1"));
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(settings.password, (std::vector<bool>{false, true}));
  // Detaches the local settings object before it goes out of scope.
  handlers.SetOwnProfile(nullptr);
}

TEST_F(FriendHandlersTest, ProfileAnswerUpdatesOwnRecordAndItsRegistryCopy)
{
  TSettings settings;
  handlers.SetOwnProfile(&settings);
  // Puts a separate copy of own into the registry; the answer must update both the own record and
  // this copy.
  users.AddOrUpdate(own);
  // The score is set on own only, after the copy was made, so the check below shows a saved
  // profile does not carry the answer's score of 1 into own.
  own.UserScore = 77;
  TAnsModifyMyInfo ans;
  ans.User = own.UserID;
  // A refused save (result 1) must leave the own nick unchanged, even though the answer carries a
  // different one.
  ans.Result = 1;
  ans.Saved.NickName = QStringLiteral("refused");
  Deliver(ans.Write());
  EXPECT_EQ(own.NickName, QStringLiteral("张三"));
  ans.Result = 0;
  ans.Saved.UserID = own.UserID;
  // The saved nick comes back with markup, and it is stored as plain text in own and in the
  // registry copy.
  ans.Saved.NickName = QStringLiteral("<i>新张三</i>");
  ans.Saved.ValidateMode = 2;
  ans.Saved.UserScore = 1;
  Deliver(ans.Write());
  EXPECT_EQ(own.NickName, QStringLiteral("新张三"));
  EXPECT_EQ(own.ValidateMode, 2);
  EXPECT_EQ(own.UserScore, 77);  // a profile save never sets points
  EXPECT_EQ(users.Find(own.UserID)->NickName, QStringLiteral("新张三"));
  EXPECT_EQ(settings.profile, (std::vector<bool>{false, true}));
  handlers.SetOwnProfile(nullptr);
}

TEST_F(FriendHandlersTest, FriendNoticesPlayTheSoundAndTellWhetherTheUserIsAFriend)
{
  int sounds = 0;
  // Counts notice sounds: the two known kinds each play once, while the unknown kind plays nothing
  // and signals nothing.
  handlers.SetPlayNoticeSound([&] { ++sounds; });
  TUserRec rec;
  rec.UserID = TUserNo(10002);
  // 10002 becomes a friend, and 10009 stays unknown, so isFriend must be true for the first notice
  // and false for the second.
  friends.Add(users.AddOrUpdate(rec));
  struct TNotice {
    int kind;
    qint32 other;
    QString nick, message;
    bool isFriend;
  };
  std::vector<TNotice> notices;
  QObject::connect(&handlers, &TFriendHandlers::friendNotice,
                   [&](int kind, qint32 other, const QString& nick, const QString& message, bool isFriend) {
                     notices.push_back({kind, other, nick, message, isFriend});
                   });
  TCmdFriendNotify n;
  n.Kind = TCmdFriendNotify::KindAdded;
  n.Other = TUserNo(10002);
  n.NickName = QStringLiteral("李四");
  Deliver(n.Write());
  n.Kind = TCmdFriendNotify::KindRequest;
  n.Other = TUserNo(10009);
  // The request message carries a link tag, which the notice delivers stripped to its text "hi".
  n.Message = QStringLiteral("<a href=x>hi</a>");
  Deliver(n.Write());
  n.Kind = 9;  // unknown kind
  Deliver(n.Write());
  // Two notices out of three deliveries: the one with kind 9 was dropped.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(sounds, 2);
  EXPECT_EQ(notices[0].other, 10002);
  EXPECT_TRUE(notices[0].isFriend);
  EXPECT_EQ(notices[1].kind, TCmdFriendNotify::KindRequest);
  EXPECT_EQ(notices[1].message, QStringLiteral("hi"));
  EXPECT_FALSE(notices[1].isFriend);
}

TEST_F(FriendHandlersTest, RegistrationNoticeCarriesNumberPasswordAndNick)
{
  QStringList registered;
  QObject::connect(&handlers, &TFriendHandlers::registered,
                   [&](qint32 number, const QString& password, const QString& nick) {
                     registered << QString::number(number) << password << nick;
                   });
  // The registration notice is passed on as number, password and nick, in that order.
  Deliver(TCmdRegisterNotify{TUserNo(10009), QStringLiteral("abc12345"), QStringLiteral("新人")}.Write());
  EXPECT_EQ(registered, (QStringList{QStringLiteral("10009"), QStringLiteral("abc12345"), QStringLiteral("新人")}));
}

TEST_F(FriendHandlersTest, RequestsCarryTheOwnHeaderAndTheKindsFields)
{
  own.NetKey = 42;
  // An online search sends the page number (2 here) in PageOrUser and drops the typed text.
  handlers.SendFindUser(TCmdFindUser::KindOnline, 2, QStringLiteral("ignored"));
  // A nick search sends the own number in PageOrUser and the text trimmed of surrounding spaces,
  // so "  李 " goes out as "李".
  handlers.SendFindUser(TCmdFindUser::KindByNick, 0, QStringLiteral("  李 "));
  // false becomes the Rejected answer, sent with the requester and the own number.
  handlers.SendAnswerValidate(TUserNo(10009), false);
  ASSERT_EQ(sent.size(), 3u);
  const auto online = TCmdFindUser::Read(sent[0]);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->PageOrUser, 2);
  EXPECT_TRUE(online->Text.isEmpty());
  const auto byNick = TCmdFindUser::Read(sent[1]);
  ASSERT_TRUE(byNick);
  EXPECT_EQ(byNick->PageOrUser, own.UserID.value);
  EXPECT_EQ(byNick->Text, QStringLiteral("李"));
  const auto answer = TCmdAnswerValidate::Read(sent[2]);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Answer, TCmdAnswerValidate::Rejected);
  EXPECT_EQ(answer->Requester, TUserNo(10009));
  EXPECT_EQ(answer->Own, own.UserID);
}

}  // namespace

// The registries of users, friends, groups and crowds, and their load and save through the store.
#include "ChatIMData.h"
#include "UserFriendManage.h"
#include "UserGroup.h"
#include "uCrypt.h"
#include "uPackContacts.h"
#include "uUserManage_IM.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace {

// The signed-in user's number; the store tests open the store for it.
constexpr TUserNo kMe{10001};

// Builds a record with nick "user<id>", offline in DefaultGroupNo unless told otherwise.
TUserRec Rec(int32_t id, quint8 status = StatusOffline, TGroupNo group = DefaultGroupNo)
{
  TUserRec rec;
  rec.UserID = TUserNo{id};
  rec.NickName = QStringLiteral("user%1").arg(id);
  rec.Status = status;
  rec.FriendGroupID = group;
  return rec;
}

// --- groups --------------------------------------------------------------------------------------------------------

TEST(UserGroup, AddTakesTheNextFreeNumber)
{
  struct Case {
    std::vector<int32_t> existing;
    int32_t added;
    int32_t stored;
  };
  // A free number is kept as asked. A taken one becomes one past the highest existing number, but
  // never below 0. For example, {0, 5} adding 5 gives 6, unsorted {1, 0} adding 0 gives 2, and
  // {-1, -2, -3} adding -2 gives 0.
  const Case cases[] = {
      {{}, 0, 0},
      {{0}, 0, 1},
      {{0, 1, 2}, 1, 3},
      {{0, 5}, 5, 6},
      {{1, 0}, 0, 2},  // not in number order: still unique
      {{-1, -2, -3}, -2, 0},
      {{-1, -2, -3}, 7, 7},
  };
  for (const Case& c : cases) {
    TUserGroup groups;
    for (int32_t id : c.existing) {
      groups.Add({TGroupNo{id}, "g"});
    }
    TGroupRec* added = groups.Add({TGroupNo{c.added}, "new"});
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->GroupID.value, c.stored) << "adding " << c.added;
    // The added group is always the last one.
    EXPECT_EQ(groups.Get(groups.LastIndex()), added);
  }
}

TEST(UserGroup, NewGroupCandidateFollowsTheHighestNumber)
{
  struct Case {
    std::vector<int32_t> existing;
    int32_t candidate;
  };
  // The candidate follows the same rule as a taken number: {0, 4, 2} gives 5, {-1, 0} gives 1, and
  // an empty list or only negative numbers give 0.
  const Case cases[] = {{{}, 0}, {{-1, -2, -3}, 0}, {{0, 4, 2}, 5}, {{-1, 0}, 1}};
  for (const Case& c : cases) {
    TUserGroup groups;
    for (int32_t id : c.existing) {
      groups.Add({TGroupNo{id}, "g"});
    }
    const TGroupRec candidate = groups.NewGroupCandidate();
    EXPECT_EQ(candidate.GroupID.value, c.candidate);
    EXPECT_EQ(candidate.GroupName, QStringLiteral("新分组"));
  }
}

TEST(UserGroup, RenameCutsToThirtyAndDeleteAndGetReportAbsence)
{
  TUserGroup groups;
  groups.Add({DefaultGroupNo, "我的好友"});
  groups.Add({TGroupNo{0}, "同学"});
  const QString longName(35, QChar(0x540D));
  // A name of 35 characters is cut to its first 30.
  TGroupRec* renamed = groups.Rename(TGroupNo{0}, longName);
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->GroupName, longName.left(30));
  EXPECT_EQ(groups.Rename(TGroupNo{9}, "x"), nullptr);
  EXPECT_FALSE(groups.Delete(TGroupNo{9}));
  // Deleting one of two groups leaves LastIndex 0. Get returns null on either side of the range,
  // and after Clear LastIndex is -1.
  EXPECT_TRUE(groups.Delete(DefaultGroupNo));
  EXPECT_EQ(groups.LastIndex(), 0);
  EXPECT_EQ(groups.Get(1), nullptr);
  EXPECT_EQ(groups.Get(-1), nullptr);
  groups.Clear();
  EXPECT_EQ(groups.LastIndex(), -1);
}

// --- user registry -------------------------------------------------------------------------------------------------

TEST(UserManage, FindOrCreateMakesAPlaceholderOnce)
{
  TUserManage users;
  // A placeholder for an unknown number uses the number as its nick, UserType 1 and LoginState -3,
  // and is offline. A second call returns the same pointer without adding a record.
  TUserRec* rec = users.FindOrCreate(TUserNo{4321});
  ASSERT_NE(rec, nullptr);
  TUserRec expected;
  expected.UserID = TUserNo{4321};
  expected.NickName = "4321";
  expected.UserType = 1;
  expected.LoginState = -3;
  expected.Status = StatusOffline;
  expected.LoginStatus = StatusOffline;
  EXPECT_EQ(*rec, expected);
  EXPECT_EQ(users.FindOrCreate(TUserNo{4321}), rec);
  EXPECT_EQ(users.Count(), 1);
  EXPECT_EQ(users.IndexOfUser(TUserNo{4321}), 0);
  EXPECT_EQ(users.IndexOfUser(TUserNo{1}), -1);
  EXPECT_EQ(users.Find(TUserNo{1}), nullptr);
}

TEST(UserManage, AddOrUpdateKeepsTheSameRecordObject)
{
  TUserManage users;
  // The whole record is copied into the existing object, so pointers held elsewhere, such as in
  // the friend list, see the change.
  TUserRec* first = users.AddOrUpdate(Rec(7));
  TUserRec changed = Rec(7, StatusOnline);
  changed.NickName = "renamed";
  changed.Note = "note";
  TUserRec* second = users.AddOrUpdate(changed);
  EXPECT_EQ(first, second);
  EXPECT_EQ(*first, changed);
  EXPECT_EQ(users.Count(), 1);
  users.AddOrUpdate(Rec(8));
  EXPECT_EQ(users.IndexOfUser(TUserNo{8}), 1);  // insertion order
}

TEST(UserManage, FriendEntryReplacesTheWholeRecord)
{
  TUserManage users;
  TUserRec known = Rec(7);
  known.Note = "fetched earlier";
  known.UserMoney = 600000;
  TUserRec* rec = users.AddOrUpdate(known);
  // A friend entry replaces the record: fields it lacks are reset (Note empty, money 0), the nick
  // loses its markup, and LoginStatus follows Status.
  TFriendEntry entry;
  entry.UserID = TUserNo{7};
  entry.NickName = "<b>Tom</b>";
  entry.AliasName = "汤姆";
  entry.FriendGroupID = TGroupNo{2};
  entry.Status = StatusAway;
  EXPECT_EQ(users.AddOrUpdateFromEntry(entry), rec);
  EXPECT_EQ(rec->NickName, "Tom");
  EXPECT_EQ(rec->AliasName, QStringLiteral("汤姆"));
  EXPECT_EQ(rec->Status, StatusAway);
  EXPECT_EQ(rec->LoginStatus, StatusAway);
  EXPECT_EQ(rec->FriendGroupID, TGroupNo{2});
  EXPECT_TRUE(rec->Note.isEmpty());
  EXPECT_EQ(rec->UserMoney, 0);
}

TEST(UserManage, UserInfoOverwritesOnlyTheProfileFields)
{
  TUserRec rec = Rec(7, StatusOnline, TGroupNo{3});
  rec.AliasName = "alias";
  TUserRec info = Rec(7);
  info.NickName = "  <i>New</i>\r\nsecond line";
  info.Age = 20;
  info.Email = "a@b";
  info.ValidateMode = 2;
  info.FriendGroupID = TGroupNo{9};
  info.UserMoney = 5;
  // Only profile fields come from info. The nick is trimmed, stripped of markup and cut to its
  // first line, while alias, group and status stay as they were, and the money of 5 in info is not
  // copied.
  ApplyUserInfo(rec, info);
  EXPECT_EQ(rec.NickName, "New");
  EXPECT_EQ(rec.Age, 20);
  EXPECT_EQ(rec.Email, "a@b");
  EXPECT_EQ(rec.ValidateMode, 2);
  EXPECT_EQ(rec.AliasName, "alias");
  EXPECT_EQ(rec.FriendGroupID, TGroupNo{3});
  EXPECT_EQ(rec.Status, StatusOnline);
  EXPECT_EQ(rec.UserMoney, 0);
}

TEST(UserManage, RefreshCycleWalksTheRegistryThenPausesOneTick)
{
  TUserManage users;
  std::vector<int32_t> asked;
  users.OnRefreshUser = [&asked](TUserNo id) { asked.push_back(id.value); };
  // Before StartRefresh, ticks ask for nothing.
  users.RefreshTick();  // not started
  EXPECT_TRUE(asked.empty());
  users.StartRefresh();
  users.RefreshTick();  // empty registry: nothing, index stays 0
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(users.RefreshIndex(), 0);
  for (int id : {1, 2, 3}) {
    users.AddOrUpdate(Rec(id));
  }
  // With three users and six ticks, ticks 1 to 3 ask for 1, 2 and 3, tick 4 asks for nobody, and
  // ticks 5 and 6 start over with 1 and 2.
  for (int tick = 0; tick < 6; ++tick) {
    users.RefreshTick();
  }
  EXPECT_EQ(asked, (std::vector<int32_t>{1, 2, 3, 1, 2}));  // the fourth tick pauses
}

// --- friend list ---------------------------------------------------------------------------------------------------

TEST(FriendManage, AddFindRemove)
{
  TUserManage users;
  TUserFriendManage friends;
  TUserRec* a = users.AddOrUpdate(Rec(1));
  TUserRec* b = users.AddOrUpdate(Rec(2));
  // Adding the same record twice, or null, is refused.
  EXPECT_TRUE(friends.Add(a));
  EXPECT_FALSE(friends.Add(a));
  EXPECT_FALSE(friends.Add(nullptr));
  EXPECT_TRUE(friends.Add(b));
  EXPECT_EQ(friends.Find(TUserNo{2}), b);
  EXPECT_EQ(friends.Get(0), a);
  EXPECT_EQ(friends.Get(2), nullptr);
  EXPECT_EQ(friends.LastIndex(), 1);
  // Removing works once per number, and only takes the user off the friend list.
  EXPECT_TRUE(friends.Remove(TUserNo{1}));
  EXPECT_FALSE(friends.Remove(TUserNo{1}));
  EXPECT_EQ(users.Find(TUserNo{1}), a);  // removing a friend keeps the record
  friends.Clear();
  EXPECT_EQ(friends.LastIndex(), -1);
}

TEST(FriendManage, OnlineCountCountsOnlineAndAwayInTheGroup)
{
  TUserManage users;
  TUserFriendManage friends;
  const TGroupNo g{0};
  const TGroupNo other{1};
  struct Case {
    quint8 status;
    TGroupNo group;
  };
  // Only Online and Away count, per group: g holds one of each plus Hidden and Offline, so it
  // counts 2.
  const Case listed[] = {
      {StatusOnline, g}, {StatusAway, g}, {StatusHidden, g}, {StatusOffline, g}, {StatusOnline, other}};
  int id = 1;
  for (const Case& c : listed) {
    friends.Add(users.AddOrUpdate(Rec(id++, c.status, c.group)));
  }
  EXPECT_EQ(friends.OnlineCount(g), 2);
  EXPECT_EQ(friends.OnlineCount(other), 1);
  EXPECT_EQ(friends.OnlineCount(StrangerGroupNo), 0);

  // Moving a friend to another group moves its count.
  friends.Find(TUserNo{1})->FriendGroupID = other;
  EXPECT_EQ(friends.OnlineCount(g), 1);
  EXPECT_EQ(friends.OnlineCount(other), 2);

  friends.SetAllOffline();
  EXPECT_EQ(friends.OnlineCount(g), 0);
  EXPECT_EQ(friends.OnlineCount(other), 0);
}

TEST(FriendManage, StrangersAndBlacklist)
{
  TUserManage users;
  TUserFriendManage friends;
  // Known only from a crowd: a placeholder in the registry that is not a friend.
  TUserRec* member = users.FindOrCreate(TUserNo{50});  // known from a crowd only
  TUserRec blocked = Rec(60, StatusOnline, BlacklistGroupNo);
  friends.Add(users.AddOrUpdate(blocked));
  friends.Add(users.AddOrUpdate(Rec(70, StatusOnline, TGroupNo{0})));

  struct Case {
    int32_t sender;
    bool filed;
  };
  // Both an unknown sender (51) and a known non-friend (50) are filed as strangers. A blacklisted
  // user, a friend and the own number are not filed.
  const Case cases[] = {{50, true}, {51, true}, {60, false}, {70, false}, {kMe.value, false}};
  for (const Case& c : cases) {
    // A filed stranger is online, has its nick stripped of markup and is added to the friend list.
    TUserRec* rec = FileStranger(users, friends, TUserNo{c.sender}, "<b>陌生</b>人", kMe);
    EXPECT_EQ(rec != nullptr, c.filed) << c.sender;
    if (rec) {
      EXPECT_TRUE(IsStranger(*rec));
      EXPECT_EQ(rec->Status, StatusOnline);
      EXPECT_EQ(rec->NickName, QStringLiteral("陌生人"));
      EXPECT_EQ(friends.Find(TUserNo{c.sender}), rec);
    }
  }
  // Filing 50 reused its existing record instead of creating a new one.
  EXPECT_EQ(users.Find(TUserNo{50}), member);  // the crowd member's record became the stranger
  EXPECT_TRUE(IsBlacklisted(*friends.Find(TUserNo{60})));
  EXPECT_FALSE(IsStranger(*friends.Find(TUserNo{60})));
  EXPECT_EQ(friends.Find(kMe), nullptr);
}

TEST(FriendOrder, PlacementInsideAGroup)
{
  struct Case {
    std::vector<quint8> shown;
    quint8 status;
    int insert;
    int move;
  };
  // The same status and list can give different answers when adding a node and when moving one
  // already shown; for example, Online against {0, 0, 1, 3} inserts at 0 but moves to 2.
  const Case cases[] = {
      {{}, StatusOnline, 0, 0},         {{}, StatusOffline, 0, 0},          {{0, 0, 1, 3}, StatusOnline, 0, 2},
      {{0, 0, 1, 3}, StatusAway, 2, 3}, {{0, 0, 1, 3}, StatusHidden, 4, 4}, {{0, 0, 1, 3}, StatusOffline, 4, 4},
      {{0, 0}, StatusAway, 2, 2},       {{3, 3}, StatusAway, 0, 0},         {{1, 2, 3}, StatusOnline, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FriendInsertIndex(c.shown, c.status), c.insert) << int(c.status);
    EXPECT_EQ(FriendMoveIndex(c.shown, c.status), c.move) << int(c.status);
  }
}

TEST(FriendOrder, NodeTextAndGroupCaption)
{
  TUserRec rec = Rec(1);
  rec.NickName = "nick";
  // The alias is shown over the nick unless the second argument asks for the nick.
  EXPECT_EQ(FriendDisplayName(rec, false), "nick");
  rec.AliasName = "alias";
  EXPECT_EQ(FriendDisplayName(rec, false), "alias");
  EXPECT_EQ(FriendDisplayName(rec, true), "nick");
  // The caption shows online/total, and with a total of 0 it shows the name alone.
  EXPECT_EQ(GroupCaption("同学", 2, 5), QStringLiteral("同学(2/5)"));
  EXPECT_EQ(GroupCaption("同学", 0, 0), QStringLiteral("同学"));
}

TEST(Labels, StatusTypeAndDiamond)
{
  EXPECT_EQ(StatusLabel(StatusAway), QStringLiteral("(离开)"));
  EXPECT_EQ(StatusMenuCaption(StatusHidden), QStringLiteral("隐身"));
  EXPECT_EQ(UserTypeLabel(19), QStringLiteral("系统管理员"));
  EXPECT_EQ(UserTypeLabel(4), QStringLiteral(" "));
  // The thresholds run from -1 below 500000, to 0 from 500000, 1 from 2000000 and 2 from 5000000;
  // a negative amount also gives -1.
  const std::pair<qint32, int> diamonds[] = {{0, -1},      {499999, -1}, {500000, 0},  {1999999, 0},
                                             {2000000, 1}, {4999999, 1}, {5000000, 2}, {-1, -1}};
  for (const auto& [money, diamond] : diamonds) {
    EXPECT_EQ(DiamondOf(money), diamond) << money;
  }
  const TUserRec own = SignedOutOwnUser(TUserNo{5});
  EXPECT_EQ(own.LoginState, -3);
  EXPECT_EQ(own.Status, StatusOffline);
}

// --- crowds --------------------------------------------------------------------------------------------------------

class CrowdTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Each crowd member number is resolved to a users_ record, and numbers not yet known get a
    // placeholder.
    crowds_.OnResolveMember = [this](TUserNo id) { return users_.FindOrCreate(id); };
  }
  // The first member becomes owner, or 0 when there are no members; the name carries markup to
  // check stripping.
  TCrowdRec Record(int32_t id, std::vector<int32_t> members, std::vector<int32_t> admins = {})
  {
    TCrowdRec rec;
    rec.CrowdID = TCrowdNo{id};
    rec.Owner = TUserNo{members.empty() ? 0 : members.front()};
    rec.CrowdName = "<b>群</b>";
    rec.Description = "简介";
    for (int32_t m : members) {
      rec.Members.push_back(TUserNo{m});
    }
    for (int32_t a : admins) {
      rec.Admins.push_back(TUserNo{a});
    }
    return rec;
  }
  TUserManage users_;
  TCrowdManage crowds_;
};

TEST_F(CrowdTest, CreationResolvesEveryMemberToARegistryRecord)
{
  users_.AddOrUpdate(Rec(1));
  // Add returns 0 on success. Members 2 and 3 were unknown and become placeholders, so the
  // registry grows to 3.
  ASSERT_EQ(crowds_.Add(Record(900, {1, 2, 3}, {2})), 0);
  TCrowd* crowd = crowds_.Find(TCrowdNo{900});
  ASSERT_NE(crowd, nullptr);
  EXPECT_EQ(crowd->AdminLimit, 3);
  EXPECT_EQ(crowd->CrowdName, QStringLiteral("群"));
  EXPECT_EQ(crowd->Owner, TUserNo{1});
  EXPECT_EQ(crowd->UnreadCount, 0);
  EXPECT_EQ(crowd->BlinkState, 0);
  ASSERT_EQ(crowd->MemberCount(), 3);
  EXPECT_EQ(crowd->Member(0).second, users_.Find(TUserNo{1}));
  EXPECT_EQ(crowd->Member(2).second->NickName, "3");  // a placeholder until AnsUserInfo
  EXPECT_TRUE(crowd->IsAdmin(TUserNo{2}));
  EXPECT_EQ(users_.Count(), 3);
}

TEST_F(CrowdTest, ACrowdDeliveredAgainIsNotRefreshed)
{
  ASSERT_EQ(crowds_.Add(Record(900, {1, 2})), 0);
  TCrowdRec again = Record(900, {1, 2, 3});
  again.CrowdName = "renamed";
  // A crowd already known returns -2 and keeps its old members and name.
  EXPECT_EQ(crowds_.Add(again), -2);
  EXPECT_EQ(crowds_.Find(TCrowdNo{900})->MemberCount(), 2);
  EXPECT_EQ(crowds_.Find(TCrowdNo{900})->CrowdName, QStringLiteral("群"));
  EXPECT_EQ(crowds_.Count(), 1);
  EXPECT_EQ(crowds_.Find(TCrowdNo{901}), nullptr);
}

TEST_F(CrowdTest, ARecordWithFiveAdministratorsKeepsThemAll)
{
  // Five administrators from a record are all kept, although the AdminLimit seen earlier is 3, and
  // any further AddAdmin then returns -2.
  ASSERT_EQ(crowds_.Add(Record(900, {1, 2, 3, 4, 5, 6}, {2, 3, 4, 5, 6})), 0);
  TCrowd* crowd = crowds_.Find(TCrowdNo{900});
  EXPECT_EQ(crowd->Admins.size(), 5u);
  EXPECT_EQ(crowd->AddAdmin(TUserNo{1}), -2);
}

TEST_F(CrowdTest, MemberAndAdministratorResults)
{
  ASSERT_EQ(crowds_.Add(Record(900, {1, 2, 3, 4, 5})), 0);
  TCrowd& crowd = *crowds_.Find(TCrowdNo{900});
  struct Step {
    const char* what;
    std::function<int()> run;
    int result;
  };
  // The steps run in order on one crowd. Admins 2, 3 and 4 reach the limit of 3. Removing member 3
  // also drops it as admin, which frees room for 5, and the admins left are 4 and 5.
  const Step steps[] = {
      {"add member 6", [&] { return crowd.AddMember(users_.FindOrCreate(TUserNo{6})); }, 0},
      {"add member 6 again", [&] { return crowd.AddMember(users_.FindOrCreate(TUserNo{6})); }, -2},
      {"add no record", [&] { return crowd.AddMember(nullptr); }, -1},
      {"admin of a non-member", [&] { return crowd.AddAdmin(TUserNo{77}); }, -1},
      {"admin 2", [&] { return crowd.AddAdmin(TUserNo{2}); }, 0},
      {"admin 3", [&] { return crowd.AddAdmin(TUserNo{3}); }, 0},
      {"admin 4", [&] { return crowd.AddAdmin(TUserNo{4}); }, 0},
      {"fourth admin, a member", [&] { return crowd.AddAdmin(TUserNo{5}); }, -2},
      {"fourth admin, not a member", [&] { return crowd.AddAdmin(TUserNo{77}); }, -2},
      {"remove a non-admin", [&] { return crowd.RemoveAdmin(TUserNo{5}); }, -1},
      {"remove admin member 3", [&] { return crowd.RemoveMember(TUserNo{3}); }, 0},
      {"3 is no admin now", [&] { return crowd.RemoveAdmin(TUserNo{3}); }, -1},
      {"room for admin 5", [&] { return crowd.AddAdmin(TUserNo{5}); }, 0},
      {"remove admin 2", [&] { return crowd.RemoveAdmin(TUserNo{2}); }, 0},
      {"remove a non-member", [&] { return crowd.RemoveMember(TUserNo{77}); }, -1},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.run(), step.result) << step.what;
  }
  EXPECT_EQ(crowd.Admins, (std::vector<TUserNo>{TUserNo{4}, TUserNo{5}}));
  EXPECT_EQ(crowd.MemberCount(), 5);
  EXPECT_TRUE(crowd.IsMember(TUserNo{2}));  // removing an administrator keeps the member
  // After adding 6 and removing 3 there are five members, at indexes 0 to 4, so index 5 gives
  // null.
  EXPECT_EQ(crowd.Member(5).second, nullptr);
}

// --- load and save through the store -------------------------------------------------------------------------------

class RegistryStoreTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The store is opened in a fresh temporary directory for kMe, and the shared OwnUser is marked
    // signed in (LoginState 0) so that saves go through.
    ASSERT_TRUE(store_.OpenStore(kMe));
    OwnUser = SignedOutOwnUser(kMe);
    OwnUser.LoginState = 0;
  }
  // OwnUser is shared state, so it is reset to signed out for whatever runs next.
  void TearDown() override { OwnUser = SignedOutOwnUser(); }
  // Declared before store_, so the directory exists when store_ is built from its path.
  QTemporaryDir dir_;
  TdatChatIM store_{dir_.path()};
};

TEST_F(RegistryStoreTest, FriendsComeBackOfflineAndRegistered)
{
  TUserManage users;
  TUserFriendManage friends;
  // The strangers and blacklisted entries are saved along with ordinary friends.
  friends.Add(users.AddOrUpdate(Rec(1, StatusOnline, TGroupNo{0})));
  friends.Add(users.AddOrUpdate(Rec(2, StatusAway, StrangerGroupNo)));
  friends.Add(users.AddOrUpdate(Rec(3, StatusOnline, BlacklistGroupNo)));
  ASSERT_TRUE(SaveFriends(store_, friends));

  TUserManage users2;
  TUserFriendManage friends2;
  // The second registries start with an online record 1 and an unrelated friend 99. Loading
  // replaces the friend list, reuses the record object for 1 and sets it offline.
  TUserRec* stale = users2.AddOrUpdate(Rec(1, StatusOnline));
  friends2.Add(users2.AddOrUpdate(Rec(99)));
  ASSERT_TRUE(LoadFriends(store_, users2, friends2));
  ASSERT_EQ(friends2.Count(), 3);
  EXPECT_EQ(friends2.Find(TUserNo{99}), nullptr);
  EXPECT_EQ(friends2.Get(0), stale);  // AddOrUpdate kept the record object
  EXPECT_EQ(friends2.Get(0)->Status, StatusOffline);
  EXPECT_EQ(friends2.Get(1)->FriendGroupID, StrangerGroupNo);
  EXPECT_EQ(friends2.Get(2)->FriendGroupID, BlacklistGroupNo);
}

TEST_F(RegistryStoreTest, NothingIsSavedWhileSignedOut)
{
  TUserManage users;
  TUserFriendManage friends;
  TUserGroup groups;
  friends.Add(users.AddOrUpdate(Rec(1)));
  groups.Add({TGroupNo{0}, "g"});
  ASSERT_TRUE(SaveFriends(store_, friends));
  ASSERT_TRUE(SaveFriendGroups(store_, groups));
  // A LoginState of -3 makes every save return false and leave the stored data as it was, so one
  // friend and one group can still be read.
  OwnUser.LoginState = -3;
  TUserFriendManage empty;
  EXPECT_FALSE(SaveFriends(store_, empty));
  EXPECT_FALSE(SaveFriendGroups(store_, TUserGroup{}));
  EXPECT_FALSE(SaveMyInfo(store_, OwnUser, true));
  EXPECT_EQ(store_.ReadFriends()->size(), 1u);
  EXPECT_EQ(store_.ReadFriendGroups()->size(), 1u);
}

TEST_F(RegistryStoreTest, GroupsLoadIntoAFreshListWithUniqueNumbers)
{
  // Loading clears the groups held before (5 is gone), and the second group numbered 1 gets the
  // next free number, 2.
  ASSERT_TRUE(store_.WriteFriendGroups({{DefaultGroupNo, "我的好友"}, {TGroupNo{1}, "a"}, {TGroupNo{1}, "b"}}));
  TUserGroup groups;
  groups.Add({TGroupNo{5}, "from before"});
  ASSERT_TRUE(LoadFriendGroups(store_, groups));
  ASSERT_EQ(groups.Count(), 3);
  EXPECT_EQ(groups.Get(0)->GroupID, DefaultGroupNo);
  EXPECT_EQ(groups.Get(2)->GroupID, TGroupNo{2});
  EXPECT_EQ(groups.Get(2)->GroupName, "b");
}

TEST_F(RegistryStoreTest, RememberedPasswordIsStoredEncryptedAndOnlyWhenAsked)
{
  struct Case {
    const char* password;
    bool remember;
    bool loaded;
  };
  // Only a non-empty password saved with remember set can be loaded back; an empty password loads
  // nothing even when remember is set.
  const Case cases[] = {{"s3cret密码", true, true}, {"s3cret", false, false}, {"", true, false}};
  for (const Case& c : cases) {
    OwnUser.UserPwd = QString::fromUtf8(c.password);
    ASSERT_TRUE(SaveMyInfo(store_, OwnUser, c.remember));
    QString stored;
    ASSERT_TRUE(store_.ReadMyInfo(&stored).has_value());
    if (!OwnUser.UserPwd.isEmpty()) {
      // The stored text must not contain the plain password.
      EXPECT_FALSE(stored.contains(OwnUser.UserPwd)) << c.password;
    }
    TUserRec own = SignedOutOwnUser(kMe);
    EXPECT_EQ(LoadSavedPassword(dir_.path(), kMe, own), c.loaded) << c.password;
    EXPECT_EQ(own.UserPwd, c.loaded ? QString::fromUtf8(c.password) : QString()) << c.password;
  }
  TUserRec other = SignedOutOwnUser(TUserNo{555});
  // Loading for a number with nothing saved returns false.
  EXPECT_FALSE(LoadSavedPassword(dir_.path(), TUserNo{555}, other));
}

}  // namespace

// The registries' inbound handlers, fed packets built with the protocol writers through the real dispatcher.
#include "PackManage.h"
#include "uContactHandlers.h"
#include "uPackContacts.h"
#include "uPackMessages.h"
#include "uPackSession.h"
#include "uSession.h"
#include "zavDebug.h"
#include "zavWindowMessageDefs.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <mutex>
#include <string>
#include <vector>

namespace {

// Creates the QCoreApplication once, or reuses one that already exists. argc and argv are static
// because Qt keeps referring to them for as long as the application lives.
QCoreApplication* App()
{
  static int argc = 1;
  static char name[] = "tst_contacts_handlers";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return app;
}

// One recorded window message, with both parameters encoded as integers. The defaulted equality
// lets whole vectors of them be compared in EXPECT_EQ.
struct TPosted {
  int msg;
  qintptr wParam;
  qintptr lParam;
  friend bool operator==(const TPosted&, const TPosted&) = default;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print a TPosted in
// failure messages, as "msg(wParam, lParam)".
void PrintTo(const TPosted& p, std::ostream* os)
{
  *os << p.msg << "(" << p.wParam << ", " << p.lParam << ")";
}

// Stands for a window: records the window messages it receives, read through their definitions.
class TWindowSink : public QObject {
public:
  std::vector<TPosted> got;

protected:
  // Events that are not window messages go on to QObject::event. Otherwise the known definitions
  // are tried in turn, and the short-circuiting || stops at the first whose Decode succeeds. A
  // message none of them decodes is still recorded, with zero parameters. Returning true marks
  // every window message as handled.
  bool event(QEvent* e) override
  {
    const TWindowMessageEvent* m = AsWindowMessage(e);
    if (!m)
      return QObject::event(e);
    const bool known = Record<WmUserInfo>(e) || Record<WmCrowdCreated>(e) || Record<WmCrowdModified>(e) ||
                       Record<WmCrowdAdminAdded>(e) || Record<WmCrowdAdminRemoved>(e) || Record<WmCrowdUserAdded>(e) ||
                       Record<WmCrowdUserRemoved>(e);
    if (!known)
      got.push_back({m->Msg(), 0, 0});
    return true;
  }

private:
  // Def::Decode yields an optional pair. When it decodes, both arguments are turned back into
  // integers through TWindowMessageParam, so tests compare plain numbers rather than typed
  // arguments. The return value tells event() whether to try the next definition.
  template <class Def>
  bool Record(const QEvent* e)
  {
    const auto args = Def::Decode(e);
    if (args)
      got.push_back({Def::Msg, TWindowMessageParam<typename Def::First>::Encode(args->first),
                     TWindowMessageParam<typename Def::Second>::Encode(args->second)});
    return args.has_value();
  }
};

// The debug-log lines that start with a prefix, written while it lives.
class TLogCapture {
public:
  // The observer lambda captures this, so lines written anywhere while the capture lives are
  // filtered here by prefix. The mutex guards lines_ between the callback and Lines().
  explicit TLogCapture(QString prefix) : prefix_(std::move(prefix))
  {
    handle_ = DebugAddObserver([this](TDebugLevel, const QString& text) {
      if (text.startsWith(prefix_)) {
        const std::lock_guard guard(lock_);
        lines_.push_back(text.toStdString());
      }
    });
  }
  // Removing the observer stops the callback from reaching this object after it is destroyed.
  ~TLogCapture() { DebugRemoveObserver(handle_); }
  // Returns a copy taken under the lock, so the caller's vector does not change under it.
  std::vector<std::string> Lines()
  {
    const std::lock_guard guard(lock_);
    return lines_;
  }

private:
  QString prefix_;
  int handle_ = 0;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// The fixture's window resolver maps only this token to crowdWindow; any other token, such as 0 or
// 12345, resolves to null.
constexpr qint32 kCrowdWindowToken = 0x4411;
// The signed-in user's number, put into own.UserID by the fixture.
constexpr TUserNo kOwn{10001};

// HeadID is always 3 and UserType always 1. The head appears as the fifth field of a user in
// State(), for example "30001/丙/0/-1/3/".
TFriendEntry Friend(qint32 id, const QString& nick, qint32 group, quint8 status)
{
  TFriendEntry e;
  e.UserID = TUserNo{id};
  e.NickName = nick;
  e.FriendGroupID = TGroupNo{group};
  e.Status = status;
  e.HeadID = 3;
  e.UserType = 1;
  return e;
}

// Serialises the answer with the protocol writer, so the packet goes through the same parsing as
// one from the network.
QByteArray FriendList(std::initializer_list<TFriendEntry> entries)
{
  TAnsFriendList ans;
  ans.Friends = QVector<TFriendEntry>(entries);
  return ans.Write();
}

QByteArray GroupList(std::initializer_list<TGroupEntry> entries)
{
  TAnsGroupList ans;
  ans.Groups = QVector<TGroupEntry>(entries);
  return ans.Write();
}

// Admins and members are moved into the crowd record. The description is fixed, so tests only vary
// the name, owner and lists.
QByteArray CrowdList(qint32 id, const QString& name, qint32 owner, QVector<TUserNo> admins, QVector<TUserNo> members)
{
  TAnsCrowdList ans;
  ans.Crowd.CrowdID = TCrowdNo{id};
  ans.Crowd.CrowdName = name;
  ans.Crowd.Description = QStringLiteral("简介");
  ans.Crowd.Owner = TUserNo{owner};
  ans.Crowd.Admins = std::move(admins);
  ans.Crowd.Members = std::move(members);
  return ans.Write();
}

// One answer layout serves several command codes. Window defaults to the token the resolver knows;
// the tests pass 12345 to stand for a closed window and 0 for no window.
QByteArray CrowdMember(TCmdCode code, qint32 crowd, qint32 member, qint32 result, qint32 window = kCrowdWindowToken)
{
  TAnsCrowdMember ans;
  ans.Code = code;
  ans.Window = window;
  ans.CrowdID = TCrowdNo{crowd};
  ans.Member = TUserNo{member};
  ans.Result = result;
  return ans.Write();
}

// The window token is fixed, so the created-crowd message always reaches crowdWindow.
QByteArray CreateCrowd(qint32 crowd, const QString& name)
{
  TAnsCreateCrowd ans;
  ans.Window = kCrowdWindowToken;
  ans.CrowdID = TCrowdNo{crowd};
  ans.CrowdName = name;
  ans.Description = QStringLiteral("新群简介");
  return ans.Write();
}

// Value is what the crowd window later receives as wParam, for example -1 in the unknown-crowd
// test.
QByteArray ModifyCrowd(qint32 value)
{
  TAnsModifyCrowd ans;
  ans.Window = kCrowdWindowToken;
  ans.Value = value;
  return ans.Write();
}

// A profile in which every field differs from what a friend-list entry gives.
TUserRec FullProfile(qint32 id)
{
  TUserRec r;
  r.UserID = TUserNo{id};
  // The nickname carries markup and a second line. The user-info test expects it stored as "新名":
  // tags removed and only the first line kept.
  r.NickName = QStringLiteral("<b>新</b>名\r\n第二行");
  r.AliasName = QStringLiteral("别名");
  r.HeadID = 9;
  r.Sex = 1;
  r.Age = 33;
  r.ExtraA = 5;
  r.UserMoney = 600000;
  r.UserType = 2;
  r.UserScore = 1234;
  r.UserLevel = 7;
  r.Country = QStringLiteral("中国");
  r.Province = QStringLiteral("浙江");
  r.Phone = QStringLiteral("0571");
  r.Mobile = QStringLiteral("139");
  r.Email = QStringLiteral("a@b.c");
  r.QQ = QStringLiteral("12345");
  r.Note = QStringLiteral("说明");
  r.ExtraB = 6;
  r.ExtraC = 7;
  r.ExtraD = 8;
  r.ExtraE = 9;
  r.ValidateMode = 1;
  r.LoginState = 5;
  r.FriendGroupID = TGroupNo{9};
  // Status, login status, group, addresses and ports are set here so the user-info test can check
  // they are not copied over the friend-list values.
  r.Status = StatusHidden;
  r.LoginStatus = StatusHidden;
  r.NetAddr = 0x0a000001;
  r.NetPort = 4000;
  r.AltAddr = 0x0a000002;
  r.AltPort = 4001;
  r.Shake = 1;
  r.ExtraF = 1;
  return r;
}

// Result 0 is the found case the tests use; the "not found" case passes 1. Param comes back to the
// main window as lParam, for example 0x55aa.
QByteArray UserInfo(qint32 result, qint32 param, const TUserRec& info)
{
  TAnsUserInfo ans;
  ans.Result = result;
  ans.Param = param;
  ans.User = info.UserID;
  ans.Info = info;
  return ans.Write();
}

class ContactHandlersTest : public ::testing::Test {
protected:
  // Members are initialised in declaration order, so own and the four registries exist before
  // handlers receives references to them. The dispatcher and window sinks are declared later but
  // are only used in the body, after every member is constructed.
  ContactHandlersTest() : handlers(users, friends, groups, crowds, own)
  {
    // Makes sure an application exists before any posted window message needs delivering.
    App();
    own.UserID = kOwn;
    own.NickName = QStringLiteral("我");
    own.NetAddr = 0x0100007f;
    own.NetPort = 5000;
    own.NetKey = 77;
    own.SessionID = TSessionId{4242};
    // Each outgoing packet is stored and also logged as "send" in events, so tests can check its
    // order against the change signals.
    handlers.SetSend([this](const QByteArray& packet) {
      sent.push_back(packet);
      events.push_back("send");
    });
    handlers.SetMainWindow(&mainWindow);
    // Lets the handlers turn a window token from an answer into a receiver; an unknown token gives
    // null.
    handlers.SetWindowResolver(
        [this](qint32 token) -> QObject* { return token == kCrowdWindowToken ? &crowdWindow : nullptr; });
    // Feed relies on this registration: without it, Dispatch would have no handler for the contact
    // answers.
    handlers.RegisterHandlers(manage);
    // Every change signal is logged as a string, with its crowd or user number where it has one,
    // so a single vector records the exact sequence.
    QObject::connect(&handlers, &TContactHandlers::groupsChanged, [this] { events.push_back("groups"); });
    QObject::connect(&handlers, &TContactHandlers::friendsChanged, [this] { events.push_back("friends"); });
    QObject::connect(&handlers, &TContactHandlers::crowdsChanged, [this] { events.push_back("crowds"); });
    QObject::connect(&handlers, &TContactHandlers::crowdChanged,
                     [this](qint32 c) { events.push_back("crowd " + std::to_string(c)); });
    QObject::connect(&handlers, &TContactHandlers::crowdLeft,
                     [this](qint32 c) { events.push_back("left " + std::to_string(c)); });
    QObject::connect(&handlers, &TContactHandlers::userInfoChanged,
                     [this](qint32 u) { events.push_back("info " + std::to_string(u)); });
  }

  // Dispatch runs the handler synchronously. Window messages are posted, so sendPostedEvents
  // delivers them before the caller inspects the sinks.
  TPackManage::TResult Feed(const QByteArray& packet)
  {
    const TPackManage::TResult result = manage.Dispatch(packet);
    QCoreApplication::sendPostedEvents();
    return result;
  }

  // Clears only what the handlers produced. The registries keep their contents, so a test can
  // snapshot State() first.
  void ForgetOutput()
  {
    sent.clear();
    events.clear();
    mainWindow.got.clear();
    crowdWindow.got.clear();
  }

  // Everything the registries hold, as text.
  std::string State() const
  {
    // Produces, for example, "users: 10002/我/0/0/0/ friends: 30001 groups: -1/B的好友 crowds:". Each
    // user is id/nick/status/group/head/note, each group is id/name, and each crowd is
    // id/name/owner followed by its admin and member numbers.
    QString s = QStringLiteral("users:");
    for (int i = 0; i < users.Count(); ++i) {
      const TUserRec* u = users.Get(i);
      s += QStringLiteral(" %1/%2/%3/%4/%5/%6")
               .arg(u->UserID.value)
               .arg(u->NickName)
               .arg(u->Status)
               .arg(u->FriendGroupID.value)
               .arg(u->HeadID)
               .arg(u->Note);
    }
    s += QStringLiteral(" friends:");
    for (int i = 0; i < friends.Count(); ++i)
      s += QStringLiteral(" %1").arg(friends.Get(i)->UserID.value);
    s += QStringLiteral(" groups:");
    for (int i = 0; i < groups.Count(); ++i)
      s += QStringLiteral(" %1/%2").arg(groups.Get(i)->GroupID.value).arg(groups.Get(i)->GroupName);
    s += QStringLiteral(" crowds:");
    for (int i = 0; i < crowds.Count(); ++i) {
      const TCrowd* c = crowds.Get(i);
      s += QStringLiteral(" %1/%2/%3 admins").arg(c->CrowdID.value).arg(c->CrowdName).arg(c->Owner.value);
      for (const TUserNo a : c->Admins)
        s += QStringLiteral(",%1").arg(a.value);
      s += QStringLiteral(" members");
      for (int m = 0; m < c->MemberCount(); ++m)
        s += QStringLiteral(",%1").arg(c->Member(m).first.value);
    }
    return s.toStdString();
  }

  // Returns an empty vector when the crowd is not registered, so an unknown crowd compares as
  // having no members.
  std::vector<qint32> Members(qint32 crowd) const
  {
    std::vector<qint32> out;
    if (const TCrowd* c = crowds.Find(TCrowdNo{crowd}))
      for (int m = 0; m < c->MemberCount(); ++m)
        out.push_back(c->Member(m).first.value);
    return out;
  }

  // Admins in stored order; empty for an unknown crowd.
  std::vector<qint32> Admins(qint32 crowd) const
  {
    std::vector<qint32> out;
    if (const TCrowd* c = crowds.Find(TCrowdNo{crowd}))
      for (const TUserNo a : c->Admins)
        out.push_back(a.value);
    return out;
  }

  // The signed-in user's record. Outgoing commands carry its header fields, which the group-list
  // test checks with HeadFieldsOf(own).
  TUserRec own;
  TUserManage users;
  TUserFriendManage friends;
  TUserGroup groups;
  TCrowdManage crowds;
  TContactHandlers handlers;
  TPackManage manage;
  TWindowSink mainWindow;
  TWindowSink crowdWindow;
  std::vector<QByteArray> sent;
  std::vector<std::string> events;
};

// ---- friend groups ---------------------------------------------------------------------------------------------

TEST_F(ContactHandlersTest, GroupListReplacesTheGroupsInAnswerOrderThenAsksForTheFriends)
{
  // A group the answer does not mention; the three asserts below show it is gone afterwards.
  groups.Add({TGroupNo{7}, QStringLiteral("旧分组")});

  // The order -1, 2, 0 is kept as sent rather than sorted by number.
  EXPECT_EQ(Feed(GroupList({{TGroupNo{-1}, QStringLiteral("我的好友")},
                            {TGroupNo{2}, QStringLiteral("同学")},
                            {TGroupNo{0}, QStringLiteral("同事")}})),
            TPackManage::TResult::Handled);

  ASSERT_EQ(groups.Count(), 3);
  EXPECT_EQ(*groups.Get(0), (TGroupRec{TGroupNo{-1}, QStringLiteral("我的好友")}));
  EXPECT_EQ(*groups.Get(1), (TGroupRec{TGroupNo{2}, QStringLiteral("同学")}));
  EXPECT_EQ(*groups.Get(2), (TGroupRec{TGroupNo{0}, QStringLiteral("同事")}));
  // The groups are in place before the friend list is asked for.
  EXPECT_EQ(events, (std::vector<std::string>{"groups", "send"}));
  ASSERT_EQ(sent.size(), 1u);
  // The friend-list request carries only a header, which must come from the own record.
  const TParseResult<TCmdHeadOnly> cmd = TCmdHeadOnly::Read(sent[0]);
  ASSERT_TRUE(cmd) << cmd.error().toStdString();
  EXPECT_EQ(cmd->Code, TCmdCode::CmdGetFriendList);
  EXPECT_EQ(cmd->Head, HeadFieldsOf(own));
}

TEST_F(ContactHandlersTest, EmptyGroupListEmptiesTheGroupsAndStillAsksForTheFriends)
{
  groups.Add({TGroupNo{7}, QStringLiteral("旧分组")});
  // Even with no groups left, the friend list is still requested once.
  Feed(GroupList({}));
  EXPECT_EQ(groups.Count(), 0);
  EXPECT_EQ(sent.size(), 1u);
}

// ---- friends ---------------------------------------------------------------------------------------------------

TEST_F(ContactHandlersTest, RepeatedFriendListRegistersEachFriendOnce)
{
  // Only two lines arrive over three answers, so a line is written only when a user first becomes
  // a friend.
  TLogCapture log(QStringLiteral("DoAnsFriendList"));
  // A crowd member known before the friend list keeps its record object when it becomes a friend.
  TUserRec* known = users.FindOrCreate(TUserNo{20002});
  const QByteArray first = FriendList(
      {Friend(20001, QStringLiteral("甲"), -1, StatusOnline), Friend(20002, QStringLiteral("乙"), 2, StatusOffline)});
  Feed(first);
  TUserRec* a = users.Find(TUserNo{20001});
  ASSERT_NE(a, nullptr);

  // The same answer again must add neither a user nor a friend.
  Feed(first);
  // This answer omits 20002, yet 20002 stays a friend; only 20001 is updated, in place.
  Feed(FriendList({Friend(20001, QStringLiteral("甲二"), -1, StatusAway)}));

  EXPECT_EQ(users.Count(), 2);
  ASSERT_EQ(friends.Count(), 2);
  EXPECT_EQ(friends.Get(0), a);
  EXPECT_EQ(friends.Get(1), known);
  EXPECT_EQ(users.Find(TUserNo{20001}), a);
  EXPECT_EQ(a->NickName, QStringLiteral("甲二"));
  EXPECT_EQ(a->Status, StatusAway);
  EXPECT_EQ(known->NickName, QStringLiteral("乙"));
  EXPECT_EQ(known->FriendGroupID, TGroupNo{2});
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"DoAnsFriendList20001", "DoAnsFriendList20002"}));
  // Each friend-list answer emits friendsChanged exactly once, even when nothing new was added.
  EXPECT_EQ(events, (std::vector<std::string>{"friends", "friends", "friends"}));
}

TEST_F(ContactHandlersTest, SessionEndSetsEveryFriendOffline)
{
  Feed(FriendList(
      {Friend(20001, QStringLiteral("甲"), -1, StatusOnline), Friend(20002, QStringLiteral("乙"), -1, StatusAway)}));
  TUserRec* stranger = users.FindOrCreate(TUserNo{20009});
  stranger->Status = StatusOnline;  // registered, not a friend
  TSession session;
  // Connects the session's signals to the handlers so that sessionReset can reach them.
  ConnectContactHandlers(session, handlers);
  events.clear();

  // Emitted directly; only users in the friend registry are set offline.
  emit session.sessionReset();

  EXPECT_EQ(users.Find(TUserNo{20001})->Status, StatusOffline);
  EXPECT_EQ(users.Find(TUserNo{20002})->Status, StatusOffline);
  EXPECT_EQ(stranger->Status, StatusOnline);
  EXPECT_EQ(events, (std::vector<std::string>{"friends"}));
}

// ---- user information ------------------------------------------------------------------------------------------

TEST_F(ContactHandlersTest, UserInfoUpdatesOnlyTheProfileFieldsAndTellsTheMainWindow)
{
  // Alias, net key, address, port and login state must survive the profile update, because the
  // expectation below starts from this record.
  TFriendEntry entry = Friend(20001, QStringLiteral("甲"), 2, StatusOnline);
  entry.AliasName = QStringLiteral("老甲");
  entry.NetKey = 99;
  entry.NetAddr = 0x0c000001;
  entry.NetPort = 6000;
  entry.LoginState = 1;
  Feed(FriendList({entry}));
  TUserRec* rec = users.Find(TUserNo{20001});
  // A copy, so the expectation is built from the values held before the update.
  const TUserRec before = *rec;
  ForgetOutput();

  // Param 0x55aa must come back unchanged as lParam of the main window's message.
  Feed(UserInfo(0, 0x55aa, FullProfile(20001)));

  const TUserRec info = FullProfile(20001);
  TUserRec expected = before;
  expected.NickName = QStringLiteral("新名");
  expected.HeadID = info.HeadID;
  expected.UserLevel = info.UserLevel;
  expected.UserScore = info.UserScore;
  expected.Sex = info.Sex;
  expected.Age = info.Age;
  expected.Note = info.Note;
  expected.Country = info.Country;
  expected.Province = info.Province;
  expected.Phone = info.Phone;
  expected.Mobile = info.Mobile;
  expected.Email = info.Email;
  expected.QQ = info.QQ;
  expected.ValidateMode = info.ValidateMode;
  // The update writes into the existing record rather than replacing it.
  EXPECT_EQ(users.Find(TUserNo{20001}), rec);
  EXPECT_EQ(*rec, expected);
  EXPECT_EQ(mainWindow.got, (std::vector<TPosted>{{WmUserInfo::Msg, 20001, 0x55aa}}));
  EXPECT_EQ(events, (std::vector<std::string>{"info 20001"}));
}

TEST_F(ContactHandlersTest, UserInfoWithoutAFoundRegisteredUserChangesNothing)
{
  struct TCase {
    const char* what;
    QByteArray packet;
  };
  // The first case is a not-found result for a friend; the second is a found result for a user who
  // was never registered. Both are handled yet leave everything unchanged.
  const TCase cases[] = {
      {"not found", UserInfo(1, 7, FullProfile(20001))},
      {"not registered", UserInfo(0, 7, FullProfile(30001))},
  };
  Feed(FriendList({Friend(20001, QStringLiteral("甲"), 2, StatusOnline)}));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = State();
    ForgetOutput();
    EXPECT_EQ(Feed(c.packet), TPackManage::TResult::Handled);
    EXPECT_EQ(State(), before);
    EXPECT_TRUE(mainWindow.got.empty());
    EXPECT_TRUE(events.empty());
  }
}

// ---- crowds ----------------------------------------------------------------------------------------------------

TEST_F(ContactHandlersTest, CrowdListRegistersTheCrowdOnceWithItsMembersResolved)
{
  Feed(FriendList({Friend(20001, QStringLiteral("甲"), -1, StatusOnline)}));
  events.clear();
  // Owner and admin 20001 is a friend; member 20002 is not known yet.
  Feed(CrowdList(500, QStringLiteral("同好"), 20001, {TUserNo{20001}}, {TUserNo{20001}, TUserNo{20002}}));
  ASSERT_EQ(crowds.Count(), 1);
  const TCrowd* crowd = crowds.Find(TCrowdNo{500});
  ASSERT_NE(crowd, nullptr);
  EXPECT_EQ(crowd->CrowdName, QStringLiteral("同好"));
  // Known: a rename reaches name and description, never the owner or the members.
  Feed(CrowdList(500, QStringLiteral("改名"), 20002, {}, {TUserNo{20003}}));
  ASSERT_EQ(crowds.Count(), 1);
  EXPECT_EQ(crowd->CrowdName, QStringLiteral("改名"));
  EXPECT_EQ(crowd->Owner, TUserNo{20001});
  EXPECT_EQ(Admins(500), (std::vector<qint32>{20001}));
  EXPECT_EQ(Members(500), (std::vector<qint32>{20001, 20002}));
  // A member who is a friend resolves to the friend's own record.
  EXPECT_EQ(crowd->Member(0).second, users.Find(TUserNo{20001}));
  // A member who is not a friend gets a placeholder named by the number.
  ASSERT_NE(crowd->Member(1).second, nullptr);
  EXPECT_EQ(crowd->Member(1).second, users.Find(TUserNo{20002}));
  EXPECT_EQ(crowd->Member(1).second->NickName, QStringLiteral("20002"));
  EXPECT_EQ(users.Find(TUserNo{20003}), nullptr);
  // registered (the unnamed member asked for by name), then renamed
  EXPECT_EQ(events, (std::vector<std::string>{"crowds", "send", "crowds"}));
}

// Members known by number alone are named: the own record from the own profile, the others asked from the server
// once, and the answer names them in the crowd (not "20002(20002)" in the member trees).
TEST_F(ContactHandlersTest, CrowdMembersKnownByNumberAloneAreAskedForByName)
{
  Feed(FriendList({Friend(20001, QStringLiteral("甲"), -1, StatusOnline)}));
  ForgetOutput();
  // The member list includes the signed-in user, whose name comes from own ("我") rather than from
  // a request.
  Feed(CrowdList(500, QStringLiteral("同好"), 20001, {}, {TUserNo{20001}, kOwn, TUserNo{20002}, TUserNo{20003}}));
  std::vector<qint32> asked;
  for (const QByteArray& packet : sent) {
    const auto ask = TCmdGetUserInfo::Read(packet);
    ASSERT_TRUE(ask);
    asked.push_back(ask->User.value);
  }
  EXPECT_EQ(asked, (std::vector<qint32>{20002, 20003}));  // not the friend, not oneself
  const TCrowd* crowd = crowds.Find(TCrowdNo{500});
  ASSERT_NE(crowd, nullptr);
  EXPECT_EQ(crowd->Member(1).second->NickName, QStringLiteral("我"));

  TUserRec named;
  named.UserID = TUserNo{20002};
  named.NickName = QStringLiteral("乙");
  // The profile answer renames the placeholder record that the crowd already points to.
  Feed(UserInfo(0, 0, named));
  EXPECT_EQ(crowd->Member(2).second->NickName, QStringLiteral("乙"));

  // The same crowd again (a rename, or the next sign-in's list) asks no more.
  sent.clear();
  Feed(CrowdList(500, QStringLiteral("改名"), 20001, {}, {}));
  // 20003 was already asked for in the first list, so naming it in another crowd sends nothing.
  Feed(CrowdList(501, QStringLiteral("二群"), 20001, {}, {TUserNo{20003}}));
  EXPECT_TRUE(sent.empty());
}

TEST_F(ContactHandlersTest, CreatedCrowdIsOwnedByTheSignedInUserAndTheAskingWindowIsTold)
{
  // The owner of a new crowd is the own number, and member 0 must resolve to this registered
  // record.
  users.AddOrUpdate(own);
  Feed(CreateCrowd(600, QStringLiteral("新群")));

  const TCrowd* crowd = crowds.Find(TCrowdNo{600});
  ASSERT_NE(crowd, nullptr);
  EXPECT_EQ(crowd->CrowdName, QStringLiteral("新群"));
  EXPECT_EQ(crowd->Description, QStringLiteral("新群简介"));
  EXPECT_EQ(crowd->Owner, kOwn);
  EXPECT_TRUE(crowd->Admins.empty());
  EXPECT_EQ(Members(600), (std::vector<qint32>{kOwn.value}));
  EXPECT_EQ(crowd->Member(0).second, users.Find(kOwn));
  // The created crowd's number arrives as wParam at the window named by the answer's token, not at
  // the main window.
  EXPECT_EQ(crowdWindow.got, (std::vector<TPosted>{{WmCrowdCreated::Msg, 600, 0}}));
  EXPECT_TRUE(mainWindow.got.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"crowds"}));
}

TEST_F(ContactHandlersTest, CrowdAnswersForAnUnknownCrowdStillTellTheAskingWindow)
{
  struct TCase {
    const char* what;
    QByteArray packet;
    TPosted posted;
  };
  // Crowd 999 is unknown. The result goes out as wParam and the member as lParam, and a modify
  // answer sends its value as wParam. The registries stay as they were and no signal is emitted.
  const TCase cases[] = {
      {"add admin", CrowdMember(TCmdCode::AnsAddCrowdAdmin, 999, 20001, 0), {WmCrowdAdminAdded::Msg, 0, 20001}},
      {"remove admin", CrowdMember(TCmdCode::AnsDelCrowdAdmin, 999, 20001, 0), {WmCrowdAdminRemoved::Msg, 0, 20001}},
      {"add member", CrowdMember(TCmdCode::AnsAddCrowdUser, 999, 20003, 0), {WmCrowdUserAdded::Msg, 0, 20003}},
      {"remove member", CrowdMember(TCmdCode::AnsDelCrowdUser, 999, 20003, 3), {WmCrowdUserRemoved::Msg, 3, 20003}},
      {"modify", ModifyCrowd(-1), {WmCrowdModified::Msg, -1, 0}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = State();
    ForgetOutput();
    EXPECT_EQ(Feed(c.packet), TPackManage::TResult::Handled);
    EXPECT_EQ(crowdWindow.got, (std::vector<TPosted>{c.posted}));
    EXPECT_TRUE(mainWindow.got.empty());
    EXPECT_EQ(State(), before);
    EXPECT_TRUE(events.empty());
  }
}

TEST_F(ContactHandlersTest, CrowdAnswersChangeAKnownCrowdOnlyWhenDone)
{
  struct TCase {
    const char* what;
    QByteArray packet;
    std::vector<qint32> admins;
    std::vector<qint32> members;
    TPosted posted;
  };
  using C = TCmdCode;
  // Each case starts from crowd 500, owned by 10001, with admin 20001 and members 10001, 20001 and
  // 20002. A nonzero result leaves both lists unchanged. Removing member 20001 also drops it from
  // the admins.
  const TCase cases[] = {
      {"admin added",
       CrowdMember(C::AnsAddCrowdAdmin, 500, 20002, 0),
       {20001, 20002},
       {10001, 20001, 20002},
       {WmCrowdAdminAdded::Msg, 0, 20002}},
      {"admin refused",
       CrowdMember(C::AnsAddCrowdAdmin, 500, 20002, 1),
       {20001},
       {10001, 20001, 20002},
       {WmCrowdAdminAdded::Msg, 1, 20002}},
      {"admin removed",
       CrowdMember(C::AnsDelCrowdAdmin, 500, 20001, 0),
       {},
       {10001, 20001, 20002},
       {WmCrowdAdminRemoved::Msg, 0, 20001}},
      {"member added",
       CrowdMember(C::AnsAddCrowdUser, 500, 20003, 0),
       {20001},
       {10001, 20001, 20002, 20003},
       {WmCrowdUserAdded::Msg, 0, 20003}},
      {"member refused",
       CrowdMember(C::AnsAddCrowdUser, 500, 20003, 2),
       {20001},
       {10001, 20001, 20002},
       {WmCrowdUserAdded::Msg, 2, 20003}},
      {"admin member removed",
       CrowdMember(C::AnsDelCrowdUser, 500, 20001, 0),
       {},
       {10001, 20002},
       {WmCrowdUserRemoved::Msg, 0, 20001}},
      {"removal refused",
       CrowdMember(C::AnsDelCrowdUser, 500, 20002, 1),
       {20001},
       {10001, 20001, 20002},
       {WmCrowdUserRemoved::Msg, 1, 20002}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The registries are rebuilt every round so that one case's changes cannot leak into the next.
    crowds.Clear();
    users.Clear();
    Feed(CrowdList(500, QStringLiteral("同好"), 10001, {TUserNo{20001}},
                   {TUserNo{10001}, TUserNo{20001}, TUserNo{20002}}));
    ForgetOutput();

    Feed(c.packet);

    EXPECT_EQ(Admins(500), c.admins);
    EXPECT_EQ(Members(500), c.members);
    EXPECT_EQ(crowdWindow.got, (std::vector<TPosted>{c.posted}));
    // crowdChanged fires only for result 0, the case that changed the crowd.
    const bool changed = c.posted.wParam == 0;
    EXPECT_EQ(events, changed ? std::vector<std::string>{"crowd 500"} : std::vector<std::string>{});
  }
  // A member added by the server resolves to a registry record.
  const TCrowd* crowd = crowds.Find(TCrowdNo{500});
  ASSERT_NE(crowd, nullptr);
  // 20003, added by the server's answer, must have a registry record rather than a null pointer.
  for (int m = 0; m < crowd->MemberCount(); ++m)
    EXPECT_EQ(crowd->Member(m).second, users.Find(crowd->Member(m).first));
}

TEST_F(ContactHandlersTest, AnswerForAClosedWindowStillChangesTheCrowd)
{
  Feed(CrowdList(500, QStringLiteral("同好"), 10001, {}, {TUserNo{10001}}));
  ForgetOutput();
  // Token 12345 resolves to no window, so no message is posted, yet the member is still added.
  Feed(CrowdMember(TCmdCode::AnsAddCrowdUser, 500, 20003, 0, /*window=*/12345));
  EXPECT_EQ(Members(500), (std::vector<qint32>{10001, 20003}));
  EXPECT_TRUE(crowdWindow.got.empty());
  EXPECT_TRUE(mainWindow.got.empty());
}

TEST_F(ContactHandlersTest, LeavingACrowdKeepsItRegistered)
{
  Feed(CrowdList(500, QStringLiteral("同好"), 20001, {}, {TUserNo{20001}, TUserNo{10001}}));
  const std::string before = State();
  ForgetOutput();

  // Window 0 resolves to nothing. A refused exit emits no crowdLeft signal.
  Feed(CrowdMember(TCmdCode::AnsExitCrowd, 500, 10001, 1, 0));  // refused
  EXPECT_TRUE(events.empty());
  Feed(CrowdMember(TCmdCode::AnsExitCrowd, 500, 10001, 0, 0));
  EXPECT_EQ(events, (std::vector<std::string>{"left 500"}));

  // Even after crowdLeft the crowd and its members stay exactly as before.
  EXPECT_EQ(State(), before);
  EXPECT_TRUE(crowdWindow.got.empty());
}

// ---- broken packets --------------------------------------------------------------------------------------------

TEST_F(ContactHandlersTest, CutOrLyingPacketsChangeNothing)
{
  Feed(GroupList({{TGroupNo{-1}, QStringLiteral("我的好友")}}));
  Feed(FriendList({Friend(20001, QStringLiteral("甲"), -1, StatusOnline)}));
  Feed(CrowdList(500, QStringLiteral("同好"), 10001, {TUserNo{20001}}, {TUserNo{10001}, TUserNo{20001}}));

  QByteArray lyingCount = GroupList({{TGroupNo{5}, QStringLiteral("甲")}, {TGroupNo{6}, QStringLiteral("乙")}});
  // Writes 3 at offset 22 of a two-group answer; as the variable name says, the stated count no
  // longer matches what the packet holds.
  lyingCount[22] = 3;
  QByteArray negativeCount = FriendList({Friend(20002, QStringLiteral("乙"), -1, StatusOnline)});
  // The four bytes from offset 22 become 0xff, which the variable name calls a negative count.
  negativeCount[22] = char(0xff);
  negativeCount[23] = char(0xff);
  negativeCount[24] = char(0xff);
  negativeCount[25] = char(0xff);

  const QByteArray whole[] = {
      GroupList({{TGroupNo{5}, QStringLiteral("甲")}}),
      FriendList({Friend(20002, QStringLiteral("乙"), -1, StatusOnline)}),
      UserInfo(0, 1, FullProfile(20001)),
      CrowdList(501, QStringLiteral("另一个"), 10001, {}, {TUserNo{10001}}),
      CreateCrowd(502, QStringLiteral("新群")),
      ModifyCrowd(0),
      CrowdMember(TCmdCode::AnsAddCrowdAdmin, 500, 20001, 0),
      CrowdMember(TCmdCode::AnsDelCrowdAdmin, 500, 20001, 0),
      CrowdMember(TCmdCode::AnsAddCrowdUser, 500, 20003, 0),
      CrowdMember(TCmdCode::AnsDelCrowdUser, 500, 20001, 0),
      CrowdMember(TCmdCode::AnsExitCrowd, 500, 10001, 0, 0),
  };
  std::vector<QByteArray> broken = {lyingCount, negativeCount};
  // Each whole answer yields two cut copies: one byte short, and only its first 20 bytes.
  for (const QByteArray& p : whole) {
    broken.push_back(p.left(p.size() - 1));
    broken.push_back(p.left(20));
  }

  const std::string before = State();
  for (const QByteArray& p : broken) {
    // When even the command code cannot be read, the trace shows 0.
    SCOPED_TRACE(testing::Message() << "code " << PeekCmdCode(p).value_or(0) << ", " << p.size() << " bytes");
    ForgetOutput();
    Feed(p);
    EXPECT_EQ(State(), before);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(mainWindow.got.empty());
    EXPECT_TRUE(crowdWindow.got.empty());
  }
}

// ---- change of account -----------------------------------------------------------------------------------------

TEST_F(ContactHandlersTest, ChangeOfAccountLeavesNothingOfThePreviousAccount)
{
  // The session must be connected before accountChanged is emitted, or the handlers never hear of
  // the switch.
  TSession session;
  ConnectContactHandlers(session, handlers);

  // Account A.
  users.AddOrUpdate(own);
  Feed(GroupList({{TGroupNo{-1}, QStringLiteral("A的好友")}, {TGroupNo{1}, QStringLiteral("A的同学")}}));
  Feed(FriendList(
      {Friend(20001, QStringLiteral("甲"), -1, StatusOnline), Friend(20002, QStringLiteral("乙"), 1, StatusOnline)}));
  Feed(UserInfo(0, 0, FullProfile(20001)));
  Feed(CrowdList(500, QStringLiteral("A的群"), 10001, {TUserNo{20001}}, {TUserNo{10001}, TUserNo{20005}}));
  ASSERT_GT(users.Count(), 0);
  ForgetOutput();

  // B signs in on the same client: the session announces the change before registering B's own record.
  emit session.accountChanged(kOwn.value, 10002);
  // Everything is emptied, including account A's own record, and one signal each is emitted for
  // groups, friends and crowds, in that order.
  EXPECT_EQ(State(), "users: friends: groups: crowds:");
  EXPECT_EQ(events, (std::vector<std::string>{"groups", "friends", "crowds"}));

  // B's own record is registered only after the clear, as the session does.
  own.UserID = TUserNo{10002};
  users.AddOrUpdate(own);
  Feed(GroupList({{TGroupNo{-1}, QStringLiteral("B的好友")}}));
  Feed(FriendList({Friend(30001, QStringLiteral("丙"), -1, StatusOnline)}));
  // A late answer about A's crowd finds nothing to change.
  Feed(CrowdMember(TCmdCode::AnsAddCrowdUser, 500, 20003, 0));

  // Only B's data is left, and the late answer about crowd 500 did not bring the crowd back.
  EXPECT_EQ(State(), "users: 10002/我/0/0/0/ 30001/丙/0/-1/3/ friends: 30001 groups: -1/B的好友 crowds:");
}

}  // namespace

// ---- rooms -----------------------------------------------------------------------------------------------------

TEST_F(ContactHandlersTest, RoomAnswersReachTheRoomTreeAsSent)
{
  // Each slot keeps the last vector delivered, so a missing signal leaves its vector empty.
  QVector<TRoomClassEntry> gotClasses;
  QVector<TRoomEntry> gotRooms, gotFavourites;
  QObject::connect(&handlers, &TContactHandlers::roomClassesArrived,
                   [&](const QVector<TRoomClassEntry>& c) { gotClasses = c; });
  QObject::connect(&handlers, &TContactHandlers::roomsArrived, [&](const QVector<TRoomEntry>& r) { gotRooms = r; });
  QObject::connect(&handlers, &TContactHandlers::favouriteRoomsArrived,
                   [&](const QVector<TRoomEntry>& r) { gotFavourites = r; });

  const QVector<TRoomClassEntry> classes{{QStringLiteral("1001"), QStringLiteral("聊天交友")},
                                         {QStringLiteral("1002"), QStringLiteral("音乐天地")}};
  const QVector<TRoomEntry> rooms{{QStringLiteral("1001"), 1, QStringLiteral("天南地北")},
                                  {QStringLiteral("1002"), 3, QStringLiteral("流行金曲")}};
  TAnsRoomClass classAnswer;
  classAnswer.Classes = classes;
  TAnsRoomList roomAnswer;
  roomAnswer.Rooms = rooms;
  TAnsRoomList favouriteAnswer;
  favouriteAnswer.Code = TCmdCode::AnsFavoriteRooms;
  favouriteAnswer.Rooms = {rooms[1]};  // a single favourite is sent as "last index 0"

  // Each of the three answers is accepted by the dispatcher, and its entries reach the slot
  // unchanged and in the order sent.
  EXPECT_EQ(Feed(classAnswer.Write()), TPackManage::TResult::Handled);
  EXPECT_EQ(Feed(roomAnswer.Write()), TPackManage::TResult::Handled);
  EXPECT_EQ(Feed(favouriteAnswer.Write()), TPackManage::TResult::Handled);
  EXPECT_EQ(gotClasses, classes);
  EXPECT_EQ(gotRooms, rooms);
  EXPECT_EQ(gotFavourites, QVector<TRoomEntry>{rooms[1]});

  // A cut answer is dropped without a signal.
  gotRooms.clear();
  // A packet cut to 40 bytes is still reported as Handled, but roomsArrived is not emitted, so
  // gotRooms stays empty.
  EXPECT_EQ(Feed(roomAnswer.Write().left(40)), TPackManage::TResult::Handled);
  EXPECT_TRUE(gotRooms.isEmpty());
}

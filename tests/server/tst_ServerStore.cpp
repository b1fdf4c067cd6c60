// The server's data layer on a real SQLCipher file in a temporary folder.
#include "zavServerStore.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace zav::server;

namespace {

// The store is handed an MD5 hex digest, never the password itself. The "digest short" and "digest
// not hex" cases below show that it expects 32 hex characters.
QByteArray Digest(const char* password)
{
  return Md5HexOf(password);
}

// Each test gets a fresh store in its own temporary folder. dir is declared before store, so the
// store is destroyed before the folder is removed.
class StoreTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(store.open(dir.path())) << store.errorText().toStdString(); }

  // Adds an account with the digest of "pw" and fails the test unless the result is Added. It
  // returns the number so callers can chain friends, groups and crowds onto it.
  TUserNo Add(qint32 number, const char* nick = "nick")
  {
    TAccount a;
    a.number = TUserNo(number);
    a.nick = nick;
    EXPECT_EQ(store.addAccount(a, Digest("pw"), 1), TServerStore::TAddResult::Added);
    return a.number;
  }

  // Closing the database and opening the folder again makes later checks read what was written to
  // the file, not state held in memory.
  void Reopen()
  {
    store.db().close();
    ASSERT_TRUE(store.open(dir.path())) << store.errorText().toStdString();
  }

  QTemporaryDir dir;
  TServerStore store;
};

}  // namespace

TEST(ServerDbMigration, EachStepRunsOnceAndInOrder)
{
  QTemporaryDir dir;
  TServerDb db;
  // The key is given as a raw-key literal, x' followed by 64 hex characters and a closing quote.
  // Each migration test uses its own file and key.
  ASSERT_TRUE(db.open(dir.filePath("m.db"), "x'" + QByteArray(64, 'a') + "'"));
  std::vector<int> ran;
  // Each step records that it ran. The schema version counts the steps applied.
  std::vector<TServerDb::TMigration> steps = {
      [&](TServerDb& d) {
        ran.push_back(1);
        return d.exec("CREATE TABLE t (a INTEGER)");
      },
      [&](TServerDb& d) {
        ran.push_back(2);
        return d.exec("ALTER TABLE t ADD COLUMN b BLOB");
      },
  };
  // Migrating with the first step alone sets version 1. The full list then runs only step 2, and
  // the third call runs nothing, so ran ends as {1, 2}.
  ASSERT_TRUE(db.migrate({steps[0]}));
  EXPECT_EQ(db.schemaVersion(), 1);
  ASSERT_TRUE(db.migrate(steps));
  ASSERT_TRUE(db.migrate(steps));
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(db.schemaVersion(), 2);
  // Writing both columns proves that the second step's ALTER really took effect.
  EXPECT_TRUE(db.exec("INSERT INTO t (a, b) VALUES (?, ?)", {qint64(1), QByteArray("x")}));
}

TEST(ServerDbMigration, FailedStepLeavesTheVersionAndTablesUnchanged)
{
  QTemporaryDir dir;
  TServerDb db;
  ASSERT_TRUE(db.open(dir.filePath("m.db"), "x'" + QByteArray(64, 'b') + "'"));
  std::vector<TServerDb::TMigration> steps = {
      [](TServerDb& d) { return d.exec("CREATE TABLE t (a INTEGER)") && d.exec("NOT SQL"); },
  };
  EXPECT_FALSE(db.migrate(steps));
  EXPECT_EQ(db.schemaVersion(), 0);
  // scalar returns its third argument when there is no value to read. Here count(*) always gives a
  // row, so 0 means the table is absent.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE name = 't'", {}, -1), 0);
}

TEST(ServerDbMigration, FileNewerThanTheProgramIsRefused)
{
  QTemporaryDir dir;
  TServerDb db;
  ASSERT_TRUE(db.open(dir.filePath("m.db"), "x'" + QByteArray(64, 'c') + "'"));
  // The schema version lives in user_version, as the earlier tests read it back through
  // schemaVersion. This test expects migrate to refuse a file whose version is 7.
  ASSERT_TRUE(db.exec("PRAGMA user_version = 7"));
  EXPECT_FALSE(db.migrate(TServerStore::Migrations()));
}

TEST(ServerDbMigration, EveryStoreStepAppliesToTheFileOfThePreviousStep)
{
  QTemporaryDir dir;
  const auto all = TServerStore::Migrations();
  // Every pass opens the same file, so step upTo runs on the file that step upTo - 1 left behind.
  // Every prefix of the store's migrations must apply and end at version upTo.
  for (size_t upTo = 1; upTo <= all.size(); ++upTo) {
    TServerDb db;
    ASSERT_TRUE(db.open(dir.filePath("s.db"), "x'" + QByteArray(64, 'd') + "'"));
    ASSERT_TRUE(db.migrate({all.begin(), all.begin() + static_cast<std::ptrdiff_t>(upTo)})) << upTo;
    EXPECT_EQ(db.schemaVersion(), static_cast<int>(upTo));
  }
}

TEST(ServerStoreFile, IsUnreadableWithAnotherKey)
{
  QTemporaryDir dir;
  {
    TServerStore store;
    ASSERT_TRUE(store.open(dir.path()));
  }
  TServerDb db;
  // Opening with a different key must fail. The raw bytes must not contain the plain SQLite header
  // text. The server.key file must not be readable by the group or by others.
  EXPECT_FALSE(db.open(dir.filePath("server.db"), "x'" + QByteArray(64, '0') + "'"));
  QFile plain(dir.filePath("server.db"));
  ASSERT_TRUE(plain.open(QIODevice::ReadOnly));
  EXPECT_FALSE(plain.readAll().contains("SQLite format"));
  EXPECT_EQ(QFile::permissions(dir.filePath("server.key")) & (QFile::ReadOther | QFile::ReadGroup), 0);
}

namespace {

// Describes the folder state before open, whether open succeeds, and the mode expected afterwards.
struct TFolderCase {
  const char* name;
  int existingMode;  // -1: the folder does not exist yet
  bool opens;
  int modeAfter;
};

// A new folder is created as 0700. Existing 0700 and 0755 folders are kept as they are. Group- or
// world-writable folders are refused and left with their mode unchanged.
const TFolderCase kFolderCases[] = {
    {"NewFolderIsTheOwnersAlone", -1, true, 0700},          {"OwnersFolderKeepsItsMode", 0700, true, 0700},
    {"SharedReadableFolderKeepsItsMode", 0755, true, 0755}, {"GroupWritableIsRefused", 0775, false, 0775},
    {"WorldWritableIsRefused", 0777, false, 0777},
};

class DataFolder : public ::testing::TestWithParam<TFolderCase> {};

// Rebuilds the octal mode from Qt's permission flags so it can be compared with chmod values. For
// example, the three owner flags alone give 0400 | 0200 | 0100 = 0700.
int ModeOf(const QString& path)
{
  const auto p = QFileInfo(path).permissions();
  return ((p & QFileDevice::ReadOwner) ? 0400 : 0) | ((p & QFileDevice::WriteOwner) ? 0200 : 0) |
         ((p & QFileDevice::ExeOwner) ? 0100 : 0) | ((p & QFileDevice::ReadGroup) ? 040 : 0) |
         ((p & QFileDevice::WriteGroup) ? 020 : 0) | ((p & QFileDevice::ExeGroup) ? 010 : 0) |
         ((p & QFileDevice::ReadOther) ? 04 : 0) | ((p & QFileDevice::WriteOther) ? 02 : 0) |
         ((p & QFileDevice::ExeOther) ? 01 : 0);
}

}  // namespace

TEST_P(DataFolder, OpensOnlyAFolderOthersCannotWrite)
{
  const TFolderCase& c = GetParam();
  QTemporaryDir parent;
  const QString path = parent.filePath(QStringLiteral("data"));
  // With -1 the folder is left absent, so open must create it.
  if (c.existingMode >= 0) {
    ASSERT_TRUE(QDir().mkpath(path));
    ASSERT_EQ(::chmod(path.toLocal8Bit().constData(), mode_t(c.existingMode)), 0);
  }
  TServerStore store;
  EXPECT_EQ(store.open(path), c.opens) << store.errorText().toStdString();
  EXPECT_EQ(ModeOf(path), c.modeAfter);
}

INSTANTIATE_TEST_SUITE_P(Modes, DataFolder, ::testing::ValuesIn(kFolderCases),
                         [](const ::testing::TestParamInfo<TFolderCase>& p) { return std::string(p.param.name); });

TEST_F(StoreTest, AddAccountValidatesItsInput)
{
  // 10001 is added first so that the "taken" case collides with it.
  Add(10001);
  struct Case {
    const char* name;
    qint32 number;
    QString nick;
    QByteArray digest;
    TServerStore::TAddResult expected;
  };
  // The rules shown are these: the number must be positive and must not be 1000. The nick must be
  // non-empty and at most 30 bytes, tested with one-byte characters only. The digest must be 32
  // hex characters. Each case that should succeed uses its own number, so no later case sees Taken
  // instead.
  const Case cases[] = {
      {"fresh", 10002, "n", Digest("a"), TServerStore::TAddResult::Added},
      {"taken", 10001, "n", Digest("a"), TServerStore::TAddResult::Taken},
      {"zero", 0, "n", Digest("a"), TServerStore::TAddResult::Invalid},
      {"negative", -5, "n", Digest("a"), TServerStore::TAddResult::Invalid},
      {"system number", 1000, "n", Digest("a"), TServerStore::TAddResult::Invalid},
      {"empty nick", 10003, "", Digest("a"), TServerStore::TAddResult::Invalid},
      {"nick of 31 bytes", 10004, QString(31, u'x'), Digest("a"), TServerStore::TAddResult::Invalid},
      {"nick of 30 bytes", 10005, QString(30, u'x'), Digest("a"), TServerStore::TAddResult::Added},
      {"digest not hex", 10006, "n", QByteArray(32, 'z'), TServerStore::TAddResult::Invalid},
      {"digest short", 10007, "n", Digest("a").left(31), TServerStore::TAddResult::Invalid},
  };
  for (const Case& c : cases) {
    TAccount a;
    a.number = TUserNo(c.number);
    a.nick = c.nick;
    EXPECT_EQ(store.addAccount(a, c.digest, 1), c.expected) << c.name;
  }
}

TEST_F(StoreTest, PasswordCheckAcceptsOnlyTheRightDigest)
{
  TAccount a;
  a.number = TUserNo(10001);
  a.nick = "n";
  ASSERT_EQ(store.addAccount(a, Digest("secret"), 2), TServerStore::TAddResult::Added);
  struct Case {
    const char* name;
    TUserNo user;
    QByteArray digest;
    bool expected;
  };
  // Only the stored user's exact digest passes, with hex letters in either case. A digest of a
  // different password, an empty string, the plain password and an unknown user are all refused.
  const Case cases[] = {
      {"right", TUserNo(10001), Digest("secret"), true},
      {"right in upper case", TUserNo(10001), Digest("secret").toUpper(), true},
      {"wrong", TUserNo(10001), Digest("Secret"), false},
      {"empty", TUserNo(10001), "", false},
      {"plain password", TUserNo(10001), "secret", false},
      {"unknown user", TUserNo(10002), Digest("secret"), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(store.checkPassword(c.user, c.digest), c.expected) << c.name;
}

TEST_F(StoreTest, NeitherPasswordNorDigestIsStored)
{
  TAccount a;
  a.number = TUserNo(10001);
  a.nick = "n";
  ASSERT_EQ(store.addAccount(a, Digest("secret"), 1), TServerStore::TAddResult::Added);
  bool found = false;
  // Every row is read through columns 0 to 29, both as bytes and as text. The check fails if the
  // plain password, the hex digest or the raw 16-byte digest appears anywhere.
  store.db().exec("SELECT * FROM accounts", {}, [&](const TSqlRow& r) {
    for (int c = 0; c < 30; ++c) {
      const QByteArray v = r.bytes(c) + r.text(c).toUtf8();
      found = found || v.contains(Digest("secret")) || v.contains("secret") ||
              v.contains(QByteArray::fromHex(Digest("secret")));
    }
  });
  EXPECT_FALSE(found);
}

TEST_F(StoreTest, DisabledAccountCannotSignIn)
{
  const TUserNo u = Add(10001);
  auto a = *store.account(u);
  // replaceAccount writes the whole record, including disabled. After that even the right digest
  // is refused.
  a.disabled = true;
  ASSERT_TRUE(store.replaceAccount(a));
  EXPECT_FALSE(store.checkPassword(u, Digest("pw")));
}

TEST_F(StoreTest, PasswordChangeReplacesTheVerifier)
{
  const TUserNo u = Add(10001);
  // After setPassword only the new digest passes. A value that is not a digest is refused.
  ASSERT_TRUE(store.setPassword(u, Digest("new"), 1));
  EXPECT_FALSE(store.checkPassword(u, Digest("pw")));
  EXPECT_TRUE(store.checkPassword(u, Digest("new")));
  EXPECT_FALSE(store.setPassword(u, "not a digest", 1));
}

TEST_F(StoreTest, ProfileUpdateTouchesOnlyEditableFields)
{
  // The stored record first gets money 500, user type 19 and ex password "ex". Score stays 0 from
  // when the account was added.
  const TUserNo u = Add(10001);
  TAccount before = *store.account(u);
  before.money = 500;
  before.userType = 19;
  before.exPwd = "ex";
  ASSERT_TRUE(store.replaceAccount(before));
  TAccount edit = before;
  edit.nick = "new nick";
  edit.note = "note";
  edit.validateMode = 2;
  edit.money = 999999;
  edit.userType = 1;
  edit.score = 77;
  edit.exPwd = "other";
  // updateProfile takes nick, note and validateMode from edit. Money, user type, score and ex
  // password keep their stored values even though edit changed them.
  ASSERT_TRUE(store.updateProfile(edit));
  const TAccount after = *store.account(u);
  EXPECT_EQ(after.nick, "new nick");
  EXPECT_EQ(after.note, "note");
  EXPECT_EQ(after.validateMode, 2);
  EXPECT_EQ(after.money, 500);
  EXPECT_EQ(after.userType, 19);
  EXPECT_EQ(after.score, 0);
  EXPECT_EQ(after.exPwd, "ex");
}

TEST_F(StoreTest, ChargeNeverTakesTheBalanceBelowZero)
{
  const TUserNo u = Add(10001);
  auto a = *store.account(u);
  a.money = 30;
  ASSERT_TRUE(store.replaceAccount(a));
  // The balance goes from 30 to 10. A second charge of 20 would go to -10, so it is refused and
  // changes nothing. A negative amount is refused as well, leaving 10.
  EXPECT_TRUE(store.charge(u, 20));
  EXPECT_FALSE(store.charge(u, 20));
  EXPECT_FALSE(store.charge(u, -5));
  EXPECT_EQ(store.account(u)->money, 10);
}

TEST_F(StoreTest, NickSearchMatchesBytesLiterally)
{
  Add(10001, "abc");
  Add(10002, "a%c");
  Add(10003, "xa_cx");
  struct Case {
    QString part;
    QList<qint32> expected;
  };
  // In SQL LIKE, % and _ are wildcards, but here they must match only themselves. So "a%" finds
  // only "a%c" and "_" finds only "xa_cx". An empty part finds nothing. Results are ordered by
  // number.
  const Case cases[] = {{"a%", {10002}}, {"_", {10003}}, {"a", {10001, 10002, 10003}}, {"", {}}, {"zz", {}}};
  for (const Case& c : cases) {
    QList<qint32> got;
    for (const TAccount& a : store.findByNick(c.part, 20))
      got << a.number.value;
    EXPECT_EQ(got, c.expected) << c.part.toStdString();
  }
  // The limit cuts the three matches for "a" down to the first two.
  EXPECT_EQ(store.findByNick("a", 2).size(), 2);
}

// The search reads candidates from an index; its answers must be those of reading every account.
TEST_F(StoreTest, NickSearchThroughTheIndexFindsWhatAFullScanFinds)
{
  // The nicks mix CJK text, repeated ASCII letters, case variants and an emoji that takes two
  // UTF-16 units. Some nicks contain others, such as 张, 张三 and 张三丰.
  const char* nicks[] = {"张三", "张三丰", "李四张", "王五", "abcab", "ab", "ba",     "aaa",
                         "a",    "Ab",     "x😀y",    "😀",    "三张",  "张", "用户12", "用户123"};
  qint32 number = 10001;
  for (const char* nick : nicks)
    Add(number++, nick);
  // Renamed, disabled and re-enabled accounts keep the index in step.
  auto renamed = *store.account(TUserNo(10004));
  // 10004 is "王五". After the rename only the updated entry can match "五张三". 10001 ("张三") is
  // disabled, and 10005 ("abcab") is replaced with "cab".
  renamed.nick = "王五张三";
  ASSERT_TRUE(store.updateProfile(renamed));
  auto disabled = *store.account(TUserNo(10001));
  disabled.disabled = true;
  ASSERT_TRUE(store.replaceAccount(disabled));
  auto replaced = *store.account(TUserNo(10005));
  replaced.nick = "cab";
  ASSERT_TRUE(store.replaceAccount(replaced));

  // This is the reference answer. It scans with instr, which is case-sensitive, skips disabled
  // accounts, orders by number and applies the same limit. An empty part gives nothing, as
  // findByNick does.
  const auto scan = [&](const QString& part, int limit) {
    QList<qint32> out;
    if (part.isEmpty())
      return out;
    store.db().exec("SELECT number FROM accounts WHERE instr(nick, ?) > 0 AND disabled = 0 ORDER BY number LIMIT ?",
                    {part, qint64(limit)}, [&](const TSqlRow& r) { out << qint32(r.integer(0)); });
    return out;
  };
  // The parts include some longer than any nick, parts differing only in case, and parts that
  // contain the emoji with its neighbours.
  const QString parts[] = {"张", "张三", "三张",  "张三丰", "五张三", "ab", "abc", "cab",
                           "a",  "aa",   "aaa",   "aaaa",   "b",      "A",  "Ab",  "😀",
                           "x😀", "😀y",   "用户1", "用户12", "户123",  "",   "zz",  "三丰x"};
  for (const QString& part : parts)
    for (const int limit : {1, 2, 200}) {
      QList<qint32> got;
      for (const TAccount& a : store.findByNick(part, limit))
        got << a.number.value;
      EXPECT_EQ(got, scan(part, limit)) << part.toStdString() << " limit " << limit;
    }
}

TEST(ServerStoreFile, AccountsFromBeforeTheNickIndexAreFound)
{
  QTemporaryDir dir;
  {
    TServerStore store;
    ASSERT_TRUE(store.open(dir.path()));
    TAccount a;
    a.number = TUserNo(10001);
    a.nick = "老用户";
    ASSERT_EQ(store.addAccount(a, Digest("pw"), 1), TServerStore::TAddResult::Added);
    // The file as the first schema left it: no index, no table of passed messages.
    ASSERT_TRUE(store.db().exec("DROP TABLE nick_grams"));
    ASSERT_TRUE(store.db().exec("DROP TABLE passed_messages"));
    ASSERT_TRUE(store.db().exec("PRAGMA user_version = 1"));
  }
  TServerStore store;
  ASSERT_TRUE(store.open(dir.path())) << store.errorText().toStdString();
  const auto found = store.findByNick("用户", 20);
  ASSERT_EQ(found.size(), 1);
  EXPECT_EQ(found.front().number, TUserNo(10001));
}

TEST(ServerStoreFile, AFileFromBeforeThePassedMessagesKeepsItsOfflineMessagesAndTakesPassedOnes)
{
  QTemporaryDir dir;
  const TUserNo receiver(10002);
  {
    TServerStore store;
    ASSERT_TRUE(store.open(dir.path()));
    // The file is set back to version 2 with a queued offline message. On reopen, the migration
    // must keep that message and create an empty passed-message table, so lastPassed is 0.
    ASSERT_TRUE(store.putOffline({0, receiver, TUserNo(10001), 1.5, "stored"}));
    ASSERT_TRUE(store.db().exec("DROP TABLE passed_messages"));
    ASSERT_TRUE(store.db().exec("PRAGMA user_version = 2"));
  }
  TServerStore store;
  ASSERT_TRUE(store.open(dir.path())) << store.errorText().toStdString();
  EXPECT_EQ(store.offlineCount(receiver), 1);
  EXPECT_EQ(store.lastPassed(receiver), 0);
  // putPassed returns an id that grows with each call.
  const qint64 first = store.putPassed(receiver, "one");
  const qint64 second = store.putPassed(receiver, "two");
  ASSERT_GT(second, first);
  EXPECT_EQ(store.lastPassed(receiver), second);
  // Bounded by 0 and first, only the first packet is returned. After it is deleted, the range up
  // to second still holds one packet. Another user's range is empty.
  const auto upToFirst = store.passedAfter(receiver, 0, first, 10);
  ASSERT_EQ(upToFirst.size(), 1);
  EXPECT_EQ(upToFirst.front().packet, QByteArray("one"));
  ASSERT_TRUE(store.deletePassed(first));
  EXPECT_EQ(store.passedAfter(receiver, 0, second, 10).size(), 1);
  EXPECT_TRUE(store.passedAfter(TUserNo(10001), 0, second, 10).isEmpty());
}

TEST_F(StoreTest, EveryAccountHasTheThreeFixedGroupsFirst)
{
  const TUserNo u = Add(10001);
  // groups lists the three fixed groups first, in the order default, stranger and blacklist, with
  // their fixed names. Added groups come after them.
  ASSERT_TRUE(store.addGroup(u, TGroupNo(0), "mine"));
  const auto groups = store.groups(u);
  ASSERT_EQ(groups.size(), 4);
  EXPECT_EQ(groups[0], (TGroup{kDefaultGroup, QStringLiteral("好友")}));
  EXPECT_EQ(groups[1], (TGroup{kStrangerGroup, QStringLiteral("陌生人")}));
  EXPECT_EQ(groups[2], (TGroup{kBlacklistGroup, QStringLiteral("黑名单")}));
  EXPECT_EQ(groups[3].number, TGroupNo(0));
}

TEST_F(StoreTest, GroupRules)
{
  const TUserNo u = Add(10001);
  // addGroup returns the number it actually used. Number 1 is taken, so the second group gets 2.
  // The default group can be renamed, but the stranger and blacklist groups cannot. Neither the
  // default nor the blacklist group can be deleted, and neither can a group that does not exist.
  EXPECT_EQ(store.addGroup(u, TGroupNo(1), "a"), TGroupNo(1));
  EXPECT_EQ(store.addGroup(u, TGroupNo(1), "b"), TGroupNo(2)) << "a taken number moves to the next free one";
  EXPECT_FALSE(store.addGroup(u, TGroupNo(-2), "c")) << "fixed numbers are never added";
  EXPECT_TRUE(store.renameGroup(u, kDefaultGroup, "default"));
  EXPECT_FALSE(store.renameGroup(u, kStrangerGroup, "x"));
  EXPECT_FALSE(store.renameGroup(u, kBlacklistGroup, "x"));
  EXPECT_FALSE(store.deleteGroup(u, kDefaultGroup));
  EXPECT_FALSE(store.deleteGroup(u, kBlacklistGroup));
  EXPECT_FALSE(store.deleteGroup(u, TGroupNo(9)));
}

TEST_F(StoreTest, DeletingAGroupMovesItsFriendsToTheDefaultGroup)
{
  const TUserNo u = Add(10001), f = Add(10002), g = Add(10003);
  ASSERT_TRUE(store.addGroup(u, TGroupNo(0), "mates"));
  ASSERT_TRUE(store.addFriend(u, f, TGroupNo(0)));
  ASSERT_TRUE(store.addFriend(u, g, kBlacklistGroup));
  // A friend in the deleted group goes to the default group. A friend in the blacklist is not
  // affected.
  ASSERT_TRUE(store.deleteGroup(u, TGroupNo(0)));
  EXPECT_EQ(store.friends(u), (QList<TFriend>{{f, kDefaultGroup}, {g, kBlacklistGroup}}));
}

TEST_F(StoreTest, FriendsAreDirectedAndWatchersFollowThem)
{
  const TUserNo a = Add(10001), b = Add(10002), c = Add(10003);
  // Friendship is directed: a adding c does not make a a friend of c. watchers(c) lists everyone
  // who added c, here a and then b. Adding oneself, an unknown account or an unknown group is
  // refused, and moveFriend works only on an existing friend.
  EXPECT_TRUE(store.addFriend(a, c, kDefaultGroup));
  EXPECT_TRUE(store.addFriend(b, c, kDefaultGroup));
  EXPECT_FALSE(store.addFriend(a, a, kDefaultGroup)) << "oneself";
  EXPECT_FALSE(store.addFriend(a, TUserNo(99999), kDefaultGroup)) << "no such account";
  EXPECT_FALSE(store.addFriend(a, b, TGroupNo(5))) << "no such group";
  EXPECT_EQ(store.watchers(c), (QList<TUserNo>{a, b}));
  EXPECT_TRUE(store.watchers(a).isEmpty());
  EXPECT_TRUE(store.moveFriend(a, c, kBlacklistGroup));
  EXPECT_FALSE(store.moveFriend(a, b, kDefaultGroup)) << "not a friend";
  EXPECT_EQ(store.friendGroup(a, c), kBlacklistGroup);
  EXPECT_TRUE(store.removeFriend(a, c));
  EXPECT_FALSE(store.removeFriend(a, c));
  EXPECT_EQ(store.watchers(c), (QList<TUserNo>{b}));
}

TEST_F(StoreTest, FriendRequestsGrantsAndNotices)
{
  const TUserNo a = Add(10001), b = Add(10002);
  // A request is stored for its direction from a to b, and the newer request replaces the older.
  // takeUndeliveredRequests gives it out once. takeRequest succeeds only with the arguments in the
  // order used when the request was put, and only once. Grants are likewise directed and
  // single-use. Notices come back in the order they were queued, not sorted by kind.
  ASSERT_TRUE(store.putRequest({a, b, "nick", "hello", 1.5}));
  ASSERT_TRUE(store.putRequest({a, b, "nick", "hello again", 2.5})) << "a newer request replaces the older";
  const auto pending = store.takeUndeliveredRequests(b);
  ASSERT_EQ(pending.size(), 1);
  EXPECT_EQ(pending[0].message, "hello again");
  EXPECT_TRUE(store.takeUndeliveredRequests(b).isEmpty()) << "shown once";
  EXPECT_FALSE(store.takeRequest(b, a)) << "only the request in that direction";
  EXPECT_TRUE(store.takeRequest(a, b));
  EXPECT_FALSE(store.takeRequest(a, b)) << "answered once";

  ASSERT_TRUE(store.addGrant(b, a));
  EXPECT_FALSE(store.takeGrant(a, b));
  EXPECT_TRUE(store.takeGrant(b, a));
  EXPECT_FALSE(store.takeGrant(b, a)) << "a grant is used once";

  ASSERT_TRUE(store.queueNotice({0, a, 2, b, "bn"}));
  ASSERT_TRUE(store.queueNotice({0, a, 1, b, "bn"}));
  const auto notices = store.takeNotices(a);
  ASSERT_EQ(notices.size(), 2);
  EXPECT_EQ(notices[0].kind, 2);
  EXPECT_EQ(notices[1].kind, 1);
  EXPECT_TRUE(store.takeNotices(a).isEmpty());
}

TEST_F(StoreTest, OfflineMessagesKeepTheirOrderAcrossARestart)
{
  const TUserNo a = Add(10001), b = Add(10002);
  // The fractional times and a payload holding a NUL byte must survive the reopen unchanged and in
  // their order. Messages are deleted by id, and the sender's own list stays empty.
  ASSERT_TRUE(store.putOffline({0, b, a, 45000.25, "first"}));
  ASSERT_TRUE(store.putOffline({0, b, a, 45000.5, QByteArray("se\0cond", 7)}));
  Reopen();
  auto msgs = store.offlineFor(b);
  ASSERT_EQ(msgs.size(), 2);
  EXPECT_EQ(msgs[0].text, "first");
  EXPECT_EQ(msgs[1].text, QByteArray("se\0cond", 7));
  EXPECT_EQ(msgs[1].time, 45000.5);
  EXPECT_EQ(msgs[1].sender, a);
  ASSERT_TRUE(store.deleteOffline(msgs[0].id));
  EXPECT_EQ(store.offlineFor(b).size(), 1);
  EXPECT_TRUE(store.offlineFor(a).isEmpty());
}

TEST_F(StoreTest, CrowdMembershipAndAdminsSurviveARestart)
{
  const TUserNo owner = Add(10001), m1 = Add(10002), m2 = Add(10003);
  // Crowd ids are above 100000. Members are listed with the owner first and then in joining order,
  // so m2 comes before m1. Making someone admin a second time is refused. crowdsOf counts both the
  // crowd m1 joined and the one m1 owns. Removing a member also removes their admin role.
  const auto crowd = store.createCrowd(owner, "name", "desc");
  ASSERT_TRUE(crowd);
  EXPECT_GT(crowd->id.value, 100000);
  EXPECT_TRUE(store.addCrowdMember(crowd->id, m2));
  EXPECT_TRUE(store.addCrowdMember(crowd->id, m1));
  EXPECT_FALSE(store.addCrowdMember(crowd->id, m1)) << "already a member";
  EXPECT_TRUE(store.setCrowdAdmin(crowd->id, m1, true));
  EXPECT_FALSE(store.setCrowdAdmin(crowd->id, m1, true)) << "already admin";
  EXPECT_TRUE(store.modifyCrowd(crowd->id, "new", "text"));
  const auto second = store.createCrowd(m1, "other", "");
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, crowd->id);
  Reopen();
  const auto c = store.crowd(crowd->id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->owner, owner);
  EXPECT_EQ(c->name, "new");
  EXPECT_EQ(c->description, "text");
  EXPECT_EQ(c->members, (QList<TUserNo>{owner, m2, m1}));
  EXPECT_EQ(c->admins, (QList<TUserNo>{m1}));
  EXPECT_EQ(store.crowdsOf(m1).size(), 2);
  EXPECT_TRUE(store.removeCrowdMember(crowd->id, m1));
  EXPECT_TRUE(store.crowd(crowd->id)->admins.isEmpty()) << "a removed member is no admin any more";
}

TEST_F(StoreTest, CataloguesAndFavourites)
{
  const TUserNo u = Add(10001);
  // Room classes come back in insertion order, 1002 before 1001, and favourite rooms in the order
  // they were added. magicEmotion returns nothing for an unknown id.
  ASSERT_TRUE(store.putRoomClass({"1002", "b"}));
  ASSERT_TRUE(store.putRoomClass({"1001", "a"}));
  ASSERT_TRUE(store.putRoom({TRoomNo(7), "1001", "r7"}));
  ASSERT_TRUE(store.putRoom({TRoomNo(3), "1002", "r3"}));
  ASSERT_TRUE(store.addFavouriteRoom(u, TRoomNo(7)));
  ASSERT_TRUE(store.addFavouriteRoom(u, TRoomNo(3)));
  ASSERT_TRUE(store.putMagicEmotion({4, "rose", 10}));
  EXPECT_EQ(store.roomClasses(), (QList<TRoomClass>{{"1002", "b"}, {"1001", "a"}})) << "in the order they were made";
  EXPECT_EQ(store.favouriteRooms(u).size(), 2);
  EXPECT_EQ(store.favouriteRooms(u)[0].number, TRoomNo(7));
  EXPECT_EQ(store.magicEmotion(4), (TMagicEmotion{4, "rose", 10}));
  EXPECT_FALSE(store.magicEmotion(5));
}

TEST_F(StoreTest, AccountsAddedInsideAnOuterTransactionAreKeptOrDroppedWithIt)
{
  ASSERT_TRUE(store.db().begin());
  Add(10001);
  TAccount bad;
  bad.number = TUserNo(10002);
  bad.nick = "n";
  // The trigger makes every insert into friend_groups fail. addAccount writes the fixed groups
  // there, so adding the second account fails partway.
  ASSERT_TRUE(
      store.db().exec("CREATE TRIGGER no_groups BEFORE INSERT ON friend_groups BEGIN"
                      " SELECT RAISE(ABORT, 'refused'); END"));
  // addAccount runs inside the test's own transaction. On failure it undoes only its own rows, so
  // after the commit 10001 remains with its three groups and 10002 leaves nothing.
  EXPECT_EQ(store.addAccount(bad, Digest("pw"), 1), TServerStore::TAddResult::Failed);
  ASSERT_TRUE(store.db().exec("DROP TRIGGER no_groups"));
  ASSERT_TRUE(store.db().commit());
  EXPECT_TRUE(store.exists(TUserNo(10001)));
  EXPECT_FALSE(store.exists(TUserNo(10002))) << "the failed account left nothing behind";
  EXPECT_EQ(store.groups(TUserNo(10001)).size(), 3);
}

// The local store on a real encrypted file in a temporary folder.
#include "ChatIMData.h"

#include "zavChatCommand.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <thread>

#include <ctime>
#include <iterator>

#include <sys/wait.h>
#include <unistd.h>

using zav::sql::TStatement;

namespace {

constexpr TUserNo kMe{10001};
constexpr TUserNo kFriend{20002};
constexpr TUserNo kOther{30003};

QByteArray ReadAll(const QString& path)
{
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WriteAll(const QString& path, const QByteArray& bytes)
{
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

QDateTime At(int day, int h, int m, int s, int ms = 0)
{
  return QDateTime(QDate(2026, 3, day), QTime(h, m, s, ms));
}

class StoreTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(dir_.isValid());
    ASSERT_TRUE(store_.OpenStore(kMe)) << store_.LastErrorText().toStdString();
  }
  QString StoreFile() const { return TdatChatIM::StorePath(dir_.path(), kMe); }

  std::vector<QString> Contents(const TMessageItems& items)
  {
    std::vector<QString> out;
    for (const auto& item : items) {
      out.push_back(item.Content);
    }
    return out;
  }

  QTemporaryDir dir_;
  TdatChatIM store_{dir_.path()};
};

// --- opening -----------------------------------------------------------------------------------------------------

TEST_F(StoreTest, FirstOpenCreatesTheUserFolderAndAllEightTables)
{
  EXPECT_EQ(StoreFile(), QDir(dir_.path()).filePath(QStringLiteral("10001/zavChat.dat")));
  EXPECT_TRUE(QFile::exists(StoreFile()));
  for (const char* table : {"zavChatMessage", "zavCrowdMessage", "zavSysMessage", "zavFriendInfo", "zavUserInfo",
                            "zavFriendGroup", "zavRecentlyFriend", "zavGroup"}) {
    TStatement s = store_.Database().Prepare("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?1");
    s.Bind(1, QString::fromLatin1(table));
    ASSERT_TRUE(s.Step());
    EXPECT_EQ(s.Int(0), 1) << table;
  }
}

TEST_F(StoreTest, FileIsNotAPlainSqliteFile)
{
  store_.AppendChatMessage(kMe, "我", true, At(1, 8, 0, 0), "秘密内容", "朋友", kFriend);
  store_.Close();
  const QByteArray head = ReadAll(StoreFile()).left(16);
  ASSERT_EQ(head.size(), 16);
  EXPECT_NE(head, QByteArray("SQLite format 3\0", 16));
  EXPECT_FALSE(ReadAll(StoreFile()).contains(QStringLiteral("秘密内容").toUtf8()));
}

TEST_F(StoreTest, WrongPasswordFailsAndLeavesTheFileAsItWas)
{
  store_.AppendChatMessage(kMe, "我", true, At(1, 8, 0, 0), "hello", "朋友", kFriend);
  store_.Close();
  const QByteArray before = ReadAll(StoreFile());

  TdatChatIM other(dir_.path(), QStringLiteral("wrong"));
  EXPECT_FALSE(other.OpenStore(kMe));
  EXPECT_EQ(other.LastError(), TStoreError::WrongKeyOrDamaged);
  EXPECT_TRUE(other.LastErrorText().contains(QStringLiteral("zavChat.dat")));
  EXPECT_FALSE(other.IsOpen());
  EXPECT_EQ(ReadAll(StoreFile()), before);

  ASSERT_TRUE(store_.OpenStore(kMe));  // the right password still reads it
  TMessageItems items;
  ASSERT_TRUE(store_.LoadConversation(kFriend, items));
  EXPECT_EQ(items.size(), 1u);
}

TEST(StoreOpen, UnreadableFileIsReportedAndKeptByteForByte)
{
  struct Case {
    const char* name;
    QByteArray bytes;
  };
  QByteArray random(8192, '\0');
  for (int i = 0; i < random.size(); ++i) {
    random[i] = static_cast<char>((i * 7919 + 13) % 251);
  }
  QByteArray plainHeader = QByteArray("SQLite format 3\0", 16) + QByteArray(4080, '\x01');
  const Case cases[] = {{"random bytes", random}, {"plain sqlite header", plainHeader}, {"short text", "not a db"}};
  for (const Case& c : cases) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("10001"))));
    const QString path = TdatChatIM::StorePath(dir.path(), kMe);
    WriteAll(path, c.bytes);
    TdatChatIM store(dir.path());
    EXPECT_FALSE(store.OpenStore(kMe)) << c.name;
    EXPECT_EQ(store.LastError(), TStoreError::WrongKeyOrDamaged) << c.name;
    EXPECT_FALSE(store.LastErrorText().isEmpty());
    EXPECT_EQ(ReadAll(path), c.bytes) << c.name;
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("10001"))).entryList(QDir::Files).size(), 1) << c.name;
  }
}

TEST(StoreOpen, AFileSpeltInAnotherCaseIsTheSameStore)
{
  QTemporaryDir dir;
  ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("10001"))));
  {
    TdatChatIM store(dir.path());
    ASSERT_TRUE(store.OpenStore(kMe));
    store.AppendChatMessage(kFriend, "友", false, At(1, 9, 0, 0), "x", "我", kMe);
  }
  ASSERT_TRUE(QFile::rename(dir.filePath(QStringLiteral("10001/zavChat.dat")),
                            dir.filePath(QStringLiteral("10001/zavchat.dat"))));
  TdatChatIM store(dir.path());
  ASSERT_TRUE(store.OpenStore(kMe));
  EXPECT_TRUE(store.Path().endsWith(QStringLiteral("zavchat.dat")));
  TMessageItems items;
  store.LoadConversation(kFriend, items);
  EXPECT_EQ(items.size(), 1u);
}

TEST_F(StoreTest, SigningInAsAnotherNumberSwitchesToThatUsersFile)
{
  store_.AppendChatMessage(kFriend, "f", false, At(1, 1, 0, 0), "for me", "me", kMe);
  ASSERT_TRUE(store_.OpenStore(kOther));
  EXPECT_EQ(store_.UserID(), kOther);
  EXPECT_TRUE(store_.Path().contains(QStringLiteral("/30003/")));
  TMessageItems items;
  store_.LoadConversation(kFriend, items);
  EXPECT_TRUE(items.empty());
  ASSERT_TRUE(store_.OpenStore(kMe));
  store_.LoadConversation(kFriend, items);
  EXPECT_EQ(items.size(), 1u);
}

TEST(StoreOpen, OperationsBeforeOpeningFail)
{
  QTemporaryDir dir;
  TdatChatIM store(dir.path());
  TMessageItems items;
  EXPECT_FALSE(store.AppendChatMessage(kMe, "a", true, At(1, 1, 1, 1), "x", "b", kFriend));
  EXPECT_FALSE(store.LoadConversation(kFriend, items));
  EXPECT_EQ(store.LastError(), TStoreError::NotOpen);
}

TEST(StoreOpen, AnUnfinishedWriteOfACrashedProgramIsRolledBack)
{
  QTemporaryDir dir;
  {
    TdatChatIM store(dir.path());
    ASSERT_TRUE(store.OpenStore(kMe));
    TUserRec a;
    a.UserID = kFriend;
    a.NickName = "老朋友";
    ASSERT_TRUE(store.WriteFriends({a}));
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TdatChatIM store(dir.path());
    if (!store.OpenStore(kMe)) {
      _exit(2);
    }
    // The table is emptied inside a transaction and the process dies before the commit.
    store.Database().Exec("BEGIN IMMEDIATE; DELETE FROM zavFriendInfo; INSERT INTO zavFriendInfo(UserID) VALUES(9);");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  TdatChatIM store(dir.path());
  ASSERT_TRUE(store.OpenStore(kMe));
  const auto friends = store.ReadFriends();
  ASSERT_TRUE(friends.has_value());
  ASSERT_EQ(friends->size(), 1u);
  EXPECT_EQ(friends->front().NickName, QStringLiteral("老朋友"));
}

// --- messages ----------------------------------------------------------------------------------------------------

TEST_F(StoreTest, MessagesRoundTripWithChineseTextAndExactTimes)
{
  const QString html =
      QStringLiteral("<FONT STYLE=\"font:10pt 宋体; color:#000000\">你好，世界！\\e0001 'quote'</FONT>");
  const QDateTime sent = At(14, 23, 59, 58, 987);
  ASSERT_TRUE(store_.AppendChatMessage(kFriend, QStringLiteral("小明"), false, sent, html, QStringLiteral("我"), kMe));
  ASSERT_TRUE(store_.AppendChatMessage(kMe, QStringLiteral("我"), true, sent.addMSecs(1), QStringLiteral("收到"),
                                       QStringLiteral("小明"), kFriend));
  store_.Close();
  ASSERT_TRUE(store_.OpenStore(kMe));

  TMessageItems items;
  ASSERT_TRUE(store_.LoadConversation(kFriend, items));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].UserID, kFriend);
  EXPECT_EQ(items[0].Name, QStringLiteral("小明"));
  EXPECT_EQ(items[0].Content, html);
  EXPECT_EQ(items[0].Time, sent);
  EXPECT_EQ(items[0].Time.time().msec(), 987);
  EXPECT_EQ(items[0].TimeText, QStringLiteral("23:59:58"));
  EXPECT_EQ(items[1].UserID, kMe);
  EXPECT_EQ(items[1].Time, sent.addMSecs(1));
}

TEST_F(StoreTest, TimesOfDayFollowTheLocalClockAcrossDaylightSavingChanges)
{
  const QByteArray oldTz = qgetenv("TZ");
  qputenv("TZ", "Europe/Berlin");
  tzset();
  // Around the spring change of 2026 (01:00 UTC), the autumn change, a negative time and the old zero day.
  const QDateTime utc[] = {
      QDateTime(QDate(2026, 3, 29), QTime(0, 59, 59, 500), Qt::UTC),
      QDateTime(QDate(2026, 3, 29), QTime(1, 0, 0), Qt::UTC),
      QDateTime(QDate(2026, 10, 25), QTime(0, 59, 59), Qt::UTC),
      QDateTime(QDate(2026, 10, 25), QTime(1, 0, 1), Qt::UTC),
      QDateTime(QDate(1969, 12, 31), QTime(23, 59, 59, 999), Qt::UTC),
      QDateTime(QDate(1899, 12, 30), QTime(21, 22, 23)),
  };
  for (const QDateTime& t : utc) {
    store_.AppendChatMessage(kFriend, "f", false, t, "x", "me", kMe);
  }
  TMessageItems items;
  ASSERT_TRUE(store_.LoadConversation(kFriend, items));
  ASSERT_EQ(items.size(), std::size(utc));
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].Time, utc[i]) << i;
    EXPECT_EQ(items[i].TimeText, utc[i].toLocalTime().toString(QStringLiteral("hh:mm:ss"))) << i;
    EXPECT_EQ(items[i].Time.toString(QStringLiteral("hh:mm:ss")), items[i].TimeText) << i;
  }
  EXPECT_EQ(items[0].TimeText, QStringLiteral("01:59:59"));
  EXPECT_EQ(items[1].TimeText, QStringLiteral("03:00:00"));
  if (oldTz.isNull()) {
    qunsetenv("TZ");
  } else {
    qputenv("TZ", oldTz);
  }
  tzset();
}

// Local send times are stored as the instants QDateTime gives them, also on the days the clock changes and in a
// batch that mixes such days with ordinary ones.
TEST_F(StoreTest, LocalTimesAreStoredAsTheirInstantsAroundClockChanges)
{
  const QByteArray oldTz = qgetenv("TZ");
  qputenv("TZ", "Europe/Berlin");
  tzset();
  const QDateTime local[] = {
      QDateTime(QDate(2026, 3, 28), QTime(12, 0, 0, 1)),  // the day before the spring change
      QDateTime(QDate(2026, 3, 29), QTime(1, 59, 59, 999)),
      QDateTime(QDate(2026, 3, 29), QTime(3, 0, 0)),
      QDateTime(QDate(2026, 3, 30), QTime(2, 30, 0)),  // a day later, still near the change
      QDateTime(QDate(2026, 6, 1), QTime(8, 0, 0)),    // summer, far from any change
      QDateTime(QDate(2026, 10, 25), QTime(1, 59, 59)),
      QDateTime(QDate(2026, 10, 25), QTime(2, 30, 0)),  // happens twice that night
      QDateTime(QDate(2026, 10, 25), QTime(3, 0, 1)),
      QDateTime(QDate(2026, 12, 24), QTime(23, 59, 59, 999)),
      QDateTime(QDate(2026, 12, 25), QTime(0, 0, 0)),
      QDateTime(QDate(1970, 1, 1), QTime(0, 30, 0)),  // before the years converted without QDateTime
      QDateTime(QDate(2040, 5, 5), QTime(5, 5, 5)),   // after them
  };
  std::vector<TChatMessageRow> rows;
  for (const QDateTime& t : local) {
    rows.push_back({kFriend, "f", kMe, "me", "x", t, true});
  }
  ASSERT_TRUE(store_.AppendChatMessages(rows));
  TMessageItems items;
  ASSERT_TRUE(store_.LoadConversation(kFriend, items));
  ASSERT_EQ(items.size(), std::size(local));
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].Time.toMSecsSinceEpoch(), local[i].toMSecsSinceEpoch()) << local[i].toString().toStdString();
  }
  if (oldTz.isNull()) {
    qunsetenv("TZ");
  } else {
    qputenv("TZ", oldTz);
  }
  tzset();
}

TEST_F(StoreTest, AppendsFromTwoThreadsAreAllKept)
{
  // A UTC time: local-time conversions go through the C library's zone state, which the thread checker cannot see
  // being locked.
  const QDateTime when(QDate(2026, 3, 1), QTime(1, 0), Qt::UTC);
  auto writer = [this, when](TUserNo author, TUserNo other) {
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(store_.AppendChatMessage(author, "a", false, when, QString::number(i), "b", other));
    }
  };
  std::thread a(writer, kFriend, kMe);
  std::thread b(writer, kOther, kMe);
  a.join();
  b.join();
  TMessageItems items;
  ASSERT_TRUE(store_.TakeChatMessages(kFriend, false, items));
  ASSERT_TRUE(store_.TakeChatMessages(kOther, false, items));
  EXPECT_EQ(items.size(), 200u);
}

TEST_F(StoreTest, NamesAreCutToThirtyCharacters)
{
  const QString longName(40, QChar(0x4E2D));
  store_.AppendChatMessage(kFriend, longName, false, At(1, 1, 1, 1), "x", longName, kMe);
  TMessageItems items;
  store_.LoadConversation(kFriend, items);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Name, longName.left(30));
}

TEST_F(StoreTest, ConversationHoldsBothDirectionsInStoredOrderAndNothingElse)
{
  store_.AppendChatMessage(kFriend, "f", false, At(2, 1, 0, 0), "1", "me", kMe);
  store_.AppendChatMessage(kOther, "o", false, At(1, 1, 0, 0), "other", "me", kMe);
  store_.AppendChatMessage(kMe, "me", true, At(1, 0, 0, 0), "2", "f", kFriend);  // earlier clock, later row
  store_.AppendChatMessage(kFriend, "f", false, At(3, 1, 0, 0), "3", "me", kMe);
  TMessageItems items;
  ASSERT_TRUE(store_.LoadConversation(kFriend, items));
  EXPECT_EQ(Contents(items), (std::vector<QString>{"1", "2", "3"}));
  // Loading marks nothing.
  TMessageItems unread;
  store_.TakeChatMessages(kFriend, false, unread);
  EXPECT_EQ(Contents(unread), (std::vector<QString>{"1", "3"}));
}

TEST_F(StoreTest, UnreadMessagesAreHandedOutOnce)
{
  store_.AppendChatMessage(kFriend, "f", false, At(1, 1, 0, 0), "a", "me", kMe);
  store_.AppendChatMessage(kMe, "me", true, At(1, 1, 0, 1), "own", "f", kFriend);
  store_.AppendChatMessage(kFriend, "f", false, At(1, 1, 0, 2), "b", "me", kMe);
  store_.AppendChatMessage(kOther, "o", false, At(1, 1, 0, 3), "c", "me", kMe);

  TMessageItems first;
  ASSERT_TRUE(store_.TakeChatMessages(kFriend, false, first));
  EXPECT_EQ(Contents(first), (std::vector<QString>{"a", "b"}));  // the own message is stored read
  TMessageItems second;
  ASSERT_TRUE(store_.TakeChatMessages(kFriend, false, second));
  EXPECT_TRUE(second.empty());
  TMessageItems other;
  ASSERT_TRUE(store_.TakeChatMessages(kOther, false, other));
  EXPECT_EQ(Contents(other), (std::vector<QString>{"c"}));
  // Every row of the conversation is read now.
  TMessageItems read;
  ASSERT_TRUE(store_.TakeChatMessages(kFriend, true, read));
  EXPECT_EQ(Contents(read), (std::vector<QString>{"a", "own", "b"}));
}

TEST_F(StoreTest, CrowdMessagesAreHandedOutOncePerCrowd)
{
  const TCrowdNo crowd{501};
  const TCrowdNo otherCrowd{502};
  store_.AppendCrowdMessage(crowd, kFriend, false, At(1, 1, 0, 0), "甲", "&lt;b&gt;f");
  store_.AppendCrowdMessage(otherCrowd, kFriend, false, At(1, 1, 0, 1), "乙", "f");
  store_.AppendCrowdMessage(crowd, kOther, false, At(1, 1, 0, 2), "丙", "o");
  TMessageItems items;
  ASSERT_TRUE(store_.TakeCrowdMessages(crowd, false, items));
  EXPECT_EQ(Contents(items), (std::vector<QString>{"甲", "丙"}));
  EXPECT_EQ(items[0].Name, QStringLiteral("&lt;b&gt;f"));
  EXPECT_EQ(items[1].UserID, kOther);
  items.clear();
  ASSERT_TRUE(store_.TakeCrowdMessages(crowd, false, items));
  EXPECT_TRUE(items.empty());
  ASSERT_TRUE(store_.TakeCrowdMessages(otherCrowd, false, items));
  EXPECT_EQ(items.size(), 1u);
}

TEST_F(StoreTest, DeleteConversationRemovesBothDirectionsOnly)
{
  store_.AppendChatMessage(kFriend, "f", false, At(1, 1, 0, 0), "a", "me", kMe);
  store_.AppendChatMessage(kMe, "me", true, At(1, 1, 0, 1), "b", "f", kFriend);
  store_.AppendChatMessage(kOther, "o", false, At(1, 1, 0, 2), "c", "me", kMe);
  ASSERT_TRUE(store_.DeleteConversation(kFriend));
  TMessageItems items;
  store_.LoadConversation(kFriend, items);
  EXPECT_TRUE(items.empty());
  store_.LoadConversation(kOther, items);
  EXPECT_EQ(items.size(), 1u);
}

TEST_F(StoreTest, SearchIgnoresLetterCaseAndMatchesLiterally)
{
  struct Case {
    const char* content;
    const char* text;
    bool found;
  };
  const Case cases[] = {
      {"Hello World", "hello WORLD", true},
      {"你好ＡＢＣ世界", "ａｂｃ世界", true},  // full-width letters fold too
      {"ΣΟΦΙΑ", "σοφια", true},
      {"Привет", "ПРИВЕТ", true},
      {"今天天气很好", "天气", true},
      {"今天天气很好", "明天", false},
      {"100%_done", "%_", true},
      {"100 percent", "%", false},
      {"ab", "_", false},
      {"it's", "'s", true},
      {"表情\\e0001了", "\\E0001", true},
      {"back\\slash", "\\s", true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_.DeleteConversation(kFriend));
    store_.AppendChatMessage(kFriend, "f", false, At(1, 1, 0, 0), QString::fromUtf8(c.content), "me", kMe);
    TMessageItems items;
    ASSERT_TRUE(store_.SearchMessages(TUserNo{0}, QString::fromUtf8(c.text), items));
    EXPECT_EQ(items.size(), c.found ? 1u : 0u) << c.content << " / " << c.text;
  }
}

// The quick folding of stored rows must give the search text exactly as the full folding would, for every
// character, or the search would miss rows.
TEST(SearchFolding, QuickFoldingMatchesTheFullFoldingForEveryCharacter)
{
  for (char32_t c = 1; c < 0x10000; ++c) {
    if (c >= 0xD800 && c < 0xE000) {
      continue;
    }
    const QString text = QStringLiteral("Ab<FONT>") + QChar(static_cast<char16_t>(c)) + QStringLiteral("中Z");
    ASSERT_EQ(FoldForSearchUtf8(text, text.toUtf8()), FoldForSearch(text).toUtf8())
        << std::hex << static_cast<unsigned>(c);
  }
  const QString emoji = QStringLiteral("HI \U0001F600 ÄÖ");
  EXPECT_EQ(FoldForSearchUtf8(emoji, emoji.toUtf8()), FoldForSearch(emoji).toUtf8());
}

TEST_F(StoreTest, SearchWithANumberStaysInThatConversation)
{
  store_.AppendChatMessage(kFriend, "f", false, At(1, 1, 0, 0), "Apple pie", "me", kMe);
  store_.AppendChatMessage(kMe, "me", true, At(1, 1, 0, 1), "apple tart", "f", kFriend);
  store_.AppendChatMessage(kOther, "o", false, At(1, 1, 0, 2), "APPLE juice", "me", kMe);
  TMessageItems all;
  ASSERT_TRUE(store_.SearchMessages(TUserNo{0}, "apple", all));
  EXPECT_EQ(Contents(all), (std::vector<QString>{"Apple pie", "apple tart", "APPLE juice"}));
  TMessageItems one;
  ASSERT_TRUE(store_.SearchMessages(kFriend, "APPLE", one));
  EXPECT_EQ(Contents(one), (std::vector<QString>{"Apple pie", "apple tart"}));
}

TEST_F(StoreTest, ImportKeepsAuthorsAndTimesAsTheItemsCarryThem)
{
  TMessageItem fromFriend;
  fromFriend.UserID = kFriend;
  fromFriend.Name = QStringLiteral("小明");
  fromFriend.TimeText = QStringLiteral("2026-03-05 07:08:09");
  fromFriend.Content = QStringLiteral("早");
  TMessageItem fromMe;
  fromMe.UserID = kMe;
  fromMe.Name = QStringLiteral("我");
  fromMe.TimeText = QStringLiteral("21:22:23");  // a time of day alone
  fromMe.Content = QStringLiteral("晚");
  TMessageItem exact;
  exact.UserID = kFriend;
  exact.Name = QStringLiteral("小明");
  exact.Time = At(6, 1, 2, 3, 456);
  exact.TimeText = QStringLiteral("01:02:03");
  exact.Content = QStringLiteral("准");

  ASSERT_TRUE(
      store_.ImportMessages(kFriend, QStringLiteral("小明"), {fromFriend, fromMe, exact}, QStringLiteral("我"), kMe));
  TMessageItems items;
  ASSERT_TRUE(store_.LoadConversation(kFriend, items));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].UserID, kFriend);
  EXPECT_EQ(items[0].Name, QStringLiteral("小明"));
  EXPECT_EQ(items[0].Time, At(5, 7, 8, 9));
  EXPECT_EQ(items[1].UserID, kMe);
  EXPECT_EQ(items[1].Time, QDateTime(QDate(1899, 12, 30), QTime(21, 22, 23)));
  EXPECT_EQ(items[1].TimeText, QStringLiteral("21:22:23"));
  EXPECT_EQ(items[2].Time, At(6, 1, 2, 3, 456));

  // The other party of each row: A when B wrote it, else B; imported rows are read.
  TStatement s =
      store_.Database().Prepare("SELECT UserID, FriendID, FriendName, fRead FROM zavChatMessage ORDER BY rowid");
  ASSERT_TRUE(s.Step());
  EXPECT_EQ(s.Int(0), kFriend.value);
  EXPECT_EQ(s.Int(1), kMe.value);
  EXPECT_EQ(s.Text(2), QStringLiteral("我"));
  EXPECT_EQ(s.Int(3), 1);
  ASSERT_TRUE(s.Step());
  EXPECT_EQ(s.Int(0), kMe.value);
  EXPECT_EQ(s.Int(1), kFriend.value);
  EXPECT_EQ(s.Text(2), QStringLiteral("小明"));
}

TEST_F(StoreTest, ImportWithAnUnreadableTimeStoresNothing)
{
  TMessageItem good;
  good.UserID = kFriend;
  good.TimeText = QStringLiteral("10:00:00");
  good.Content = "ok";
  TMessageItem bad = good;
  bad.TimeText = QStringLiteral("yesterday");
  EXPECT_FALSE(store_.ImportMessages(kFriend, "f", {good, bad}, "me", kMe));
  TMessageItems items;
  store_.LoadConversation(kFriend, items);
  EXPECT_TRUE(items.empty());
}

// --- friends, groups, own profile --------------------------------------------------------------------------------

TEST_F(StoreTest, FriendsRoundTripAsOfflineRecordsWithTheTableFieldsOnly)
{
  TUserRec a;
  a.UserID = kFriend;
  a.NickName = QStringLiteral("<b>小明</b>");
  a.AliasName = QStringLiteral("明哥");
  a.HeadID = 7;
  a.Sex = 1;
  a.Age = 30;
  a.UserType = 2;
  a.UserScore = 1234;
  a.UserLevel = 5;
  a.Country = QStringLiteral("中国");
  a.Province = QStringLiteral("广东");
  a.Phone = "1";
  a.Mobile = "2";
  a.Email = "a@b.c";
  a.QQ = "3";
  a.Note = QStringLiteral("说明");
  a.FriendGroupID = StrangerGroupNo;
  a.Status = StatusOnline;
  a.UserMoney = 999;  // not kept
  a.NetKey = 42;      // not kept
  TUserRec b;
  b.UserID = kOther;
  b.FriendGroupID = BlacklistGroupNo;
  ASSERT_TRUE(store_.WriteFriends({a, b}));
  ASSERT_TRUE(store_.WriteFriends({a, b}));  // a save replaces the table

  const auto friends = store_.ReadFriends();
  ASSERT_TRUE(friends.has_value());
  ASSERT_EQ(friends->size(), 2u);
  TUserRec expected = a;
  expected.NickName = QStringLiteral("小明");
  expected.Status = StatusOffline;
  expected.UserMoney = 0;
  expected.NetKey = 0;
  EXPECT_EQ((*friends)[0], expected);
  EXPECT_EQ((*friends)[1].FriendGroupID, BlacklistGroupNo);
}

TEST_F(StoreTest, FriendGroupsRoundTripInListOrder)
{
  ASSERT_TRUE(store_.WriteFriendGroups({{TGroupNo{-1}, "我的好友"}, {TGroupNo{3}, "同事"}, {TGroupNo{0}, "家人"}}));
  const auto groups = store_.ReadFriendGroups();
  ASSERT_TRUE(groups.has_value());
  ASSERT_EQ(groups->size(), 3u);
  EXPECT_EQ((*groups)[1].GroupID, TGroupNo{3});
  EXPECT_EQ((*groups)[2].GroupName, QStringLiteral("家人"));
}

TEST_F(StoreTest, SavedPasswordIsReadWithoutCreatingAnything)
{
  TUserRec me;
  me.UserID = kMe;
  me.NickName = QStringLiteral("我");
  me.UserPwd = QStringLiteral("plain");
  ASSERT_TRUE(store_.WriteMyInfo(me, QStringLiteral("ABCDEF")));
  QString stored;
  const auto back = store_.ReadMyInfo(&stored);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->NickName, QStringLiteral("我"));
  EXPECT_TRUE(back->UserPwd.isEmpty());
  EXPECT_EQ(stored, QStringLiteral("ABCDEF"));
  store_.Close();

  EXPECT_EQ(TdatChatIM::ReadSavedPassword(dir_.path(), kMe), QStringLiteral("ABCDEF"));
  EXPECT_FALSE(TdatChatIM::ReadSavedPassword(dir_.path(), kMe, QStringLiteral("wrong")).has_value());
  EXPECT_FALSE(TdatChatIM::ReadSavedPassword(dir_.path(), kOther).has_value());
  EXPECT_FALSE(QDir(dir_.filePath(kOther.Key())).exists());
}

// --- recent contacts and favourite rooms -------------------------------------------------------------------------

TEST_F(StoreTest, TouchingARecentContactTwiceKeepsOneRowAndRefreshesItsTime)
{
  EXPECT_EQ(store_.TouchRecentContact(kFriend, At(1, 1, 0, 0)), TdatChatIM::TTouch::Appended);
  EXPECT_EQ(store_.TouchRecentContact(kOther, At(1, 2, 0, 0)), TdatChatIM::TTouch::Appended);
  EXPECT_EQ(store_.TouchRecentContact(kFriend, At(1, 3, 0, 0)), TdatChatIM::TTouch::Refreshed);
  EXPECT_EQ(store_.LoadRecentContacts(), (std::vector<TUserNo>{kOther, kFriend}));
}

TEST_F(StoreTest, RecentListsDropTheEntryUsedLongestAgo)
{
  struct Case {
    const char* name;
    int kept;
    std::function<TdatChatIM::TTouch(int, const QDateTime&)> touch;
    std::function<std::vector<int32_t>()> load;
  };
  const Case cases[] = {
      {"recent contacts", 20, [this](int id, const QDateTime& t) { return store_.TouchRecentContact(TUserNo{id}, t); },
       [this] {
         std::vector<int32_t> ids;
         for (TUserNo u : store_.LoadRecentContacts()) {
           ids.push_back(u.value);
         }
         return ids;
       }},
      {"favourite rooms", 10, [this](int id, const QDateTime& t) { return store_.TouchFavouriteRoom(id, t); },
       [this] { return store_.LoadFavouriteRooms(); }},
  };
  for (const Case& c : cases) {
    // Touched in reverse time order except the first, so the oldest is not the first row.
    std::vector<int32_t> expected;
    for (int i = 0; i < c.kept; ++i) {
      c.touch(100 + i, At(10, 0, 0, 0).addSecs(i));
    }
    c.touch(100, At(11, 0, 0, 0));  // 100 is the most recent now; 101 is the oldest
    EXPECT_EQ(c.touch(999, At(12, 0, 0, 0)), TdatChatIM::TTouch::Appended) << c.name;
    for (int i = 2; i < c.kept; ++i) {
      expected.push_back(100 + i);
    }
    expected.push_back(100);
    expected.push_back(999);
    EXPECT_EQ(c.load(), expected) << c.name;
  }
}

// --- Login.dat ---------------------------------------------------------------------------------------------------

TEST(LoginList, KeepsTenMostRecentFirst)
{
  struct Case {
    std::vector<int32_t> before;
    int32_t signedIn;
    std::vector<int32_t> after;
  };
  const Case cases[] = {
      {{}, 5, {5}},
      {{1, 2, 3}, 3, {3, 1, 2}},
      {{1, 2, 3}, 1, {1, 2, 3}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 11, {11, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10, {10, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    QTemporaryDir dir;
    std::vector<TUserNo> list;
    for (int32_t n : c.before) {
      list.emplace_back(n);
    }
    ASSERT_TRUE(SaveLoginList(dir.path(), list));
    std::vector<TUserNo> loaded = LoadLoginList(dir.path());
    PutFirstInLoginList(loaded, TUserNo{c.signedIn});
    ASSERT_TRUE(SaveLoginList(dir.path(), loaded));
    std::vector<int32_t> after;
    for (TUserNo n : LoadLoginList(dir.path())) {
      after.push_back(n.value);
    }
    EXPECT_EQ(after, c.after);
  }
}

TEST(LoginList, ReadsOneNumberPerLineAndSkipsTheRest)
{
  QTemporaryDir dir;
  WriteAll(LoginListPath(dir.path()), "123\r\nabc\n\n456\n 789 \r\n");
  std::vector<int32_t> numbers;
  for (TUserNo n : LoadLoginList(dir.path())) {
    numbers.push_back(n.value);
  }
  EXPECT_EQ(numbers, (std::vector<int32_t>{123, 456, 789}));
  EXPECT_TRUE(LoadLoginList(dir.filePath(QStringLiteral("missing"))).empty());
}

// --- schema steps ------------------------------------------------------------------------------------------------

class MigrationTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(dir_.isValid());
    ASSERT_EQ(db_.Open(dir_.filePath(QStringLiteral("m.dat")), "k", true), zav::sql::TOpenResult::Ok);
  }
  std::vector<QString> Columns(const char* table)
  {
    std::vector<QString> names;
    TStatement s = db_.Prepare(std::string("PRAGMA table_info(") + table + ")");
    while (s.Step()) {
      names.push_back(s.Text(1));
    }
    return names;
  }
  QString Plan(const char* sql)
  {
    QString plan;
    TStatement s = db_.Prepare(std::string("EXPLAIN QUERY PLAN ") + sql);
    s.Bind(1, int32_t{5});
    if (std::string_view(sql).find("?2") != std::string_view::npos) {
      s.Bind(2, int32_t{0});
    }
    while (s.Step()) {
      plan += s.Text(3) + "\n";
    }
    return plan;
  }
  QTemporaryDir dir_;
  zav::sql::TDatabase db_;
};

TEST_F(MigrationTest, Step1CreatesTheTablesWithTheirFieldsInOrder)
{
  EXPECT_EQ(StoreSchemaVersion(db_), 0);
  ASSERT_TRUE(MigrateStore(db_, 1));
  EXPECT_EQ(StoreSchemaVersion(db_), 1);
  EXPECT_EQ(Columns("zavChatMessage"),
            (std::vector<QString>{"UserID", "Name", "FriendID", "FriendName", "Content", "fTime", "fRead"}));
  EXPECT_EQ(Columns("zavCrowdMessage"),
            (std::vector<QString>{"CrowdID", "UserID", "Name", "Content", "fTime", "fRead"}));
  EXPECT_EQ(Columns("zavUserInfo")[2], QStringLiteral("UserPwd"));
  EXPECT_EQ(Columns("zavFriendInfo").back(), QStringLiteral("FriendGroupID"));
  EXPECT_EQ(Columns("zavRecentlyFriend"), (std::vector<QString>{"RecentlyType", "ID", "EndDateTime"}));
  TStatement s = db_.Prepare("SELECT CipherSettings FROM zavSchema");
  ASSERT_TRUE(s.Step());
  EXPECT_TRUE(s.Text(0).contains(QStringLiteral("kdf_iter="))) << s.Text(0).toStdString();
}

TEST_F(MigrationTest, Step2LetsTheFiltersUseIndexes)
{
  ASSERT_TRUE(MigrateStore(db_, 1));
  EXPECT_FALSE(Plan("SELECT rowid FROM zavChatMessage WHERE FriendID=?1 OR UserID=?1").contains("INDEX"));
  ASSERT_TRUE(MigrateStore(db_, 2));
  for (const char* sql : {"SELECT rowid FROM zavChatMessage WHERE FriendID=?1 OR UserID=?1",
                          "SELECT rowid FROM zavChatMessage WHERE (UserID=?1 OR FriendID=?1) AND fRead=?2",
                          "SELECT rowid FROM zavCrowdMessage WHERE CrowdID=?1 AND fRead=?2",
                          "SELECT ID FROM zavRecentlyFriend WHERE RecentlyType=?1 ORDER BY EndDateTime, rowid"}) {
    const QString plan = Plan(sql);
    EXPECT_TRUE(plan.contains("INDEX")) << sql << "\n" << plan.toStdString();
    EXPECT_FALSE(plan.contains("SCAN TABLE")) << sql << "\n" << plan.toStdString();
  }
}

TEST_F(MigrationTest, Step3FillsTheSearchTextOfExistingRows)
{
  ASSERT_TRUE(MigrateStore(db_, 2));
  ASSERT_TRUE(db_.Exec("BEGIN"));
  for (int i = 0; i < 2500; ++i) {  // more than one chunk
    TStatement s = db_.Prepare("INSERT INTO zavChatMessage(UserID, Content) VALUES(?1, ?2)");
    ASSERT_TRUE(s.Bind(1, int32_t{i}).Bind(2, QStringLiteral("ÄBC 中文 %1").arg(i)).Run());
  }
  ASSERT_TRUE(db_.Exec("COMMIT"));
  ASSERT_TRUE(MigrateStore(db_, 3));
  EXPECT_EQ(StoreSchemaVersion(db_), 3);
  TStatement s = db_.Prepare("SELECT count(*) FROM zavChatMessage WHERE SearchText LIKE 'äbc 中文 %'");
  ASSERT_TRUE(s.Step());
  EXPECT_EQ(s.Int(0), 2500);
}

TEST_F(MigrationTest, Step4KeysConversationsByTheOtherPartyAndReadsThemFromOneIndex)
{
  ASSERT_TRUE(MigrateStore(db_, 3));
  struct Row {
    int32_t user, peer;
    const char* expected;  // Peer after the step
  };
  // 10 owns the store.
  const Row rows[] = {{10, 20, "20"}, {20, 10, "20"}, {10, 10, "10"}, {20, 30, ""}};
  for (const Row& r : rows) {
    TStatement s = db_.Prepare("INSERT INTO zavChatMessage(UserID, FriendID) VALUES(?1, ?2)");
    ASSERT_TRUE(s.Bind(1, r.user).Bind(2, r.peer).Run());
  }
  ASSERT_TRUE(MigrateStore(db_, 4, TUserNo{10}));
  EXPECT_EQ(StoreSchemaVersion(db_), 4);
  TStatement s = db_.Prepare("SELECT ifnull(Peer, '') FROM zavChatMessage ORDER BY rowid");
  for (const Row& r : rows) {
    ASSERT_TRUE(s.Step());
    EXPECT_EQ(s.Text(0), QString::fromLatin1(r.expected)) << r.user << "->" << r.peer;
  }
  // One conversation comes from the covering index alone; unread rows and rows between others have their own.
  const QString conversation = Plan("SELECT rowid, UserID, Name, fTime, Content FROM zavChatMessage WHERE Peer=?1");
  EXPECT_TRUE(conversation.contains("COVERING INDEX zavChatMessage_Conversation")) << conversation.toStdString();
  for (const char* sql : {"SELECT rowid FROM zavChatMessage WHERE Peer=?1 AND fRead=0",
                          "SELECT rowid FROM zavChatMessage WHERE Peer IS NULL AND UserID=?1",
                          "SELECT rowid FROM zavChatMessage WHERE Peer IS NULL AND FriendID=?1 AND UserID<>?1"}) {
    const QString plan = Plan(sql);
    EXPECT_TRUE(plan.contains("INDEX")) << sql << "\n" << plan.toStdString();
    EXPECT_FALSE(plan.contains("SCAN TABLE")) << sql << "\n" << plan.toStdString();
  }
}

TEST_F(MigrationTest, Step6ReadsAPageOfAConversationFromEitherEndWithoutSorting)
{
  ASSERT_TRUE(MigrateStore(db_, 6, TUserNo{10}));
  for (const char* sql : {"SELECT rowid, UserID, Name, fTime, Content, FriendID, FriendName FROM zavChatMessage "
                          "WHERE Peer=?1 AND rowid<=?4 ORDER BY rowid LIMIT ?2 OFFSET 100",
                          "SELECT rowid, UserID, Name, fTime, Content, FriendID, FriendName FROM zavChatMessage "
                          "WHERE Peer=?1 AND rowid<=?4 ORDER BY rowid DESC LIMIT ?2 OFFSET 100"}) {
    const QString plan = Plan(sql);
    EXPECT_TRUE(plan.contains("INDEX")) << sql << "\n" << plan.toStdString();
    EXPECT_FALSE(plan.contains("TEMP B-TREE")) << sql << "\n" << plan.toStdString();
    EXPECT_FALSE(plan.contains("SCAN TABLE")) << sql << "\n" << plan.toStdString();
  }
}

// Rows between two others and rows of the owner to the owner's self still follow the filter "FriendID=n or
// UserID=n"; a store folder that turns up under another number is keyed again for that number.
TEST(StoreConversations, EveryRowOfTheFilterIsFoundWhoeverOwnsTheStore)
{
  QTemporaryDir source;
  const TUserNo me{10}, a{20}, b{30};
  {
    TdatChatIM store(source.path());
    ASSERT_TRUE(store.OpenStore(me));
    ASSERT_TRUE(store.AppendChatMessages({{a, "a", me, "me", "1", QDateTime(), false},
                                          {a, "a", b, "b", "2", QDateTime(), false},
                                          {me, "me", me, "me", "3", QDateTime(), true},
                                          {me, "me", a, "a", "4", QDateTime(), true},
                                          {b, "b", a, "a", "5", QDateTime(), false},
                                          {b, "b", b, "b", "6", QDateTime(), false}}));
  }
  struct Case {
    TUserNo owner, n;  // owner b: the folder of me copied to b's number
    std::vector<QString> all, unread;
  };
  const Case cases[] = {
      {me, a, {"1", "2", "4", "5"}, {"1", "2", "5"}},
      {me, b, {"2", "5", "6"}, {"2", "5", "6"}},
      {me, me, {"1", "3", "4"}, {"1"}},
      {b, a, {"1", "2", "4", "5"}, {"1", "2", "5"}},
      {b, me, {"1", "3", "4"}, {"1"}},
      {b, b, {"2", "5", "6"}, {"2", "5", "6"}},
  };
  const auto contents = [](const TMessageItems& items) {
    std::vector<QString> out;
    for (const auto& item : items) {
      out.push_back(item.Content);
    }
    return out;
  };
  for (const Case& c : cases) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir(c.owner.Key()));
    ASSERT_TRUE(QFile::copy(TdatChatIM::StorePath(source.path(), me), TdatChatIM::StorePath(dir.path(), c.owner)));
    TdatChatIM store(dir.path());
    ASSERT_TRUE(store.OpenStore(c.owner));
    TMessageItems all, found, unread;
    ASSERT_TRUE(store.LoadConversation(c.n, all));
    EXPECT_EQ(contents(all), c.all) << c.owner.value << " " << c.n.value;
    ASSERT_TRUE(store.SearchMessages(c.n, "", found));
    EXPECT_EQ(contents(found), c.all) << c.owner.value << " " << c.n.value;
    ASSERT_TRUE(store.TakeChatMessages(c.n, false, unread));
    EXPECT_EQ(contents(unread), c.unread) << c.owner.value << " " << c.n.value;
    ASSERT_TRUE(store.DeleteConversation(c.n));
    all.clear();
    ASSERT_TRUE(store.LoadConversation(c.n, all));
    EXPECT_TRUE(all.empty()) << c.owner.value << " " << c.n.value;
  }
}

TEST(StoreVersion, AStoreWrittenByANewerProgramIsRefusedAndKept)
{
  QTemporaryDir dir;
  {
    TdatChatIM store(dir.path());
    ASSERT_TRUE(store.OpenStore(kMe));
    ASSERT_TRUE(store.Database().Exec("UPDATE zavSchema SET Version = 99"));
    ASSERT_TRUE(store.Database().Exec("PRAGMA journal_mode=DELETE"));  // as a newer program might leave it
  }
  const QString path = TdatChatIM::StorePath(dir.path(), kMe);
  const QByteArray before = ReadAll(path);
  TdatChatIM store(dir.path());
  EXPECT_FALSE(store.OpenStore(kMe));
  EXPECT_EQ(store.LastError(), TStoreError::NewerVersion);
  EXPECT_EQ(ReadAll(path), before);
}

}  // namespace

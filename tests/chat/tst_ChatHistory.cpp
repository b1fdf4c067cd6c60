// The history pager on a real store: pages and their labels, rendering, search, and the history file.
#include "ChatHistory.h"
#include "uPackBuffer.h"
#include "zavChatHtml.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// kOwn owns the store opened in SetUp; kFriend is the usual partner; kOther's rows show that
// another conversation never reaches kFriend's pages.
const TUserNo kOwn{10001}, kFriend{10002}, kOther{10003};

// Each test gets a fresh temporary folder, a store opened there for kOwn, and a pager bound to
// that store that cuts conversations into pages of 20 messages.
class HistoryTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    // A failed ASSERT here ends SetUp, and gtest then skips the test body, so no test runs against
    // an unopened store.
    ASSERT_TRUE(store.OpenStore(kOwn));
    history.BindStore(store);
  }

  // n messages alternating between the friend and the own user, one second apart.
  void Fill(TUserNo with, int n, const QString& text = QStringLiteral("msg"))
  {
    // Message i is stamped start plus i seconds, so message 0 reads 08:00:00 and message 1 reads
    // 08:00:01, the times the rendering checks look for.
    const QDateTime start(QDate(2024, 5, 1), QTime(8, 0, 0));
    for (int i = 0; i < n; ++i) {
      // Even i are sent by the partner to kOwn and odd i by kOwn to the partner. The text is text
      // followed by i, such as msg0 or msg1, wrapped in the plain chat format.
      const bool mine = i % 2 == 1;
      ASSERT_TRUE(store.AppendChatMessage(mine ? kOwn : with, mine ? QStringLiteral("我") : QStringLiteral("李四"),
                                          true, start.addSecs(i), kPlainChatFormat.arg(text + QString::number(i)),
                                          mine ? QStringLiteral("李四") : QStringLiteral("我"), mine ? with : kOwn));
    }
  }

  QString File(const char* name) const { return dir.filePath(QLatin1String(name)); }

  // Declared before store and history because members are built in declaration order, so the
  // folder exists before both take its path.
  QTemporaryDir dir;
  TdatChatIM store{dir.path()};
  // The arguments are owner kOwn, 20 messages per page, the folder with a trailing slash (emoticon
  // images on rendered pages are looked up under it) and the own display name.
  THistory history{kOwn, 20, dir.path() + u'/', QStringLiteral("我")};
};

TEST_F(HistoryTest, EmptyConversationHasNoPages)
{
  history.OpenConversation(kFriend, QStringLiteral("李四"));
  EXPECT_EQ(history.PageCount(), 0);
  EXPECT_TRUE(history.ShowLastPage().isEmpty());
  // The two labels differ only in wording: the pane shows current/total and the window spells out
  // the total; with no pages both read zero.
  EXPECT_EQ(history.PaneLabel(), QStringLiteral("第0/0页"));
  EXPECT_EQ(history.WindowLabel(), QStringLiteral("第0页/共0页"));
  EXPECT_FALSE(history.FirstEnabled() || history.PrevEnabled() || history.NextEnabled() || history.LastEnabled());
}

TEST_F(HistoryTest, TwentyMessagesMakeOnePage)
{
  // Exactly one full page leaves no page to go to, so all four navigation buttons are off.
  Fill(kFriend, 20);
  history.OpenConversation(kFriend, QStringLiteral("李四"));
  EXPECT_EQ(history.PageCount(), 1);
  history.ShowLastPage();
  EXPECT_EQ(history.PaneLabel(), QStringLiteral("第1/1页"));
  EXPECT_FALSE(history.NextEnabled() || history.LastEnabled() || history.FirstEnabled() || history.PrevEnabled());
}

TEST_F(HistoryTest, TwentyOneMessagesOpenOnTheLastPageWithOneMessage)
{
  // At 20 per page, 21 messages give page 1 with msg0 to msg19 and page 2 with msg20 alone.
  Fill(kFriend, 21);
  Fill(kOther, 3);  // another conversation stays out
  history.OpenConversation(kFriend, QStringLiteral("李四"));
  ASSERT_EQ(history.PageCount(), 2);
  const QString last = history.ShowLastPage();
  // Every rendered message has one FONT colour head, so counting heads counts the messages on the
  // page.
  EXPECT_EQ(last.count(QStringLiteral("<FONT color=")), 1);
  EXPECT_TRUE(last.contains(QStringLiteral("msg20")));
  EXPECT_TRUE(history.FirstEnabled() && history.PrevEnabled());
  EXPECT_FALSE(history.NextEnabled() || history.LastEnabled());
  EXPECT_EQ(history.WindowLabel(), QStringLiteral("第2页/共2页"));

  // From page 2 the previous page is page 1, which holds the first 20 messages.
  const QString first = history.ShowPrevPage();
  EXPECT_EQ(history.CurrentPage(), 1);
  EXPECT_EQ(first.count(QStringLiteral("<FONT color=")), 20);
  // Store order, oldest first; own messages green, the friend's blue.
  EXPECT_LT(first.indexOf(QStringLiteral("msg0<")), first.indexOf(QStringLiteral("msg1<")));
  // Message 0 came from the friend, so the page opens on a blue head with the friend's name, three
  // spaces and the time without a date.
  EXPECT_TRUE(first.startsWith(QStringLiteral("<FONT color=blue>李四&nbsp;&nbsp;&nbsp;08:00:00</FONT>")));
  EXPECT_TRUE(first.contains(QStringLiteral("<FONT color=green>我&nbsp;&nbsp;&nbsp;08:00:01</FONT>")));
}

// Compares field by field under a trace naming the user and position; a size mismatch returns from
// this helper only, so the caller's loop goes on.
void ExpectSameItems(const TMessageItems& got, const TMessageItems& want, const std::string& where)
{
  ASSERT_EQ(got.size(), want.size()) << where;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(where + " item " + std::to_string(i));
    EXPECT_EQ(got[i].UserID, want[i].UserID);
    EXPECT_EQ(got[i].Name, want[i].Name);
    EXPECT_EQ(got[i].TimeText, want[i].TimeText);
    EXPECT_EQ(got[i].Time, want[i].Time);
    EXPECT_EQ(got[i].Content, want[i].Content);
    EXPECT_EQ(got[i].Peer, want[i].Peer);
    EXPECT_EQ(got[i].PeerName, want[i].PeerName);
  }
}

// A page read on its own holds the same messages, in the same order, as the same stretch of the conversation
// read whole when it was opened: from either end, for a conversation kept under the other party alone and for ones
// that also take rows between two others or the own user's notes to self.
TEST_F(HistoryTest, EveryPageHoldsTheSameMessagesAsTheWholeConversation)
{
  // A user whose only rows are ones sent to kOwn.
  const TUserNo solo{10004};
  const QDateTime start(QDate(2024, 5, 1), QTime(8, 0, 0));
  for (int i = 0; i < 90; ++i) {
    const QString text = kPlainChatFormat.arg(QStringLiteral("m%1").arg(i));
    // 37 and 90 share no factor, so the stamps cover each second from 0 to 89 exactly once in a
    // scrambled order: i=1 gets 37 s, i=2 gets 74 s and i=3 gets 21 s.
    const QDateTime when = start.addSecs((i * 37) % 90);  // times out of stored order
    struct Row {
      TUserNo from, to;
      const char *fromName, *toName;
    };
    const Row rows[] = {{kFriend, kOwn, "李四", "我"},     {kOwn, kFriend, "我", "李四"},
                        {kFriend, kOther, "李四", "王五"}, {kOther, kFriend, "王五", "李四"},
                        {kOwn, kOwn, "我", "我"},          {solo, kOwn, "赵六", "我"}};
    // i % 6 cycles through the six kinds of row, each used 15 times over the 90 rounds: both
    // directions with kFriend, both directions between kFriend and kOther, a note to self, and one
    // from solo.
    const Row& r = rows[i % 6];
    ASSERT_TRUE(store.AppendChatMessage(r.from, QString::fromUtf8(r.fromName), true, when, text,
                                        QString::fromUtf8(r.toName), r.to));
    // Every third round adds one more row from solo, 30 in all, with the same time and the text
    // followed by s.
    if (i % 3 == 0) {
      ASSERT_TRUE(
          store.AppendChatMessage(solo, QStringLiteral("赵六"), true, when, text + "s", QStringLiteral("我"), kOwn));
    }
  }
  // 10099 has no rows at all, so the empty conversation goes through the same checks.
  for (const TUserNo who : {kFriend, kOther, kOwn, solo, TUserNo{10099}}) {
    TMessageItems whole;
    ASSERT_TRUE(store.LoadConversation(who, whole));
    // Both ends are clamped to the conversation's size, so a slice starting at or past the end is
    // empty and one running past it comes out short.
    const auto slice = [&whole](std::size_t from, std::size_t n) {
      return TMessageItems(whole.begin() + static_cast<std::ptrdiff_t>(std::min(from, whole.size())),
                           whole.begin() + static_cast<std::ptrdiff_t>(std::min(from + n, whole.size())));
    };
    const std::string name = std::to_string(who.value);
    // The measured span, which every page load below is given, must count the same rows as the
    // whole load.
    const auto span = store.MeasureConversation(who);
    ASSERT_TRUE(span.has_value());
    EXPECT_EQ(span->Rows, static_cast<int64_t>(whole.size())) << name;
    // Starts run to one past the end, so partial last pages and empty pages past the end are
    // checked as well as full ones.
    for (std::size_t first = 0; first <= whole.size() + 1; ++first) {
      TMessageItems page;
      ASSERT_TRUE(store.LoadConversationPage(who, *span, static_cast<int64_t>(first), 7, page));
      ExpectSameItems(page, slice(first, 7), name + " from " + std::to_string(first));
    }
    // Paging is fixed when the conversation is opened, so the row appended next must not change
    // the page count or any page.
    history.OpenConversation(who, QString());
    // A message stored while the conversation is open is not on its pages.
    ASSERT_TRUE(store.AppendChatMessage(who, QStringLiteral("后来"), true, start, QStringLiteral("late"),
                                        QStringLiteral("我"), kOwn));
    // The page count is the row count divided by 20 and rounded up: 41 rows make (41 + 19) / 20 =
    // 3 pages.
    ASSERT_EQ(history.PageCount(), static_cast<int>((whole.size() + 19) / 20)) << name;
    // Going from the last page back to the first, page p must hold the 20 messages starting at (p
    // - 1) * 20, or fewer on a short last page.
    for (int p = history.PageCount(); p >= 1; --p) {
      history.RenderPage(p);
      ExpectSameItems(history.Items(), slice(static_cast<std::size_t>(p - 1) * 20, 20),
                      name + " page " + std::to_string(p));
    }
  }
}

TEST_F(HistoryTest, StoredHostileRowsRenderHarmlessly)
{
  // The stored name carries a tag. The text carries a remote image, a link whose target looks like
  // an in-app command, and an ordinary emoticon code.
  ASSERT_TRUE(store.AppendChatMessage(kFriend, QStringLiteral("<b>x</b>"), true, QDateTime::currentDateTime(),
                                      QStringLiteral("<img src=\"http://evil/x\"><a href=\"TFAccept_1\">go</a>\\e0002"),
                                      QStringLiteral("我"), kOwn));
  history.OpenConversation(kFriend, QString());
  const QString page = history.ShowLastPage();
  EXPECT_FALSE(page.contains(QStringLiteral("http://")));
  EXPECT_FALSE(page.contains(QStringLiteral("href")));
  EXPECT_FALSE(page.contains(QStringLiteral("<b>")));
  // The link's text survives without the link, and the code becomes a local image under the
  // pager's folder plus picture/Emotion.
  EXPECT_TRUE(page.contains(QStringLiteral("go<img align=\"middle\" src=\"") + dir.path() +
                            QStringLiteral("/picture/Emotion/0002.gif\">")));
}

TEST_F(HistoryTest, SearchRendersEveryFoundMessageOnOnePage)
{
  // The texts run from 苹果0 to 苹果29 with kFriend and from 苹果0 to 苹果3 with kOther.
  Fill(kFriend, 30, QStringLiteral("苹果"));
  Fill(kOther, 4, QStringLiteral("苹果"));
  // 苹果2 matches 苹果2 and 苹果20 to 苹果29, 11 messages. User 0 searches every conversation, so 苹果
  // matches all 30 + 4 = 34.
  EXPECT_EQ(history.SearchHistory(kFriend, QStringLiteral("苹果2")).count(QStringLiteral("<FONT color=")), 11);
  EXPECT_EQ(history.SearchHistory(TUserNo{0}, QStringLiteral("苹果")).count(QStringLiteral("<FONT color=")), 34);
}

// Lines found in all conversations come from many days and people: each head says the date with the time and the
// conversation, also for the own lines (whose author alone would not tell).
TEST_F(HistoryTest, SearchResultsNameTheDayAndTheConversationOfEachLine)
{
  // Stores one message at 09:30 on the given day, from author to the given receiver.
  const auto add = [&](TUserNo author, const QString& name, TUserNo to, const QString& toName, QDate day,
                       const char* text) {
    ASSERT_TRUE(store.AppendChatMessage(author, name, true, QDateTime(day, QTime(9, 30, 0)),
                                        kPlainChatFormat.arg(QString::fromUtf8(text)), toName, to));
  };
  add(kFriend, QStringLiteral("李四"), kOwn, QStringLiteral("我"), QDate(2024, 5, 1), "苹果甜");
  add(kOwn, QStringLiteral("我"), kOther, QStringLiteral("王五"), QDate(2024, 6, 2), "苹果酸");
  add(kOther, QStringLiteral("王五"), kOwn, QStringLiteral("我"), QDate(2024, 7, 3), "香蕉");
  const QString found = history.SearchHistory(TUserNo{0}, QStringLiteral("苹果"));
  // The own line sent to kOther is named by its receiver, 王五 with number 10003.
  for (const char* head : {"李四&nbsp;&nbsp;&nbsp;2024-05-01 09:30:00&nbsp;&nbsp;&nbsp;[与 李四(10002) 的聊天]",
                           "我&nbsp;&nbsp;&nbsp;2024-06-02 09:30:00&nbsp;&nbsp;&nbsp;[与 王五(10003) 的聊天]"})
    EXPECT_TRUE(found.contains(QString::fromUtf8(head))) << head << "\n" << found.toStdString();
  // The third message lacks the term, so the search leaves it out.
  EXPECT_FALSE(found.contains(QStringLiteral("香蕉")));
  // A page of one conversation keeps its short heads.
  history.OpenConversation(kOther, QStringLiteral("王五"));
  // The same row on a one-conversation page shows only name and time, with no date and no
  // conversation tag.
  EXPECT_TRUE(history.ShowLastPage().contains(QStringLiteral("王五&nbsp;&nbsp;&nbsp;09:30:00</FONT>")));
}

TEST_F(HistoryTest, ExportThenImportStoresEveryMessageAgainAsPlainText)
{
  // A message with its own font, an escaped character and an emoticon code, ahead of three plain
  // ones.
  ASSERT_TRUE(store.AppendChatMessage(kFriend, QStringLiteral("李四"), true,
                                      QDateTime(QDate(2024, 1, 2), QTime(9, 8, 7)),
                                      QStringLiteral("<FONT STYLE=\"font:bold 12pt Arial; color:#ff0000\">你好 &lt;3 "
                                                     "\\e0001</FONT>"),
                                      QStringLiteral("我"), kOwn));
  Fill(kFriend, 3);
  history.OpenConversation(kFriend, QStringLiteral("李四"));
  TMessageItems before;
  ASSERT_TRUE(store.LoadConversation(kFriend, before));
  ASSERT_TRUE(history.ExportHistory(File("h.txt")));

  QFile f(File("h.txt"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray bytes = f.readAll();
  // The file opens with the friend's number and the friend's name in GBK, each on a CRLF line,
  // followed by the first message's head, which starts with its time and a tab.
  EXPECT_TRUE(bytes.startsWith("10002\r\n" + GbkFromText(QStringLiteral("李四")) + "\r\n09:08:07\t"));
  // Two header lines plus three lines per message (head, text, blank) over four messages give 2 +
  // 3 * 4 = 14 line ends.
  EXPECT_EQ(bytes.count("\r\n"), 2 + 3 * 4);
  // Every line ends in CR LF, so two LFs never meet.
  EXPECT_FALSE(bytes.contains("\n\n"));

  // The conversation is emptied first, so every row found afterwards came from the file.
  ASSERT_TRUE(store.DeleteConversation(kFriend));
  QString why;
  ASSERT_TRUE(history.ImportHistory(File("h.txt"), &why)) << why.toStdString();
  TMessageItems after;
  ASSERT_TRUE(store.LoadConversation(kFriend, after));
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].UserID, before[i].UserID);
    EXPECT_EQ(after[i].Name, before[i].Name);
    EXPECT_EQ(after[i].TimeText, before[i].TimeText);
    // Only the text between the tags comes back, in the plain format: the first message's bold red
    // Arial style is lost while &lt;3 and the code stay.
    EXPECT_EQ(after[i].Content, kPlainChatFormat.arg(TextBetweenTags(before[i].Content)));
  }
}

TEST_F(HistoryTest, BrokenFilesImportNothingAndSayWhy)
{
  // A valid file in GBK: the friend number, the name, then one message as a tab-separated head,
  // the text and a blank line.
  const QByteArray good = GbkFromText(QStringLiteral("10002\r\n李四\r\n08:00:00\t李四\t10002\r\nhi\r\n\r\n"));
  // Two cases append a broken message to the valid one, so a bad later group must keep even the
  // good first group out of the store.
  const struct {
    const char* name;
    QByteArray bytes;
  } cases[] = {
      {"not_a_number", "abc\r\nx\r\n08:00:00\tx\t1\r\nhi\r\n\r\n"},
      {"bad_author", good + "08:00:01\tx\tNaN\r\nhi\r\n\r\n"},
      {"no_tabs", good + "08:00:01 x 1\r\nhi\r\n\r\n"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFile f(File("bad.txt"));
    // Truncate makes each case overwrite the previous case's bytes.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(c.bytes);
    f.close();
    QString why;
    EXPECT_FALSE(history.ImportHistory(File("bad.txt"), &why));
    EXPECT_FALSE(why.isEmpty());
    TMessageItems items;
    // Nothing from any case may reach kFriend's conversation.
    ASSERT_TRUE(store.LoadConversation(kFriend, items));
    EXPECT_TRUE(items.empty());
  }
  QString why;
  // A file that does not exist fails the same way, with a reason.
  EXPECT_FALSE(history.ImportHistory(File("missing.txt"), &why));
  EXPECT_FALSE(why.isEmpty());
}

TEST(HistoryFile, TrailingIncompleteGroupIsIgnored)
{
  // One full group, then a head with no text or blank line after it.
  const auto read = ReadHistoryFile("7\r\nname\r\n01:02:03\ta\t7\r\ntext\r\n\r\n01:02:04\ta\t7\r\n");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->FriendID, TUserNo{7});
  // Only the complete group is read; the trailing head is dropped without failing the read.
  ASSERT_EQ(read->Items.size(), 1u);
  EXPECT_EQ(read->Items[0].Content, kPlainChatFormat.arg(QStringLiteral("text")));
}

}  // namespace

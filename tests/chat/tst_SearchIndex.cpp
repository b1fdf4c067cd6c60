// The history search through the full-text index finds exactly what the plain substring scan finds.
#include "ChatIMData.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace {

const TUserNo kOwn{10001}, kA{10002}, kB{10003};
// Row i is stamped kStart plus i seconds, so ordering by time follows the insertion order.
const QDateTime kStart(QDate(2024, 2, 3), QTime(4, 5, 6));

// The contents mix markup, escapes, repeated CJK text, case folding (ß, umlauts, dotted capital
// I), surrogate pairs, private-use characters, an empty row and words that full-text query syntax
// treats as operators.
const QStringList kContents = {
    QStringLiteral("<FONT STYLE=\"font:10pt 宋体; color:#000000\">今天天气不错</FONT>"),
    QStringLiteral("<FONT STYLE=\"font:bold 12pt Arial; color:#ff0000\">  Hello WORLD \\e0001\\E0003</FONT>"),
    QStringLiteral("<FONT STYLE=\"font:10pt 宋体; color:#000000\">a&lt;b&gt; &amp; c  d</FONT>"),
    QStringLiteral("天"),
    QStringLiteral("x"),
    QStringLiteral("Straße ÄÖÜ İ"),
    QStringLiteral("emoji 😀😃 end"),
    QStringLiteral("private \uE000zz \uE000g0 use"),
    QStringLiteral("天气天气天气"),
    QStringLiteral(""),
    QStringLiteral("zebra Zebra ZEBRA"),
    QStringLiteral("\"quoted\" OR AND NEAR -minus *star*"),
};

// The queries include a reversed pair, runs of spaces, an empty query and a text found nowhere.
const QStringList kQueries = {
    QStringLiteral("天"),       QStringLiteral("天气"),        QStringLiteral("气天"),       QStringLiteral("天气天气"),
    QStringLiteral("不错<"),    QStringLiteral("font"),        QStringLiteral("FONT"),       QStringLiteral("<"),
    QStringLiteral("\\e"),      QStringLiteral("\\e0001"),     QStringLiteral("0003<"),      QStringLiteral("&lt;"),
    QStringLiteral("  "),       QStringLiteral(" "),           QStringLiteral("x"),          QStringLiteral("world \\"),
    QStringLiteral("STRASSE"),  QStringLiteral("straße"),      QStringLiteral("äöü"),        QStringLiteral("😀"),
    QStringLiteral("😃 e"),      QStringLiteral("\uE000"),      QStringLiteral("\uE000zz"),   QStringLiteral("zz"),
    QStringLiteral("g0"),       QStringLiteral("zebra"),       QStringLiteral("\"quoted\""), QStringLiteral("OR AND"),
    QStringLiteral("*star"),    QStringLiteral("-"),           QStringLiteral("没有"),       QStringLiteral("e"),
    QStringLiteral("d</font>"), QStringLiteral("宋体; color"), QStringLiteral(""),
};

class SearchIndex : public ::testing::Test {
protected:
  // Even rows go with kB and odd rows with kA, and every third row is sent by kOwn. For example,
  // row 0 goes from kOwn to kB, row 1 from kA to kOwn, and row 3 from kOwn to kA.
  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(store.OpenStore(kOwn));
    int i = 0;
    for (const QString& content : kContents) {
      const TUserNo other = i % 2 ? kA : kB;
      const bool mine = i % 3 == 0;
      ASSERT_TRUE(store.AppendChatMessage(mine ? kOwn : other, QStringLiteral("n"), true, kStart.addSecs(i), content,
                                          QStringLiteral("f"), mine ? other : kOwn));
      ++i;
    }
  }

  // The plain scan: every row of the conversation (or all), compared in the program.
  TMessageItems Scan(TUserNo user, const QString& text)
  {
    TMessageItems all, found;
    // A user number of 0 stands for all conversations; the two are merged by time, and stable_sort
    // keeps equal times in their loaded order.
    if (user.value != 0) {
      EXPECT_TRUE(store.LoadConversation(user, all));
    } else {
      EXPECT_TRUE(store.LoadConversation(kA, all));
      TMessageItems b;
      EXPECT_TRUE(store.LoadConversation(kB, b));
      all.insert(all.end(), b.begin(), b.end());
      std::stable_sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.Time < y.Time; });
    }
    for (const TMessageItem& item : all) {
      // Both sides are folded before the containment test, and an empty query is contained in
      // every content, so it matches every row.
      if (FoldForSearch(item.Content).contains(FoldForSearch(text)))
        found.push_back(item);
    }
    return found;
  }

  // Joins the contents into one string so that a mismatch prints both whole lists, order included.
  static std::string Contents(const TMessageItems& items)
  {
    QStringList out;
    for (const TMessageItem& item : items)
      out << item.Content;
    return out.join(QStringLiteral("\n")).toStdString();
  }

  // Every query is run in three scopes (all conversations, kA and kB), and SCOPED_TRACE names the
  // pair that failed; the results must match the scan in order as well as in content.
  void ExpectSameAsScan()
  {
    for (const TUserNo user : {TUserNo{0}, kA, kB}) {
      for (const QString& query : kQueries) {
        SCOPED_TRACE(QStringLiteral("user %1, query [%2]").arg(user.value).arg(query).toStdString());
        TMessageItems got;
        ASSERT_TRUE(store.SearchMessages(user, query, got));
        EXPECT_EQ(Contents(got), Contents(Scan(user, query)));
      }
    }
  }

  QTemporaryDir dir;
  TdatChatIM store{dir.path()};
};

TEST_F(SearchIndex, FindsWhatTheScanFinds)
{
  ExpectSameAsScan();
}

TEST_F(SearchIndex, DeletedConversationsLeaveTheIndex)
{
  // After the delete, a new row dated a day later is appended.
  ASSERT_TRUE(store.DeleteConversation(kA));
  // A new row may take a deleted row's number: it must not be found by the deleted row's words.
  ASSERT_TRUE(store.AppendChatMessage(kA, QStringLiteral("n"), true, kStart.addDays(1), QStringLiteral("新的"),
                                      QStringLiteral("f"), kOwn));
  ExpectSameAsScan();
  TMessageItems got;
  ASSERT_TRUE(store.SearchMessages(kA, QStringLiteral("新的"), got));
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(SearchIndex, AnOlderStoreGainsTheIndexWhenOpened)
{
  // Dropping the index table and setting the version to 4 makes the store look like an older one.
  // Reopening it must raise the schema to the latest version and rebuild the index from the
  // existing rows.
  ASSERT_TRUE(
      store.Database().Exec("DROP TABLE zavChatSearch;"
                            "UPDATE zavSchema SET Version = 4;"));
  store.Close();
  ASSERT_TRUE(store.OpenStore(kOwn));
  EXPECT_EQ(StoreSchemaVersion(store.Database()), StoreSchemaLatest());
  ExpectSameAsScan();
}

// "ab" becomes the pair "ab" and then "b" with the end mark, joined by a space. A '<' is written
// as the two-byte form shown in the second case. With false as the second argument the text comes
// back unchanged. SearchMatch turns one character into a prefix query and a longer text into a
// quoted phrase of lowercased pairs without the end mark; an empty text gives an empty match.
TEST(SearchGrams, PairsInOrderWithTheEndMark)
{
  EXPECT_EQ(SearchGrams(QByteArray("ab")), QByteArray("ab b\xC1"));
  EXPECT_EQ(SearchGrams(QByteArray("a<")), QByteArray("a\xC0\xBC \xC0\xBC\xC1"));
  EXPECT_EQ(SearchGrams(QStringLiteral("天气").toUtf8(), false), QStringLiteral("天气").toUtf8());
  EXPECT_EQ(SearchMatch(QStringLiteral("天")), QStringLiteral("天*").toUtf8());
  EXPECT_EQ(SearchMatch(QStringLiteral("ABC")), QByteArray("\"ab bc\""));
  EXPECT_TRUE(SearchMatch(QString()).isEmpty());
}

}  // namespace

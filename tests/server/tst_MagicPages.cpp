// The magic emoticon picker page and the files beside it: what the page links and shows, and which paths name a
// file of the folder.
#include "zavMagicPages.h"
#include "zavServerStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zav::server;

namespace {

// The store holds entries 1 and 12, and entry 12's name carries markup. The folder has a movie for
// both entries, a picture only for entry 1, and a non-movie file. One more movie lies outside the
// folder, in the data directory, for the path cases to reach for.
class MagicPagesTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(store.open(dir.filePath("data")));
    ASSERT_TRUE(store.putMagicEmotion({1, QStringLiteral("玫瑰"), 10}));
    ASSERT_TRUE(store.putMagicEmotion({12, QStringLiteral("<b>炸弹</b>"), 20}));
    folder = dir.filePath("movies");
    ASSERT_TRUE(QDir().mkpath(folder));
    Put("0001.swf", "FWS-one");
    Put("0001.svg", "<svg/>");
    Put("0012.swf", "FWS-twelve");
    Put("notes.txt", "secret");
    // The temporary QFile is closed when it is destroyed, which leaves an empty file at a path one
    // level above the folder.
    ASSERT_TRUE(QFile(dir.filePath("data/outside.swf")).open(QIODevice::WriteOnly));
  }
  // An ASSERT here returns only from Put, not from SetUp, so a failed write is reported while
  // SetUp keeps going.
  void Put(const char* name, const QByteArray& content)
  {
    QFile f(QDir(folder).filePath(QString::fromLatin1(name)));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
  }

  QTemporaryDir dir;
  TServerStore store;
  QString folder;
};

}  // namespace

TEST_F(MagicPagesTest, ThePageLinksEveryEntryInThePickFormWithItsPriceAndPicture)
{
  TMagicPages pages(store, folder);
  // The picker must answer both with and without the trailing slash, and with the same page.
  for (const QString& path : {QStringLiteral("/magic/"), QStringLiteral("/magic")}) {
    const auto page = pages.Get(path);
    ASSERT_TRUE(page) << path.toStdString();
    EXPECT_EQ(page->status, 200);
    EXPECT_TRUE(page->contentType.startsWith("text/html"));
    const QString html = QString::fromUtf8(page->body);
    EXPECT_TRUE(html.contains(QStringLiteral("href=\"magic:/1|\""))) << html.toStdString();
    EXPECT_TRUE(html.contains(QStringLiteral("href=\"magic:/12|\"")));
    EXPECT_TRUE(html.contains(QStringLiteral("玫瑰")));
    // Entry 12's price of 20 is shown together with its unit.
    EXPECT_TRUE(html.contains(QStringLiteral("20 金币")));
    // Only the entry with a still picture shows one; a name is text, never markup.
    EXPECT_TRUE(html.contains(QStringLiteral("src=\"0001.svg\"")));
    EXPECT_FALSE(html.contains(QStringLiteral("0012.svg")));
    EXPECT_FALSE(html.contains(QStringLiteral("<b>")));
    EXPECT_TRUE(html.contains(QStringLiteral("&lt;b&gt;炸弹")));
  }
}

TEST_F(MagicPagesTest, OnlyMoviesAndPicturesOfTheFolderAreServed)
{
  TMagicPages pages(store, folder);
  // A status of 0 means Get must return nothing, so the path is left to other handlers. The body
  // and type are only checked for 200 answers.
  const struct {
    const char* path;
    int status;  // 0: not a path of the magic pages
    QByteArray body;
    QByteArray type;
  } cases[] = {
      {"/magic/0001.swf", 200, "FWS-one", "application/x-shockwave-flash"},
      {"/magic/0001.svg", 200, "<svg/>", "image/svg+xml"},
      {"/magic/0012.swf", 200, "FWS-twelve", "application/x-shockwave-flash"},
      {"/magic/0002.swf", 404, {}, {}},
      {"/magic/notes.txt", 404, {}, {}},
      {"/magic/../data/outside.swf", 404, {}, {}},
      {"/magic/sub/0001.swf", 404, {}, {}},
      {"/magic/0001.swf.txt", 404, {}, {}},
      {"/magic/-001.swf", 404, {}, {}},
      {"/register", 0, {}, {}},
      {"/", 0, {}, {}},
  };
  // Every case uses the same TMagicPages. The 404 cases cover a missing movie, a non-movie file, a
  // path leaving the folder, a subfolder, an added suffix and a stem that is not a number.
  for (const auto& c : cases) {
    const auto page = pages.Get(QString::fromLatin1(c.path));
    if (c.status == 0) {
      EXPECT_FALSE(page) << c.path;
      continue;
    }
    ASSERT_TRUE(page) << c.path;
    EXPECT_EQ(page->status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(page->body, c.body) << c.path;
      EXPECT_EQ(page->contentType, c.type) << c.path;
    }
  }
}

TEST_F(MagicPagesTest, AnEmptyCatalogueSaysSo)
{
  // A store opened on its own folder holds no entries, while the movie folder stays the same.
  TServerStore empty;
  ASSERT_TRUE(empty.open(dir.filePath("empty")));
  TMagicPages pages(empty, folder);
  const auto page = pages.Get(QStringLiteral("/magic/"));
  ASSERT_TRUE(page);
  EXPECT_TRUE(QString::fromUtf8(page->body).contains(QStringLiteral("还没有魔法表情")));
  // With nothing in the catalogue, no pick link of any kind may appear.
  EXPECT_FALSE(page->body.contains("magic:/"));
}

TEST(MagicFileStem, IsTheNumberWithAtLeastFourDigits)
{
  // Numbers are zero-padded to four digits, and longer numbers are kept whole: 1 gives 0001, and
  // 123456 stays 123456.
  EXPECT_EQ(TMagicPages::FileStem(1), QStringLiteral("0001"));
  EXPECT_EQ(TMagicPages::FileStem(1234), QStringLiteral("1234"));
  EXPECT_EQ(TMagicPages::FileStem(123456), QStringLiteral("123456"));
}

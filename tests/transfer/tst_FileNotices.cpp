// The notices' own rules that need no peer: which pictures a save link may name.
#include "zavFileNotices.h"

#include <gtest/gtest.h>

namespace {

TEST(FileNotices, ASaveLinkNamesOnlyAPictureInsideTheScreensFolder)
{
  TFileNoticeEnv env;
  env.screensFolder = QStringLiteral("/prog/Screens/");
  const TFileNotices notices(env);
  const struct {
    const char* id;
    const char* picture;  // empty: refused
  } cases[] = {
      {"10001_R1765.jpg", "/prog/Screens/10001/R1765.jpg"},
      {"10001_R 截屏_2.jpg", "/prog/Screens/10001/R 截屏_2.jpg"},  // underscores after the first belong to the name
      {"10001_../../etc/passwd", ""},
      {"10001_..", ""},
      {"10001_.", ""},
      {"..%2F_x.jpg", ""},
      {"abc_x.jpg", ""},
      {"10001_sub\\x.jpg", ""},
      {"10001_", ""},
      {"_x.jpg", ""},
      {"/etc_passwd", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(notices.PictureOfSaveLink(QString::fromUtf8(c.id)), QString::fromUtf8(c.picture)) << c.id;
}

TEST(FileNotices, WithoutAScreensFolderNoSaveLinkNamesAnything)
{
  const TFileNotices notices(TFileNoticeEnv{});
  EXPECT_TRUE(notices.PictureOfSaveLink(QStringLiteral("10001_R1.jpg")).isEmpty());
}

}  // namespace

/*
 * Checks how the data, settings and resource folders are picked. ChooseProgramFolders works only
 * on a TFolderFacts value, so the first test drives every rule from literal facts. FolderFactsFor
 * reads a real folder tree to decide whether the program counts as installed. ConfigDirFor maps a
 * data folder to its settings folder.
 */
#include "zavPaths.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct FolderCase {
  const char* name;
  TFolderFacts facts;
  const char* data;
  const char* config;
  const char* resources;
};

TEST(ProgramFolders, ChosenByTheRules)
{
  // The facts are, in order, ZAV_HOME, the program folder, whether that folder is writable, the
  // installed share folder, XDG_CONFIG_HOME, XDG_DATA_HOME and HOME; every expected folder ends in
  // '/'.
  const FolderCase cases[] = {
      {"ZAV_HOME wins over a writable build folder",
       {"/srv/zav", "/src/build/app", true, "", "/x/cfg", "/x/data", "/home/u"},
       "/srv/zav/",
       "/srv/zav/",
       "/src/build/app/"},
      {"ZAV_HOME wins over an installed program",
       {"/srv/zav/", "/usr/bin", false, "/usr/share/zavchat", "", "", "/home/u"},
       "/srv/zav/",
       "/srv/zav/",
       "/usr/share/zavchat/"},
      {"a writable build folder keeps everything",
       {"", "/src/build/app", true, "", "/x/cfg", "/x/data", "/home/u"},
       "/src/build/app/",
       "/src/build/app/",
       "/src/build/app/"},
      {"a read-only build folder moves data and settings to XDG",
       {"", "/opt/zav", false, "", "/x/cfg", "/x/data", "/home/u"},
       "/x/data/zavchat/",
       "/x/cfg/zavchat/",
       "/opt/zav/"},
      {"an installed program writes under XDG even where it may write",
       {"", "/usr/bin", true, "/usr/share/zavchat", "/x/cfg", "/x/data", "/root"},
       "/x/data/zavchat/",
       "/x/cfg/zavchat/",
       "/usr/share/zavchat/"},
      {"unset XDG variables fall back to the home folder",
       {"", "/usr/bin", false, "/usr/share/zavchat", "", "", "/home/u"},
       "/home/u/.local/share/zavchat/",
       "/home/u/.config/zavchat/",
       "/usr/share/zavchat/"},
      {"relative XDG variables count as unset",
       {"", "/usr/bin", false, "/usr/share/zavchat", "cfg", "data", "/home/u"},
       "/home/u/.local/share/zavchat/",
       "/home/u/.config/zavchat/",
       "/usr/share/zavchat/"},
      {"paths are cleaned",
       {"", "/usr/local/bin", false, "/usr/local/bin/../share/zavchat", "/x//cfg/", "/x/./data", "/home/u"},
       "/x/data/zavchat/",
       "/x/cfg/zavchat/",
       "/usr/local/share/zavchat/"},
  };
  for (const FolderCase& c : cases) {
    // SCOPED_TRACE adds the case name to any failing expectation inside the loop.
    SCOPED_TRACE(c.name);
    const TProgramFolders got = ChooseProgramFolders(c.facts);
    EXPECT_EQ(got.data, QString::fromUtf8(c.data));
    EXPECT_EQ(got.config, QString::fromUtf8(c.config));
    EXPECT_EQ(got.resources, QString::fromUtf8(c.resources));
  }
}

TEST(ProgramFolders, InstalledWhenTheResourcesLieUnderShareAndNotBesideTheProgram)
{
  const struct {
    const char* name;
    bool skinBeside;
    bool share;
    bool installed;
  } cases[] = {
      {"build folder", true, false, false},
      {"build folder inside a prefix", true, true, false},
      {"installed", false, true, true},
      {"lone tool without resources", false, false, false},
  };
  // Each case builds bin, and optionally bin/Skin and share/zavchat/Skin, in a fresh temporary
  // root; only share/zavchat/Skin without bin/Skin counts as installed, and installedShare stays
  // empty otherwise.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString bin = root.filePath(QStringLiteral("bin"));
    ASSERT_TRUE(QDir().mkpath(bin));
    if (c.skinBeside) {
      ASSERT_TRUE(QDir().mkpath(bin + QStringLiteral("/Skin")));
    }
    if (c.share) {
      ASSERT_TRUE(QDir().mkpath(root.filePath(QStringLiteral("share/zavchat/Skin"))));
    }
    const TFolderFacts facts = FolderFactsFor(bin);
    EXPECT_EQ(!facts.installedShare.isEmpty(), c.installed);
    if (c.installed) {
      // The share folder is compared in cleaned form, so a path reached through bin's parent still
      // matches.
      EXPECT_EQ(facts.installedShare, QDir::cleanPath(root.filePath(QStringLiteral("share/zavchat"))));
    }
  }
}

TEST(ProgramFolders, AnotherDataFolderKeepsItsSettingsWithIt)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A data folder other than the program's keeps its settings in the same folder, while the
  // program's own folder maps to ProgramConfigDir.
  EXPECT_EQ(ConfigDirFor(dir.path()), dir.path() + u'/');
  EXPECT_EQ(ConfigDirFor(ProgramExeDir()), ProgramConfigDir());
}

}  // namespace

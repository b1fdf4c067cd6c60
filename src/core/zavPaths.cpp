/*
 * Decides where the program keeps its data, its ini files and its bundled resources, and offers
 * helpers for owner-only permissions and for resolving paths case-insensitively. FolderFactsFor
 * reads the environment and file system into a TFolderFacts, and ChooseProgramFolders turns those
 * facts into folders without touching the disk. Each public folder getter repeats both steps on
 * every call.
 */
#include "zavPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

QString WithSlash(const QString& dir)
{
  QString out = QDir::cleanPath(QDir(dir).absolutePath());
  if (!out.endsWith(u'/'))
    out += u'/';
  return out;
}

// An XDG base folder: the variable when it holds an absolute path, else the default below the home folder.
QString XdgBase(const QString& variable, const QString& home, const QString& fallback)
{
  // A relative variable is ignored, and an empty home falls back to QDir::homePath().
  if (!variable.isEmpty() && QDir::isAbsolutePath(variable))
    return variable;
  return QDir(home.isEmpty() ? QDir::homePath() : home).filePath(fallback);
}

QString ExecutableFolder()
{
  if (QCoreApplication::instance())
    return QCoreApplication::applicationDirPath();
  // Without a Qt application object, the folder is the resolved executable path with its last
  // component dropped.
  return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(u'/', 0, -2);
}

}  // namespace

TProgramFolders ChooseProgramFolders(const TFolderFacts& facts)
{
  TProgramFolders out;
  const bool installed = !facts.installedShare.isEmpty();
  out.resources = WithSlash(installed ? facts.installedShare : facts.programDir);
  // ZAV_HOME wins for both; otherwise a writable, uninstalled program folder holds both; otherwise
  // data and config each get a zavchat folder, such as ~/.local/share/zavchat/ and
  // ~/.config/zavchat/.
  if (!facts.zavHome.isEmpty()) {
    out.data = out.config = WithSlash(facts.zavHome);
  } else if (facts.programDirWritable && !installed) {
    out.data = out.config = WithSlash(facts.programDir);
  } else {
    out.data = WithSlash(QDir(XdgBase(facts.xdgDataHome, facts.home, QStringLiteral(".local/share")))
                             .filePath(QStringLiteral("zavchat")));
    out.config = WithSlash(
        QDir(XdgBase(facts.xdgConfigHome, facts.home, QStringLiteral(".config"))).filePath(QStringLiteral("zavchat")));
  }
  return out;
}

TFolderFacts FolderFactsFor(const QString& programDir)
{
  TFolderFacts facts;
  facts.zavHome = qEnvironmentVariable("ZAV_HOME");
  facts.programDir = QDir::cleanPath(programDir);
  facts.programDirWritable = QFileInfo(facts.programDir).isWritable();
  // The build lays the skin beside the program; an install puts it under share/zavchat.
  const QString share = QDir::cleanPath(facts.programDir + QStringLiteral("/../share/zavchat"));
  // Counts as installed only when no Skin lies beside the program, so a build tree with its own
  // skin is never treated as an install.
  if (!QFileInfo::exists(facts.programDir + QStringLiteral("/Skin")) && QFileInfo(share).isDir())
    facts.installedShare = share;
  facts.xdgConfigHome = qEnvironmentVariable("XDG_CONFIG_HOME");
  facts.xdgDataHome = qEnvironmentVariable("XDG_DATA_HOME");
  facts.home = qEnvironmentVariable("HOME");
  return facts;
}

TFolderFacts CurrentFolderFacts()
{
  return FolderFactsFor(ExecutableFolder());
}

QString ProgramExeDir()
{
  return ChooseProgramFolders(CurrentFolderFacts()).data;
}

QString ProgramConfigDir()
{
  return ChooseProgramFolders(CurrentFolderFacts()).config;
}

QString ConfigDirFor(const QString& dataDir)
{
  const TProgramFolders folders = ChooseProgramFolders(CurrentFolderFacts());
  const QString dir = WithSlash(dataDir);
  return dir == folders.data ? folders.config : dir;
}

QString ProgramResourceDir()
{
  return ChooseProgramFolders(CurrentFolderFacts()).resources;
}

bool MakePrivateFolder(const QString& path)
{
  if (!QDir().mkpath(path))
    return false;
  // mkpath also succeeds on an existing folder, whose mode is then reset to owner-only.
  return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

bool MakeProgramFolders()
{
  const TProgramFolders folders = ChooseProgramFolders(CurrentFolderFacts());
  bool ok = true;
  for (const QString& dir : {folders.data, folders.config})
    ok = (QFileInfo(dir).isDir() || MakePrivateFolder(dir)) && ok;
  return ok;
}

bool MakePrivateFile(const QString& path)
{
  return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// Sets the umask for the whole process, so files and folders created afterwards get no group or
// other permission bits.
void UsePrivateFileModes()
{
  ::umask(077);
}

QString WithoutTrailingSlash(const QString& dir)
{
  QString out = dir;
  // A lone "/" stays "/", while "a//" becomes "a".
  while (out.size() > 1 && out.endsWith(u'/'))
    out.chop(1);
  return out;
}

QString ResolveProgramPath(const QString& dir, const QString& relative)
{
  QString rel = relative;
  rel.replace(u'\\', u'/');
  const QString spelled = QDir(dir).filePath(rel);
  // The exact spelling is tried first; only when it is missing is each component matched
  // case-insensitively, first match winning, so "skin\main.png" can resolve to "Skin/Main.png".
  if (QFileInfo::exists(spelled))
    return spelled;
  QString current = WithoutTrailingSlash(dir);
  const QStringList parts = rel.split(u'/', Qt::SkipEmptyParts);
  for (const QString& part : parts) {
    const QDir folder(current);
    QString match;
    if (folder.exists(part)) {
      match = part;
    } else {
      const QStringList entries = folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
      for (const QString& entry : entries)
        if (entry.compare(part, Qt::CaseInsensitive) == 0) {
          match = entry;
          break;
        }
    }
    // A component with no match ends the search and returns the exact spelling, even though it
    // does not exist.
    if (match.isEmpty())
      return spelled;
    current = folder.filePath(match);
  }
  return current;
}

#include "zavPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

QString ProgramExeDir()
{
  QString dir = qEnvironmentVariable("ZAV_HOME");
  if (dir.isEmpty()) {
    if (QCoreApplication::instance())
      dir = QCoreApplication::applicationDirPath();
    else
      dir = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(u'/', 0, -2);
  }
  dir = QDir::cleanPath(QDir(dir).absolutePath());
  if (!dir.endsWith(u'/'))
    dir += u'/';
  return dir;
}

QString ProgramResourceDir()
{
  QString dir;
  if (QCoreApplication::instance())
    dir = QCoreApplication::applicationDirPath();
  else
    dir = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(u'/', 0, -2);
  dir = QDir::cleanPath(QDir(dir).absolutePath());
  if (!dir.endsWith(u'/'))
    dir += u'/';
  return dir;
}

bool MakePrivateFolder(const QString& path)
{
  if (!QDir().mkpath(path))
    return false;
  return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

bool MakePrivateFile(const QString& path)
{
  return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void UsePrivateFileModes()
{
  ::umask(077);
}

QString WithoutTrailingSlash(const QString& dir)
{
  QString out = dir;
  while (out.size() > 1 && out.endsWith(u'/'))
    out.chop(1);
  return out;
}

QString ResolveProgramPath(const QString& dir, const QString& relative)
{
  QString rel = relative;
  rel.replace(u'\\', u'/');
  const QString spelled = QDir(dir).filePath(rel);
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
    if (match.isEmpty())
      return spelled;
    current = folder.filePath(match);
  }
  return current;
}

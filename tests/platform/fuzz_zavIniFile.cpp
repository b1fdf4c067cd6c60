// Reads arbitrary bytes as a profile file, then reads and writes keys in it.
#include "zavIniFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

// Each input overwrites a single file in one temporary directory kept for the whole run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("fuzz.ini"));
  {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      return 0;
    file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
  }
  TIniFile ini(path);
  const QStringList sections = ini.ReadSections();
  for (const QString& section : sections) {
    for (const QString& key : ini.ReadSection(section)) {
      (void)ini.ReadInteger(section, key, 7);
      (void)ini.ReadBool(section, key, true);
      (void)ini.ReadString(section, key, QString());
    }
  }
  // The reread uses lower-case section and key names, so a successful write must also be found
  // regardless of case.
  if (ini.WriteString(QStringLiteral("Set"), QStringLiteral("AutoLogin"), QStringLiteral("1"))) {
    const TIniFile again(path);
    if (again.ReadString(QStringLiteral("set"), QStringLiteral("autologin"), QString()) != QLatin1String("1"))
      __builtin_trap();  // a write must read back from the file
  }
  // Erasing a section parsed from the fuzzed bytes exercises removal on arbitrary layouts.
  if (!sections.isEmpty())
    ini.EraseSection(sections.front());
  return 0;
}

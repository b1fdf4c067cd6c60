// Profile-string files ("Config.ini", "User.dat", ...) with the rules of the Windows profile API:
// - sections in square brackets, lines "key=value"; section and key names compare without regard to case and the
//   first match wins; blanks around names and values are dropped, and one pair of matching quotes around a value;
// - a missing file, section or key reads as the caller's default; integers are decimal (or "$"/"0x" hex), a value
//   that is not a number reads as the default; booleans are integers, non-zero meaning true, written as 1 and 0;
// - a write changes only the line of its key (or adds the key at the end of its section, or the section at the end
//   of the file) and keeps every other line, comment and order; the file is written at once.
// Files are read as UTF-8 when they are valid UTF-8 (or carry its byte-order mark) and as GB18030 (a superset of
// GBK) otherwise; they are written back in the encoding they were read in, new files in GB18030, with CRLF.
#pragma once

#include <QString>
#include <QStringList>

#include <vector>

class TIniFile {
public:
  explicit TIniFile(QString fileName);

  const QString& FileName() const { return fileName_; }
  bool FileExists() const;
  // Reads the file again (a missing file gives an empty profile).
  void Reload();

  QString ReadString(const QString& section, const QString& key, const QString& defaultValue) const;
  int ReadInteger(const QString& section, const QString& key, int defaultValue) const;
  bool ReadBool(const QString& section, const QString& key, bool defaultValue) const;

  // Each write updates the file at once; false when the file cannot be written (its folder is missing, ...).
  bool WriteString(const QString& section, const QString& key, const QString& value);
  bool WriteInteger(const QString& section, const QString& key, int value);
  bool WriteBool(const QString& section, const QString& key, bool value);

  bool SectionExists(const QString& section) const;
  bool ValueExists(const QString& section, const QString& key) const;
  QStringList ReadSection(const QString& section) const;  // key names in file order
  QStringList ReadSections() const;
  bool DeleteKey(const QString& section, const QString& key);
  bool EraseSection(const QString& section);

  // Parsing helpers, public for the tests and the fuzz target.
  static bool ParseInteger(const QString& text, int& value);
  static QString DecodeBytes(const QByteArray& bytes, bool* isUtf8 = nullptr);

private:
  struct Line {
    enum Kind { Other, Section, Key } kind = Other;
    QString text;   // the line as read (or as written)
    QString name;   // section or key name, trimmed
    QString value;  // value of a key line, trimmed and unquoted
  };

  int FindSection(const QString& section) const;  // index of the section line, -1 when absent
  int FindKey(int sectionLine, const QString& key) const;
  int SectionEnd(int sectionLine) const;  // index after the last line of the section
  bool Flush();
  void Parse(const QString& content);

  QString fileName_;
  std::vector<Line> lines_;
  bool utf8_ = false;
  bool bom_ = false;
};

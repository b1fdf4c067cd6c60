/*
 * Keeps a profile file as a list of lines, each parsed into a kind (section header, key line or
 * other) with a trimmed name and value. Lookups run on the parsed fields, while writes change the
 * raw text of only the lines they touch. Reload reads and decodes the bytes, remembers whether to
 * write back as UTF-8 and with a byte-order mark, and lets Parse fill lines_. A lookup goes
 * through FindSection, then FindKey within the range that SectionEnd gives. Each write or delete
 * edits lines_, then Flush rewrites the whole file from every line's text.
 */
#include "zavIniFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>

#include <algorithm>
#include <cstdint>

namespace {

// Codec for files that are not valid UTF-8, on both read and write; when the Qt build cannot
// supply it, reads fall back to Latin-1 and writes to UTF-8.
constexpr char kLegacyCodec[] = "GB18030";

bool SameName(const QString& a, const QString& b)
{
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Only a matching pair is removed: "\"abc\"" gives abc, "'abc\"" stays as it is, and a lone quote
// (size 1) is kept.
QString Unquote(const QString& value)
{
  if (value.size() >= 2) {
    const QChar first = value.front();
    if ((first == u'"' || first == u'\'') && value.back() == first)
      return value.mid(1, value.size() - 2);
  }
  return value;
}

}  // namespace

TIniFile::TIniFile(QString fileName) : fileName_(std::move(fileName))
{
  Reload();
}

bool TIniFile::FileExists() const
{
  return QFileInfo(fileName_).isFile();
}

QString TIniFile::DecodeBytes(const QByteArray& bytes, bool* isUtf8)
{
  // Stateless, so hasError covers the whole buffer after one decode call; a single invalid
  // sequence sends every byte to the legacy decoder.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(bytes);
  if (!utf8.hasError()) {
    if (isUtf8)
      *isUtf8 = true;
    return text;
  }
  if (isUtf8)
    *isUtf8 = false;
  QStringDecoder legacy(kLegacyCodec);
  return legacy.isValid() ? legacy.decode(bytes) : QString::fromLatin1(bytes);
}

void TIniFile::Reload()
{
  // State is reset before opening, so a missing or unreadable file leaves an empty profile that
  // will be written in the new-file encoding.
  lines_.clear();
  utf8_ = false;
  bom_ = false;
  QFile file(fileName_);
  if (!file.open(QIODevice::ReadOnly))
    return;
  QByteArray bytes = file.readAll();
  // The mark is removed before decoding so it does not become part of the first line; bom_ makes
  // Flush put it back.
  if (bytes.startsWith("\xEF\xBB\xBF")) {
    bom_ = true;
    bytes.remove(0, 3);
  }
  bool isUtf8 = false;
  const QString content = DecodeBytes(bytes, &isUtf8);
  // Pure ASCII files count as the legacy encoding: it is what a new file gets.
  utf8_ = bom_ || (isUtf8 && std::any_of(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) != 0; }));
  Parse(content);
}

void TIniFile::Parse(const QString& content)
{
  QStringList rows = content.split(u'\n');
  if (!rows.isEmpty() && rows.back().isEmpty())
    rows.pop_back();  // the final line break ends the last line, it does not start a new one
  lines_.reserve(static_cast<size_t>(rows.size()));
  for (QString& row : rows) {
    // Lines ending in CRLF keep their '\r' after the split on '\n'.
    if (row.endsWith(u'\r'))
      row.chop(1);
    Line line;
    line.text = row;
    const QString trimmed = row.trimmed();
    // A trimmed line that starts with '[' is a header even without ']'. "[Main] ; x" names Main,
    // and "[Main" also names Main, because mid(1, -1) takes the rest.
    if (trimmed.startsWith(u'[')) {
      const qsizetype close = trimmed.indexOf(u']');
      line.kind = Line::Section;
      line.name = trimmed.mid(1, close < 0 ? -1 : close - 1).trimmed();
    } else if (!trimmed.isEmpty() && !trimmed.startsWith(u';')) {
      const qsizetype eq = trimmed.indexOf(u'=');
      // eq > 0 needs a name before '='. "=x" (or " =x", already trimmed) stays Other, so it can
      // never match a key.
      if (eq > 0) {
        line.kind = Line::Key;
        line.name = trimmed.left(eq).trimmed();
        line.value = Unquote(trimmed.mid(eq + 1).trimmed());
      }
    }
    lines_.push_back(std::move(line));
  }
}

// A linear scan from the top, so the first header with a matching name wins and later duplicates
// are never reached.
int TIniFile::FindSection(const QString& section) const
{
  const QString name = section.trimmed();
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].kind == Line::Section && SameName(lines_[i].name, name))
      return static_cast<int>(i);
  return -1;
}

int TIniFile::SectionEnd(int sectionLine) const
{
  // Stops at the next header or at lines_.size(). The result is one past the section's last line,
  // blank and comment lines included.
  size_t i = static_cast<size_t>(sectionLine) + 1;
  while (i < lines_.size() && lines_[i].kind != Line::Section)
    ++i;
  return static_cast<int>(i);
}

int TIniFile::FindKey(int sectionLine, const QString& key) const
{
  // FindSection's -1 passes straight through, so callers can chain FindKey(FindSection(...)).
  if (sectionLine < 0)
    return -1;
  const QString name = key.trimmed();
  const int end = SectionEnd(sectionLine);
  for (int i = sectionLine + 1; i < end; ++i) {
    const Line& line = lines_[static_cast<size_t>(i)];
    if (line.kind == Line::Key && SameName(line.name, name))
      return i;
  }
  return -1;
}

QString TIniFile::ReadString(const QString& section, const QString& key, const QString& defaultValue) const
{
  const int at = FindKey(FindSection(section), key);
  return at < 0 ? defaultValue : lines_[static_cast<size_t>(at)].value;
}

// Sign, then "$" or "0x", then digits. "-$10" gives -16 and "+12" gives 12, while "", "-", "$" and
// "--5" all return false and leave value untouched.
bool TIniFile::ParseInteger(const QString& text, int& value)
{
  QString t = text.trimmed();
  if (t.isEmpty())
    return false;
  bool negative = false;
  if (t.front() == u'-' || t.front() == u'+') {
    negative = t.front() == u'-';
    t.remove(0, 1);
  }
  int base = 10;
  if (t.startsWith(u'$')) {
    base = 16;
    t.remove(0, 1);
  } else if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
    base = 16;
    t.remove(0, 2);
  }
  // A second sign is refused here, because toLongLong would accept it: "-$-5" or "+-5" fail
  // instead of reading as 5.
  if (t.isEmpty() || t.front() == u'-' || t.front() == u'+')
    return false;
  bool ok = false;
  const qlonglong magnitude = t.toLongLong(&ok, base);
  if (!ok)
    return false;
  const qlonglong signedValue = negative ? -magnitude : magnitude;
  // Hex from 0x80000000 to 0xFFFFFFFF wraps into the negative ints: "$80000000" gives INT32_MIN.
  // Decimal "4294967295" fails the range check below instead.
  if (base == 16 && !negative && signedValue > INT32_MAX && signedValue <= UINT32_MAX) {
    value = static_cast<int>(static_cast<quint32>(signedValue));  // "$FFFFFFFF" is -1, as Delphi reads it
    return true;
  }
  if (signedValue < INT32_MIN || signedValue > INT32_MAX)
    return false;
  value = static_cast<int>(signedValue);
  return true;
}

int TIniFile::ReadInteger(const QString& section, const QString& key, int defaultValue) const
{
  const int at = FindKey(FindSection(section), key);
  if (at < 0)
    return defaultValue;
  int value = 0;
  return ParseInteger(lines_[static_cast<size_t>(at)].value, value) ? value : defaultValue;
}

bool TIniFile::ReadBool(const QString& section, const QString& key, bool defaultValue) const
{
  // Any non-zero number is true ("2", "$FF"). A value that is not a number reads as the default
  // through its 1 or 0.
  return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

bool TIniFile::WriteString(const QString& section, const QString& key, const QString& value)
{
  const QString sectionName = section.trimmed();
  const QString keyName = key.trimmed();
  if (sectionName.isEmpty() || keyName.isEmpty())
    return false;
  // A value is one line: a line break would start a new key, so only the first line is kept.
  QString lineValue = value;
  // "a\nb" is stored as "a"; any stray '\r' is removed after that.
  if (const qsizetype brk = lineValue.indexOf(u'\n'); brk >= 0)
    lineValue.truncate(brk);
  lineValue.remove(u'\r');

  Line keyLine;
  keyLine.kind = Line::Key;
  keyLine.name = keyName;
  // The parsed value is set the same way Parse would derive it from the text below, so reads
  // before and after a Reload agree.
  keyLine.value = Unquote(lineValue.trimmed());

  int sectionLine = FindSection(sectionName);
  if (sectionLine < 0) {
    // A new section gets one blank separator line before it, unless the file is empty or already
    // ends with a blank line.
    if (!lines_.empty() && !lines_.back().text.trimmed().isEmpty())
      lines_.push_back(Line{});
    Line head;
    head.kind = Line::Section;
    head.name = sectionName;
    head.text = u'[' + sectionName + u']';
    lines_.push_back(std::move(head));
    sectionLine = static_cast<int>(lines_.size()) - 1;
  }
  const int at = FindKey(sectionLine, keyName);
  if (at >= 0) {
    Line& existing = lines_[static_cast<size_t>(at)];
    keyLine.name = existing.name;  // keep the spelling already in the file
    // The line is rebuilt as name=value, so spacing around '=' and quoting in the old text are
    // lost.
    keyLine.text = existing.name + u'=' + lineValue;
    existing = std::move(keyLine);
  } else {
    keyLine.text = keyName + u'=' + lineValue;
    // After the last non-blank line of the section, so blank separator lines stay at its end.
    int insertAt = SectionEnd(sectionLine);
    // Example: with lines [S], a=1 and a blank line, SectionEnd gives 3 and this loop steps back
    // to 2, so b=2 lands before the blank.
    while (insertAt - 1 > sectionLine && lines_[static_cast<size_t>(insertAt - 1)].text.trimmed().isEmpty())
      --insertAt;
    lines_.insert(lines_.begin() + insertAt, std::move(keyLine));
  }
  // Every write rewrites the file; the in-memory change stays even when Flush returns false.
  return Flush();
}

bool TIniFile::WriteInteger(const QString& section, const QString& key, int value)
{
  return WriteString(section, key, QString::number(value));
}

bool TIniFile::WriteBool(const QString& section, const QString& key, bool value)
{
  return WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

bool TIniFile::SectionExists(const QString& section) const
{
  return FindSection(section) >= 0;
}

bool TIniFile::ValueExists(const QString& section, const QString& key) const
{
  return FindKey(FindSection(section), key) >= 0;
}

QStringList TIniFile::ReadSection(const QString& section) const
{
  QStringList keys;
  const int sectionLine = FindSection(section);
  if (sectionLine < 0)
    return keys;
  const int end = SectionEnd(sectionLine);
  for (int i = sectionLine + 1; i < end; ++i) {
    const Line& line = lines_[static_cast<size_t>(i)];
    // Duplicate keys are listed once, with the spelling of the first one; ReadSections below does
    // the same for section names.
    if (line.kind == Line::Key && !keys.contains(line.name, Qt::CaseInsensitive))
      keys << line.name;
  }
  return keys;
}

QStringList TIniFile::ReadSections() const
{
  QStringList names;
  for (const Line& line : lines_)
    if (line.kind == Line::Section && !names.contains(line.name, Qt::CaseInsensitive))
      names << line.name;
  return names;
}

bool TIniFile::DeleteKey(const QString& section, const QString& key)
{
  const int at = FindKey(FindSection(section), key);
  // A missing key or section counts as success and nothing is written.
  if (at < 0)
    return true;
  lines_.erase(lines_.begin() + at);
  return Flush();
}

bool TIniFile::EraseSection(const QString& section)
{
  const int sectionLine = FindSection(section);
  if (sectionLine < 0)
    return true;
  // Only the first section of that name is removed, from its header up to the next header,
  // comments and blank lines included.
  lines_.erase(lines_.begin() + sectionLine, lines_.begin() + SectionEnd(sectionLine));
  return Flush();
}

bool TIniFile::Flush()
{
  QString content;
  for (const Line& line : lines_) {
    content += line.text;
    // Every line, the last one too, ends with CRLF, so a file that used LF alone comes back with
    // CRLF.
    content += QLatin1String("\r\n");
  }
  QByteArray bytes;
  if (utf8_) {
    if (bom_)
      bytes = "\xEF\xBB\xBF";
    bytes += content.toUtf8();
  } else {
    QStringEncoder legacy(kLegacyCodec);
    bytes = legacy.isValid() ? QByteArray(legacy.encode(content)) : content.toUtf8();
  }
  // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed write
  // leaves the old file in place; commit also reports a failed write.
  QSaveFile file(fileName_);
  if (!file.open(QIODevice::WriteOnly))
    return false;
  file.write(bytes);
  return file.commit();
}

#include "ChatIMData.h"

#include "UserFriendManage.h"
#include "UserGroup.h"
#include "uCrypt.h"
#include "uUserManage_IM.h"
#include "zavCutText.h"
#include "zavDebug.h"
#include "zavLocks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <utility>

using zav::sql::TDatabase;
using zav::sql::TOpenResult;
using zav::sql::TStatement;
using zav::sql::TTransaction;

namespace {

constexpr const char* kStoreFileName = "zavChat.dat";
constexpr int kRecentContactsKept = 20;
constexpr int kFavouriteRoomsKept = 10;

QString Cut(const QString& text, qsizetype limit)
{
  return CutText(text, limit);
}

int64_t ToStored(const QDateTime& time)
{
  return time.isValid() ? time.toMSecsSinceEpoch() : 0;
}

// Turns send times into stored milliseconds for a run of rows.  QDateTime converts a local time through mktime(),
// which makes the C library look the zone file up on the disk again for every time: that look-up cost as much as
// storing the row.  Here the zone is loaded once per run and offsets are read with localtime_r(), which uses the
// loaded zone.  The offset is taken as known for a window of four days once it is the same at every sample three
// hours apart (no zone changes its offset twice within that span); a local time is converted this way only when
// every instant it could stand for lies inside that window, so it has exactly one meaning.  Other local times
// (near a change of offset, before 1971 or after 2037) and times that are not local go through QDateTime as before.
class TStoredTimes {
public:
  TStoredTimes() { tzset(); }

  int64_t Stored(const QDateTime& time)
  {
    if (!time.isValid()) {
      return 0;
    }
    if (time.timeSpec() != Qt::LocalTime) {
      return time.toMSecsSinceEpoch();
    }
    const int64_t localMs =
        (time.date().toJulianDay() - kEpochJulianDay) * kMsPerDay + time.time().msecsSinceStartOfDay();
    const int64_t localSec = localMs >= 0 ? localMs / 1000 : (localMs - 999) / 1000;
    if (localSec < kFirst || localSec > kLast) {
      return time.toMSecsSinceEpoch();
    }
    if (localSec - kReach < known_.first || localSec + kReach > known_.second) {
      if (!Learn(localSec)) {
        return time.toMSecsSinceEpoch();
      }
    }
    return localMs - int64_t{offset_} * 1000;
  }

private:
  static long OffsetAt(int64_t utcSec)
  {
    const time_t t = static_cast<time_t>(utcSec);
    struct tm parts {};
    return localtime_r(&t, &parts) ? parts.tm_gmtoff : std::numeric_limits<long>::min();
  }

  bool Learn(int64_t around)
  {
    known_ = {1, 0};
    const long offset = OffsetAt(around - kWindow);
    if (offset == std::numeric_limits<long>::min()) {
      return false;
    }
    for (int64_t t = around - kWindow + kStep; t <= around + kWindow; t += kStep) {
      if (OffsetAt(t) != offset) {
        return false;
      }
    }
    offset_ = offset;
    known_ = {around - kWindow, around + kWindow};
    return true;
  }

  static constexpr int64_t kEpochJulianDay = 2440588;
  static constexpr int64_t kMsPerDay = 86400000;
  static constexpr int64_t kFirst = 31536000;   // 1971-01-01
  static constexpr int64_t kLast = 2145916800;  // 2038-01-01
  static constexpr int64_t kReach = 15 * 3600;  // offsets lie between -12 h and +14 h
  static constexpr int64_t kWindow = 2 * 86400;
  static constexpr int64_t kStep = 3 * 3600;
  std::pair<int64_t, int64_t> known_{1, 0};  // empty
  long offset_ = 0;
};

// Whether folding the text for the search changes nothing but ASCII capitals: true for ASCII, CJK, kana, hangul,
// general punctuation and the full-width signs, which have no other case.  The common chat text of ASCII markup
// and Chinese then needs no Unicode case tables.
bool FoldsAsAscii(const QString& text)
{
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u < 0x80 || (u >= 0x2000 && u < 0x2070) || (u >= 0x2E80 && u < 0xA000) || (u >= 0xAC00 && u < 0xD7A4) ||
        (u >= 0xFF01 && u < 0xFF21) || (u >= 0xFF3B && u < 0xFF41) || (u >= 0xFF5B && u < 0xFFF0)) {
      continue;
    }
    return false;
  }
  return true;
}

// Turns stored times into local times for a run of rows.  Asking the system for the local offset costs several
// microseconds, as much as reading the row itself, so the offset is asked once per quarter of an hour of stored
// time (offsets change only at such boundaries).
class TLocalTimes {
public:
  QDateTime Time(int64_t ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, Offset(ms)); }
  // "hh:mm:ss" of the local time.
  QString TimeOfDay(int64_t ms)
  {
    const int64_t local = ms / 1000 - (ms % 1000 < 0 ? 1 : 0) + Offset(ms);
    const int64_t secondOfDay = ((local % 86400) + 86400) % 86400;
    const auto two = [](int64_t v) { return QString::number(v).rightJustified(2, QLatin1Char('0')); };
    return two(secondOfDay / 3600) + QLatin1Char(':') + two(secondOfDay / 60 % 60) + QLatin1Char(':') +
           two(secondOfDay % 60);
  }

private:
  int Offset(int64_t ms)
  {
    const int64_t bucket = ms >= 0 ? ms / kBucket : (ms - kBucket + 1) / kBucket;
    if (bucket != bucket_) {
      bucket_ = bucket;
      offset_ = QDateTime::fromMSecsSinceEpoch(bucket * kBucket).offsetFromUtc();
    }
    return offset_;
  }

  static constexpr int64_t kBucket = 15 * 60 * 1000;
  int64_t bucket_ = std::numeric_limits<int64_t>::min();
  int offset_ = 0;
};

// --- search index ---------------------------------------------------------------------------------------------
// Each character becomes a symbol made only of bytes the full-text tokenizer keeps inside a word (letters, digits
// and bytes from 0x80 up): lower-case letters and digits stand for themselves, characters beyond ASCII for their
// own UTF-8 bytes, every other ASCII character c for the bytes C0 and (c | 80), and the end of the text for C1.
// C0 and C1 never occur in UTF-8, so no symbol is the start of another and a pair of symbols names one pair of
// characters.
constexpr char kEscape = '\xC0';
constexpr char kEndMark = '\xC1';

void AppendSymbol(QByteArray& out, const char* at, int len)
{
  const unsigned char c = static_cast<unsigned char>(*at);
  if (len == 1 && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
    out += static_cast<char>(c);
  } else if (len == 1 && c < 0x80) {
    out += kEscape;
    out += static_cast<char>(c | 0x80);
  } else {
    out.append(at, len);
  }
}

// The byte length of the UTF-8 sequence that starts with lead (1 for a stray byte, so the walk always advances).
int Utf8Length(unsigned char lead)
{
  if (lead >= 0xF0 && lead < 0xF8) {
    return 4;
  }
  if (lead >= 0xE0) {
    return lead < 0xF0 ? 3 : 1;
  }
  return lead >= 0xC0 ? 2 : 1;
}

// --- schema steps ---------------------------------------------------------------------------------------------

// 1: the tables the program has always had, each with its fields in their order and its own index.
bool Step1Tables(TDatabase& db)
{
  return db.Exec(
      "CREATE TABLE IF NOT EXISTS zavChatMessage(UserID INTEGER NOT NULL DEFAULT 0, Name TEXT NOT NULL DEFAULT '', "
      "FriendID INTEGER NOT NULL DEFAULT 0, FriendName TEXT NOT NULL DEFAULT '', Content TEXT NOT NULL DEFAULT '', "
      "fTime INTEGER NOT NULL DEFAULT 0, fRead INTEGER NOT NULL DEFAULT 0);"
      "CREATE INDEX IF NOT EXISTS zavChatMessage_Index ON zavChatMessage(fTime);"
      "CREATE TABLE IF NOT EXISTS zavCrowdMessage(CrowdID INTEGER NOT NULL DEFAULT 0, UserID INTEGER NOT NULL "
      "DEFAULT 0, Name TEXT NOT NULL DEFAULT '', Content TEXT NOT NULL DEFAULT '', fTime INTEGER NOT NULL DEFAULT 0, "
      "fRead INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE IF NOT EXISTS zavSysMessage(UserID INTEGER NOT NULL DEFAULT 0, Name TEXT NOT NULL DEFAULT '', "
      "Subject TEXT NOT NULL DEFAULT '', Content TEXT NOT NULL DEFAULT '', fTime INTEGER NOT NULL DEFAULT 0, "
      "fRead INTEGER NOT NULL DEFAULT 0);"
      "CREATE INDEX IF NOT EXISTS zavSysMessage_Index ON zavSysMessage(UserID);"
      "CREATE TABLE IF NOT EXISTS zavFriendInfo(UserID INTEGER NOT NULL DEFAULT 0, NickName TEXT NOT NULL DEFAULT '', "
      "AliasName TEXT NOT NULL DEFAULT '', HeadID INTEGER NOT NULL DEFAULT 0, Sex INTEGER NOT NULL DEFAULT 0, "
      "Age INTEGER NOT NULL DEFAULT 0, UserType INTEGER NOT NULL DEFAULT 0, UserScore INTEGER NOT NULL DEFAULT 0, "
      "UserLevel INTEGER NOT NULL DEFAULT 0, Country TEXT NOT NULL DEFAULT '', Province TEXT NOT NULL DEFAULT '', "
      "Phone TEXT NOT NULL DEFAULT '', Mobile TEXT NOT NULL DEFAULT '', Email TEXT NOT NULL DEFAULT '', "
      "QQ TEXT NOT NULL DEFAULT '', Note TEXT NOT NULL DEFAULT '', FriendGroupID INTEGER NOT NULL DEFAULT 0);"
      "CREATE INDEX IF NOT EXISTS zavFriendInfo_Index ON zavFriendInfo(UserID);"
      "CREATE TABLE IF NOT EXISTS zavUserInfo(UserID INTEGER NOT NULL DEFAULT 0, NickName TEXT NOT NULL DEFAULT '', "
      "UserPwd TEXT NOT NULL DEFAULT '', HeadID INTEGER NOT NULL DEFAULT 0, Sex INTEGER NOT NULL DEFAULT 0, "
      "Age INTEGER NOT NULL DEFAULT 0, UserType INTEGER NOT NULL DEFAULT 0, UserScore INTEGER NOT NULL DEFAULT 0, "
      "UserLevel INTEGER NOT NULL DEFAULT 0, Country TEXT NOT NULL DEFAULT '', Province TEXT NOT NULL DEFAULT '', "
      "Phone TEXT NOT NULL DEFAULT '', Mobile TEXT NOT NULL DEFAULT '', Email TEXT NOT NULL DEFAULT '', "
      "QQ TEXT NOT NULL DEFAULT '', Note TEXT NOT NULL DEFAULT '');"
      "CREATE INDEX IF NOT EXISTS zavUserInfo_Index ON zavUserInfo(UserID);"
      "CREATE TABLE IF NOT EXISTS zavFriendGroup(GroupID INTEGER NOT NULL DEFAULT 0, GroupName TEXT NOT NULL "
      "DEFAULT '');"
      "CREATE TABLE IF NOT EXISTS zavRecentlyFriend(RecentlyType INTEGER NOT NULL DEFAULT 0, ID INTEGER NOT NULL "
      "DEFAULT 0, EndDateTime INTEGER NOT NULL DEFAULT 0);"
      "CREATE INDEX IF NOT EXISTS zavRecentlyFriend_EndDateTime ON zavRecentlyFriend(EndDateTime);"
      "CREATE TABLE IF NOT EXISTS zavGroup(GroupName TEXT NOT NULL DEFAULT '');");
}

// 2: indexes for the filters the store runs, so that a long history stays fast.
bool Step2FilterIndexes(TDatabase& db)
{
  return db.Exec(
      "CREATE INDEX IF NOT EXISTS zavChatMessage_User ON zavChatMessage(UserID, fRead);"
      "CREATE INDEX IF NOT EXISTS zavChatMessage_Friend ON zavChatMessage(FriendID, fRead);"
      "CREATE INDEX IF NOT EXISTS zavCrowdMessage_Crowd ON zavCrowdMessage(CrowdID, fRead);"
      "CREATE INDEX IF NOT EXISTS zavRecentlyFriend_Type ON zavRecentlyFriend(RecentlyType, EndDateTime);");
}

// 3: a case-folded copy of each message for the search.  SQLite's lower() and LIKE fold ASCII only; folding in
// the program (QString::toCaseFolded) once per row keeps the search a plain substring scan in SQL.
bool Step3SearchText(TDatabase& db)
{
  if (!db.Exec("ALTER TABLE zavChatMessage ADD COLUMN SearchText TEXT NOT NULL DEFAULT ''")) {
    return false;
  }
  // Rows are read in chunks and written after each chunk: a statement never updates the rows it is reading.
  TStatement read = db.Prepare("SELECT rowid, Content FROM zavChatMessage WHERE rowid > ?1 ORDER BY rowid LIMIT 1000");
  TStatement write = db.Prepare("UPDATE zavChatMessage SET SearchText=?1 WHERE rowid=?2");
  int64_t last = std::numeric_limits<int64_t>::min();
  for (;;) {
    std::vector<std::pair<int64_t, QString>> chunk;
    read.Reset();
    read.Bind(1, last);
    while (read.Step()) {
      chunk.emplace_back(read.Int(0), read.Text(1));
    }
    if (read.Failed()) {
      return false;
    }
    if (chunk.empty()) {
      return true;
    }
    for (const auto& [rowId, content] : chunk) {
      write.Reset();
      if (!write.Bind(1, FoldForSearch(content)).Bind(2, rowId).Run()) {
        return false;
      }
    }
    last = chunk.back().first;
  }
}

// Sets Peer of every row for the store of `owner` and records the owner.
bool AdoptOwner(TDatabase& db, TUserNo owner)
{
  TStatement peer =
      db.Prepare("UPDATE zavChatMessage SET Peer = CASE WHEN UserID=?1 THEN FriendID WHEN FriendID=?1 THEN UserID END");
  TStatement clear = db.Prepare("DELETE FROM zavStoreOwner");
  TStatement set = db.Prepare("INSERT INTO zavStoreOwner(UserID) VALUES(?1)");
  return peer.Bind(1, owner.value).Run() && clear.Run() && set.Bind(1, owner.value).Run();
}

// 4: one conversation's rows kept together.  Peer is the other party of a row of the store's owner (the owner
// for a row to the owner's self, NULL for a row between two others).  An index keyed by Peer holds every column
// a conversation is read with, so reading one conversation reads a few pages of that index instead of one table
// page per message.  It replaces the indexes on UserID and FriendID: unread rows have their own small index, and
// the rare rows between two others are found through two small indexes of their own.
bool Step4Conversations(TDatabase& db, TUserNo owner)
{
  return db.Exec(
             "ALTER TABLE zavChatMessage ADD COLUMN Peer INTEGER;"
             "CREATE TABLE IF NOT EXISTS zavStoreOwner(UserID INTEGER NOT NULL);"
             "DROP INDEX IF EXISTS zavChatMessage_User;"
             "DROP INDEX IF EXISTS zavChatMessage_Friend;") &&
         AdoptOwner(db, owner) &&
         db.Exec(
             "CREATE INDEX zavChatMessage_Conversation ON zavChatMessage(Peer, fTime, UserID, Name, Content);"
             "CREATE INDEX zavChatMessage_Unread ON zavChatMessage(Peer) WHERE fRead=0;"
             "CREATE INDEX zavChatMessage_OtherUser ON zavChatMessage(UserID) WHERE Peer IS NULL;"
             "CREATE INDEX zavChatMessage_OtherFriend ON zavChatMessage(FriendID) WHERE Peer IS NULL;");
}

// Step 5: the search index.  zavChatSearch (full-text, docid = the message's rowid) indexes the character pairs
// of each message's search text in order, so a substring is a phrase of consecutive pairs.  It keeps no copy of
// the pairs (contentless), so deleted messages stay in it: a search checks its candidates against the search text.
// The insides of short tags ("font style=...", "/font"), the same in nearly every message, are not indexed per
// message: zavChatTag keeps each distinct one once, and a text found in one of them is searched by a scan.
bool Step5SearchIndex(TDatabase& db)
{
  if (!db.Exec("CREATE VIRTUAL TABLE zavChatSearch USING fts4(content=\"\", Grams);"
               "CREATE TABLE zavChatTag(Tag TEXT PRIMARY KEY) WITHOUT ROWID;")) {
    return false;
  }
  TStatement read = db.Prepare("SELECT rowid, SearchText FROM zavChatMessage");
  TStatement write = db.Prepare("INSERT INTO zavChatSearch(docid, Grams) VALUES(?1, ?2)");
  TStatement tag = db.Prepare("INSERT OR IGNORE INTO zavChatTag(Tag) VALUES(?1)");
  while (read.Step()) {
    const TSearchIndexText text = SearchIndexText(read.Text(1).toUtf8());
    if (!write.Bind(1, read.Int(0)).BindUtf8(2, text.Grams).Run()) {
      return false;
    }
    write.Reset();
    for (const QByteArray& t : text.Tags) {
      if (!tag.BindUtf8(1, t).Run()) {
        return false;
      }
      tag.Reset();
    }
  }
  return !read.Failed();
}

// 6: one conversation in stored order, so that a page of it is read from either end without sorting the rest.
bool Step6ConversationOrder(TDatabase& db)
{
  return db.Exec("CREATE INDEX IF NOT EXISTS zavChatMessage_Order ON zavChatMessage(Peer);");
}

using TStep = bool (*)(TDatabase&, TUserNo);
constexpr std::array<TStep, 6> kSteps = {
    [](TDatabase& db, TUserNo) { return Step1Tables(db); },
    [](TDatabase& db, TUserNo) { return Step2FilterIndexes(db); },
    [](TDatabase& db, TUserNo) { return Step3SearchText(db); },
    Step4Conversations,
    [](TDatabase& db, TUserNo) { return Step5SearchIndex(db); },
    [](TDatabase& db, TUserNo) { return Step6ConversationOrder(db); },
};

QString CipherSettings(TDatabase& db)
{
  QString text;
  for (const char* pragma : {"cipher_version", "kdf_iter", "cipher_page_size"}) {
    TStatement stmt = db.Prepare(std::string("PRAGMA ") + pragma);
    if (stmt.Step()) {
      text += QStringLiteral("%1=%2;").arg(QString::fromLatin1(pragma), stmt.Text(0));
    }
  }
  return text;
}

// Columns: UserID, NickName, AliasName (friends) or UserPwd (own), HeadID ... Note, then FriendGroupID (friends).
TUserRec ReadProfileColumns(TStatement& s, bool friendRow)
{
  TUserRec rec;
  rec.UserID = TUserNo{static_cast<int32_t>(s.Int(0))};
  rec.NickName = s.Text(1);
  if (friendRow) {
    rec.AliasName = s.Text(2);
  }
  rec.HeadID = static_cast<int16_t>(s.Int(3));
  rec.Sex = static_cast<int16_t>(s.Int(4));
  rec.Age = static_cast<int16_t>(s.Int(5));
  rec.UserType = static_cast<int16_t>(s.Int(6));
  rec.UserScore = static_cast<int32_t>(s.Int(7));
  rec.UserLevel = static_cast<int16_t>(s.Int(8));
  rec.Country = s.Text(9);
  rec.Province = s.Text(10);
  rec.Phone = s.Text(11);
  rec.Mobile = s.Text(12);
  rec.Email = s.Text(13);
  rec.QQ = s.Text(14);
  rec.Note = s.Text(15);
  if (friendRow) {
    rec.FriendGroupID = TGroupNo{static_cast<int32_t>(s.Int(16))};
  }
  rec.Status = StatusOffline;
  return rec;
}

// Binds the profile fields from parameter 1 on; the third field is the alias (friends) or the password (own).
TStatement& BindProfile(TStatement& s, const TUserRec& row, const QString& third)
{
  s.Bind(1, row.UserID.value).Bind(2, Cut(CleanText(row.NickName), 30)).Bind(3, third);
  s.Bind(4, static_cast<int32_t>(row.HeadID)).Bind(5, static_cast<int32_t>(row.Sex));
  s.Bind(6, static_cast<int32_t>(row.Age)).Bind(7, static_cast<int32_t>(row.UserType));
  s.Bind(8, row.UserScore).Bind(9, static_cast<int32_t>(row.UserLevel));
  s.Bind(10, Cut(row.Country, 50)).Bind(11, Cut(row.Province, 50)).Bind(12, Cut(row.Phone, 30));
  s.Bind(13, Cut(row.Mobile, 30)).Bind(14, Cut(row.Email, 30)).Bind(15, Cut(row.QQ, 30));
  s.Bind(16, Cut(row.Note, 250));
  return s;
}

std::optional<QDateTime> ParseItemTime(const TMessageItem& item)
{
  if (item.Time.isValid()) {
    return item.Time;
  }
  const QString text = item.TimeText.trimmed();
  for (const QString& format : {QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"), QStringLiteral("yyyy-MM-dd hh:mm:ss"),
                                QStringLiteral("yyyy-MM-dd h:mm:ss")}) {
    const QDateTime full = QDateTime::fromString(text, format);
    if (full.isValid()) {
      return full;
    }
  }
  for (const QString& format : {QStringLiteral("hh:mm:ss"), QStringLiteral("h:mm:ss"), QStringLiteral("hh:mm")}) {
    const QTime time = QTime::fromString(text, format);
    if (time.isValid()) {
      // A time of day alone is dated on the zero day of the old date-time format.
      return QDateTime(QDate(1899, 12, 30), time);
    }
  }
  return std::nullopt;
}

}  // namespace

QString DefaultStorePassword()
{
  return QStringLiteral("zv7Qk");
}

QByteArray SearchGrams(const QByteArray& folded, bool endMark)
{
  std::vector<std::pair<int, int>> chars;  // offset and length of every character
  chars.reserve(static_cast<size_t>(folded.size()));
  for (int i = 0; i < folded.size();) {
    const int len = std::min(Utf8Length(static_cast<unsigned char>(folded[i])), static_cast<int>(folded.size()) - i);
    chars.emplace_back(i, len);
    i += len;
  }
  QByteArray out;
  out.reserve(folded.size() * 4 + 8);
  const char* data = folded.constData();
  for (size_t k = 0; k < chars.size(); ++k) {
    if (k + 1 == chars.size() && !endMark) {
      break;
    }
    if (!out.isEmpty()) {
      out += ' ';
    }
    AppendSymbol(out, data + chars[k].first, chars[k].second);
    if (k + 1 < chars.size()) {
      AppendSymbol(out, data + chars[k + 1].first, chars[k + 1].second);
    } else {
      out += kEndMark;
    }
  }
  return out;
}

TSearchIndexText SearchIndexText(const QByteArray& folded)
{
  TSearchIndexText out;
  QByteArray grams;
  qsizetype start = 0;
  bool inTag = false;
  const auto run = [&](qsizetype end) {
    const QByteArray part = folded.mid(start, end - start);
    if (inTag && part.size() <= kMaxDictionaryTag) {
      if (!part.isEmpty()) {
        out.Tags.push_back(part);
      }
    } else if (!part.isEmpty()) {
      if (!out.Grams.isEmpty()) {
        out.Grams += ' ';
      }
      out.Grams += SearchGrams(part);
    }
  };
  for (qsizetype i = 0; i < folded.size(); ++i) {
    const char c = folded[i];
    if (c == '<' || c == '>') {
      run(i);
      inTag = c == '<';
      start = i + 1;
    }
  }
  run(folded.size());
  return out;
}

QByteArray SearchMatch(const QString& text)
{
  const QByteArray folded = FoldForSearch(text).toUtf8();
  if (folded.isEmpty()) {
    return {};
  }
  const int first = std::min(Utf8Length(static_cast<unsigned char>(folded[0])), static_cast<int>(folded.size()));
  if (first == folded.size()) {
    // One character: any pair that starts with it (the last character of a text pairs with the end mark).
    QByteArray prefix;
    AppendSymbol(prefix, folded.constData(), first);
    return prefix + '*';
  }
  return '"' + SearchGrams(folded, false) + '"';
}

QString FoldForSearch(const QString& text)
{
  return text.toCaseFolded();
}

QByteArray FoldForSearchUtf8(const QString& text, const QByteArray& utf8)
{
  if (!FoldsAsAscii(text)) {
    return FoldForSearch(text).toUtf8();
  }
  QByteArray folded = utf8;
  char* p = folded.data();  // detaches: utf8 stays as it was
  for (qsizetype i = 0; i < folded.size(); ++i) {
    if (p[i] >= 'A' && p[i] <= 'Z') {
      p[i] = static_cast<char>(p[i] - 'A' + 'a');
    }
  }
  return folded;
}

int StoreSchemaLatest()
{
  return static_cast<int>(kSteps.size());
}

int StoreSchemaVersion(TDatabase& db)
{
  TStatement exists = db.Prepare("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='zavSchema'");
  if (!exists.Step() || exists.Int(0) == 0) {
    return 0;
  }
  TStatement version = db.Prepare("SELECT Version FROM zavSchema LIMIT 1");
  return version.Step() ? static_cast<int>(version.Int(0)) : 0;
}

bool MigrateStore(TDatabase& db, int upTo, TUserNo owner)
{
  const int current = StoreSchemaVersion(db);
  if (current > StoreSchemaLatest() || upTo > StoreSchemaLatest()) {
    return false;
  }
  for (int version = current + 1; version <= upTo; ++version) {
    TTransaction tx(db);
    if (!tx.Active()) {
      return false;
    }
    if (!db.Exec("CREATE TABLE IF NOT EXISTS zavSchema(Version INTEGER NOT NULL, CipherSettings TEXT NOT NULL)")) {
      return false;
    }
    if (!kSteps[static_cast<size_t>(version - 1)](db, owner)) {
      DebugError(QStringLiteral("MigrateStore: step %1 failed").arg(version));
      return false;
    }
    TStatement clear = db.Prepare("DELETE FROM zavSchema");
    TStatement set = db.Prepare("INSERT INTO zavSchema(Version, CipherSettings) VALUES(?1, ?2)");
    if (!clear.Run() || !set.Bind(1, static_cast<int32_t>(version)).Bind(2, CipherSettings(db)).Run() || !tx.Commit()) {
      return false;
    }
  }
  return true;
}

// A store folder copied to another user number: the conversations are keyed again for the new owner.
bool KeepOwner(TDatabase& db, TUserNo owner)
{
  TStatement recorded = db.Prepare("SELECT UserID FROM zavStoreOwner LIMIT 1");
  if (recorded.Step() && recorded.Int(0) == owner.value) {
    return true;
  }
  if (recorded.Failed()) {
    return false;
  }
  recorded = TStatement();
  TTransaction tx(db);
  return tx.Active() && AdoptOwner(db, owner) && tx.Commit();
}

// --- TdatChatIM -----------------------------------------------------------------------------------------------

TdatChatIM::TdatChatIM(QString baseFolder, QString password)
    : baseFolder_(std::move(baseFolder)), password_(std::move(password))
{}

TdatChatIM::~TdatChatIM() = default;

QString TdatChatIM::StorePath(const QString& baseFolder, TUserNo userId)
{
  const QDir folder(QDir(baseFolder).filePath(userId.Key()));
  const QString exact = folder.filePath(QString::fromLatin1(kStoreFileName));
  if (QFileInfo::exists(exact)) {
    return exact;
  }
  // File names were compared without regard to letter case where the program comes from.
  const QStringList found = folder.entryList({QString::fromLatin1(kStoreFileName)}, QDir::Files);
  for (const QString& name : found) {
    if (name.compare(QString::fromLatin1(kStoreFileName), Qt::CaseInsensitive) == 0) {
      return folder.filePath(name);
    }
  }
  return exact;
}

bool TdatChatIM::Fail(TStoreError error)
{
  error_ = error;
  return false;
}

bool TdatChatIM::OpenStore(TUserNo userId)
{
  Close();
  userId_ = userId;
  const QString folder = QDir(baseFolder_).filePath(userId.Key());
  path_ = StorePath(baseFolder_, userId);
  if (!QDir().mkpath(folder)) {
    return Fail(TStoreError::CannotCreateFolder);
  }
  switch (db_.Open(path_, password_.toUtf8(), /*create=*/true)) {
  case TOpenResult::Ok: break;
  case TOpenResult::NotADatabase: return Fail(TStoreError::WrongKeyOrDamaged);
  case TOpenResult::Busy: return Fail(TStoreError::InUse);
  case TOpenResult::CannotOpen: return Fail(TStoreError::CannotOpen);
  case TOpenResult::Failed: return Fail(TStoreError::Failed);
  }
  // A file of a newer program is left exactly as it is.
  if (StoreSchemaVersion(db_) > StoreSchemaLatest()) {
    db_.Close();
    return Fail(TStoreError::NewerVersion);
  }
  // Write-ahead log with a flush at every commit: a crash (of the program or the machine) between two writes
  // loses at most the unfinished transaction, and a commit costs one flush instead of the rollback journal's three.
  db_.Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
  // A long history appends into the tail pages of every conversation it indexes, and into the index pages above
  // them: a cache of up to 64 MiB keeps those pages decrypted between two appends instead of reading and
  // decrypting them again (a million messages among a thousand friends need about that much).  The log is copied into
  // the file every 8192 pages rather than every 1000, so a page that many appends touch is copied (and flushed) once
  // for many commits; each commit is still flushed to the log.  The log file is cut back to 32 MiB afterwards.
  db_.Exec("PRAGMA cache_size=-65536; PRAGMA wal_autocheckpoint=8192; PRAGMA journal_size_limit=33554432");
  if (!MigrateStore(db_, StoreSchemaLatest(), userId) || !KeepOwner(db_, userId)) {
    db_.Close();
    return Fail(TStoreError::Failed);
  }
  error_ = TStoreError::None;
  return true;
}

void TdatChatIM::Close()
{
  insertChat_ = TStatement();
  indexChat_ = TStatement();
  insertTag_ = TStatement();
  knownTags_.clear();
  db_.Close();
  error_ = TStoreError::NotOpen;
}

QString TdatChatIM::LastErrorText() const
{
  const QString file = QDir::toNativeSeparators(path_);
  switch (error_) {
  case TStoreError::None: return {};
  case TStoreError::NotOpen: return QStringLiteral("聊天记录尚未打开");
  case TStoreError::CannotCreateFolder:
    return QStringLiteral("无法创建用户目录：%1").arg(QDir::toNativeSeparators(QFileInfo(path_).path()));
  case TStoreError::WrongKeyOrDamaged:
    return QStringLiteral("聊天记录文件无法读取（密码不符或文件已损坏），文件已原样保留：%1").arg(file);
  case TStoreError::InUse: return QStringLiteral("聊天记录文件正被另一个程序使用：%1").arg(file);
  case TStoreError::CannotOpen: return QStringLiteral("无法打开聊天记录文件：%1").arg(file);
  case TStoreError::NewerVersion: return QStringLiteral("聊天记录文件由较新版本的程序写入，无法打开：%1").arg(file);
  case TStoreError::Failed: return QStringLiteral("聊天记录文件读写失败：%1").arg(file);
  }
  return {};
}

namespace {

// The statements of one append: the row, its index words and the tags not yet in the dictionary.
struct TAppendStatements {
  TStatement& row;
  TStatement& index;
  TStatement& tag;
  QSet<QByteArray>& knownTags;
};

bool InsertChatRow(TDatabase& db, TAppendStatements& st, const TChatMessageRow& row, TStoredTimes& times, TUserNo owner)
{
  TStatement& stmt = st.row;
  stmt.Reset();
  st.index.Reset();
  const QByteArray content = row.Content.toUtf8();
  const QByteArray folded = FoldForSearchUtf8(row.Content, content);
  const TSearchIndexText text = SearchIndexText(folded);
  for (const QByteArray& tag : text.Tags) {
    if (st.knownTags.contains(tag)) {
      continue;
    }
    st.tag.Reset();
    if (!st.tag.BindUtf8(1, tag).Run()) {
      return false;
    }
    st.knownTags.insert(tag);
  }
  return stmt.Bind(1, row.UserID.value)
             .Bind(2, Cut(row.Name, 30))
             .Bind(3, row.FriendID.value)
             .Bind(4, Cut(row.FriendName, 30))
             .BindUtf8(5, content)
             .Bind(6, times.Stored(row.Time))
             .Bind(7, row.Read)
             .BindUtf8(8, folded)
             .Bind(9, owner.value)
             .Run() &&
         st.index.Bind(1, db.LastInsertRowId()).BindUtf8(2, text.Grams).Run();
}

}  // namespace

bool TdatChatIM::AppendChatMessage(TUserNo authorId, const QString& authorName, bool read, const QDateTime& time,
                                   const QString& content, const QString& friendName, TUserNo friendId)
{
  return AppendChatMessages({TChatMessageRow{authorId, authorName, friendId, friendName, content, time, read}});
}

bool TdatChatIM::AppendChatMessages(const std::vector<TChatMessageRow>& rows)
{
  bool handed = false;
  return AppendChatRows([&rows, &handed](std::vector<TChatMessageRow>& piece) {
    if (!handed) {
      piece = rows;
      handed = true;
    }
    return true;
  });
}

bool TdatChatIM::AppendChatRows(const TRowSource& next)
{
  if (!IsOpen()) {
    return Fail(TStoreError::NotOpen);
  }
  const std::lock_guard lock(csHistory);
  TTransaction tx(db_);
  if (!insertChat_.Valid()) {
    insertChat_ = db_.Prepare(
        "INSERT INTO zavChatMessage(UserID, Name, FriendID, FriendName, Content, fTime, fRead, SearchText, Peer) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, CASE WHEN ?1=?9 THEN ?3 WHEN ?3=?9 THEN ?1 END)");
  }
  if (!indexChat_.Valid()) {
    indexChat_ = db_.Prepare("INSERT INTO zavChatSearch(docid, Grams) VALUES(?1, ?2)");
    insertTag_ = db_.Prepare("INSERT OR IGNORE INTO zavChatTag(Tag) VALUES(?1)");
    knownTags_.clear();  // the tags a store knows are read once, with the first append
    TStatement read = db_.Prepare("SELECT Tag FROM zavChatTag");
    while (read.Step() && knownTags_.size() < kKnownTagsKept) {
      knownTags_.insert(read.Text(0).toUtf8());
    }
  }
  if (!tx.Active() || !insertChat_.Valid() || !indexChat_.Valid() || !insertTag_.Valid()) {
    return false;
  }
  if (knownTags_.size() >= kKnownTagsKept) {
    knownTags_.clear();  // strange peers' tags cannot make it grow without end; unknown ones are asked again
  }
  TStoredTimes times;
  TAppendStatements statements{insertChat_, indexChat_, insertTag_, knownTags_};
  bool ok = true;
  std::vector<TChatMessageRow> rows;
  while (ok) {
    rows.clear();
    ok = next(rows);
    if (!ok || rows.empty()) {
      break;
    }
    for (size_t i = 0; ok && i < rows.size(); ++i) {
      ok = InsertChatRow(db_, statements, rows[i], times, userId_);
    }
  }
  insertChat_.Reset();  // the statements hold no copy of the texts between appends
  indexChat_.Reset();
  insertTag_.Reset();
  if (!ok) {
    knownTags_.clear();  // tags of the rolled-back rows may be in it
  }
  return ok && tx.Commit();
}

bool TdatChatIM::AppendCrowdMessage(TCrowdNo crowdId, TUserNo authorId, bool read, const QDateTime& time,
                                    const QString& content, const QString& authorName)
{
  if (!IsOpen()) {
    return Fail(TStoreError::NotOpen);
  }
  const std::lock_guard lock(csHistory);
  TStatement insert = db_.Prepare(
      "INSERT INTO zavCrowdMessage(CrowdID, UserID, Name, Content, fTime, fRead) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  return insert.Bind(1, crowdId.value)
      .Bind(2, authorId.value)
      .Bind(3, Cut(authorName, 30))
      .Bind(4, content)
      .Bind(5, ToStored(time))
      .Bind(6, read)
      .Run();
}

bool TdatChatIM::HasChatMessage(TUserNo authorId, const QDateTime& time, const QString& content)
{
  if (!IsOpen()) {
    return false;
  }
  const std::lock_guard lock(csHistory);
  TStatement find = db_.Prepare("SELECT 1 FROM zavChatMessage WHERE fTime=?1 AND UserID=?2 AND Content=?3 LIMIT 1");
  return find.Bind(1, ToStored(time)).Bind(2, authorId.value).Bind(3, content).Step();
}

bool TdatChatIM::HasCrowdMessage(TCrowdNo crowdId, TUserNo authorId, const QDateTime& time, const QString& content)
{
  if (!IsOpen()) {
    return false;
  }
  const std::lock_guard lock(csHistory);
  TStatement find =
      db_.Prepare("SELECT 1 FROM zavCrowdMessage WHERE CrowdID=?1 AND fTime=?2 AND UserID=?3 AND Content=?4 LIMIT 1");
  return find.Bind(1, crowdId.value).Bind(2, ToStored(time)).Bind(3, authorId.value).Bind(4, content).Step();
}

namespace {

// The conditions that together pick the rows of the filter "FriendID=n OR UserID=n" (?1 = n), each through an
// index and no row twice.  The owner's own number picks nearly every row: that filter is run as it stands.
std::vector<const char*> ConversationParts(bool ownNumber)
{
  if (ownNumber) {
    return {"(FriendID=?1 OR UserID=?1)"};
  }
  return {"Peer=?1", "Peer IS NULL AND UserID=?1", "Peer IS NULL AND FriendID=?1 AND UserID<>?1"};
}

}  // namespace

bool TdatChatIM::ReadConversation(TUserNo userId, const char* extra, const std::vector<QByteArray>& extraUtf8,
                                  TMessageItems& items, std::vector<int64_t>* rowIds)
{
  const size_t first = items.size();
  std::vector<int64_t> ids;
  int partsWithRows = 0;
  for (const char* part : ConversationParts(userId == userId_)) {
    TStatement select = db_.Prepare(
        std::string("SELECT rowid, UserID, Name, fTime, Content, FriendID, FriendName FROM zavChatMessage WHERE ") +
        part + extra + " ORDER BY rowid");
    select.Bind(1, userId.value);
    for (size_t i = 0; i < extraUtf8.size(); ++i) {
      select.BindUtf8(static_cast<int>(i) + 2, extraUtf8[i]);
    }
    const size_t before = ids.size();
    if (!ReadItems(select, items, &ids)) {
      items.resize(first);
      return false;
    }
    partsWithRows += ids.size() > before ? 1 : 0;
  }
  if (partsWithRows > 1) {  // merge the parts into stored order
    std::vector<size_t> order(ids.size());
    for (size_t i = 0; i < order.size(); ++i) {
      order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&ids](size_t a, size_t b) { return ids[a] < ids[b]; });
    TMessageItems sorted;
    std::vector<int64_t> sortedIds;
    for (const size_t i : order) {
      sorted.push_back(std::move(items[first + i]));
      sortedIds.push_back(ids[i]);
    }
    std::move(sorted.begin(), sorted.end(), items.begin() + static_cast<std::ptrdiff_t>(first));
    ids = std::move(sortedIds);
  }
  if (rowIds) {
    rowIds->insert(rowIds->end(), ids.begin(), ids.end());
  }
  return true;
}

// The statement's columns are rowid, UserID, Name, fTime, Content.
bool TdatChatIM::ReadItems(TStatement& stmt, TMessageItems& items, std::vector<int64_t>* rowIds)
{
  TLocalTimes times;
  while (stmt.Step()) {
    if (rowIds) {
      rowIds->push_back(stmt.Int(0));
    }
    TMessageItem item;
    item.UserID = TUserNo{static_cast<int32_t>(stmt.Int(1))};
    item.Name = stmt.Text(2);
    const int64_t ms = stmt.Int(3);
    item.Time = times.Time(ms);
    item.TimeText = times.TimeOfDay(ms);
    item.Content = stmt.Text(4);
    if (stmt.Columns() > 6) {  // a one-to-one message: the conversation is the party that is not the own user
      const bool ownWrote = item.UserID == userId_;
      item.Peer = ownWrote ? TUserNo{static_cast<int32_t>(stmt.Int(5))} : item.UserID;
      item.PeerName = ownWrote ? stmt.Text(6) : item.Name;
    }
    items.push_back(std::move(item));
  }
  return !stmt.Failed();
}

namespace {

// Hands out the selected rows and marks them read, in one transaction: a row is handed out exactly once.
bool TakeRows(TDatabase& db, TStatement& select, const char* markSql,
              const std::function<bool(TStatement&, TMessageItems&, std::vector<int64_t>*)>& read, TMessageItems& items)
{
  TTransaction tx(db);
  if (!tx.Active()) {
    return false;
  }
  const size_t first = items.size();
  std::vector<int64_t> rowIds;
  TStatement mark = db.Prepare(markSql);
  bool ok = read(select, items, &rowIds) && mark.Valid();
  for (size_t i = 0; ok && i < rowIds.size(); ++i) {
    mark.Reset();
    ok = mark.Bind(1, rowIds[i]).Run();
  }
  if (!ok || !tx.Commit()) {
    items.resize(first);  // not marked, so they are handed out next time
    return false;
  }
  return true;
}

}  // namespace

bool TdatChatIM::TakeChatMessages(TUserNo userId, bool read, TMessageItems& items)
{
  if (!IsOpen()) {
    return Fail(TStoreError::NotOpen);
  }
  const std::lock_guard lock(csHistory);
  TStatement none;
  return TakeRows(
      db_, none, "UPDATE zavChatMessage SET fRead=1 WHERE rowid=?1",
      [this, userId, read](TStatement&, TMessageItems& out, std::vector<int64_t>* ids) {
        return ReadConversation(userId, read ? " AND fRead=1" : " AND fRead=0", {}, out, ids);
      },
      items);
}

bool TdatChatIM::TakeCrowdMessages(TCrowdNo crowdId, bool read, TMessageItems& items)
{
  if (!IsOpen()) {
    return Fail(TStoreError::NotOpen);
  }
  const std::lock_guard lock(csHistory);
  TStatement select = db_.Prepare(
      "SELECT rowid, UserID, Name, fTime, Content FROM zavCrowdMessage WHERE CrowdID=?1 AND fRead=?2 ORDER BY rowid");
  select.Bind(1, crowdId.value).Bind(2, read);
  return TakeRows(
      db_, select, "UPDATE zavCrowdMessage SET fRead=1 WHERE rowid=?1",
      [this](TStatement& s, TMessageItems& out, std::vector<int64_t>* ids) { return ReadItems(s, out, ids); }, items);
}

bool TdatChatIM::LoadConversation(TUserNo userId, TMessageItems& items)
{
  if (!IsOpen()) {
    return Fail(TStoreError::NotOpen);
  }
  return ReadConversation(userId, "", {}, items, nullptr);
}

std::optional<TdatChatIM::TConversationSpan> TdatChatIM::MeasureConversation(TUserNo userId)
{
  if (!IsOpen()) {
    Fail(TStoreError::NotOpen);
    return std::nullopt;
  }
  TConversationSpan span;
  for (const char* part : ConversationParts(userId == userId_)) {
    TStatement measure =
        db_.Prepare(std::string("SELECT count(*), ifnull(max(rowid), 0) FROM zavChatMessage WHERE ") + part);
    if (!measure.Bind(1, userId.value).Step()) {
      return std::nullopt;
    }
    span.Rows += measure.Int(0);
    span.LastRowID = std::max(span.LastRowID, measure.Int(1));
  }
  return span;
}

bool TdatChatIM::LoadConversationPage(TUserNo userId, const TConversationSpan& span, int64_t first, int64_t count,
                                      TMessageItems& items)
{
  if (!IsOpen()) {
    return Fail(TStoreError::NotOpen);
  }
  if (first < 0 || count <= 0 || first >= span.Rows) {
    return true;
  }
  count = std::min(count, span.Rows - first);
  const std::vector<const char*> parts = ConversationParts(userId == userId_);
  // The rows between two others are few and seldom there at all.
  bool onePart = true;
  for (size_t i = 1; i < parts.size() && onePart; ++i) {
    TStatement any =
        db_.Prepare(std::string("SELECT 1 FROM zavChatMessage WHERE ") + parts[i] + " AND rowid<=?2 LIMIT 1");
    onePart = !any.Bind(1, userId.value).Bind(2, span.LastRowID).Step();
    if (any.Failed()) {
      return false;
    }
  }
  const size_t before = items.size();
  const std::string columns = "SELECT rowid, UserID, Name, fTime, Content, FriendID, FriendName FROM zavChatMessage ";
  if (onePart) {
    // The index of the part walks its rows in stored order, from whichever end is nearer: a page costs its own
    // rows and the index entries skipped.
    const int64_t after = span.Rows - first - count;
    const bool fromEnd = after < first;
    TStatement select = db_.Prepare(columns + "WHERE " + parts[0] + " AND rowid<=?4 ORDER BY rowid" +
                                    (fromEnd ? " DESC" : "") + " LIMIT ?2 OFFSET ?3");
    select.Bind(1, userId.value).Bind(2, count).Bind(3, fromEnd ? after : first).Bind(4, span.LastRowID);
    if (!ReadItems(select, items, nullptr)) {
      items.resize(before);
      return false;
    }
    if (fromEnd) {
      std::reverse(items.begin() + static_cast<std::ptrdiff_t>(before), items.end());
    }
    return true;
  }
  // Rows of several parts: their numbers, merged into stored order, say which rows the page holds.
  std::vector<int64_t> ids;
  for (const char* part : parts) {
    TStatement select = db_.Prepare(std::string("SELECT rowid FROM zavChatMessage WHERE ") + part + " AND rowid<=?2");
    select.Bind(1, userId.value).Bind(2, span.LastRowID);
    while (select.Step()) {
      ids.push_back(select.Int(0));
    }
    if (select.Failed()) {
      return false;
    }
  }
  std::sort(ids.begin(), ids.end());
  TStatement select = db_.Prepare(columns + "WHERE rowid=?1");
  for (int64_t i = first; i < first + count && i < static_cast<int64_t>(ids.size()); ++i) {
    select.Reset();
    if (!select.Bind(1, ids[static_cast<size_t>(i)]).Valid() || !ReadItems(select, items, nullptr)) {
      items.resize(before);
      return false;
    }
  }
  return true;
}

bool TdatChatIM::SearchMessages(TUserNo userId, const QString& text, TMessageItems& items)
{
  if (!IsOpen()) {
    return Fail(TStoreError::NotOpen);
  }
  // The index gives the candidates (it may also name rows of deleted conversations whose numbers were taken
  // again); the folded text decides.
  const QByteArray match = SearchMatch(text);
  const QByteArray folded = FoldForSearch(text).toUtf8();
  if (match.isEmpty()) {
    // The empty text is in every message.
    if (userId.value != 0) {
      return ReadConversation(userId, "", {}, items, nullptr);
    }
    TStatement all = db_.Prepare(
        "SELECT rowid, UserID, Name, fTime, Content, FriendID, FriendName FROM zavChatMessage ORDER BY rowid");
    return ReadItems(all, items, nullptr);
  }
  // A text with a tag mark, or one found inside a tag the index leaves out, is searched by a scan.
  bool scan = folded.contains('<') || folded.contains('>');
  if (!scan) {
    TStatement inTag = db_.Prepare("SELECT 1 FROM zavChatTag WHERE instr(Tag, ?1) > 0 LIMIT 1");
    scan = inTag.BindUtf8(1, folded).Step();
  }
  if (scan) {
    if (userId.value != 0) {
      return ReadConversation(userId, " AND instr(SearchText, ?2) > 0", {folded}, items, nullptr);
    }
    TStatement select = db_.Prepare(
        "SELECT rowid, UserID, Name, fTime, Content, FriendID, FriendName FROM zavChatMessage WHERE instr(SearchText, "
        "?1) > 0 ORDER BY "
        "rowid");
    select.BindUtf8(1, folded);
    return ReadItems(select, items, nullptr);
  }
  if (userId.value != 0) {
    return ReadConversation(
        userId, " AND rowid IN (SELECT docid FROM zavChatSearch WHERE Grams MATCH ?2) AND instr(SearchText, ?3) > 0",
        {match, folded}, items, nullptr);
  }
  TStatement select = db_.Prepare(
      "SELECT rowid, UserID, Name, fTime, Content, FriendID, FriendName FROM zavChatMessage WHERE rowid IN "
      "(SELECT docid FROM zavChatSearch WHERE Grams MATCH ?1) AND instr(SearchText, ?2) > 0 ORDER BY rowid");
  select.BindUtf8(1, match).BindUtf8(2, folded);
  return ReadItems(select, items, nullptr);
}

bool TdatChatIM::ImportMessages(TUserNo partyAId, const QString& partyAName, const TMessageItems& items,
                                const QString& partyBName, TUserNo partyBId)
{
  bool handed = false;
  return ImportMessages(
      partyAId, partyAName,
      [&items, &handed](TMessageItems& piece) {
        if (!handed) {
          piece = items;
          handed = true;
        }
        return true;
      },
      partyBName, partyBId);
}

bool TdatChatIM::ImportMessages(TUserNo partyAId, const QString& partyAName, const TItemSource& next,
                                const QString& partyBName, TUserNo partyBId)
{
  TMessageItems items;
  return AppendChatRows([&](std::vector<TChatMessageRow>& rows) {
    items.clear();
    if (!next(items)) {
      return false;
    }
    rows.reserve(items.size());
    for (const TMessageItem& item : items) {
      const std::optional<QDateTime> time = ParseItemTime(item);
      if (!time) {
        return false;
      }
      const bool byB = item.UserID == partyBId;
      rows.push_back(TChatMessageRow{item.UserID, item.Name, byB ? partyAId : partyBId, byB ? partyAName : partyBName,
                                     item.Content, *time, true});
    }
    return true;
  });
}

bool TdatChatIM::DeleteConversation(TUserNo userId)
{
  if (!IsOpen()) {
    return Fail(TStoreError::NotOpen);
  }
  const std::lock_guard lock(csHistory);
  TTransaction tx(db_);
  if (!tx.Active()) {
    return false;
  }
  for (const char* part : ConversationParts(userId == userId_)) {
    TStatement del = db_.Prepare(std::string("DELETE FROM zavChatMessage WHERE ") + part);
    if (!del.Bind(1, userId.value).Run()) {
      return false;
    }
  }
  return tx.Commit();
}

std::optional<std::vector<TFriendGroupRow>> TdatChatIM::ReadFriendGroups()
{
  if (!IsOpen()) {
    Fail(TStoreError::NotOpen);
    return std::nullopt;
  }
  std::vector<TFriendGroupRow> groups;
  TStatement select = db_.Prepare("SELECT GroupID, GroupName FROM zavFriendGroup ORDER BY rowid");
  while (select.Step()) {
    groups.push_back({TGroupNo{static_cast<int32_t>(select.Int(0))}, select.Text(1)});
  }
  if (select.Failed()) {
    return std::nullopt;
  }
  return groups;
}

bool TdatChatIM::WriteFriendGroups(const std::vector<TFriendGroupRow>& groups)
{
  if (!IsOpen()) {
    return Fail(TStoreError::NotOpen);
  }
  TTransaction tx(db_);
  TStatement clear = db_.Prepare("DELETE FROM zavFriendGroup");
  TStatement insert = db_.Prepare("INSERT INTO zavFriendGroup(GroupID, GroupName) VALUES(?1, ?2)");
  if (!tx.Active() || !clear.Run()) {
    return false;
  }
  for (const TFriendGroupRow& group : groups) {
    insert.Reset();
    if (!insert.Bind(1, group.GroupID.value).Bind(2, Cut(group.GroupName, 30)).Run()) {
      return false;
    }
  }
  return tx.Commit();
}

std::optional<std::vector<TUserRec>> TdatChatIM::ReadFriends()
{
  if (!IsOpen()) {
    Fail(TStoreError::NotOpen);
    return std::nullopt;
  }
  std::vector<TUserRec> friends;
  TStatement select = db_.Prepare(
      "SELECT UserID, NickName, AliasName, HeadID, Sex, Age, UserType, UserScore, UserLevel, Country, Province, "
      "Phone, Mobile, Email, QQ, Note, FriendGroupID FROM zavFriendInfo ORDER BY rowid");
  while (select.Step()) {
    friends.push_back(ReadProfileColumns(select, true));
  }
  if (select.Failed()) {
    return std::nullopt;
  }
  return friends;
}

bool TdatChatIM::WriteFriends(const std::vector<TUserRec>& friends)
{
  if (!IsOpen()) {
    return Fail(TStoreError::NotOpen);
  }
  TTransaction tx(db_);
  TStatement clear = db_.Prepare("DELETE FROM zavFriendInfo");
  TStatement insert = db_.Prepare(
      "INSERT INTO zavFriendInfo(UserID, NickName, AliasName, HeadID, Sex, Age, UserType, UserScore, UserLevel, "
      "Country, Province, Phone, Mobile, Email, QQ, Note, FriendGroupID) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
  if (!tx.Active() || !clear.Run()) {
    return false;
  }
  for (const TUserRec& row : friends) {
    insert.Reset();
    if (!BindProfile(insert, row, Cut(row.AliasName, 30)).Bind(17, row.FriendGroupID.value).Run()) {
      return false;
    }
  }
  return tx.Commit();
}

bool TdatChatIM::WriteMyInfo(const TUserRec& me, const QString& encryptedPassword)
{
  if (!IsOpen()) {
    return Fail(TStoreError::NotOpen);
  }
  TTransaction tx(db_);
  TStatement clear = db_.Prepare("DELETE FROM zavUserInfo");
  TStatement insert = db_.Prepare(
      "INSERT INTO zavUserInfo(UserID, NickName, UserPwd, HeadID, Sex, Age, UserType, UserScore, UserLevel, "
      "Country, Province, Phone, Mobile, Email, QQ, Note) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
  if (!tx.Active() || !clear.Run()) {
    return false;
  }
  // The password column holds the cipher's text form, never the password itself; it is not cut.
  if (!BindProfile(insert, me, encryptedPassword).Run()) {
    return false;
  }
  return tx.Commit();
}

std::optional<TUserRec> TdatChatIM::ReadMyInfo(QString* encryptedPassword)
{
  if (!IsOpen()) {
    Fail(TStoreError::NotOpen);
    return std::nullopt;
  }
  TStatement select = db_.Prepare(
      "SELECT UserID, NickName, UserPwd, HeadID, Sex, Age, UserType, UserScore, UserLevel, Country, Province, "
      "Phone, Mobile, Email, QQ, Note FROM zavUserInfo ORDER BY rowid LIMIT 1");
  if (!select.Step()) {
    return std::nullopt;
  }
  if (encryptedPassword) {
    *encryptedPassword = select.Text(2);
  }
  return ReadProfileColumns(select, false);
}

std::optional<QString> TdatChatIM::ReadSavedPassword(const QString& baseFolder, TUserNo userId, const QString& password)
{
  const QString path = StorePath(baseFolder, userId);
  if (!QFileInfo(path).isFile()) {
    return std::nullopt;
  }
  TDatabase db;
  // Opened for writing only because this SQLite cannot read a write-ahead-logged file without it; nothing is
  // written.
  if (db.Open(path, password.toUtf8(), /*create=*/false) != TOpenResult::Ok) {
    return std::nullopt;
  }
  TStatement select = db.Prepare("SELECT UserPwd FROM zavUserInfo ORDER BY rowid LIMIT 1");
  if (!select.Step()) {
    return std::nullopt;
  }
  return select.Text(0);
}

TdatChatIM::TTouch TdatChatIM::TouchRecent(int32_t type, int32_t id, const QDateTime& now, int keep)
{
  if (!IsOpen()) {
    Fail(TStoreError::NotOpen);
    return TTouch::Failed;
  }
  TTransaction tx(db_);
  if (!tx.Active()) {
    return TTouch::Failed;
  }
  TStatement find = db_.Prepare("SELECT rowid FROM zavRecentlyFriend WHERE RecentlyType=?1 AND ID=?2 LIMIT 1");
  find.Bind(1, type).Bind(2, id);
  if (find.Step()) {
    TStatement update = db_.Prepare("UPDATE zavRecentlyFriend SET EndDateTime=?1 WHERE rowid=?2");
    if (!update.Bind(1, ToStored(now)).Bind(2, find.Int(0)).Run() || !tx.Commit()) {
      return TTouch::Failed;
    }
    return TTouch::Refreshed;
  }
  if (find.Failed()) {
    return TTouch::Failed;
  }
  TStatement insert = db_.Prepare("INSERT INTO zavRecentlyFriend(RecentlyType, ID, EndDateTime) VALUES(?1, ?2, ?3)");
  TStatement trim = db_.Prepare(
      "DELETE FROM zavRecentlyFriend WHERE rowid IN (SELECT rowid FROM zavRecentlyFriend WHERE RecentlyType=?1 "
      "ORDER BY EndDateTime, rowid LIMIT max((SELECT count(*) FROM zavRecentlyFriend WHERE RecentlyType=?1) - ?2, 0))");
  if (!insert.Bind(1, type).Bind(2, id).Bind(3, ToStored(now)).Run() ||
      !trim.Bind(1, type).Bind(2, static_cast<int32_t>(keep)).Run() || !tx.Commit()) {
    return TTouch::Failed;
  }
  return TTouch::Appended;
}

TdatChatIM::TTouch TdatChatIM::TouchRecentContact(TUserNo userId, const QDateTime& now)
{
  return TouchRecent(0, userId.value, now, kRecentContactsKept);
}

TdatChatIM::TTouch TdatChatIM::TouchFavouriteRoom(int32_t roomId, const QDateTime& now)
{
  return TouchRecent(1, roomId, now, kFavouriteRoomsKept);
}

namespace {

std::vector<int32_t> ReadRecent(TDatabase& db, int32_t type)
{
  std::vector<int32_t> ids;
  TStatement select = db.Prepare("SELECT ID FROM zavRecentlyFriend WHERE RecentlyType=?1 ORDER BY EndDateTime, rowid");
  select.Bind(1, type);
  while (select.Step()) {
    ids.push_back(static_cast<int32_t>(select.Int(0)));
  }
  return ids;
}

}  // namespace

std::vector<TUserNo> TdatChatIM::LoadRecentContacts()
{
  std::vector<TUserNo> users;
  if (IsOpen()) {
    for (const int32_t id : ReadRecent(db_, 0)) {
      users.emplace_back(id);
    }
  }
  return users;
}

std::vector<int32_t> TdatChatIM::LoadFavouriteRooms()
{
  return IsOpen() ? ReadRecent(db_, 1) : std::vector<int32_t>{};
}

// --- Login.dat ------------------------------------------------------------------------------------------------

QString LoginListPath(const QString& programFolder)
{
  return QDir(programFolder).filePath(QStringLiteral("Login.dat"));
}

std::vector<TUserNo> LoadLoginList(const QString& programFolder)
{
  std::vector<TUserNo> numbers;
  QFile file(LoginListPath(programFolder));
  if (!file.open(QIODevice::ReadOnly)) {
    return numbers;
  }
  const QList<QByteArray> lines = file.readAll().split('\n');
  for (const QByteArray& line : lines) {
    bool ok = false;
    const int32_t number = line.trimmed().toInt(&ok);
    if (ok && static_cast<int>(numbers.size()) < LoginListLimit) {
      numbers.emplace_back(number);
    }
  }
  return numbers;
}

bool SaveLoginList(const QString& programFolder, const std::vector<TUserNo>& numbers)
{
  QSaveFile file(LoginListPath(programFolder));
  if (!file.open(QIODevice::WriteOnly)) {
    return false;
  }
  QByteArray text;
  for (size_t i = 0; i < numbers.size() && static_cast<int>(i) < LoginListLimit; ++i) {
    text += QByteArray::number(numbers[i].value) + "\r\n";
  }
  return file.write(text) == text.size() && file.commit();
}

void PutFirstInLoginList(std::vector<TUserNo>& numbers, TUserNo userId)
{
  std::vector<TUserNo> result{userId};
  for (const TUserNo number : numbers) {
    if (number != userId && static_cast<int>(result.size()) < LoginListLimit) {
      result.push_back(number);
    }
  }
  numbers = std::move(result);
}

// --- registries -------------------------------------------------------------------------------------------------

namespace {

bool SignedIn()
{
  return OwnUser.LoginState == 0;
}

}  // namespace

bool LoadFriendGroups(TdatChatIM& store, TUserGroup& groups)
{
  const auto rows = store.ReadFriendGroups();
  const std::lock_guard lock(csUser);
  groups.Clear();
  if (!rows) {
    return false;
  }
  for (const TFriendGroupRow& row : *rows) {
    groups.Add(TGroupRec{row.GroupID, row.GroupName});
  }
  return true;
}

bool SaveFriendGroups(TdatChatIM& store, const TUserGroup& groups)
{
  if (!SignedIn()) {
    return false;
  }
  std::vector<TFriendGroupRow> rows;
  for (int i = 0; i <= groups.LastIndex(); ++i) {
    rows.push_back({groups.Get(i)->GroupID, groups.Get(i)->GroupName});
  }
  return store.WriteFriendGroups(rows);
}

bool LoadFriends(TdatChatIM& store, TUserManage& users, TUserFriendManage& friends)
{
  const auto rows = store.ReadFriends();
  const std::lock_guard lock(csUser);
  friends.Clear();
  if (!rows) {
    return false;
  }
  for (const TUserRec& row : *rows) {
    friends.Add(users.AddOrUpdate(row));
  }
  return true;
}

bool SaveFriends(TdatChatIM& store, const TUserFriendManage& friends)
{
  if (!SignedIn()) {
    return false;
  }
  std::vector<TUserRec> rows;
  {
    const std::lock_guard lock(csUser);
    for (int i = 0; i <= friends.LastIndex(); ++i) {
      rows.push_back(*friends.Get(i));
    }
  }
  return store.WriteFriends(rows);
}

bool SaveMyInfo(TdatChatIM& store, const TUserRec& own, bool rememberPassword)
{
  if (own.LoginState != 0) {
    return false;
  }
  const QString password =
      rememberPassword ? AESEncryptText(own.UserPwd.toUtf8(), FixedKeys().storedPassword) : QString();
  return store.WriteMyInfo(own, password);
}

bool LoadSavedPassword(const QString& baseFolder, TUserNo userId, TUserRec& own, const QString& storePassword)
{
  const std::optional<QString> stored = TdatChatIM::ReadSavedPassword(baseFolder, userId, storePassword);
  if (!stored || stored->isEmpty()) {
    return false;
  }
  const std::optional<QByteArray> plain = AESDecryptText(*stored, FixedKeys().storedPassword);
  if (!plain) {
    return false;
  }
  const qsizetype end = plain->indexOf('\0');
  const QString password = QString::fromUtf8(end < 0 ? *plain : plain->left(end));
  if (password.isEmpty()) {
    return false;
  }
  own.UserPwd = password;
  return true;
}

/*
 * Keeps the server's lasting state (accounts, friend groups and lists, friend requests, grants and
 * notices, offline and passed messages, crowds and catalogues) in one SQLCipher database reached
 * through TServerDb. open() checks or creates the data folder, reads or creates the hex key file,
 * opens the database and runs the numbered schema steps in order. Most methods are one or a few
 * parameterised statements, and many report success only when changes() shows exactly one row
 * touched, so an unknown number fails instead of passing silently. Writes spanning several
 * statements go through InTransaction so that a failed step rolls back the earlier ones.
 */
#include "zavServerStore.h"

#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>

#include <algorithm>
#include <limits>

namespace zav::server {

namespace {

// These overloads turn each typed number into the qint64 that a bound TSqlValue holds.
qint64 n(TUserNo u)
{
  return u.value;
}
qint64 n(TCrowdNo c)
{
  return c.value;
}
qint64 n(TGroupNo g)
{
  return g.value;
}
qint64 n(TRoomNo r)
{
  return r.value;
}

// The lowest id a new crowd can get: createCrowd takes the larger of this and one above the
// highest id stored.
constexpr qint32 kFirstCrowdId = 100001;

// Schema step from version 0 to 1: every base table and index. It stops at the first failing
// statement and returns false, so migrate can roll the step back.
bool Schema1(TServerDb& db)
{
  const char* steps[] = {
      "CREATE TABLE accounts (number INTEGER PRIMARY KEY, nick TEXT NOT NULL, pwd_salt BLOB NOT NULL,"
      " pwd_hash BLOB NOT NULL, pwd_iterations INTEGER NOT NULL, ex_pwd TEXT NOT NULL DEFAULT '',"
      " head_id INTEGER NOT NULL DEFAULT 0, sex INTEGER NOT NULL DEFAULT 0, age INTEGER NOT NULL DEFAULT 0,"
      " extra_a INTEGER NOT NULL DEFAULT 0, money INTEGER NOT NULL DEFAULT 0, user_type INTEGER NOT NULL DEFAULT 1,"
      " score INTEGER NOT NULL DEFAULT 0, level INTEGER NOT NULL DEFAULT 0, country TEXT NOT NULL DEFAULT '',"
      " province TEXT NOT NULL DEFAULT '', phone TEXT NOT NULL DEFAULT '', mobile TEXT NOT NULL DEFAULT '',"
      " email TEXT NOT NULL DEFAULT '', qq TEXT NOT NULL DEFAULT '', note TEXT NOT NULL DEFAULT '',"
      " extra_b INTEGER NOT NULL DEFAULT 0, extra_c INTEGER NOT NULL DEFAULT 0, extra_d INTEGER NOT NULL DEFAULT 0,"
      " extra_e INTEGER NOT NULL DEFAULT 0, validate_mode INTEGER NOT NULL DEFAULT 0,"
      " extra_f INTEGER NOT NULL DEFAULT 0, disabled INTEGER NOT NULL DEFAULT 0)",
      "CREATE TABLE friend_groups (owner INTEGER NOT NULL REFERENCES accounts(number) ON DELETE CASCADE,"
      " number INTEGER NOT NULL, name TEXT NOT NULL, PRIMARY KEY (owner, number))",
      "CREATE TABLE friends (owner INTEGER NOT NULL REFERENCES accounts(number) ON DELETE CASCADE,"
      " friend INTEGER NOT NULL REFERENCES accounts(number) ON DELETE CASCADE, group_no INTEGER NOT NULL,"
      " added INTEGER NOT NULL, PRIMARY KEY (owner, friend))",
      "CREATE INDEX friends_by_friend ON friends (friend)",
      "CREATE TABLE friend_requests (requester INTEGER NOT NULL, target INTEGER NOT NULL, nick TEXT NOT NULL,"
      " message TEXT NOT NULL, time REAL NOT NULL, delivered INTEGER NOT NULL DEFAULT 0,"
      " PRIMARY KEY (requester, target))",
      "CREATE INDEX friend_requests_by_target ON friend_requests (target)",
      "CREATE TABLE friend_grants (accepter INTEGER NOT NULL, requester INTEGER NOT NULL,"
      " PRIMARY KEY (accepter, requester))",
      "CREATE TABLE friend_notices (id INTEGER PRIMARY KEY AUTOINCREMENT, receiver INTEGER NOT NULL,"
      " kind INTEGER NOT NULL, other INTEGER NOT NULL, nick TEXT NOT NULL)",
      "CREATE INDEX friend_notices_by_receiver ON friend_notices (receiver)",
      "CREATE TABLE offline_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, receiver INTEGER NOT NULL,"
      " sender INTEGER NOT NULL, time REAL NOT NULL, body BLOB NOT NULL)",
      "CREATE INDEX offline_by_receiver ON offline_messages (receiver, id)",
      "CREATE TABLE crowds (id INTEGER PRIMARY KEY, owner INTEGER NOT NULL, name TEXT NOT NULL,"
      " description TEXT NOT NULL)",
      "CREATE TABLE crowd_members (crowd INTEGER NOT NULL REFERENCES crowds(id) ON DELETE CASCADE,"
      " member INTEGER NOT NULL, seq INTEGER NOT NULL, admin_seq INTEGER, PRIMARY KEY (crowd, member))",
      "CREATE INDEX crowd_members_by_member ON crowd_members (member)",
      "CREATE TABLE emotions (id INTEGER PRIMARY KEY, name TEXT NOT NULL)",
      "CREATE TABLE emotions_3d (id INTEGER PRIMARY KEY, price INTEGER NOT NULL)",
      "CREATE TABLE magic_emotions (number INTEGER PRIMARY KEY, name TEXT NOT NULL, price INTEGER NOT NULL)",
      "CREATE TABLE room_classes (key TEXT PRIMARY KEY, name TEXT NOT NULL, seq INTEGER NOT NULL)",
      "CREATE TABLE rooms (number INTEGER PRIMARY KEY, class_key TEXT NOT NULL, name TEXT NOT NULL)",
      "CREATE TABLE favourite_rooms (owner INTEGER NOT NULL, room INTEGER NOT NULL REFERENCES rooms(number)"
      " ON DELETE CASCADE, seq INTEGER NOT NULL, PRIMARY KEY (owner, room))",
  };
  for (const char* sql : steps)
    if (!db.exec(sql))
      return false;
  return true;
}

// Reads the columns in exactly the order of ZAV_ACCOUNT_COLUMNS: c advances once per field, so a
// new column must take the same position in both macros and here. Each 64-bit value is narrowed by
// static_cast to the field's width.
TAccount ReadAccount(const TSqlRow& r)
{
  TAccount a;
  int c = 0;
  a.number = TUserNo(static_cast<qint32>(r.integer(c++)));
  a.nick = r.text(c++);
  a.exPwd = r.text(c++);
  a.headId = static_cast<qint16>(r.integer(c++));
  a.sex = static_cast<qint16>(r.integer(c++));
  a.age = static_cast<qint16>(r.integer(c++));
  a.extraA = static_cast<qint32>(r.integer(c++));
  a.money = static_cast<qint32>(r.integer(c++));
  a.userType = static_cast<qint16>(r.integer(c++));
  a.score = static_cast<qint32>(r.integer(c++));
  a.level = static_cast<qint16>(r.integer(c++));
  a.country = r.text(c++);
  a.province = r.text(c++);
  a.phone = r.text(c++);
  a.mobile = r.text(c++);
  a.email = r.text(c++);
  a.qq = r.text(c++);
  a.note = r.text(c++);
  a.extraB = static_cast<qint32>(r.integer(c++));
  a.extraC = static_cast<qint32>(r.integer(c++));
  a.extraD = static_cast<qint16>(r.integer(c++));
  a.extraE = static_cast<qint16>(r.integer(c++));
  a.validateMode = static_cast<qint16>(r.integer(c++));
  a.extraF = static_cast<quint8>(r.integer(c++));
  a.disabled = r.integer(c++) != 0;
  return a;
}

// The column list ReadAccount expects; the password columns are left out, so an account read never
// carries the verifier.
#define ZAV_ACCOUNT_COLUMNS                                                                                     \
  "number, nick, ex_pwd, head_id, sex, age, extra_a, money, user_type, score, level, country, province, phone," \
  " mobile, email, qq, note, extra_b, extra_c, extra_d, extra_e, validate_mode, extra_f, disabled"
// The same list with the alias a, for queries that join accounts to another table.
#define ZAV_ACCOUNT_COLUMNS_OF_A                                                                                  \
  "a.number, a.nick, a.ex_pwd, a.head_id, a.sex, a.age, a.extra_a, a.money, a.user_type, a.score, a.level,"       \
  " a.country, a.province, a.phone, a.mobile, a.email, a.qq, a.note, a.extra_b, a.extra_c, a.extra_d, a.extra_e," \
  " a.validate_mode, a.extra_f, a.disabled"

// Reads the existing key or creates a new one: 32 random bytes as 64 hex characters plus a
// newline. An existing file is trimmed and must hold exactly 64 characters; any other length is
// refused, never overwritten.
bool WriteKeyFile(const QString& path, QByteArray* key)
{
  QFile file(path);
  if (file.exists()) {
    if (!file.open(QIODevice::ReadOnly))
      return false;
    *key = file.readAll().trimmed();
    return key->size() == 64;
  }
  *key = RandomBytes(32).toHex();
  // NewOnly makes the create fail if the file appeared after the exists() test, instead of
  // replacing it.
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
    return false;
  // The key is readable and writable by its owner only, set before the key is written.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  // Success needs all 65 bytes (key and newline) written and flushed; a short write returns false.
  return file.write(*key + '\n') == key->size() + 1 && file.flush();
}

// The characters and the pairs of neighbouring characters (code points, not UTF-16 units) of a text, each once:
// every nick that contains a text holds all of the text's pairs, or for a text of one character that character.
QStringList NickGrams(const QString& text, bool pairsOnly)
{
  // Working on UCS-4 code points keeps a character outside the BMP one unit instead of two
  // surrogate halves.
  const QList<uint> points = text.toUcs4();
  QStringList grams;
  for (qsizetype i = 0; i < points.size(); ++i) {
    // Single characters go in when indexing (pairsOnly false) and, when searching, only for a
    // one-character text. Example: indexing "abc" gives a, ab, b, bc, c; searching "abc" gives ab,
    // bc; searching "a" gives a.
    if (!pairsOnly || points.size() == 1)
      grams.append(QString::fromUcs4(reinterpret_cast<const char32_t*>(&points[i]), 1));
    if (i + 1 < points.size())
      grams.append(QString::fromUcs4(reinterpret_cast<const char32_t*>(&points[i]), 2));
  }
  // A repeated character or pair appears once: "aaa" indexed gives a and aa.
  grams.removeDuplicates();
  return grams;
}

// Rewrites the grams of one account: deleting its rows first drops grams of an old nick that the
// new nick lacks. Any failing statement returns false so the caller's transaction can roll back.
bool IndexNick(TServerDb& db, qint64 number, const QString& nick)
{
  if (!db.exec("DELETE FROM nick_grams WHERE number = ?", {number}))
    return false;
  for (const QString& gram : NickGrams(nick, false))
    if (!db.exec("INSERT OR IGNORE INTO nick_grams (gram, number) VALUES (?, ?)", {gram, number}))
      return false;
  return true;
}

// The search by part of a nick finds its candidates through an index of characters and character pairs instead of
// reading every account.
bool Schema2(TServerDb& db)
{
  // WITHOUT ROWID stores the rows in (gram, number) order, so the rows of one gram come in number
  // order; the second index serves the delete by number in IndexNick.
  if (!db.exec("CREATE TABLE nick_grams (gram TEXT NOT NULL, number INTEGER NOT NULL,"
               " PRIMARY KEY (gram, number)) WITHOUT ROWID") ||
      !db.exec("CREATE INDEX nick_grams_by_number ON nick_grams (number)"))
    return false;
  // The accounts are collected first so that the inserts run after the select has finished.
  std::vector<std::pair<qint64, QString>> all;
  if (!db.exec("SELECT number, nick FROM accounts", {},
               [&](const TSqlRow& r) { all.emplace_back(r.integer(0), r.text(1)); }))
    return false;
  for (const auto& [number, nick] : all)
    if (!IndexNick(db, number, nick))
      return false;
  return true;
}

// Messages passed on to a signed-in receiver are kept, each as the packet sent, until its client acknowledged it.
bool Schema3(TServerDb& db)
{
  // Both statements must succeed for the step to count.
  return db.exec(
             "CREATE TABLE passed_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, receiver INTEGER NOT NULL,"
             " packet BLOB NOT NULL)") &&
         db.exec("CREATE INDEX passed_by_receiver ON passed_messages (receiver, id)");
}

}  // namespace

// Entry i brings a file from version i to i + 1, so new steps go at the end and existing ones must
// stay as they are, or files already migrated would differ from new ones.
std::vector<TServerDb::TMigration> TServerStore::Migrations()
{
  return {Schema1, Schema2, Schema3};
}

bool TServerStore::open(const QString& dataDir)
{
  QDir dir(dataDir);
  // A new folder is the owner's alone; an existing one keeps its mode (it may be shared on purpose), but one that
  // others may write to is refused: they could replace the key or the database.
  if (dir.exists()) {
    // Only the group and other write bits are checked; read access for others is left as it is.
    const auto mode = QFileInfo(dir.absolutePath()).permissions();
    if (mode & (QFileDevice::WriteGroup | QFileDevice::WriteOther)) {
      m_error = QStringLiteral("the data folder %1 may be written by other users; allow writing to its owner only")
                    .arg(dataDir);
      return false;
    }
  } else if (!dir.mkpath(QStringLiteral(".")) ||
             !QFile::setPermissions(dir.absolutePath(),
                                    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
    // mkpath creates any missing parents too; the owner-only mode is set on the folder itself.
    m_error = QStringLiteral("cannot create the data folder %1").arg(dataDir);
    return false;
  }
  QByteArray hexKey;
  // The key file sits next to the database in the same folder, which the checks above restrict.
  if (!WriteKeyFile(dir.filePath(QStringLiteral("server.key")), &hexKey)) {
    m_error = QStringLiteral("cannot read or create the key file %1").arg(dir.filePath(QStringLiteral("server.key")));
    return false;
  }
  // A raw 256-bit key in SQLCipher's x'..' form (no passphrase derivation).
  const QByteArray rawKey = "x'" + hexKey + "'";
  // TServerDb::open creates the file when missing and fails when the key does not fit an existing
  // one.
  const QString dbPath = dir.filePath(QStringLiteral("server.db"));
  if (!m_db.open(dbPath, rawKey)) {
    m_error = QStringLiteral("cannot open %1: %2").arg(dbPath, m_db.errorText());
    return false;
  }
  // Narrowed to owner read and write once open has created it; the result of this call is not
  // checked.
  QFile::setPermissions(dbPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  // Runs only the steps the file has not had yet, so reopening an up-to-date file changes nothing.
  if (!m_db.migrate(Migrations())) {
    m_error = QStringLiteral("cannot update %1: %2").arg(dbPath, m_db.errorText());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------- accounts

TServerStore::TAddResult TServerStore::addAccount(const TAccount& a, const QByteArray& md5Hex, int iterations)
{
  // Refuses a number that is not positive or is the system user, an empty nick, a nick over 30
  // bytes in GBK (15 characters at two bytes each fit) and a digest that is not 32 hex characters.
  if (a.number.value <= 0 || a.number == kSystemUser || a.nick.isEmpty() || GbkFromText(a.nick).size() > 30 ||
      !IsMd5Hex(md5Hex))
    return TAddResult::Invalid;
  // Tested before the derivation so that a taken number costs no PBKDF2 work.
  if (exists(a.number))
    return TAddResult::Taken;
  // The costly derivation runs before the transaction opens.
  const TPasswordVerifier v = MakeVerifier(md5Hex, iterations);
  const bool ok = InTransaction(m_db, [&] {
    // The insert fills only the number, nick and password columns; the other columns take their
    // defaults until replaceAccount writes them. Any later false rolls back this insert too.
    if (!m_db.exec("INSERT INTO accounts (number, nick, pwd_salt, pwd_hash, pwd_iterations) VALUES (?, ?, ?, ?, ?)",
                   {n(a.number), a.nick, v.salt, v.hash, qint64(v.iterations)}))
      return false;
    // ensureFixedGroups gives the new account the three fixed groups.
    return replaceAccount(a) && ensureFixedGroups(a.number);
  });
  return ok ? TAddResult::Added : TAddResult::Failed;
}

// Writes every profile column and rebuilds the nick index together, so the index never disagrees
// with the stored nick.
bool TServerStore::replaceAccount(const TAccount& a)
{
  return InTransaction(m_db, [&] { return writeAccount(a) && IndexNick(m_db, n(a.number), a.nick); });
}

// Leaves the password columns untouched; changes() == 1 makes an unknown number fail.
bool TServerStore::writeAccount(const TAccount& a)
{
  return m_db.exec(
             "UPDATE accounts SET nick = ?, ex_pwd = ?, head_id = ?, sex = ?, age = ?, extra_a = ?, money = ?,"
             " user_type = ?, score = ?, level = ?, country = ?, province = ?, phone = ?, mobile = ?, email = ?,"
             " qq = ?, note = ?, extra_b = ?, extra_c = ?, extra_d = ?, extra_e = ?, validate_mode = ?,"
             " extra_f = ?, disabled = ? WHERE number = ?",
             {a.nick,           a.exPwd,
              qint64(a.headId), qint64(a.sex),
              qint64(a.age),    qint64(a.extraA),
              qint64(a.money),  qint64(a.userType),
              qint64(a.score),  qint64(a.level),
              a.country,        a.province,
              a.phone,          a.mobile,
              a.email,          a.qq,
              a.note,           qint64(a.extraB),
              qint64(a.extraC), qint64(a.extraD),
              qint64(a.extraE), qint64(a.validateMode),
              qint64(a.extraF), qint64(a.disabled ? 1 : 0),
              n(a.number)}) &&
         m_db.changes() == 1;
}

// Stays empty when no row matches or the query fails.
std::optional<TAccount> TServerStore::account(TUserNo number)
{
  std::optional<TAccount> out;
  m_db.exec("SELECT " ZAV_ACCOUNT_COLUMNS " FROM accounts WHERE number = ?", {n(number)},
            [&](const TSqlRow& r) { out = ReadAccount(r); });
  return out;
}

bool TServerStore::exists(TUserNo number)
{
  return m_db.scalar("SELECT count(*) FROM accounts WHERE number = ?", {n(number)}, 0) > 0;
}

qint64 TServerStore::accountCount()
{
  return m_db.scalar("SELECT count(*) FROM accounts", {}, 0);
}

QList<TUserNo> TServerStore::accountNumbers()
{
  QList<TUserNo> out;
  m_db.exec("SELECT number FROM accounts ORDER BY number", {},
            [&](const TSqlRow& r) { out.append(TUserNo(static_cast<qint32>(r.integer(0)))); });
  return out;
}

// The verifier together with the disabled flag, so the caller can check both from one read.
std::optional<TServerStore::TStoredPassword> TServerStore::storedPassword(TUserNo number)
{
  std::optional<TStoredPassword> out;
  m_db.exec("SELECT pwd_salt, pwd_hash, pwd_iterations, disabled FROM accounts WHERE number = ?", {n(number)},
            [&](const TSqlRow& r) {
              out = TStoredPassword{{r.bytes(0), r.bytes(1), static_cast<int>(r.integer(2))}, r.integer(3) != 0};
            });
  return out;
}

// Both parts of the answer are computed before the result is combined, so a disabled or unknown
// account costs the same work as a valid one.
bool TServerStore::checkPassword(TUserNo number, const QByteArray& md5Hex)
{
  const auto stored = storedPassword(number);
  // Same work for an unknown number as for a known one, so the answer time tells nothing.
  const bool holds = CheckVerifier(stored ? stored->verifier : DummyVerifier(), md5Hex);
  // A disabled account fails even with the right digest.
  return stored && holds && !stored->disabled;
}

bool TServerStore::setPassword(TUserNo number, const QByteArray& md5Hex, int iterations)
{
  // A malformed digest is refused before any derivation is spent on it.
  return IsMd5Hex(md5Hex) && setVerifier(number, MakeVerifier(md5Hex, iterations));
}

bool TServerStore::setVerifier(TUserNo number, const TPasswordVerifier& v)
{
  // An empty verifier is refused, since CheckVerifier would never match it and the account could
  // not sign in.
  if (v.isEmpty())
    return false;
  return m_db.exec("UPDATE accounts SET pwd_salt = ?, pwd_hash = ?, pwd_iterations = ? WHERE number = ?",
                   {v.salt, v.hash, qint64(v.iterations), n(number)}) &&
         m_db.changes() == 1;
}

bool TServerStore::setExPwd(TUserNo number, const QString& exPwd)
{
  return m_db.exec("UPDATE accounts SET ex_pwd = ? WHERE number = ?", {exPwd, n(number)}) && m_db.changes() == 1;
}

// Like replaceAccount but through writeProfile, which leaves money, score, level, user type,
// ex_pwd, the extra fields and disabled untouched.
bool TServerStore::updateProfile(const TAccount& a)
{
  return InTransaction(m_db, [&] { return writeProfile(a) && IndexNick(m_db, n(a.number), a.nick); });
}

// changes() == 1 makes an unknown number fail.
bool TServerStore::writeProfile(const TAccount& a)
{
  return m_db.exec(
             "UPDATE accounts SET nick = ?, head_id = ?, sex = ?, age = ?, country = ?, province = ?, phone = ?,"
             " mobile = ?, email = ?, qq = ?, note = ?, validate_mode = ? WHERE number = ?",
             {a.nick, qint64(a.headId), qint64(a.sex), qint64(a.age), a.country, a.province, a.phone, a.mobile, a.email,
              a.qq, a.note, qint64(a.validateMode), n(a.number)}) &&
         m_db.changes() == 1;
}

// The balance test sits in the WHERE clause, so the check and the deduction are one statement:
// with 50 held, a price of 60 changes no row and returns false, a price of 30 leaves 20. Negative
// prices are refused so a charge never adds money.
bool TServerStore::charge(TUserNo number, qint32 price)
{
  if (price < 0)
    return false;
  return m_db.exec("UPDATE accounts SET money = money - ? WHERE number = ? AND money >= ?",
                   {qint64(price), n(number), qint64(price)}) &&
         m_db.changes() == 1;
}

// A negative balance is refused.
bool TServerStore::setMoney(TUserNo number, qint32 money)
{
  if (money < 0)
    return false;
  return m_db.exec("UPDATE accounts SET money = ? WHERE number = ?", {qint64(money), n(number)}) && m_db.changes() == 1;
}

bool TServerStore::nickTaken(const QString& nick)
{
  // An exact match only; LIMIT 1 stops at the first hit.
  return m_db.scalar("SELECT count(*) FROM (SELECT 1 FROM accounts WHERE nick = ? LIMIT 1)", {nick}, 0) > 0;
}

QList<TAccount> TServerStore::findByNick(const QString& part, int limit)
{
  QList<TAccount> out;
  if (part.isEmpty())
    return out;
  // Every nick that holds the text holds each of its pairs (its one character): the candidates are read from the
  // index under the rarest of them, in number order, and instr() decides as it stands (no pattern characters to
  // escape).  Counting a pair stops at a bound, so a common pair costs no more than a rare one's whole list.
  const QStringList grams = NickGrams(part, true);
  // Counts are capped at 4096, so two grams both over the cap tie and the first one seen is kept.
  // Example: for "abc" with ab counted 500 and bc 3, bc is chosen.
  QString rarest;
  qint64 fewest = std::numeric_limits<qint64>::max();
  for (const QString& gram : grams) {
    const qint64 count =
        m_db.scalar("SELECT count(*) FROM (SELECT 1 FROM nick_grams WHERE gram = ? LIMIT 4096)", {gram}, 0);
    if (count < fewest) {
      fewest = count;
      rarest = gram;
    }
    // A gram no nick holds means no nick can contain the text, so the search ends empty without
    // reading accounts.
    if (count == 0)
      return out;
  }
  // The rarest gram only narrows the candidates: instr() on the whole text decides, disabled
  // accounts are left out, and ORDER BY g.number follows the index order up to the limit.
  m_db.exec("SELECT " ZAV_ACCOUNT_COLUMNS_OF_A
            " FROM nick_grams g JOIN accounts a ON a.number = g.number"
            " WHERE g.gram = ? AND instr(a.nick, ?) > 0 AND a.disabled = 0 ORDER BY g.number LIMIT ?",
            {rarest, part, qint64(limit)}, [&](const TSqlRow& r) { out.append(ReadAccount(r)); });
  return out;
}

// ---------------------------------------------------------------------------------------------- groups

bool TServerStore::ensureFixedGroups(TUserNo owner)
{
  const std::pair<TGroupNo, QString> fixed[] = {
      {kDefaultGroup, QStringLiteral("好友")},
      {kStrangerGroup, QStringLiteral("陌生人")},
      {kBlacklistGroup, QStringLiteral("黑名单")},
  };
  // INSERT OR IGNORE leaves groups already present as they are, so the call may be repeated for an
  // existing account.
  for (const auto& [number, name] : fixed)
    if (!m_db.exec("INSERT OR IGNORE INTO friend_groups (owner, number, name) VALUES (?, ?, ?)",
                   {n(owner), n(number), name}))
      return false;
  return true;
}

QList<TGroup> TServerStore::groups(TUserNo owner)
{
  QList<TGroup> out;
  // The fixed groups first (-1, -2, -3), then the user's own in number order.
  m_db.exec("SELECT number, name FROM friend_groups WHERE owner = ? ORDER BY number >= 0, abs(number)", {n(owner)},
            [&](const TSqlRow& r) {
              // Group numbers are narrowed to qint16, the range addGroup keeps them in.
              out.append({TGroupNo(static_cast<qint16>(r.integer(0))), r.text(1)});
            });
  return out;
}

bool TServerStore::hasGroup(TUserNo owner, TGroupNo group)
{
  return m_db.scalar("SELECT count(*) FROM friend_groups WHERE owner = ? AND number = ?", {n(owner), n(group)}, 0) > 0;
}

std::optional<TGroupNo> TServerStore::addGroup(TUserNo owner, TGroupNo wanted, const QString& name)
{
  // Negative numbers are the fixed groups' range, so a wanted number below zero is refused.
  if (wanted.value < 0 || !exists(owner))
    return std::nullopt;
  qint32 number = wanted.value;
  // Probes upward from the wanted number to the first free one, one query per step: wanting 2 with
  // 2 and 3 taken gives 4. None is returned when every number up to 32767, the qint16 maximum, is
  // taken.
  while (number <= 32767 && hasGroup(owner, TGroupNo(static_cast<qint16>(number))))
    ++number;
  if (number > 32767)
    return std::nullopt;
  const TGroupNo used(static_cast<qint16>(number));
  if (!m_db.exec("INSERT INTO friend_groups (owner, number, name) VALUES (?, ?, ?)", {n(owner), n(used), name}))
    return std::nullopt;
  return used;
}

bool TServerStore::renameGroup(TUserNo owner, TGroupNo group, const QString& name)
{
  // The default group may be renamed; the stranger and blacklist groups may not.
  if (group == kStrangerGroup || group == kBlacklistGroup)
    return false;
  return m_db.exec("UPDATE friend_groups SET name = ? WHERE owner = ? AND number = ?", {name, n(owner), n(group)}) &&
         m_db.changes() == 1;
}

bool TServerStore::deleteGroup(TUserNo owner, TGroupNo group)
{
  // Negative numbers are refused, so no fixed group can be deleted.
  if (group.value < 0)
    return false;
  return InTransaction(m_db, [&] {
    // changes() != 1 means the group did not exist, which rolls back before any friend is moved.
    if (!m_db.exec("DELETE FROM friend_groups WHERE owner = ? AND number = ?", {n(owner), n(group)}) ||
        m_db.changes() != 1)
      return false;
    // Friends of the deleted group move to the default group, so none is left pointing at a
    // missing group.
    return m_db.exec("UPDATE friends SET group_no = ? WHERE owner = ? AND group_no = ?",
                     {n(kDefaultGroup), n(owner), n(group)});
  });
}

// ---------------------------------------------------------------------------------------------- friends

QList<TFriend> TServerStore::friends(TUserNo owner)
{
  QList<TFriend> out;
  // Ordered by added, the position addFriend gives each friend.
  m_db.exec("SELECT friend, group_no FROM friends WHERE owner = ? ORDER BY added", {n(owner)}, [&](const TSqlRow& r) {
    out.append({TUserNo(static_cast<qint32>(r.integer(0))), TGroupNo(static_cast<qint16>(r.integer(1)))});
  });
  return out;
}

std::optional<TGroupNo> TServerStore::friendGroup(TUserNo owner, TUserNo other)
{
  std::optional<TGroupNo> out;
  m_db.exec("SELECT group_no FROM friends WHERE owner = ? AND friend = ?", {n(owner), n(other)},
            [&](const TSqlRow& r) { out = TGroupNo(static_cast<qint16>(r.integer(0))); });
  return out;
}

// The owners who list this user, found through the friends_by_friend index.
QList<TUserNo> TServerStore::watchers(TUserNo user)
{
  QList<TUserNo> out;
  m_db.exec("SELECT owner FROM friends WHERE friend = ?", {n(user)},
            [&](const TSqlRow& r) { out.append(TUserNo(static_cast<qint32>(r.integer(0)))); });
  return out;
}

bool TServerStore::addFriend(TUserNo owner, TUserNo other, TGroupNo group)
{
  // Refuses adding oneself, a group the owner lacks and an account that does not exist.
  if (owner == other || !hasGroup(owner, group) || !exists(other))
    return false;
  // The next place in the owner's list: with the highest added at 7 a new friend gets 8; with no
  // friends, coalesce makes it 1.
  const qint64 next = m_db.scalar("SELECT coalesce(max(added), 0) + 1 FROM friends WHERE owner = ?", {n(owner)}, 1);
  // A friend already listed only changes group (and keeps its place in the list).
  if (!m_db.exec("UPDATE friends SET group_no = ? WHERE owner = ? AND friend = ?", {n(group), n(owner), n(other)}))
    return false;
  // A changed row means the friend was already listed, so no insert follows and its place stays.
  if (m_db.changes() == 1)
    return true;
  return m_db.exec("INSERT INTO friends (owner, friend, group_no, added) VALUES (?, ?, ?, ?)",
                   {n(owner), n(other), n(group), next});
}

bool TServerStore::removeFriend(TUserNo owner, TUserNo other)
{
  // False when the friend was not listed.
  return m_db.exec("DELETE FROM friends WHERE owner = ? AND friend = ?", {n(owner), n(other)}) && m_db.changes() == 1;
}

bool TServerStore::moveFriend(TUserNo owner, TUserNo other, TGroupNo group)
{
  // The group must exist and, through changes() == 1, the friend must be listed.
  if (!hasGroup(owner, group))
    return false;
  return m_db.exec("UPDATE friends SET group_no = ? WHERE owner = ? AND friend = ?", {n(group), n(owner), n(other)}) &&
         m_db.changes() == 1;
}

// ---------------------------------------------------------------------------------------------- requests

bool TServerStore::putRequest(const TFriendRequest& q)
{
  // OR REPLACE on the (requester, target) key: a repeated request replaces nick, message and time
  // and resets delivered to 0, so it is delivered again.
  return m_db.exec(
      "INSERT OR REPLACE INTO friend_requests (requester, target, nick, message, time, delivered)"
      " VALUES (?, ?, ?, ?, ?, 0)",
      {n(q.requester), n(q.target), q.nick, q.message, q.time});
}

std::optional<TFriendRequest> TServerStore::takeRequest(TUserNo requester, TUserNo target)
{
  std::optional<TFriendRequest> out;
  m_db.exec("SELECT nick, message, time FROM friend_requests WHERE requester = ? AND target = ?",
            {n(requester), n(target)}, [&](const TSqlRow& r) {
              out = TFriendRequest{requester, target, r.text(0), r.text(1), r.real(2)};
            });
  // A failed delete returns empty so the caller does not act on a request that is still stored.
  if (out && !m_db.exec("DELETE FROM friend_requests WHERE requester = ? AND target = ?", {n(requester), n(target)}))
    return std::nullopt;
  return out;
}

QList<TFriendRequest> TServerStore::takeUndeliveredRequests(TUserNo target)
{
  // Marking delivered, not deleting, keeps each request until takeRequest answers it, and a later
  // call no longer returns it.
  const QList<TFriendRequest> out = undeliveredRequests(target);
  m_db.exec("UPDATE friend_requests SET delivered = 1 WHERE target = ?", {n(target)});
  return out;
}

QList<TFriendRequest> TServerStore::undeliveredRequests(TUserNo target)
{
  QList<TFriendRequest> out;
  // Ordered by time, so requests arrive in the order they were made.
  m_db.exec(
      "SELECT requester, nick, message, time FROM friend_requests WHERE target = ? AND delivered = 0"
      " ORDER BY time",
      {n(target)}, [&](const TSqlRow& r) {
        out.append({TUserNo(static_cast<qint32>(r.integer(0))), target, r.text(1), r.text(2), r.real(3)});
      });
  return out;
}

bool TServerStore::markRequestDelivered(TUserNo requester, TUserNo target)
{
  // Marks one request so that takeUndeliveredRequests does not return it again.
  return m_db.exec("UPDATE friend_requests SET delivered = 1 WHERE requester = ? AND target = ?",
                   {n(requester), n(target)});
}

bool TServerStore::addGrant(TUserNo accepter, TUserNo requester)
{
  // OR IGNORE keeps a repeated grant as one row.
  return m_db.exec("INSERT OR IGNORE INTO friend_grants (accepter, requester) VALUES (?, ?)",
                   {n(accepter), n(requester)});
}

bool TServerStore::takeGrant(TUserNo accepter, TUserNo requester)
{
  // True only when a grant existed and was removed, so each grant can be taken once.
  return m_db.exec("DELETE FROM friend_grants WHERE accepter = ? AND requester = ?", {n(accepter), n(requester)}) &&
         m_db.changes() == 1;
}

bool TServerStore::queueNotice(const TQueuedNotice& q)
{
  // The same notice waiting already is not queued twice (a repeated add of an offline friend).
  return m_db.exec(
      "INSERT INTO friend_notices (receiver, kind, other, nick) SELECT ?, ?, ?, ? WHERE NOT EXISTS "
      "(SELECT 1 FROM friend_notices WHERE receiver = ? AND kind = ? AND other = ?)",
      {n(q.receiver), qint64(q.kind), n(q.other), q.nick, n(q.receiver), qint64(q.kind), n(q.other)});
}

QList<TQueuedNotice> TServerStore::takeNotices(TUserNo receiver)
{
  // Read then deleted for the receiver as a whole; the list returned holds what was read before
  // the delete.
  const QList<TQueuedNotice> out = notices(receiver);
  m_db.exec("DELETE FROM friend_notices WHERE receiver = ?", {n(receiver)});
  return out;
}

bool TServerStore::deleteNotice(qint64 id)
{
  // Removes one notice by the id that notices() returns with it.
  return m_db.exec("DELETE FROM friend_notices WHERE id = ?", {id});
}

QList<TQueuedNotice> TServerStore::notices(TUserNo receiver)
{
  QList<TQueuedNotice> out;
  m_db.exec("SELECT id, kind, other, nick FROM friend_notices WHERE receiver = ? ORDER BY id", {n(receiver)},
            [&](const TSqlRow& r) {
              out.append({r.integer(0), receiver, static_cast<qint32>(r.integer(1)),
                          TUserNo(static_cast<qint32>(r.integer(2))), r.text(3)});
            });
  return out;
}

// ---------------------------------------------------------------------------------------------- offline messages

bool TServerStore::putOffline(const TOfflineMessage& m)
{
  return m_db.exec("INSERT INTO offline_messages (receiver, sender, time, body) VALUES (?, ?, ?, ?)",
                   {n(m.receiver), n(m.sender), m.time, m.text});
}

// The count stays 0 when the query fails.
int TServerStore::offlineCount(TUserNo receiver)
{
  qint64 count = 0;
  m_db.exec("SELECT count(*) FROM offline_messages WHERE receiver = ?", {n(receiver)},
            [&](const TSqlRow& r) { count = r.integer(0); });
  return static_cast<int>(count);
}

QList<TOfflineMessage> TServerStore::offlineFor(TUserNo receiver)
{
  // afterId 0 lies below every AUTOINCREMENT id, and the int maximum as limit reads them all.
  return offlineAfter(receiver, 0, std::numeric_limits<int>::max());
}

// Pages through a receiver's messages by id: with ids 5, 9 and 12 stored, afterId 5 and limit 1
// give the message with id 9.
QList<TOfflineMessage> TServerStore::offlineAfter(TUserNo receiver, qint64 afterId, int limit)
{
  QList<TOfflineMessage> out;
  m_db.exec("SELECT id, sender, time, body FROM offline_messages WHERE receiver = ? AND id > ? ORDER BY id LIMIT ?",
            {n(receiver), afterId, qint64(limit)}, [&](const TSqlRow& r) {
              out.append({r.integer(0), receiver, TUserNo(static_cast<qint32>(r.integer(1))), r.real(2), r.bytes(3)});
            });
  return out;
}

bool TServerStore::deleteOffline(qint64 id)
{
  return m_db.exec("DELETE FROM offline_messages WHERE id = ?", {id});
}

// ---------------------------------------------------------------------------------------------- passed messages

qint64 TServerStore::putPassed(TUserNo receiver, const QByteArray& packet)
{
  // Returns the new row's id, or 0 on failure; AUTOINCREMENT ids are positive, so 0 never names a
  // stored message.
  return m_db.exec("INSERT INTO passed_messages (receiver, packet) VALUES (?, ?)", {n(receiver), packet})
             ? m_db.lastInsertId()
             : 0;
}

qint64 TServerStore::lastPassed(TUserNo receiver)
{
  qint64 id = 0;
  // max(id) is NULL with no messages, and the NULL is read as 0.
  m_db.exec("SELECT max(id) FROM passed_messages WHERE receiver = ?", {n(receiver)},
            [&](const TSqlRow& r) { id = r.integer(0); });
  return id;
}

// Reads the window (afterId, upToId], so messages stored after the caller took upToId, for example
// from lastPassed, are left for a later pass.
QList<TPassedMessage> TServerStore::passedAfter(TUserNo receiver, qint64 afterId, qint64 upToId, int limit)
{
  QList<TPassedMessage> out;
  m_db.exec("SELECT id, packet FROM passed_messages WHERE receiver = ? AND id > ? AND id <= ? ORDER BY id LIMIT ?",
            {n(receiver), afterId, upToId, qint64(limit)}, [&](const TSqlRow& r) {
              out.append({r.integer(0), receiver, r.bytes(1)});
            });
  return out;
}

bool TServerStore::deletePassed(qint64 id)
{
  return m_db.exec("DELETE FROM passed_messages WHERE id = ?", {id});
}

bool TServerStore::deletePassed(const std::vector<qint64>& ids)
{
  // all_of stops at the first failing delete and InTransaction then rolls back the earlier ones; a
  // single delete of an id with no row still counts as success.
  return InTransaction(
      m_db, [&] { return std::all_of(ids.begin(), ids.end(), [this](qint64 id) { return deletePassed(id); }); });
}

// ---------------------------------------------------------------------------------------------- crowds

std::optional<TCrowd> TServerStore::createCrowd(TUserNo owner, const QString& name, const QString& description)
{
  // A crowd needs an existing owner.
  if (!exists(owner))
    return std::nullopt;
  TCrowd crowd;
  const bool ok = InTransaction(m_db, [&] {
    // Inside the transaction the read and the insert go together. An empty table gives coalesce 0
    // and so kFirstCrowdId; with the highest id at 100005 the new crowd gets 100006.
    const qint64 id =
        m_db.scalar("SELECT max(coalesce(max(id) + 1, 0), ?) FROM crowds", {qint64(kFirstCrowdId)}, kFirstCrowdId);
    // An id beyond the qint32 range cannot be stored in TCrowdNo, so creation fails.
    if (id > std::numeric_limits<qint32>::max())
      return false;
    // The owner starts as the only member and no admin.
    crowd = TCrowd{TCrowdNo(static_cast<qint32>(id)), owner, name, description, {}, {owner}};
    // The owner takes member seq 1, the first place in the member order.
    return m_db.exec("INSERT INTO crowds (id, owner, name, description) VALUES (?, ?, ?, ?)",
                     {id, n(owner), name, description}) &&
           m_db.exec("INSERT INTO crowd_members (crowd, member, seq) VALUES (?, ?, 1)", {id, n(owner)});
  });
  if (!ok)
    return std::nullopt;
  return crowd;
}

QList<TUserNo> TServerStore::crowdList(TCrowdNo id, bool adminsOnly)
{
  QList<TUserNo> out;
  const auto add = [&](const TSqlRow& r) { out.append(TUserNo(static_cast<qint32>(r.integer(0)))); };
  // Admins come in the order they were made admin (admin_seq), members in the order they joined
  // (seq).
  if (adminsOnly)
    m_db.exec("SELECT member FROM crowd_members WHERE crowd = ? AND admin_seq IS NOT NULL ORDER BY admin_seq", {n(id)},
              add);
  else
    m_db.exec("SELECT member FROM crowd_members WHERE crowd = ? ORDER BY seq", {n(id)}, add);
  return out;
}

std::optional<TCrowd> TServerStore::crowd(TCrowdNo id)
{
  std::optional<TCrowd> out;
  m_db.exec("SELECT owner, name, description FROM crowds WHERE id = ?", {n(id)}, [&](const TSqlRow& r) {
    out = TCrowd{id, TUserNo(static_cast<qint32>(r.integer(0))), r.text(1), r.text(2), {}, {}};
  });
  // The lists are read only when the crowd row exists.
  if (out) {
    out->admins = crowdList(id, true);
    out->members = crowdList(id, false);
  }
  return out;
}

QList<TCrowd> TServerStore::crowdsOf(TUserNo member)
{
  QList<TCrowdNo> ids;
  // The ids are collected first and each crowd is loaded afterwards; one that no longer loads is
  // skipped.
  m_db.exec("SELECT crowd FROM crowd_members WHERE member = ? ORDER BY crowd", {n(member)},
            [&](const TSqlRow& r) { ids.append(TCrowdNo(static_cast<qint32>(r.integer(0)))); });
  QList<TCrowd> out;
  for (TCrowdNo id : ids)
    if (auto c = crowd(id))
      out.append(*c);
  return out;
}

bool TServerStore::modifyCrowd(TCrowdNo id, const QString& name, const QString& description)
{
  // False when the crowd does not exist.
  return m_db.exec("UPDATE crowds SET name = ?, description = ? WHERE id = ?", {name, description, n(id)}) &&
         m_db.changes() == 1;
}

bool TServerStore::addCrowdMember(TCrowdNo id, TUserNo member)
{
  // The seq is one above the crowd's highest in the same statement (1 for an empty crowd); a
  // member already present fails on the primary key.
  return m_db.exec(
             "INSERT INTO crowd_members (crowd, member, seq)"
             " SELECT ?, ?, coalesce(max(seq), 0) + 1 FROM crowd_members WHERE crowd = ?",
             {n(id), n(member), n(id)}) &&
         m_db.changes() == 1;
}

bool TServerStore::removeCrowdMember(TCrowdNo id, TUserNo member)
{
  return m_db.exec("DELETE FROM crowd_members WHERE crowd = ? AND member = ?", {n(id), n(member)}) &&
         m_db.changes() == 1;
}

bool TServerStore::setCrowdAdmin(TCrowdNo id, TUserNo member, bool admin)
{
  // admin_seq is one above the crowd's highest; the IS NULL test makes a repeated promotion change
  // no row and return false.
  if (admin)
    return m_db.exec(
               "UPDATE crowd_members SET admin_seq = (SELECT coalesce(max(admin_seq), 0) + 1 FROM"
               " crowd_members WHERE crowd = ?) WHERE crowd = ? AND member = ? AND admin_seq IS NULL",
               {n(id), n(id), n(member)}) &&
           m_db.changes() == 1;
  // The IS NOT NULL test makes a repeated demotion return false.
  return m_db.exec("UPDATE crowd_members SET admin_seq = NULL WHERE crowd = ? AND member = ? AND admin_seq IS NOT NULL",
                   {n(id), n(member)}) &&
         m_db.changes() == 1;
}

// ---------------------------------------------------------------------------------------------- catalogues

QList<TEmotion> TServerStore::emotions()
{
  QList<TEmotion> out;
  m_db.exec("SELECT id, name FROM emotions ORDER BY id", {}, [&](const TSqlRow& r) {
    out.append({static_cast<qint32>(r.integer(0)), r.text(1)});
  });
  return out;
}

QList<TEmotion3D> TServerStore::emotions3D()
{
  QList<TEmotion3D> out;
  m_db.exec("SELECT id, price FROM emotions_3d ORDER BY id", {}, [&](const TSqlRow& r) {
    out.append({static_cast<qint32>(r.integer(0)), static_cast<qint32>(r.integer(1))});
  });
  return out;
}

QList<TMagicEmotion> TServerStore::magicEmotions()
{
  QList<TMagicEmotion> out;
  m_db.exec("SELECT number, name, price FROM magic_emotions ORDER BY number", {}, [&](const TSqlRow& r) {
    out.append({static_cast<qint32>(r.integer(0)), r.text(1), static_cast<qint32>(r.integer(2))});
  });
  return out;
}

std::optional<TMagicEmotion> TServerStore::magicEmotion(qint32 number)
{
  std::optional<TMagicEmotion> out;
  m_db.exec("SELECT name, price FROM magic_emotions WHERE number = ?", {qint64(number)}, [&](const TSqlRow& r) {
    out = TMagicEmotion{number, r.text(0), static_cast<qint32>(r.integer(1))};
  });
  return out;
}

QList<TRoomClass> TServerStore::roomClasses()
{
  QList<TRoomClass> out;
  // Classes come in the order of seq, which putRoomClass assigns as each is stored.
  m_db.exec("SELECT key, name FROM room_classes ORDER BY seq", {}, [&](const TSqlRow& r) {
    out.append({r.text(0), r.text(1)});
  });
  return out;
}

QList<TRoom> TServerStore::rooms()
{
  QList<TRoom> out;
  m_db.exec("SELECT number, class_key, name FROM rooms ORDER BY number", {}, [&](const TSqlRow& r) {
    out.append({TRoomNo(static_cast<qint32>(r.integer(0))), r.text(1), r.text(2)});
  });
  return out;
}

QList<TRoom> TServerStore::favouriteRooms(TUserNo owner)
{
  QList<TRoom> out;
  // The join leaves out a favourite whose room row is gone; the rest come in the order they were
  // added.
  m_db.exec(
      "SELECT r.number, r.class_key, r.name FROM favourite_rooms f JOIN rooms r ON r.number = f.room"
      " WHERE f.owner = ? ORDER BY f.seq",
      {n(owner)}, [&](const TSqlRow& r) {
        out.append({TRoomNo(static_cast<qint32>(r.integer(0))), r.text(1), r.text(2)});
      });
  return out;
}

bool TServerStore::putEmotion(const TEmotion& e)
{
  // OR REPLACE overwrites an entry with the same id.
  return m_db.exec("INSERT OR REPLACE INTO emotions (id, name) VALUES (?, ?)", {qint64(e.id), e.name});
}

bool TServerStore::putEmotion3D(const TEmotion3D& e)
{
  return m_db.exec("INSERT OR REPLACE INTO emotions_3d (id, price) VALUES (?, ?)", {qint64(e.id), qint64(e.price)});
}

bool TServerStore::putMagicEmotion(const TMagicEmotion& e)
{
  return m_db.exec("INSERT OR REPLACE INTO magic_emotions (number, name, price) VALUES (?, ?, ?)",
                   {qint64(e.number), e.name, qint64(e.price)});
}

bool TServerStore::putRoomClass(const TRoomClass& c)
{
  // The seq is one above the highest stored, so a class stored again under an existing key moves
  // to the end of the order.
  return m_db.exec(
      "INSERT OR REPLACE INTO room_classes (key, name, seq)"
      " VALUES (?, ?, (SELECT coalesce(max(seq), 0) + 1 FROM room_classes))",
      {c.key, c.name});
}

bool TServerStore::putRoom(const TRoom& r)
{
  // OR REPLACE overwrites a room with the same number.
  return m_db.exec("INSERT OR REPLACE INTO rooms (number, class_key, name) VALUES (?, ?, ?)",
                   {n(r.number), r.classKey, r.name});
}

bool TServerStore::addFavouriteRoom(TUserNo owner, TRoomNo room)
{
  // OR IGNORE keeps a room already in the list at its first place instead of adding it twice.
  return m_db.exec(
      "INSERT OR IGNORE INTO favourite_rooms (owner, room, seq)"
      " SELECT ?, ?, coalesce(max(seq), 0) + 1 FROM favourite_rooms WHERE owner = ?",
      {n(owner), n(room), n(owner)});
}

}  // namespace zav::server

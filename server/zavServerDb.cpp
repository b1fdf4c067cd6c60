#include "zavServerDb.h"

#include "zavDebug.h"

#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <limits>

namespace zav::server {

qint64 TSqlRow::integer(int column) const
{
  return sqlite3_column_int64(m_stmt, column);
}

double TSqlRow::real(int column) const
{
  return sqlite3_column_double(m_stmt, column);
}

// NULL and a zero-length blob both give an empty array; use isNull to tell them apart.
QByteArray TSqlRow::bytes(int column) const
{
  const void* data = sqlite3_column_blob(m_stmt, column);
  const int size = sqlite3_column_bytes(m_stmt, column);
  if (data == nullptr || size <= 0)
    return {};
  return QByteArray(static_cast<const char*>(data), size);
}

QString TSqlRow::text(int column) const
{
  // sqlite3_column_text is called before sqlite3_column_bytes so that the byte count is the length
  // of the UTF-8 form.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
  const int size = sqlite3_column_bytes(m_stmt, column);
  return data ? QString::fromUtf8(data, size) : QString();
}

bool TSqlRow::isNull(int column) const
{
  return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

TServerDb::~TServerDb()
{
  close();
}

// Closes any earlier connection first. An empty key leaves the file unencrypted because
// sqlite3_key is not called.
bool TServerDb::open(const QString& path, const QByteArray& key)
{
  close();
  const QByteArray file = path.toUtf8();
  if (sqlite3_open_v2(file.constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // sqlite may hand back a handle even when opening fails; close() releases it.
    m_error = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("out of memory");
    close();
    return false;
  }
  if (!key.isEmpty() && sqlite3_key(m_db, key.constData(), static_cast<int>(key.size())) != SQLITE_OK) {
    m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
    close();
    return false;
  }
  // Waits up to 5000 ms for another connection's lock instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(m_db, 5000);
  // Reading the schema is the first access that needs the key: a wrong key fails here.
  if (!exec("SELECT count(*) FROM sqlite_master")) {
    close();
    return false;
  }
  exec("PRAGMA foreign_keys = ON");
  exec("PRAGMA journal_mode = WAL", {}, [](const TSqlRow&) {});
  // Every commit reaches the disk before it returns: what the server acknowledged (a password change, an offline
  // message) survives a power loss.
  exec("PRAGMA synchronous = FULL");
  return true;
}

void TServerDb::close()
{
  // Cached statements must be finalized before sqlite3_close, or the close returns SQLITE_BUSY and
  // leaves the connection open.
  for (auto& entry : m_cache)
    sqlite3_finalize(entry.second);
  m_cache.clear();
  if (m_db) {
    sqlite3_close(m_db);
    m_db = nullptr;
  }
}

sqlite3_stmt* TServerDb::prepare(const char* sql)
{
  // Linear search of the cache; a hit is reset and has its bindings cleared, so it runs as if
  // freshly prepared. A statement that fails to prepare is not cached.
  for (auto& entry : m_cache)
    if (entry.first == sql) {
      sqlite3_reset(entry.second);
      sqlite3_clear_bindings(entry.second);
      return entry.second;
    }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    fail(sql);
    return nullptr;
  }
  m_cache.emplace_back(sql, stmt);
  return stmt;
}

void TServerDb::fail(const char* sql)
{
  m_error = QString::fromUtf8(m_db ? sqlite3_errmsg(m_db) : "database not open");
  DebugError(QStringLiteral("TServerDb: %1 [%2]").arg(m_error, QString::fromUtf8(sql)));
}

bool TServerDb::exec(const char* sql, std::initializer_list<TSqlValue> params,
                     const std::function<void(const TSqlRow&)>& onRow)
{
  return exec(sql, std::vector<TSqlValue>(params), onRow);
}

bool TServerDb::exec(const char* sql, const std::vector<TSqlValue>& params,
                     const std::function<void(const TSqlRow&)>& onRow)
{
  if (!m_db) {
    m_error = QStringLiteral("database not open");
    return false;
  }
  sqlite3_stmt* stmt = prepare(sql);
  if (!stmt)
    return false;
  int index = 1;
  // Parameters bind in order to placeholders 1, 2, and so on; any alternative not handled here
  // binds NULL.
  for (const TSqlValue& value : params) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<qint64>(value))
      rc = sqlite3_bind_int64(stmt, index, std::get<qint64>(value));
    else if (std::holds_alternative<double>(value))
      rc = sqlite3_bind_double(stmt, index, std::get<double>(value));
    else if (std::holds_alternative<QByteArray>(value)) {
      const QByteArray& b = std::get<QByteArray>(value);
      // An empty blob is still a blob, not NULL: bind a zero-length value.
      rc = sqlite3_bind_blob(stmt, index, b.isEmpty() ? "" : b.constData(), static_cast<int>(b.size()),
                             SQLITE_TRANSIENT);
    } else if (std::holds_alternative<QString>(value)) {
      const QByteArray utf8 = std::get<QString>(value).toUtf8();
      // SQLITE_TRANSIENT makes sqlite copy the bytes, so the temporary utf8 buffer may go away
      // after the call.
      rc = sqlite3_bind_text(stmt, index, utf8.constData(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
    } else
      rc = sqlite3_bind_null(stmt, index);
    if (rc != SQLITE_OK) {
      fail(sql);
      return false;
    }
    ++index;
  }
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      if (onRow)
        onRow(TSqlRow(stmt));
      continue;
    }
    if (rc == SQLITE_DONE)
      break;
    // Rows already passed to onRow stay delivered even when a later step fails.
    fail(sql);
    sqlite3_reset(stmt);
    return false;
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return true;
}

// Takes column 0 of the first row only; no rows, a NULL (for example max() over an empty table) or
// an error returns fallback.
qint64 TServerDb::scalar(const char* sql, std::initializer_list<TSqlValue> params, qint64 fallback)
{
  qint64 result = fallback;
  bool seen = false;
  exec(sql, params, [&](const TSqlRow& row) {
    if (!seen && !row.isNull(0))
      result = row.integer(0);
    seen = true;
  });
  return result;
}

int TServerDb::schemaVersion()
{
  return static_cast<int>(scalar("PRAGMA user_version", {}, 0));
}

// steps[i] takes the schema from version i to i+1: with user_version 2 and 5 steps, steps 2, 3 and
// 4 run and the version ends at 5. A version above the step count is refused.
bool TServerDb::migrate(const std::vector<TMigration>& steps)
{
  int version = schemaVersion();
  if (version > static_cast<int>(steps.size())) {
    m_error = QStringLiteral("the data file is newer (schema %1) than this program (schema %2)")
                  .arg(version)
                  .arg(steps.size());
    return false;
  }
  for (; version < static_cast<int>(steps.size()); ++version) {
    const auto& step = steps[static_cast<size_t>(version)];
    const int next = version + 1;
    // The version is written inside the same transaction as its step, so a failed step leaves the
    // version unchanged and it is retried on the next start.
    const bool ok = InTransaction(*this, [&] {
      if (!step(*this))
        return false;
      // PRAGMA takes no parameters; the value is our own loop counter.
      const QByteArray sql = "PRAGMA user_version = " + QByteArray::number(next);
      return sqlite3_exec(m_db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    });
    if (!ok) {
      // A more specific message already set by the step or by exec is kept.
      if (m_error.isEmpty())
        m_error = QStringLiteral("schema step %1 failed").arg(next);
      return false;
    }
  }
  return true;
}

bool TServerDb::begin()
{
  // IMMEDIATE takes the write lock at the start, so the transaction's later writes do not meet
  // SQLITE_BUSY halfway through.
  return exec("BEGIN IMMEDIATE");
}
bool TServerDb::commit()
{
  return exec("COMMIT");
}
void TServerDb::rollback()
{
  exec("ROLLBACK");
}

qint64 TServerDb::lastInsertId() const
{
  return m_db ? sqlite3_last_insert_rowid(m_db) : 0;
}
int TServerDb::changes() const
{
  return m_db ? sqlite3_changes(m_db) : 0;
}

bool TServerDb::inTransaction() const
{
  return m_db && sqlite3_get_autocommit(m_db) == 0;
}

// At the outermost level this uses BEGIN, COMMIT and ROLLBACK. Inside an open transaction it
// reuses the savepoint name zav_nested, which SQLite resolves to the innermost savepoint of that
// name. A failing body then undoes only its own work, and the RELEASE leaves the outer transaction
// running.
bool InTransaction(TServerDb& db, const std::function<bool()>& body)
{
  if (db.inTransaction()) {
    if (!db.exec("SAVEPOINT zav_nested"))
      return false;
    if (body())
      return db.exec("RELEASE zav_nested");
    db.exec("ROLLBACK TO zav_nested");
    db.exec("RELEASE zav_nested");
    return false;
  }
  if (!db.begin())
    return false;
  if (!body()) {
    db.rollback();
    return false;
  }
  // A failed COMMIT leaves the transaction open, so it is rolled back here.
  if (!db.commit()) {
    db.rollback();
    return false;
  }
  return true;
}

}  // namespace zav::server

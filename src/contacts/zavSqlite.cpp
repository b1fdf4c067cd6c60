// Wraps the SQLCipher build of SQLite; SQLITE_HAS_CODEC is defined before its header so that
// sqlite3_key is declared. TDatabase owns one connection, TStatement one prepared statement, and
// TTransaction holds a write transaction on a TDatabase until Commit or destruction. Open checks
// the path, opens the file, applies the key and the cipher page size, then probes the schema so
// that a wrong key fails at once; Classify maps failures to TOpenResult. A statement's failed_
// flag is sticky, so a failed bind makes Step and Run report failure until Reset. Errors are
// logged through DebugError, not thrown.
#define SQLITE_HAS_CODEC 1
#include "zavSqlite.h"

#include "zavDebug.h"

#include <sqlcipher/sqlite3.h>

#include <QFileInfo>

#include <utility>

namespace zav::sql {

namespace {

QString Describe(std::string_view sql)
{
  return QString::fromUtf8(sql.data(), static_cast<qsizetype>(sql.size()));
}

TOpenResult Classify(int rc)
{
  // Only the primary code in the low byte counts, so an extended code such as SQLITE_BUSY_SNAPSHOT
  // still maps to Busy.
  switch (rc & 0xff) {
  case SQLITE_NOTADB:
  case SQLITE_CORRUPT: return TOpenResult::NotADatabase;
  case SQLITE_BUSY:
  case SQLITE_LOCKED: return TOpenResult::Busy;
  case SQLITE_CANTOPEN:
  case SQLITE_PERM:
  case SQLITE_READONLY: return TOpenResult::CannotOpen;
  default: return TOpenResult::Failed;
  }
}

}  // namespace

TDatabase::~TDatabase()
{
  Close();
}

TDatabase::TDatabase(TDatabase&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

TDatabase& TDatabase::operator=(TDatabase&& other) noexcept
{
  if (this != &other) {
    Close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

TOpenResult TDatabase::Open(const QString& path, const QByteArray& key, bool create, bool readOnly)
{
  // Any open connection is closed first, so a failed Open always leaves the object closed.
  Close();
  const QFileInfo info(path);
  // A directory at the path is refused without calling SQLite, and a missing file is refused
  // unless create is set.
  if (info.exists() && !info.isFile()) {
    return TOpenResult::CannotOpen;
  }
  if (!create && !info.exists()) {
    return TOpenResult::CannotOpen;
  }
  int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // Creation is asked for only when writing, so a read-only open of a missing file fails in
  // sqlite3_open_v2.
  if (create && !readOnly) {
    flags |= SQLITE_OPEN_CREATE;
  }
  sqlite3* db = nullptr;
  const QByteArray file = path.toUtf8();
  int rc = sqlite3_open_v2(file.constData(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DebugError(QStringLiteral("TDatabase.Open: %1").arg(db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString()));
    // sqlite3_open_v2 can hand back a handle even when it fails, and that handle must still be
    // closed.
    sqlite3_close(db);
    return Classify(rc);
  }
  // Extended result codes are off, so callers see primary codes only.
  sqlite3_extended_result_codes(db, 0);
  // The key must be applied before anything reads the file; it is passed with its length, so it
  // needs no terminator.
  rc = sqlite3_key(db, key.constData(), static_cast<int>(key.size()));
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    return TOpenResult::Failed;
  }
  // Pages of 4096 bytes: a quarter of the per-page cipher work of the old default, and the size later SQLCipher
  // versions use.  Not stored in the file, so it is given at every opening.
  sqlite3_exec(db, "PRAGMA cipher_page_size = 4096", nullptr, nullptr, nullptr);
  // Waits up to one second on a locked file before a statement reports busy.
  sqlite3_busy_timeout(db, 1000);
  // Reading the schema decrypts the first page: a wrong key or a damaged file fails here, before anything is
  // written.
  sqlite3_stmt* probe = nullptr;
  rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &probe, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(probe);
    // The single count row is the expected result of the probe and is treated as success.
    if (rc == SQLITE_ROW) {
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(probe);
  if (rc != SQLITE_OK) {
    DebugError(QStringLiteral("TDatabase.Open: %1").arg(QString::fromUtf8(sqlite3_errmsg(db))));
    sqlite3_close(db);
    return Classify(rc);
  }
  // Stored only after the probe passes, so db_ never holds a connection that failed to open.
  db_ = db;
  return TOpenResult::Ok;
}

void TDatabase::Close() noexcept
{
  if (db_) {
    // Statements are owned by their TStatement values, which must be gone by now; close_v2 defers otherwise.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

bool TDatabase::Exec(std::string_view sql)
{
  if (!db_) {
    return false;
  }
  // Copied because sqlite3_exec needs a null-terminated text, which a string_view need not be.
  const std::string text(sql);
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    DebugError(QStringLiteral("TDatabase.Exec: %1: %2").arg(Describe(sql), QString::fromUtf8(error ? error : "")));
    sqlite3_free(error);
    return false;
  }
  return true;
}

TStatement TDatabase::Prepare(std::string_view sql)
{
  if (!db_) {
    return {};
  }
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the view needs no terminator; only the first statement in the text is
  // prepared.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    DebugError(QStringLiteral("TDatabase.Prepare: %1: %2").arg(Describe(sql), LastErrorText()));
    sqlite3_finalize(stmt);
    return {};
  }
  // On failure an empty TStatement is returned instead; its Step returns false and marks it
  // failed.
  return TStatement(stmt, sql);
}

int64_t TDatabase::LastInsertRowId() const noexcept
{
  return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

int TDatabase::Changes() const noexcept
{
  return db_ ? sqlite3_changes(db_) : 0;
}

QString TDatabase::LastErrorText() const
{
  return db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QString();
}

TTransaction::TTransaction(TDatabase& db) : db_(db)
{
  // IMMEDIATE takes the write lock at once, so a conflict shows here, after the busy timeout,
  // instead of at the first write; active_ stays false when BEGIN fails.
  active_ = db_.Exec("BEGIN IMMEDIATE");
}

TTransaction::~TTransaction()
{
  if (active_) {
    // Destroyed without a successful Commit, the work is rolled back.
    db_.Exec("ROLLBACK");
  }
}

bool TTransaction::Commit()
{
  if (!active_) {
    return false;
  }
  // Cleared before COMMIT, so the destructor never rolls back after this call, whether or not the
  // commit succeeded.
  active_ = false;
  if (!db_.Exec("COMMIT")) {
    db_.Exec("ROLLBACK");
    return false;
  }
  return true;
}

TStatement::~TStatement()
{
  sqlite3_finalize(stmt_);
}

TStatement::TStatement(TStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), sql_(std::move(other.sql_)), failed_(other.failed_)
{}

TStatement& TStatement::operator=(TStatement&& other) noexcept
{
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    sql_ = std::move(other.sql_);
    failed_ = other.failed_;
  }
  return *this;
}

TStatement& TStatement::Bind(int index, int64_t value)
{
  // A failed bind only marks the statement; Step then refuses to run it.
  if (stmt_ && sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
    failed_ = true;
  }
  return *this;
}

TStatement& TStatement::Bind(int index, const QString& value)
{
  // The UTF-8 bytes are a temporary, which is why BindUtf8 passes SQLITE_TRANSIENT and SQLite
  // keeps its own copy.
  return stmt_ ? BindUtf8(index, value.toUtf8()) : *this;
}

TStatement& TStatement::BindUtf8(int index, const QByteArray& utf8)
{
  if (stmt_ &&
      sqlite3_bind_text(stmt_, index, utf8.constData(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    failed_ = true;
  }
  return *this;
}

bool TStatement::Step()
{
  // Without a statement, or after any earlier failure, Step returns false without stepping and the
  // statement stays failed.
  if (!stmt_ || failed_) {
    failed_ = true;
    return false;
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  // SQLITE_DONE ends the rows normally; any other code is logged and leaves failed_ set.
  if (rc != SQLITE_DONE) {
    failed_ = true;
    DebugError(QStringLiteral("TStatement.Step: %1: %2")
                   .arg(Describe(sql_), QString::fromUtf8(sqlite3_errmsg(sqlite3_db_handle(stmt_)))));
  }
  return false;
}

bool TStatement::Run()
{
  // Steps past every row; returns true only when the statement finished with SQLITE_DONE and
  // nothing failed before.
  while (Step()) {
  }
  return !failed_;
}

void TStatement::Reset()
{
  if (stmt_) {
    sqlite3_reset(stmt_);
    // Bindings are cleared too, so each reuse must bind every parameter again; the failure mark is
    // lifted unless there is no statement.
    sqlite3_clear_bindings(stmt_);
  }
  failed_ = !stmt_;
}

int TStatement::Columns() const
{
  return stmt_ ? sqlite3_column_count(stmt_) : 0;
}

int64_t TStatement::Int(int column) const
{
  return stmt_ ? sqlite3_column_int64(stmt_, column) : 0;
}

QString TStatement::Text(int column) const
{
  if (!stmt_) {
    return {};
  }
  // The text is fetched before its byte count, the order SQLite requires for the count to be that
  // of the UTF-8 form.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  // A NULL column reads as a null QString; IsNull tells it apart from an empty text.
  return text ? QString::fromUtf8(text, size) : QString();
}

bool TStatement::IsNull(int column) const
{
  // Without a statement, every column counts as NULL.
  return !stmt_ || sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

}  // namespace zav::sql

// A thin owner of one SQLCipher connection and its prepared statements.
// Every value reaches SQL through a bound parameter; what is logged about a failing statement is its SQL text
// (placeholders only) and SQLite's message, never the bound values.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace zav::sql {

// How opening a database file ended.
enum class TOpenResult {
  Ok,
  NotADatabase,  // wrong password or a damaged file: SQLite cannot read its first page
  Busy,          // locked by another connection (a second instance of the program)
  CannotOpen,    // missing folder, no permission, not a regular file
  Failed,        // anything else
};

class TStatement;

class TDatabase {
public:
  TDatabase() = default;
  ~TDatabase();
  TDatabase(const TDatabase&) = delete;
  TDatabase& operator=(const TDatabase&) = delete;
  TDatabase(TDatabase&& other) noexcept;
  TDatabase& operator=(TDatabase&& other) noexcept;

  // Opens an encrypted database.  With create=false a missing file is not created.  The file is only read
  // while checking the key, so a failure leaves it as it was.  readOnly opens without write access.
  TOpenResult Open(const QString& path, const QByteArray& key, bool create, bool readOnly = false);
  void Close() noexcept;
  bool IsOpen() const noexcept { return db_ != nullptr; }
  sqlite3* Handle() const noexcept { return db_; }

  // Runs statements without parameters (schema changes, transactions).  False (and a log entry) on error.
  bool Exec(std::string_view sql);
  TStatement Prepare(std::string_view sql);
  int64_t LastInsertRowId() const noexcept;
  int Changes() const noexcept;
  QString LastErrorText() const;

private:
  sqlite3* db_ = nullptr;
};

// A transaction that rolls back unless committed.
class TTransaction {
public:
  explicit TTransaction(TDatabase& db);
  ~TTransaction();
  TTransaction(const TTransaction&) = delete;
  TTransaction& operator=(const TTransaction&) = delete;
  bool Active() const noexcept { return active_; }
  bool Commit();

private:
  TDatabase& db_;
  bool active_ = false;
};

class TStatement {
public:
  TStatement() = default;
  TStatement(sqlite3_stmt* stmt, std::string_view sql) : stmt_(stmt), sql_(sql) {}
  ~TStatement();
  TStatement(const TStatement&) = delete;
  TStatement& operator=(const TStatement&) = delete;
  TStatement(TStatement&& other) noexcept;
  TStatement& operator=(TStatement&& other) noexcept;

  bool Valid() const noexcept { return stmt_ != nullptr; }

  // Parameters are numbered from 1.
  TStatement& Bind(int index, int64_t value);
  TStatement& Bind(int index, int32_t value) { return Bind(index, static_cast<int64_t>(value)); }
  TStatement& Bind(int index, bool value) { return Bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  TStatement& Bind(int index, const QString& value);
  // Text already in UTF-8 (SQLite keeps its own copy).
  TStatement& BindUtf8(int index, const QByteArray& utf8);

  // Next row: true while a row is available; false at the end or on error (Failed() tells which).
  bool Step();
  // Runs a statement that returns no rows; true on success.
  bool Run();
  void Reset();
  bool Failed() const noexcept { return failed_; }

  int64_t Int(int column) const;
  QString Text(int column) const;
  // How many columns a row of the statement has.
  int Columns() const;
  bool IsNull(int column) const;

private:
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
  bool failed_ = false;
};

}  // namespace zav::sql

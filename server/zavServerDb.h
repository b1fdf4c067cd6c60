// The one owner of the server's SQLite (SQLCipher) handle.  Every statement is SQL text with '?' parameters
// and a list of bound values: callers never paste a value into SQL.  What is logged about a failing
// statement is its SQL text and the error, never the values.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zav::server {

// Blobs are QByteArray, texts QString (stored as UTF-8).
using TSqlValue = std::variant<std::nullptr_t, qint64, double, QByteArray, QString>;

// One result row; column accessors convert like SQLite does.
class TSqlRow {
public:
  explicit TSqlRow(sqlite3_stmt* stmt) : m_stmt(stmt) {}
  qint64 integer(int column) const;
  double real(int column) const;
  QByteArray bytes(int column) const;
  QString text(int column) const;
  bool isNull(int column) const;

private:
  sqlite3_stmt* m_stmt;
};

class TServerDb {
public:
  // One numbered step of the schema; step i brings the file from version i to i + 1.
  using TMigration = std::function<bool(TServerDb&)>;

  TServerDb() = default;
  ~TServerDb();
  TServerDb(const TServerDb&) = delete;
  TServerDb& operator=(const TServerDb&) = delete;

  // Opens (creating when missing) the file under the given raw key.  False with errorText() set when the
  // file cannot be opened or the key does not fit it.
  bool open(const QString& path, const QByteArray& key);
  void close();
  bool isOpen() const { return m_db != nullptr; }

  // Runs every migration the file has not had yet, each in its own transaction.
  bool migrate(const std::vector<TMigration>& steps);
  int schemaVersion();

  // Runs one statement; the row callback (may be empty) sees each result row.
  bool exec(const char* sql, std::initializer_list<TSqlValue> params = {},
            const std::function<void(const TSqlRow&)>& onRow = {});
  bool exec(const char* sql, const std::vector<TSqlValue>& params, const std::function<void(const TSqlRow&)>& onRow);
  // First column of the first row, or the fallback.
  qint64 scalar(const char* sql, std::initializer_list<TSqlValue> params, qint64 fallback);

  bool begin();
  bool commit();
  void rollback();
  bool inTransaction() const;

  qint64 lastInsertId() const;
  int changes() const;
  QString errorText() const { return m_error; }

private:
  sqlite3_stmt* prepare(const char* sql);
  void fail(const char* sql);

  sqlite3* m_db = nullptr;
  QString m_error;
  std::vector<std::pair<const char*, sqlite3_stmt*>> m_cache;  // prepared once, keyed by the SQL literal
};

// Runs a block in a transaction (a savepoint inside an open one): commits when it returns true, rolls back
// otherwise.
bool InTransaction(TServerDb& db, const std::function<bool()>& body);

}  // namespace zav::server

// The program's SQLite handle: one connection behind a lock, statements that
// take their values only as bound parameters, and RAII transactions that
// hold the connection until they commit or roll back. Stores open a handle
// on their file, create their tables with "CREATE TABLE IF NOT EXISTS", keep
// times as Unix nanoseconds and mark removed rows with a nullable deleted_at.
#pragma once

#include "base/error/error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;

namespace brindell::db {

// Bytes stored as a BLOB rather than as TEXT.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One SQL value: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

inline Value Null() { return std::monostate{}; }

// One result row, its values in the order of the statement's columns.
struct Row {
  std::vector<Value> values;

  bool IsNull(std::size_t i) const;
  // The column as an integer (a REAL is truncated, anything else is 0).
  std::int64_t Int(std::size_t i) const;
  double Real(std::size_t i) const;
  // The column as text (a BLOB's bytes; an integer or REAL in decimal; NULL is "").
  std::string Text(std::size_t i) const;
};

// One statement's rows with the names of its columns, in their order.
struct Table {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

struct ExecResult {
  std::int64_t changes = 0;  // rows the statement changed
  std::int64_t last_insert_id = 0;
};

struct Options {
  // How long a statement waits for another connection's lock on the file;
  // unset leaves SQLite's default (fail at once with "database is locked").
  std::optional<std::chrono::milliseconds> busy_timeout;
  // Switches the file to write-ahead logging, so readers do not wait for a writer.
  bool wal = false;
};

// How far a commit has gone when Commit returns.
enum class Durability {
  // Synced to the disk: it survives a crash of the machine.
  kSynced,
  // Written to the write-ahead log without waiting for the disk: it survives
  // the end of the process at any point (a kill -9 too), and the next synced
  // commit on the file makes it durable against a crash of the machine as
  // well, since that sync covers the whole log. For writes nobody has been
  // told of yet. A handle without write-ahead logging syncs every commit.
  kLogged,
};

// The busy timeout the agent framework's own handles use.
inline constexpr std::chrono::milliseconds kFrameworkBusyTimeout{5000};

class Database;

// Statements on one connection; a Database and an open Transaction both are.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs one statement (a second one is refused) with params bound to its "?"
  // placeholders in order.
  virtual base::Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& params = {}) = 0;
  // The rows of one statement.
  virtual base::Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Value>& params = {}) = 0;
};

// A transaction that holds its Database's connection: statements of other
// threads wait until it ends. Rolled back when dropped uncommitted.
class Transaction : public Executor {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() override;

  base::Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& params = {}) override;
  base::Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Value>& params = {}) override;
  base::Status Commit();
  base::Status Rollback();

 private:
  friend class Database;
  Transaction(Database* db, std::unique_lock<std::mutex> lock, bool logged)
      : db_(db), lock_(std::move(lock)), logged_(logged) {}
  // Ends the transaction, running sql first ("ROLLBACK"; "" once committed), and gives the connection back synced.
  base::Status End(std::string_view sql);
  Database* db_;
  std::unique_lock<std::mutex> lock_;
  bool logged_ = false;  // the connection syncs no commit until the end
  bool done_ = false;
};

class Database : public Executor {
 public:
  // Opens (creating when missing) the file at path; ":memory:" gives a private in-memory database.
  static base::Result<std::shared_ptr<Database>> Open(const std::string& path, Options options = {});

  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  base::Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& params = {}) override;
  base::Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Value>& params = {}) override;
  // The rows of one statement with its column names (as the statement names them).
  base::Result<Table> QueryTable(std::string_view sql, const std::vector<Value>& params = {});
  // Runs several ";"-separated statements that take no parameters (table
  // set-up) as one transaction: all of them or, on a failure, none.
  base::Status ExecScript(std::string_view sql);
  // Starts a write transaction ("BEGIN IMMEDIATE": it takes the file's write
  // lock at once, so two handles never deadlock upgrading a read); its
  // commit goes as far as durability says.
  base::Result<Transaction> Begin(Durability durability = Durability::kSynced);
  // Closes the connection; later calls fail. Closing twice is harmless.
  base::Status Close();

  const std::string& Path() const { return path_; }

 private:
  friend class Transaction;
  Database(sqlite3* db, std::string path);
  base::Result<std::vector<Row>> RunLocked(std::string_view sql, const std::vector<Value>& params, bool want_rows,
                                           ExecResult* result, std::vector<std::string>* columns = nullptr);

  struct StatementCache;

  std::mutex mu_;  // guards db_ and cache_: one statement or transaction at a time
  sqlite3* db_;
  bool wal_ = false;
  const std::string path_;
  // The statements run lately, kept prepared: the stores run the same few
  // statements over and over, and preparing one costs more than running it.
  std::unique_ptr<StatementCache> cache_;
};

// What a store returns when a lookup of one row finds none; test for it with base::Is.
const base::Error& ErrNoRows();

// Ok when prefix is empty or made only of ASCII letters, digits and "_", so
// it can be written into table names.
base::Status CheckTablePrefix(std::string_view prefix);

// The current time as Unix nanoseconds, the stores' time format.
std::int64_t NowNano();
std::int64_t ToNano(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point FromNano(std::int64_t ns);

}  // namespace brindell::db

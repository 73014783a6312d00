/*
 * Wraps one SQLite connection behind a mutex and runs its statements one at a time. Exec, Query
 * and QueryTable take the mutex and pass their text to RunLocked, which finds or prepares the
 * statement through the cache, binds, steps and copies the rows out. Begin moves the held lock
 * into the Transaction it returns, whose calls go straight to RunLocked, so other threads wait
 * until it commits, rolls back or is destroyed. A Transaction keeps a plain pointer to its
 * Database and must not outlive it.
 */
#include "db/db.h"

#include "base/text/text.h"

#include <sqlite3.h>

#include <cctype>
#include <list>
#include <unordered_map>

#include <fmt/format.h>

namespace brindell::db {

namespace {

// The message belongs to the connection and is replaced by later calls on it, so this must run
// before any clean-up. db is null when SQLite could not even allocate a handle.
base::Error SQLiteError(sqlite3* db, std::string_view what) {
  return base::Error(fmt::format("sqlite: {}: {}", what, db ? sqlite3_errmsg(db) : "out of memory"));
}

base::Error Closed() { return base::Error("sqlite: database is closed"); }

int Bind(sqlite3_stmt* stmt, int i, const Value& v) {
  return std::visit(
      [&](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return sqlite3_bind_null(stmt, i);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return sqlite3_bind_int64(stmt, i, x);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt, i, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // SQLITE_TRANSIENT makes SQLite copy the bytes, so the value need not outlive the call.
          // The explicit size keeps zero bytes inside the text.
          return sqlite3_bind_text64(stmt, i, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          return sqlite3_bind_blob64(stmt, i, x.bytes.data(), x.bytes.size(), SQLITE_TRANSIENT);
        }
      },
      v);
}

Value Column(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      // The text is fetched before its length is asked for: sqlite3_column_text may convert the
      // value, and the byte count must be that of the converted form.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      // SQLite gives a null pointer for an empty blob, which becomes an empty string here.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      return Blob{std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))};
    }
    default:
      return std::monostate{};
  }
}

}  // namespace

// Prepared statements by their text, the most recently used first. Only one
// statement runs at a time (the handle's lock), so an entry is never in use
// when another is taken or evicted; every run ends with a reset, so a kept
// statement holds no read lock on the file and no bound values.
struct Database::StatementCache {
  static constexpr std::size_t kCapacity = 64;

  ~StatementCache() { Clear(); }

  // A hit moves to the front. splice relinks the node without copying it, so the iterator and the
  // key view held in index stay valid.
  sqlite3_stmt* Find(std::string_view sql) {
    auto it = index.find(sql);
    if (it == index.end()) return nullptr;
    lru.splice(lru.begin(), lru, it->second);
    return it->second->second;
  }

  // sql must not be in the cache yet; RunLocked adds only after Find has missed. The index key
  // views the list's own copy of the text, since the caller's may be gone by the next lookup.
  void Add(std::string_view sql, sqlite3_stmt* stmt) {
    lru.emplace_front(std::string(sql), stmt);
    index.emplace(lru.front().first, lru.begin());
    // The 65th statement pushes out the one unused for longest. Its index entry goes first,
    // because the key views the string that pop_back destroys.
    if (lru.size() > kCapacity) {
      index.erase(lru.back().first);
      sqlite3_finalize(lru.back().second);
      lru.pop_back();
    }
  }

  void Clear() {
    index.clear();
    for (auto& [sql, stmt] : lru) sqlite3_finalize(stmt);
    lru.clear();
  }

  std::list<std::pair<std::string, sqlite3_stmt*>> lru;
  std::unordered_map<std::string_view, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator> index;
};

Database::Database(sqlite3* db, std::string path)
    : db_(db), path_(std::move(path)), cache_(std::make_unique<StatementCache>()) {}

// A column past the end counts as null; the getters below likewise give zero or "" for it rather
// than fail.
bool Row::IsNull(std::size_t i) const { return i >= values.size() || std::holds_alternative<std::monostate>(values[i]); }

// A real is cut toward zero (2.9 gives 2). Text is not parsed: "12" gives 0.
std::int64_t Row::Int(std::size_t i) const {
  if (i >= values.size()) return 0;
  if (auto* v = std::get_if<std::int64_t>(&values[i])) return *v;
  if (auto* v = std::get_if<double>(&values[i])) return static_cast<std::int64_t>(*v);
  return 0;
}

double Row::Real(std::size_t i) const {
  if (i >= values.size()) return 0;
  if (auto* v = std::get_if<double>(&values[i])) return *v;
  if (auto* v = std::get_if<std::int64_t>(&values[i])) return static_cast<double>(*v);
  return 0;
}

// Numbers are formatted, so 42 gives "42". Null gives "" just as an empty text does; IsNull tells
// them apart.
std::string Row::Text(std::size_t i) const {
  if (i >= values.size()) return "";
  if (auto* v = std::get_if<std::string>(&values[i])) return *v;
  if (auto* v = std::get_if<Blob>(&values[i])) return v->bytes;
  if (auto* v = std::get_if<std::int64_t>(&values[i])) return std::to_string(*v);
  if (auto* v = std::get_if<double>(&values[i])) return fmt::format("{}", *v);
  return "";
}

base::Result<std::shared_ptr<Database>> Database::Open(const std::string& path, Options options) {
  sqlite3* raw = nullptr;
  // The handle is serialised by our own lock, so SQLite's per-connection mutex is not needed.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which holds the message and has to be closed; hence
    // the error is built first.
    base::Error e = SQLiteError(raw, "open " + path);
    sqlite3_close_v2(raw);
    return tl::unexpected(e);
  }
  sqlite3_extended_result_codes(raw, 1);
  // From here the shared pointer owns the handle, and the early return below closes it.
  std::shared_ptr<Database> db(new Database(raw, path));
  if (options.busy_timeout) sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout->count()));
  if (options.wal) {
    auto rows = db->Query("PRAGMA journal_mode=WAL");
    if (!rows) return tl::unexpected(rows.error());
    // Another connection may have refused the switch (a file in use elsewhere keeps its mode).
    db->wal_ = !rows->empty() && base::ToLower(rows->front().Text(0)) == "wal";
  }
  return db;
}

Database::~Database() { (void)Close(); }

// May be called again: the second call finds db_ null and succeeds. Statements run afterwards fail
// with Closed().
base::Status Database::Close() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Ok();
  // Kept statements are finalized first; sqlite3_close_v2 would otherwise leave the connection
  // open until the last of them went.
  cache_->Clear();
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return tl::unexpected(base::Error("sqlite: close " + path_ + ": " + sqlite3_errstr(rc)));
  return base::Ok();
}

// The caller must hold mu_. result and columns may be null; with want_rows false the returned list
// is empty.
base::Result<std::vector<Row>> Database::RunLocked(std::string_view sql, const std::vector<Value>& params,
                                                   bool want_rows, ExecResult* result,
                                                   std::vector<std::string>* columns) {
  if (db_ == nullptr) return tl::unexpected(Closed());
  sqlite3_stmt* stmt = cache_->Find(sql);
  if (stmt == nullptr) {
    const char* tail = nullptr;
    // The length is passed because a string_view need not end in a zero byte.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK) {
      return tl::unexpected(SQLiteError(db_, "prepare"));
    }
    if (stmt == nullptr) return std::vector<Row>{};  // only white space or a comment
    // A second statement would be ignored silently; it is refused instead.
    for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
      if (*p != ';' && !std::isspace(static_cast<unsigned char>(*p))) {
        sqlite3_finalize(stmt);
        return base::Err("sqlite: one statement at a time (ExecScript runs several)");
      }
    }
    // Cached before binding, so a wrong parameter or a failed step does not cost a new prepare
    // next time. The new entry sits at the front and cannot be the one evicted.
    cache_->Add(sql, stmt);
  }
  // Every way out leaves the statement reset and its values released.
  struct Reset {
    sqlite3_stmt* stmt;
    ~Reset() {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  } reset{stmt};
  // Without this check SQLite would read a missing parameter as NULL. The count is the highest
  // parameter index, so a statement using ?1 twice takes one value.
  if (static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt)) != params.size()) {
    return base::Err("sqlite: statement takes {} parameters, {} given", sqlite3_bind_parameter_count(stmt),
                     params.size());
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] goes to index 1.
    if (Bind(stmt, static_cast<int>(i + 1), params[i]) != SQLITE_OK) return tl::unexpected(SQLiteError(db_, "bind"));
  }
  std::vector<Row> rows;
  for (bool first = true;; first = false) {
    int rc = sqlite3_step(stmt);
    // Named after the first step: a kept statement whose tables changed is
    // prepared again by it, and may name other columns than before.
    if (first && columns && (rc == SQLITE_ROW || rc == SQLITE_DONE)) {
      const int n = sqlite3_column_count(stmt);
      for (int i = 0; i < n; ++i) columns->emplace_back(sqlite3_column_name(stmt, i));
    }
    if (rc == SQLITE_DONE) break;
    // The error is built before reset's destructor runs, while the message is still that of the
    // failed step.
    if (rc != SQLITE_ROW) return tl::unexpected(SQLiteError(db_, "step"));
    // Unwanted rows are still stepped through, so that the statement runs to its end.
    if (!want_rows) continue;
    Row row;
    int n = sqlite3_column_count(stmt);
    row.values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) row.values.push_back(Column(stmt, i));
    rows.push_back(std::move(row));
  }
  // Both numbers belong to the connection: after a statement that is not an INSERT, UPDATE or
  // DELETE, changes still tells of the last one that was.
  if (result) {
    result->changes = sqlite3_changes64(db_);
    result->last_insert_id = sqlite3_last_insert_rowid(db_);
  }
  return rows;
}

// Waits while a Transaction on another thread holds the lock. Statements meant for that
// transaction go through Transaction::Exec.
base::Result<ExecResult> Database::Exec(std::string_view sql, const std::vector<Value>& params) {
  std::lock_guard lock(mu_);
  ExecResult r;
  auto rows = RunLocked(sql, params, false, &r);
  if (!rows) return tl::unexpected(rows.error());
  return r;
}

base::Result<std::vector<Row>> Database::Query(std::string_view sql, const std::vector<Value>& params) {
  std::lock_guard lock(mu_);
  return RunLocked(sql, params, true, nullptr);
}

// The column names are filled in even when no row matches.
base::Result<Table> Database::QueryTable(std::string_view sql, const std::vector<Value>& params) {
  std::lock_guard lock(mu_);
  Table t;
  auto rows = RunLocked(sql, params, true, nullptr, &t.columns);
  if (!rows) return tl::unexpected(rows.error());
  t.rows = std::move(*rows);
  return t;
}

base::Status Database::ExecScript(std::string_view sql) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return tl::unexpected(Closed());
  // Runs text through sqlite3_exec, past the statement cache. The message is copied into the error
  // before it is freed.
  auto exec = [this](const char* text) -> base::Status {
    char* msg = nullptr;
    if (sqlite3_exec(db_, text, nullptr, nullptr, &msg) != SQLITE_OK) {
      base::Error e(fmt::format("sqlite: exec: {}", msg ? msg : sqlite3_errmsg(db_)));
      sqlite3_free(msg);
      return tl::unexpected(e);
    }
    return base::Ok();
  };
  // One transaction for the whole script: a set-up of ten tables is one
  // commit (one wait on the disk) rather than ten, and is made whole or not
  // at all. Inside a caller's transaction the script is part of that one.
  const bool own = sqlite3_get_autocommit(db_) != 0;
  if (own) {
    if (auto st = exec("BEGIN IMMEDIATE"); !st) return st;
  }
  // The copy gives sqlite3_exec the terminating zero it needs.
  auto st = exec(std::string(sql).c_str());
  if (!own) return st;
  if (!st) {
    (void)exec("ROLLBACK");
    // The script's own error is returned, whatever the rollback gave.
    return st;
  }
  return exec("COMMIT");
}

base::Result<Transaction> Database::Begin(Durability durability) {
  std::unique_lock lock(mu_);
  // The connection is synced between transactions, so that every other
  // statement commits as it always did; a logged transaction turns syncing
  // off for itself alone. With write-ahead logging a commit without sync
  // still cannot tear the file, which is why only such a handle defers.
  const bool logged = durability == Durability::kLogged && wal_;
  if (logged) {
    // This has to come before BEGIN: SQLite does not change the sync level inside a transaction.
    if (auto r = RunLocked("PRAGMA synchronous=NORMAL", {}, false, nullptr); !r) return tl::unexpected(r.error());
  }
  // IMMEDIATE takes the write lock now, so a busy database shows up here and not at the first
  // write.
  if (auto r = RunLocked("BEGIN IMMEDIATE", {}, false, nullptr); !r) {
    if (logged) (void)RunLocked("PRAGMA synchronous=FULL", {}, false, nullptr);
    return tl::unexpected(r.error());
  }
  // The lock travels with the transaction and keeps the handle to it until End.
  return Transaction(this, std::move(lock), logged);
}

Transaction::Transaction(Transaction&& o) noexcept
    : db_(o.db_), lock_(std::move(o.lock_)), logged_(o.logged_), done_(o.done_) {
  // Marks the source as ended, so its destructor does not roll back the transaction that now
  // belongs to the new object.
  o.done_ = true;
}

// A transaction dropped without Commit is rolled back; after Commit or Rollback this does nothing.
Transaction::~Transaction() { (void)Rollback(); }

base::Result<ExecResult> Transaction::Exec(std::string_view sql, const std::vector<Value>& params) {
  if (done_) return base::Err("sqlite: transaction has ended");
  ExecResult r;
  auto rows = db_->RunLocked(sql, params, false, &r);
  if (!rows) return tl::unexpected(rows.error());
  return r;
}

base::Result<std::vector<Row>> Transaction::Query(std::string_view sql, const std::vector<Value>& params) {
  if (done_) return base::Err("sqlite: transaction has ended");
  return db_->RunLocked(sql, params, true, nullptr);
}

base::Status Transaction::Commit() {
  if (done_) return base::Err("sqlite: transaction has ended");
  // A COMMIT refused because the database is busy leaves the transaction open, so the failure path
  // rolls back, which also restores syncing and frees the lock. The caller gets the COMMIT's
  // error.
  auto r = db_->RunLocked("COMMIT", {}, false, nullptr);
  if (!r) {
    (void)Rollback();
    return tl::unexpected(r.error());
  }
  // Nothing is left to run, only the sync level to restore and the lock to free.
  return End("");
}

base::Status Transaction::Rollback() {
  if (done_) return base::Ok();
  return End("ROLLBACK");
}

base::Status Transaction::End(std::string_view sql) {
  // Set before anything can fail, so that neither a second call nor the destructor ends the
  // transaction twice.
  done_ = true;
  base::Status st = base::Ok();
  if (!sql.empty()) {
    if (auto r = db_->RunLocked(sql, {}, false, nullptr); !r) st = tl::unexpected(r.error());
  }
  // Runs once the transaction is over, when SQLite accepts the change again. An earlier error is
  // kept over one from here.
  if (logged_) {
    auto r = db_->RunLocked("PRAGMA synchronous=FULL", {}, false, nullptr);
    if (!r && st) st = tl::unexpected(r.error());
  }
  // Comes last, so that no other thread runs a statement while syncing is still lowered.
  lock_.unlock();
  return st;
}

// An empty prefix passes. Letters are compared by ASCII range, so the locale plays no part, and
// "a-b" or "é" is refused.
base::Status CheckTablePrefix(std::string_view prefix) {
  for (char c : prefix) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return base::Err("invalid table prefix {}: only letters, digits and _ are allowed", base::Quote(prefix));
  }
  return base::Ok();
}

std::int64_t ToNano(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Where the clock's tick is coarser than a nanosecond the rest is cut off: with microsecond ticks,
// 1999 ns becomes 1 µs.
std::chrono::system_clock::time_point FromNano(std::int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

// One shared object, built at the first call; its code "db_no_rows" sets it apart from other
// errors.
const base::Error& ErrNoRows() {
  static const base::Error err("sqlite: no rows in result set", "db_no_rows");
  return err;
}

std::int64_t NowNano() { return ToNano(std::chrono::system_clock::now()); }

}  // namespace brindell::db

/*
 * Keeps the panel's string state in one SQLite table, reached through typed methods or through
 * three named calls that unpack JSON and forward to those same methods. A call checks its context,
 * trims the key and then hands its statement to a retry loop, which repeats it only while the
 * database is busy. ServiceStartup creates the table, so on a new database file it has to succeed
 * before any read or write. Writers share one mutex, held for the whole retry loop; reads take no
 * lock.
 */
#include "service/history/history_service.h"

#include "base/error/invalid_request.h"
#include "base/text/text.h"
#include "base/text/time.h"

namespace brindell::service::history {
namespace {

// Counts all tries, the first included. A try may itself first wait out the 5000 ms busy time-out
// set at start-up, so a lasting lock can hold a caller far longer than the pauses suggest.
constexpr int kAttempts = 5;

base::Status Ended(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  return base::Ok();
}

// Panel calls carry their arguments as an object ({"key", "value"}) or, in
// the order of the method's parameters, as an array.
std::string Arg(const nlohmann::json& args, const char* name, std::size_t index) {
  // The pointer stays null for a missing name, a short array or arguments of another kind, and a
  // value that is not a string is treated the same. All give "", so a missing key ends up under
  // the blank-key rule of the called method.
  const nlohmann::json* v = nullptr;
  if (args.is_object() && args.contains(name)) v = &args[name];
  if (args.is_array() && args.size() > index) v = &args[index];
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

// The text is lower-cased first, so "SQLITE_BUSY" matches too. "database table is locked" contains
// neither phrase and is therefore not retried.
bool isSQLiteBusy(const base::Error& err) {
  std::string text = base::ToLower(err.message());
  return text.find("database is locked") != std::string::npos || text.find("sqlite_busy") != std::string::npos;
}

HistoryService::HistoryService(std::shared_ptr<shell::SQLiteService> db)
    : FrontendService("HistoryService"), db_(std::move(db)) {
  // The handlers capture this, so they may be called only while the service lives. The index given
  // to Arg must follow the parameter order, because array arguments carry no names.
  AddMethod("GetState", [this](const base::Context& ctx, const nlohmann::json& args) -> base::Result<nlohmann::json> {
    auto v = GetState(ctx, Arg(args, "key", 0));
    if (!v) return tl::unexpected(v.error());
    return nlohmann::json(*v);
  });
  AddMethod("SetState", [this](const base::Context& ctx, const nlohmann::json& args) -> base::Result<nlohmann::json> {
    if (auto st = SetState(ctx, Arg(args, "key", 0), Arg(args, "value", 1)); !st) return tl::unexpected(st.error());
    return nlohmann::json();
  });
  AddMethod("DeleteState", [this](const base::Context& ctx, const nlohmann::json& args) -> base::Result<nlohmann::json> {
    if (auto st = DeleteState(ctx, Arg(args, "key", 0)); !st) return tl::unexpected(st.error());
    return nlohmann::json();
  });
}

base::Status HistoryService::ServiceStartup(const base::Context&) {
  if (!db_) return base::Err("history sqlite service is not configured");
  auto database = db_->Database();
  if (!database) return tl::unexpected(database.error());
  // The busy time-out comes first so that the journal change and the table creation already wait
  // for a lock instead of failing at once. IF NOT EXISTS keeps the rows of an earlier run.
  for (std::string_view sql : {std::string_view("PRAGMA busy_timeout = 5000"), std::string_view("PRAGMA journal_mode = WAL"),
                               std::string_view("CREATE TABLE IF NOT EXISTS app_history_state ("
                                                "key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL)")}) {
    // journal_mode answers with a row; Query takes statements that return rows as well as those that do not.
    if (auto r = (*database)->Query(sql); !r) return tl::unexpected(r.error());
  }
  return base::Ok();
}

base::Status HistoryService::execWithRetry(const base::Context& ctx, std::string_view sql,
                                           const std::vector<db::Value>& args) {
  base::Status last = base::Ok();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto st = Ended(ctx); !st) return st;
    auto database = db_->Database();
    if (!database) return tl::unexpected(database.error());
    auto done = (*database)->Exec(sql, args);
    last = done ? base::Ok() : base::Status(tl::unexpected(done.error()));
    // Success and every error other than busy leave here, so the code after the loop is reached
    // only with a busy error from the final try.
    if (last || !isSQLiteBusy(last.error())) return last;
    if (auto st = base::SleepFor(ctx, retry_pause_); !st) return st;
  }
  return last;
}

base::Result<std::vector<db::Row>> HistoryService::queryWithRetry(const base::Context& ctx, std::string_view sql,
                                                                  const std::vector<db::Value>& args) {
  base::Result<std::vector<db::Row>> last = std::vector<db::Row>{};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto st = Ended(ctx); !st) return tl::unexpected(st.error());
    auto database = db_->Database();
    if (!database) return tl::unexpected(database.error());
    // Each try replaces the whole result, so rows of different tries never mix.
    last = (*database)->Query(sql, args);
    if (last || !isSQLiteBusy(last.error())) return last;
    if (auto st = base::SleepFor(ctx, retry_pause_); !st) return tl::unexpected(st.error());
  }
  return last;
}

base::Result<std::string> HistoryService::GetState(const base::Context& ctx, const std::string& key) {
  if (auto st = Ended(ctx); !st) return tl::unexpected(st.error());
  std::string k(base::TrimSpace(key));
  if (k.empty()) return base::Err(base::Error("state key is required", std::string(base::kInvalidRequestCode)));
  if (!db_) return base::Err("history sqlite service is not configured");
  auto rows = queryWithRetry(ctx, "SELECT value FROM app_history_state WHERE key = ?", {k});
  if (!rows) return tl::unexpected(rows.error());
  // An unset key reads as "", which a caller cannot tell from a stored empty value.
  if (rows->empty() || rows->front().values.empty()) return std::string();
  const db::Value& value = rows->front().values[0];
  if (!std::holds_alternative<std::string>(value) && !std::holds_alternative<db::Blob>(value)) return std::string();
  return base::ToValidUTF8(rows->front().Text(0));
}

base::Status HistoryService::SetState(const base::Context& ctx, const std::string& key, const std::string& value) {
  if (auto st = Ended(ctx); !st) return st;
  std::string k(base::TrimSpace(key));
  if (k.empty()) return base::Err(base::Error("state key is required", std::string(base::kInvalidRequestCode)));
  if (!db_) return base::Err("history sqlite service is not configured");
  // Taken after the checks, so bad input never waits. Blocking here does not watch the context,
  // but the retry loop checks it again before the first statement.
  std::lock_guard lock(writeMu_);
  // A second write to a key updates its row in place. The timestamp is taken once, before the
  // first try, and retries reuse it.
  return execWithRetry(ctx,
                       "INSERT INTO app_history_state (key, value, updated_at) VALUES (?, ?, ?) "
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                       {k, value, base::Time::Now().UnixMilli()});
}

base::Status HistoryService::DeleteState(const base::Context& ctx, const std::string& key) {
  if (auto st = Ended(ctx); !st) return st;
  std::string k(base::TrimSpace(key));
  // Comes before the database check, so a blank key succeeds even without a database.
  if (k.empty()) return base::Ok();
  if (!db_) return base::Err("history sqlite service is not configured");
  std::lock_guard lock(writeMu_);
  return execWithRetry(ctx, "DELETE FROM app_history_state WHERE key = ?", {k});
}

}  // namespace brindell::service::history

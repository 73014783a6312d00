// HistoryService: the key-value store in which the web panel keeps its own
// interface state across restarts. It lives in the application database
// that the shell's SQLite service opens (shared with the meeting tables) and
// runs its statements on that db::Database, retrying each for a while when
// another writer holds the file.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "db/db.h"
#include "shell/bridge/services.h"
#include "shell/sqlite.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace brindell::service::history {

class HistoryService : public shell::FrontendService {
 public:
  // db may be null; start-up then fails with "history sqlite service is not configured".
  explicit HistoryService(std::shared_ptr<shell::SQLiteService> db);

  // Sets the busy time-out and the write-ahead journal and creates the table.
  base::Status ServiceStartup(const base::Context& ctx);
  base::Status OnStartup(const base::Context& ctx) override { return ServiceStartup(ctx); }

  // Keys are trimmed; a blank key is "state key is required" (DeleteState: a no-op).
  base::Result<std::string> GetState(const base::Context& ctx, const std::string& key);
  base::Status SetState(const base::Context& ctx, const std::string& key, const std::string& value);
  base::Status DeleteState(const base::Context& ctx, const std::string& key);

  // The pause between two attempts on a busy database; tests shorten it.
  void SetRetryPause(std::chrono::milliseconds pause) { retry_pause_ = pause; }

 private:
  base::Status execWithRetry(const base::Context& ctx, std::string_view sql, const std::vector<db::Value>& args);
  base::Result<std::vector<db::Row>> queryWithRetry(const base::Context& ctx, std::string_view sql,
                                                    const std::vector<db::Value>& args);

  std::shared_ptr<shell::SQLiteService> db_;
  std::mutex writeMu_;
  std::chrono::milliseconds retry_pause_{50};
};

// Whether err is SQLite's "database is busy" (by its text, as the driver reports it).
bool isSQLiteBusy(const base::Error& err);

}  // namespace brindell::service::history

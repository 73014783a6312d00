// The desktop assistant's persistent stores: the framework's SQLite session
// service (threads, their events, the recorded "agui" track) and SQLite
// memory service over one file, "persona_memory.sqlite3" in the data folder.
// Start-up opens them once, on a thread of its own beside its other work,
// before the HTTP server listens, and hands them to the AG-UI routes;
// shutdown closes them. Records are filed under the local user's id.
#pragma once

#include "agent/memory/memory.h"
#include "agent/session/sqlite/sqlite.h"
#include "base/error/error.h"
#include "base/stores.h"
#include "base/sync/context.h"

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace brindell::db {
class Database;
}  // namespace brindell::db

namespace brindell::api::agui::tools::builtin {

inline constexpr std::string_view kPersistentStoreFile = base::stores::kPersonaMemory.path;

class PersistentStores {
 public:
  // Opens both stores over the file in data_dir (trimmed; created when
  // missing). A failure leaves nothing open.
  static base::Result<std::shared_ptr<PersistentStores>> Open(const base::Context& ctx, std::string_view data_dir);
  // The same opening on a thread of its own: the stores are handed back at
  // once, and every call below waits until the opening has ended. ctx
  // must outlive the opening.
  static std::shared_ptr<PersistentStores> OpenInBackground(const base::Context& ctx, std::string_view data_dir);
  // Waits for the opening; its failure, which leaves nothing open.
  base::Status Opened() const;

  // Closes them.
  ~PersistentStores();
  PersistentStores(const PersistentStores&) = delete;
  PersistentStores& operator=(const PersistentStores&) = delete;

  // The session store; the opening's failure, or "agui persistent session
  // service is not initialized" once closed.
  base::Result<std::shared_ptr<agent::session::SQLiteService>> Sessions() const;
  // The memory store; the opening's failure, or "agui persistent memory
  // service is not initialized" once closed.
  base::Result<std::shared_ptr<agent::memory::Service>> Memory() const;

  // Closes both stores (the memory store first) and their database handles;
  // returns the memory store's failure, else the session store's. Closing
  // again does nothing.
  base::Status Close();

 private:
  PersistentStores() = default;
  base::Status OpenStores(const base::Context& ctx, const std::string& dir);

  std::shared_future<base::Status> opening_;  // set once, before the stores are handed out
  mutable std::mutex mu_;  // guards everything below
  std::shared_ptr<db::Database> session_db_;
  std::shared_ptr<agent::session::SQLiteService> session_;
  std::shared_ptr<db::Database> memory_db_;
  std::shared_ptr<agent::memory::Service> memory_;
};

}  // namespace brindell::api::agui::tools::builtin

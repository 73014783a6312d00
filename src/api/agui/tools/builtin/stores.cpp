#include "api/agui/tools/builtin/stores.h"

#include "agent/memory/sqlite/sqlite.h"
#include "agent/user/user.h"
#include "base/file.h"
#include "base/text/text.h"
#include "db/db.h"

#include <filesystem>
#include <string>

namespace brindell::api::agui::tools::builtin {

namespace {

namespace session = agent::session;
namespace memory = agent::memory;

// The application the workflow files its records under.
constexpr std::string_view kAppName = "Brindell";

std::string DatabasePath(const std::string& dir) {
  return (std::filesystem::path(dir) / kPersistentStoreFile).string();
}

// Each store gets its own handle on the file, so two connections share it;
// the busy timeout makes one wait for the other's write instead of failing.
// Write-ahead logging makes a commit one sync of the log instead of the
// rollback journal's three (journal, folder, database), and lets the one
// store read while the other writes; a commit is as durable as before.
base::Result<std::shared_ptr<db::Database>> OpenHandle(const std::string& dir) {
  return db::Database::Open(DatabasePath(dir), {.busy_timeout = db::kFrameworkBusyTimeout, .wal = true});
}

// Closes a store and then its handle; the first failure is returned.
template <class Store>
base::Status CloseStore(std::shared_ptr<Store>& store, std::shared_ptr<db::Database>& handle) {
  base::Status st = base::Ok();
  if (store) st = store->Close();
  if (handle) {
    auto closed = handle->Close();
    if (st) st = closed;
  }
  store.reset();
  handle.reset();
  return st;
}

// Brings the user's preferences into the session store; there are none yet,
// so it only checks that there is a store.
base::Status syncUserPreferencesToSession(const base::Context&, session::Service* store, std::string_view,
                                          std::string_view) {
  if (store == nullptr) return base::Err("session service is nil");
  return base::Ok();
}

base::Status openSessionStore(const base::Context& ctx, const std::string& dir, std::shared_ptr<db::Database>* db,
                              std::shared_ptr<session::SQLiteService>* out) {
  auto handle = OpenHandle(dir);
  if (!handle) return base::WrapErr(handle.error(), "open agui session sqlite database: {}");
  auto store = session::NewSQLiteService(*handle, {
                                                      .event_limit = 0,
                                                      .async_persist = true,
                                                      .async_writers = 1,
                                                      // The server syncs a run before it tells its end.
                                                      .defer_sync = true,
                                                      .soft_delete = true,
                                                  });
  if (!store) {
    (void)(*handle)->Close();
    return base::WrapErr(store.error(), "create agui sqlite session service: {}");
  }
  auto opened = *store;
  auto close = [&] { (void)CloseStore(opened, *handle); };
  auto me = agent::user::GetCurrent();
  if (!me) {
    close();
    return base::WrapErr(me.error(), "failed to get current user: {}");
  }
  if (auto st = syncUserPreferencesToSession(ctx, opened.get(), kAppName, me->ID); !st) {
    close();
    return st;
  }
  *db = *handle;
  *out = std::move(opened);
  return base::Ok();
}

base::Status openMemoryStore(const base::Context& ctx, const std::string& dir, std::shared_ptr<db::Database>* db,
                             std::shared_ptr<memory::Service>* out) {
  auto handle = OpenHandle(dir);
  if (!handle) return base::WrapErr(handle.error(), "open agui memory sqlite database: {}");
  // Agents may look memories up and load them; no model call changes them.
  memory::ToolSwitches tools = {
      {std::string(memory::kToolAdd), false},    {std::string(memory::kToolUpdate), false},
      {std::string(memory::kToolDelete), false}, {std::string(memory::kToolClear), false},
      {std::string(memory::kToolSearch), true},  {std::string(memory::kToolLoad), true},
  };
  auto store = memory::NewSQLiteService(*handle, {.soft_delete = true, .tools = std::move(tools)});
  if (!store) {
    (void)(*handle)->Close();
    return base::WrapErr(store.error(), "create agui sqlite memory service: {}");
  }
  auto opened = *store;
  if (ctx.Done()) {
    (void)CloseStore(opened, *handle);
    return ctx.Err();
  }
  *db = *handle;
  *out = std::move(opened);
  return base::Ok();
}

}  // namespace

base::Status PersistentStores::OpenStores(const base::Context& ctx, const std::string& data_dir) {
  const std::string dir(base::TrimSpace(data_dir));
  if (dir.empty()) return base::Err("agui persistent store data dir is empty");
  const std::string cleaned = std::filesystem::path(dir).lexically_normal().string();
  if (auto st = base::MakeDirs(cleaned, 0755); !st) {
    return base::WrapErr(st.error(), "create agui persistent store dir: {}");
  }
  std::shared_ptr<db::Database> session_db;
  std::shared_ptr<session::SQLiteService> sessions;
  if (auto st = openSessionStore(ctx, dir, &session_db, &sessions); !st) return st;
  std::shared_ptr<db::Database> memory_db;
  std::shared_ptr<memory::Service> memories;
  if (auto st = openMemoryStore(ctx, dir, &memory_db, &memories); !st) {
    (void)CloseStore(sessions, session_db);
    return st;
  }
  std::lock_guard lock(mu_);
  session_db_ = std::move(session_db);
  session_ = std::move(sessions);
  memory_db_ = std::move(memory_db);
  memory_ = std::move(memories);
  return base::Ok();
}

base::Result<std::shared_ptr<PersistentStores>> PersistentStores::Open(const base::Context& ctx,
                                                                       std::string_view data_dir) {
  std::shared_ptr<PersistentStores> s(new PersistentStores());
  if (auto st = s->OpenStores(ctx, std::string(data_dir)); !st) return tl::unexpected(st.error());
  return s;
}

std::shared_ptr<PersistentStores> PersistentStores::OpenInBackground(const base::Context& ctx,
                                                                     std::string_view data_dir) {
  std::shared_ptr<PersistentStores> s(new PersistentStores());
  // The destructor waits for the opening, so the thread never outlives s.
  s->opening_ = std::async(std::launch::async, [raw = s.get(), &ctx, dir = std::string(data_dir)] {
                  return raw->OpenStores(ctx, dir);
                }).share();
  return s;
}

base::Status PersistentStores::Opened() const { return opening_.valid() ? opening_.get() : base::Ok(); }

PersistentStores::~PersistentStores() {
  if (opening_.valid()) opening_.wait();
  (void)Close();
}

base::Result<std::shared_ptr<session::SQLiteService>> PersistentStores::Sessions() const {
  if (auto st = Opened(); !st) return tl::unexpected(st.error());
  std::lock_guard lock(mu_);
  if (!session_) return base::Err("agui persistent session service is not initialized");
  return session_;
}

base::Result<std::shared_ptr<memory::Service>> PersistentStores::Memory() const {
  if (auto st = Opened(); !st) return tl::unexpected(st.error());
  std::lock_guard lock(mu_);
  if (!memory_) return base::Err("agui persistent memory service is not initialized");
  return memory_;
}

base::Status PersistentStores::Close() {
  if (opening_.valid()) opening_.wait();
  std::lock_guard lock(mu_);
  auto memory_st = CloseStore(memory_, memory_db_);
  auto session_st = CloseStore(session_, session_db_);
  return memory_st ? session_st : memory_st;
}

}  // namespace brindell::api::agui::tools::builtin

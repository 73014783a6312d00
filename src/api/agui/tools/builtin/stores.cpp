#include "api/agui/tools/builtin/stores.h"

#include "agent/memory/sqlite/sqlite.h"
#include "agent/user/user.h"
#include "base/file.h"
#include "base/text.h"
#include "db/db.h"

#include <filesystem>
#include <mutex>
#include <string>

namespace brindell::api::agui::tools::builtin {

namespace {

namespace session = agent::session;
namespace memory = agent::memory;

// The application the workflow files its records under.
constexpr std::string_view kAppName = "Brindell";

struct Stores {
  std::mutex mu;  // guards everything below
  std::shared_ptr<db::Database> session_db;
  std::shared_ptr<session::SQLiteService> session;
  std::shared_ptr<db::Database> memory_db;
  std::shared_ptr<memory::Service> memory;
  bool initialized = false;
};

Stores& State() {
  static Stores stores;
  return stores;
}

std::string DatabasePath(const std::string& dir) {
  return (std::filesystem::path(dir) / kPersistentStoreFile).string();
}

// Each store gets its own handle on the file, so two connections share it;
// the busy timeout makes one wait for the other's write instead of failing.
base::Result<std::shared_ptr<db::Database>> OpenHandle(const std::string& dir) {
  return db::Database::Open(DatabasePath(dir), {.busy_timeout = db::kFrameworkBusyTimeout});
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

base::Status initPersistentSessionService(const base::Context& ctx, Stores& s, const std::string& dir) {
  if (s.session) return base::Ok();
  auto handle = OpenHandle(dir);
  if (!handle) return base::WrapErr(handle.error(), "open agui session sqlite database: {}");
  auto store = session::NewSQLiteService(*handle, {
                                                      .event_limit = 0,
                                                      .async_persist = true,
                                                      .async_writers = 1,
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
  s.session_db = *handle;
  s.session = std::move(opened);
  return base::Ok();
}

base::Status initPersistentMemoryService(const base::Context& ctx, Stores& s, const std::string& dir) {
  if (s.memory) return base::Ok();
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
  s.memory_db = *handle;
  s.memory = std::move(opened);
  return base::Ok();
}

base::Status closePersistentStoresLocked(Stores& s) {
  auto memory_st = CloseStore(s.memory, s.memory_db);
  auto session_st = CloseStore(s.session, s.session_db);
  s.initialized = false;
  return memory_st ? session_st : memory_st;
}

}  // namespace

base::Status InitPersistentStores(const base::Context& ctx, std::string_view data_dir) {
  const std::string dir(base::TrimSpace(data_dir));
  if (dir.empty()) return base::Err("agui persistent store data dir is empty");
  const std::string cleaned = std::filesystem::path(dir).lexically_normal().string();
  if (auto st = base::MakeDirs(cleaned, 0755); !st) {
    return base::WrapErr(st.error(), "create agui persistent store dir: {}");
  }
  Stores& s = State();
  std::lock_guard lock(s.mu);
  if (s.initialized) return base::Ok();
  if (auto st = initPersistentSessionService(ctx, s, dir); !st) return st;
  if (auto st = initPersistentMemoryService(ctx, s, dir); !st) {
    (void)closePersistentStoresLocked(s);
    return st;
  }
  s.initialized = true;
  return base::Ok();
}

base::Result<std::shared_ptr<session::SQLiteService>> GetSessionService() {
  Stores& s = State();
  std::lock_guard lock(s.mu);
  if (!s.session) return base::Err("agui persistent session service is not initialized");
  return s.session;
}

base::Result<std::shared_ptr<memory::Service>> GetMemoryService() {
  Stores& s = State();
  std::lock_guard lock(s.mu);
  if (!s.memory) return base::Err("agui persistent memory service is not initialized");
  return s.memory;
}

base::Status ClosePersistentStores() {
  Stores& s = State();
  std::lock_guard lock(s.mu);
  return closePersistentStoresLocked(s);
}

}  // namespace brindell::api::agui::tools::builtin

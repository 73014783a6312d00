// The desktop assistant's persistent stores: the framework's SQLite session
// service (threads, their events, the recorded "agui" track) and SQLite
// memory service over one file, "persona_memory.sqlite3" in the data folder,
// opened once per process. Start-up opens them before the HTTP server
// listens; the AG-UI workflow and the IM gateway take them through the
// getters; shutdown closes them. Records are filed under the local user's id.
#pragma once

#include "agent/memory/memory.h"
#include "agent/session/sqlite/sqlite.h"
#include "base/context.h"
#include "base/error.h"

#include <memory>
#include <string_view>

namespace brindell::api::agui::tools::builtin {

inline constexpr std::string_view kPersistentStoreFile = "persona_memory.sqlite3";

// Opens both stores over the file in data_dir (trimmed; created when
// missing). Does nothing while they are open; a failure leaves both closed.
base::Status InitPersistentStores(const base::Context& ctx, std::string_view data_dir);

// The open session store; "agui persistent session service is not initialized" otherwise.
base::Result<std::shared_ptr<agent::session::SQLiteService>> GetSessionService();
// The open memory store; "agui persistent memory service is not initialized" otherwise.
base::Result<std::shared_ptr<agent::memory::Service>> GetMemoryService();

// Closes both stores (the memory store first) and their database handles;
// returns the memory store's failure, else the session store's. Closing
// closed stores does nothing.
base::Status ClosePersistentStores();

}  // namespace brindell::api::agui::tools::builtin

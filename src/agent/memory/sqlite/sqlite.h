// Memories kept in SQLite on the caller's open database handle (WAL and the
// busy timeout are the caller's; the framework's handles use
// db::kFrameworkBusyTimeout), in one table under an optional name prefix.
#pragma once

#include "agent/memory/memory.h"
#include "db/db.h"

#include <memory>
#include <string>

namespace brindell::agent::memory {

struct SQLiteOptions {
  // Live memories per user key; adding a new one beyond it fails.
  int memory_limit = kDefaultMemoryLimit;
  // Deleted memories keep their rows, marked with deleted_at.
  bool soft_delete = true;
  // Put in front of the table name; letters, digits and "_" only.
  std::string table_prefix;
  ToolSwitches tools;  // over DefaultTools
  // Runs the background extraction of EnqueueAutoMemoryJob; none switches it off.
  std::shared_ptr<Extractor> extractor;
};

// Fails on a bad table prefix or when the table cannot be created.
base::Result<std::shared_ptr<Service>> NewSQLiteService(std::shared_ptr<db::Database> database,
                                                        SQLiteOptions options = {});

}  // namespace brindell::agent::memory

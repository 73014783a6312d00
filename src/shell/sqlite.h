// The shell's SQLite service: one database file, opened on first use and
// closed when the application stops, for the stores that keep their tables
// there (the panel's interface state, the meetings). The stores run their
// statements on its db::Database; the JSON forms below (positional "?"
// parameters, rows as objects from column name to value) serve the callers
// that speak JSON. Its SQL is for the program's own callers only: the page
// reaches no method of it.
#pragma once

#include "base/error/error.h"
#include "db/db.h"
#include "shell/bridge/services.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brindell::shell {

class SQLiteService : public FrontendService {
 public:
  SQLiteService() : FrontendService("sqlite") {}
  ~SQLiteService() override;

  // The database file; takes effect at the next open.
  void Configure(std::string path);
  const std::string& Path() const { return path_; }

  // The open database, opened (its folder made) on first use. A handle kept
  // past Close fails its statements; ask again for the reopened one.
  base::Result<std::shared_ptr<db::Database>> Database();

  // Runs sql with args bound to its "?" parameters in order: null, booleans
  // (as 0 or 1), integers, floats and strings; other values as their JSON text.
  base::Status Execute(std::string_view sql, const std::vector<nlohmann::json>& args = {});
  // The rows of sql: integers, floats, texts and nulls as JSON values.
  base::Result<std::vector<nlohmann::json>> Query(std::string_view sql,
                                                  const std::vector<nlohmann::json>& args = {});
  // Closes the file; the next call opens it again.
  void Close();

  void OnShutdown() override { Close(); }

 private:
  std::mutex mu_;  // guards db_ and path_
  std::string path_;
  std::shared_ptr<db::Database> db_;
};

}  // namespace brindell::shell

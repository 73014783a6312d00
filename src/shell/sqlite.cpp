/*
 * Opens one SQLite file on demand and runs statements on it for callers that pass and receive
 * JSON. Execute and Query both go through Database(), which opens the file or returns the handle
 * already open, then convert parameters to db::Value and, for Query, cells back to JSON. mu_
 * covers the path and the handle but is released before a statement runs. Configure must have set
 * a path before the first call, or that call fails.
 */
#include "shell/sqlite.h"

#include "base/file.h"
#include "base/text/text.h"

#include <chrono>
#include <filesystem>
#include <variant>

namespace brindell::shell {

namespace {

// Another connection to the same file may hold its lock for a while.
constexpr std::chrono::milliseconds kShellBusyTimeout{5000};

db::Value ShellSQLValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return db::Null();
    case nlohmann::json::value_t::boolean:
      return std::int64_t{v.get<bool>() ? 1 : 0};
    case nlohmann::json::value_t::number_integer:
      return v.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return v.get<double>();
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    default:
      // Arrays and objects are stored as text: {"j": 1} becomes the string {"j":1}.
      return v.dump();
  }
}

std::vector<db::Value> ShellSQLValues(const std::vector<nlohmann::json>& args) {
  std::vector<db::Value> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(ShellSQLValue(a));
  return out;
}

// Texts and BLOBs both come back as (valid UTF-8) text.
nlohmann::json ShellSQLJSON(const db::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  // nlohmann's dump() throws on invalid UTF-8 by default, so the bytes are repaired before they
  // enter a JSON value.
  if (const auto* s = std::get_if<std::string>(&v)) return base::ToValidUTF8(*s);
  if (const auto* b = std::get_if<db::Blob>(&v)) return base::ToValidUTF8(b->bytes);
  return nullptr;
}

}  // namespace

SQLiteService::~SQLiteService() { Close(); }

// Leaves an open database alone: Database() goes on returning the old handle until Close.
void SQLiteService::Configure(std::string path) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
}

// The lock is held through the open, so two threads making the first call end up with one shared
// handle. A failed open leaves db_ null, and the next call tries again.
base::Result<std::shared_ptr<db::Database>> SQLiteService::Database() {
  std::lock_guard lock(mu_);
  if (db_ != nullptr) return db_;
  if (path_.empty()) return base::Err("sqlite: no database file configured");
  auto parent = std::filesystem::path(path_).parent_path();
  // A bare file name such as "x.sqlite3" has no parent, and there is no folder to make.
  if (!parent.empty()) {
    if (auto st = base::MakeDirs(parent); !st) return tl::unexpected(st.error());
  }
  auto opened = db::Database::Open(path_, {.busy_timeout = kShellBusyTimeout});
  if (!opened) return tl::unexpected(opened.error());
  db_ = std::move(*opened);
  return db_;
}

base::Status SQLiteService::Execute(std::string_view sql, const std::vector<nlohmann::json>& args) {
  auto d = Database();
  if (!d) return tl::unexpected(d.error());
  auto r = (*d)->Exec(sql, ShellSQLValues(args));
  if (!r) return tl::unexpected(r.error());
  return base::Ok();
}

base::Result<std::vector<nlohmann::json>> SQLiteService::Query(std::string_view sql,
                                                               const std::vector<nlohmann::json>& args) {
  auto d = Database();
  if (!d) return tl::unexpected(d.error());
  auto table = (*d)->QueryTable(sql, ShellSQLValues(args));
  if (!table) return tl::unexpected(table.error());
  std::vector<nlohmann::json> rows;
  rows.reserve(table->rows.size());
  for (const auto& r : table->rows) {
    nlohmann::json row = nlohmann::json::object();
    // Columns become keys, so of two columns with the same name the later value stays; give them
    // aliases to keep both.
    for (std::size_t c = 0; c < table->columns.size() && c < r.values.size(); ++c) {
      row[table->columns[c]] = ShellSQLJSON(r.values[c]);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Moving the handle out under the lock leaves db_ null, so the next Database() reopens the file
// and a second Close does nothing. The close itself runs outside the lock and ends the database
// for everyone still sharing the handle.
void SQLiteService::Close() {
  std::shared_ptr<db::Database> open;
  {
    std::lock_guard lock(mu_);
    open = std::move(db_);
  }
  if (open) (void)open->Close();
}

}  // namespace brindell::shell

#include "shell/sqlite.h"

#include "base/file.h"
#include "base/text.h"

#include <sqlite3.h>

#include <filesystem>

namespace brindell::shell {

namespace {

base::Error SQLiteError(sqlite3* db, std::string_view what) {
  return base::Error(fmt::format("sqlite: {}: {}", what, db ? sqlite3_errmsg(db) : "out of memory"));
}

int Bind(sqlite3_stmt* stmt, int i, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return sqlite3_bind_null(stmt, i);
    case nlohmann::json::value_t::boolean:
      return sqlite3_bind_int(stmt, i, v.get<bool>() ? 1 : 0);
    case nlohmann::json::value_t::number_integer:
      return sqlite3_bind_int64(stmt, i, v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return sqlite3_bind_int64(stmt, i, static_cast<sqlite3_int64>(v.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return sqlite3_bind_double(stmt, i, v.get<double>());
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    default: {
      std::string s = v.dump();
      return sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  }
}

nlohmann::json Column(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, i);
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_NULL:
      return nullptr;
    default: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      int n = sqlite3_column_bytes(stmt, i);
      return base::ToValidUTF8(std::string_view(p ? p : "", static_cast<std::size_t>(n)));
    }
  }
}

}  // namespace

SQLiteService::~SQLiteService() { Close(); }

void SQLiteService::Configure(std::string path) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
}

base::Status SQLiteService::OpenLocked() {
  if (db_ != nullptr) return base::Ok();
  if (path_.empty()) return base::Err("sqlite: no database file configured");
  auto parent = std::filesystem::path(path_).parent_path();
  if (!parent.empty()) {
    if (auto st = base::MakeDirs(parent); !st) return tl::unexpected(st.error());
  }
  int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = SQLiteError(db_, fmt::format("open {}", path_));
    sqlite3_close(db_);
    db_ = nullptr;
    return base::Err(err);
  }
  sqlite3_busy_timeout(db_, 5000);
  return base::Ok();
}

base::Result<std::vector<nlohmann::json>> SQLiteService::RunLocked(std::string_view sql,
                                                                   const std::vector<nlohmann::json>& args,
                                                                   bool want_rows) {
  if (auto st = OpenLocked(); !st) return tl::unexpected(st.error());
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK) {
    return base::Err(SQLiteError(db_, "prepare"));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
  if (stmt == nullptr) return std::vector<nlohmann::json>{};  // only blanks or a comment
  if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(stmt)) {
    return base::Err("sqlite: the statement takes {} parameters, {} given", sqlite3_bind_parameter_count(stmt),
                     args.size());
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (Bind(stmt, static_cast<int>(i) + 1, args[i]) != SQLITE_OK) return base::Err(SQLiteError(db_, "bind"));
  }
  std::vector<nlohmann::json> rows;
  while (true) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return base::Err(SQLiteError(db_, "step"));
    if (!want_rows) continue;
    nlohmann::json row = nlohmann::json::object();
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) row[sqlite3_column_name(stmt, c)] = Column(stmt, c);
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Status SQLiteService::Execute(std::string_view sql, const std::vector<nlohmann::json>& args) {
  std::lock_guard lock(mu_);
  auto r = RunLocked(sql, args, false);
  if (!r) return tl::unexpected(r.error());
  return base::Ok();
}

base::Result<std::vector<nlohmann::json>> SQLiteService::Query(std::string_view sql,
                                                               const std::vector<nlohmann::json>& args) {
  std::lock_guard lock(mu_);
  return RunLocked(sql, args, true);
}

void SQLiteService::Close() {
  std::lock_guard lock(mu_);
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

}  // namespace brindell::shell

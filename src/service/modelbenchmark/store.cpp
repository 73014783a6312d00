/*
 * Turns each operation on a run into a load, a change in memory and a save of one JSON array. The
 * public operations on runs take mu_ and then call load() and save(), which do not lock mu_
 * themselves and rely on the caller for it. The path has its own lock, path_mu_, taken after mu_
 * and held only briefly, so the folder methods work without waiting for file access.
 */
#include "service/modelbenchmark/store.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/error/invalid_request.h"
#include "base/file.h"
#include "base/text/json.h"
#include "config/paths.h"

namespace brindell::service::modelbenchmark {

namespace fs = std::filesystem;

const base::Error& ErrRunNotFound() {
  static const base::Error err("benchmark run not found");
  return err;
}

// Keeps the sentinel as the cause, so callers can test with base::Is while the message names the
// id.
base::Error runNotFound(const std::string& id) {
  return base::AsClientFault(base::Error(fmt::format("benchmark run not found: {}", id)).WithCause(ErrRunNotFound()),
                             base::kRequestNotFoundCode);
}

Store::Store(std::string data_dir) : data_dir_(std::move(data_dir)) {}

base::Status Store::ensurePath() {
  std::lock_guard lock(path_mu_);
  if (!path_.empty()) return base::Ok();
  std::string data = data_dir_;
  if (data.empty()) {
    auto home = config::UserHomeDir();
    if (!home) return tl::unexpected(home.error());
    data = config::defaultDataDirForHome(*home);
  }
  fs::path path = fs::path(data) / "model_benchmark" / "runs.json";
  if (auto st = base::MakeDirs(path.parent_path(), 0755); !st) return st;
  // Set last, once the folder exists: a non-empty path_ tells later calls that nothing is left to
  // do.
  path_ = std::move(path);
  return base::Ok();
}

base::Result<fs::path> Store::benchmarkDir() {
  if (auto st = ensurePath(); !st) return tl::unexpected(st.error());
  // ensurePath() has released path_mu_ by now; calling it with the lock held would deadlock, as
  // the mutex is not recursive.
  std::lock_guard lock(path_mu_);
  return path_.parent_path();
}

base::Result<fs::path> Store::RunLogDir(const std::string& id) {
  auto dir = benchmarkDir();
  if (!dir) return dir;
  return *dir / "logs" / safeBenchmarkPathSegment(id);
}

base::Status Store::DeleteRunLogDir(const std::string& id) {
  auto dir = RunLogDir(id);
  if (!dir) return tl::unexpected(dir.error());
  std::error_code ec;
  // A folder that does not exist is no error for remove_all, so ec reports real failures only.
  fs::remove_all(*dir, ec);
  if (ec) return base::Err("remove {}: {}", dir->string(), ec.message());
  return base::Ok();
}

void sortRunsNewestFirst(std::vector<RunRecord>& runs) {
  // Stable, so runs with equal times keep their order in the file.
  std::stable_sort(runs.begin(), runs.end(),
                   [](const RunRecord& a, const RunRecord& b) { return a.CreatedAt > b.CreatedAt; });
}

std::string encodeRuns(const std::vector<RunRecord>& runs) {
  base::OrderedJson arr = base::OrderedJson::array();
  for (const auto& r : runs) arr.push_back(ToJSON(r));
  return base::EncodeJSONIndent(arr);
}

base::Result<std::vector<RunRecord>> decodeRuns(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j) return tl::unexpected(j.error());
  std::vector<RunRecord> runs;
  if (j->is_null()) return runs;
  if (!j->is_array()) return base::Err("benchmark runs file is not a JSON array");
  for (const auto& item : *j) {
    auto r = RunRecordFromJSON(item);
    // One unreadable record fails the whole load. Upsert and Delete then return before saving, so
    // the file is not rewritten without that record.
    if (!r) return tl::unexpected(r.error());
    runs.push_back(std::move(*r));
  }
  return runs;
}

base::Result<std::vector<RunRecord>> Store::load() {
  if (auto st = ensurePath(); !st) return tl::unexpected(st.error());
  fs::path path;
  {
    std::lock_guard lock(path_mu_);
    path = path_;
  }
  std::error_code ec;
  // Only a file known to be missing means no runs. If the check itself fails, the read below goes
  // ahead and reports the error.
  if (!fs::exists(path, ec) && !ec) return std::vector<RunRecord>{};
  auto text = base::ReadFile(path);
  if (!text) return tl::unexpected(text.error());
  auto runs = decodeRuns(*text);
  if (!runs) return runs;
  sortRunsNewestFirst(*runs);
  return runs;
}

base::Status Store::save(std::vector<RunRecord> runs) {
  if (auto st = ensurePath(); !st) return st;
  fs::path path;
  {
    std::lock_guard lock(path_mu_);
    path = path_;
  }
  sortRunsNewestFirst(runs);
  return base::WriteFileAtomic(path, encodeRuns(runs), 0600);
}

base::Result<std::vector<RunRecord>> Store::List() {
  std::shared_lock lock(mu_);
  return load();
}

base::Result<RunRecord> Store::Get(const std::string& id) {
  auto runs = List();
  if (!runs) return tl::unexpected(runs.error());
  for (auto& r : *runs) {
    // r is a reference into the local list, so the explicit move avoids copying the whole record.
    if (r.ID == id) return std::move(r);
  }
  return tl::unexpected(runNotFound(id));
}

base::Status Store::Upsert(const RunRecord& run) {
  // Held exclusively from load to save; otherwise two writers could read the same list and the
  // later save would lose the other's change.
  std::unique_lock lock(mu_);
  auto runs = load();
  if (!runs) return tl::unexpected(runs.error());
  auto it = std::find_if(runs->begin(), runs->end(), [&](const RunRecord& r) { return r.ID == run.ID; });
  if (it != runs->end()) {
    *it = run;
  } else {
    runs->push_back(run);
  }
  return save(std::move(*runs));
}

base::Status Store::Delete(const std::string& id) {
  std::unique_lock lock(mu_);
  auto runs = load();
  if (!runs) return tl::unexpected(runs.error());
  const auto before = runs->size();
  std::erase_if(*runs, [&](const RunRecord& r) { return r.ID == id; });
  // An unchanged size means no run matched, and the file is left untouched.
  if (runs->size() == before) return tl::unexpected(runNotFound(id));
  return save(std::move(*runs));
}

}  // namespace brindell::service::modelbenchmark

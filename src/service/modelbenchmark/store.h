// The file that holds every benchmark run ("model_benchmark/runs.json" in
// the data folder) and the per-run log folder tree beside it. Each operation
// reads or rewrites the whole file under the store's lock; there is no cache,
// so every result is the caller's own copy.
#pragma once

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "service/modelbenchmark/records.h"

namespace brindell::service::modelbenchmark {

// The sentinel of unknown run ids: "benchmark run not found".
const base::Error& ErrRunNotFound();

class Store {
 public:
  // data_dir empty: the default data folder of the user's home.
  explicit Store(std::string data_dir);

  // Resolves "runs.json" once and creates its folder; a failure is tried again next time.
  base::Status ensurePath();
  // "<data>/model_benchmark".
  base::Result<std::filesystem::path> benchmarkDir();
  // "<data>/model_benchmark/logs/<safe id>"; not created.
  base::Result<std::filesystem::path> RunLogDir(const std::string& id);
  // Removes the run's log folder; a missing one is fine.
  base::Status DeleteRunLogDir(const std::string& id);

  // All runs, newest first.
  base::Result<std::vector<RunRecord>> List();
  // The first run whose id equals id byte for byte; wraps ErrRunNotFound otherwise.
  base::Result<RunRecord> Get(const std::string& id);
  // Replaces the first run with the same id, or adds it.
  base::Status Upsert(const RunRecord& run);
  // Removes every run with that id; wraps ErrRunNotFound when there is none.
  base::Status Delete(const std::string& id);

 private:
  base::Result<std::vector<RunRecord>> load();
  base::Status save(std::vector<RunRecord> runs);

  std::string data_dir_;
  std::mutex path_mu_;  // guards path_
  std::filesystem::path path_;
  std::shared_mutex mu_;  // serialises readers against writers of the file
};

// A "benchmark run not found: <id>" error wrapping ErrRunNotFound.
base::Error runNotFound(const std::string& id);
// Newest first by created_at.
void sortRunsNewestFirst(std::vector<RunRecord>& runs);
// The store file's bytes for runs (already sorted): a two-space indented array.
std::string encodeRuns(const std::vector<RunRecord>& runs);
// Parses the store file's bytes.
base::Result<std::vector<RunRecord>> decodeRuns(std::string_view text);

}  // namespace brindell::service::modelbenchmark

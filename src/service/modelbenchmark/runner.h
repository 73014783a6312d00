// The benchmark runner carries out one run: for every model, llama.cpp
// variant and context size it prepares the variant, launches the model with
// the benchmark's start options, sends the planned chat requests straight to
// the model's own llama-server, condenses the answers into one CaseResult,
// stops the model and keeps the slice of the llama.cpp log written meanwhile.
// After each case it hands a snapshot of the run to the progress callback,
// and at every step within a case it tells the stage callback where it is.
// Every model it measures is left as it was found: one that ran runs again
// with the options it ran with, one that was stopped stays stopped, also
// when the run fails or is canceled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "service/modelbenchmark/inference.h"
#include "service/modelbenchmark/metrics.h"
#include "service/modelbenchmark/records.h"

namespace brindell::service::modelbenchmark {

using ProgressFunc = std::function<base::Status(const RunRecord& snapshot)>;
// Told every step of the run: which case of how many, and what it does.
using StageFunc = std::function<void(const RunProgress& progress)>;

// What Execute gives back: the run when it got far enough to change it.
struct ExecuteOutcome {
  std::optional<RunRecord> run;
  base::Status status;
};

class runner {
 public:
  // inference may be null (every step then fails with "inference manager
  // not ready"); an empty log_dir writes no file.
  runner(std::shared_ptr<Inference> inference, std::filesystem::path log_dir, ProgressFunc progress,
         ChatHooks chat = {});

  // Live progress goes to stage (may be empty).
  void SetStageFunc(StageFunc stage) { stage_ = std::move(stage); }
  // Governs putting the models back after the run, which the run's own
  // cancellation must not stop; canceled only when the program shuts down.
  void SetRestoreContext(base::Context ctx) { restore_ctx_ = std::move(ctx); }

  ExecuteOutcome Execute(const base::Context& ctx, const RunRecord* run);

  // One case; the failure, when there is one, is also the case's Error.
  std::pair<CaseResult, base::Status> runCase(const base::Context& ctx, const std::string& variant_id,
                                              std::int64_t context_size, const runtime::ModelInfo& model,
                                              const RunConfig& config);
  base::Status ensureRuntime(const base::Context& ctx, const std::string& variant_id);

 private:
  // What a model was before the run: its running instance, or nullopt.
  using ModelStates = std::vector<std::pair<std::string, std::optional<runtime::ModelRuntimeInfo>>>;

  // Each model's sizes are planned against its own context.
  base::Status executeCases(const base::Context& ctx, RunRecord& run, const std::vector<runtime::ModelInfo>& models);
  void reportProgress(const RunRecord& run);
  void stage(std::string_view name, std::string message, std::int64_t request = 0, std::int64_t requests = 0,
             int percent = 0);
  ModelStates captureModelStates(const std::vector<runtime::ModelInfo>& models);
  // Puts every model back as captured; the failures in words, "" when none.
  std::string restoreModelStates(const ModelStates& states);
  std::pair<std::string, std::int64_t> benchmarkRuntimeLogCheckpoint();

  std::shared_ptr<Inference> inference_;
  std::filesystem::path log_dir_;
  ProgressFunc progress_;
  ChatHooks chat_;
  StageFunc stage_;
  base::Context restore_ctx_;
  RunProgress where_;  // the case now running and its stage
};

// True when the variant must be installed before it can serve, judging by
// the "variants" entries of the llama.cpp runtime's Meta.
bool benchmarkLlamaCppVariantNeedsInstall(const std::string& variant_id, const runtime::RuntimeInfo& info);

// "<run>/<model>/<variant>/ctx_<n>" with safe segments; empty for a blank run folder.
std::filesystem::path benchmarkCaseLogDir(const std::filesystem::path& run_dir, const std::string& model,
                                          const std::string& variant, std::int64_t context_size);
// "<case>/<NN>_<phase>_pair_<NN>"; empty for a blank case folder.
std::filesystem::path benchmarkSampleLogDir(const std::filesystem::path& case_dir, std::int64_t index,
                                            std::int64_t pair_index, const std::string& phase);
// Copies the part of the log file past offset (from the start when the
// file is now shorter) to "llama.cpp.log" and describes it in
// "llama.cpp.log.meta.json".
void writeBenchmarkRuntimeLog(const std::filesystem::path& case_dir, const std::string& log_path,
                              std::int64_t offset);
std::pair<std::int64_t, base::Status> copyBenchmarkLogDelta(const std::string& source, const std::string& destination,
                                                 std::int64_t offset);

}  // namespace brindell::service::modelbenchmark

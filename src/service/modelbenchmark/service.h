// The benchmark Service: the front door of the llama.cpp benchmark for the
// web panel and the "/api/benchmarks" routes. It checks and normalises a run
// configuration, allows one active run at a time, runs each accepted run on
// its own background task through the runner, and lists, reads, cancels,
// deletes and exports runs. Every run lives in the Store; the service keeps
// in memory only the cancel functions of the runs whose task is alive.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/sync/task_group.h"
#include "service/modelbenchmark/inference.h"
#include "service/modelbenchmark/metrics.h"
#include "service/modelbenchmark/records.h"
#include "service/modelbenchmark/runner.h"
#include "service/modelbenchmark/store.h"

namespace brindell::utils::gpu {
class Hardware;
}  // namespace brindell::utils::gpu

namespace brindell::service::modelbenchmark {

// Sentinels: "invalid benchmark run config", "an active benchmark run
// already exists", "benchmark run is active".
const base::Error& ErrInvalidRunConfig();
const base::Error& ErrActiveRunExists();
const base::Error& ErrRunIsActive();

// Carried by the error a start gets while another run is active.
struct ActiveRunConflictError : base::ErrorDetail {
  explicit ActiveRunConflictError(std::string id) : RunID(std::move(id)) {}
  std::string RunID;
};
// Carried by the error a delete of an active run gets.
struct RunActiveError : base::ErrorDetail {
  explicit RunActiveError(std::string id) : RunID(std::move(id)) {}
  std::string RunID;
};

// Replaces the runner for one run (tests).
using ExecuteRunFunc = std::function<ExecuteOutcome(const base::Context& ctx, const RunRecord& run)>;
// Shows a folder in the desktop's file manager without waiting for it.
using FolderOpener = std::function<base::Status(const std::string& folder)>;

class Service {
 public:
  // hardware is the run's probe that exported reports describe; it outlives
  // the service. Null: the reports list no adapter.
  Service(std::shared_ptr<Inference> inference, std::shared_ptr<Store> store, utils::gpu::Hardware* hardware = nullptr);
  // Waits for the background task of a run still going.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Resolves the store and marks runs a previous process left queued or running as failed.
  base::Status ServiceStartup(const base::Context& ctx);
  base::Result<std::vector<RunListItem>> ListRuns(const base::Context& ctx);
  // The stored run; while it is active, with its live progress.
  base::Result<RunRecord> GetRun(const base::Context& ctx, const std::string& id);
  // Parses config_json as a RunConfig and starts it.
  base::Result<RunRecord> StartRun(const base::Context& ctx, const std::string& config_json);
  // Validates, normalises and stores a queued run, then starts its task.
  base::Result<RunRecord> StartRunConfig(const base::Context& ctx, const RunConfig& config);
  base::Status CancelRun(const base::Context& ctx, const std::string& id);
  base::Status DeleteRun(const base::Context& ctx, const std::string& id);
  base::Result<ExportPayload> ExportRun(const base::Context& ctx, const std::string& id);
  base::Status OpenRunLogDir(const base::Context& ctx, const std::string& id);

  // Test seams: the run executor, the chat stand-ins handed to the runner, the folder opener.
  void SetExecuteRunFn(ExecuteRunFunc fn) { executeRunFn_ = std::move(fn); }
  void SetChatHooks(ChatHooks hooks) { chat_hooks_ = std::move(hooks); }
  void SetFolderOpener(FolderOpener fn) { open_folder_ = std::move(fn); }
  // Waits until no run task is alive (tests and shutdown).
  void Wait();

 private:
  base::Result<std::optional<RunRecord>> activeRunLocked();
  void runAsync(base::Context ctx, std::string id);
  ExecuteOutcome executeRun(const base::Context& ctx, const RunRecord& run);

  std::shared_ptr<Inference> inference_;
  std::shared_ptr<Store> store_;
  utils::gpu::Hardware* hardware_;
  std::mutex stateMu_;  // serialises read-change-write sequences of stored runs
  std::mutex mu_;       // guards running_
  std::map<std::string, base::CancelFunc> running_;
  std::mutex progress_mu_;  // guards progress_
  std::map<std::string, RunProgress> progress_;  // live progress of the runs whose task is alive
  // Ends when the service goes: putting models back after a run stops then.
  base::Context shutdown_ctx_;
  base::CancelFunc shutdown_;
  ExecuteRunFunc executeRunFn_;
  ChatHooks chat_hooks_;
  FolderOpener open_folder_;
  base::TaskGroup tasks_;  // last: joined before the rest goes
};

// The reason a configuration is refused, or ok.
base::Status validateRunConfig(const RunConfig& config);
RunConfig normalizeRunConfig(const RunConfig& config);
RunListItem runToListItem(const RunRecord& run);

}  // namespace brindell::service::modelbenchmark

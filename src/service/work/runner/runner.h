// The work runner: one complete, ready work agent. It builds the model
// scheduler, the session database, the artifact, memory and skill stores,
// the background coordinator, the runtime with its tools, the chain of
// wrapper runners and the AG-UI server that streams runs to the web panel,
// owns all of it and releases all of it in Close. The work service builds
// one at start-up and a fresh one whenever the work settings change.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent/llm_agent.h"
#include "agent/agui/server.h"
#include "agent/model/model.h"
#include "agent/models/models.h"
#include "agent/runner/runner.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/sync/task_group.h"
#include "base/text/time.h"
#include "config/config.h"
#include "net/http/http.h"
#include "platform/keyring.h"
#include "service/work/memory/memory_store.h"
#include "service/work/runner/runtime.h"
#include "service/work/scheduling/background.h"
#include "service/work/scheduling/completion_runner.h"
#include "service/work/scheduling/late_model.h"
#include "service/work/scheduling/model_scheduler.h"
#include "service/work/skillstore/skill_store.h"

namespace brindell::service::work {

// The exact path the runner's history snapshot handler answers.
inline constexpr char kWorkHistoryPath[] = "/work/history";

// What the runner needs of the inference manager: the agent model list and
// its refresh for a name the list misses (may be empty).
struct workInference {
  std::shared_ptr<agent::models::AgentModelList> models;
  std::function<void(const base::Context&)> refresh_models;
};

// The construction steps that may fail, in their order: the user id, the
// parts that open files, the runtime and what it builds, the AG-UI server.
inline constexpr std::string_view kWorkRunnerSteps[] = {
    "user id",      "session database", "artifact service",  "memory store", "skill store",
    "runtime",      "skill attach",     "completion runner", "AG-UI server",
};

// What construction tests use to break a step, watch what is released or
// move the job scheduler's time.
struct workRunnerHooks {
  // Asked before each construction step that may fail, by its name in
  // kWorkRunnerSteps; an error fails that step.
  std::function<base::Status(std::string_view step)> fail_step;
  // Told each part as it is released: "background", "runtime", "memory
  // store", "skill store", "scheduler", "session database" or "scheduled
  // session service".
  std::function<void(std::string_view part)> released;
  // The job scheduler's current time and the pause between its due checks;
  // empty: the system clock, and a second.
  std::function<base::Time()> cron_clock;
  std::chrono::milliseconds cron_tick{0};
};

struct runnerOptions {
  std::optional<config::WorkConfig> cfg;  // none counts as an empty one
  workInference inference;
  std::string cacheDir;
  std::string dataDir;
  bool deferAutonomous = false;
  // The skill store's secrets: the keyring start-up chose. Required.
  std::shared_ptr<platform::Keyring> secrets;
  // The toolchain manager the skill store shares; none: the store's own.
  std::shared_ptr<workToolchainManager> toolchains;
  workRunnerHooks hooks;
};

// The default model of the work agent.
struct workDefaultModel {
  std::shared_ptr<agent::model::Model> model;  // none: runs name their model
  std::string name;
  bool local = false;  // provider "brindell"
};

class workRunner {
 public:
  ~workRunner();
  workRunner(const workRunner&) = delete;
  workRunner& operator=(const workRunner&) = delete;

  // The work routes: exactly "/work/history" goes to the snapshot handler
  // (404 until one is set), everything else to the AG-UI server. Empty
  // without a server.
  net::Handler Handler();
  // The artifact route over the runtime's artifact service; empty without one.
  net::Handler ArtifactHandler();
  // Sets the handler of the history snapshot.
  void SetSnapshotHandler(net::Handler handler);
  // Starts the deferred skill watching and job scheduler once; later calls do nothing.
  void StartAutonomous();
  // Releases everything: coordinator, runtime, memory store (unless the
  // runtime holds it), skill store, scheduler, session database; every step
  // runs and the first error is returned.
  base::Status Close();

  const runnerOptions& opts() const { return opts_; }
  const config::WorkConfig& cfg() const { return cfg_; }
  const std::shared_ptr<workRuntime>& runtime() const { return runtime_; }
  const std::shared_ptr<agent::runner::Runner>& runner() const { return runner_; }
  const std::shared_ptr<workMemoryStore>& memoryStore() const { return memoryStore_; }
  const std::shared_ptr<workSkillStore>& skillStore() const { return skillStore_; }
  const std::shared_ptr<workModelScheduler>& scheduler() const { return scheduler_; }
  const std::shared_ptr<workBackgroundCoordinator>& background() const { return background_; }
  const std::string& userID() const { return userID_; }
  const std::string& profile() const { return profile_; }

 private:
  workRunner() = default;
  friend class workRunnerBuild;
  void Released(std::string_view part) const;

  // Owns the coordinator's worker and joins it last: a job that ignored the
  // close may hold the worker past the coordinator, never past the runner.
  base::TaskGroup backgroundWorkers_;
  runnerOptions opts_;
  config::WorkConfig cfg_;
  std::shared_ptr<workRuntime> runtime_;
  std::shared_ptr<agent::runner::Runner> runner_;  // the completion runner
  std::shared_ptr<agent::agui::Server> server_;
  std::function<base::Status()> sessionCloser_;
  std::shared_ptr<workMemoryStore> memoryStore_;
  std::shared_ptr<workModelScheduler> scheduler_;
  std::shared_ptr<workBackgroundCoordinator> background_;
  std::shared_ptr<workSkillStore> skillStore_;
  std::string userID_;
  std::string profile_;
  std::mutex autonomousMu_;  // guards autonomous_
  bool autonomous_ = false;
  bool watchSkills_ = false;
  std::mutex snapshotMu_;  // guards snapshot_
  net::Handler snapshot_;
};

// Builds the runner; on a failure what was built is released again, newest first.
base::Result<std::shared_ptr<workRunner>> newWorkRunner(runnerOptions options);

// "full" and "shell_first" (trimmed) stay; anything else is "adaptive".
std::string normalizeWorkToolProfile(std::string_view profile);

// The trimmed work.model looked up in the list (refreshed once on a miss);
// local when the entry's provider is exactly "brindell".
workDefaultModel resolveWorkDefaultModel(const base::Context& ctx, const config::WorkConfig& cfg,
                                         const workInference& inference);

// The default model for a runner built while cfg's model was not in the
// list: each generation before the first hit looks it up again.
std::shared_ptr<workLateModel> newWorkLateDefaultModel(const config::WorkConfig& cfg, const workInference& inference,
                                                       std::weak_ptr<workModelScheduler> scheduler);

// The non-blank tool names of req, sorted; none for a null request.
std::vector<std::string> workRequestToolNames(const agent::model::Request* req);

// One before-model callback: the tool policy and the effective tool section
// applied to the request, then one "work: request snapshot" info line.
agent::agent::ModelCallbacks newWorkModelCallbacks(const config::WorkConfig& cfg,
                                                   std::shared_ptr<const agent::models::AgentModelList> models);

}  // namespace brindell::service::work

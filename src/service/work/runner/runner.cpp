/*
 * Builds one work agent stage by stage, then routes its requests, starts its deferred work and
 * releases it. newWorkRunner takes workRunnerBuild through Scheduler, Stores, Sessions, Runtime,
 * Server and Finish; the order is fixed, since stages read what earlier ones left in the
 * half-built runner. When a stage fails, the builder's close stack unwinds the parts; Finish calls
 * that stack off, and from then on workRunner::Close releases them. A run enters through Handler
 * and passes the AG-UI server, the artifact signal runner, the completion runner and the framework
 * runner, while the before-model callback fits the request's tools to the profile.
 */
#include "service/work/runner/runner.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "agent/agent/invocation.h"
#include "agent/codeexec/codeexec.h"
#include "base/sync/close_stack.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/work/artifact/artifact.h"
#include "service/work/artifact/artifact_signal_runner.h"
#include "service/work/memory/memory_tools.h"
#include "service/work/runner/run/history.h"
#include "service/work/runner/run/profile_tools.h"
#include "service/work/runner/run/prompt.h"
#include "service/work/runner/run/run_options.h"
#include "service/work/runner/run/session_db.h"
#include "service/work/runner/run/tool_policy.h"
#include "service/work/runner/run/translator.h"
#include "service/work/toolchains/runtime_code_executor.h"
#include "service/work/workspace/identity.h"
#include "service/work/workspace/work_folders.h"

#include <filesystem>

namespace brindell::service::work {

namespace {

namespace agui = agent::agui;

// The tools "shell_first" offers, in order.
const std::vector<std::string>& ShellFirstAllowlist() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> names = {"exec_command",  "write_stdin",     "kill_session",  "view_image",
                                                 "save_artifact", "memory_remember", "memory_search", "memory_forget"};
  return names;
}

// What one run's body may weigh. The panel hands files over by path, so a
// run carries text and at most one pasted image inline; a larger run is
// refused before anything of it is stored.
constexpr std::size_t kWorkRunBodyLimit = 32u << 20;

// The switches of the runtime for a profile.
struct workSwitches {
  // The field order counts: SwitchesFor fills the struct by position.
  bool command = false;
  bool browser = false;
  bool skills = false;
  bool jobs = false;
  bool gateway = false;
};

// Expects a normalized profile, as any other text gets the adaptive row. With ExecCommand
// disabled, "full" still turns commands on, "shell_first" turns everything off, and adaptive keeps
// jobs and the gateway on. Skills follow the argument in "full" and adaptive.
workSwitches SwitchesFor(const config::WorkConfig& cfg, std::string_view profile, bool skills) {
  if (profile == kWorkProfileFull) return {true, true, skills, true, true};
  const bool exec = cfg.Tools.ExecCommand.Enabled;
  if (profile == kWorkProfileShellFirst) return {exec, false, false, false, false};
  return {exec, cfg.Tools.Browser, skills, true, true};
}

// The secrets the runner knows of, which command output must never show:
// the API keys of the agent models and the skill credentials.
class workHeldSecrets : public octool::SecretValueSource {
 public:
  // The skill store is held weakly because this object goes into the runtime's options and must
  // not keep the store alive after its owner drops it.
  workHeldSecrets(std::shared_ptr<agent::models::AgentModelList> models, std::weak_ptr<workSkillStore> skills)
      : models_(std::move(models)), skills_(std::move(skills)) {}

  // Both sources are asked again at each call instead of being copied once, so the answer follows
  // the model list and the store as they stand.
  std::vector<std::string> SecretValues() const override {
    std::vector<std::string> out;
    if (models_) {
      for (const auto& m : models_->GetModels()) {
        // A blank key is no secret, and as a value to hide it could match ordinary spacing in the
        // output.
        if (!base::IsBlank(m.APIKey)) out.push_back(m.APIKey);
      }
    }
    // Once the skill store is gone, the model keys alone are returned.
    if (auto store = skills_.lock()) {
      std::vector<std::string> held = store->heldSecretValues();
      out.insert(out.end(), held.begin(), held.end());
    }
    return out;
  }

 private:
  std::shared_ptr<agent::models::AgentModelList> models_;
  std::weak_ptr<workSkillStore> skills_;
};

}  // namespace

// The comparison is case-sensitive: " full " gives "full", but "Full" gives "adaptive".
std::string normalizeWorkToolProfile(std::string_view profile) {
  profile = base::TrimSpace(profile);
  if (profile == kWorkProfileFull || profile == kWorkProfileShellFirst) return std::string(profile);
  return kWorkProfileAdaptive;
}

namespace {

// name in the list, which is refreshed once on a miss.
base::Result<workLateModelEntry> LookUpWorkModel(const base::Context& ctx, const std::string& name,
                                                 const workInference& inference) {
  // Starting from an error makes a missing model list end the same way as an unknown name.
  base::Result<agent::models::GroupedModelWithInfo> entry = base::Err("model not found");
  if (inference.models) {
    entry = inference.models->GetModelByName(name);
    // At most one refresh per call, and none when the caller supplied no refresh function; a
    // second miss is final.
    if (!entry && inference.refresh_models) {
      inference.refresh_models(ctx);
      entry = inference.models->GetModelByName(name);
    }
  }
  // An entry that carries no model counts as a miss too. Such an entry does not cause a refresh,
  // which depends on the name alone.
  if (!entry || !entry->Model) return base::Err("model not found");
  return workLateModelEntry{.model = entry->Model, .local = entry->Provider == agent::models::kProviderBrindell};
}

}  // namespace

// There are three outcomes: a blank name gives an empty result, a hit gives model and name, and a
// miss gives the name without a model. The builder's Scheduler step takes the last one as its cue
// to put a late model in place.
workDefaultModel resolveWorkDefaultModel(const base::Context& ctx, const config::WorkConfig& cfg,
                                         const workInference& inference) {
  workDefaultModel out;
  out.name = base::TrimmedCopy(cfg.Model);
  if (out.name.empty()) return {};
  if (auto found = LookUpWorkModel(ctx, out.name, inference)) {
    out.model = found->model;
    out.local = found->local;
    return out;
  }
  logger::Infof("work: default model \"{}\" not in registry yet, will resolve per-run", out.name);
  return out;
}

std::shared_ptr<workLateModel> newWorkLateDefaultModel(const config::WorkConfig& cfg, const workInference& inference,
                                                       std::weak_ptr<workModelScheduler> scheduler) {
  std::string name = base::TrimmedCopy(cfg.Model);
  // The lookup copies the name and the inference struct, so it can run long after this function
  // returned. It must be built before the call below moves the name away.
  workLateModelLookup lookup = [name, inference](const base::Context& ctx) {
    return LookUpWorkModel(ctx, name, inference);
  };
  return workLateModel::New(std::move(name), std::move(lookup), std::move(scheduler));
}

std::vector<std::string> workRequestToolNames(const agent::model::Request* req) {
  std::vector<std::string> names;
  if (req == nullptr) return names;
  for (const auto& [name, tool] : req->tools) {
    if (!base::IsBlank(name)) names.push_back(name);
  }
  // Sorting makes the log line the same for the same set of tools, whatever order the request's
  // container yields.
  std::sort(names.begin(), names.end());
  return names;
}

agent::agent::ModelCallbacks newWorkModelCallbacks(const config::WorkConfig& cfg,
                                                   std::shared_ptr<const agent::models::AgentModelList> models) {
  agent::agent::ModelCallbacks callbacks;
  // The configuration is captured by value, so the callback keeps the settings the runner was
  // built with.
  callbacks.before_model.push_back([cfg, models](const base::Context& ctx, agent::model::Request& req) {
    std::string run_id, thread_id, model_name;
    // This value stands when the context carries no invocation; the ids then stay empty in the log
    // line.
    std::string purpose = "interactive";
    if (auto inv = agent::agent::InvocationFromContext(ctx)) {
      run_id = base::TrimmedCopy(inv->id);
      purpose = workRunPurposeFromInvocation(inv.get());
      if (inv->session) thread_id = base::TrimmedCopy(inv->session->ID());
      // A model chosen for this run goes ahead of the configured one, so the tool tier below is
      // that of the run's own model.
      if (const auto& m = inv->run_options.model) model_name = base::TrimmedCopy(m->Info().name);
    }
    if (model_name.empty()) model_name = base::TrimmedCopy(cfg.Model);
    const std::string profile = normalizeWorkToolProfile(cfg.ToolProfile);
    const std::string tier = workAgentToolTier(models.get(), model_name);
    // Counted before the policy runs, so the log can show how many tools were registered next to
    // how many remain.
    const std::size_t registered = workRequestToolNames(&req).size();
    // The policy has to come before the prompt step: the tool section is then written for the
    // tools that are left, not for dropped ones.
    const std::vector<workToolDrop> dropped = applyWorkToolPolicy(&req, profile, tier, purpose);
    applyWorkEffectiveToolPrompt(&req, &cfg);
    const std::vector<std::string> effective = workRequestToolNames(&req);
    std::size_t system_chars = 0;
    for (const auto& m : req.messages) {
      // Summed after the prompt step, so the tool section is included; size() counts bytes.
      if (m.role == agent::model::kRoleSystem) system_chars += m.content.size();
    }
    std::vector<std::string> drops;
    drops.reserve(dropped.size());
    for (const auto& d : dropped) drops.push_back(d.String());
    logger::Infof(
        "work: request snapshot model={} thread_id={} run_id={} purpose={} profile={} tier={} "
        "system_prompt_chars={} registered_tools={} effective_tools={} tool_names={} dropped={}",
        base::Quote(model_name), base::Quote(thread_id), base::Quote(run_id), base::Quote(purpose),
        base::Quote(profile), base::Quote(tier), system_chars, registered, effective.size(),
        base::Quote(base::Join(effective, ",")), base::Quote(base::Join(drops, ",")));
    // The callback reports success on every path, so it does not itself stop a model call.
    return base::Ok();
  });
  return callbacks;
}

// Runs after Close as well as for a runner that was never closed, so the coordinator can get a
// second Close here. backgroundWorkers_ is the first member declared and therefore the last
// destroyed.
workRunner::~workRunner() {
  // The coordinator's worker ends once it is closed; backgroundWorkers_ then joins it.
  if (background_) (void)background_->Close();
}

void workRunner::Released(std::string_view part) const {
  if (opts_.hooks.released) opts_.hooks.released(part);
}

net::Handler workRunner::Handler() {
  if (!server_) return {};
  net::Handler agui_handler = server_->Handler();
  // The handler captures the runner by raw pointer, so it must not be called after the runner is
  // gone. The server's handler is fetched once, when this one is made.
  return [this, agui_handler](net::ResponseWriter& w, net::Request& r) {
    // The match is exact: "/work/history/" goes on to the AG-UI server.
    if (r.path == kWorkHistoryPath) {
      net::Handler snapshot;
      {
        // The lock covers only the copy. The call happens outside it, so a slow snapshot request
        // does not hold up SetSnapshotHandler or other requests.
        std::lock_guard lock(snapshotMu_);
        snapshot = snapshot_;
      }
      if (snapshot) {
        snapshot(w, r);
      } else {
        net::WriteText(w, 404, "404 page not found\n");
      }
      return;
    }
    agui_handler(w, r);
  };
}

net::Handler workRunner::ArtifactHandler() {
  if (!runtime_ || !runtime_->Artifact) return {};
  return newWorkArtifactHandler(runtime_->Artifact);
}

// Requests that already copied the old handler finish with it; later ones get the new handler.
void workRunner::SetSnapshotHandler(net::Handler handler) {
  std::lock_guard lock(snapshotMu_);
  snapshot_ = std::move(handler);
}

void workRunner::StartAutonomous() {
  {
    // Test and set happen under one lock, so of two callers at once just one goes on. The starts
    // themselves run after the lock is let go. Finish sets the flag at once for a runner that was
    // not deferred, which turns this call into a no-op.
    std::lock_guard lock(autonomousMu_);
    if (autonomous_) return;
    autonomous_ = true;
  }
  if (skillStore_ && watchSkills_) skillStore_->StartWatching();
  if (runtime_) runtime_->StartAutonomous();
}

// The coordinator goes first because it works with the scheduler, the sessions and the memory
// store; the session database goes last, after the parts that use it.
base::Status workRunner::Close() {
  base::Status first;
  // Keeps the first error and lets the later steps run: if the runtime fails with A and the skill
  // store with B, both are closed and A is returned.
  auto keep = [&first](base::Status st) {
    if (!st && first) first = std::move(st);
  };
  if (background_) {
    keep(background_->Close());
    Released("background");
  }
  if (runtime_) {
    keep(runtime_->Close());
    Released("runtime");
  }
  // A runtime that has a memory service closes the store in its own Close, so this branch is for a
  // runtime without one, or for no runtime.
  if (memoryStore_ && (!runtime_ || !runtime_->Memory)) {
    keep(memoryStore_->Close());
    Released("memory store");
  }
  if (skillStore_) {
    keep(skillStore_->Close());
    Released("skill store");
  }
  if (scheduler_) {
    scheduler_->Close();
    Released("scheduler");
  }
  if (sessionCloser_) {
    keep(sessionCloser_());
    Released("scheduled session service");
  }
  return first;
}

// The construction of one runner, step by step. A step that builds a part
// needing a close pushes the part's closer, so a failed step unwinds what
// stands, newest first; the finished runner takes every part over and closes
// them itself (Close).
class workRunnerBuild {
 public:
  explicit workRunnerBuild(runnerOptions options);

  // The scheduler, the default model under it and the folders.
  void Scheduler();
  // The user id, the session database, the artifact service, the memory and
  // skill stores and the tools ahead of the runtime's own.
  base::Status Stores();
  // The coordinator and the session service the agent runs with.
  void Sessions();
  // The runtime, the skill store on its repositories and the completion
  // runner the runtime built.
  base::Status Runtime();
  // The AG-UI server over the artifact signal runner.
  base::Status Server();
  // The runner, which now owns and closes every part.
  std::shared_ptr<workRunner> Finish();

 private:
  // The error the hooks inject into the named step; ok without one.
  base::Status Injected(std::string_view step) const;
  // Holds close until the build fails; the part counts as released then.
  void PushCloser(std::string_view part, std::function<void()> close);
  workCodeExecutorWrapper CodeExecutorWrapper() const;
  workRunnerWrapper CompletionWrapper() const;
  workRuntimeOptions RuntimeOptions() const;

  // Must stay ahead of opts_ and cfg_: members are initialized in declaration order, and those two
  // are references into this object.
  std::shared_ptr<workRunner> r_;
  const runnerOptions& opts_;
  const config::WorkConfig& cfg_;
  workDefaultModel def_;
  // A function rather than a flag, because a late model learns whether it is local only when its
  // name is found.
  std::function<bool()> default_local_;
  std::string data_dir_, root_, cache_dir_;
  std::optional<workSQLiteSessions> sessions_;
  std::shared_ptr<agent::artifact::Service> artifacts_;
  // Stays null until Sessions runs; the session database's closer reads that to decide who closes
  // the database.
  std::shared_ptr<workScheduledSessionService> scheduled_;
  std::string system_prompt_;
  bool skills_on_ = false, skills_watch_ = false, memory_on_ = false;
  std::vector<std::shared_ptr<agent::tool::Tool>> extra_tools_;
  // The runtime calls the wrapper while it is built; the holder keeps what it made.
  std::shared_ptr<std::shared_ptr<workCompletionRunner>> made_ = std::make_shared<std::shared_ptr<workCompletionRunner>>();
  base::CloseStack closers_;  // last: unwinds while every part above still stands
};

// Uses new because the runner's constructor is private and open to this friend class, which
// std::make_shared could not use. The references are bound to still-empty fields that the body
// then fills.
workRunnerBuild::workRunnerBuild(runnerOptions options)
    : r_(new workRunner()), opts_(r_->opts_), cfg_(r_->cfg_) {
  r_->opts_ = std::move(options);
  r_->cfg_ = opts_.cfg.value_or(config::WorkConfig{});
}

// The steps ask this after making their part. An injected error therefore replaces a good result,
// and a part that needs closing is closed first, as it has no closer on the stack yet.
base::Status workRunnerBuild::Injected(std::string_view step) const {
  if (opts_.hooks.fail_step) return opts_.hooks.fail_step(step);
  return base::Ok();
}

// The raw runner pointer holds because closers_ is destroyed before r_. The part name is kept as a
// view, so callers must pass text that outlives the builder, such as a literal.
void workRunnerBuild::PushCloser(std::string_view part, std::function<void()> close) {
  closers_.Push([r = r_.get(), part, close = std::move(close)] {
    close();
    r->Released(part);
  });
}

void workRunnerBuild::Scheduler() {
  const auto& ms = cfg_.ModelScheduling;
  r_->scheduler_ = newWorkModelScheduler(ms.LocalConcurrency, std::chrono::seconds(ms.IdleDelaySeconds),
                                         std::chrono::seconds(ms.CancelGraceSeconds));
  // Pushed first and so unwound last, after the parts that use the scheduler.
  PushCloser("scheduler", [s = r_->scheduler_] { s->Close(); });

  // The default model; a local one goes under this runner's scheduler.
  // One installed or imported after start is resolved when a run first needs it.
  def_ = resolveWorkDefaultModel(base::Context(), cfg_, opts_.inference);
  // Only a local model is put under the scheduler; a remote one is used as it came.
  if (def_.model && def_.local) def_.model = r_->scheduler_->WrapLocal(def_.model);
  if (def_.model && !def_.name.empty()) logger::Infof("work: default model resolved: {}", def_.name);
  default_local_ = [local = def_.local] { return local; };
  // A name without a model means the lookup missed. The late model takes its place, and the
  // locality question is passed on to it instead of being fixed to false now.
  if (!def_.model && !def_.name.empty()) {
    auto late = newWorkLateDefaultModel(cfg_, opts_.inference, r_->scheduler_);
    default_local_ = [late] { return late->Local(); };
    def_.model = std::move(late);
  }

  data_dir_ = base::TrimmedCopy(opts_.dataDir);
  // With dataDir " /d " the root is "/d"; with a blank dataDir it is the trimmed cache folder.
  root_ = data_dir_.empty() ? base::TrimmedCopy(opts_.cacheDir) : data_dir_;
  cache_dir_ = cacheDirForWork(opts_.cacheDir);
}

base::Status workRunnerBuild::Stores() {
  auto user = resolveWorkUserID();
  if (auto st = Injected("user id"); !st) user = tl::unexpected(st.error());
  if (!user) return tl::unexpected(user.error());
  // The id is resolved even without a data folder, so a failure there stops the build, but the
  // fixed name "user" is then used in its place.
  r_->userID_ = data_dir_.empty() ? std::string("user") : *user;

  auto sessions = newWorkSQLiteSessionService(root_, def_.model, unwrapWorkModel);
  // The service was really opened, so it is closed by hand before the injected error overwrites
  // it.
  if (auto st = Injected("session database"); !st && sessions) {
    (void)sessions->close();
    sessions = tl::unexpected(st.error());
  }
  if (!sessions) return tl::unexpected(sessions.error());
  sessions_ = std::move(*sessions);
  // Once the scheduled session service wraps the database, that one closes it.
  closers_.Push([this] {
    // Checked when the stack unwinds, not when the closer is pushed. PushCloser would not do here,
    // as it reports the part as released even if this returns early.
    if (scheduled_) return;
    (void)sessions_->close();
    r_->Released("session database");
  });

  auto artifacts = newWorkArtifactService(cache_dir_);
  if (auto st = Injected("artifact service"); !st) artifacts = tl::unexpected(st.error());
  if (!artifacts) return tl::unexpected(artifacts.error());
  artifacts_ = *artifacts;

  system_prompt_ = workSystemPrompt(&cfg_);
  r_->profile_ = normalizeWorkToolProfile(cfg_.ToolProfile);
  skills_on_ = cfg_.Skills.Enabled;
  skills_watch_ = cfg_.Skills.Watch;
  // Both settings off turns both on: false/false becomes true/true, while Enabled false with Watch
  // true stays as given.
  if (!skills_on_ && !skills_watch_) skills_on_ = skills_watch_ = true;

  // Extraction runs under background leases, so the memory store gets the
  // model without the scheduling wrapper.
  memory_on_ = cfg_.Memory.Enabled;
  // The store is built even with memory off, but then without automatic extraction, and the tools,
  // the coordinator and the runtime are not given it.
  auto memory =
      newWorkMemoryStore(root_, r_->userID_, unwrapWorkModel(def_.model), memory_on_ && cfg_.Memory.AutoExtract);
  if (auto st = Injected("memory store"); !st && memory) {
    (void)(*memory)->Close();
    memory = tl::unexpected(st.error());
  }
  if (!memory) return tl::unexpected(memory.error());
  r_->memoryStore_ = *memory;
  // A runtime with a memory service closes the store too; without one, only this does.
  PushCloser("memory store", [m = r_->memoryStore_] { (void)m->Close(); });

  extra_tools_ = {newWorkArtifactSaveTool()};
  if (memory_on_) {
    auto memory_tools = newWorkMemoryTools(r_->memoryStore_);
    extra_tools_.insert(extra_tools_.end(), memory_tools.begin(), memory_tools.end());
  }

  auto skill_store =
      newWorkSkillStoreWithCacheAndSecrets(root_, cache_dir_, r_->userID_, cfg_.WorkspaceRoot, opts_.secrets,
                                           {.ToolchainManager = opts_.toolchains});
  if (auto st = Injected("skill store"); !st && skill_store) {
    (void)(*skill_store)->Close();
    skill_store = tl::unexpected(st.error());
  }
  if (!skill_store) return tl::unexpected(skill_store.error());
  r_->skillStore_ = *skill_store;
  PushCloser("skill store", [s = r_->skillStore_] { (void)s->Close(); });
  return base::Ok();
}

// The coordinator works on the plain session service, and the scheduled service then wraps both.
// Needs Scheduler and Stores to have run.
void workRunnerBuild::Sessions() {
  r_->background_ =
      newWorkBackgroundCoordinator(r_->scheduler_, sessions_->service, memory_on_ ? r_->memoryStore_ : nullptr,
                                   cfg_.ModelScheduling, r_->backgroundWorkers_);
  // Closes the coordinator, then the session database.
  scheduled_ = std::make_shared<workScheduledSessionService>(sessions_->service, r_->background_, default_local_,
                                                             def_.name);
  r_->sessionCloser_ = [scheduled = scheduled_] { return scheduled->Close(); };
  // If a later stage fails, the order is runtime, this service, skill store, memory store,
  // scheduler; the session database's own closer does nothing by then.
  PushCloser("scheduled session service", [s = scheduled_] { (void)s->Close(); });
}

// Every program a skill runs sees the runtime's shell environment, with the
// skill's own run environment laid over it.
workCodeExecutorWrapper workRunnerBuild::CodeExecutorWrapper() const {
  // Weak, so that the executor inside the runtime does not keep the skill store alive.
  std::weak_ptr<workSkillStore> weak_store = r_->skillStore_;
  workRuntimeEnvProvider provider = [weak_store](const base::Context& ctx,
                                                 const workRuntimeEnv& program_env) -> std::optional<workRuntimeEnv> {
    auto store = weak_store.lock();
    // With the store gone there is no environment to offer, which the empty optional says.
    if (!store) return std::nullopt;
    workRuntimeEnv env = store->toolchainManager()->ShellEnv();
    auto name = program_env.find("SKILL_NAME");
    if (name != program_env.end() && !name->second.empty()) {
      if (auto skill_env = store->skillRunEnv(ctx, name->second)) {
        // Assignment overwrites, so the skill wins: PATH "a" from the shell and "b" from the skill
        // gives "b". Without a skill name or a skill environment, the shell's stays unchanged.
        for (auto& [k, v] : *skill_env) env[k] = v;
      }
    }
    return env;
  };
  return [provider](std::shared_ptr<agent::codeexec::CodeExecutor> inner) -> std::shared_ptr<agent::codeexec::CodeExecutor> {
    return std::make_shared<workRuntimeCodeExecutor>(std::move(inner), provider);
  };
}

// The completion runner around the framework runner.
workRunnerWrapper workRunnerBuild::CompletionWrapper() const {
  // Everything is captured by value and not through the builder, since the runtime's options carry
  // this function away.
  return [made = made_, scheduled = scheduled_, background = r_->background_, scheduler = r_->scheduler_,
          user_id = r_->userID_, local = default_local_,
          name = def_.name](std::shared_ptr<agent::runner::Runner> inner) -> std::shared_ptr<agent::runner::Runner> {
    *made = std::make_shared<workCompletionRunner>(workCompletionRunnerOptions{
        .Runner = std::move(inner),
        .Sessions = scheduled,
        .Background = background,
        .Scheduler = scheduler,
        .UserID = user_id,
        .MemoryLocal = local,
        .MemoryModelName = name,
    });
    return *made;
  };
}

// Call only after Sessions: the options and the wrappers made here copy the scheduled service, the
// coordinator and the skill store, which would still be null before.
workRuntimeOptions workRunnerBuild::RuntimeOptions() const {
  const std::string& profile = r_->profile_;
  const workSwitches on = SwitchesFor(cfg_, profile, skills_on_);
  workRuntimeOptions ro;
  ro.StateDir = dataDirForWork(cfg_, root_);
  ro.Workspace = workspaceDirForWork(cfg_, root_);
  // cache_dir_ is the work folder inside the program's cache folder.
  ro.PrivateFolders = {std::filesystem::path(cache_dir_).parent_path().string()};
  // With a data folder, both it and the parent of the work cache are private: cache "/c/work" and
  // data "/d" give "/c" and "/d".
  if (!data_dir_.empty()) ro.PrivateFolders.push_back(data_dir_);
  ro.DataFolder = data_dir_;
  ro.HeldSecrets = std::make_shared<workHeldSecrets>(opts_.inference.models, r_->skillStore_);
  ro.GlobalInstruction = system_prompt_;
  ro.Model = def_.model;
  ro.MaxLLMCalls = static_cast<int>(cfg_.MaxLLMCalls);
  ro.MaxToolIterations = static_cast<int>(cfg_.MaxToolIterations);
  ro.ToolSets = workToolListForProfile(&cfg_, profile);
  ro.FileToolRoot = workFileToolRootForProfile(&cfg_, profile);
  ro.Tools = extra_tools_;
  // For the other profiles the allowlist is left as the options' default.
  if (profile == kWorkProfileShellFirst) ro.ToolAllowlist = ShellFirstAllowlist();
  std::weak_ptr<workToolchainManager> weak_mgr = r_->skillStore_->toolchainManager();
  // The manager is asked at each call, so the environment is current, and it is held weakly; once
  // it is gone the result is an empty map.
  ro.BaseEnvProvider = [weak_mgr]() -> octool::EnvMap {
    auto mgr = weak_mgr.lock();
    if (!mgr) return {};
    auto env = mgr->ShellEnv();
    return octool::EnvMap(env.begin(), env.end());
  };
  ro.UnsetEnvProvider = [weak_mgr]() -> std::vector<std::string> {
    auto mgr = weak_mgr.lock();
    return mgr ? mgr->ShellUnsetEnv() : std::vector<std::string>{};
  };
  std::vector<std::string> skill_roots;
  for (const auto& root_entry : r_->skillStore_->roots()) skill_roots.push_back(root_entry.path);
  // The first root is the primary one and the rest are extra: a, b, c gives a, then b and c. The
  // check is needed because front() on an empty vector is undefined.
  if (!skill_roots.empty()) {
    ro.PrimarySkillRoot = skill_roots.front();
    ro.ExtraSkillRoots.assign(skill_roots.begin() + 1, skill_roots.end());
  }
  ro.CommandToolsOn = on.command;
  ro.BrowserToolOn = on.browser;
  ro.SkillsOn = on.skills;
  ro.JobServiceOn = on.jobs;
  ro.CronClock = opts_.hooks.cron_clock;
  ro.CronTick = opts_.hooks.cron_tick;
  ro.GatewayServerOn = on.gateway;
  ro.Session = scheduled_;
  ro.Artifact = artifacts_;
  // This decides who closes the store: a runtime given the memory service does it, otherwise the
  // runner's Close does.
  if (memory_on_) ro.Memory = r_->memoryStore_;
  ro.RunnerWrapper = CompletionWrapper();
  ro.MemoryPreloadLimit = static_cast<int>(cfg_.Memory.PreloadLimit);
  ro.ExecWithoutMemoryFiles = true;
  ro.AddSessionSummary = true;
  ro.Compaction = true;
  ro.CompactionRatio = 0.75;
  ro.CompactionKeepRequests = 4;
  ro.OmitCompletedToolTranscripts = true;
  ro.DeferAutonomous = opts_.deferAutonomous;
  ro.ModelCallbacks = newWorkModelCallbacks(cfg_, opts_.inference.models);
  ro.CodeExecutorWrapper = CodeExecutorWrapper();
  return ro;
}

base::Status workRunnerBuild::Runtime() {
  // The completion wrapper is called in here, which fills made_ for the check further down.
  auto runtime = newWorkRuntime(RuntimeOptions());
  if (auto st = Injected("runtime"); !st && runtime) {
    (void)(*runtime)->Close();
    runtime = tl::unexpected(st.error());
  }
  if (!runtime) return base::WrapErr(runtime.error(), "create work runtime: {}");
  r_->runtime_ = *runtime;
  // Pushed before the skill store is attached, so a failed attach or a missing completion runner
  // still closes the runtime.
  PushCloser("runtime", [rt = r_->runtime_] { (void)rt->Close(); });

  // Watching starts right here unless autonomous work is deferred; in that case StartAutonomous
  // starts it later.
  auto attached =
      r_->skillStore_->AttachRuntime(r_->runtime_->SkillRuntimeRepos(), skills_watch_ && !opts_.deferAutonomous);
  if (auto st = Injected("skill attach"); !st) attached = st;
  if (!attached) return base::WrapErr(attached.error(), "attach Work skill store: {}");

  // Still null if the runtime never called the wrapper, and that fails the build rather than
  // leaving a runner that cannot run.
  std::shared_ptr<workCompletionRunner> completion = *made_;
  if (auto st = Injected("completion runner"); !st) completion.reset();
  if (!completion) return base::Err("create work completion runner");
  r_->runner_ = completion;
  return base::Ok();
}

base::Status workRunnerBuild::Server() {
  const std::string& user_id = r_->userID_;
  // Only the server goes through this wrapper; runner() keeps returning the completion runner
  // beneath it.
  auto signal = std::make_shared<workArtifactSignalRunner>(r_->runner_);
  agui::ServerOptions so;
  so.app_name = std::string(kWorkAppName);
  so.session_service = scheduled_;
  so.run_path = "work";
  so.cancel_enabled = true;
  so.cancel_path = "work/cancel";
  so.snapshot_enabled = true;
  // A request for exactly "/work/history" that comes through Handler is answered by the snapshot
  // handler and does not get to this route.
  so.snapshot_path = "work/history";
  so.snapshot_follow = true;
  so.aggregate_deltas = true;
  so.flush_interval = std::chrono::seconds(1);
  // The runner's sessions and the tracks share the one session database, so
  // the track's synced commit at the run's end makes the thread, its messages
  // and its events durable before the end is told: the commits on the way to
  // the first token and between the steps need not wait for the disk.
  so.defer_run_sync = true;
  // 32 << 20 is 33554432 bytes, or 32 MiB.
  so.max_run_body = kWorkRunBodyLimit;
  so.cancel_on_request_end = true;
  so.translator = {.reasoning_content = true, .tool_call_arg_deltas = true, .source_metadata = true};
  // Each call makes a fresh translator for the given thread and run, wrapped in the work agent's
  // own.
  so.translator_factory =
      [](const base::Context&, const agui::RunAgentInput& input,
         const agui::TranslatorOptions& options) -> base::Result<std::unique_ptr<agui::Translator>> {
    return std::unique_ptr<agui::Translator>(std::make_unique<workReasoning2ThinkingTranslator>(
        agui::NewTranslator(input.thread_id, input.run_id, options)));
  };
  // The id is copied into the function, and the request's input is ignored: all runs belong to the
  // runner's one user.
  so.user_id_resolver = [user_id](const base::Context&, const agui::RunAgentInput&) -> base::Result<std::string> {
    return user_id;
  };
  std::weak_ptr<workModelScheduler> weak_scheduler = r_->scheduler_;
  so.run_option_resolver = newWorkAGUIRunOptionResolver({
      .models = opts_.inference.models,
      .refresh_models = opts_.inference.refresh_models,
      .session_service = scheduled_,
      .user_id = user_id,
      .wrap_local = [weak_scheduler](std::shared_ptr<agent::model::Model> m) -> std::shared_ptr<agent::model::Model> {
        auto s = weak_scheduler.lock();
        // After the scheduler is gone the model is handed back unwrapped instead of failing the
        // run.
        return s ? s->WrapLocal(std::move(m)) : m;
      },
  });
  auto server = agui::NewServer(signal, std::move(so));
  if (auto st = Injected("AG-UI server"); !st) server = tl::unexpected(st.error());
  if (!server) return base::WrapErr(server.error(), "create work AG-UI server: {}");
  r_->server_ = *server;
  return base::Ok();
}

std::shared_ptr<workRunner> workRunnerBuild::Finish() {
  // The history snapshots read the tracks the AG-UI server records.
  r_->snapshot_ = newWorkHistoryHandler({.session_service = scheduled_, .user_id = r_->userID_});
  // Without deferral the skill watcher and the job scheduler were dealt with during the build, so
  // StartAutonomous must find the flag set.
  r_->autonomous_ = !opts_.deferAutonomous;
  r_->watchSkills_ = skills_watch_;
  // Without this the builder's destructor would close the parts of the runner being returned.
  closers_.Release();
  return r_;
}

base::Result<std::shared_ptr<workRunner>> newWorkRunner(runnerOptions options) {
  // Checked before anything is built, so there is nothing to unwind.
  if (!options.secrets) return base::Err("work runner needs a keyring for the skill store's secrets");
  // Lives on the stack: an early return below destroys it, and that runs the closers. Scheduler
  // and Sessions return nothing because they have no failing step.
  workRunnerBuild build(std::move(options));
  build.Scheduler();
  if (auto st = build.Stores(); !st) return tl::unexpected(st.error());
  build.Sessions();
  if (auto st = build.Runtime(); !st) return tl::unexpected(st.error());
  if (auto st = build.Server(); !st) return tl::unexpected(st.error());
  return build.Finish();
}

}  // namespace brindell::service::work

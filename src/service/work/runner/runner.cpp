#include "service/work/runner/runner.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "agent/agent/invocation.h"
#include "agent/codeexec/codeexec.h"
#include "base/text.h"
#include "logger/logger.h"
#include "service/work/artifact/artifact.h"
#include "service/work/artifact/artifact_signal_runner.h"
#include "service/work/memory/memory_tools.h"
#include "service/work/runner/history.h"
#include "service/work/runner/profile_tools.h"
#include "service/work/runner/prompt.h"
#include "service/work/runner/run_options.h"
#include "service/work/runner/session_db.h"
#include "service/work/runner/tool_policy.h"
#include "service/work/runner/translator.h"
#include "service/work/toolchains/runtime_code_executor.h"
#include "service/work/workspace/identity.h"
#include "service/work/workspace/work_folders.h"

#include <filesystem>

namespace brindell::service::work {

namespace {

namespace agui = agent::agui;

// The tools "shell_first" offers, in order.
const std::vector<std::string>& ShellFirstAllowlist() {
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
  bool command = false;
  bool browser = false;
  bool skills = false;
  bool jobs = false;
  bool gateway = false;
};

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
  workHeldSecrets(std::shared_ptr<agent::models::AgentModelList> models, std::weak_ptr<workSkillStore> skills)
      : models_(std::move(models)), skills_(std::move(skills)) {}

  std::vector<std::string> SecretValues() const override {
    std::vector<std::string> out;
    if (models_) {
      for (const auto& m : models_->GetModels()) {
        if (!base::IsBlank(m.APIKey)) out.push_back(m.APIKey);
      }
    }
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

std::string normalizeWorkToolProfile(std::string_view profile) {
  profile = base::TrimSpace(profile);
  if (profile == kWorkProfileFull || profile == kWorkProfileShellFirst) return std::string(profile);
  return kWorkProfileAdaptive;
}

namespace {

// name in the list, which is refreshed once on a miss.
base::Result<workLateModelEntry> LookUpWorkModel(const base::Context& ctx, const std::string& name,
                                                 const workInference& inference) {
  base::Result<agent::models::GroupedModelWithInfo> entry = base::Err("model not found");
  if (inference.models) {
    entry = inference.models->GetModelByName(name);
    if (!entry && inference.refresh_models) {
      inference.refresh_models(ctx);
      entry = inference.models->GetModelByName(name);
    }
  }
  if (!entry || !entry->Model) return base::Err("model not found");
  return workLateModelEntry{.model = entry->Model, .local = entry->Provider == agent::models::kProviderBrindell};
}

}  // namespace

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
  std::sort(names.begin(), names.end());
  return names;
}

agent::agent::ModelCallbacks newWorkModelCallbacks(const config::WorkConfig& cfg,
                                                   std::shared_ptr<const agent::models::AgentModelList> models) {
  agent::agent::ModelCallbacks callbacks;
  callbacks.before_model.push_back([cfg, models](const base::Context& ctx, agent::model::Request& req) {
    std::string run_id, thread_id, model_name;
    std::string purpose = "interactive";
    if (auto inv = agent::agent::InvocationFromContext(ctx)) {
      run_id = base::TrimmedCopy(inv->id);
      purpose = workRunPurposeFromInvocation(inv.get());
      if (inv->session) thread_id = base::TrimmedCopy(inv->session->ID());
      if (const auto& m = inv->run_options.model) model_name = base::TrimmedCopy(m->Info().name);
    }
    if (model_name.empty()) model_name = base::TrimmedCopy(cfg.Model);
    const std::string profile = normalizeWorkToolProfile(cfg.ToolProfile);
    const std::string tier = workAgentToolTier(models.get(), model_name);
    const std::size_t registered = workRequestToolNames(&req).size();
    const std::vector<workToolDrop> dropped = applyWorkToolPolicy(&req, profile, tier, purpose);
    applyWorkEffectiveToolPrompt(&req, &cfg);
    const std::vector<std::string> effective = workRequestToolNames(&req);
    std::size_t system_chars = 0;
    for (const auto& m : req.messages) {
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
    return base::Ok();
  });
  return callbacks;
}

workRunner::~workRunner() = default;

void workRunner::Released(std::string_view part) const {
  if (opts_.hooks.released) opts_.hooks.released(part);
}

net::Handler workRunner::Handler() {
  if (!server_) return {};
  net::Handler agui_handler = server_->Handler();
  return [this, agui_handler](net::ResponseWriter& w, net::Request& r) {
    if (r.path == kWorkHistoryPath) {
      net::Handler snapshot;
      {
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

void workRunner::SetSnapshotHandler(net::Handler handler) {
  std::lock_guard lock(snapshotMu_);
  snapshot_ = std::move(handler);
}

void workRunner::StartAutonomous() {
  {
    std::lock_guard lock(autonomousMu_);
    if (autonomous_) return;
    autonomous_ = true;
  }
  if (skillStore_ && watchSkills_) skillStore_->StartWatching();
  if (runtime_) runtime_->StartAutonomous();
}

base::Status workRunner::Close() {
  base::Status first;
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

base::Result<std::shared_ptr<workRunner>> newWorkRunner(runnerOptions options) {
  std::shared_ptr<workRunner> r(new workRunner());
  r->opts_ = std::move(options);
  const runnerOptions& opts = r->opts_;
  r->cfg_ = opts.cfg.value_or(config::WorkConfig{});
  const config::WorkConfig& cfg = r->cfg_;
  auto injected = [&opts](int step) -> base::Status {
    if (opts.hooks.fail_step) return opts.hooks.fail_step(step);
    return base::Ok();
  };

  // 1. The scheduler.
  const auto& ms = cfg.ModelScheduling;
  r->scheduler_ = newWorkModelScheduler(ms.LocalConcurrency, std::chrono::seconds(ms.IdleDelaySeconds),
                                        std::chrono::seconds(ms.CancelGraceSeconds));

  // 2. The default model; a local one goes under this runner's scheduler.
  // One installed or imported after start is resolved when a run first needs it.
  workDefaultModel def = resolveWorkDefaultModel(base::Context(), cfg, opts.inference);
  if (def.model && def.local) def.model = r->scheduler_->WrapLocal(def.model);
  if (def.model && !def.name.empty()) logger::Infof("work: default model resolved: {}", def.name);
  std::function<bool()> default_local = [local = def.local] { return local; };
  if (!def.model && !def.name.empty()) {
    auto late = newWorkLateDefaultModel(cfg, opts.inference, r->scheduler_);
    default_local = [late] { return late->Local(); };
    def.model = std::move(late);
  }

  // 3. The root.
  const std::string data_dir = base::TrimmedCopy(opts.dataDir);
  const std::string root = data_dir.empty() ? base::TrimmedCopy(opts.cacheDir) : data_dir;
  const std::string cache_dir = cacheDirForWork(opts.cacheDir);

  // What a failure releases, each in the order of its own step.
  std::function<base::Status()> session_db;
  std::shared_ptr<workScheduledSessionService> scheduled;
  auto release = [&](std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) {
      if (part == "runtime" && r->runtime_) {
        (void)r->runtime_->Close();
      } else if (part == "session database" && session_db) {
        (void)session_db();
      } else if (part == "scheduled session service" && scheduled) {
        (void)scheduled->Close();
      } else if (part == "scheduler") {
        r->scheduler_->Close();
      } else if (part == "memory store" && r->memoryStore_) {
        (void)r->memoryStore_->Close();
      } else if (part == "skill store" && r->skillStore_) {
        (void)r->skillStore_->Close();
      } else {
        continue;
      }
      r->Released(part);
    }
  };
  using Failed = base::Result<std::shared_ptr<workRunner>>;

  // 4. The user id.
  auto user = resolveWorkUserID();
  if (auto st = injected(4); !st) user = tl::unexpected(st.error());
  if (!user) return tl::unexpected(user.error());
  r->userID_ = data_dir.empty() ? std::string("user") : *user;
  const std::string& user_id = r->userID_;

  // 5. The session database.
  auto sessions = newWorkSQLiteSessionService(root, def.model, unwrapWorkModel);
  if (auto st = injected(5); !st && sessions) {
    (void)sessions->close();
    sessions = tl::unexpected(st.error());
  }
  if (!sessions) {
    release({"scheduler"});
    return Failed(tl::unexpected(sessions.error()));
  }
  session_db = sessions->close;

  // 6. The artifact service.
  auto artifacts = newWorkArtifactService(cache_dir);
  if (auto st = injected(6); !st) artifacts = tl::unexpected(st.error());
  if (!artifacts) {
    release({"session database", "scheduler"});
    return Failed(tl::unexpected(artifacts.error()));
  }

  // 7.–9. The system prompt, the profile and the skill flags.
  const std::string system_prompt = workSystemPrompt(&cfg);
  r->profile_ = normalizeWorkToolProfile(cfg.ToolProfile);
  const std::string& profile = r->profile_;
  bool skills_on = cfg.Skills.Enabled;
  bool skills_watch = cfg.Skills.Watch;
  if (!skills_on && !skills_watch) skills_on = skills_watch = true;

  // 10. The memory store; extraction runs under background leases, so it
  // gets the model without the scheduling wrapper.
  const bool memory_on = cfg.Memory.Enabled;
  auto memory = newWorkMemoryStore(root, user_id, unwrapWorkModel(def.model), memory_on && cfg.Memory.AutoExtract);
  if (auto st = injected(10); !st && memory) {
    (void)(*memory)->Close();
    memory = tl::unexpected(st.error());
  }
  if (!memory) {
    release({"session database", "scheduler"});
    return Failed(tl::unexpected(memory.error()));
  }
  r->memoryStore_ = *memory;

  // 11. The tools ahead of the runtime's own.
  std::vector<std::shared_ptr<agent::tool::Tool>> extra_tools = {newWorkArtifactSaveTool()};
  if (memory_on) {
    auto memory_tools = newWorkMemoryTools(r->memoryStore_);
    extra_tools.insert(extra_tools.end(), memory_tools.begin(), memory_tools.end());
  }

  // 12. The skill store.
  auto secrets = opts.secrets ? opts.secrets : platform::SystemKeyring();
  auto skill_store =
      newWorkSkillStoreWithCacheAndSecrets(root, cache_dir, user_id, cfg.WorkspaceRoot, std::move(secrets));
  if (auto st = injected(12); !st && skill_store) {
    (void)(*skill_store)->Close();
    skill_store = tl::unexpected(st.error());
  }
  if (!skill_store) {
    release({"memory store", "session database", "scheduler"});
    return Failed(tl::unexpected(skill_store.error()));
  }
  r->skillStore_ = *skill_store;

  // 13.–14. The coordinator and the session service the agent runs with.
  r->background_ = newWorkBackgroundCoordinator(r->scheduler_, sessions->service, memory_on ? r->memoryStore_ : nullptr,
                                                cfg.ModelScheduling);
  scheduled = std::make_shared<workScheduledSessionService>(sessions->service, r->background_, default_local, def.name);
  r->sessionCloser_ = [scheduled] { return scheduled->Close(); };

  // 15.–19. State folder, tool sets, memory service, allow-list, skill roots.
  const std::string state_dir = dataDirForWork(cfg, root);
  auto tool_sets = workToolListForProfile(&cfg, profile);
  std::shared_ptr<agent::memory::Service> memory_service;
  if (memory_on) memory_service = r->memoryStore_;
  std::vector<std::string> allowlist;
  if (profile == kWorkProfileShellFirst) allowlist = ShellFirstAllowlist();
  std::vector<std::string> skill_roots;
  for (const auto& root_entry : r->skillStore_->roots()) skill_roots.push_back(root_entry.path);

  // 20. The switches.
  const workSwitches on = SwitchesFor(cfg, profile, skills_on);

  // 21. The code executor: every program a skill runs sees the runtime's
  // shell environment, with the skill's own run environment laid over it.
  std::weak_ptr<workSkillStore> weak_store = r->skillStore_;
  auto executor = std::make_shared<workRuntimeCodeExecutor>(
      agent::codeexec::NewLocalExecutor(),
      [weak_store](const base::Context& ctx, const workRuntimeEnv& program_env) -> std::optional<workRuntimeEnv> {
        auto store = weak_store.lock();
        if (!store) return std::nullopt;
        workRuntimeEnv env = store->toolchainManager()->ShellEnv();
        auto name = program_env.find("SKILL_NAME");
        if (name != program_env.end() && !name->second.empty()) {
          if (auto skill_env = store->skillRunEnv(ctx, name->second)) {
            for (auto& [k, v] : *skill_env) env[k] = v;
          }
        }
        return env;
      });

  // 22.–23. Model callbacks and the completion runner around the framework runner.
  // The runtime calls the wrapper while it is built; the holder keeps what it made.
  auto made = std::make_shared<std::shared_ptr<workCompletionRunner>>();
  workRunnerWrapper wrapper =
      [made, scheduled, background = r->background_, scheduler = r->scheduler_, user_id, local = default_local,
       name = def.name](std::shared_ptr<agent::runner::Runner> inner) -> std::shared_ptr<agent::runner::Runner> {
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

  // 24. The runtime.
  workRuntimeOptions ro;
  ro.StateDir = state_dir;
  // The state folder lies in the workspace (see dataDirForWork).
  ro.Workspace = std::filesystem::path(state_dir).parent_path().string();
  ro.HeldSecrets = std::make_shared<workHeldSecrets>(opts.inference.models, r->skillStore_);
  ro.GlobalInstruction = system_prompt;
  ro.Model = def.model;
  ro.MaxLLMCalls = static_cast<int>(cfg.MaxLLMCalls);
  ro.MaxToolIterations = static_cast<int>(cfg.MaxToolIterations);
  ro.ToolSets = std::move(tool_sets);
  ro.Tools = std::move(extra_tools);
  ro.ToolAllowlist = std::move(allowlist);
  std::weak_ptr<workToolchainManager> weak_mgr = r->skillStore_->toolchainManager();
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
  if (!skill_roots.empty()) {
    ro.PrimarySkillRoot = skill_roots.front();
    ro.ExtraSkillRoots.assign(skill_roots.begin() + 1, skill_roots.end());
  }
  ro.CommandToolsOn = on.command;
  ro.BrowserToolOn = on.browser;
  ro.SkillsOn = on.skills;
  ro.JobServiceOn = on.jobs;
  ro.GatewayServerOn = on.gateway;
  ro.Session = scheduled;
  ro.Artifact = *artifacts;
  ro.Memory = memory_service;
  ro.RunnerWrapper = wrapper;
  ro.MemoryPreloadLimit = static_cast<int>(cfg.Memory.PreloadLimit);
  ro.ExecWithoutMemoryFiles = true;
  ro.AddSessionSummary = true;
  ro.Compaction = true;
  ro.CompactionRatio = 0.75;
  ro.CompactionKeepRequests = 4;
  ro.OmitCompletedToolTranscripts = true;
  ro.DeferAutonomous = opts.deferAutonomous;
  ro.ModelCallbacks = newWorkModelCallbacks(cfg, opts.inference.models);
  ro.CodeExecutor = executor;
  auto runtime = newWorkRuntime(std::move(ro));
  if (auto st = injected(24); !st && runtime) {
    (void)(*runtime)->Close();
    runtime = tl::unexpected(st.error());
  }
  if (!runtime) {
    release({"scheduled session service", "scheduler", "memory store", "skill store"});
    return base::WrapErr(runtime.error(), "create work runtime: {}");
  }
  r->runtime_ = *runtime;

  // 25. The skill store on the runtime's repositories.
  auto attached =
      r->skillStore_->AttachRuntime(r->runtime_->SkillRuntimeRepos(), skills_watch && !opts.deferAutonomous);
  if (auto st = injected(25); !st) attached = st;
  if (!attached) {
    release({"runtime", "scheduled session service", "scheduler", "memory store", "skill store"});
    return base::WrapErr(attached.error(), "attach Work skill store: {}");
  }

  // 26. The runtime must have built the completion runner.
  std::shared_ptr<workCompletionRunner> completion = *made;
  if (auto st = injected(26); !st) completion.reset();
  if (!completion) {
    // The memory store goes too: without a memory service the runtime does
    // not close it.
    release({"runtime", "scheduled session service", "scheduler", "memory store", "skill store"});
    return Failed(base::Err("create work completion runner"));
  }
  r->runner_ = completion;

  // 27.–28. The artifact signal runner and the AG-UI server over it.
  auto signal = std::make_shared<workArtifactSignalRunner>(completion);
  agui::ServerOptions so;
  so.app_name = std::string(kWorkAppName);
  so.session_service = scheduled;
  so.run_path = "work";
  so.cancel_enabled = true;
  so.cancel_path = "work/cancel";
  so.snapshot_enabled = true;
  so.snapshot_path = "work/history";
  so.snapshot_follow = true;
  so.aggregate_deltas = true;
  so.flush_interval = std::chrono::seconds(1);
  so.max_run_body = kWorkRunBodyLimit;
  so.cancel_on_request_end = true;
  so.translator = {.reasoning_content = true, .tool_call_arg_deltas = true, .source_metadata = true};
  so.translator_factory =
      [](const base::Context&, const agui::RunAgentInput& input,
         const agui::TranslatorOptions& options) -> base::Result<std::unique_ptr<agui::Translator>> {
    return std::unique_ptr<agui::Translator>(std::make_unique<workReasoning2ThinkingTranslator>(
        agui::NewTranslator(input.thread_id, input.run_id, options)));
  };
  so.user_id_resolver = [user_id](const base::Context&, const agui::RunAgentInput&) -> base::Result<std::string> {
    return user_id;
  };
  std::weak_ptr<workModelScheduler> weak_scheduler = r->scheduler_;
  so.run_option_resolver = newWorkAGUIRunOptionResolver({
      .models = opts.inference.models,
      .refresh_models = opts.inference.refresh_models,
      .session_service = scheduled,
      .user_id = user_id,
      .wrap_local = [weak_scheduler](std::shared_ptr<agent::model::Model> m) -> std::shared_ptr<agent::model::Model> {
        auto s = weak_scheduler.lock();
        return s ? s->WrapLocal(std::move(m)) : m;
      },
  });
  auto server = agui::NewServer(signal, std::move(so));
  if (auto st = injected(28); !st) server = tl::unexpected(st.error());
  if (!server) {
    release({"runtime", "scheduled session service", "scheduler", "memory store", "skill store"});
    return base::WrapErr(server.error(), "create work AG-UI server: {}");
  }
  r->server_ = *server;

  // 29. The runner; its history snapshots read the tracks the AG-UI server records.
  r->snapshot_ = newWorkHistoryHandler({.session_service = scheduled, .user_id = user_id});
  r->autonomous_ = !opts.deferAutonomous;
  r->watchSkills_ = skills_watch;
  return r;
}

}  // namespace brindell::service::work

// Model launch: from a model name to a running instance — engine and start
// options, runtime install or update, ports, the runtime's start, state
// events, progress reports and the launch history.
#include "manager/launch.h"

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "event/event.h"
#include "logger/logger.h"
#include "manager/context.h"
#include "platform/port.h"
#include "runtime/contract/capabilities.h"
#include "base/sync/close_stack.h"
#include "runtime/contract/start_role.h"
#include "runtime/server/start_error.h"
#include "runtime/server/start_roles.h"

namespace brindell::manager {

namespace {

using namespace std::chrono_literals;

// Also the Message of the install state that an observer gets while another install of the same
// runtime runs.
const char* const kWaitingForInstall = "waiting for active runtime install";

// Keys that begin with an underscore serve the start alone and are left out of the options shown
// for a running instance: {"_tmp": 1, "threads": 4} becomes {"threads": 4}. A table that is not an
// object, such as the null one a launch begins with, gives an empty object.
base::Json WithoutTransientKeys(const base::Json& table) {
  base::Json out = base::Json::object();
  if (!table.is_object()) return out;
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (!base::HasPrefix(it.key(), "_")) out[it.key()] = it.value();
  }
  return out;
}

// Keeps the cause and attaches the runtime and variant as details, so a caller can branch on the
// code instead of parsing the message.
base::Error CodedStartError(std::string_view code, std::string message, const base::Error& cause,
                            const std::string& runtime_name, const std::string& variant) {
  runtime::StartModelError e{std::string(code), std::move(message)};
  e.WithCause(cause).WithDetail("runtime", runtime_name).WithDetail("variant_id", variant);
  return e.ToError();
}

}  // namespace

void reportModelStartProgress(const runtime::ModelStartOptions* options, std::string_view stage,
                              const std::string& runtime_name, const std::string& variant, int progress,
                              std::int64_t speed) {
  // Callers may pass null options or options without a callback; both make the report a no-op, so
  // the steps of a launch report without testing first.
  if (options == nullptr || !options->Progress) return;
  runtime::ModelStartProgress p;
  p.Stage = std::string(stage);
  p.Runtime = runtime_name;
  p.VariantID = variant;
  p.Progress = progress;
  p.Speed = speed;
  options->Progress(p);
}

// The role is asked first: one that needs no model files settles it. Otherwise a single manifest
// architecture whose format is "online", in whatever case and with spaces around it, is enough to
// drop the need for a path. With neither a role nor a manifest the path is required.
bool modelRequiresInstallPath(const runtime::StartRole* role, const runtime::ModelInfo& model) {
  if (role != nullptr && !role->NeedsModelFiles()) return false;
  if (model.Manifest) {
    for (const auto& arch : model.Manifest->architectures) {
      if (base::EqualFoldASCII(base::TrimSpace(arch.format), "online")) return false;
    }
  }
  return true;
}

namespace {

// How many times a start moves to another port when the one it was given
// was taken before the engine could bind it.
constexpr int kPortMoves = 3;

// Whether a failed start is an engine that ended before it was ready because
// its port was taken under it: the port is held now, or the engine's last
// lines say it could not bind (the holder may be gone by the time we look).
bool portTakenUnder(const base::Error& err, int port) {
  // An error without a start code, or with another code than an ended process, never counts as a
  // port clash, even when the port is busy now. Without this test an unrelated failure would be
  // started again on new ports.
  const runtime::StartModelError* coded = runtime::AsStartModelError(err);
  if (coded == nullptr || coded->Code != runtime::kStartProcessExited) return false;
  if (platform::IsPortInUse(port)) return true;
  const base::Json& detail = coded->Detail;
  if (!detail.is_object()) return false;
  auto tail = detail.find(std::string(runtime::kDetailRecentLogTail));
  return tail != detail.end() && tail->is_string() && tail->get<std::string>().find("couldn't bind") != std::string::npos;
}

// A pick_port set in the options replaces the platform's choice entirely and then has to honour
// exclude itself.
base::Result<int> pickPort(ManagerContext& ctx, const std::vector<int>& exclude) {
  if (ctx.options_.pick_port) return ctx.options_.pick_port(exclude);
  return exclude.empty() ? platform::GetDefaultRandomPort() : platform::GetDefaultRandomPortExclude(exclude);
}

// Turns install states into start progress. It returns an empty callback when nobody listens,
// which the installer tests for. The progress callback is copied into the lambda, so the observer
// does not depend on the options pointer staying valid.
runtime::InstallCallback modelStartInstallObserver(const runtime::ModelStartOptions* options,
                                                   const std::string& runtime_name, const std::string& variant) {
  if (options == nullptr || !options->Progress) return nullptr;
  runtime::ModelStartProgressCallback progress = options->Progress;
  return [progress, runtime_name, variant](runtime::InstallState s) {
    runtime::ModelStartProgress p;
    // Stage is the same for a first install and an update; the installer's own stage travels in
    // RuntimeStage. The state's Message is not passed on.
    p.Stage = "updating_runtime";
    p.RuntimeStage = s.Stage;
    p.DownloadedBytes = s.DownloadedBytes;
    p.TotalBytes = s.TotalBytes;
    p.Speed = s.Speed;
    p.Progress = s.Progress;
    p.Runtime = runtime_name;
    p.VariantID = variant;
    progress(p);
  };
}

// Only a kind that installs builds one by one takes a variant install; any
// other installs whole whatever variant it is handed.
bool installsVariants(ManagerContext& ctx, const runtime::Name& runtime_name) {
  // An unknown runtime counts as one that installs whole; reporting it is left to the caller's own
  // lookup.
  auto rt = ctx.GetRuntime(runtime_name);
  return rt && runtime::CapabilityOf<runtime::RuntimeVariantInstaller>(*rt) != nullptr;
}

}  // namespace

// Only addresses are kept, so the objects passed here must outlive the launcher.
ModelLauncher::ModelLauncher(ManagerContext& ctx, ModelLookup& lookup, RuntimeOperations& runtimes,
                             AgentModelList& agent_models, ImageCustomModels& image_models)
    : ctx_(&ctx), lookup_(&lookup), runtimes_(&runtimes), agent_models_(&agent_models), image_models_(&image_models) {}

// The stores can be replaced while launches run, so the pointer is swapped under stores_mu_, the
// lock both setters share.
void ModelLauncher::SetRecordStore(std::shared_ptr<modelrecord::RecordStore> store) {
  std::lock_guard lock(stores_mu_);
  record_store_ = std::move(store);
}

void ModelLauncher::SetLaunchConfigStore(std::shared_ptr<modelrecord::LaunchConfigStore> store) {
  std::lock_guard lock(stores_mu_);
  launch_config_store_ = std::move(store);
}

// Installs the runtime, or joins an install that already runs. The inner loop polls until no
// install is active; the outer loop returns there when another caller's install begins between
// that look and this one's own attempt. It ends on success, on a real failure, on a conflicting
// variant or when ctx ends.
base::Status ModelLauncher::installRuntimeForModelStart(const base::Context& ctx, const runtime::Name& runtime_name,
                                                        const std::string& model_name, const std::string& variant,
                                                        bool variant_aware, runtime::InstallCallback observer) {
  const std::string wanted(base::TrimSpace(variant));
  // A variant install needs all three: a caller that asks for it, a variant that is not blank, and
  // a runtime able to install variants. If one fails the whole runtime is installed, so callers
  // may pass variant_aware as true with an empty variant.
  const bool variant_install = variant_aware && !wanted.empty() && installsVariants(*ctx_, runtime_name);
  for (;;) {
    bool waited = false;
    for (;;) {
      auto [active_variant, active] = runtimes_->ActiveRuntimeInstall(runtime_name);
      if (!active) break;
      // Waiting only helps when the running install is the build wanted here. Case is ignored, so
      // "CUDA" waits for "cuda", while a different variant ends the call with an error at once.
      if (variant_install && !base::EqualFoldASCII(runtime::VariantOrStandard(active_variant), runtime::VariantOrStandard(wanted))) {
        return base::Err("runtime {} is installing variant {}; cannot update variant {}", runtime_name,
                         active_variant, wanted);
      }
      if (observer) {
        runtime::InstallState s;
        s.Message = kWaitingForInstall;
        s.Stage = std::string(runtime::kInstallStagePreparing);
        observer(s);
      }
      waited = true;
      // Sleeps between polls but wakes when ctx ends, so a cancelled start does not sit out
      // someone else's download.
      if (ctx.WaitFor(100ms)) return ctx.Err();
    }
    // After a wait the other install may have done the work already. Checking again avoids a
    // second install of what has just been put in place.
    if (waited) {
      auto check = variant_install ? runtimes_->CheckRuntimeVariantUpdateRequired(runtime_name, wanted)
                                   : runtimes_->CheckRuntimeUpdateRequired(runtime_name);
      if (!check || !check->required) return {};
    }
    base::Status st = variant_install
                          ? runtimes_->InstallRuntimeVariantCtxWithProgress(ctx, runtime_name, wanted, false, observer)
                          : runtimes_->InstallRuntimeCtxWithProgress(ctx, runtime_name, model_name, false, observer);
    if (st) return {};
    // Losing the race for the install slot is recognised by this text in the error, compared in
    // lower case; the loop then waits for the winner. The match hangs on the wording: an error
    // phrased otherwise is returned as a failed install.
    if (base::ToLowerASCII(st.error().message()).find("already being installed") == std::string::npos) return st;
  }
}

namespace {

// The runtime of a start installed, and updated when its manifest asks.
base::Status ensureRuntimeReady(ModelLauncher& launcher, RuntimeOperations& runtimes, ManagerContext& shared,
                                const base::Context& ctx, const std::string& model_name,
                                const runtime::Name& runtime_name, const std::string& variant_id,
                                const runtime::InstallCallback& observer) {
  // Unlike the launch steps further down, this writes no launch record; its errors go straight
  // back to the caller.
  auto rt = shared.GetRuntime(runtime_name);
  if (!rt) return tl::unexpected(rt.error());
  if (!(*rt)->IsEnabled()) return base::Err("inference engine not enabled: {}", runtime_name);
  const std::string variant(base::TrimSpace(variant_id));
  // Decided once and used for both the install and the check, so the version compared belongs to
  // the same build that was installed.
  const bool variant_install = !variant.empty() && installsVariants(shared, runtime_name);
  bool just_installed = false;
  if ((*rt)->GetInfo().InstallStatus != runtime::kInstallStatusInstalled) {
    if (auto st =
            launcher.installRuntimeForModelStart(ctx, runtime_name, model_name, variant, variant_install, observer);
        !st) {
      return tl::unexpected(CodedStartError(runtime::kStartRuntimeInstallFailed,
                                            fmt::format("failed to install inference engine {}", runtime_name),
                                            st.error(), runtime_name, variant));
    }
    // Remembered so that the missing-variant branch below does not install a second time when the
    // check still shows no current version.
    just_installed = true;
  }
  auto check = variant_install ? runtimes.CheckRuntimeVariantUpdateRequired(runtime_name, variant)
                               : runtimes.CheckRuntimeUpdateRequired(runtime_name);
  if (!check) {
    return tl::unexpected(CodedStartError(runtime::kStartRuntimeUpdateFailed,
                                          fmt::format("failed to check updates for inference engine {}", runtime_name),
                                          check.error(), runtime_name, variant));
  }
  // A runtime can be installed while the variant asked for is not. That shows as a blank current
  // version beside a known latest one: current "" and latest "1.4" means install, current "1.3"
  // with required set means update. The two differ in the error code a failure carries.
  if (variant_install && base::TrimSpace(check->current_version).empty() &&
      !base::TrimSpace(check->latest_version).empty() && !just_installed) {
    if (auto st = launcher.installRuntimeForModelStart(ctx, runtime_name, model_name, variant, true, observer); !st) {
      return tl::unexpected(CodedStartError(
          runtime::kStartRuntimeInstallFailed,
          fmt::format("failed to install inference engine {} variant {}", runtime_name, variant), st.error(),
          runtime_name, variant));
    }
  } else if (check->required) {
    if (shared.log_) {
      shared.log_->Info("runtime update required before model start", {{"model", model_name},
                                                                      {"runtime", runtime_name},
                                                                      {"variant_id", variant},
                                                                      {"latest", check->latest_version},
                                                                      {"current", check->current_version}});
    }
    // Passing true is fine for an empty variant too, because the installer falls back to a whole
    // install by itself.
    if (auto st = launcher.installRuntimeForModelStart(ctx, runtime_name, model_name, variant, true, observer); !st) {
      return tl::unexpected(CodedStartError(runtime::kStartRuntimeUpdateFailed,
                                            fmt::format("failed to update inference engine {}", runtime_name),
                                            st.error(), runtime_name, variant));
    }
  }
  return {};
}

}  // namespace

// Prepares the runtime without starting a model. It announces "loading" and, on failure, "failed"
// with the error text; on success it publishes nothing more, so the state stays at "loading" until
// the caller moves it on.
base::Status ModelLauncher::EnsureRuntimeReadyForModelStart(const base::Context& ctx, const std::string& model_name,
                                                            const runtime::Name& runtime_name,
                                                            const std::string& variant_id,
                                                            runtime::InstallCallback observer) {
  // Tested before the event goes out, so a call already cancelled leaves no "loading" state
  // behind.
  if (ctx.Done()) return ctx.Err();
  auto bus = ctx_->EventBus();
  if (bus) bus->PublishModelStateChanged(model_name, runtime_name, "loading", "", 0, "preparing runtime");
  base::Status st = ensureRuntimeReady(*this, *runtimes_, *ctx_, ctx, model_name, runtime_name, variant_id, observer);
  if (!st && bus) bus->PublishModelStateChanged(model_name, runtime_name, "failed", "loading", 0, st.error().message());
  return st;
}

namespace {

// One launch of one model, in the steps below. A step that fails hands its
// error to refuse, which writes the one launch record and the one log line of
// that failure; the start writes its own record for each attempt. What the
// launch announced (the "loading" state) is retracted by the close stack
// when a later step fails.
class ModelLaunch {
 public:
  // The parts a launch uses; each outlives it.
  struct Parts {
    ModelLauncher& launcher;
    ModelLookup& lookup;
    RuntimeOperations& runtimes;
    AgentModelList& agent_models;
    ManagerContext& shared;
  };

  // ctx and name are held by reference and options by pointer, so all must live until Run returns.
  // Whether the options are explicit is settled here by their inner Options, not by the pointer: a
  // caller that passes only an engine or a progress callback still gets automatic options.
  ModelLaunch(const Parts& parts, const base::Context& ctx, const std::string& name,
              runtime::ModelStartOptions* options)
      : launcher_(parts.launcher),
        lookup_(parts.lookup),
        runtimes_(parts.runtimes),
        agent_models_(parts.agent_models),
        shared_(parts.shared),
        ctx_(ctx),
        name_(name),
        options_(options),
        explicit_options_(options != nullptr && options->Options != nullptr),
        history_(options == nullptr || !options->SkipLaunchHistory) {}

  // The running instance of the model, started here or found running.
  base::Result<runtime::ModelRuntimeInfo> Run();

 private:
  using Step = base::Status (ModelLaunch::*)();

  // The steps depend on their order: the engine is chosen from the found model, the options are
  // resolved for that engine, and the runtime and role are looked up in checkOptions for the steps
  // after it.
  base::Status findModel();
  base::Status pickEngine();
  base::Status resolveOptions();
  base::Status checkOptions();
  // True when an instance already runs and is kept as the result.
  base::Result<bool> reuseRunning();
  base::Status ensureRuntime();
  base::Status prepareStart();
  base::Status startServer();
  runtime::ModelRuntimeInfo finish();

  // One start of the runtime on port_, recorded.
  base::Status startOnce();
  // Installs the build a start found missing and picks a new port for the next one.
  base::Status installMissingVariant(const std::string& missing);
  // Picks the start's port (none of exclude) and the second port its kind
  // needs beside it.
  base::Status takePort(const std::vector<int>& exclude);
  // Records err and logs it once; returns it for the step to hand back.
  base::Error refuse(base::Error err);
  // An empty err records a successful start.
  void record(const std::optional<base::Error>& err);
  void info(std::string_view message, std::vector<logger::Attr> attrs = {}) const;

  ModelLauncher& launcher_;
  ModelLookup& lookup_;
  RuntimeOperations& runtimes_;
  AgentModelList& agent_models_;
  ManagerContext& shared_;
  const base::Context& ctx_;
  const std::string& name_;
  runtime::ModelStartOptions* options_;
  // Fixed in the constructor, so what the steps later write into the caller's options cannot
  // change the answer.
  const bool explicit_options_;
  const bool history_;
  base::CloseStack announced_;

  runtime::ModelInfo model_;
  std::string engine_;
  // The options of this launch: the caller's when explicit, else resolved_.
  runtime::ModelStartOptions resolved_;
  // Set by resolveOptions and dereferenced from checkOptions on; it points into this object when
  // the options are automatic.
  runtime::ModelStartOptions* opts_ = nullptr;
  base::Json table_;  // null until the options are known
  // May be null inside checkOptions, which refuses the launch in that case, so later steps use it
  // without a test.
  std::shared_ptr<runtime::Runtime> rt_;
  std::shared_ptr<runtime::StartRole> role_;  // nullptr: the default answers
  std::string variant_;
  runtime::InstallCallback observer_;
  // Stays 0 in the records of failures that come before a port is picked, except when stopping a
  // running instance fails.
  int port_ = 0;
  // Holds a value only after reuseRunning has answered true.
  std::optional<runtime::ModelRuntimeInfo> reused_;
  // Must be set before the close stack unwinds, since the "failed" event reads it at that moment.
  std::string failure_;  // the text of the failure the launch ended with
};

// Runs the steps in order and stops at the first failure. The launch splits at reuseRunning: the
// steps before it announce nothing and install nothing, so they return plainly, while a failure
// after it unwinds what was announced.
base::Result<runtime::ModelRuntimeInfo> ModelLaunch::Run() {
  if (ctx_.Done()) return tl::unexpected(ctx_.Err().error());
  info(fmt::format("开始启动模型: {}", name_));
  if (auto st = findModel(); !st) return tl::unexpected(st.error());
  for (Step step : {&ModelLaunch::pickEngine, &ModelLaunch::resolveOptions, &ModelLaunch::checkOptions}) {
    if (auto st = (this->*step)(); !st) return tl::unexpected(st.error());
  }
  auto running = reuseRunning();
  if (!running) return tl::unexpected(running.error());
  // An instance kept as it is needs no port, install or start, so finish is skipped as well;
  // reuseRunning has done its own reporting.
  if (*running) return *reused_;
  for (Step step : {&ModelLaunch::ensureRuntime, &ModelLaunch::prepareStart, &ModelLaunch::startServer}) {
    if (auto st = (this->*step)(); !st) {
      announced_.Unwind();
      return tl::unexpected(st.error());
    }
  }
  // Dropped before finish, so the pending "failed" event cannot follow the "running" one.
  announced_.Release();
  return finish();
}

base::Status ModelLaunch::findModel() {
  auto found = lookup_.GetModelInfo(name_);
  if (!found) {
    // Nothing is recorded: without the model there is no history to keep.
    if (shared_.log_) shared_.log_->Error(fmt::format("获取模型信息失败: {}", found.error().message()));
    return base::WrapErr(found.error(), "failed to get model info: {}");
  }
  model_ = std::move(*found);
  if (model_.Status != runtime::kInstallStatusInstalled) {
    // No engine is chosen yet, so this failure is recorded with an empty engine, a null table and
    // port 0.
    return tl::unexpected(refuse(base::Error(fmt::format("model is not installed: {}", name_))));
  }
  return {};
}

// An engine named by the caller is binding: if the model does not list it the launch fails, with
// no fallback to another. Without one, the engine the launcher finds through
// latestCompatibleSuccessfulEngine comes first, and the first enabled engine of the model is taken
// when that gives an empty name.
base::Status ModelLaunch::pickEngine() {
  if (options_ != nullptr && !options_->InferenceEngine.empty()) {
    engine_ = options_->InferenceEngine;
    const auto& engines = model_.InferenceEngines;
    if (std::find(engines.begin(), engines.end(), engine_) == engines.end()) {
      return tl::unexpected(
          refuse(base::Error(fmt::format("inference engine {} does not support model {}", engine_, name_))));
    }
    return {};
  }
  engine_ = launcher_.latestCompatibleSuccessfulEngine(name_, options_, model_);
  if (!engine_.empty()) return {};
  auto picked = lookup_.pickFirstEnabledInferenceEngine(model_);
  if (!picked) return tl::unexpected(refuse(picked.error()));
  engine_ = *picked;
  return {};
}

base::Status ModelLaunch::resolveOptions() {
  runtime::ModelStartProgressCallback progress;
  if (options_ != nullptr) {
    // Overrides whatever the caller set, explicit options included.
    options_->AutoUpdateRuntime = true;
    progress = options_->Progress;
  }
  opts_ = options_;
  if (explicit_options_) return {};
  auto auto_opts = launcher_.resolveAutomaticStartOptions(name_, engine_, options_, model_);
  if (!auto_opts) return tl::unexpected(refuse(auto_opts.error()));
  // The resolved options replace the whole struct, so the callback and the history flag the caller
  // gave have to be carried over by hand. Another caller field that must survive automatic
  // resolution needs a copy here too.
  resolved_ = std::move(auto_opts->first);
  resolved_.AutoUpdateRuntime = true;
  resolved_.Progress = progress;
  if (options_ != nullptr) resolved_.SkipLaunchHistory = options_->SkipLaunchHistory;
  opts_ = &resolved_;
  info("自动启动模型参数已解析", {{"model", name_}, {"source", auto_opts->second}, {"engine", engine_}});
  return {};
}

// Looks up the runtime and its role, then vets the options. A runtime that is not found is refused
// only near the end, so bad options are reported ahead of an unknown engine.
base::Status ModelLaunch::checkOptions() {
  auto rt = shared_.GetRuntime(engine_);
  if (rt) {
    rt_ = *rt;
    role_ = runtime::CapabilityOf<runtime::StartRole>(rt_);
  }
  // Runs before the table is taken, so the defaults become part of what is checked, started and
  // recorded. With explicit options it writes into the caller's own struct.
  if (role_) role_->ApplyLaunchDefaults(shared_.DetectVendor(), model_, *opts_);
  if (opts_->Options->GetType() != model_.Type) {
    return tl::unexpected(refuse(base::Error(
        fmt::format("options type {} does not match model type {}", opts_->Options->GetType(), model_.Type))));
  }
  // From here the table, not the options, is what goes to the runtime; the role may still add to
  // it when a port is picked.
  table_ = opts_->Options->ToMap();
  // A number out of its engine's range is refused before a running instance
  // is stopped or a runtime installed: the start could only fail later. The
  // engine's bounds go first, since they name the field.
  auto checker = rt_ ? runtime::CapabilityOf<runtime::StartOptionsChecker>(rt_) : nullptr;
  if (checker) {
    if (auto st = checker->CheckStartOptions(model_, table_); !st) return tl::unexpected(refuse(st.error()));
  }
  if (auto st = opts_->Options->Validate(); !st) {
    // Options that contradict each other or leave their range are the
    // caller's to mend: a bad request, not a failed start.
    base::Error err = base::Wrap(st.error(), "options validation failed: {}");
    // The coded error is built from the wrapped message, so the caller gets both the bad-request
    // code and the text that says what is wrong.
    return tl::unexpected(refuse(runtime::NewStartModelError(std::string(runtime::kStartInvalidOptions), err.message())));
  }
  if (!rt_) return tl::unexpected(refuse(base::Error(fmt::format("inference engine not found: {}", engine_))));
  if (!rt_->IsEnabled()) {
    return tl::unexpected(refuse(base::Error(fmt::format("inference engine not enabled: {}", engine_))));
  }
  return {};
}

// False means the launch goes on to a start, either because nothing runs or because the running
// instance was stopped. A restart needs explicit options and a role that asks for it; with
// automatic options, or without a role, the instance is kept with the settings it has.
base::Result<bool> ModelLaunch::reuseRunning() {
  auto running = shared_.RunningModelInfoFromRuntime(ctx_, engine_, name_);
  if (!running) return false;
  if (explicit_options_ && role_ && role_->RestartsForExplicitOptions()) {
    info("模型已运行但收到显式参数，重启以应用新配置", {{"model", name_}, {"engine", engine_}});
    if (auto st = rt_->StopModel(ctx_, name_); !st) {
      // Gives the failure record the port of the instance that would not stop, as this launch has
      // not picked one.
      port_ = running->Port;
      return tl::unexpected(refuse(base::Wrap(st.error(), "stop running model before reconfiguration: {}")));
    }
    return false;
  }
  info("模型已在运行，复用现有实例", {{"model", name_}, {"engine", engine_}, {"port", running->Port}});
  // Set before the sync, so the agent model list receives the model together with its live
  // instance.
  model_.RuntimeInfo = *running;
  agent_models_.SyncSingleAGUILocalModel(model_);
  reportModelStartProgress(opts_, "running", engine_, running->LlamaCppVariant, 100, 0);
  reused_ = std::move(*running);
  return true;
}

// Brings the runtime to the state its manifest asks for. The check also follows a fresh install,
// so an install that leaves an older version is updated before the start.
base::Status ModelLaunch::ensureRuntime() {
  variant_ = role_ ? role_->StartVariant(opts_) : std::string();
  reportModelStartProgress(opts_, "checking_runtime", engine_, variant_, 0, 0);
  observer_ = modelStartInstallObserver(opts_, engine_, variant_);
  if (rt_->GetInfo().InstallStatus != runtime::kInstallStatusInstalled) {
    // Avoids beginning a download for a launch that has been cancelled by now.
    if (ctx_.Done()) return tl::unexpected(refuse(ctx_.Err().error()));
    info(fmt::format("推理引擎未安装，正在安装: {}", engine_));
    if (auto st =
            launcher_.installRuntimeForModelStart(ctx_, engine_, name_, variant_, opts_->AutoUpdateRuntime, observer_);
        !st) {
      return tl::unexpected(refuse(CodedStartError(runtime::kStartRuntimeInstallFailed,
                                                   fmt::format("failed to install inference engine {}", engine_),
                                                   st.error(), engine_, variant_)));
    }
  }
  auto check = !variant_.empty() ? runtimes_.CheckRuntimeVariantUpdateRequired(engine_, variant_)
                                 : runtimes_.CheckRuntimeUpdateRequired(engine_);
  if (!check) {
    return tl::unexpected(refuse(CodedStartError(runtime::kStartRuntimeUpdateFailed,
                                                 fmt::format("failed to check updates for inference engine {}", engine_),
                                                 check.error(), engine_, variant_)));
  }
  if (!check->required) return {};
  info("推理引擎需要升级到 manifest 最新版本",
       {{"engine", engine_}, {"latest", check->latest_version}, {"current", check->current_version}});
  if (auto st = launcher_.installRuntimeForModelStart(ctx_, engine_, name_, variant_, true, observer_); !st) {
    return tl::unexpected(refuse(CodedStartError(runtime::kStartRuntimeUpdateFailed,
                                                 fmt::format("failed to update inference engine {}", engine_),
                                                 st.error(), engine_, variant_)));
  }
  return {};
}

// The last checks before a server starts. The port is picked here rather than earlier, since an
// install before it can take long and the port could be taken meanwhile.
base::Status ModelLaunch::prepareStart() {
  if (model_.InstallPath.empty() && modelRequiresInstallPath(role_.get(), model_)) {
    return tl::unexpected(refuse(base::Error("model install path not found")));
  }
  info(fmt::format("模型路径: {}, 推理引擎: {}, 类型: {}", model_.InstallPath, engine_, model_.Type));
  // The table is logged here and again after the port is picked, because the role may complete it
  // in between.
  info(fmt::format("启动选项: {}", table_.dump()));
  // A launch never starts a server on a port it could not reserve.
  if (auto st = takePort({}); !st) return st;
  info(fmt::format("InferenceManager: 启动选项: {}", table_.dump()));
  // The last point where a cancelled launch can end before "loading" is announced.
  if (ctx_.Done()) return tl::unexpected(refuse(ctx_.Err().error()));
  return {};
}

// Starts the server, with two kinds of repair. A port clash moves the start to another port at
// most kPortMoves times, so up to four attempts; then, if the role reads the failure as a missing
// build, that build is installed and the start is tried once more. A clash in that final try is
// not moved again.
base::Status ModelLaunch::startServer() {
  if (auto bus = shared_.EventBus()) {
    bus->PublishModelStateChanged(name_, engine_, "loading", "", 0, "正在启动模型…");
    // The undo is pushed as soon as the state is announced, so the failing returns below lead to a
    // "failed" event. It captures this and reads failure_ when it runs, which lets it carry a text
    // not known yet.
    announced_.Push([this, bus] { bus->PublishModelStateChanged(name_, engine_, "failed", "loading", 0, failure_); });
  }
  reportModelStartProgress(opts_, "starting_model", engine_, variant_, 100, 0);
  base::Status started = startOnce();
  // A port free when picked can be taken before the engine binds it: other
  // programs' outgoing connections draw their ports from the same range. An
  // engine that ended before it was ready because of that starts again on
  // another port, a few times at most.
  for (int moved = 0; !started && moved < kPortMoves && portTakenUnder(started.error(), port_); ++moved) {
    info(fmt::format("InferenceManager: 端口 {} 已被占用，换一个端口重试启动", port_), {{"model", name_}});
    if (auto st = takePort({port_}); !st) return st;
    started = startOnce();
  }
  std::optional<std::string> missing;
  // Asked about the latest failure only, after the port moves are over.
  if (!started && role_) missing = role_->MissingVariant(started.error(), opts_);
  if (missing) {
    if (auto st = installMissingVariant(*missing); !st) return st;
    started = startOnce();
    if (started) info(fmt::format("InferenceManager: 模型启动成功: {}", name_));
  }
  if (started) return {};
  // Each attempt has its record already; the failure is logged once here.
  failure_ = started.error().message();
  if (shared_.log_) {
    std::vector<logger::Attr> attrs = {{"model", name_}, {"engine", engine_}, {"error", failure_}};
    if (const runtime::StartModelError* coded = runtime::AsStartModelError(started.error())) {
      attrs.push_back({"code", coded->Code});
    }
    shared_.log_->Error("启动模型失败", std::move(attrs));
  }
  return base::WrapErr(started.error(), "failed to start model: {}");
}

// Reports with an observer of its own, as observer_ is tied to variant_ and would name the wrong
// build.
base::Status ModelLaunch::installMissingVariant(const std::string& missing) {
  info(fmt::format("{} variant 未安装，正在自动安装后重试启动", engine_), {{"model", name_}, {"variant_id", missing}});
  auto repair_observer = modelStartInstallObserver(opts_, engine_, missing);
  if (auto st = launcher_.installRuntimeForModelStart(ctx_, engine_, name_, missing, true, repair_observer); !st) {
    return tl::unexpected(refuse(CodedStartError(runtime::kStartRuntimeInstallFailed,
                                                 fmt::format("failed to install {} variant {}", engine_, missing),
                                                 st.error(), engine_, missing)));
  }
  if (ctx_.Done()) return tl::unexpected(refuse(ctx_.Err().error()));
  auto retry_port = pickPort(shared_, {});
  if (!retry_port) {
    // Cleared so that the failure record does not show the port of the earlier attempt.
    port_ = 0;
    return tl::unexpected(refuse(base::Wrap(retry_port.error(), "failed to pick a free port: {}")));
  }
  port_ = *retry_port;
  info(fmt::format("{} variant 安装完成，重试启动模型", engine_), {{"model", name_}, {"variant_id", missing}});
  return {};
}

// Picks the port and lets the role complete the table for it. A move to another port has to come
// through here as well, so that values the role derives from the port follow it.
base::Status ModelLaunch::takePort(const std::vector<int>& exclude) {
  auto port = pickPort(shared_, exclude);
  if (!port) return tl::unexpected(refuse(base::Wrap(port.error(), "failed to pick a free port: {}")));
  port_ = *port;
  if (role_) {
    role_->CompleteStartTable(
        *opts_, port_, [this](const std::vector<int>& exclude) { return pickPort(shared_, exclude); }, table_);
  }
  return {};
}

// One record for each attempt, but the configuration is saved only after a success: two clashes
// and then a good start give three records and one saved configuration. Without history neither is
// written.
base::Status ModelLaunch::startOnce() {
  base::Status started = rt_->StartModel(ctx_, model_, port_, table_);
  record(started ? std::nullopt : std::optional<base::Error>(started.error()));
  if (started && history_) launcher_.saveLaunchConfig(engine_, table_, model_);
  return started;
}

// Builds a result from what the launch knows, then prefers what the runtime itself reports. The
// hand-made one is returned only when the runtime does not list the model, and then the agent
// model list is not synced either.
runtime::ModelRuntimeInfo ModelLaunch::finish() {
  if (auto bus = shared_.EventBus())
    bus->PublishModelStateChanged(name_, engine_, "running", "loading", 100, "模型已就绪");
  reportModelStartProgress(opts_, "running", engine_, variant_, 100, 0);
  runtime::ModelRuntimeInfo result;
  result.Name = name_;
  result.InferenceEngine = engine_;
  result.RunStatus = std::string(runtime::kRunStatusRunning);
  result.StartTime = base::Time::Now();
  // Underscore keys are stripped from the returned options; the table in the launch history is
  // handed over unfiltered.
  result.Options = WithoutTransientKeys(table_);
  result.Port = port_;
  result.LlamaCppVariant = std::string(base::TrimSpace(opts_->LlamaCppVariant));
  info(fmt::format("模型启动成功: {}", name_));
  // Done before the lookup below, so the catalog entry for this engine is renewed now that the
  // model runs.
  shared_.catalog_.refreshEntry(ctx_, engine_, true);
  if (auto running = shared_.RunningModelInfoFromRuntime(ctx_, engine_, name_)) {
    result = std::move(*running);
    model_.RuntimeInfo = result;
    agent_models_.SyncSingleAGUILocalModel(model_);
  }
  return result;
}

// Sets failure_ as well as logging and recording, so a failure that unwinds the launch has its
// text for the event. Call it once for each failure: a second call would add another record.
base::Error ModelLaunch::refuse(base::Error err) {
  failure_ = err.message();
  if (shared_.log_) {
    shared_.log_->Error("启动模型失败", {{"model", name_}, {"engine", engine_}, {"error", failure_}});
  }
  record(err);
  return err;
}

void ModelLaunch::record(const std::optional<base::Error>& err) {
  // The values are read as they stand at this moment, so the steps must set engine_ and port_
  // before they refuse.
  if (history_) launcher_.recordModelLaunch(engine_, table_, port_, err, model_);
}

void ModelLaunch::info(std::string_view message, std::vector<logger::Attr> attrs) const {
  if (shared_.log_) shared_.log_->Info(message, std::move(attrs));
}

}  // namespace

// The public entry. It turns away cancelled launches and those during a migration, then lets
// concurrent launches of the same model share one run. The early refusals leave no launch record.
base::Result<runtime::ModelRuntimeInfo> ModelLauncher::LaunchModel(const base::Context& ctx, const std::string& name,
                                                                   runtime::ModelStartOptions* options) {
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  // A launch during a migration would start a server on files being moved.
  if (ctx_->IsStorageMigrating()) return base::Err("{}", kStorageMigrationInProgress);
  // Launches of one model share one start: the key is the canonical name,
  // so a launch by an alias joins one by the name.
  auto found = lookup_->GetModelInfo(name);
  // When the lookup fails the given name serves as the key and the launch still runs; its first
  // step looks the model up again and returns the error.
  const std::string key = found ? found->Name : name;
  const ModelLaunch::Parts parts{*this, *lookup_, *runtimes_, *agent_models_, *ctx_};
  // The lambda captures by reference and builds the launch from this caller's options. Those of a
  // caller that joins are not used for the start, even if they differ.
  auto out = launches_.Run(ctx, key, [&] { return ModelLaunch(parts, ctx, name, options).Run(); });
  // The shared start reports to the callback of the caller that ran it, so one that joined gets a
  // single closing report, at 100 percent, and only if the start succeeded.
  if (out.joined && out.result && options != nullptr) {
    reportModelStartProgress(options, "running", out.result->InferenceEngine, out.result->LlamaCppVariant, 100, 0);
  }
  return out.result;
}

}  // namespace brindell::manager

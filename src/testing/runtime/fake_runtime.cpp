/*
 * Plays a runtime whose answers are stored fields: setters write them, and the interface methods
 * record the call and hand the stored answer back. One mutex guards the scripted state, while the
 * call counters are atomics that can be read without it. Methods that sleep or run a callback copy
 * what they need first and do so unlocked, so tests can call back in or change the script
 * meanwhile. Successful model installs, starts, stops and uninstalls also edit the matching
 * entries of the model list, which later listings and lookups then show. The variant and image
 * classes add their own state under separate mutexes.
 */
#include "testing/runtime/fake_runtime.h"

#include <thread>

#include "manifest/records.h"
#include "runtime/contract/config.h"

namespace brindell::testkit {

runtime::ModelInfo FakeModel(std::string name, std::string engine, bool installed) {
  runtime::ModelInfo m;
  m.Name = std::move(name);
  m.Type = "text-generation";
  // The engine name is copied here and moved only two lines further down; swapping the order would
  // list an empty or unspecified name.
  m.InferenceEngines = {engine};
  m.RuntimeInfo.Name = m.Name;
  m.RuntimeInfo.InferenceEngine = std::move(engine);
  m.Status = installed ? "installed" : "uninstalled";
  return m;
}

namespace {

// The start traits of the real kind named type, so that a launch over the
// fake takes that kind's road.
runtime::StartTraits KindStartTraits(std::string_view type) {
  // Traits not named in an initializer keep their defaults, so each branch states only how that
  // kind differs.
  if (type == runtime::kNameLlamaCpp) return {.by_variant = true};
  if (type == runtime::kNameFunAsrNative) {
    return {.restarts_for_explicit_options = true, .second_port_key = "funasr_ws_port"};
  }
  if (type == runtime::kNameEdgeTTS || type == runtime::kNameBrindellFree || type == runtime::kNameOpenAICompatible) {
    return {.needs_model_files = false};
  }
  // A type that matches none of the kinds above starts with the default traits.
  return {};
}

}  // namespace

FakeRuntime::FakeRuntime(runtime::Name type)
    : runtime::TraitsStartRole(KindStartTraits(type)), config_(std::make_shared<runtime::Config>()) {
  // The type is copied into Name before it is moved into Type. The base class has already derived
  // its start traits from it by then, as bases are initialized before this body runs.
  info_.Name = type;
  info_.Type = std::move(type);
  info_.InstallStatus = "installed";
}

void FakeRuntime::SetEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  enabled_ = enabled;
}
void FakeRuntime::SetInstallStatus(std::string status) {
  std::lock_guard lock(mu_);
  info_.InstallStatus = std::move(status);
}
void FakeRuntime::SetInfo(runtime::RuntimeInfo info) {
  std::lock_guard lock(mu_);
  // Type is restored because StartModel writes it into started models as their engine and
  // InvalidateCatalog passes it to the sink. The other fields, Name included, come from the
  // argument.
  info.Type = info_.Type;
  info_ = std::move(info);
}
void FakeRuntime::SetModels(std::vector<runtime::ModelInfo> models) {
  std::lock_guard lock(mu_);
  models_ = std::move(models);
}
void FakeRuntime::SetListError(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  list_error_ = std::move(err);
}
// Only a positive delay makes ListModels sleep; zero turns the delay off.
void FakeRuntime::SetListDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  list_delay_ = d;
}
void FakeRuntime::SetHealth(base::Status health) {
  std::lock_guard lock(mu_);
  health_ = std::move(health);
}
void FakeRuntime::SetStartResult(base::Status st) {
  std::lock_guard lock(mu_);
  start_result_ = std::move(st);
}
void FakeRuntime::SetStopResult(base::Status st) {
  std::lock_guard lock(mu_);
  stop_result_ = std::move(st);
}
// States and result change under one lock, so an Install that copies both never pairs the states
// of one script with the result of another.
void FakeRuntime::SetInstallScript(std::vector<runtime::InstallState> states, base::Status result) {
  std::lock_guard lock(mu_);
  install_states_ = std::move(states);
  install_result_ = std::move(result);
}
// Install and StartModel wait on the same condition variable, each for its own flag, so all
// waiters are woken and those still held go back to waiting.
void FakeRuntime::HoldInstall(bool hold) {
  {
    std::lock_guard lock(mu_);
    hold_install_ = hold;
  }
  install_cv_.notify_all();
}
void FakeRuntime::SetUninstallResult(base::Status st) {
  std::lock_guard lock(mu_);
  uninstall_result_ = std::move(st);
}

void FakeRuntime::InvalidateCatalog() {
  runtime::ModelCatalogInvalidateFunc fn;
  runtime::Name type;
  {
    std::lock_guard lock(mu_);
    // The sink is copied and then called without mu_, so it may list models or read the info of
    // this same runtime. Without a sink the call does nothing.
    fn = invalidate_;
    type = info_.Type;
  }
  if (fn) fn(type);
}
bool FakeRuntime::HasImageProgressCallback() {
  std::lock_guard lock(mu_);
  return static_cast<bool>(image_progress_);
}
void FakeRuntime::EmitImageProgress(const runtime::ImageGenerationProgressEvent& e) {
  // Image progress is sent only when a test calls this; GenerateImage does not emit it.
  runtime::ImageGenerationProgressCallback fn;
  {
    std::lock_guard lock(mu_);
    fn = image_progress_;
  }
  if (fn) fn(e);
}

std::vector<std::pair<std::string, std::string>> FakeRuntime::MigrateCalls() {
  std::lock_guard lock(mu_);
  return migrate_calls_;
}

base::Result<bool> FakeRuntime::AfterDownload(const base::Context&, const std::string&, runtime::InstallCallback) {
  // This is a successful result that carries false, not an error.
  return false;
}
base::Status FakeRuntime::AfterInstall(const base::Context&, runtime::InstallCallback) { return {}; }
base::Status FakeRuntime::AfterInstallModel(const base::Context&, const manifest::ModelManifest&) { return {}; }
base::Status FakeRuntime::AfterMigrate(const base::Context&, const std::string&, const std::string& new_dir) {
  // The move is recorded whatever the scripted result is, so a failing hook still shows up in
  // MigrateCalls. A move to "/new" adds ("runtimes", "/new"), and the model hook below adds
  // ("models", "/new") to the same list, which keeps their relative order.
  std::lock_guard lock(mu_);
  migrate_calls_.emplace_back("runtimes", new_dir);
  return after_migrate_result_;
}
base::Status FakeRuntime::AfterMigrateModel(const base::Context&, const std::string&, const std::string& new_dir) {
  std::lock_guard lock(mu_);
  migrate_calls_.emplace_back("models", new_dir);
  return after_migrate_result_;
}
base::Status FakeRuntime::AfterUnInstallModel(const base::Context&, const runtime::ModelInfo&) { return {}; }
base::Status FakeRuntime::AfterUninstall(const base::Context&, const base::Status&) { return {}; }
base::Status FakeRuntime::BeforeInstall(const base::Context&) { return {}; }
base::Status FakeRuntime::BeforeInstallModel(const base::Context&, const manifest::ModelManifest&) { return {}; }
base::Status FakeRuntime::BeforeMigrate(const base::Context&, const std::string&, const std::string&) {
  // Unlike the after hooks, the before hooks leave no record; a refused move is visible only
  // through its result.
  std::lock_guard lock(mu_);
  return before_migrate_result_;
}
base::Status FakeRuntime::BeforeMigrateModel(const base::Context&, const std::string&, const std::string&) {
  std::lock_guard lock(mu_);
  return before_migrate_result_;
}
base::Status FakeRuntime::BeforeUnInstallModel(const base::Context&, const runtime::ModelInfo&) { return {}; }
base::Status FakeRuntime::BeforeUninstall(const base::Context&) { return {}; }
base::Status FakeRuntime::CancelModelDownload(const base::Context&, const std::string&) { return {}; }

base::Status FakeRuntime::CheckHealth() {
  // Counted before the lock is taken, as the counter is atomic and needs no mutex.
  ++health_calls_;
  std::lock_guard lock(mu_);
  return health_;
}

std::shared_ptr<runtime::Config> FakeRuntime::GetConfig() {
  std::lock_guard lock(mu_);
  return config_;
}
std::map<std::string, runtime::ConfigMeta> FakeRuntime::GetConfigMetas() {
  // GetConfig takes and releases mu_ itself, so it must be called without the lock. The shared
  // pointer keeps the record alive even if SetConfig replaces it meanwhile, and a null record
  // yields an empty map.
  auto cfg = GetConfig();
  return cfg ? cfg->GetAllMetas() : std::map<std::string, runtime::ConfigMeta>{};
}
std::map<std::string, runtime::ConfigItem> FakeRuntime::GetConfigWithMeta() {
  auto cfg = GetConfig();
  return cfg ? cfg->GetAllWithMeta() : std::map<std::string, runtime::ConfigItem>{};
}

runtime::RuntimeInfo FakeRuntime::GetInfo() {
  std::lock_guard lock(mu_);
  return info_;
}

base::Result<runtime::ModelInfo> FakeRuntime::GetModelInfo(const std::string& name) {
  ++model_info_calls_;
  std::lock_guard lock(mu_);
  // The first match in list order wins and is returned as a copy. A scripted listing error has no
  // effect here, and a model without a manifest is matched by its own name alone.
  for (const auto& m : models_) {
    if (m.Name == name || (m.Manifest && m.Manifest->MatchesName(name))) return m;
  }
  return base::Err("Model Not Exists");
}

base::Status FakeRuntime::Install(const base::Context& ctx, runtime::InstallCallback callback) {
  ++install_calls_;
  std::vector<runtime::InstallState> states;
  base::Status result;
  {
    // The script is copied before any state is reported, so a SetInstallScript during a hold
    // affects the next Install, not this one.
    std::unique_lock lock(mu_);
    states = install_states_;
    result = install_result_;
  }
  for (const auto& s : states) {
    if (callback) callback(s);
  }
  {
    // The states have been reported by the time the hold begins. The wait is cut into 5 ms slices
    // because the end of the context does not signal the condition variable; wait_for gives up mu_
    // meanwhile, so HoldInstall can get in.
    std::unique_lock lock(mu_);
    while (hold_install_ && !ctx.Done()) install_cv_.wait_for(lock, std::chrono::milliseconds(5));
  }
  // An ended context takes precedence over the scripted result, even when that result is a
  // success, and the install status is then left alone.
  if (auto err = ctx.Err(); !err) return err;
  if (result) {
    std::lock_guard lock(mu_);
    if (install_marks_installed_) info_.InstallStatus = "installed";
  }
  return result;
}

base::Status FakeRuntime::InstallModel(const base::Context& ctx, const manifest::ModelManifest& model,
                                       runtime::ModelDownloadProgressFunc progress) {
  std::vector<ModelDownloadStep> steps;
  base::Status result;
  {
    std::lock_guard lock(mu_);
    // Recorded before the steps run, so a failed install is listed too.
    model_installs_.push_back(model.name);
    steps = model_install_steps_;
    result = model_install_result_;
  }
  const runtime::ModelDownloadProgressCallback* bytes = runtime::ModelDownloadProgressCallbackFrom(ctx);
  for (const auto& step : steps) {
    // The byte callback is optional twice over: the context may carry none, or carry an empty one.
    // A step of 50 percent with both byte counts zero reaches only the percent callback, while one
    // with 10 of 20 bytes reaches both, bytes first.
    if (bytes && *bytes && (step.downloaded_bytes > 0 || step.total_bytes > 0)) {
      (*bytes)({step.downloaded_bytes, step.total_bytes, step.speed});
    }
    if (progress) progress(step.percent, step.speed);
  }
  if (result) {
    std::lock_guard lock(mu_);
    // The list is updated only on success, and only where the name equals the manifest's. A name
    // not in the list still returns success and adds no model.
    for (auto& m : models_) {
      if (m.Name == model.name) m.Status = "installed";
    }
  }
  return result;
}

void FakeRuntime::SetModelInstallScript(std::vector<ModelDownloadStep> steps, base::Status result) {
  std::lock_guard lock(mu_);
  model_install_steps_ = std::move(steps);
  model_install_result_ = std::move(result);
}
void FakeRuntime::SetModelUninstallResult(base::Status st) {
  std::lock_guard lock(mu_);
  model_uninstall_result_ = std::move(st);
}
std::vector<std::string> FakeRuntime::ModelInstalls() {
  std::lock_guard lock(mu_);
  return model_installs_;
}
std::vector<std::string> FakeRuntime::ModelUninstalls() {
  std::lock_guard lock(mu_);
  return model_uninstalls_;
}
// The flag is only reported by IsOccupied; the other operations here do not consult it.
void FakeRuntime::SetOccupied(bool occupied) {
  std::lock_guard lock(mu_);
  occupied_ = occupied;
}
void FakeRuntime::SetBeforeMigrateResult(base::Status st) {
  std::lock_guard lock(mu_);
  before_migrate_result_ = std::move(st);
}
void FakeRuntime::SetAfterMigrateResult(base::Status st) {
  std::lock_guard lock(mu_);
  after_migrate_result_ = std::move(st);
}

bool FakeRuntime::IsEnabled() {
  std::lock_guard lock(mu_);
  return enabled_;
}
bool FakeRuntime::IsOccupied() {
  std::lock_guard lock(mu_);
  return occupied_;
}

base::Result<std::vector<runtime::ModelInfo>> FakeRuntime::ListModels(const base::Context&,
                                                                      const runtime::ModelFilter&) {
  // Counted before the delay, so a test can see that a slow listing has begun.
  ++list_calls_;
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    delay = list_delay_;
  }
  // Sleeping without mu_ keeps the other methods usable during a slow listing. The error and the
  // models are read afterwards, so the listing reflects changes made while it slept. The filter is
  // not applied.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lock(mu_);
  if (list_error_) return tl::unexpected(*list_error_);
  return models_;
}

base::Status FakeRuntime::LoadConfig() { return {}; }
base::Status FakeRuntime::MigrateDirectory(const base::Context&, const std::string&) { return {}; }
base::Status FakeRuntime::SaveConfig() { return {}; }
base::Status FakeRuntime::SetConfig(std::shared_ptr<runtime::Config> config) {
  std::lock_guard lock(mu_);
  // The pointer itself is kept, so the caller and later GetConfig calls share one record. Loading
  // and saving leave it untouched.
  config_ = std::move(config);
  return {};
}

base::Status FakeRuntime::Start(const base::Context&) {
  // Only the count changes: starting or stopping the runtime as a whole does not alter the run
  // status of its models.
  ++start_calls_;
  std::lock_guard lock(mu_);
  return start_result_;
}
void FakeRuntime::SetInstallMarksInstalled(bool marks) {
  std::lock_guard lock(mu_);
  install_marks_installed_ = marks;
}
// Replaces whatever is left of the earlier sequence; an empty vector makes later starts succeed.
void FakeRuntime::SetStartModelResults(std::vector<base::Status> results) {
  std::lock_guard lock(mu_);
  start_model_results_ = std::move(results);
}
void FakeRuntime::HoldStartModel(bool hold) {
  {
    std::lock_guard lock(mu_);
    hold_start_model_ = hold;
  }
  install_cv_.notify_all();
}
void FakeRuntime::SetStopModelResult(base::Status st) {
  std::lock_guard lock(mu_);
  stop_model_result_ = std::move(st);
}
std::vector<FakeRuntime::ModelStart> FakeRuntime::ModelStarts() {
  std::lock_guard lock(mu_);
  return model_starts_;
}
std::vector<std::string> FakeRuntime::ModelStops() {
  std::lock_guard lock(mu_);
  return model_stops_;
}

base::Status FakeRuntime::StartModel(const base::Context& ctx, const runtime::ModelInfo& model, int port,
                                     const base::Json& options) {
  std::unique_lock lock(mu_);
  // Recorded before the hold, so a test can wait for the start to appear in ModelStarts and then
  // release it or end its context. The wait below releases mu_, which is what lets those calls
  // through.
  model_starts_.push_back({model.Name, port, options});
  while (hold_start_model_ && !ctx.Done()) install_cv_.wait_for(lock, std::chrono::milliseconds(5));
  // A start whose context has ended returns here without using up a scripted result.
  if (auto err = ctx.Err(); !err) return err;
  base::Status result;
  if (!start_model_results_.empty()) {
    result = start_model_results_.front();
    // The last result stays in place and repeats. With {failure, success}, the first start fails
    // and drops its entry, and the second and later starts succeed.
    if (start_model_results_.size() > 1) start_model_results_.erase(start_model_results_.begin());
  }
  if (!result) return result;
  // Reached only on success. The listed entries of that name take the port and options of this
  // start; if there are none, the start still succeeds and the list stays as it was.
  for (auto& m : models_) {
    if (m.Name != model.Name) continue;
    m.RuntimeInfo.RunStatus = "running";
    m.RuntimeInfo.Port = port;
    m.RuntimeInfo.InferenceEngine = info_.Type;
    m.RuntimeInfo.Options = options;
  }
  return {};
}
base::Status FakeRuntime::Stop(const base::Context&) {
  ++stop_calls_;
  std::lock_guard lock(mu_);
  return stop_result_;
}
base::Status FakeRuntime::StopModel(const base::Context&, const std::string& model_name) {
  std::lock_guard lock(mu_);
  model_stops_.push_back(model_name);
  if (!stop_model_result_) return stop_model_result_;
  for (auto& m : models_) {
    // An empty name stops all listed models, while any other name stops just the entries equal to
    // it. The engine and options of a stopped model are kept.
    if (m.Name != model_name && !model_name.empty()) continue;
    m.RuntimeInfo.RunStatus = "stopped";
    m.RuntimeInfo.Port = 0;
  }
  return {};
}
// Calls the invalidation sink on the caller's thread, before returning.
void FakeRuntime::TriggerModelRefresh() { InvalidateCatalog(); }
base::Status FakeRuntime::UnInstallModel(const base::Context&, const runtime::ModelInfo& model) {
  std::lock_guard lock(mu_);
  model_uninstalls_.push_back(model.Name);
  // A scripted failure is returned after the call was recorded but before the list changes, so the
  // model keeps its status.
  if (!model_uninstall_result_) return model_uninstall_result_;
  for (auto& m : models_) {
    if (m.Name == model.Name) m.Status = "uninstalled";
  }
  return {};
}
base::Status FakeRuntime::Uninstall(const base::Context&) {
  // The install status is not changed by this; a test that needs it different sets it with
  // SetInstallStatus.
  ++uninstall_calls_;
  std::lock_guard lock(mu_);
  return uninstall_result_;
}

void FakeRuntime::SetModelCatalogInvalidate(runtime::ModelCatalogInvalidateFunc invalidate) {
  std::lock_guard lock(mu_);
  invalidate_ = std::move(invalidate);
}
void FakeRuntime::SetImageGenerationProgressCallback(runtime::ImageGenerationProgressCallback callback) {
  std::lock_guard lock(mu_);
  image_progress_ = std::move(callback);
}

void FakeVariantRuntime::SetVariantCheck(base::Result<runtime::VariantUpdateCheck> check) {
  std::lock_guard lock(variant_mu_);
  check_ = std::move(check);
}
std::vector<std::string> FakeVariantRuntime::InstalledVariants() {
  std::lock_guard lock(variant_mu_);
  return installed_variants_;
}
std::string FakeVariantRuntime::SelectedVariant() {
  std::lock_guard lock(variant_mu_);
  return selected_;
}
base::Status FakeVariantRuntime::InstallVariant(const base::Context& ctx, const std::string& variant_id,
                                                runtime::InstallCallback callback) {
  {
    std::lock_guard lock(variant_mu_);
    // The lock ends with this block because Install may run callbacks or be held for long, and
    // InstalledVariants must stay callable then. The id is recorded even if the install fails, and
    // the call also counts in InstallCalls.
    installed_variants_.push_back(variant_id);
  }
  return Install(ctx, std::move(callback));
}
base::Result<runtime::VariantUpdateCheck> FakeVariantRuntime::CheckVariantUpdateRequired(const std::string&) {
  // The same scripted answer is given for whichever variant id is asked about.
  std::lock_guard lock(variant_mu_);
  return check_;
}
base::Status FakeVariantRuntime::ClearPreferredRuntimeVariant() {
  std::lock_guard lock(variant_mu_);
  selected_.clear();
  return {};
}
base::Status FakeVariantRuntime::SelectInstalledRuntimeVariant(const std::string& variant_id) {
  std::lock_guard lock(variant_mu_);
  // The id is stored as given, without a check against the installed variants; installing a
  // variant does not select it either.
  selected_ = variant_id;
  return {};
}

void FakeImageRuntime::SetImageResults(base::Result<std::vector<runtime::ImageResult>> results) {
  std::lock_guard lock(image_mu_);
  image_results_ = std::move(results);
}

std::vector<FakeImageRuntime::ImageRequest> FakeImageRuntime::ImageRequests() {
  std::lock_guard lock(image_mu_);
  return image_requests_;
}

base::Result<std::vector<runtime::ImageResult>> FakeImageRuntime::EditImage(const base::Context&, int,
                                                                            const runtime::ImageEditParams&) {
  return base::Err("image edits are not scripted");
}

base::Result<std::vector<runtime::ImageResult>> FakeImageRuntime::GenerateImage(
    const base::Context&, int port, const runtime::ImageGenerationParams& params) {
  // The request is recorded even when the scripted answer is an error. The answer is copied, not
  // consumed, so repeated requests get the same one until it is replaced.
  std::lock_guard lock(image_mu_);
  image_requests_.push_back({port, params});
  return image_results_;
}

base::Result<std::vector<runtime::ImageResult>> FakeImageRuntime::ImageToImage(const base::Context&, int,
                                                                               const runtime::ImageToImageParams&) {
  return base::Err("image-to-image is not scripted");
}

}  // namespace brindell::testkit

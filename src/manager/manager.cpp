/*
 * Builds the local inference manager, fills its registry with one runtime per engine kind, and
 * runs the start, health and stop cycle over that registry. The constructor fills the shared
 * ManagerContext and builds the parts over it. Start then creates and wires the runtimes, starts
 * the usable ones and launches a thread that checks their health at intervals. Failures found
 * there go through the catalogue to the event bus, where a repeat of the last text is held back.
 * Context and parts refer to each other by plain reference, so threads and callbacks must end
 * before the manager does.
 */
#include "manager/manager.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/error/invalid_request.h"
#include "base/sync/parallel.h"
#include "base/text/text.h"
#include "config/paths.h"
#include "downloader/downloader.h"
#include "downloader/selector.h"
#include "event/event.h"
#include "logger/logger.h"
#include "manager/context.h"
#include "manager/localmodel/registry.h"
#include "manifest/platform.h"
#include "manifest/records.h"
#include "platform/hardware/perf.h"
#include "runtime/contract/capabilities.h"
#include "runtime/contract/vendor.h"
#include "runtime/registry.h"
#include "runtime/server/start_error.h"
#include "score/tps_cache.h"

namespace brindell::manager {

namespace fs = std::filesystem;

namespace {

// Threads that build the runtimes at start-up at most.
constexpr std::size_t kRuntimeBuilders = 4;

// The constructor and ApplyDownloadSettings both go through this mapping, so a setting added here
// takes effect at start-up and on later changes alike. Four of the numbers are narrowed to int and
// must fit it.
downloader::Options DownloaderOptions(const config::DownloadSettings& d, std::shared_ptr<logger::Logger> log) {
  downloader::Options o;
  o.ConcurrentDownloads = static_cast<int>(d.ConcurrentDownloads);
  o.MaxRetries = static_cast<int>(d.MaxRetries);
  o.Timeout = static_cast<int>(d.Timeout);
  o.ChunkSize = static_cast<int>(d.ChunkSize);
  o.ParallelThreshold = d.ParallelThreshold;
  o.Logger = std::move(log);
  return o;
}

}  // namespace

// The list is built once, on first use, and stays alive, so callers may keep the reference. The
// position of a kind is its slot in registerDefaultRuntimes; when two runtimes report the same
// Type, the one later in this order stays registered.
const std::vector<runtime::Name>& DefaultRuntimeKindOrder() {
  using namespace runtime;
  static const std::vector<Name> kinds = {
      Name(kNameLlamaCpp),  Name(kNameFunAsrNative), Name(kNamePaddleOCR),          Name(kNameMinerU),
      Name(kNameZImageOv),  Name(kNameSDCpp),        Name(kNameQwenVoiceOv),        Name(kNameSherpaOnnx),
      Name(kNameEdgeTTS),   Name(kNameOpenAICompatible), Name(kNameBrindellNPURuntime), Name(kNameComfyUI),
      Name(kNameWhisperCpp), Name(kNameOVQwenOmni),  Name(kNameBrindellFree),       Name(kNameAudioCpp)};
  return kinds;
}

// The parts, built in the order they need one another.
struct ManagerParts {
  // The two callbacks hold the manager by reference while it is still being constructed, so the
  // parts may store them here but must not call them yet.
  ManagerParts(InferenceManager& mgr, ManagerContext& ctx)
      : lookup(ctx),
        runtimes(ctx),
        agent_models(ctx, lookup),
        image_models(lookup),
        imported(ctx, lookup, agent_models,
                 [&mgr](const std::string& name) -> base::Status {
                   // A model that isn't running counts as success, so the imported store can ask
                   // for a stop without checking first.
                   if (mgr.GetRunningModelStatus(name) != runtime::kRunStatusRunning) return {};
                   return mgr.StopModel(name);
                 }),
        launcher(ctx, lookup, runtimes, agent_models, image_models),
        storage(ctx),
        chat_restore(ctx, lookup, launcher, [&mgr](const std::string& name) { return mgr.GetModelRuntimeInfo(name); }) {
  }

  // Members are constructed in this declaration order, whatever the initialiser list says, and
  // destroyed in reverse. A part must stay below those it takes by reference: agent_models needs
  // lookup, and launcher needs the four parts passed to it.
  ModelLookup lookup;
  RuntimeOperations runtimes;
  AgentModelList agent_models;
  ImageCustomModels image_models;
  ImportedModelStore imported;
  ModelLauncher launcher;
  StorageMigration storage;
  ChatModelRestore chat_restore;
};

// The parts are built in the initialiser list, before the body sets the probes, the downloader and
// the system specs. A part's constructor can therefore keep the context but not read those fields
// from it.
InferenceManager::InferenceManager(std::shared_ptr<SharedConfig> config, std::shared_ptr<logger::Logger> log,
                                   ManagerOptions options)
    : ctx_(std::make_unique<ManagerContext>(std::move(config), std::move(log), std::move(options))),
      parts_(std::make_unique<ManagerParts>(*this, *ctx_)) {
  // The callback holds a plain pointer into parts_, so it may be called only while the parts live.
  // parts_ is destroyed before ctx_, being declared after it.
  ctx_->invalidate_manifests_ = [lookup = &parts_->lookup] { lookup->InvalidateModelManifests(); };
  // A probe given in the options wins over the machine's own, which lets a caller fix the vendor
  // or the NPU answer.
  ctx_->detect_vendor_ = ctx_->options_.detect_vendor ? ctx_->options_.detect_vendor
                                                      : runtime::WithMachineProbes(ctx_->options_.runtime_deps).detect_vendor;
  ctx_->detect_npu_ = ctx_->options_.detect_npu ? ctx_->options_.detect_npu : runtime::WithMachineProbes({}).detect_npu;
  std::shared_ptr<const config::Config> cfg = ctx_->config_ ? ctx_->config_->Get() : nullptr;
  // Without a configuration the selector, the downloader and, further down, the speed cache stay
  // null, so their users must test for that.
  if (cfg) {
    downloader::SelectorOptions so;
    so.Logger = ctx_->log_;
    so.CacheFile = (fs::path(cfg->General.CacheDir) / "download_source" / "download_source_cache.json").string();
    ctx_->source_selector_ = std::make_shared<downloader::DownloadSourceSelector>(std::move(so));
    ctx_->downloader_ = downloader::NewHTTPDownloader(DownloaderOptions(cfg->Download, ctx_->log_));
  }
  utils::gpu::Hardware* hardware = ctx_->options_.runtime_deps.hardware;
  // Specs given in the options come first, then detection through the supplied hardware object,
  // then CPU-only detection. This has to run before the speed cache below is created from the
  // result.
  ctx_->system_specs_ =
      std::make_shared<const score::SystemSpecs>(ctx_->options_.system_specs ? *ctx_->options_.system_specs
                                                 : hardware ? score::DetectCurrentSystemSpecs(*hardware)
                                                            : score::DetectCPUSystemSpecs());
  if (cfg) ctx_->tps_cache_ = score::NewTPSCache(cfg->General.CacheDir, ctx_->system_specs_);
  ctx_->mineru_default_parse_mode_.store(std::make_shared<const std::string>(
      cfg ? config::NormalizeMinerUDefaultParseMode(cfg->API.MinerUDefaultParseMode) : std::string("pipeline")));
  if (cfg) {
    auto reg = localmodel::NewRegistry(cfg->General.DataDir);
    // A registry that fails to load is logged and left unset; construction goes on, so a damaged
    // file costs the imported models' registry and not the whole manager.
    if (reg) {
      parts_->imported.SetRegistry(std::move(*reg));
    } else if (ctx_->log_) {
      ctx_->log_->Warn("load local model registry failed", {{"error", reg.error().message()}});
    }
  }
  if (auto st = ctx_->manifest_loader_.MigrateImportedModelScenarios(); !st && ctx_->log_) {
    ctx_->log_->Warn("migrate imported model scenarios failed", {{"error", st.error().message()}});
  }
  parts_->imported.refreshImportedRuntimeModels();
}

InferenceManager::~InferenceManager() {
  {
    // The cancel must come before the join: the health thread takes no stop token, so it would
    // otherwise keep waiting for its next pass. The lock is released before joining, so a running
    // pass doesn't hold up others that need lifecycle_mu_.
    std::lock_guard lock(ctx_->lifecycle_mu_);
    if (ctx_->health_cancel_) (*ctx_->health_cancel_)();
  }
  // After Stop the thread has been moved out and isn't joinable, so this step is skipped.
  if (ctx_->health_thread_.joinable()) ctx_->health_thread_.join();
  // Runtimes may outlive the manager in other hands: they must not call back.
  for (const auto& [name, rt] : ctx_->RuntimePairs()) {
    if (auto* sink = dynamic_cast<runtime::ModelCatalogInvalidationSink*>(rt.get())) sink->SetModelCatalogInvalidate({});
    if (auto* sink = dynamic_cast<runtime::ImageGenerationProgressSink*>(rt.get())) {
      sink->SetImageGenerationProgressCallback({});
    }
  }
  // Background tasks are waited for while ctx_ and parts_ still exist; both are destroyed as soon
  // as this body ends.
  ctx_->tasks_.Join();
}

std::shared_ptr<InferenceManager> NewInferenceManager(std::shared_ptr<SharedConfig> config,
                                                      std::shared_ptr<logger::Logger> log, ManagerOptions options) {
  return std::make_shared<InferenceManager>(std::move(config), std::move(log), std::move(options));
}

std::shared_ptr<InferenceManager> NewInferenceManager(std::shared_ptr<SharedConfig> config,
                                                      std::shared_ptr<logger::Logger> log) {
  return NewInferenceManager(std::move(config), std::move(log), ManagerOptions{});
}

// This and the accessors below return references into parts_ or ctx_, valid only as long as the
// manager lives. A caller that keeps one must keep the manager too.
ModelLauncher& InferenceManager::Launcher() { return parts_->launcher; }
ModelLookup& InferenceManager::Lookup() { return parts_->lookup; }
RuntimeOperations& InferenceManager::Runtimes() { return parts_->runtimes; }
ImageCustomModels& InferenceManager::ImageModels() { return parts_->image_models; }
ImportedModelStore& InferenceManager::Imported() { return parts_->imported; }
AgentModelList& InferenceManager::AgentModels() { return parts_->agent_models; }
StorageMigration& InferenceManager::Storage() { return parts_->storage; }
ChatModelRestore& InferenceManager::ChatRestore() { return parts_->chat_restore; }
RuntimeModelCatalog& InferenceManager::Catalog() { return ctx_->catalog_; }

base::Result<runtime::ModelInfo> InferenceManager::GetModelInfo(const std::string& name) {
  return parts_->lookup.GetModelInfo(name);
}

base::Result<runtime::ModelRuntimeInfo> InferenceManager::LaunchModel(const base::Context& ctx, const std::string& name,
                                                                      runtime::ModelStartOptions* options) {
  return parts_->launcher.LaunchModel(ctx, name, options);
}

const std::shared_ptr<logger::Logger>& InferenceManager::Log() const { return ctx_->log_; }
const std::shared_ptr<downloader::HTTPDownloader>& InferenceManager::Downloader() const { return ctx_->downloader_; }
std::string InferenceManager::DetectVendor() const { return ctx_->DetectVendor(); }

// ---- Registry ----

namespace {

// Starts from a copy of the caller's dependencies and overwrites the logger, downloader, source
// selector and probes with the manager's own, so the runtimes share one set. It reads fields the
// constructor fills in, so it can't be called earlier than that.
RuntimeCreator defaultRuntimeCreator(ManagerContext& ctx) {
  std::shared_ptr<const config::Config> cfg = ctx.config_ ? ctx.config_->Get() : nullptr;
  runtime::RuntimeDeps deps = ctx.options_.runtime_deps;
  deps.logger = ctx.log_;
  deps.downloader = ctx.downloader_;
  deps.source_selector = ctx.source_selector_;
  deps.detect_vendor = ctx.detect_vendor_;
  deps.detect_npu = ctx.detect_npu_;
  config::StorageConfig storage;
  if (cfg) {
    deps.log_dir = config::ResolveLogDir(cfg->Log);
    deps.log_config = cfg->Log;
    storage = cfg->Storage;
  }
  std::shared_ptr<runtime::RuntimeFactoryManager> factories = runtime::GetRuntimeFactoryManager(
      ctx.manifest_loader_, std::move(deps), std::move(storage),
      ctx.options_.runtime_builders ? ctx.options_.runtime_builders(ctx.options_) : runtime::RuntimeBuilders{});
  // The creator owns the factory manager through the captured pointer. registerDefaultRuntimes
  // calls it from several threads at once, so CreateRuntime must allow concurrent calls.
  return [factories](const runtime::Name& kind, const std::string& dir) { return factories->CreateRuntime(kind, dir); };
}

// Runtimes that don't implement the progress interface are left alone. With no bus set, the
// callback is cleared rather than kept, so a removed bus gets no more events.
void configureRuntimeEventSink(ManagerContext& ctx, runtime::Runtime& rt) {
  auto* sink = dynamic_cast<runtime::ImageGenerationProgressSink*>(&rt);
  if (!sink) return;
  std::shared_ptr<event::EventManager> bus = ctx.EventBus();
  if (!bus) {
    sink->SetImageGenerationProgressCallback({});
    return;
  }
  // The runtime holds the bus weakly: the callback doesn't prolong its life, and progress that
  // arrives after the bus is gone is dropped.
  std::weak_ptr<event::EventManager> weak = bus;
  sink->SetImageGenerationProgressCallback([weak](const runtime::ImageGenerationProgressEvent& e) {
    if (auto b = weak.lock()) {
      b->PublishImageGenerationProgress(e.ModelName, e.Runtime, e.RequestID, e.Phase, e.Progress, e.Current, e.Total,
                                        e.Message);
    }
  });
}

// Called for each runtime that enters the registry, both the default ones and those added by
// RegisterRuntime. The first callback refers to ctx directly, so it must not outlive the manager.
void wireRuntime(ManagerContext& ctx, const std::shared_ptr<runtime::Runtime>& rt) {
  if (auto* sink = dynamic_cast<runtime::ModelCatalogInvalidationSink*>(rt.get())) {
    // The destructor takes the callback back before the manager goes.
    sink->SetModelCatalogInvalidate([&ctx](const runtime::Name& name) { ctx.catalog_.OnRuntimeModelsChanged(name); });
  }
  configureRuntimeEventSink(ctx, *rt);
}

// Re-wires the image progress sink of every registered runtime to the bus.
void configureRuntimeEventSinks(ManagerContext& ctx) {
  std::shared_lock lock(ctx.runtimes_mu_);
  for (const auto& [name, rt] : ctx.runtimes_) configureRuntimeEventSink(ctx, *rt);
}

}  // namespace

void InferenceManager::SetEventManager(std::shared_ptr<event::EventManager> bus) {
  {
    // The lock ends with this block, before the sinks are wired again, because each of them asks
    // the context for the bus anew.
    std::lock_guard lock(ctx_->bus_mu_);
    ctx_->bus_ = std::move(bus);
  }
  configureRuntimeEventSinks(*ctx_);
}

// Works in three steps: build in parallel, collect in kind order, then wire and publish the table.
// Only the last step takes the registry lock, so readers aren't blocked while the runtimes are
// built.
base::Status InferenceManager::registerDefaultRuntimes() {
  RuntimeCreator create = ctx_->options_.create_runtime ? ctx_->options_.create_runtime : defaultRuntimeCreator(*ctx_);
  std::shared_ptr<const config::Config> cfg = ctx_->config_ ? ctx_->config_->Get() : nullptr;
  const std::string runtimes_dir = cfg ? cfg->Storage.RuntimesDir : std::string();
  // Each runtime reads and prepares its own folders, configuration and log:
  // a few milliseconds each, built side by side.
  const auto& kinds = DefaultRuntimeKindOrder();
  // One slot per kind, each written by a single index, so the workers need no lock among
  // themselves.
  std::vector<std::optional<base::Result<std::shared_ptr<runtime::Runtime>>>> built(kinds.size());
  // The number of builders is the smaller of four and the usable processors: 2 processors give 2
  // builders, 12 give 4. The loop below dereferences every slot, so all calls must have finished
  // when this returns.
  base::ParallelFor(kinds.size(), std::min<std::size_t>(kRuntimeBuilders, platform::UsableProcessorCount()),
                    [&](std::size_t i) { built[i] = create(kinds[i], runtimes_dir); });
  std::map<runtime::Name, std::shared_ptr<runtime::Runtime>, std::less<>> table;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const runtime::Name& kind = kinds[i];
    base::Result<std::shared_ptr<runtime::Runtime>>& rt = *built[i];
    // Creation can fail in two ways, as an error or as a success holding a null pointer. Both skip
    // the kind, and the log text tells them apart.
    if (!rt || !*rt) {
      if (ctx_->log_) {
        ctx_->log_->Warn(fmt::format("runtime factory not found for {}", kind),
                   {{"error", rt ? std::string("no runtime") : rt.error().message()}});
      }
      continue;
    }
    // The key is the Type the runtime reports, not the kind it was asked for, which is the same
    // rule RegisterRuntime follows.
    table[(*rt)->GetInfo().Type] = *rt;
  }
  // Wiring before the table is published means that nobody can fetch one of these runtimes before
  // it has its callbacks.
  for (const auto& [name, rt] : table) wireRuntime(*ctx_, rt);
  std::unique_lock lock(ctx_->runtimes_mu_);
  // Replaces the whole registry rather than merging, so a runtime registered earlier doesn't stay
  // in it.
  ctx_->runtimes_ = std::move(table);
  return {};
}

void InferenceManager::RegisterRuntime(std::shared_ptr<runtime::Runtime> rt) {
  if (!rt) return;
  // The type is read before the lock is taken, so the runtime's own code doesn't run while the
  // registry is locked.
  const runtime::Name type = rt->GetInfo().Type;
  {
    std::unique_lock lock(ctx_->runtimes_mu_);
    ctx_->runtimes_[type] = rt;
  }
  wireRuntime(*ctx_, rt);
}

base::Result<std::shared_ptr<runtime::Runtime>> InferenceManager::GetRuntime(const runtime::Name& name) const {
  return ctx_->GetRuntime(name);
}

std::vector<runtime::Name> InferenceManager::sortedRuntimeNames() const { return ctx_->SortedRuntimeNames(); }

base::Result<std::vector<runtime::RuntimeInfo>> InferenceManager::ListAllRuntimes() {
  std::vector<runtime::RuntimeInfo> out;
  for (const auto& [name, rt] : ctx_->RuntimePairs()) {
    if (!rt->IsEnabled()) continue;
    runtime::RuntimeInfo info = rt->GetInfo();
    // The null test must come first, since the match reads the manifest. A runtime without one has
    // no platform to compare and is left out.
    if (!info.Manifest || !info.Manifest->MatchPlatformVendor(info.Os, info.Arch, info.Vendor)) continue;
    out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Type < b.Type; });
  return out;
}

// ---- Core ----

base::Status InferenceManager::Start(const base::Context& ctx) {
  {
    std::lock_guard lock(ctx_->lifecycle_mu_);
    // The flag is tested and set under one lock, so two simultaneous calls can't both register the
    // runtimes. The later one returns at once, perhaps before the first has finished.
    if (ctx_->started_) return {};
    ctx_->started_ = true;
  }
  if (auto st = registerDefaultRuntimes(); !st && ctx_->log_) {
    ctx_->log_->Error("registerDefaultRuntimes occur error", {{"error", st.error().message()}});
  }
  // The constructor made the same call before the default runtimes were registered, so it is
  // repeated now that they exist.
  parts_->imported.refreshImportedRuntimeModels();
  for (const auto& [name, rt] : ctx_->RuntimePairs()) {
    if (!rt->IsEnabled()) {
      if (ctx_->log_) ctx_->log_->Debug("运行时当前未启用，跳过启动", {{"runtime", name}});
      continue;
    }
    if (rt->GetInfo().InstallStatus != runtime::kInstallStatusInstalled) {
      if (ctx_->log_) ctx_->log_->Info("运行时未安装，跳过启动", {{"runtime", name}});
      continue;
    }
    // Runtimes start one after another, and a failure is only logged, so one broken engine doesn't
    // keep the rest from starting.
    if (auto st = rt->Start(ctx); !st && ctx_->log_) {
      ctx_->log_->Error("启动运行时失败", {{"runtime", name}, {"error", st.error().message()}});
    }
  }
  {
    std::lock_guard lock(ctx_->lifecycle_mu_);
    auto [health_ctx, cancel] = base::WithCancel(ctx);
    ctx_->health_cancel_ = cancel;
    // The thread takes its own copy of the context, because the local one is gone when Start
    // returns. The first pass comes after one full interval, not at once. It also captures this,
    // so it must be joined before the manager is destroyed.
    ctx_->health_thread_ = std::jthread([this, health_ctx = health_ctx] {
      // Passes never overlap: the next wait starts after a pass has ended.
      while (!health_ctx.WaitFor(ctx_->options_.health_interval)) checkAllRuntimesHealth();
    });
  }
  ctx_->catalog_.warmAsync(ctx);
  parts_->agent_models.SyncAGUILocalModels();
  return {};
}

// Moves the thread out under the lock and joins it without the lock, so a long health pass doesn't
// block lifecycle_mu_. A second Stop finds nothing to join. The started flag stays set, so a later
// Start does nothing.
base::Status InferenceManager::Stop(const base::Context& ctx) {
  std::jthread health;
  {
    std::lock_guard lock(ctx_->lifecycle_mu_);
    if (ctx_->health_cancel_) (*ctx_->health_cancel_)();
    health = std::move(ctx_->health_thread_);
  }
  if (health.joinable()) health.join();
  // The watch has ended by now, so it can't report a runtime as failed merely because it is being
  // stopped here.
  for (const auto& [name, rt] : ctx_->RuntimePairs()) {
    if (auto st = rt->Stop(ctx); !st && ctx_->log_) {
      ctx_->log_->Error("停止运行时失败", {{"runtime", name}, {"error", st.error().message()}});
    }
  }
  return {};
}

namespace {

// Forgets what was announced for one runtime, so that the same error is announced again if it
// returns after a healthy pass. The colon keeps similar names apart: for "ov" the prefix "ov:"
// matches "ov:m1" and the runtime-wide key "ov:", but not "ov2:m1".
void clearRuntimeHealthFailure(ManagerContext& ctx, const runtime::Name& name) {
  const std::string prefix = name + ":";
  std::lock_guard lock(ctx.health_error_mu_);
  for (auto it = ctx.health_error_seen_.begin(); it != ctx.health_error_seen_.end();) {
    // erase returns the following entry, so the loop header has no increment; adding one would
    // skip entries.
    it = base::HasPrefix(it->first, prefix) ? ctx.health_error_seen_.erase(it) : std::next(it);
  }
}

// Remembers the last text per runtime and model and publishes only when it changes. For the key
// "ov:m1", the texts A, A, B, A lead to three announcements: A, B and A again.
void publishModelRuntimeErrorOnce(ManagerContext& ctx, const runtime::Name& name, const std::string& model,
                                  const std::string& text) {
  const std::string key = name + ":" + model;
  {
    std::lock_guard lock(ctx.health_error_mu_);
    auto it = ctx.health_error_seen_.find(key);
    if (it != ctx.health_error_seen_.end() && it->second == text) return;
    ctx.health_error_seen_[key] = text;
  }
  // The lock is already released here, so event handlers don't run while health_error_mu_ is held.
  auto bus = ctx.EventBus();
  if (!bus) return;
  bus->PublishModelRuntimeError(model, name, text);
  bus->PublishModelStateChanged(model, name, "error", "running", 0, text);
}

void handleRuntimeHealthFailure(ManagerContext& ctx, const runtime::Name& name, const base::Error& err) {
  // The catalogue entry is refreshed even when there is no bus, so the listings reflect the
  // failure either way.
  ctx.catalog_.refreshEntry(base::Context(), name, true);
  // Must come before any text is remembered. Otherwise a failure seen without a bus would count as
  // announced and stay silent once a bus is set.
  if (!ctx.EventBus()) return;
  const auto* health = base::As<runtime::RuntimeHealthError>(err);
  // An error that names its models is announced once for each of them with the same full message;
  // any other is announced for the runtime as a whole, under an empty model name.
  if (health && !health->Models.empty()) {
    for (const auto& model : health->Models) publishModelRuntimeErrorOnce(ctx, name, model, err.message());
    return;
  }
  publishModelRuntimeErrorOnce(ctx, name, "", err.message());
}

}  // namespace

void InferenceManager::checkAllRuntimesHealth() {
  for (const auto& [name, rt] : ctx_->RuntimePairs()) {
    // Tested anew in each pass, since a runtime may have been installed, removed or switched off
    // since Start.
    if (!rt->IsEnabled() || rt->GetInfo().InstallStatus != runtime::kInstallStatusInstalled) continue;
    auto st = rt->CheckHealth();
    if (st) {
      clearRuntimeHealthFailure(*ctx_, name);
      if (ctx_->log_) ctx_->log_->Debug("✅ 运行时健康检查通过", {{"runtime", name}});
      continue;
    }
    // A model still coming up is not a failure; its earlier announcements stay.
    if (runtime::IsRuntimeStartingError(st.error()) || st.error().message().find("正在启动中") != std::string::npos) {
      if (ctx_->log_) ctx_->log_->Debug("运行时仍在启动中，跳过健康检查告警", {{"runtime", name}, {"error", st.error().message()}});
      continue;
    }
    if (ctx_->log_) ctx_->log_->Warn("❌ 运行时健康检查失败", {{"runtime", name}, {"error", st.error().message()}});
    handleRuntimeHealthFailure(*ctx_, name, st.error());
  }
}

void InferenceManager::refreshAllSupportedRuntimes(const runtime::ModelInfo& model) {
  if (model.InferenceEngines.empty()) {
    if (ctx_->log_) ctx_->log_->Warn("模型未指定推理引擎", {{"model", model.Name}});
    return;
  }
  for (const auto& engine : model.InferenceEngines) {
    auto rt = GetRuntime(engine);
    // An engine the model names but that isn't registered yields an error here and is passed over
    // silently.
    if (!rt || !(*rt)->IsEnabled()) continue;
    if (ctx_->log_) ctx_->log_->Info("触发运行时刷新模型状态", {{"model", model.Name}, {"runtime", engine}});
    (*rt)->TriggerModelRefresh();
  }
}

// ---- Settings ----

std::shared_ptr<const config::Config> InferenceManager::GetConfig() const { return ctx_->GetConfig(); }

// Purely textual: neither the disk nor symbolic links are consulted, so two links to one folder
// count as different.
bool sameConfigPath(std::string_view a, std::string_view b) {
  a = base::TrimSpace(a);
  b = base::TrimSpace(b);
  // Two empty paths are the same, and an empty one never equals a set one. Without this test an
  // unset path would go through the cleaning like a real one.
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  // Folder names are case-sensitive here, so only the spelling is cleaned.
  auto clean = [](std::string_view p) {
    // Normalising keeps a trailing slash, which the loop below strips while leaving a lone "/"
    // intact. So "/data/./models//" becomes "/data/models/" and then "/data/models".
    std::string s = fs::path(p).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  return clean(a) == clean(b);
}

namespace {

// Moves the runtimes to changed models or runtimes folders.
void refreshRuntimeStorageConfig(ManagerContext& ctx, const config::StorageConfig& old_storage,
                                 const config::StorageConfig& new_storage) {
  // The two folders are compared separately, so changing only the models folder doesn't trigger
  // the runtimes' move, and a mere change of spelling triggers neither.
  const bool runtimes_same = sameConfigPath(old_storage.RuntimesDir, new_storage.RuntimesDir);
  const bool models_same = sameConfigPath(old_storage.ModelsDir, new_storage.ModelsDir);
  if (runtimes_same && models_same) return;
  // Disabled and uninstalled runtimes are included, so they also know the new folders when they
  // are used later.
  for (const auto& [name, rt] : ctx.RuntimePairs()) {
    const runtime::Name type = rt->GetInfo().Type;
    if (!runtimes_same) {
      if (auto st = rt->AfterMigrate(base::Context(), old_storage.RuntimesDir, new_storage.RuntimesDir);
          !st && ctx.log_) {
        ctx.log_->Warn("refresh runtime storage path failed", {{"runtime", type},
                                                               {"old_path", old_storage.RuntimesDir},
                                                               {"new_path", new_storage.RuntimesDir},
                                                               {"error", st.error().message()}});
      }
    }
    if (!models_same) {
      // Runs even if the runtimes step above failed; each failure is logged and the loop goes on
      // to the next runtime.
      if (auto st = rt->AfterMigrateModel(base::Context(), old_storage.ModelsDir, new_storage.ModelsDir);
          !st && ctx.log_) {
        ctx.log_->Warn("refresh model storage path failed", {{"runtime", type},
                                                             {"old_path", old_storage.ModelsDir},
                                                             {"new_path", new_storage.ModelsDir},
                                                             {"error", st.error().message()}});
      }
    }
  }
}

}  // namespace

void InferenceManager::ReplaceGlobalConfig(const config::Config& next) {
  if (!ctx_->config_) return;
  // Has to be a copy taken before Replace, because the comparison at the end needs the old
  // folders.
  const config::StorageConfig old_storage = ctx_->config_->Get()->Storage;
  ctx_->mineru_default_parse_mode_.store(
      std::make_shared<const std::string>(config::NormalizeMinerUDefaultParseMode(next.API.MinerUDefaultParseMode)));
  ctx_->config_->Replace(next);
  // Comes after Replace, so a runtime that reads the shared configuration during its move already
  // finds the new folders there.
  refreshRuntimeStorageConfig(*ctx_, old_storage, next.Storage);
}

std::string InferenceManager::MinerUDefaultParseMode() const {
  // Loading takes a shared pointer to an immutable string, so a concurrent ReplaceGlobalConfig
  // can't change the text being read. A null pointer or any text other than "hybrid" gives
  // "pipeline".
  auto mode = ctx_->mineru_default_parse_mode_.load();
  return mode && base::TrimSpace(*mode) == "hybrid" ? "hybrid" : "pipeline";
}

void InferenceManager::ApplyDownloadSettings(const config::DownloadSettings& settings) {
  // Changes the running downloader only; the shared configuration isn't touched. Without a
  // downloader the call does nothing.
  if (ctx_->downloader_) ctx_->downloader_->Reconfigure(DownloaderOptions(settings, ctx_->log_));
}

}  // namespace brindell::manager

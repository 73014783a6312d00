// The service record, its start and stop, the panel bridge, and the runtime,
// system-information, OpenRouter and endpoint calls.
#include "service/runtime/runtime_service.h"

#include "base/error/invalid_request.h"
#include "base/text/text.h"
#include "config/build_mode.h"
#include "config/openrouter.h"
#include "config/setting_keys.h"
#include "logger/logger.h"
#include "manager/catalog.h"
#include "manager/manager.h"
#include "manager/runtime_ops.h"
#include "utils/gpu/hardware.h"

#include <filesystem>

#ifndef BRINDELL_CHANNEL
// Lets the file compile when the build passes no channel.
#define BRINDELL_CHANNEL ""
#endif
#ifndef BRINDELL_BUILD_TIME
#define BRINDELL_BUILD_TIME ""
#endif

namespace brindell::service::runtimesvc {

namespace fs = std::filesystem;

namespace {

// Serves both as the runtime's name and as its folder below the runtimes directory, so changing it
// would also move the fallback config file.
constexpr const char* kLlamaCpp = "llama.cpp";
constexpr const char* kNPURuntime = "brindell-npu-runtime";

}  // namespace

// The keys are the panel's contract and are written in the order assigned here.
void to_json(base::OrderedJson& j, const RuntimeUpdateCheck& v) {
  j = base::OrderedJson::object();
  j["required"] = v.Required;
  j["latest_version"] = v.LatestVersion;
  j["current_version"] = v.CurrentVersion;
}

void to_json(base::OrderedJson& j, const SystemInfo& v) {
  j = base::OrderedJson::object();
  j["status"] = v.Status;
  j["version"] = v.Version;
  j["build_time"] = v.BuildTime;
  j["app_name"] = v.AppName;
  j["run_mode"] = v.RunMode;
  j["channel"] = v.Channel;
  j["gpu_vendor"] = v.GPUVendor;
  // The conversion goes through plain nlohmann::json, which sorts its keys, so inside "npu" they
  // come in alphabetical order.
  j["npu"] = base::OrderedJson(nlohmann::json(v.NPU));
}

// No work starts here; the preload waits for ServiceStartup. A null inference manager is accepted
// and is reported later by ready().
RuntimeService::RuntimeService(std::shared_ptr<manager::InferenceManager> inference,
                               std::shared_ptr<config::ConfigLoader> config_loader,
                               std::shared_ptr<event::EventManager> events, std::shared_ptr<logger::Logger> log,
                               std::function<void()> on_api_binding_changed,
                               std::function<void(const config::DownloadSettings&)> on_download_settings_changed,
                               RuntimeServiceOptions options)
    : inference_(std::move(inference)),
      config_loader_(std::move(config_loader)),
      events_(std::move(events)),
      logger_(std::move(log)),
      on_api_binding_changed_(std::move(on_api_binding_changed)),
      on_download_settings_changed_(std::move(on_download_settings_changed)),
      options_(std::move(options)) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  lifetime_ = ctx;
  end_lifetime_ = cancel;
}

// Cancels before joining, so that tasks watching the lifetime context can stop early. The join is
// needed because tasks hold a bare this and must end before the members are destroyed.
RuntimeService::~RuntimeService() {
  end_lifetime_();
  tasks_.Join();
}

// Takes the lock because ServiceStartup may be setting the logger at the same time. The returned
// shared pointer stays valid after the lock is released, and before startup the process logger
// fills in.
std::shared_ptr<logger::Logger> RuntimeService::log() const {
  std::lock_guard lock(logger_mu_);
  return logger_ ? logger_ : logger::ProcessLogger();
}

// Cancellation is looked at first, so a cancelled call says so even when the manager is missing
// too.
base::Status RuntimeService::ready(const base::Context& ctx) const {
  if (auto st = ctx.Err(); !st) return st;
  if (!inference_) return base::Err("inference manager not ready");
  return {};
}

// The name is tested last, after cancellation and the missing manager.
base::Status RuntimeService::readyForRuntime(const base::Context& ctx, const std::string& name) const {
  if (auto st = ready(ctx); !st) return st;
  if (name.empty()) return base::Err("runtime name is empty");
  return {};
}

// ---- Lifecycle and the bridge ----

base::Status RuntimeService::ServiceStartup(const base::Context&) {
  {
    std::lock_guard lock(logger_mu_);
    if (!logger_) logger_ = logger::ProcessLogger();
  }
  // Without an event bus there is no bridge, and the rest of the service works as before.
  if (events_) {
    // The bus may outlive the service; a bridge left behind drops events.
    std::weak_ptr<RuntimeService> weak = weak_from_this();
    // Locking the weak pointer keeps the service alive while one event is forwarded. A service not
    // owned by a shared_ptr has an empty weak pointer, and its events would be dropped.
    events_->SetPanelEventEmit([weak](const event::Event& e) {
      if (auto self = weak.lock()) self->forwardBrindellEvent(e);
    });
  }
  (void)tasks_.Spawn([this] { preloadLlamaCppGPUDevices(); });
  // Startup does not wait for the device preload, so its outcome is not part of this status.
  return {};
}

// Only the event bridge is taken down. Running tasks are left to the destructor, and calls made
// after the stop are still answered.
base::Status RuntimeService::ServiceShutdown(const base::Context&) {
  if (events_) events_->SetPanelEventEmit(nullptr);
  return {};
}

// Every bus event goes out under one panel event name, with the event itself in the payload.
// Without a panel_emit option it is dropped.
void RuntimeService::forwardBrindellEvent(const event::Event& e) {
  if (!options_.panel_emit) return;
  options_.panel_emit(std::string(event::kBrindellPanelEventName), event::PanelEventPayload(e));
}

// ---- Runtimes ----

base::Result<bool> RuntimeService::IsRuntimeInstalled(const base::Context& ctx, const std::string& name) {
  if (auto st = readyForRuntime(ctx, name); !st) return tl::unexpected(st.error());
  auto status = inference_->Runtimes().GetRuntimeInstallStatus(name);
  if (!status) return tl::unexpected(status.error());
  // Any other status, "uninstalled" for example, is false; a failed status lookup is an error and
  // not false.
  return *status == "installed";
}

base::Status RuntimeService::StartRuntimeInstall(const base::Context& ctx, const std::string& name) {
  if (auto st = readyForRuntime(ctx, name); !st) return st;
  // The install outlives the panel call that asked for it.
  return inference_->Runtimes().InstallRuntimeCtxWithProgress(base::Context(), name, "", true, nullptr);
}

// Passes a fresh context for the same reason as StartRuntimeInstall, so cancelling ctx does not
// stop the install once it is handed over; CancelRuntimeInstall is the call for that.
base::Status RuntimeService::StartRuntimeVariantInstall(const base::Context& ctx, const std::string& name,
                                                        const std::string& variant_id) {
  if (auto st = readyForRuntime(ctx, name); !st) return st;
  if (variant_id.empty()) return base::Err(base::Error("variant id is empty", std::string(base::kInvalidRequestCode)));
  return inference_->Runtimes().InstallRuntimeVariantCtxWithProgress(base::Context(), name, variant_id, true, nullptr);
}

base::Status RuntimeService::ClearRuntimeVariantPreference(const base::Context& ctx, const std::string& name) {
  if (auto st = readyForRuntime(ctx, name); !st) return st;
  return inference_->Runtimes().ClearRuntimeVariantPreference(name);
}

base::Status RuntimeService::SelectRuntimeVariant(const base::Context& ctx, const std::string& name,
                                                  const std::string& variant_id) {
  if (auto st = readyForRuntime(ctx, name); !st) return st;
  if (variant_id.empty()) return base::Err(base::Error("variant id is empty", std::string(base::kInvalidRequestCode)));
  return inference_->Runtimes().SelectRuntimeVariant(name, variant_id);
}

base::Status RuntimeService::CancelRuntimeInstall(const base::Context& ctx, const std::string& name) {
  if (auto st = readyForRuntime(ctx, name); !st) return st;
  // Whatever reason the manager gives for not cancelling is passed on as a conflict on the
  // caller's side.
  if (auto st = inference_->Runtimes().CancelInstallRuntime(name); !st)
    return base::Err(base::AsClientFault(st.error(), base::kRequestConflictCode));
  return base::Ok();
}

base::Result<RuntimeUpdateCheck> RuntimeService::CheckRuntimeUpdateRequired(const base::Context& ctx,
                                                                            const std::string& name) {
  if (auto st = readyForRuntime(ctx, name); !st) return tl::unexpected(st.error());
  auto check = inference_->Runtimes().CheckRuntimeUpdateRequired(name);
  if (!check) return tl::unexpected(check.error());
  return RuntimeUpdateCheck{check->required, check->latest_version, check->current_version};
}

// Takes no name, so only ready() applies.
base::Result<std::vector<brindell::runtime::RuntimeInfo>> RuntimeService::ListRuntimes(const base::Context& ctx) {
  if (auto st = ready(ctx); !st) return tl::unexpected(st.error());
  return inference_->ListAllRuntimes();
}

base::Status RuntimeService::UninstallRuntime(const base::Context& ctx, const std::string& name) {
  if (auto st = readyForRuntime(ctx, name); !st) return st;
  return inference_->Runtimes().UninstallRuntime(name);
}

// ---- Per-runtime settings ----

std::shared_ptr<brindell::runtime::Config> RuntimeService::llamaCppFallbackConfig(const std::string& name) {
  // Other runtimes have no fallback, and their callers then return the manager's own answer.
  if (base::TrimSpace(name) != kLlamaCpp || !inference_) return nullptr;
  // Held through the load as well, so that two first callers share one record. With two records,
  // values set in one would be missing when the other is saved.
  std::lock_guard lock(llama_cpp_config_mu_);
  if (llama_cpp_config_fallback_) return llama_cpp_config_fallback_;
  auto cfg = inference_->GetConfig();
  if (!cfg) return nullptr;
  const std::string runtimes_dir(base::TrimSpace(cfg->Storage.RuntimesDir));
  // A missing config or directory is not remembered, so a later call tries again.
  if (runtimes_dir.empty()) return nullptr;
  // With the runtimes directory /data/runtimes the file is /data/runtimes/llama.cpp/config.json.
  auto record = std::make_shared<brindell::runtime::Config>((fs::path(runtimes_dir) / kLlamaCpp / "config.json").string());
  // Must come before Load, so that the defaults are in place when the file cannot be read.
  brindell::runtime::RegisterDefaultConfigs(kLlamaCpp, *record);
  // A damaged or unreadable file leaves the defaults, which the panel can save over.
  (void)record->Load();
  llama_cpp_config_fallback_ = record;
  return record;
}

base::Result<base::OrderedJson> RuntimeService::GetRuntimeConfig(const base::Context& ctx, const std::string& name) {
  if (auto st = readyForRuntime(ctx, name); !st) return tl::unexpected(st.error());
  // The manager's record comes first. The fallback is asked only when that fails, and if there is
  // none the manager's error is returned.
  auto items = inference_->Runtimes().GetRuntimeConfigWithMeta(name);
  if (!items) {
    auto fallback = llamaCppFallbackConfig(name);
    if (!fallback) return tl::unexpected(items.error());
    items = fallback->GetAllWithMeta();
  }
  base::OrderedJson config = base::OrderedJson::object();
  for (const auto& [key, item] : *items) config[key] = item;
  return base::OrderedJson{{"config", std::move(config)}};
}

// Has no fallback: when the manager cannot describe the settings, its error is the answer, for
// llama.cpp too.
base::Result<base::OrderedJson> RuntimeService::GetRuntimeConfigMetas(const base::Context& ctx,
                                                                      const std::string& name) {
  if (auto st = readyForRuntime(ctx, name); !st) return tl::unexpected(st.error());
  auto metas = inference_->Runtimes().GetRuntimeConfigMetas(name);
  if (!metas) return tl::unexpected(metas.error());
  base::OrderedJson out = base::OrderedJson::object();
  for (const auto& [key, meta] : *metas) out[key] = meta;
  return base::OrderedJson{{"metas", std::move(out)}};
}

base::Status RuntimeService::SetRuntimeConfig(const base::Context& ctx, const std::string& name,
                                              const nlohmann::json& values) {
  if (auto st = readyForRuntime(ctx, name); !st) return st;
  // Null is let through and means no values: nothing is checked or set, but a live record is still
  // handed to the manager.
  if (!values.is_null() && !values.is_object())
    return base::Err(base::Error("runtime config values must be an object", std::string(base::kInvalidRequestCode)));
  std::shared_ptr<brindell::runtime::Config> record;
  bool fallback = false;
  auto live = inference_->Runtimes().GetRuntimeConfig(name);
  // The lookup can fail, succeed with a null record, or give a record. Only the last is used
  // directly; the first keeps its own error below, and the second becomes "runtime not found" when
  // there is no fallback.
  if (live && *live) {
    record = *live;
  } else {
    record = llamaCppFallbackConfig(name);
    if (!record) return live ? base::Err(base::AsClientFault(base::Error("runtime not found", "runtime_not_found"), base::kRequestNotFoundCode)) : tl::unexpected(live.error());
    fallback = true;
  }
  if (values.is_object()) {
    // Every key is checked before SetAll runs, so one bad entry refuses the whole request: a valid
    // key sent along with an unknown one is not stored.
    for (const auto& [key, value] : values.items()) {
      // A key the runtime does not describe would be stored and read by nothing.
      if (!record->GetMeta(key)) return base::Err(config::UnknownSettingError(key));
      // A value the key's type refuses is the caller's mistake too; the
      // runtime's sentence names the key.
      if (auto st = record->Validate(key, value); !st) {
        return base::Err(base::AsClientFault(base::Error(st.error().message(), std::string(kErrSettingWrongType))));
      }
    }
    record->SetAll(values);
  }
  // The fallback record belongs to this service, so there is nothing to hand to the manager. The
  // values stay in memory until SaveRuntimeConfig writes them.
  if (fallback && name == kLlamaCpp) return {};
  return inference_->Runtimes().SetRuntimeConfig(name, record);
}

// When the manager cannot save, llama.cpp's fallback record is written and its result replaces the
// manager's error. Other runtimes get the manager's error.
base::Status RuntimeService::SaveRuntimeConfig(const base::Context& ctx, const std::string& name) {
  if (auto st = readyForRuntime(ctx, name); !st) return st;
  auto st = inference_->Runtimes().SaveRuntimeConfig(name);
  if (st) return st;
  auto fallback = llamaCppFallbackConfig(name);
  if (!fallback) return st;
  return fallback->Save();
}

// Follows the same order as SaveRuntimeConfig. Here a failure to read the fallback file is
// reported, whereas the first load in llamaCppFallbackConfig ignores it.
base::Status RuntimeService::LoadRuntimeConfig(const base::Context& ctx, const std::string& name) {
  if (auto st = readyForRuntime(ctx, name); !st) return st;
  auto st = inference_->Runtimes().LoadRuntimeConfig(name);
  if (st) return st;
  auto fallback = llamaCppFallbackConfig(name);
  if (!fallback) return st;
  return fallback->Load();
}

// ---- System information, OpenRouter, endpoint ----

std::string npuModelCatalogKey(const utils::gpu::NPUInfo& npu) {
  // Only these three facts decide whether the catalog is refreshed. A present, unsupported NPU
  // with the vendor " Intel " gives "true|false|intel", so spacing and letter case do not count as
  // a change.
  return fmt::format("{}|{}|{}", npu.Present, npu.NPURuntimeSupported, base::ToLower(base::TrimSpace(npu.Vendor)));
}

void RuntimeService::syncNPUModelCatalog(const base::Context& ctx, const utils::gpu::NPUInfo& npu) {
  // While detection is running the facts may still change, so they are neither remembered nor
  // acted on.
  if (!inference_ || npu.Detecting) return;
  const std::string key = npuModelCatalogKey(npu);
  {
    // The key is stored before the refresh and the lock is released in between. A second call with
    // the same facts therefore returns at once, possibly before the first has finished refreshing,
    // and no caller waits on the lock for a slow listing.
    std::lock_guard lock(npu_catalog_mu_);
    if (key == last_npu_catalog_key_) return;
    last_npu_catalog_key_ = key;
  }
  // Listing the NPU runtime's models is costly: only a change of the facts pays for it.
  inference_->Catalog().refreshEntry(ctx, kNPURuntime, true);
}

// Not a pure read: new NPU facts make this call refresh the catalog before it answers, so it can
// take longer than usual.
base::Result<SystemInfo> RuntimeService::GetSystemInfo(const base::Context& ctx) {
  if (auto st = ready(ctx); !st) return tl::unexpected(st.error());
  SystemInfo info;
  // Without a detector the empty NPU record is used.
  info.NPU = options_.detect_npu ? options_.detect_npu() : utils::gpu::EmptyNPUInfo();
  syncNPUModelCatalog(ctx, info.NPU);
  info.Version = BRINDELL_VERSION;
  info.BuildTime = BRINDELL_BUILD_TIME;
  info.RunMode = config::BuildMode();
  info.Channel = BRINDELL_CHANNEL;
  info.GPUVendor = inference_->DetectVendor();
  return info;
}

// Checks only the context and the key store, so it works without an inference manager.
base::Result<config::OpenRouterSettings> RuntimeService::GetOpenRouterSettings(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  if (!options_.openrouter) return base::Err("OpenRouter key store not configured");
  config::OpenRouterSettings out;
  // The store fills out through the pointer, and it is returned only when the store reports
  // success.
  if (auto st = options_.openrouter->GetOpenRouterSettings(&out); !st) return tl::unexpected(st.error());
  return out;
}

// Answers with the settings as the store filled them in during the update, so the caller need not
// fetch them again.
base::Result<config::OpenRouterSettings> RuntimeService::UpdateOpenRouterSettings(const base::Context& ctx,
                                                                                 const std::string& api_key) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  if (!options_.openrouter) return base::Err("OpenRouter key store not configured");
  config::OpenRouterSettings out;
  if (auto st = options_.openrouter->UpdateOpenRouterAPIKey(api_key, &out); !st) return tl::unexpected(st.error());
  return out;
}

base::Result<base::OrderedJson> RuntimeService::GetEndpoint(const base::Context& ctx) {
  if (auto st = ready(ctx); !st) return tl::unexpected(st.error());
  std::int64_t port = 0;
  // When the callback is set, its answer is final: a 0 from it means not listening, and the
  // configured port is not consulted. Without the callback, the configured port counts as
  // listening.
  if (options_.api_listening_port) {
    port = options_.api_listening_port();
  } else if (auto cfg = inference_->GetConfig()) {
    port = cfg->API.Port;
  }
  // All three keys are present here too, so the panel can read the answer the same way in either
  // state.
  if (port <= 0) return base::OrderedJson{{"endpoint", ""}, {"port", 0}, {"listening", false}};
  return base::OrderedJson{
      {"endpoint", fmt::format("http://localhost:{}", port)}, {"port", port}, {"listening", true}};
}

// Sends the same object GetEndpoint returns, so a listener and a caller see the same fields. If
// GetEndpoint fails, for instance without a manager, nothing is published.
void RuntimeService::PublishAPIEndpoint() {
  if (!events_) return;
  auto answer = GetEndpoint(base::Context());
  if (!answer) return;
  // The ordered JSON is dumped and parsed again to become the plain nlohmann::json given to the
  // event.
  events_->Publish(event::Event{"", std::string(kEventAPIEndpointChanged), {}, nlohmann::json::parse(answer->dump())});
}

}  // namespace brindell::service::runtimesvc

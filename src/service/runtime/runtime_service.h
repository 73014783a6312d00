// RuntimeService: the web panel's front-end service for runtimes and the
// system: runtime installs, variants, updates and per-runtime settings,
// machine and build facts, the system configuration, the move of the models
// and runtimes folders, the GPUs llama.cpp can use and the OpenRouter key.
// While it is started it is also the bridge that forwards every event of the
// in-process bus to the panel as "brindell:event". The desktop start-up
// builds exactly one (in a shared_ptr) and registers it with the shell.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/sync/task_group.h"
#include "base/text/json.h"
#include "config/config.h"
#include "event/event.h"
#include "event/panel.h"
#include "runtime/contract/config.h"
#include "runtime/contract/types.h"
#include "utils/gpu/display.h"
#include "utils/gpu/npu.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace brindell::config {
class ConfigLoader;
class OpenRouterKeyStore;
struct OpenRouterSettings;
}  // namespace brindell::config
namespace brindell::logger {
class Logger;
}  // namespace brindell::logger
namespace brindell::manager {
class InferenceManager;
}  // namespace brindell::manager

// Not "runtime": every service refers to the runtime framework as runtime::.
namespace brindell::service::runtimesvc {

using BrindellPanelEvent = event::BrindellPanelEvent;

// Published on the bus each time the API server has (re)started, with
// GetEndpoint's answer as its data: the pages that show the address ask again.
inline constexpr std::string_view kEventAPIEndpointChanged = "api_endpoint_changed";

// The codes of a refused storage folder move, which the panel words; each is
// also an invalid request, as the caller chose the folder.
inline constexpr std::string_view kStorageRootEmptyCode = "storage_root_empty";
inline constexpr std::string_view kStorageRootRelativeCode = "storage_root_relative";
inline constexpr std::string_view kStorageRootNestedCode = "storage_root_nested";
inline constexpr std::string_view kStorageTargetNotDirCode = "storage_target_not_dir";
inline constexpr std::string_view kStorageTargetNotEmptyCode = "storage_target_not_empty";
// The codes of a move that could not be made or failed on the way, by the
// step that failed (unless a failure inside has a code of its own).
inline constexpr std::string_view kStorageMigrationBusyCode = "storage_migration_busy";
inline constexpr std::string_view kStorageTargetUnwritableCode = "storage_target_unwritable";
inline constexpr std::string_view kStorageSourceUnreadableCode = "storage_source_unreadable";
inline constexpr std::string_view kStorageNoRoomCode = "storage_no_room";
inline constexpr std::string_view kStorageStopModelsFailedCode = "storage_stop_models_failed";
inline constexpr std::string_view kStorageStopDownloadsFailedCode = "storage_stop_downloads_failed";
inline constexpr std::string_view kStorageMoveFailedCode = "storage_move_failed";
inline constexpr std::string_view kStorageConfigNotSavedCode = "storage_config_not_saved";

// The steps a move's events name by their "code" beside the message (a
// migrate_error event's "code" is its failure's); "done" and "total" count
// the files copied or the entries renamed.
inline constexpr std::string_view kMigrationStepStopping = "migration_stopping";
inline constexpr std::string_view kMigrationStepPreparing = "migration_preparing";
inline constexpr std::string_view kMigrationStepFiles = "migration_files";  // done, total
inline constexpr std::string_view kMigrationStepItems = "migration_items";  // done, total
inline constexpr std::string_view kMigrationStepDone = "migration_done";

// The code of a runtime setting whose value its type refuses ("config key
// threads must be a number"), answered as the caller's mistake.
inline constexpr std::string_view kErrSettingWrongType = "setting_wrong_type";

// The answer of CheckRuntimeUpdateRequired.
struct RuntimeUpdateCheck {
  bool Required = false;
  std::string LatestVersion;
  std::string CurrentVersion;
};
// {"required", "latest_version", "current_version"}.
void to_json(base::OrderedJson& j, const RuntimeUpdateCheck& v);

// Machine and build facts for the panel's about page.
struct SystemInfo {
  std::string Status = "ok";
  std::string Version;
  std::string BuildTime;
  std::string AppName = "Brindell";
  std::string RunMode;  // the build mode, "prod" or "dev"
  std::string Channel;
  std::string GPUVendor;  // "nvidia", "amd", "intel", "qualcomm" or "cpu"
  utils::gpu::NPUInfo NPU;
};
// {"status", "version", "build_time", "app_name", "run_mode", "channel", "gpu_vendor", "npu"}.
void to_json(base::OrderedJson& j, const SystemInfo& v);

// One GPU the llama.cpp runtime can run on.
struct LlamaCppGPUDevice {
  std::string ID;  // llama-server's id (Vulkan0, CUDA0, 0), or "windows:<n>" for an adapter
  std::string Name;
  std::string Vendor;
  std::uint64_t VRAMBytes = 0;
  std::string Source;  // "llama.cpp" or "windows"
  bool Available = false;  // confirmed by llama-server itself

  bool operator==(const LlamaCppGPUDevice&) const = default;
};
// {"id", "name", "vendor", "vram_bytes", "source", "available"}.
void to_json(base::OrderedJson& j, const LlamaCppGPUDevice& v);

struct LlamaCppGPUDeviceList {
  bool RuntimeInstalled = false;
  bool ConfirmedByRuntime = false;
  std::vector<LlamaCppGPUDevice> Devices;
  std::string Error;  // why llama-server's own list or the adapter probe was not used
};
// {"runtime_installed", "confirmed_by_runtime", "devices", "error" (left out when empty)}.
void to_json(base::OrderedJson& j, const LlamaCppGPUDeviceList& v);

// Hands one front-end event to the desktop application, which emits it to
// the web panel with the payload's keys in their order. The start-up's
// function drops the event while no application exists.
using PanelEmitFunc = std::function<void(const std::string& name, const base::OrderedJson& payload)>;

using DisplayAdapterProbe =
    std::function<base::Result<std::vector<utils::gpu::DisplayAdapter>>(const base::Context& ctx)>;

// What the owner of the work section kept of a change.
struct WorkSettingsSaved {
  config::WorkConfig work;              // the whole section in force
  std::vector<std::string> next_start;  // the fields that wait for the next start
};

// The work section's owner (the work agent), handed in at start-up: a patch's
// work part goes to it, and the configuration read back shows its section.
struct WorkSettingsOwner {
  // Reads patch (the "work" object as sent) over the section in force,
  // checks, saves and applies it; a refusal changes nothing.
  std::function<base::Result<WorkSettingsSaved>(const base::Context& ctx, const nlohmann::json& patch)> change;
  // The section in force; nothing when the owner holds none.
  std::function<std::optional<config::WorkConfig>()> current;
};

// Collaborators beside the ones every service gets; each has the real
// program's default but the hardware probes, which start-up hands in over
// the run's one Hardware.
struct RuntimeServiceOptions {
  // How "brindell:event" reaches the panel; empty: events are dropped.
  PanelEmitFunc panel_emit;
  // Where the OpenRouter key lives; empty: the OpenRouter calls fail.
  std::shared_ptr<config::OpenRouterKeyStore> openrouter;
  // The display adapters; empty: none.
  DisplayAdapterProbe probe_display_adapters;
  // The NPU facts; empty: no NPU.
  std::function<utils::gpu::NPUInfo()> detect_npu;
  // Whether two folders lie on one volume (a rename, not a copy);
  // empty: the file system's answer.
  std::function<base::Result<bool>(const std::string& a, const std::string& b)> same_volume;
  // Makes the compatibility junction at an old folder path; empty:
  // platform::CreateDirectoryJunction.
  std::function<base::Status(const std::string& link, const std::string& target)> create_link;
  // Bounds of the llama.cpp device list: the whole computation, and the
  // run of llama-server inside it.
  std::chrono::milliseconds gpu_list_timeout{std::chrono::seconds(12)};
  std::chrono::milliseconds gpu_runtime_list_timeout{std::chrono::seconds(8)};
  // Empty: the work section is patched in the file like the others.
  WorkSettingsOwner work_settings;
  // The port the API server listens on now, 0 while it listens nowhere (not
  // yet started, between a restart's stop and start, no free port). Empty:
  // no server is at hand, and the configured port is the one answered.
  std::function<int()> api_listening_port;
};

class RuntimeService : public std::enable_shared_from_this<RuntimeService> {
 public:
  // inference, config_loader, events and log may be null (log: the process
  // logger from ServiceStartup on). on_api_binding_changed restarts the API
  // server and returns at once; on_download_settings_changed applies new
  // download settings. Either may be empty.
  RuntimeService(std::shared_ptr<manager::InferenceManager> inference,
                 std::shared_ptr<config::ConfigLoader> config_loader, std::shared_ptr<event::EventManager> events,
                 std::shared_ptr<logger::Logger> log, std::function<void()> on_api_binding_changed,
                 std::function<void(const config::DownloadSettings&)> on_download_settings_changed,
                 RuntimeServiceOptions options = {});
  // Ends the device-list preload and waits for every background task.
  ~RuntimeService();
  RuntimeService(const RuntimeService&) = delete;
  RuntimeService& operator=(const RuntimeService&) = delete;

  // Every call below first fails with ctx's error when ctx has ended, then
  // (unless noted) with "inference manager not ready" without a manager and
  // "runtime name is empty" for an empty name. The manager's failures come
  // back unchanged.

  // True iff the runtime's install status is "installed".
  base::Result<bool> IsRuntimeInstalled(const base::Context& ctx, const std::string& name);
  // Starts the install in the background (not bound to ctx) and returns once it runs.
  base::Status StartRuntimeInstall(const base::Context& ctx, const std::string& name);
  base::Status StartRuntimeVariantInstall(const base::Context& ctx, const std::string& name,
                                          const std::string& variant_id);
  base::Status ClearRuntimeVariantPreference(const base::Context& ctx, const std::string& name);
  base::Status SelectRuntimeVariant(const base::Context& ctx, const std::string& name, const std::string& variant_id);
  // "runtime is not being installed" when no install of it runs.
  base::Status CancelRuntimeInstall(const base::Context& ctx, const std::string& name);
  base::Result<RuntimeUpdateCheck> CheckRuntimeUpdateRequired(const base::Context& ctx, const std::string& name);
  base::Result<std::vector<brindell::runtime::RuntimeInfo>> ListRuntimes(const base::Context& ctx);
  base::Status UninstallRuntime(const base::Context& ctx, const std::string& name);

  // {"config": key -> ConfigItem}; for "llama.cpp" without a runtime, the
  // settings file under the runtimes folder.
  base::Result<base::OrderedJson> GetRuntimeConfig(const base::Context& ctx, const std::string& name);
  // {"metas": key -> ConfigMeta}, from the runtime only.
  base::Result<base::OrderedJson> GetRuntimeConfigMetas(const base::Context& ctx, const std::string& name);
  // Checks every value against its description, then stores them all (or
  // none) in the live settings; nothing is written to disk.
  base::Status SetRuntimeConfig(const base::Context& ctx, const std::string& name, const nlohmann::json& values);
  // Writes, or re-reads, the runtime's settings file.
  base::Status SaveRuntimeConfig(const base::Context& ctx, const std::string& name);
  base::Status LoadRuntimeConfig(const base::Context& ctx, const std::string& name);

  // Build facts, the GPU vendor and the NPU; refreshes the NPU runtime's
  // models when the NPU facts changed since the last call.
  base::Result<SystemInfo> GetSystemInfo(const base::Context& ctx);
  // No manager needed; the key store's failures come back unchanged.
  base::Result<config::OpenRouterSettings> GetOpenRouterSettings(const base::Context& ctx);
  // Stores a non-blank key (trimmed) or removes the stored one, then answers the settings.
  base::Result<config::OpenRouterSettings> UpdateOpenRouterSettings(const base::Context& ctx,
                                                                   const std::string& api_key);
  // {"endpoint": "http://localhost:<port>", "port", "listening": true} with
  // the port the API server listens on now (a busy configured port gives
  // the run another one); {"endpoint": "", "port": 0, "listening": false}
  // while it listens nowhere.
  base::Result<base::OrderedJson> GetEndpoint(const base::Context& ctx);
  // Start-up calls it each time the API server has (re)started: publishes
  // kEventAPIEndpointChanged with GetEndpoint's answer.
  void PublishAPIEndpoint();

  // {"config": the live configuration}, its work section the owner's.
  base::Result<nlohmann::json> GetSystemConfig(const base::Context& ctx);
  // Applies the patch's changeable keys to the file's configuration, saves
  // it, makes it live and tells the download and API callbacks what
  // changed. Refused while the storage folders are being moved. With a work
  // section owner, the work part goes to it (after the rest of the patch
  // was checked) and the answer's "applies_at_next_start" lists the work
  // fields that wait for the next start.
  base::Result<nlohmann::json> UpdateSystemConfig(const base::Context& ctx, const nlohmann::json& patch);

  // Moves the models and runtimes folders to "models" and "runtimes" under
  // root, leaves a junction at each old path and saves the new folders;
  // undoes every move when a step fails. {"config": the configuration after}.
  // A root that is blank, relative, nested with the current folders, not a
  // folder or not empty is refused coded kStorage*Code.
  base::Result<nlohmann::json> MigrateDataDirectory(const base::Context& ctx, const std::string& root);

  // The GPUs llama.cpp can use, computed once per process; later calls get
  // the first answer. The text argument has no effect.
  base::Result<LlamaCppGPUDeviceList> ListLlamaCppGPUDevices(const base::Context& ctx, const std::string& unused = {});

  // The shell's start hook: installs the panel bridge on the bus and starts
  // the device-list preload. Never fails.
  base::Status ServiceStartup(const base::Context& ctx);
  // The shell's stop hook: removes the panel bridge.
  base::Status ServiceShutdown(const base::Context& ctx);

  // The bridge: one bus event to the panel as "brindell:event". Installed
  // as the bus's panel emitter; the panel never calls it.
  void forwardBrindellEvent(const event::Event& e);

 private:
  struct StorageMove;

  base::Status ready(const base::Context& ctx) const;
  base::Status readyForRuntime(const base::Context& ctx, const std::string& name) const;
  std::shared_ptr<logger::Logger> log() const;

  // The llama.cpp settings read from the runtimes folder when the manager
  // cannot give them; null for any other runtime or without a runtimes folder.
  std::shared_ptr<brindell::runtime::Config> llamaCppFallbackConfig(const std::string& name);
  void syncNPUModelCatalog(const base::Context& ctx, const utils::gpu::NPUInfo& npu);

  base::Result<nlohmann::json> migrateModelRuntimeStorage(const base::Context& ctx, const std::string& root);
  // fields: the event's "code" and counts.
  void publishMigration(const std::string& type, const std::string& id, const std::string& phase,
                        const std::string& target, std::int64_t progress, const std::string& message,
                        const std::string& error, const nlohmann::json& fields);
  base::Result<bool> sameVolume(const std::string& a, const std::string& b) const;
  base::Status createCompatibilityLink(const std::string& link, const std::string& target) const;

  void preloadLlamaCppGPUDevices();
  LlamaCppGPUDeviceList listLlamaCppGPUDevicesFresh(const base::Context& ctx, std::optional<base::Error>* err);
  base::Result<std::vector<LlamaCppGPUDevice>> listLlamaCppDevicesFromBinary(
      const base::Context& ctx, const std::string& executable, const std::string& install_path,
      const std::vector<utils::gpu::DisplayAdapter>& adapters);

  std::shared_ptr<manager::InferenceManager> inference_;
  std::shared_ptr<config::ConfigLoader> config_loader_;
  std::shared_ptr<event::EventManager> events_;
  std::shared_ptr<logger::Logger> logger_;
  std::function<void()> on_api_binding_changed_;
  std::function<void(const config::DownloadSettings&)> on_download_settings_changed_;
  RuntimeServiceOptions options_;

  // Held alone by a storage migration, shared by a configuration update.
  std::shared_mutex config_mu_;

  std::mutex npu_catalog_mu_;  // guards last_npu_catalog_key_
  std::string last_npu_catalog_key_;

  std::once_flag llama_cpp_gpu_devices_once_;
  LlamaCppGPUDeviceList llama_cpp_gpu_devices_;
  std::optional<base::Error> llama_cpp_gpu_devices_err_;

  std::mutex llama_cpp_config_mu_;  // guards llama_cpp_config_fallback_
  std::shared_ptr<brindell::runtime::Config> llama_cpp_config_fallback_;

  mutable std::mutex logger_mu_;  // guards logger_ once the service runs

  // Ends with the service: the preload and the computations below it.
  base::Context lifetime_;
  base::CancelFunc end_lifetime_;
  base::TaskGroup tasks_;  // the preload and the API restarts; joined first
};

// The two patterns of a device line of "llama-server --list-devices", and
// the device list they give: each id once (compared ignoring case), matched
// to an adapter by name, then vendor, then position.
std::vector<LlamaCppGPUDevice> parseLlamaCppListDevicesOutput(std::string_view output,
                                                              const std::vector<utils::gpu::DisplayAdapter>& adapters);
// The adapter a device line describes: the first whose name, else whose
// vendor, the text contains; else the one at position; else an empty one.
utils::gpu::DisplayAdapter bestAdapterForRuntimeDevice(std::string_view text, std::size_t position,
                                                       const std::vector<utils::gpu::DisplayAdapter>& adapters);
// One unconfirmed device per adapter: "windows:<n>", source "windows".
std::vector<LlamaCppGPUDevice> fallbackDisplayAdapterDevices(const std::vector<utils::gpu::DisplayAdapter>& adapters);

// "%t|%t|%s" of present, NPU runtime supported and the lower-cased vendor.
std::string npuModelCatalogKey(const utils::gpu::NPUInfo& npu);

}  // namespace brindell::service::runtimesvc

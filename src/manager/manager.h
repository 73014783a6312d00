// InferenceManager: the hub of local inference. It owns one runtime per
// engine kind for the life of the process, the cached model catalogue, the
// shared downloader and manifest loader, the hardware description used for
// scoring, and the background health watch of the installed runtimes. The
// HTTP API, the front-end services and the agents find models, engines and
// runtimes through it.
//
// Boot builds it with NewInferenceManager, hands it the event bus
// (SetEventManager) and calls Start once; shutdown calls Stop.
//
// This header is the façade: its methods and forward declarations only. The
// parts' types live in their own headers (catalogue and lookup: catalog.h,
// lookup.h; launch and start options: launch.h, contract/options.h; runtime
// operations: runtime_ops.h; storage migration: contract/lifecycle.h,
// storage.h; image weights: image_weights.h; agent model list:
// agui_sync.h; imported models: local_model.h; chat model restore:
// startup_state.h), so a unit includes the part it uses, and the state they
// share is ManagerContext (context.h), which only the manager's own files see.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "runtime/contract/runtime.h"

namespace brindell::base {
class TaskGroup;
class Time;
}  // namespace brindell::base
namespace brindell::downloader {
class HTTPDownloader;
}  // namespace brindell::downloader
namespace brindell::event {
class EventManager;
}  // namespace brindell::event
namespace brindell::logger {
class Logger;
}  // namespace brindell::logger
namespace brindell::manifest {
class Loader;
}  // namespace brindell::manifest
namespace brindell::runtime {
struct ModelStartOptions;
}  // namespace brindell::runtime
namespace brindell::manager::localmodel {
class Registry;
struct ProbeResult;
}  // namespace brindell::manager::localmodel
namespace brindell::manager::modelrecord {
struct LaunchConfig;
class LaunchConfigStore;
class RecordStore;
}  // namespace brindell::manager::modelrecord

namespace brindell::manager {

// What the façade's methods take and give, each declared in its part's header:
struct ManagerOptions;         // manager/contract/options.h
class SharedConfig;            // manager/contract/shared_config.h
class RuntimeModelCatalog;     // manager/catalog.h
struct EngineInfo;             // manager/lookup.h
struct TargetModelStatus;      // manager/lookup.h
struct RuntimeUpdateCheck;     // manager/runtime_ops.h
class StorageMigrationHold;    // manager/contract/lifecycle.h
struct StartupRestoreState;    // manager/startup_state.h
struct ChatModelRestoreOutcome;
struct ImportLocalModelRequest;  // manager/local_model.h
struct ImageWeightFileInfo;    // manager/image_weights.h
using ImageCustomModelInfo = ImageWeightFileInfo;
using ImageLoraInfo = ImageWeightFileInfo;
enum class ImportSourceCaller;

// The parts' own state (manager/context.h and each part's header).
struct ManagerContext;
struct ImportedModels;
struct LookupState;
struct RuntimeInstalls;
struct LaunchState;

class InferenceManager : public std::enable_shared_from_this<InferenceManager> {
 public:
  // Prefer NewInferenceManager. config and log may be null.
  InferenceManager(std::shared_ptr<SharedConfig> config, std::shared_ptr<logger::Logger> log, ManagerOptions options);
  // Ends the health watch and waits for every background task.
  ~InferenceManager();
  InferenceManager(const InferenceManager&) = delete;
  InferenceManager& operator=(const InferenceManager&) = delete;

  // ---- Core ----
  // Stores the bus and hands every registered runtime its progress sink.
  void SetEventManager(std::shared_ptr<event::EventManager> bus);
  const manifest::Loader& ManifestLoader() const;
  // Registers the runtimes, starts the enabled and installed ones, starts the
  // health watch and returns after the catalogue warm-up. Never fails; a
  // second call does nothing.
  base::Status Start(const base::Context& ctx);
  // Ends the health watch and stops every runtime. Never fails.
  base::Status Stop(const base::Context& ctx);
  // After a model install or uninstall: asks each registered, enabled engine
  // of the model to rescan its models.
  void refreshAllSupportedRuntimes(const runtime::ModelInfo& model);
  // One health pass over the enabled, installed runtimes.
  void checkAllRuntimesHealth();

  // The launch history and saved launch settings; either may stay unset,
  // and the launches then keep none.
  void SetRecordStore(std::shared_ptr<modelrecord::RecordStore> store);
  void SetLaunchConfigStore(std::shared_ptr<modelrecord::LaunchConfigStore> store);

  // ---- Launch ----
  // Brings the model to the running state and describes the instance: picks
  // the engine and options (saved settings first when options is null or
  // holds no typed options), installs or updates the runtime, starts it on a
  // free port, publishes the state and keeps the launch history. A running
  // instance is reused. Launches of one model at a time share one start:
  // a second launch waits for the first and gets its result. options may
  // be null; its AutoUpdateRuntime is set.
  base::Result<runtime::ModelRuntimeInfo> LaunchModel(const base::Context& ctx, const std::string& name,
                                                      runtime::ModelStartOptions* options = nullptr);
  // The runtime preparation of a launch alone: installs, adds or updates the
  // runtime (or the llama.cpp variant) the model will start on.
  base::Status EnsureRuntimeReadyForModelStart(const base::Context& ctx, const std::string& model_name,
                                               const runtime::Name& runtime_name, const std::string& variant_id,
                                               runtime::InstallCallback observer);
  base::Status installRuntimeForModelStart(const base::Context& ctx, const runtime::Name& runtime_name,
                                           const std::string& model_name, const std::string& variant,
                                           bool variant_aware, runtime::InstallCallback observer);

  // ---- Start options ----
  // Options from the saved settings when they still fit, else the defaults;
  // the second value says which ("launch_config" or "default").
  base::Result<std::pair<runtime::ModelStartOptions, std::string>> resolveAutomaticStartOptions(
      const std::string& name, const std::string& engine, const runtime::ModelStartOptions* caller,
      const runtime::ModelInfo& model);
  // The engine of the saved settings when they fit and it can start the model; "" otherwise.
  std::string latestCompatibleSuccessfulEngine(const std::string& name, const runtime::ModelStartOptions* caller,
                                               const runtime::ModelInfo& model);
  std::optional<modelrecord::LaunchConfig> launchConfigForModel(const std::string& name);
  bool launchConfigCompatible(const std::optional<modelrecord::LaunchConfig>& cfg, const std::string& engine,
                              const runtime::ModelStartOptions* caller, const runtime::ModelInfo& model);
  base::Result<runtime::ModelStartOptions> startOptionsFromLaunchConfig(
      const std::string& engine, const runtime::ModelStartOptions* caller,
      const std::optional<modelrecord::LaunchConfig>& cfg, const runtime::ModelInfo& model);
  base::Result<runtime::ModelStartOptions> defaultStartOptionsForModel(const std::string& name,
                                                                       const std::string& engine,
                                                                       const runtime::ModelStartOptions* caller,
                                                                       const runtime::ModelInfo& model);
  base::Result<std::shared_ptr<runtime::Runtime>> runtimeForStartEngine(const std::string& engine,
                                                                        const runtime::ModelInfo& model);
  // Appends one attempt to the launch history (no-op without a store).
  void recordModelLaunch(const std::string& engine, const base::Json& table, int port,
                         const std::optional<base::Error>& launch_error, const runtime::ModelInfo& model);
  // Saves the settings of a successful launch (no-op without a store).
  void saveLaunchConfig(const std::string& engine, const base::Json& table, const runtime::ModelInfo& model);

  // ---- Status and stop ----
  // "running" or "stopped" from the catalogue; "stopped" for an unknown name.
  std::string GetRunningModelStatus(const std::string& name);
  // The running instance, else the last known run state; "model [name] is
  // not running" when no runtime knows the model.
  base::Result<runtime::ModelRuntimeInfo> GetModelRuntimeInfo(const std::string& name);
  base::Result<TargetModelStatus> GetTargetRuntimeModelStatus(const base::Context& ctx, const std::string& name);
  // The engine's own answer: its running instance of the model, if any.
  std::optional<runtime::ModelRuntimeInfo> runningModelInfoFromRuntime(const base::Context& ctx,
                                                                       const std::string& engine,
                                                                       const std::string& name);
  base::Status StopModel(const std::string& name);
  // Stops every running model; one error joining the failures, one per line.
  base::Status StopAllRunningModels(const base::Context& ctx);
  // Stops the model when it runs, then removes it through its first engine.
  base::Status UninstallModel(const std::string& name);
  // Cancels the runtime install this model started, then its download.
  base::Status CancelInstallModel(const std::string& name);

  // ---- Model install, uninstall and storage migration ----
  // Installs the model in the background through the first enabled,
  // registered engine it names (else the first registered one), installing
  // or updating that runtime first. Only refusals come back; the outcome is
  // published ("model_downloaded", "model_installed", "model_error").
  base::Status InstallModel(const std::string& name);
  // The model install operation over rt; with async it runs as a background
  // task and only a preparation error is returned.
  base::Status InstallModelOperation(const base::Context& ctx, std::shared_ptr<runtime::Runtime> rt,
                                     const runtime::ModelInfo& model, bool async);
  // Removes the model through rt on the caller's thread, publishes the
  // outcome and, on success, takes it out of the agent model list.
  base::Status UninstallModelOperation(const base::Context& ctx, std::shared_ptr<runtime::Runtime> rt,
                                       const runtime::ModelInfo& model);
  // Marks a storage migration as running until the hold is dropped: model
  // launches, model installs and runtime installs are refused meanwhile
  // with kStorageMigrationInProgress. Fails with that text while another
  // migration holds the mark.
  base::Result<StorageMigrationHold> BeginStorageMigration();
  bool IsStorageMigrating() const;
  // Fails with both byte counts when the volume of target has less room
  // than the tree under source holds.
  base::Status EnsureMigrationCapacity(const std::string& source, const std::string& target);
  base::Status CancelAllDownloads();

  // ---- Agent model list ----
  // Mirrors the installed chat models into the agent model list, pointing
  // every entry at this program's own API (configured port, else 8080).
  void SyncAGUILocalModels();
  // The same with the API's real address ("http://host:port", "/v1" added).
  void SyncAGUILocalModelsWithEndpoint(const std::string& endpoint);
  // Refreshes the enabled runtimes' catalogue entries, then syncs, never
  // replacing existing entries with an empty set.
  void RefreshAGUILocalModelsOnMiss(const base::Context& ctx);
  void RefreshAGUILocalModels(const base::Context& ctx);
  // Adds or replaces the one entry of a chat model (its install status is not checked).
  void SyncSingleAGUILocalModel(const runtime::ModelInfo& model);
  void RemoveSingleAGUILocalModel(const std::string& name);

  // ---- Chat model restore ----
  // Remembers the user's chat model (trimmed; empty clears it).
  base::Status SetCurrentChatModel(const std::string& name);
  // Records whether the current chat model runs now, for the next start.
  base::Status SnapshotMainChatModelBeforeShutdown(const base::Context& ctx);
  // Launches the chat model that ran at the last shutdown, without options.
  ChatModelRestoreOutcome RestoreLastActiveChatModel(const base::Context& ctx);
  base::Result<StartupRestoreState> GetStartupRestoreState();

  // ---- Registry ----
  // Builds one runtime per kind in the fixed kind order; a kind that cannot
  // be built is logged and skipped.
  base::Status registerDefaultRuntimes();
  // Adds or replaces the runtime under the Type its info reports.
  void RegisterRuntime(std::shared_ptr<runtime::Runtime> rt);
  // "runtime not found" when absent.
  base::Result<std::shared_ptr<runtime::Runtime>> GetRuntime(const runtime::Name& name) const;
  // The enabled runtimes whose manifest fits their platform, by Type.
  base::Result<std::vector<runtime::RuntimeInfo>> ListAllRuntimes();
  // Re-wires the image progress sink of every registered runtime to the bus.
  void configureRuntimeEventSinks();
  // (name, runtime) pairs sorted by name, copied under the table's lock.
  std::vector<std::pair<runtime::Name, std::shared_ptr<runtime::Runtime>>> runtimePairs() const;
  std::vector<runtime::Name> sortedRuntimeNames() const;

  // ---- Runtime operations ----
  base::Status InstallRuntime(const runtime::Name& name, const std::string& source, bool background);
  base::Status InstallRuntimeCtx(const base::Context& ctx, const runtime::Name& name, const std::string& source,
                                 bool background);
  // Preparation refusals ("runtime is already being installed", "runtime is
  // already installed") come back at once; with background the install then
  // runs as its own task and the outcome is only published.
  base::Status InstallRuntimeCtxWithProgress(const base::Context& ctx, const runtime::Name& name,
                                             const std::string& source, bool background,
                                             runtime::InstallCallback observer);
  base::Status InstallRuntimeVariant(const runtime::Name& name, const std::string& variant_id, bool background);
  base::Status InstallRuntimeVariantCtx(const base::Context& ctx, const runtime::Name& name,
                                        const std::string& variant_id, bool background);
  base::Status InstallRuntimeVariantCtxWithProgress(const base::Context& ctx, const runtime::Name& name,
                                                    const std::string& variant_id, bool background,
                                                    runtime::InstallCallback observer);
  base::Status ClearRuntimeVariantPreference(const runtime::Name& name);
  base::Status SelectRuntimeVariant(const runtime::Name& name, const std::string& variant_id);
  // "runtime is not being installed" when no install of it is registered.
  base::Status CancelInstallRuntime(const runtime::Name& name);
  // Cancels a running install, stops the runtime, uninstalls it, publishes
  // the outcome and reloads its catalogue entry on success.
  base::Status UninstallRuntime(const runtime::Name& name);
  base::Result<RuntimeUpdateCheck> CheckRuntimeUpdateRequired(const runtime::Name& name);
  base::Result<RuntimeUpdateCheck> CheckRuntimeVariantUpdateRequired(const runtime::Name& name,
                                                                     const std::string& variant_id);
  base::Status UpdateRuntime(const runtime::Name&) { return {}; }
  base::Result<runtime::RuntimeInfo> GetRuntimeFullInfo(const runtime::Name& name);
  base::Status CheckRuntimeHealth(runtime::Runtime& rt) { return rt.CheckHealth(); }
  base::Result<std::string> GetRuntimeInstallStatus(const runtime::Name& name);
  base::Result<base::Time> GetRuntimeInstallTime(const runtime::Name& name);
  bool IsRuntimeInstalling(const runtime::Name& name) const;
  // (variant id, active) of the runtime's registered install.
  std::pair<std::string, bool> ActiveRuntimeInstall(const runtime::Name& name) const;
  // The runtime whose registered install was asked for by that model.
  std::optional<runtime::Name> ActiveRuntimeInstallForModel(const std::string& model_name) const;

  // ---- Settings ----
  // The current shared configuration; null when the manager has none.
  std::shared_ptr<const config::Config> GetConfig() const;
  // Makes next the shared configuration and moves the runtimes to changed
  // models or runtimes folders.
  void ReplaceGlobalConfig(const config::Config& next);
  // "pipeline" or "hybrid".
  std::string MinerUDefaultParseMode() const;
  void ApplyDownloadSettings(const config::DownloadSettings& settings);
  base::Result<std::shared_ptr<runtime::Config>> GetRuntimeConfig(const runtime::Name& name);
  base::Result<std::map<std::string, runtime::ConfigItem>> GetRuntimeConfigWithMeta(const runtime::Name& name);
  base::Result<std::map<std::string, runtime::ConfigMeta>> GetRuntimeConfigMetas(const runtime::Name& name);
  base::Status SetRuntimeConfig(const runtime::Name& name, std::shared_ptr<runtime::Config> cfg);
  base::Status SaveRuntimeConfig(const runtime::Name& name);
  base::Status LoadRuntimeConfig(const runtime::Name& name);
  void refreshRuntimeStorageConfig(const config::StorageConfig& old_storage, const config::StorageConfig& new_storage);

  // ---- Lookup ----
  // The model's record by name or alias; an installed record of one of its
  // own engines wins. "can't find model [name]" when nothing knows it.
  base::Result<runtime::ModelInfo> GetModelInfo(const std::string& name);
  base::Result<std::vector<EngineInfo>> GetModelSupportedEngines(const std::string& name);
  base::Result<std::vector<EngineInfo>> GetModelSupportedEnginesForCapability(const std::string& name,
                                                                             const std::string& capability);
  // The registered runtime names in lookup order and how many of the first
  // are the engines the model's manifest names for this machine.
  std::pair<std::vector<runtime::Name>, std::size_t> runtimeNamesForModelLookup(const std::string& name);
  // The engine a launch uses when nothing names one.
  base::Result<std::string> pickFirstEnabledInferenceEngine(const runtime::ModelInfo& model);
  std::vector<std::string> inferenceEngineResolutionOrderForCapability(const std::string& capability,
                                                                       const runtime::ModelInfo& model);
  // Drops the name and alias index of the model manifests, so that the next
  // lookup reads them again (after a manifest was written or removed).
  void InvalidateModelManifests();

  // ---- Listing ----
  base::Result<std::vector<runtime::ModelInfo>> ListModels(const runtime::ModelFilter& filter);
  std::vector<std::string> ListModelAuthors();
  void populateModelHardwareScore(runtime::ModelInfo* model);

  // ---- Catalogue ----
  void RefreshRuntimeModelCatalog(const base::Context& ctx, const runtime::Name& name);
  RuntimeModelCatalog& Catalog();

  // ---- Imported models ----
  // Registers a GGUF file that stays where it is, or an OpenAI-compatible
  // endpoint whose key goes to the credential store, and returns the model
  // as the lookup gives it. A failed import leaves nothing behind.
  base::Result<runtime::ModelInfo> ImportLocalModel(const ImportLocalModelRequest& req);
  // Forgets an imported model (stopping it first when it runs), whatever
  // letter case name uses; its files are never touched.
  base::Status RemoveImportedLocalModel(const std::string& name);
  bool IsImportedModel(const std::string& name);
  // The GGUF probe, for the import form.
  base::Result<localmodel::ProbeResult> ProbeLocalModel(const std::string& path);
  // Rebuilds every imported model from the registry and the saved manifests
  // and hands them to the llama.cpp and openai-compatible runtimes (or,
  // before those exist, straight to the catalogue).
  void refreshImportedRuntimeModels();
  // The registry of imported GGUF files; null when it did not load or there
  // is no configuration.
  const std::shared_ptr<localmodel::Registry>& LocalModels() const;

  // ---- Custom diffusion models and LoRAs (sd-cpp text-to-image models) ----
  // The family's files under the model's install folder, sorted by Path;
  // the folder is created when missing.
  base::Result<std::vector<ImageCustomModelInfo>> ListImageCustomModels(const std::string& name);
  // Copies the file at source_path into the folder under a free name
  // (base_1.ext, ... when taken). Refused for remote callers and for links.
  base::Result<ImageCustomModelInfo> ImportImageCustomModel(const std::string& name, const std::string& source_path,
                                                            ImportSourceCaller caller);
  // Removes one file named relative to the folder; a selection of it goes too.
  base::Status DeleteImageCustomModel(const std::string& name, const std::string& rel_path);
  // The folder path; not created.
  base::Result<std::string> ImageCustomModelDir(const std::string& name);
  // The absolute path of an existing allowed file inside the folder.
  base::Result<std::string> ResolveImageCustomModelPath(const std::string& name, const std::string& rel_path);
  // The selected file's relative path, "" when none; a stale selection is dropped.
  base::Result<std::string> GetImageCustomModelSelection(const std::string& name);
  // Selects an existing file; "" clears the selection.
  base::Status SetImageCustomModelSelection(const std::string& name, const std::string& rel_path);
  base::Result<std::vector<ImageLoraInfo>> ListImageLoras(const std::string& name);
  base::Result<ImageLoraInfo> ImportImageLora(const std::string& name, const std::string& source_path,
                                              ImportSourceCaller caller);
  base::Status DeleteImageLora(const std::string& name, const std::string& rel_path);
  base::Result<std::string> ImageLoraDir(const std::string& name);

  // Collaborators (may be null).
  std::shared_ptr<event::EventManager> EventBus() const;
  const std::shared_ptr<logger::Logger>& Log() const;
  const std::shared_ptr<downloader::HTTPDownloader>& Downloader() const;
  // The vendor the probe reports now.
  std::string DetectVendor() const;
  // Background work the manager owns (catalogue refreshes, installs).
  base::TaskGroup& Tasks();

  // ---- Start support for the front-end services (start_support.cpp) ----
  // llama.cpp chat options suited to this machine for a chat model. Fails
  // for a model that is not "text-generation" or "multimodal" ("model type
  // does not support chat hardware adaptation: <type>"); null without error
  // for any engine but "llama.cpp"; "inference engine not registered:
  // <engine>" when that runtime is missing; else the runtime's answer (null
  // when the runtime offers no suggestions). current (may be null) is the
  // caller's option map; it is not changed.
  base::Result<base::Json> SuggestHardwareAdaptedChatOptions(const base::Context& ctx, const std::string& model_name,
                                                             const std::string& engine, const std::string& variant,
                                                             int context_size, const std::string& main_gguf,
                                                             const std::string& mmproj, const std::string& cache_type_k,
                                                             const std::string& cache_type_v,
                                                             const base::Json* current);

 private:
  // The shared state of the parts (manager/context.h).
  std::unique_ptr<ManagerContext> ctx_;
  std::unique_ptr<LaunchState> launch_;  // manager/launch.h
  std::unique_ptr<RuntimeInstalls> runtime_ops_;  // manager/runtime_ops.h
  std::unique_ptr<LookupState> lookup_;  // manager/lookup.h
  std::unique_ptr<ImportedModels> imported_;  // manager/local_model.h
};

std::shared_ptr<InferenceManager> NewInferenceManager(std::shared_ptr<SharedConfig> config,
                                                      std::shared_ptr<logger::Logger> log);
std::shared_ptr<InferenceManager> NewInferenceManager(std::shared_ptr<SharedConfig> config,
                                                      std::shared_ptr<logger::Logger> log, ManagerOptions options);

// The sixteen runtime kinds in the order the manager creates them.
const std::vector<runtime::Name>& DefaultRuntimeKindOrder();

// Whether two configured folders name the same folder: trimmed, both empty,
// or both non-empty and equal after lexical cleaning.
bool sameConfigPath(std::string_view a, std::string_view b);

}  // namespace brindell::manager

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
// This header is the façade: the core (registry, health, settings, status
// and stop, model install) and the accessors of the parts, each a class of its
// own with its own state and lock: ModelLauncher (launch.h), ModelLookup
// (lookup.h), RuntimeOperations (runtime_ops.h), ImageCustomModels
// (image_weights.h), ImportedModelStore (local_model.h), AgentModelList
// (agui_sync.h), StorageMigration (storage.h) and ChatModelRestore
// (startup_state.h). A caller includes the part it uses; the state the parts
// share is ManagerContext (context.h), which only the manager's own files see.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "runtime/contract/runtime.h"

namespace brindell::downloader {
class HTTPDownloader;
}  // namespace brindell::downloader
namespace brindell::event {
class EventManager;
}  // namespace brindell::event
namespace brindell::logger {
class Logger;
}  // namespace brindell::logger
namespace brindell::runtime {
struct ModelStartOptions;
}  // namespace brindell::runtime

namespace brindell::manager {

// What the façade's methods take and give, each declared in its part's header:
struct ManagerOptions;         // manager/contract/options.h
class SharedConfig;            // manager/contract/shared_config.h
class RuntimeModelCatalog;     // manager/catalog.h
struct TargetModelStatus;      // manager/lookup.h

// The parts the manager hands out, each in its own header.
class ModelLauncher;       // manager/launch.h
class ModelLookup;         // manager/lookup.h
class RuntimeOperations;   // manager/runtime_ops.h
class ImageCustomModels;   // manager/image_weights.h
class ImportedModelStore;  // manager/local_model.h
class AgentModelList;      // manager/agui_sync.h
class StorageMigration;    // manager/storage.h
class ChatModelRestore;    // manager/startup_state.h

// The shared state of the parts (manager/context.h) and the parts themselves.
struct ManagerContext;
struct ManagerParts;

// Copying is ruled out by the owned state.
class InferenceManager : public std::enable_shared_from_this<InferenceManager> {
 public:
  // Prefer NewInferenceManager. config and log may be null.
  InferenceManager(std::shared_ptr<SharedConfig> config, std::shared_ptr<logger::Logger> log, ManagerOptions options);
  // Ends the health watch and waits for every background task.
  ~InferenceManager();

  // ---- Core ----
  // Stores the bus and hands every registered runtime its progress sink.
  void SetEventManager(std::shared_ptr<event::EventManager> bus);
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

  // ---- Parts ----
  // Model launch, start options, the launch history and saved launch settings.
  ModelLauncher& Launcher();
  // Finding models and their engines, the listings and the manifests.
  ModelLookup& Lookup();
  // Installs, updates, variants and removals of runtimes, and their settings.
  RuntimeOperations& Runtimes();
  // The custom diffusion models and LoRAs of sd-cpp text-to-image models.
  ImageCustomModels& ImageModels();
  // GGUF files and OpenAI-compatible endpoints imported by the user.
  ImportedModelStore& Imported();
  // The installed chat models mirrored into the agent model list.
  AgentModelList& AgentModels();
  // The storage migration mark and its capacity check.
  StorageMigration& Storage();
  // The chat model brought back after a restart.
  ChatModelRestore& ChatRestore();
  // The cached runtime model lists.
  RuntimeModelCatalog& Catalog();

  // Called from very many places, so kept here: Lookup().GetModelInfo and
  // Launcher().LaunchModel.
  base::Result<runtime::ModelInfo> GetModelInfo(const std::string& name);
  base::Result<runtime::ModelRuntimeInfo> LaunchModel(const base::Context& ctx, const std::string& name,
                                                      runtime::ModelStartOptions* options = nullptr);

  // ---- Status and stop ----
  // "running" or "stopped" from the catalogue; "stopped" for an unknown name.
  std::string GetRunningModelStatus(const std::string& name);
  // The running instance, else the last known run state; "model [name] is
  // not running" when no runtime knows the model.
  base::Result<runtime::ModelRuntimeInfo> GetModelRuntimeInfo(const std::string& name);
  base::Result<TargetModelStatus> GetTargetRuntimeModelStatus(const base::Context& ctx, const std::string& name);
  base::Status StopModel(const std::string& name);
  // Stops every running model; one error joining the failures, one per line.
  base::Status StopAllRunningModels(const base::Context& ctx);
  // Stops the model when it runs, then removes it through its first engine.
  base::Status UninstallModel(const std::string& name);
  // Cancels the runtime install this model started, then its download.
  base::Status CancelInstallModel(const std::string& name);

  // ---- Model install ----
  // Installs the model in the background through the first enabled,
  // registered engine it names (else the first registered one), installing
  // or updating that runtime first. Only refusals come back; the outcome is
  // published ("model_downloaded", "model_installed", "model_error").
  base::Status InstallModel(const std::string& name);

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
  // The registered names, sorted.
  std::vector<runtime::Name> sortedRuntimeNames() const;

  // ---- Settings ----
  // The current shared configuration; null when the manager has none.
  std::shared_ptr<const config::Config> GetConfig() const;
  // Makes next the shared configuration and moves the runtimes to changed
  // models or runtimes folders.
  void ReplaceGlobalConfig(const config::Config& next);
  // "pipeline" or "hybrid".
  std::string MinerUDefaultParseMode() const;
  void ApplyDownloadSettings(const config::DownloadSettings& settings);

  // Collaborators (may be null).
  const std::shared_ptr<logger::Logger>& Log() const;
  const std::shared_ptr<downloader::HTTPDownloader>& Downloader() const;
  // The vendor the probe reports now.
  std::string DetectVendor() const;

 private:
  std::unique_ptr<ManagerContext> ctx_;  // manager/context.h
  std::unique_ptr<ManagerParts> parts_;  // built over ctx_, so declared after it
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

// The contract every inference engine kind implements, and its constructor.
// The inference manager reaches runtimes only through Runtime, through the
// optional roles below (tested for with dynamic_cast) and through the
// capability contracts. BaseRuntime answers every operation a kind does not
// override, so a kind implements only what it does differently.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "config/config.h"
#include "runtime/contract/config.h"
#include "runtime/contract/deps.h"
#include "runtime/contract/types.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace brindell::downloader {
class HTTPDownloader;
class DownloadSourceSelector;
}  // namespace brindell::downloader

namespace brindell::logger {
class Logger;
}  // namespace brindell::logger

namespace brindell::runtime {

// Reports one install step; called on the installing task or its one progress task.
using InstallCallback = std::function<void(InstallState)>;
// Reports one step of a model start while the inference manager prepares it.
using ModelStartProgressCallback = std::function<void(ModelStartProgress)>;
// Model download progress: whole-batch percent (0..100) and bytes per second.
using ModelDownloadProgressFunc = std::function<void(double percent, double speed)>;

// Byte counts of a model download batch; no JSON form.
struct ModelDownloadProgress {
  std::int64_t DownloadedBytes = 0;
  std::int64_t TotalBytes = 0;
  double Speed = 0;  // bytes per second
};
using ModelDownloadProgressCallback = std::function<void(const ModelDownloadProgress&)>;

// A child of ctx carrying callback; ctx itself when callback is empty.
base::Context WithModelDownloadProgressCallback(const base::Context& ctx, ModelDownloadProgressCallback callback);
// The callback WithModelDownloadProgressCallback placed in ctx or an ancestor, or nullptr.
const ModelDownloadProgressCallback* ModelDownloadProgressCallbackFrom(const base::Context& ctx);

class Runtime {
 public:
  virtual ~Runtime() = default;

  // After the package archive was downloaded and verified: true when the kind
  // took the archive over and the base must not extract it.
  virtual base::Result<bool> AfterDownload(const base::Context& ctx, const std::string& archive_path,
                                           InstallCallback callback) = 0;
  // Extra set-up once an install is confirmed; an error leaves the status "installed".
  virtual base::Status AfterInstall(const base::Context& ctx, InstallCallback callback) = 0;
  virtual base::Status AfterInstallModel(const base::Context& ctx, const manifest::ModelManifest& model) = 0;
  virtual base::Status AfterMigrate(const base::Context& ctx, const std::string& old_dir,
                                    const std::string& new_dir) = 0;
  virtual base::Status AfterMigrateModel(const base::Context& ctx, const std::string& old_dir,
                                         const std::string& new_dir) = 0;
  virtual base::Status AfterUnInstallModel(const base::Context& ctx, const ModelInfo& model) = 0;
  // Called right after Uninstall with its outcome; the caller returns this
  // error only when Uninstall itself succeeded (see CombineUninstallErrors).
  virtual base::Status AfterUninstall(const base::Context& ctx, const base::Status& uninstall_result) = 0;
  // May refuse an install; its error ends the install with no state reported.
  virtual base::Status BeforeInstall(const base::Context& ctx) = 0;
  virtual base::Status BeforeInstallModel(const base::Context& ctx, const manifest::ModelManifest& model) = 0;
  virtual base::Status BeforeMigrate(const base::Context& ctx, const std::string& old_dir,
                                     const std::string& new_dir) = 0;
  virtual base::Status BeforeMigrateModel(const base::Context& ctx, const std::string& old_dir,
                                          const std::string& new_dir) = 0;
  // Its error stops the model uninstall.
  virtual base::Status BeforeUnInstallModel(const base::Context& ctx, const ModelInfo& model) = 0;
  // Its error stops the runtime uninstall.
  virtual base::Status BeforeUninstall(const base::Context& ctx) = 0;
  virtual base::Status CancelModelDownload(const base::Context& ctx, const std::string& model_name) = 0;
  // Ok when every running child is healthy, else a RuntimeHealthError naming
  // the failed models; an error carrying kRuntimeStartingCode (its text says
  // "正在启动中") means "still starting".
  virtual base::Status CheckHealth() = 0;
  // The runtime's settings object (shared, not a copy).
  virtual std::shared_ptr<Config> GetConfig() = 0;
  virtual std::map<std::string, ConfigMeta> GetConfigMetas() = 0;
  virtual std::map<std::string, ConfigItem> GetConfigWithMeta() = 0;
  // A consistent snapshot; Type is the kind's Name, the inference manager's key.
  virtual RuntimeInfo GetInfo() = 0;
  // A model this runtime knows by name or alias; an error when it does not.
  virtual base::Result<ModelInfo> GetModelInfo(const std::string& name) = 0;
  virtual base::Status Install(const base::Context& ctx, InstallCallback callback) = 0;
  virtual base::Status InstallModel(const base::Context& ctx, const manifest::ModelManifest& model,
                                    ModelDownloadProgressFunc progress) = 0;
  // Whether this kind can run on this machine.
  virtual bool IsEnabled() = 0;
  virtual bool IsOccupied() = 0;
  virtual base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx, const ModelFilter& filter) = 0;
  virtual base::Status LoadConfig() = 0;
  virtual base::Status MigrateDirectory(const base::Context& ctx, const std::string& new_root) = 0;
  virtual base::Status SaveConfig() = 0;
  virtual base::Status SetConfig(std::shared_ptr<Config> config) = 0;
  // Makes the runtime ready; starting models is separate.
  virtual base::Status Start(const base::Context& ctx) = 0;
  // Returns once the model serves or has failed; failures are StartModelErrors
  // and a context already done gives "CONTEXT_CANCELED". port is the free
  // local port chosen for the model's server (ignored by kinds without one).
  virtual base::Status StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                                  const base::Json& options) = 0;
  virtual base::Status Stop(const base::Context& ctx) = 0;
  // An empty name stops every model of the runtime.
  virtual base::Status StopModel(const base::Context& ctx, const std::string& model_name) = 0;
  // Rescans installed models and tells the catalogue that they changed.
  virtual void TriggerModelRefresh() = 0;
  virtual base::Status UnInstallModel(const base::Context& ctx, const ModelInfo& model) = 0;
  virtual base::Status Uninstall(const base::Context& ctx) = 0;
};

// The caller's rule after Uninstall and AfterUninstall: the error of
// Uninstall when it failed, otherwise the error of AfterUninstall.
base::Status CombineUninstallErrors(const base::Status& uninstall, const base::Status& after_uninstall);

// The stable code of "still starting" answers (their texts say "正在启动中"):
// a kind's health check or service lookup gives an error with this code, or
// one whose cause chain holds it, while its engine is coming up.
inline constexpr const char* kRuntimeStartingCode = "RUNTIME_STARTING";

// True iff err or a cause of it carries kRuntimeStartingCode: a runtime that
// is still starting, not a failure.
bool IsRuntimeStartingError(const base::Error& err);

// Everything a factory needs to build one runtime. The shared collaborators
// may be absent and are never owned by the runtime.
struct RuntimeCreateParams {
  std::string runtimes_dir;
  config::StorageConfig storage;
  RuntimeDeps deps;  // the collaborators the runtime is handed
};

// Builds the runtime of one registered kind.
class RuntimeFactory {
 public:
  virtual ~RuntimeFactory() = default;
  // One initialised runtime of the kind.
  virtual base::Result<std::shared_ptr<Runtime>> CreateRuntime(const RuntimeCreateParams& params) = 0;
  virtual Name GetType() const = 0;
};

// Optional roles every kind offers through the base; the inference manager
// asks for each at run time.

class RuntimeVariantInstaller {
 public:
  virtual ~RuntimeVariantInstaller() = default;
  virtual base::Status InstallVariant(const base::Context& ctx, const std::string& variant_id,
                                      InstallCallback callback) = 0;
};

struct VariantUpdateCheck {
  bool update_required = false;
  std::string latest_version;
  std::string current_version;
};

class RuntimeVariantUpdateChecker {
 public:
  virtual ~RuntimeVariantUpdateChecker() = default;
  virtual base::Result<VariantUpdateCheck> CheckVariantUpdateRequired(const std::string& variant_id) = 0;
};

class RuntimeVariantPreferenceSink {
 public:
  virtual ~RuntimeVariantPreferenceSink() = default;
  virtual base::Status ClearPreferredRuntimeVariant() = 0;
  virtual base::Status SelectInstalledRuntimeVariant(const std::string& variant_id) = 0;
};

// The function a runtime calls, with its kind name, when its models changed.
using ModelCatalogInvalidateFunc = std::function<void(const Name&)>;

class ModelCatalogInvalidationSink {
 public:
  virtual ~ModelCatalogInvalidationSink() = default;
  virtual void SetModelCatalogInvalidate(ModelCatalogInvalidateFunc invalidate) = 0;
};

class ImportedModelRegistrySink {
 public:
  virtual ~ImportedModelRegistrySink() = default;
  // The imported models that name this runtime, sorted.
  virtual void SetImportedModels(std::vector<ModelInfo> models) = 0;
};

// Kinds whose start options carry numbers for their engine's command line
// (threads, context and batch sizes, ...); the model service and the
// manager ask before a start installs, stops or launches anything, so a
// refused number costs nothing. The kind checks the same again where it
// builds the command line.
class StartOptionsChecker {
 public:
  virtual ~StartOptionsChecker() = default;
  // The refusal of the first option out of its range, an INVALID_OPTIONS
  // start error naming the field; Ok when every number fits.
  virtual base::Status CheckStartOptions(const ModelInfo& model, const base::Json& options) = 0;
};

// Kinds that suggest chat start options suited to this machine (llama.cpp);
// the front-end start services ask the manager, which asks the kind.
class ChatHardwareAdvisor {
 public:
  virtual ~ChatHardwareAdvisor() = default;
  // Options such as "context_size", "gpu_layers" and their "_auto" marks;
  // options (may be null) are the caller's current ones.
  virtual base::Result<base::Json> SuggestHardwareAdaptedChatOptions(
      const base::Context& ctx, const ModelInfo& model, const std::string& variant, int context_size,
      const std::string& main_gguf, const std::string& mmproj, const std::string& cache_type_k,
      const std::string& cache_type_v, base::Json* options) = 0;
};

// Roles used only while a runtime is built.

class RuntimeInitializer {
 public:
  virtual ~RuntimeInitializer() = default;
  virtual base::Status LoadConfig() = 0;
  virtual void CheckInstallationStatus() = 0;
};

// What a kind's builder returns: the whole contract plus the installation check.
class RuntimeBootstrap : public Runtime, public RuntimeInitializer {
 public:
  base::Status LoadConfig() override = 0;
};

// Kinds with settings of their own register them here before the file loads.
class RuntimeConfigRegistrar {
 public:
  virtual ~RuntimeConfigRegistrar() = default;
  virtual void RegisterConfigs() = 0;
};

// Kinds whose hardware vendor is not the GPU's (NPU, document engines).
class RuntimePlatformVendorProvider {
 public:
  virtual ~RuntimePlatformVendorProvider() = default;
  virtual std::string CurrentPlatformVendor() = 0;
};

// Kinds that can rule out variants on this machine.
class RuntimeVariantCapabilityFilter {
 public:
  virtual ~RuntimeVariantCapabilityFilter() = default;
  virtual bool IsRuntimeVariantEnabled(const std::string& variant_id) = 0;
};

}  // namespace brindell::runtime

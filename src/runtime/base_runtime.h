// BaseRuntime: the shared half of every runtime kind. A kind derives from it
// and overrides what it does differently; the base owns the runtime's
// identity, folders, status, settings, log, installed versions and variant
// metadata, installs and removes the runtime's package and its models' files,
// and keeps the runtime's model catalogue. The registry
// builds every runtime through CreateInitializedRuntime.
//
// Writing a kind: put it in its own folder and library over this one
// (src/runtime/<kind>/), derive from BaseRuntime, take a BaseRuntimeArgs in
// the constructor and offer a RuntimeBuilder for the registry. The
// machine-facing collaborators (vendor, AI-cache, NPU, llama-server help,
// vendor service) come from Deps(), never from globals; the shared status
// fields are written through the protected setters below, which take the
// base's status lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "base/text/time.h"
#include "config/config.h"
#include "manifest/records.h"
#include "runtime/contract/config.h"
#include "runtime/contract/deps.h"
#include "runtime/contract/runtime.h"
#include "runtime/contract/types.h"
#include "runtime/server/logcapture.h"

namespace brindell::runtime {

class BaseRuntime;

// Everything a base is built from: what the factory knows about its kind.
struct BaseRuntimeArgs {
  Name kind;
  std::vector<manifest::ModelManifest> model_manifests;  // the registry's selection for the kind
  std::string root;                                      // the runtimes folder
  manifest::RuntimeManifest runtime_manifest;
  config::StorageConfig storage;
  RuntimeDeps deps;  // empty probes get the machine's own answers
};

// Makes the kind's object around a new base (the kind derives from BaseRuntime).
using RuntimeBuilder = std::function<std::unique_ptr<BaseRuntime>(BaseRuntimeArgs args)>;

// Builds the kind's runtime, lets it register its settings, loads its
// "config.json" and checks its installation; fails only when the settings do
// not load. The runtime then refreshes its model catalogue in the background
// and logs its version state 10 s later. Dropping the last reference stops
// both tasks before the object goes.
base::Result<std::shared_ptr<Runtime>> CreateInitializedRuntime(BaseRuntimeArgs args, const RuntimeBuilder& builder);

// Runs registration, LoadConfigAtStartup and the installation check of runtime.
base::Status InitializeRuntime(BaseRuntime& runtime);

// Orders runtime versions for choosing the current one: by build number
// ("b10068" is newer than "b9204"), else by dotted numbers ("1.10.0" is newer
// than "1.9.0"); a build-numbered version outranks any other, and equal
// numbers fall back to byte order. Returns <0, 0 or >0. Update checks never
// order versions: they ask whether the latest is among the installed ones.
int CompareRuntimeVersions(std::string_view a, std::string_view b);

// What Install chose to install for this machine.
struct RuntimeVersionSelection {
  std::string arch;
  std::string os;
  std::string vendor;
  std::string runtime_name;
  manifest::XPU xpu;
  manifest::XPUVersion version;
  std::string variant_id;  // the entry's variant id, trimmed
};

// True iff the entry lacks a usable URL or SHA-256 (blank, or naming "placeholder").
bool IsPlaceholderRuntimeVersion(const manifest::XPUVersion& v);
// The last element of the URL's path; fallback when there is none.
std::string DownloadFileNameFromURL(std::string_view url, std::string_view fallback);
// The first XPU of the first os/arch entry for vendor, else one for "all"; nullptr when none.
const manifest::XPU* SelectRuntimeXPUForPlatform(const std::vector<manifest::Architecture>& archs, std::string_view os,
                                                 std::string_view arch, std::string_view vendor);

class BaseRuntime : public RuntimeBootstrap,
                    public ModelCatalogInvalidationSink,
                    public ImportedModelRegistrySink,
                    public RuntimeVariantInstaller,
                    public RuntimeVariantUpdateChecker,
                    public RuntimeVariantPreferenceSink {
 public:
  // The base of a new runtime: settings object at <root>/<name>/config.json
  // with the kind's default keys, the runtime's log, status "stopped",
  // install status "uninstalled".
  explicit BaseRuntime(BaseRuntimeArgs args);
  ~BaseRuntime() override;

  BaseRuntime(const BaseRuntime&) = delete;
  BaseRuntime& operator=(const BaseRuntime&) = delete;

  // Lifecycle hooks: the base does nothing, and its AfterDownload leaves extraction to Install.
  base::Result<bool> AfterDownload(const base::Context& ctx, const std::string& archive_path,
                                   InstallCallback callback) override;
  base::Status AfterInstall(const base::Context& ctx, InstallCallback callback) override;
  base::Status AfterUninstall(const base::Context& ctx, const base::Status& uninstall_result) override;
  base::Status BeforeInstall(const base::Context& ctx) override;
  base::Status BeforeInstallModel(const base::Context& ctx, const manifest::ModelManifest& model) override;
  base::Status BeforeMigrate(const base::Context& ctx, const std::string& old_dir, const std::string& new_dir) override;
  base::Status BeforeMigrateModel(const base::Context& ctx, const std::string& old_dir,
                                  const std::string& new_dir) override;
  base::Status BeforeUnInstallModel(const base::Context& ctx, const ModelInfo& model) override;
  base::Status BeforeUninstall(const base::Context& ctx) override;

  // Default model handling for kinds without processes of their own.
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  // Marks the runtime "running" and records the start and health-check
  // times. The current version stays what the installation check chose (the
  // preferred variant's build when one is set); only when none was chosen
  // does the newest installed version become current.
  base::Status StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                          const base::Json& options) override;
  base::Status StopModel(const base::Context& ctx, const std::string& model_name) override;
  base::Status CheckHealth() override;

  // Settings.
  std::shared_ptr<Config> GetConfig() override;
  base::Status SetConfig(std::shared_ptr<Config> config) override;
  std::map<std::string, ConfigItem> GetConfigWithMeta() override;
  std::map<std::string, ConfigMeta> GetConfigMetas() override;
  base::Status SaveConfig() override;
  // Reloads "config.json" (the panel asks for it); a damaged file is an
  // error and stays in place, so the user's edits are not lost.
  base::Status LoadConfig() override;
  // The load at creation: a damaged file is moved aside to "config.json.bak"
  // so that the runtime still comes up with its defaults.
  base::Status LoadConfigAtStartup();

  // The runtime package (install.cpp).
  base::Status Install(const base::Context& ctx, InstallCallback callback) override;
  base::Status Uninstall(const base::Context& ctx) override;
  // Points the runtime at a new runtimes folder; moves nothing and never fails.
  base::Status MigrateDirectory(const base::Context& ctx, const std::string& new_root) override;
  bool IsEnabled() override;
  bool IsOccupied() override;

  // Model files (models.cpp): installed under
  // <models>/<cleaned name>/<os>/<arch>/<vendor>, partial files beside their
  // final path with ".downloading".
  base::Status InstallModel(const base::Context& ctx, const manifest::ModelManifest& model,
                            ModelDownloadProgressFunc progress) override;
  // Never fails; refreshes the catalogue only when a download was running.
  base::Status CancelModelDownload(const base::Context& ctx, const std::string& model_name) override;
  // Deletes the files of the record's install_path except partial downloads.
  // Refuses a path that does not lie in the model's own folder under the
  // models folder, and fails naming what is left when a deletion fails.
  base::Status UnInstallModel(const base::Context& ctx, const ModelInfo& model) override;
  base::Status AfterInstallModel(const base::Context& ctx, const manifest::ModelManifest& model) override;
  base::Status AfterUnInstallModel(const base::Context& ctx, const ModelInfo& model) override;
  base::Status AfterMigrate(const base::Context& ctx, const std::string& old_dir, const std::string& new_dir) override;
  base::Status AfterMigrateModel(const base::Context& ctx, const std::string& old_dir,
                                 const std::string& new_dir) override;
  // The model folder for this platform and vendor; fails when no models folder is set.
  base::Result<std::string> GetModelDestDir(const manifest::ModelManifest& model);
  // True iff a manifest of this runtime has that exact name or alias.
  bool ModelExists(const std::string& name);
  // Not implemented: always "uninstalled" with an error.
  std::pair<InstallStatusEnum, base::Status> GetModelInstallStatus(const base::Context& ctx, const std::string& name);
  // True iff an install of exactly that model name is running.
  bool isModelDownloading(const std::string& name);
  // The entries of the preferred, else the first non-empty, of the four known sources.
  base::Result<std::vector<manifest::DownloadSource>> getDownloadSource(
      const std::map<std::string, std::vector<manifest::DownloadSource>>& downloads);
  // The current models folder.
  std::string ModelsDir();

  // The model catalogue (catalog.cpp).
  base::Result<ModelInfo> GetModelInfo(const std::string& name) override;
  // Every manifest model passing filter plus the matching imported ones, by name.
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx, const ModelFilter& filter) override;
  void TriggerModelRefresh() override;
  void SetImportedModels(std::vector<ModelInfo> models) override;
  void SetModelCatalogInvalidate(ModelCatalogInvalidateFunc invalidate) override;

  // The installed-model scan (scan.cpp): a fresh map from manifest name to
  // record; reads the disk only and changes nothing.
  std::map<std::string, ModelInfo> scanInstalledModels();

  // Versions and variants (variants.cpp).
  // The runtime's description; "path" and "install_path" are the current
  // version's folder, empty while no version is current.
  RuntimeInfo GetInfo() override;
  void CheckInstallationStatus() override;
  // Re-runs the installation check of the kind.
  void RefreshInstallState();
  base::Status InstallVariant(const base::Context& ctx, const std::string& variant_id,
                              InstallCallback callback) override;
  base::Result<VariantUpdateCheck> CheckVariantUpdateRequired(const std::string& variant_id) override;
  base::Status ClearPreferredRuntimeVariant() override;
  base::Status SelectInstalledRuntimeVariant(const std::string& variant_id) override;
  // The start-up version log: whether the latest manifest version is among
  // the installed ones; nothing when either is unknown.
  void logVersionCheckResult();

  // Whether the kind's variant filter allows the (normalised) id; true without a filter.
  bool isRuntimeVariantEnabled(std::string_view variant_id);
  // Whether the variant is shown to the user: the AI-cache variant only with its partition.
  bool shouldListRuntimeVariantInUI(std::string_view variant_id);
  // The kind's vendor when it names one, else the detect_vendor probe's answer.
  std::string currentPlatformVendor();
  // The entry to install for the variant ("" means the default entry).
  base::Result<RuntimeVersionSelection> findRuntimeVersionForCurrentPlatform(std::string_view variant_id);
  // <root>/<name>/<os>/<arch>/<vendor>
  std::string vendorDir();
  // <root>/<name>/<os>/<arch>/<vendor>/<current version>; "" when no version is current.
  std::string currentVersionDir();
  // The stored preference, trimmed: (variant, version).
  std::pair<std::string, std::string> preferredRuntimeVariant();
  void scanInstalledVersions();

  // Snapshots of the status fields.
  std::string Status();
  InstallStatusEnum GetInstallStatus();
  std::vector<std::string> InstalledVersions();
  std::string CurrentVersion();
  std::string LatestVersion();
  std::vector<int> Pids();
  const std::string& RuntimeName() const { return name_; }
  const Name& RuntimeType() const { return runtime_type_; }
  const std::shared_ptr<RuntimeLog>& Log() const { return log_; }
  const std::vector<manifest::ModelManifest>& ModelManifests() const { return model_manifests_; }
  const std::shared_ptr<downloader::HTTPDownloader>& Downloader() const { return deps_.downloader; }
  // The collaborators the runtime was built with, every probe set.
  const RuntimeDeps& Deps() const { return deps_; }
  std::string RootPath();
  // A copy of the metadata map (an object).
  base::Json Meta();

  // Starts the catalogue refresh and the delayed version log (CreateInitializedRuntime).
  void StartBackgroundTasks();
  // Asks the background tasks to stop and waits for them.
  void StopBackgroundTasks();

 protected:
  // Services for kinds. The status fields are shared with health loops,
  // panel queries and starts; these write them under the base's status lock.
  void SetStatus(std::string_view status);
  void SetPids(std::vector<int> pids);
  void SetInstallStatus(std::string_view status);
  // The times GetInfo reports as "start_time" and "last_health_check".
  void SetStartTime(base::Time t);
  void SetLastHealthCheck(base::Time t);
  // Both times in one snapshot; cheap enough for every catalogue read.
  struct RunTimes {
    base::Time start;
    base::Time last_health_check;
  };
  RunTimes runTimes();
  // Tells the inference manager that this runtime's catalogue changed,
  // without rescanning the models folder (TriggerModelRefresh does both).
  void invalidateModelCatalog();
  // A copy of this machine's version entries of the runtime manifest (os,
  // arch and current vendor), in manifest order; empty without an entry.
  std::vector<manifest::XPUVersion> currentPlatformRuntimeVersions();
  // The first of this machine's entries whose version equals the trimmed
  // text exactly; none for an empty text or no such entry.
  std::optional<manifest::XPUVersion> runtimeVersionForVersion(std::string_view version);
  void setRootPath(const std::string& new_root);
  // The version fields, for kinds whose installation check decides them itself.
  void SetInstalledVersions(std::vector<std::string> versions);
  void SetCurrentVersion(std::string version);
  void SetLatestVersion(std::string version);
  // The newest version of this machine's entries that the preference allows; "" when none.
  std::string manifestLatestVersionForCurrentPlatform();
  // Copies of the scan's record and of the imported record under exactly that name.
  std::optional<ModelInfo> installedModel(const std::string& name);
  std::optional<ModelInfo> importedModel(const std::string& name);
  logger::Logger& logr() const { return *log_->Logger(); }
  void updateRuntimeVariantMeta();

 private:
  base::Status loadConfig(Config::Damaged damaged);

  // Variant helpers (variants.cpp).
  std::string defaultInstalledVersion(const std::vector<std::string>& sorted);
  bool isCurrentPlatformRuntimeInstallable();
  std::string currentInstallVariantID();
  void setInstallVariantID(std::string id);
  base::Status storePreference(const std::string& variant, const std::string& version);
  base::Status downloadRuntimePackage(const base::Context& ctx, const std::string& url, const std::string& dest,
                                      std::int64_t size, const InstallCallback& callback);
  // The steps of one Install (install.cpp).
  struct InstallRun;

  std::string name_;
  std::string version_;  // always empty; the version in use is current_version_
  manifest::RuntimeManifest runtime_manifest_;
  std::shared_ptr<const manifest::RuntimeManifest> runtime_manifest_ptr_;
  std::vector<manifest::ModelManifest> model_manifests_;
  // Built once from model_manifests_, which never change: the shared copy
  // each record points to, and the manifests answering to each name or
  // alias, in manifest order.
  std::vector<std::shared_ptr<const manifest::ModelManifest>> manifest_ptrs_;
  std::map<std::string, std::vector<std::size_t>, std::less<>> manifests_by_name_;
  Name runtime_type_;
  RuntimeDeps deps_;  // never changes after construction
  std::shared_ptr<RuntimeLog> log_;

  std::mutex config_mu_;  // guards config_, storage_ (the models folder too) and path_
  std::shared_ptr<Config> config_;
  config::StorageConfig storage_;
  std::string path_;

  std::mutex status_mu_;  // guards every field up to current_version_
  std::string status_;
  std::vector<int> pids_;
  base::Time start_time_;
  base::Time last_health_check_;
  InstallStatusEnum install_status_;
  base::Time install_time_;
  std::vector<std::string> installed_versions_;
  std::string latest_version_;
  std::string current_version_;

  std::shared_mutex meta_mu_;  // guards meta_
  base::Json meta_ = base::Json::object();

  std::mutex install_variant_mu_;  // guards install_variant_id_
  std::string install_variant_id_;

  // The base's own record of a model, whatever a kind put in place of GetModelInfo.
  base::Result<ModelInfo> baseModelInfo(const std::string& name);
  // Cancels the model's main and file downloads, logging failures with the given texts.
  void cancelModelDownloads(const std::string& name, bool uninstalling);

  std::mutex download_ids_mu_;  // guards download_ids_ and download_tasks_
  std::map<std::string, std::string> download_ids_;                  // model name -> main id
  std::map<std::string, std::vector<std::string>> download_tasks_;  // model name -> file ids

  // The first scan of the models folder runs in the background at start; a
  // lookup made before it ends runs or waits for it, so an installed model is
  // never reported missing just after start-up.
  void awaitFirstModelScan(bool from_start = false);
  void rescanInstalledModels();
  std::mutex first_scan_mu_;  // serialises the first scan
  std::atomic<bool> first_scan_done_{false};

  std::shared_mutex models_mu_;  // guards installed_models_ and imported_models_
  std::map<std::string, ModelInfo> installed_models_;
  std::map<std::string, ModelInfo> imported_models_;

  std::mutex catalog_invalidate_mu_;  // guards catalog_invalidate_
  ModelCatalogInvalidateFunc catalog_invalidate_;

  std::mutex tasks_mu_;  // guards tasks_
  std::vector<std::jthread> tasks_;
  std::condition_variable_any tasks_cv_;
};

}  // namespace brindell::runtime

// FakeRuntime: a Runtime whose answers a test sets — its info, whether it is
// enabled, its model list (or a listing failure, or a slow listing), its
// health, its start, stop, install and uninstall results — and which counts
// the calls it gets. Its settings are the record given to SetConfig. It
// takes the catalogue-invalidation and image-progress sinks, so tests can
// fire both. FakeVariantRuntime adds the variant roles,
// FakeImageRuntime the image generation capability.
// Every member is safe to call from several threads.
//
//   auto rt = std::make_shared<brindell::testkit::FakeRuntime>("llama.cpp");
//   rt->SetModels({brindell::testkit::FakeModel("qwen", "llama.cpp")});
//   rt->SetHealth(base::Err("down"));
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/contract/capabilities.h"
#include "runtime/contract/runtime.h"
#include "runtime/server/start_roles.h"

namespace brindell::testkit {

// A model record named name that lists engine as its engine, with status
// "installed" when installed is set.
runtime::ModelInfo FakeModel(std::string name, std::string engine, bool installed = true);

class FakeRuntime : public runtime::Runtime,
                    public runtime::ModelCatalogInvalidationSink,
                    public runtime::ImageGenerationProgressSink,
                    public runtime::TraitsStartRole {
 public:
  // An enabled runtime of that kind, installed, with no models, whose start
  // role answers as the real kind of that name does.
  explicit FakeRuntime(runtime::Name type);

  // What the runtime answers.
  void SetEnabled(bool enabled);
  void SetInstallStatus(std::string status);
  // Replaces the whole info; its Type stays the registry key.
  void SetInfo(runtime::RuntimeInfo info);
  void SetModels(std::vector<runtime::ModelInfo> models);
  // Every later listing fails with err; nullopt lists again.
  void SetListError(std::optional<base::Error> err);
  // Every later listing takes at least d.
  void SetListDelay(std::chrono::milliseconds d);
  void SetHealth(base::Status health);
  void SetStartResult(base::Status st);
  void SetStopResult(base::Status st);
  // Install reports each state to its callback, then returns result; while
  // install_gate is set it first waits until the gate opens or the context ends.
  void SetInstallScript(std::vector<runtime::InstallState> states, base::Status result);
  void HoldInstall(bool hold);
  void SetUninstallResult(base::Status st);
  // A successful Install then reports the runtime installed.
  void SetInstallMarksInstalled(bool marks);

  // Model starts and stops. A successful StartModel shows the listed model
  // of that name running on its port; a successful StopModel shows it stopped.
  struct ModelStart {
    std::string model;
    int port = 0;
    base::Json options;
  };
  // StartModel answers these in turn, repeating the last; none: success.
  void SetStartModelResults(std::vector<base::Status> results);
  // While held, StartModel waits until released or its context ends.
  void HoldStartModel(bool hold);
  void SetStopModelResult(base::Status st);
  std::vector<ModelStart> ModelStarts();
  std::vector<std::string> ModelStops();

  // Model installs. InstallModel gives each step to the context's byte
  // callback (when it has byte counts) and then to the percent callback, and
  // returns result; a successful install shows the listed model of the
  // manifest's name installed, a successful UnInstallModel uninstalled.
  struct ModelDownloadStep {
    double percent = 0;
    double speed = 0;
    std::int64_t downloaded_bytes = 0;
    std::int64_t total_bytes = 0;
  };
  void SetModelInstallScript(std::vector<ModelDownloadStep> steps, base::Status result);
  void SetModelUninstallResult(base::Status st);
  std::vector<std::string> ModelInstalls();    // manifest names, in order
  std::vector<std::string> ModelUninstalls();  // model names, in order
  // Storage moves: whether the runtime says it is busy, and what its
  // before and after hooks (runtimes and models alike) answer.
  void SetOccupied(bool occupied);
  void SetBeforeMigrateResult(base::Status st);
  void SetAfterMigrateResult(base::Status st);

  // The sinks' callbacks as the manager set them (empty when none).
  void InvalidateCatalog();
  bool HasImageProgressCallback();
  void EmitImageProgress(const runtime::ImageGenerationProgressEvent& e);

  // Call counts.
  int StartCalls() const { return start_calls_; }
  int StopCalls() const { return stop_calls_; }
  int ListCalls() const { return list_calls_; }
  int HealthCalls() const { return health_calls_; }
  int ModelInfoCalls() const { return model_info_calls_; }
  int InstallCalls() const { return install_calls_; }
  int UninstallCalls() const { return uninstall_calls_; }
  std::vector<std::pair<std::string, std::string>> MigrateCalls();  // ("runtimes"/"models", new dir)

  // Runtime.
  base::Result<bool> AfterDownload(const base::Context&, const std::string&, runtime::InstallCallback) override;
  base::Status AfterInstall(const base::Context&, runtime::InstallCallback) override;
  base::Status AfterInstallModel(const base::Context&, const manifest::ModelManifest&) override;
  base::Status AfterMigrate(const base::Context&, const std::string& old_dir, const std::string& new_dir) override;
  base::Status AfterMigrateModel(const base::Context&, const std::string& old_dir,
                                 const std::string& new_dir) override;
  base::Status AfterUnInstallModel(const base::Context&, const runtime::ModelInfo&) override;
  base::Status AfterUninstall(const base::Context&, const base::Status& uninstall_result) override;
  base::Status BeforeInstall(const base::Context&) override;
  base::Status BeforeInstallModel(const base::Context&, const manifest::ModelManifest&) override;
  base::Status BeforeMigrate(const base::Context&, const std::string&, const std::string&) override;
  base::Status BeforeMigrateModel(const base::Context&, const std::string&, const std::string&) override;
  base::Status BeforeUnInstallModel(const base::Context&, const runtime::ModelInfo&) override;
  base::Status BeforeUninstall(const base::Context&) override;
  base::Status CancelModelDownload(const base::Context&, const std::string&) override;
  base::Status CheckHealth() override;
  std::shared_ptr<runtime::Config> GetConfig() override;
  std::map<std::string, runtime::ConfigMeta> GetConfigMetas() override;
  std::map<std::string, runtime::ConfigItem> GetConfigWithMeta() override;
  runtime::RuntimeInfo GetInfo() override;
  // The listed model whose name, or whose manifest's name or alias, is name.
  base::Result<runtime::ModelInfo> GetModelInfo(const std::string& name) override;
  base::Status Install(const base::Context& ctx, runtime::InstallCallback callback) override;
  base::Status InstallModel(const base::Context&, const manifest::ModelManifest&,
                            runtime::ModelDownloadProgressFunc) override;
  bool IsEnabled() override;
  bool IsOccupied() override;
  base::Result<std::vector<runtime::ModelInfo>> ListModels(const base::Context& ctx,
                                                           const runtime::ModelFilter& filter) override;
  base::Status LoadConfig() override;
  base::Status MigrateDirectory(const base::Context&, const std::string&) override;
  base::Status SaveConfig() override;
  base::Status SetConfig(std::shared_ptr<runtime::Config> config) override;
  base::Status Start(const base::Context& ctx) override;
  base::Status StartModel(const base::Context&, const runtime::ModelInfo&, int, const base::Json&) override;
  base::Status Stop(const base::Context& ctx) override;
  base::Status StopModel(const base::Context&, const std::string&) override;
  void TriggerModelRefresh() override;
  base::Status UnInstallModel(const base::Context&, const runtime::ModelInfo&) override;
  base::Status Uninstall(const base::Context& ctx) override;

  // Sinks.
  void SetModelCatalogInvalidate(runtime::ModelCatalogInvalidateFunc invalidate) override;
  void SetImageGenerationProgressCallback(runtime::ImageGenerationProgressCallback callback) override;

 private:
  mutable std::mutex mu_;  // guards every field below
  std::condition_variable install_cv_;
  runtime::RuntimeInfo info_;
  bool enabled_ = true;
  std::vector<runtime::ModelInfo> models_;
  std::optional<base::Error> list_error_;
  std::chrono::milliseconds list_delay_{0};
  base::Status health_;
  base::Status start_result_;
  base::Status stop_result_;
  std::vector<runtime::InstallState> install_states_;
  base::Status install_result_;
  bool hold_install_ = false;
  base::Status uninstall_result_;
  bool install_marks_installed_ = false;
  std::vector<base::Status> start_model_results_;
  bool hold_start_model_ = false;
  base::Status stop_model_result_;
  std::vector<ModelStart> model_starts_;
  std::vector<std::string> model_stops_;
  std::shared_ptr<runtime::Config> config_;
  std::vector<std::pair<std::string, std::string>> migrate_calls_;
  std::vector<ModelDownloadStep> model_install_steps_;
  base::Status model_install_result_;
  base::Status model_uninstall_result_;
  std::vector<std::string> model_installs_;
  std::vector<std::string> model_uninstalls_;
  bool occupied_ = false;
  base::Status before_migrate_result_;
  base::Status after_migrate_result_;
  runtime::ModelCatalogInvalidateFunc invalidate_;
  runtime::ImageGenerationProgressCallback image_progress_;

  std::atomic<int> start_calls_{0};
  std::atomic<int> stop_calls_{0};
  std::atomic<int> list_calls_{0};
  std::atomic<int> health_calls_{0};
  std::atomic<int> model_info_calls_{0};
  std::atomic<int> install_calls_{0};
  std::atomic<int> uninstall_calls_{0};
};

// A FakeRuntime that also installs variants (the same script as Install),
// keeps a variant preference and answers variant update checks.
class FakeVariantRuntime : public FakeRuntime,
                           public runtime::RuntimeVariantInstaller,
                           public runtime::RuntimeVariantUpdateChecker,
                           public runtime::RuntimeVariantPreferenceSink {
 public:
  using FakeRuntime::FakeRuntime;

  void SetVariantCheck(base::Result<runtime::VariantUpdateCheck> check);
  // The variant ids InstallVariant was called with, in order.
  std::vector<std::string> InstalledVariants();
  // The last selected variant; "" after a clear.
  std::string SelectedVariant();

  base::Status InstallVariant(const base::Context& ctx, const std::string& variant_id,
                              runtime::InstallCallback callback) override;
  base::Result<runtime::VariantUpdateCheck> CheckVariantUpdateRequired(const std::string& variant_id) override;
  base::Status ClearPreferredRuntimeVariant() override;
  base::Status SelectInstalledRuntimeVariant(const std::string& variant_id) override;

 private:
  std::mutex variant_mu_;  // guards the fields below
  base::Result<runtime::VariantUpdateCheck> check_ = runtime::VariantUpdateCheck{};
  std::vector<std::string> installed_variants_;
  std::string selected_;
};

// A FakeRuntime that also generates images: GenerateImage records each
// request and answers the set results (one empty list unless set); the
// edit and image-to-image operations fail.
class FakeImageRuntime : public FakeRuntime, public runtime::ImageGenerator {
 public:
  using FakeRuntime::FakeRuntime;

  void SetImageResults(base::Result<std::vector<runtime::ImageResult>> results);
  struct ImageRequest {
    int port = 0;
    runtime::ImageGenerationParams params;
  };
  std::vector<ImageRequest> ImageRequests();

  base::Result<std::vector<runtime::ImageResult>> EditImage(const base::Context&, int,
                                                            const runtime::ImageEditParams&) override;
  base::Result<std::vector<runtime::ImageResult>> GenerateImage(const base::Context&, int port,
                                                                const runtime::ImageGenerationParams& params) override;
  base::Result<std::vector<runtime::ImageResult>> ImageToImage(const base::Context&, int,
                                                               const runtime::ImageToImageParams&) override;

 private:
  std::mutex image_mu_;  // guards the fields below
  base::Result<std::vector<runtime::ImageResult>> image_results_ = std::vector<runtime::ImageResult>{};
  std::vector<ImageRequest> image_requests_;
};

}  // namespace brindell::testkit

// BaseApp: the generic companion application, driven by its manifest. It
// installs the current version's download (SHA-256 checked when given,
// zip archives unpacked), starts the version's executable as a detached
// child whose output feeds the log writer, tracks install and run state,
// checks health, lists and opens UI modes, rewrites the model endpoint as
// the manifest's config overrides declare, and removes the application.
// SillyTavernApp adapts it through hooks; DornicboxApp overrides some
// operations.
#pragma once

#include "app/app.h"
#include "app/log_writer.h"
#include "app/process_manager.h"
#include "app/settings.h"
#include "manifest/records.h"

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace brindell::app {

class BaseApp : public App,
                public UIOpener,
                public ModelConfigOverrider,
                public InstallDirProvider,
                public Injector,
                public std::enable_shared_from_this<BaseApp> {
 public:
  using AfterInstallHook = std::function<base::Status(const base::Context&)>;
  using BeforeStartHook = std::function<base::Status(const base::Context&)>;
  using BuildStartCommandHook = std::function<base::Result<Command>()>;
  using CheckInstallationStatusHook = std::function<void()>;
  using GetHealthCheckURLHook = std::function<std::string()>;

  BaseApp(Name name, manifest::AppManifest manifest, std::string install_dir, std::string data_dir,
          std::string log_dir, std::shared_ptr<AppLogWriter> log_writer);
  ~BaseApp() override;

  // App
  base::Status CheckHealth() override;
  Config& GetConfig() override { return config_; }
  std::pair<std::map<std::string, ConfigMeta>, nlohmann::json> GetConfigWithMeta() override;
  AppInfo GetInfo() override;
  std::string GetLogFilePath() override;
  Name GetName() const override { return name_; }
  base::Status Install(const base::Context& ctx, InstallCallback cb) override;
  bool IsInstalled() override;
  bool IsRunning() override { return syncRunStatus(); }
  base::Status LoadConfig() override { return config_.Load(); }
  std::vector<std::string> RecentLogLines() override;
  base::Status SaveConfig() override { return config_.Save(); }
  base::Status SetConfig(const nlohmann::json& values) override;
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  base::Status Uninstall(const base::Context& ctx) override;

  // UIOpener
  std::vector<UIMode> ListUIModes() override;
  base::Status OpenUI(const UIType& mode) override;

  // ModelConfigOverrider (endpoint.cpp)
  ModelEndpointConfig GetModelEndpointConfig() override;
  base::Status OverrideModelEndpoint(const std::string& api_base_url, const std::string& api_key) override;

  // InstallDirProvider
  std::string GetInstallDir() override;

  // Injector
  void SetDownloadSource(std::shared_ptr<downloader::DownloadSourceSelector> selector) override;
  void SetDownloader(std::shared_ptr<downloader::HTTPDownloader> d) override;
  void SetLogger(std::shared_ptr<logger::Logger> log) override;

  // Extension points; an empty function switches the hook off.
  void SetAfterInstallHook(AfterInstallHook hook) { afterInstallHook_ = std::move(hook); }
  void SetBeforeStartHook(BeforeStartHook hook) { beforeStartHook_ = std::move(hook); }
  void SetBuildStartCommandHook(BuildStartCommandHook hook) { buildStartCommandHook_ = std::move(hook); }
  void SetCheckInstallationStatusHook(CheckInstallationStatusHook hook) {
    checkInstallationStatusHook_ = std::move(hook);
  }
  void SetGetHealthCheckURLHook(GetHealthCheckURLHook hook) { getHealthCheckURLHook_ = std::move(hook); }

  // Install detection: the hook when set, else "installed" when the current
  // version's executable is in the install folder.
  void checkInstallationStatus();
  // The running flag, correcting a run state the process no longer backs.
  bool syncRunStatus();
  AppInfo infoSnapshot(bool running, const std::string& install_dir);

  // The manifest's version for this host, or null.
  const manifest::AppVersion* currentVersion() const;
  // The install and run states, read and set under the lock.
  InstallStatus installStatus() const;
  void setInstallStatus(std::string_view s);
  RunStatus runStatus() const;
  void setRunStatus(std::string_view s);
  // Changes the run state only when it is from.
  void changeRunStatus(std::string_view from, std::string_view to);

  const std::string& dataDir() const { return dataDir_; }
  const std::string& installPath() const { return installPath_; }
  const manifest::AppManifest& appManifest() const { return appManifest_; }
  const std::shared_ptr<logger::Logger>& log() const { return log_; }
  const std::shared_ptr<downloader::HTTPDownloader>& downloader() const { return downloader_; }
  HealthChecker& health() { return *health_; }
  ProcessManager& process() { return *process_; }

  // Downloads the current version's file into the install folder with
  // progress reports; returns the destination path. Shared with kinds that
  // install differently.
  base::Result<std::string> downloadCurrentVersion(const base::Context& ctx, const InstallCallback& cb);

 private:
  base::Status install(const base::Context& ctx, const InstallCallback& cb);

  Name name_;
  manifest::AppManifest appManifest_;
  std::string installPath_;
  std::string dataDir_;
  std::string logDir_;
  InstallStatus installStatus_;
  RunStatus runStatus_;
  std::shared_ptr<AppLogWriter> logWriter_;
  std::shared_ptr<ProcessManager> process_;
  Config config_;
  std::unique_ptr<HealthChecker> health_;
  std::shared_ptr<downloader::HTTPDownloader> downloader_;
  std::shared_ptr<downloader::DownloadSourceSelector> downloadSource_;
  AfterInstallHook afterInstallHook_;
  BeforeStartHook beforeStartHook_;
  BuildStartCommandHook buildStartCommandHook_;
  CheckInstallationStatusHook checkInstallationStatusHook_;
  GetHealthCheckURLHook getHealthCheckURLHook_;
  std::shared_ptr<logger::Logger> log_;
  mutable std::shared_mutex mu_;  // guards installStatus_ and runStatus_
  // The exit watcher reaches the app through this; cleared when it goes away.
  std::shared_ptr<std::pair<std::mutex, BaseApp*>> self_;
};

// NewBaseApp: the log writer under log_dir, an empty settings object on
// data_dir, a health checker with a 3 s time-out. No install detection runs.
base::Result<std::shared_ptr<BaseApp>> NewBaseApp(const Name& name, const manifest::AppManifest& manifest,
                                                  const std::string& install_dir, const std::string& data_dir,
                                                  const std::string& log_dir);

// The file name a download is saved under: the URL path's last element,
// without query or fragment; "" when the path ends in no usable name.
std::string DownloadFileName(std::string_view url);

// Opens a URL or a folder with the desktop's default handler, not waiting for it.
base::Status OpenWithDesktop(const std::string& target);

// The placeholders of a config override template filled in.
std::string expandTemplate(const std::string& tmpl, const std::string& api_base_url, const std::string& api_key,
                           const Config& config);
// Writes mappings (name -> template) to path inside data_dir as json, yaml or dotenv.
base::Status writeConfigFile(const std::string& data_dir, const std::string& target, const std::string& format,
                             const std::map<std::string, std::string>& mappings, const std::string& api_base_url,
                             const std::string& api_key, const Config& config);

}  // namespace brindell::app

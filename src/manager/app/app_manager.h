// AppManager owns the companion applications: one App per application
// manifest that the build's channel may show, kept by name. The front-end
// service and the HTTP management routes reach applications only through
// it: list, install with progress, uninstall, start, stop, open the UI or
// the install folder, rewrite the model endpoint. Every change is published
// on the event bus, and running applications are health-checked every 30 s.
#pragma once

#include "app/app.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "config/config.h"
#include "manifest/loader.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace brindell::event {
class EventManager;
}
namespace brindell::downloader {
class HTTPDownloader;
class DownloadSourceSelector;
}  // namespace brindell::downloader
namespace brindell::logger {
class Logger;
}

namespace brindell::manager::app {

namespace apps = ::brindell::app;

// Codes of the refusals a caller caused, which routes answer as 4xx.
inline constexpr std::string_view kAppNotFoundCode = "app_not_found";
inline constexpr std::string_view kAppNotInstalledCode = "app_not_installed";
inline constexpr std::string_view kAppAlreadyRunningCode = "app_already_running";
inline constexpr std::string_view kAppNotRunningCode = "app_not_running";

struct AppManagerOptions {
  // The build's channel, matched against each manifest's channel list.
  std::string channel;
  // Reads the application manifests; the compiled-in ones when absent.
  std::optional<manifest::Loader> manifest_loader;
  std::chrono::milliseconds health_interval = std::chrono::seconds(30);
  // Opens a folder for the user; the desktop's default handler when empty.
  std::function<base::Status(const std::string& path)> open_folder;
};

class AppManager {
 public:
  AppManager(std::shared_ptr<const config::Config> config, std::shared_ptr<logger::Logger> log,
             AppManagerOptions options);
  // Stops the health loop; running applications keep running.
  ~AppManager();
  AppManager(const AppManager&) = delete;
  AppManager& operator=(const AppManager&) = delete;

  // Loads the applications the channel shows and starts the health loop. Always succeeds.
  base::Status Start();
  std::vector<apps::AppInfo> ListApps();
  // "app not found: <name>" for an unknown name.
  base::Result<std::shared_ptr<apps::App>> GetApp(const std::string& name);
  // Refused while the application is installed or being installed.
  base::Status InstallApp(const base::Context& ctx, const std::string& name, apps::InstallCallback cb);
  base::Status UninstallApp(const base::Context& ctx, const std::string& name);
  // Refusals carry kAppNotFoundCode, kAppNotInstalledCode, kAppAlreadyRunningCode
  // or (stop) kAppNotRunningCode; a failure of the application itself carries none.
  base::Status StartApp(const base::Context& ctx, const std::string& name);
  base::Status StopApp(const base::Context& ctx, const std::string& name);
  base::Status OpenAppUI(const std::string& name, const std::string& mode);
  base::Status OpenAppInstallDir(const std::string& name);
  base::Status OverrideAppModelConfig(const std::string& name, const std::string& base_url, const std::string& api_key);
  // Stops the health loop and every running application.
  base::Status Stop(const base::Context& ctx);
  void ApplyDownloadSettings(const config::DownloadSettings& settings);

  void SetEventManager(std::shared_ptr<event::EventManager> events);
  // The endpoint written into applications at install and start; "" writes none.
  void SetAPIEndpoint(const std::string& base_url, const std::string& api_key);
  void RegisterFactory(const std::string& name, apps::AppFactory factory);

  // One round of the health loop.
  void checkAllAppsHealth();

  struct AppDirs {
    std::string install;
    std::string data;
    std::string log;
  };
  AppDirs resolveAppDirs(const std::string& name) const;

 private:
  void handleAppHealthFailure(const std::string& name, const base::Error& err);
  void clearAppHealthFailure(const std::string& name);
  void injectEndpoint(const std::shared_ptr<apps::App>& app, std::string_view failure_message);
  void runHealthCheckLoop(std::stop_token stop);

  std::shared_ptr<const config::Config> config_;
  std::shared_ptr<logger::Logger> log_;
  AppManagerOptions options_;
  manifest::Loader manifestLoader_;
  apps::FactoryManager factoryManager_;
  std::shared_ptr<event::EventManager> eventManager_;
  std::shared_ptr<downloader::HTTPDownloader> downloader_;
  std::shared_ptr<downloader::DownloadSourceSelector> downloadSourceSelector_;

  mutable std::mutex endpoint_mu_;  // guards apiBaseURL_ and apiKey_
  std::string apiBaseURL_;
  std::string apiKey_;

  std::shared_mutex mu_;  // guards apps_
  std::map<std::string, std::shared_ptr<apps::App>> apps_;

  std::mutex healthErrorMu_;  // guards healthErrorSeen_
  std::map<std::string, std::string> healthErrorSeen_;

  std::mutex installing_mu_;  // guards installing_
  std::set<std::string> installing_;

  std::mutex health_loop_mu_;  // guards healthLoop_
  std::jthread healthLoop_;
};

std::shared_ptr<AppManager> NewAppManager(std::shared_ptr<const config::Config> config,
                                          std::shared_ptr<logger::Logger> log, AppManagerOptions options = {});

}  // namespace brindell::manager::app

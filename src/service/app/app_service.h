// AppService: the web panel's front-end service for companion applications,
// a thin layer over the AppManager. Every method checks that the call is
// still wanted, that the manager exists and that a name was given; installs
// run in the background and the panel follows them through the manager's
// events. NewAppFrontendService binds the methods for the desktop shell.
#pragma once

#include "app/app.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "manager/app/app_manager.h"
#include "shell/bridge/services.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brindell::event {
class EventManager;
}
namespace brindell::logger {
class Logger;
}

namespace brindell::service::app {

namespace apps = ::brindell::app;

class AppService {
 public:
  AppService(std::shared_ptr<manager::app::AppManager> manager, std::shared_ptr<event::EventManager> events,
             std::shared_ptr<logger::Logger> log);
  // Cancels the installs still running and waits for them to end.
  ~AppService();
  AppService(const AppService&) = delete;
  AppService& operator=(const AppService&) = delete;

  base::Result<std::vector<apps::AppInfo>> ListApps(const base::Context& ctx);
  // Starts the install in the background and returns at once.
  base::Status InstallApp(const base::Context& ctx, const std::string& name);
  base::Status UninstallApp(const base::Context& ctx, const std::string& name);
  base::Status StartApp(const base::Context& ctx, const std::string& name);
  base::Status StopApp(const base::Context& ctx, const std::string& name);
  base::Status OpenAppUI(const base::Context& ctx, const std::string& name, const std::string& mode);
  base::Status OpenAppInstallDir(const base::Context& ctx, const std::string& name);
  // The application's settings values, secrets masked.
  base::Result<nlohmann::json> GetAppConfig(const base::Context& ctx, const std::string& name);
  // Merges values into the settings in memory; nothing is written.
  base::Status SetAppConfig(const base::Context& ctx, const std::string& name, const nlohmann::json& values);
  base::Status SaveAppConfig(const base::Context& ctx, const std::string& name);
  base::Status OverrideModelConfig(const base::Context& ctx, const std::string& name, const std::string& base_url,
                                   const std::string& api_key);
  base::Result<std::vector<std::string>> GetAppLogs(const base::Context& ctx, const std::string& name);

 private:
  base::Status check(const base::Context& ctx, const std::string& name) const;
  base::Result<std::shared_ptr<apps::App>> app(const base::Context& ctx, const std::string& name);

  std::shared_ptr<manager::app::AppManager> appManager_;
  std::shared_ptr<event::EventManager> events_;
  std::shared_ptr<logger::Logger> logger_;

  base::Context installCtx_;  // the parent of every background install
  base::CancelFunc cancelInstalls_;
  struct Install {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex installs_mu_;  // guards installs_
  std::vector<Install> installs_;
};

// The shell service "AppService": each method takes an object of named
// arguments ("name", "mode", "config", "api_base_url", "api_key").
std::shared_ptr<shell::FrontendService> NewAppFrontendService(std::shared_ptr<AppService> service);

}  // namespace brindell::service::app

// AppAPI: the companion applications on the local HTTP server under
// "/api/apps", so that local programs can list, install, start, stop and
// configure them as the web panel does. Every route goes through the
// AppManager; answers are JSON, actions {"status": word}, failures
// {"error": text}. Installs run in the background and report only through
// the manager's events.
#pragma once

#include "base/sync/context.h"
#include "base/sync/task_group.h"
#include "net/http/middleware.h"
#include "net/http/router.h"

#include <memory>

namespace brindell::manager::app {
class AppManager;
}

namespace brindell::api {

class AppAPI {
 public:
  explicit AppAPI(std::shared_ptr<manager::app::AppManager> app_manager);
  // Ends the background installs' context and waits for them.
  ~AppAPI();
  AppAPI(const AppAPI&) = delete;
  AppAPI& operator=(const AppAPI&) = delete;

  // Mounts the group "/api/apps" behind guard, the rule that keeps
  // management routes for local callers and the panel (start-up passes
  // LocalManagementGuard of the server manager); its refusals are
  // {"error": text}. A body over 1 MiB is refused with 413 before any route
  // acts. The routes refer to this object, which must outlive the engine.
  void SetupRoutes(net::Router& engine, const net::RouteGuard& guard);

  // GET "/api/apps": every application's AppInfo, [] when there is none.
  void ListApps(net::ResponseWriter& w, net::Request& r);
  // GET "/api/apps/:name": 404 for an unknown name.
  void GetApp(net::ResponseWriter& w, net::Request& r);
  // POST "/api/apps/:name/install": 404 for an unknown name, else
  // {"status": "installing"} at once while the install runs on.
  void InstallApp(net::ResponseWriter& w, net::Request& r);
  // DELETE "/api/apps/:name": {"status": "uninstalled"}; 500 for any failure.
  void UninstallApp(net::ResponseWriter& w, net::Request& r);
  // POST "/api/apps/:name/start" and "/stop": {"status": "started" / "stopped"}; 500 for any failure.
  void StartApp(net::ResponseWriter& w, net::Request& r);
  void StopApp(net::ResponseWriter& w, net::Request& r);
  // POST "/api/apps/:name/open-ui" with {"mode"} ("desktop" when absent or unreadable).
  void OpenAppUI(net::ResponseWriter& w, net::Request& r);
  // POST "/api/apps/:name/open-install-dir".
  void OpenAppInstallDir(net::ResponseWriter& w, net::Request& r);
  // GET "/api/apps/:name/config": {"meta", "values"}, secrets masked.
  void GetAppConfig(net::ResponseWriter& w, net::Request& r);
  // PUT "/api/apps/:name/config" with a JSON object: sets and saves the values.
  void SetAppConfig(net::ResponseWriter& w, net::Request& r);
  // GET "/api/apps/:name/logs": {"lines"}, the recent output lines.
  void GetAppLogs(net::ResponseWriter& w, net::Request& r);
  // POST "/api/apps/:name/override-model" with {"api_base_url", "api_key"}.
  void OverrideModelConfig(net::ResponseWriter& w, net::Request& r);

 private:
  std::shared_ptr<manager::app::AppManager> appManager_;
  // Installs outlive their request; they end with this object (shutdown).
  base::Context installCtx_;
  base::CancelFunc cancelInstalls_;
  base::TaskGroup installs_;
};

}  // namespace brindell::api

// DornicboxApp: the maker's sibling desktop program as a companion
// application. It is not run under the base's process manager: it lives in
// the user's per-user programs folder, is launched there as an independent
// program, followed by the processes of that executable, stopped by killing
// this user's processes of it, and removed through its own uninstaller. Its
// installer is a Windows program: elsewhere the install reports itself
// unavailable.
#pragma once

#include "app/base_app.h"

#include <condition_variable>
#include <thread>

namespace brindell::app {

class DornicboxApp : public BaseApp {
 public:
  using BaseApp::BaseApp;
  ~DornicboxApp() override;

  AppInfo GetInfo() override;
  std::string GetInstallDir() override;
  base::Status Install(const base::Context& ctx, InstallCallback cb) override;
  bool IsRunning() override;
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  base::Status Uninstall(const base::Context& ctx) override;

  void dbCheckInstallationStatus();
  // $LOCALAPPDATA/Programs/Dornicbox; "" when LOCALAPPDATA is not set.
  static std::string getExpectedInstallDir();
  static std::string getExpectedExePath();
  bool isProcessRunningByName() const;

  // How long the monitor waits before its first look, and between looks.
  std::chrono::milliseconds monitor_first_wait{3000};
  std::chrono::milliseconds monitor_interval{10000};

 private:
  void startMonitor();
  void monitorByProcessName(std::stop_token stop);

  std::string detectedInstallDir_;  // guarded by detected_mu_
  mutable std::mutex detected_mu_;
  std::mutex monitor_mu_;  // guards monitor_ and launched_
  std::jthread monitor_;
  std::shared_ptr<platform::Process> launched_;
};

// The factory registered under "dornicbox"; null when the base cannot be built.
std::shared_ptr<App> NewDornicboxApp(const manifest::AppManifest& manifest, const std::string& install_dir,
                                     const std::string& data_dir, const std::string& log_dir);

}  // namespace brindell::app

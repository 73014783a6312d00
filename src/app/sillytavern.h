// SillyTavernApp: the SillyTavern chat front-end as a companion
// application. The base application with hooks: it finds the program's
// folder after unpacking, gives it a fresh local port and turns its own
// browser launch off in its "config.yaml" before every start, leaves it the
// endpoint the user stored, and probes its root page for health. The
// Windows build is "SillyTavern.exe"; elsewhere the program is its
// "server.js", run by Node.js: the node the application bundles, else the
// system's, both by absolute path.
#pragma once

#include "app/base_app.h"

#include <atomic>

namespace brindell::app {

class SillyTavernApp : public BaseApp {
 public:
  using BaseApp::BaseApp;

  // The program's port chosen at the last start; 0 before the first.
  int port() const { return port_.load(); }
  std::string exeDir() const;
  // Where the program keeps its "config.yaml" and its "data" folder.
  std::string appRoot() const;

  void detectExeDir();
  void stCheckInstallationStatus();
  base::Status beforeStart(const base::Context& ctx);
  base::Result<Command> buildStartCommand();
  std::string getHealthCheckURL() const;
  base::Status patchConfigYAML(const std::string& path);
  void writeConnectionJSON();

 private:
  std::string exeName() const;

  std::atomic<int> port_{0};
  mutable std::mutex exe_mu_;  // guards exeDir_
  std::string exeDir_;
};

// The factory registered under "sillytavern"; null when the base cannot be built.
std::shared_ptr<App> NewSillyTavernApp(const manifest::AppManifest& manifest, const std::string& install_dir,
                                       const std::string& data_dir, const std::string& log_dir);

// The absolute path of the node that runs a server.js in exe_dir: the
// bundled one (exe_dir/node/bin/node) when present, else the system's.
base::Result<std::string> FindNode(const std::string& exe_dir);

}  // namespace brindell::app

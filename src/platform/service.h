// System services: what the Windows service control manager gives a program
// (query, create, start, stop, delete). Here a service is a systemd unit whose
// file this program writes; systemctl runs by absolute path. The SSD-cache
// vendor service is the user.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "platform/process/process.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brindell::platform::service {

namespace fs = std::filesystem;

struct ServiceStatus {
  bool running = false;
  // The command line the service was registered with (the executable first,
  // double-quoted when it holds blanks).
  std::string binary_path;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The service's state; an error when it does not exist or cannot be queried.
  virtual base::Result<ServiceStatus> Query(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Status Stop(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Status Delete(const base::Context& ctx, const std::string& name) = 0;
  // Registers a new service (an error when it exists); auto_start starts it at every boot.
  virtual base::Status Create(const base::Context& ctx, const std::string& name, const std::string& binary_path,
                              bool auto_start) = 0;
  virtual base::Status Start(const base::Context& ctx, const std::string& name) = 0;
};

// Runs one outside program to its end (platform::RunCommand in production).
using CommandRunner = std::function<base::Result<CommandResult>(const base::Context&, const fs::path&,
                                                                const std::vector<std::string>&)>;

struct SystemdOptions {
  fs::path unit_dir = "/etc/systemd/system";
  fs::path systemctl = "/usr/bin/systemctl";
  CommandRunner run;  // empty: platform::RunCommand with combined output and a 60 s time-out
};

std::unique_ptr<ServiceManager> NewSystemdServiceManager(SystemdOptions options = {});

// The unit file text for a service running binary_path ("%" written as "%%",
// as systemd's specifiers need).
std::string SystemdUnitText(const std::string& name, const std::string& binary_path);

}  // namespace brindell::platform::service

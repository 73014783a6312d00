// The collaborators of the AI-cache package in one place: discovery's view of
// the disks, the disk operator, the service manager, elevation, the console
// and the pauses. DefaultMachine() reaches this computer; tests build their
// own Machine from fakes. Also the quick status and the environment status,
// which the chat runtime and the diagnosis read.
#pragma once

#include "aicache/discovery.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "platform/hardware/partitions.h"
#include "platform/process/process.h"
#include "platform/service.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::aicache {

namespace fs = std::filesystem;

// Elevation and the starts of this program's own helpers.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Whether this process has administrator rights.
  virtual base::Result<bool> IsElevated() = 0;
  // Starts exe elevated (through the system's prompt) and waits for it; an
  // error unless it exits with 0 ("elevated helper exited with code N"). When
  // ctx ends first the child is ended and ctx's error returned.
  virtual base::Status RunElevatedAndWait(const base::Context& ctx, const fs::path& exe,
                                          const std::vector<std::string>& args) = 0;
  // Runs exe directly under ctx with its output collected (stdout and stderr together).
  virtual base::Result<platform::CommandResult> Run(const base::Context& ctx, const fs::path& exe,
                                                    const std::vector<std::string>& args) = 0;
  // Starts this executable again, elevated and without waiting, with its own
  // arguments plus each extra one it does not already have.
  virtual base::Status RelaunchElevated(const std::vector<std::string>& extra) = 0;
};

// The platform's elevation (effective uid 0; pkexec by absolute path); the
// awaited elevated start runs pkexec as a child and waits for it.
std::shared_ptr<Launcher> NewLinuxLauncher(fs::path pkexec = "/usr/bin/pkexec");

struct Machine {
  std::shared_ptr<DiscoveryHost> host;
  std::shared_ptr<platform::disk::Operator> disk;
  std::shared_ptr<platform::service::ServiceManager> services;
  std::shared_ptr<Launcher> launcher;
  // The SSD-cache status probe of the hardware layer: the quick status's
  // fallback. It should return soon after ctx ends.
  std::function<QuickStatus(const base::Context&)> fallback_status;
  // The settle pauses after disk changes.
  std::function<base::Status(const base::Context&, std::chrono::seconds)> sleep;
  // Console: "[SYSTEM]", "[DETAIL]", "[SUCCESS]", "[INFO]" lines and verbose echoes; ERROR lines.
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // Where the diskpart scripts are written.
  fs::path temp_dir;
  // A stable ASCII-only link to a folder (the service set-up's junction maker).
  std::function<base::Result<std::string>(const std::string&)> junction_maker;
  // The vendor service: the folder (root-owned) its executable is copied to
  // before it is registered, and the digest the copy must have.
  fs::path ada_trusted_dir = "/var/lib/brindell/ada_service";
  bool ada_require_root_owned = true;
  std::function<base::Result<std::string>(const fs::path& install_dir)> ada_expected_sha256;
  // Whether a file on the AI cache carries the Windows system attribute (clear spares those).
  std::function<base::Result<bool>(const fs::path&)> is_system_file;
  // Ends the process (the repair's hand-over to its elevated copy).
  std::function<void(int)> exit_process;
};

// This computer's machine, built once.
std::shared_ptr<const Machine> DefaultMachine();

// A Machine with inert collaborators for tests to fill: no host, no operator;
// console to the given sinks; pauses that return at once.
Machine TestMachine(std::function<void(std::string_view)> out, std::function<void(std::string_view)> err);

// The quick status: discovery when it answers within timeout, else the
// fallback probe (DiskID and PartitionID -1 when it found no disk, or did not
// answer within the same timeout). Never fails; returns within timeout.
QuickStatus DetectQuickStatus(const Machine& m, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The quick status in the diagnosis's vocabulary. Never fails.
EnvironmentStatus DetectEnvironmentStatus(const Machine& m);
EnvironmentStatus DetectEnvironmentStatus();

}  // namespace brindell::aicache

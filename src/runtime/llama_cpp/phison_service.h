// How the SSD-offload runtime reaches the storage vendor's cache service
// "ada_service": the service's state, the processes that run its executable,
// elevation, and this program's own helper command that registers the
// service. Every reach goes through PhisonServiceLayer, so tests stand the
// service in with a fake; DefaultPhisonServiceLayer is this machine's.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "platform/service.h"
#include "runtime/contract/probes.h"

#include <chrono>
#include <functional>
#include <string>

namespace brindell::runtime::llama_cpp {

struct PhisonServiceLayer {
  // The service's state (binary path and running flag); an error when it
  // does not exist or cannot be read.
  std::function<base::Result<platform::service::ServiceStatus>(const base::Context&)> query;
  // Whether a process runs exactly this executable / one with this file name.
  std::function<base::Result<bool>(const std::string& path)> process_with_image_path;
  std::function<base::Result<bool>(const std::string& name)> process_by_name;
  // The folder the service is set up for: the install folder, or an ASCII link to it.
  std::function<base::Result<std::string>(const std::string& install)> prepare_install_path;
  // The executable the service must run for the prepared folder's "ada.exe":
  // its verified copy; "" when no verified copy of that file exists.
  std::function<std::string(const std::string& prepared)> service_executable;
  std::function<base::Result<bool>()> is_admin;
  std::function<base::Result<std::string>()> self_executable;
  std::function<std::string()> build_mode;
  // Stop and delete the service; the command's output, or an error with it.
  std::function<base::Result<std::string>(const base::Context&)> stop;
  std::function<base::Result<std::string>(const base::Context&)> remove;
  // This program's elevated helper: set up the service for a folder / remove it.
  EnsurePhisonAdaServiceFunc ensure;
  std::function<base::Status(const base::Context&, const std::string& self_exe)> remove_helper;
  // The readiness wait after a set-up.
  std::chrono::milliseconds ready_limit{15000};
  std::chrono::milliseconds ready_step{250};
};

// This machine's layer; ensure runs the given helper.
PhisonServiceLayer DefaultPhisonServiceLayer(EnsurePhisonAdaServiceFunc ensure);

// Waits (one pass at least, then every ready_step until the limit) for the
// service to run want, or for a process running want; in a "dev" build also
// for a compatible development service with any "ada.exe" process.
// "ada_service is not ready: <reasons>" when the limit passes.
base::Status waitForPhisonAdaServiceReadyForRuntime(const base::Context& ctx, const PhisonServiceLayer& layer,
                                                    const std::string& want, std::chrono::milliseconds limit);

// A running service whose executable is want, or a development build's
// "…/llama.cpp/…/b9204_phison…/ada.exe".
bool isPhisonAdaServiceCompatibleForDev(const std::string& bin_path, bool running, const std::string& want);

}  // namespace brindell::runtime::llama_cpp

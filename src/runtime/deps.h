// RuntimeDeps: the collaborators every runtime is handed when it is built —
// the shared services (fallback logger, downloader, download-source choice,
// log settings) and the probes of the machine (GPU vendor, AI-cache
// partition, NPU, llama-server's help text, the SSD vendor service). Start-up
// fills one set and gives it to the registry, which hands it to every runtime
// it makes; a test gives each runtime its own set. Nothing here is
// process-wide, so tests with different machines run side by side.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "manifest/records.h"
#include "runtime/probes.h"
#include "utils/gpu/npu.h"

namespace brindell::downloader {
class HTTPDownloader;
class DownloadSourceSelector;
}  // namespace brindell::downloader

namespace brindell::logger {
class Logger;
}  // namespace brindell::logger

namespace brindell::runtime {

using DetectVendorFunc = std::function<std::string()>;
using AICacheExistsFunc = std::function<bool()>;
using DetectNPUFunc = std::function<utils::gpu::NPUInfo()>;
using NPUModelBlockedFunc = std::function<bool(const manifest::ModelManifest&)>;

struct RuntimeDeps {
  // Services; each may be null (no logger: the process logger; no
  // downloader: installs fail with a clear error).
  std::shared_ptr<logger::Logger> logger;
  std::shared_ptr<downloader::HTTPDownloader> downloader;
  std::shared_ptr<downloader::DownloadSourceSelector> source_selector;
  std::string log_dir;                          // the global log folder; blank: no per-runtime log file
  std::optional<config::LogConfig> log_config;  // absent: built-in rotation defaults

  // Probes. An empty one stands for the machine's own answer (WithMachineProbes).
  DetectVendorFunc detect_vendor;       // "nvidia", "amd", "intel", "qualcomm" or "cpu"
  AICacheExistsFunc aicache_exists;     // the SSD AI-cache partition is present
  DetectNPUFunc detect_npu;             // the NPU kind's model selection; default: no NPU
  NPUModelBlockedFunc npu_model_blocked;  // models the NPU kind refuses; default: none
  RunLlamaServerHelpFunc run_llama_server_help;
  EnsurePhisonAdaServiceFunc ensure_phison_ada_service;
};

// deps with every empty probe replaced by the machine's own answer
// (DetectVendor, AICachePartitionExists, no NPU, RunLlamaServerHelp,
// EnsurePhisonAdaService); probes already set stay.
RuntimeDeps WithMachineProbes(RuntimeDeps deps);

}  // namespace brindell::runtime

// RuntimeDeps: the collaborators every runtime is handed when it is built —
// the shared services (fallback logger, downloader, download-source choice,
// log settings, the runtime loggers' make) and the probes of the machine (GPU
// vendor, AI-cache partition, NPU, llama-server's help text, the SSD vendor
// service, the health GET, the deletion of model files, the OpenRouter
// settings). Start-up fills one set and gives it to the registry, which hands it to every runtime
// it makes; a test gives each runtime its own set. Nothing here is
// process-wide, so tests with different machines run side by side.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "config/config.h"
#include "config/openrouter.h"
#include "manifest/records.h"
#include "runtime/contract/health.h"
#include "runtime/contract/probes.h"
#include "utils/aicache_status.h"
#include "utils/gpu/npu.h"

namespace brindell::downloader {
class HTTPDownloader;
class DownloadSourceSelector;
}  // namespace brindell::downloader

namespace brindell::logger {
class Logger;
class Writer;
}  // namespace brindell::logger

namespace brindell::utils::gpu {
class Hardware;
}  // namespace brindell::utils::gpu

namespace brindell::runtime {

using DetectVendorFunc = std::function<std::string()>;
using AICacheExistsFunc = std::function<bool()>;
using DetectNPUFunc = std::function<utils::gpu::NPUInfo()>;
using NPUModelBlockedFunc = std::function<bool(const manifest::ModelManifest&)>;
// Deletes one file or empty folder of an uninstall as std::filesystem::remove does.
using ModelEntryRemover = std::function<bool(const std::filesystem::path&, std::error_code&)>;
// The AI-cache partition's status for the SSD-offload build of llama.cpp.
using AICacheStatusFunc = std::function<utils::AICacheInfo()>;
// Fills the OpenRouter settings that masking reports for "openrouter" entries
// without a key of their own; a failure leaves "api_key_configured" out.
using OpenRouterSettingsSource = std::function<base::Status(config::OpenRouterSettings* out)>;

// Makes the logger of one runtime over out (its file and ring) with the log
// settings, or null to keep the fallback; start-up hands in the one that also
// writes the console and the log broadcaster.
using RuntimeLoggerFunc = std::function<std::shared_ptr<logger::Logger>(
    const config::LogConfig* log, std::shared_ptr<logger::Writer> out, std::string_view log_path)>;

// The processors this process may run on when it may not use all the
// machine's (platform::ProcessorLimit); 0 when it may.
using ProcessorLimitFunc = std::function<int()>;

struct RuntimeDeps {
  // Services; each may be null (no logger: the process logger; no
  // downloader: installs fail with a clear error).
  std::shared_ptr<logger::Logger> logger;
  std::shared_ptr<downloader::HTTPDownloader> downloader;
  std::shared_ptr<downloader::DownloadSourceSelector> source_selector;
  std::string log_dir;                          // the global log folder; blank: no per-runtime log file
  std::optional<config::LogConfig> log_config;  // absent: built-in rotation defaults
  RuntimeLoggerFunc new_runtime_logger;         // empty: a text logger on the file alone

  // The run's GPU and NPU probe, which start-up builds and keeps for the
  // whole run; null: no adapter is known (vendor "cpu", no SSD-offload
  // tuning figures from the adapters).
  utils::gpu::Hardware* hardware = nullptr;

  // Probes. An empty one stands for the machine's own answer (WithMachineProbes).
  DetectVendorFunc detect_vendor;       // "nvidia", "amd", "intel", "qualcomm" or "cpu"
  AICacheExistsFunc aicache_exists;     // the SSD AI-cache partition is present
  DetectNPUFunc detect_npu;             // the NPU kind's model selection; default: no NPU
  NPUModelBlockedFunc npu_model_blocked;  // models the NPU kind refuses; default: none
  RunLlamaServerHelpFunc run_llama_server_help;
  ProcessorLimitFunc processor_limit;  // default: platform::ProcessorLimit
  // Start-up hands in the program's own set-up (its aicache command); the
  // default refuses.
  EnsurePhisonAdaServiceFunc ensure_phison_ada_service;
  HealthHTTPGetFunc health_http_get;     // default: HealthHTTPGet
  ModelEntryRemover remove_model_entry;  // default: std::filesystem::remove
  // Default: the llama.cpp kind's machine detection, done once per process.
  AICacheStatusFunc phison_aicache_status;
  // Start-up hands in its key store over the keyring it chose; empty: no
  // OpenRouter settings, so masking leaves "api_key_configured" out.
  OpenRouterSettingsSource openrouter_settings;
};

// deps with every empty probe replaced by the machine's own answer
// (VendorOfHardware over deps.hardware or "cpu" without one,
// AICachePartitionExists, no NPU, RunLlamaServerHelp, the process's
// processor limit, a vendor service
// set-up that refuses, HealthHTTPGet, std::filesystem::remove);
// probes already set stay. An empty AI-cache status stays empty: the
// llama.cpp kind, which owns that detection, asks the machine itself; empty
// OpenRouter settings stay empty, as the keyring is start-up's to choose.
RuntimeDeps WithMachineProbes(RuntimeDeps deps);

}  // namespace brindell::runtime

// ManagerOptions: what start-up decides beside the configuration when it
// builds the inference manager (NewInferenceManager); the tests replace the
// runtime builder, the manifests, the probes and the hardware through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "manifest/loader.h"
#include "runtime/contract/deps.h"
#include "runtime/contract/runtime.h"
#include "runtime/registry.h"
#include "score/specs.h"

namespace brindell::platform {
class Keyring;
}  // namespace brindell::platform

namespace brindell::agent::models {
class AgentModelSink;
}  // namespace brindell::agent::models

namespace brindell::manager {

// Builds the runtime of one kind over the runtimes folder; an error when
// that kind cannot be made here.
using RuntimeCreator =
    std::function<base::Result<std::shared_ptr<runtime::Runtime>>(const runtime::Name& kind,
                                                                  const std::string& runtimes_dir)>;

struct ManagerOptions;

// The builders of the runtime kinds, by kind, made from the options when the
// manager registers its runtimes.
using RuntimeBuildersFunc = std::function<runtime::RuntimeBuilders(const ManagerOptions& options)>;

// What start-up decides beside the configuration. Every field but
// runtime_builders and keyring has a default that the real program uses; the program's
// kinds come from WithProgramKinds (manager/kinds/kinds.h).
struct ManagerOptions {
  // Empty: the registry over the shipped manifests with the builders of
  // runtime_builders.
  RuntimeCreator create_runtime;
  // Empty: no kind has a builder, and the manager registers no runtime.
  RuntimeBuildersFunc runtime_builders;
  // The manifests; empty: the compiled-in ones plus "<data_dir>/manifest".
  std::optional<manifest::Loader> manifest_loader;
  // Machine probes; empty: the answers of runtime_deps.hardware (vendor "cpu"
  // without one) and no NPU.
  runtime::DetectVendorFunc detect_vendor;
  runtime::DetectNPUFunc detect_npu;
  // The runtimes' other collaborators (OpenRouter settings, health GET, ...);
  // the manager sets the logger, downloader, source choice, log settings and
  // the two probes above, and empty probes get the machine's own answers.
  runtime::RuntimeDeps runtime_deps;
  // The agent model list the sync operations keep in step; null: none is kept.
  std::shared_ptr<agent::models::AgentModelSink> agent_models;
  // The hardware used for fit scores; empty: detected at construction through
  // runtime_deps.hardware, CPU-only without one.
  std::optional<score::SystemSpecs> system_specs;
  // The free cloud models' service (scheme, host and port), for the kind's
  // builder; empty: the kind lists no models. Its key is read from keyring
  // when one is given.
  std::string free_cloud_base_url;
  // The credential store start-up chose, for the free cloud key and the keys
  // of imported endpoints; it outlives the manager. Null: none, and an import
  // that brings a key fails with a clear error.
  platform::Keyring* keyring = nullptr;
  // Period of the health watch; its first pass comes one period after Start.
  std::chrono::milliseconds health_interval{std::chrono::seconds(30)};
  // Picks a free local port for a model's server, never one of exclude;
  // empty: a random free port above 1024.
  std::function<base::Result<int>(const std::vector<int>& exclude)> pick_port;
  // Free bytes for the user on the volume of a path; empty: the file system's answer.
  std::function<base::Result<std::int64_t>(const std::string& path)> available_disk_space;
};

}  // namespace brindell::manager

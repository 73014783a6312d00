// RuntimeFactoryManager: the registry of runtime kinds. Made once by the
// inference manager at start-up, it reads the carried model manifests and each
// kind's runtime manifest, registers a factory for every kind whose manifest
// loads and hands it the model manifests the kind runs on this machine.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "manifest/loader.h"
#include "runtime/base_runtime.h"
#include "runtime/runtime.h"
#include "utils/gpu/npu.h"

namespace brindell::runtime {

// The kinds the registry tries, in its order.
const std::vector<Name>& RegisteredRuntimeKinds();

// Kind name → the builder that makes that kind around its base.
using RuntimeBuilders = std::map<Name, RuntimeBuilder>;

// The factory of one kind: a copy of its runtime manifest and its model selection.
class KindRuntimeFactory : public RuntimeFactory {
 public:
  KindRuntimeFactory(Name kind, manifest::RuntimeManifest runtime_manifest,
                     std::vector<manifest::ModelManifest> model_manifests, RuntimeBuilder builder);
  // CreateInitializedRuntime for the kind; fails when the kind has no builder
  // or its settings do not load.
  base::Result<std::shared_ptr<Runtime>> CreateRuntime(const RuntimeCreateParams& params) override;
  Name GetType() const override { return kind_; }
  const std::vector<manifest::ModelManifest>& ModelManifests() const { return model_manifests_; }

 private:
  Name kind_;
  manifest::RuntimeManifest runtime_manifest_;
  std::vector<manifest::ModelManifest> model_manifests_;
  RuntimeBuilder builder_;
};

class RuntimeFactoryManager {
 public:
  // "runtime factory not found" for a kind that was not registered.
  base::Result<std::shared_ptr<Runtime>> CreateRuntime(const Name& kind, const std::string& runtimes_dir) const;
  // The registered factory of kind, or nullptr.
  const KindRuntimeFactory* Factory(const Name& kind) const;

 private:
  friend std::unique_ptr<RuntimeFactoryManager> GetRuntimeFactoryManager(
      const manifest::Loader&, std::shared_ptr<logger::Logger>, std::shared_ptr<downloader::HTTPDownloader>,
      std::shared_ptr<downloader::DownloadSourceSelector>, std::string, std::optional<config::LogConfig>,
      config::StorageConfig, RuntimeBuilders);
  void registerDefaultFactories(const manifest::Loader& loader, const RuntimeBuilders& builders);

  std::map<Name, std::unique_ptr<KindRuntimeFactory>> factories_;
  std::shared_ptr<logger::Logger> log_;
  config::StorageConfig storage_config_;
  std::shared_ptr<downloader::HTTPDownloader> downloader_;
  std::shared_ptr<downloader::DownloadSourceSelector> download_source_selector_;
  std::string runtime_log_dir_;
  std::optional<config::LogConfig> log_config_;
};

// A new, fully filled registry; every failure of manifest loading is only logged.
std::unique_ptr<RuntimeFactoryManager> GetRuntimeFactoryManager(
    const manifest::Loader& loader, std::shared_ptr<logger::Logger> log,
    std::shared_ptr<downloader::HTTPDownloader> downloader,
    std::shared_ptr<downloader::DownloadSourceSelector> source_selector, std::string runtime_log_dir,
    std::optional<config::LogConfig> log_config, config::StorageConfig storage, RuntimeBuilders builders);

// The NPU answer the NPU kind's model selection reads; replaceable. The default
// reports no NPU (there is no NPU facility on this platform).
using DetectNPUFunc = std::function<utils::gpu::NPUInfo()>;
DetectNPUFunc SetDetectNPUHook(DetectNPUFunc detect);
// Models the NPU runtime refuses; replaceable, the default blocks none.
using NPUModelBlockedFunc = std::function<bool(const manifest::ModelManifest&)>;
NPUModelBlockedFunc SetNPUModelBlockedHook(NPUModelBlockedFunc blocked);

// The manifests of models a kind can run here, in their order.
std::vector<manifest::ModelManifest> SelectModelManifestsForKind(std::string_view kind,
                                                                 const std::vector<manifest::ModelManifest>& all);

}  // namespace brindell::runtime

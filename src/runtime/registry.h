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

#include "base/error/error.h"
#include "config/config.h"
#include "manifest/loader.h"
#include "runtime/base_runtime.h"
#include "runtime/contract/runtime.h"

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
  friend std::unique_ptr<RuntimeFactoryManager> GetRuntimeFactoryManager(const manifest::Loader&, RuntimeDeps,
                                                                          config::StorageConfig, RuntimeBuilders);
  void registerDefaultFactories(const manifest::Loader& loader, const RuntimeBuilders& builders);

  std::map<Name, std::unique_ptr<KindRuntimeFactory>> factories_;
  std::shared_ptr<logger::Logger> log_;  // never null
  config::StorageConfig storage_config_;
  RuntimeDeps deps_;  // handed to every runtime made; every probe set
};

// A new, fully filled registry whose runtimes get deps (empty probes get the
// machine's own answers); every failure of manifest loading is only logged.
std::unique_ptr<RuntimeFactoryManager> GetRuntimeFactoryManager(const manifest::Loader& loader, RuntimeDeps deps,
                                                                 config::StorageConfig storage,
                                                                 RuntimeBuilders builders);

// The manifests of models a kind can run here, in their order: for the
// vendor deps.detect_vendor gives, and for the NPU kind by deps.detect_npu
// and deps.npu_model_blocked (the probes must be set).
std::vector<manifest::ModelManifest> SelectModelManifestsForKind(std::string_view kind,
                                                                 const std::vector<manifest::ModelManifest>& all,
                                                                 const RuntimeDeps& deps);

}  // namespace brindell::runtime

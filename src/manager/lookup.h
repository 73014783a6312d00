// ModelLookup, the lookup part of the inference manager (InferenceManager::
// Lookup): finding a model by name or alias, the engines that can run it, and
// the listings over the catalogue with their fit scores. Its state is the
// index of the model manifests and the memos of scores and listings; the
// catalogue itself is RuntimeModelCatalog (manager/catalog.h).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "runtime/contract/deps.h"
#include "runtime/contract/types.h"

namespace brindell::manifest {
class Loader;
}  // namespace brindell::manifest

namespace brindell::manager {

struct ManagerContext;

// One engine that can run a model.
struct EngineInfo {
  std::string name;
  bool installed = false;
  bool operator==(const EngineInfo&) const = default;
};

// Whether the engine a launch would choose runs the model, and where.
struct TargetModelStatus {
  std::string status;  // "running" or "stopped"
  std::optional<runtime::ModelRuntimeInfo> info;
};

// The name and alias index of the model manifests (lookup.cpp).
struct ManifestIndex;
// Fit scores depend only on the manifest, the vendor and the hardware, so
// each manifest is scored once per vendor; listings are on every page
// (listing.cpp).
struct ScoreMemo;
struct ListingMemo;
std::shared_ptr<ScoreMemo> newScoreMemo();

class ModelLookup {
 public:
  explicit ModelLookup(ManagerContext& ctx);

  // ---- Lookup ----
  // The model's record by name or alias; an installed record of one of its
  // own engines wins. "can't find model [name]" when nothing knows it.
  base::Result<runtime::ModelInfo> GetModelInfo(const std::string& name);
  base::Result<std::vector<EngineInfo>> GetModelSupportedEngines(const std::string& name);
  base::Result<std::vector<EngineInfo>> GetModelSupportedEnginesForCapability(const std::string& name,
                                                                              const std::string& capability);
  // The registered runtime names in lookup order and how many of the first
  // are the engines the model's manifest names for this machine.
  std::pair<std::vector<runtime::Name>, std::size_t> runtimeNamesForModelLookup(const std::string& name);
  // The engine a launch uses when nothing names one.
  base::Result<std::string> pickFirstEnabledInferenceEngine(const runtime::ModelInfo& model);
  std::vector<std::string> inferenceEngineResolutionOrderForCapability(const std::string& capability,
                                                                       const runtime::ModelInfo& model);
  // Drops the name and alias index of the model manifests, so that the next
  // lookup reads them again (after a manifest was written or removed).
  void InvalidateModelManifests();
  const manifest::Loader& ManifestLoader() const;

  // ---- Listing ----
  base::Result<std::vector<runtime::ModelInfo>> ListModels(const runtime::ModelFilter& filter);
  std::vector<std::string> ListModelAuthors();
  void populateModelHardwareScore(runtime::ModelInfo* model);
  // Lists the runtime's models again and announces the change.
  void RefreshRuntimeModelCatalog(const base::Context& ctx, const runtime::Name& name);

 private:
  // The index, read from the loader when dropped.
  std::shared_ptr<const ManifestIndex> manifestIndex();

  ManagerContext* ctx_;

  mutable std::mutex manifest_index_mu_;  // guards manifest_index_
  std::shared_ptr<const ManifestIndex> manifest_index_;

  std::shared_ptr<ScoreMemo> score_memo_;
  std::mutex listing_memo_mu_;  // guards listing_memo_
  std::map<std::string, std::shared_ptr<const ListingMemo>, std::less<>> listing_memo_;
};

// The model hub's default order: engine rank, then newest CreatedAt, then name.
bool hubDefaultLess(const runtime::ModelInfo& a, const runtime::ModelInfo& b);

// Keeps the models that pass filter (already normalised) on this machine:
// vendor is the default GPU vendor and npu the NPU probe.
std::vector<runtime::ModelInfo> applyModelFilter(const std::vector<runtime::ModelInfo>& models,
                                                 const runtime::ModelFilter& filter, const std::string& vendor,
                                                 const runtime::DetectNPUFunc& npu);

}  // namespace brindell::manager

// Catalogue and lookup: finding a model by name or alias, the engines that
// can run it, and the listings over the catalogue with their fit scores. Its
// state is the index of the model manifests and the memos of scores and
// listings; the catalogue itself is RuntimeModelCatalog (manager/catalog.h).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/contract/deps.h"
#include "runtime/contract/types.h"

namespace brindell::manager {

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

struct LookupState {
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

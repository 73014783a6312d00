// A marketplace install into the skill store: the skill's ZIP package comes
// through the marketplace client, is unpacked and repaired in a private
// folder and only then meets the store's import. The work service's panel
// hands the install a way to borrow the current runner's skill store.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "service/work/market/marrowick.h"
#include "service/work/toolchains/skill_record.h"

#include <functional>
#include <memory>
#include <string>

namespace brindell::service::work {

class workSkillStore;

inline constexpr char kWorkSkillServiceUnavailable[] = "Work skill service is unavailable";

// The current runner's skill store, borrowed: the runner stays open until
// Release is called.
struct workSkillStoreLease {
  std::shared_ptr<workSkillStore> Store;
  std::function<void()> Release;
};
// Borrows the store; fails with "Work skill service is unavailable" when no
// runner with a store is live.
using workSkillStoreAcquirer = std::function<base::Result<workSkillStoreLease>()>;

// Downloads the skill through client, unpacks, repairs and imports it into
// the store that acquire lends, prepares its runtime without running package
// scripts and answers its record. Nothing is left behind on failure.
base::Result<WorkSkillRecord> InstallMarrowickSkill(const base::Context& ctx, const MarrowickClient& client,
                                                    const MarrowickInstallInput& input,
                                                    const workSkillStoreAcquirer& acquire);

// The metadata file of skill_dir; a missing or broken file is an error.
base::Result<workSkillMarketplaceMetadata> readSkillMarketplaceMetadata(const std::string& skill_dir);

// Repairs package_dir/SKILL.md as a marketplace document, rewriting it
// (0640) only when the repair changed it.
base::Status normalizeMarrowickPackage(const std::string& package_dir);

}  // namespace brindell::service::work

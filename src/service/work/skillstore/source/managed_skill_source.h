// The work agent's managed skill source, the one the agent framework sees:
// the normalised file-system source over the skill roots, without the skills
// the user switched off in the skill store, and with each skill's run
// environment from a provider that the store sets (the skills watcher's
// skills::FileRepository). Skills in the folders a model can write are served
// only while their contents are what the person approved, and run only from
// a staged copy whose fingerprint is the approved one.
#pragma once

#include "agent/skill/source.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "service/work/skills/file_repository.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

namespace brindell::service::work {

// Attached to the error for a switched-off skill ("skill X is disabled").
struct SkillDisabledError : base::ErrorDetail {
  explicit SkillDisabledError(std::string n) : name(std::move(n)) {}
  std::string name;
};
base::Error skillDisabledError(const std::string& name);

// "skill X needs the person's approval on the Skills page".
base::Error skillNeedsApprovalError(const std::string& name);
// For a staged copy that is not what the person approved.
base::Error skillChangedSinceApprovalError(const std::string& name);

// The skill folders a model can write (under roots) and, for each folder the
// person approved, the fingerprint of what they approved.
// The key of a skill folder in SkillApprovals: its parent folder canonical,
// its own name as listed (a link of that name is not followed).
std::filesystem::path SkillApprovalKey(const std::filesystem::path& folder);
// True iff the folder lies inside one of roots (canonical both).
bool SkillFolderGated(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& roots);

struct SkillApprovals {
  std::vector<std::filesystem::path> roots;
  std::map<std::filesystem::path, std::string> approved;  // by canonical folder path
};

using SkillEnv = std::map<std::string, std::string>;
using SkillRunEnvProvider =
    std::function<base::Result<std::optional<SkillEnv>>(const base::Context& ctx, const std::string& name)>;

class ManagedSkillSource : public agent::skill::Source,
                           public agent::skill::Refresher,
                           public agent::skill::RootLister,
                           public agent::skill::StageGate {
 public:
  static base::Result<std::shared_ptr<ManagedSkillSource>> New(std::vector<std::filesystem::path> roots);

  void SetRunEnvProvider(SkillRunEnvProvider provider);
  // Called outside the lock, so a provider may call back into the source.
  base::Result<std::optional<SkillEnv>> SkillRunEnv(const base::Context& ctx, const std::string& name);
  // Replaces the switched-off names (trimmed; blank ones dropped).
  void SetDisabled(const std::vector<std::string>& names);
  // Replaces the approval gate; none (the default) gates nothing.
  void SetApprovals(SkillApprovals approvals);

  // Sorted by name, switched-off skills left out.
  std::vector<agent::skill::Summary> Summaries() override;
  base::Result<agent::skill::Skill> Get(const std::string& name) override;
  base::Result<std::filesystem::path> Path(const std::string& name) override;
  base::Status Refresh() override;
  std::vector<std::filesystem::path> Roots() const override;
  // A folder in a gated root; its copy passes only with the approved fingerprint.
  bool Gated(const std::filesystem::path& folder) override;
  base::Status CheckStaged(const std::string& name, const std::filesystem::path& folder,
                           const std::filesystem::path& staged) override;

 private:
  explicit ManagedSkillSource(std::shared_ptr<skills::NormalizedFSSource> base) : base_(std::move(base)) {}
  bool Disabled(const std::string& name) const;
  // The error for a skill in a gated root that is not approved as it is now;
  // with check_contents the folder is fingerprinted, else only its approval looked up.
  std::optional<base::Error> Unapproved(const std::string& name, bool check_contents);

  mutable std::shared_mutex mu_;  // guards disabled_ and run_env_
  std::shared_ptr<skills::NormalizedFSSource> base_;
  std::set<std::string> disabled_;
  SkillApprovals approvals_;  // roots canonical
  SkillRunEnvProvider run_env_;
};

}  // namespace brindell::service::work

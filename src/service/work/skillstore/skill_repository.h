// The skill repository the agent framework sees: the normalised file-system
// repository over the skill roots, without the skills the user switched off
// in the skill store, and with each skill's run environment from a provider
// that the store sets (the work agent's skills::Repository).
#pragma once

#include "agent/skill/repository.h"
#include "base/context.h"
#include "base/error.h"
#include "service/work/skills/repository.h"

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

using SkillEnv = std::map<std::string, std::string>;
using SkillRunEnvProvider =
    std::function<base::Result<std::optional<SkillEnv>>(const base::Context& ctx, const std::string& name)>;

class ManagedSkillRepository : public agent::skill::Repository,
                               public agent::skill::Refresher,
                               public agent::skill::RootLister {
 public:
  static base::Result<std::shared_ptr<ManagedSkillRepository>> New(std::vector<std::filesystem::path> roots);

  void SetRunEnvProvider(SkillRunEnvProvider provider);
  // Called outside the lock, so a provider may call back into the repository.
  base::Result<std::optional<SkillEnv>> SkillRunEnv(const base::Context& ctx, const std::string& name);
  // Replaces the switched-off names (trimmed; blank ones dropped).
  void SetDisabled(const std::vector<std::string>& names);

  // Sorted by name, switched-off skills left out.
  std::vector<agent::skill::Summary> Summaries() override;
  base::Result<agent::skill::Skill> Get(const std::string& name) override;
  base::Result<std::filesystem::path> Path(const std::string& name) override;
  base::Status Refresh() override;
  std::vector<std::filesystem::path> Roots() const override;

 private:
  explicit ManagedSkillRepository(std::shared_ptr<skills::NormalizedFSRepository> base) : base_(std::move(base)) {}
  bool Disabled(const std::string& name) const;

  mutable std::shared_mutex mu_;  // guards disabled_ and run_env_
  std::shared_ptr<skills::NormalizedFSRepository> base_;
  std::set<std::string> disabled_;
  SkillRunEnvProvider run_env_;
};

}  // namespace brindell::service::work

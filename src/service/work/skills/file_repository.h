// The skills watcher's file repository and the source below it.
// NormalizedFSSource wraps the framework's file-system skill source so that
// a name written in quotes is the same skill as the bare name.
// FileRepository keeps an index over it: each
// skill's zuduvozu block, skill key, configuration and eligibility (with the
// reason when it is not eligible); it serves only eligible skills, builds a
// skill's run environment and lists dependency blocks.
//
// Locks: FileRepository's, then the normalised source's, then the
// framework's; never the other way round. An index rebuild (which reads every
// SKILL.md and searches PATH) holds FileRepository's write lock throughout.
#pragma once

#include "agent/skill/source.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "service/work/deps/requirement.h"
#include "service/work/skills/definition.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

namespace brindell::service::work::skills {

namespace skill = agent::skill;

struct StatusReport;

class NormalizedFSSource : public skill::Source, public skill::Refresher, public skill::RootLister {
 public:
  static base::Result<std::shared_ptr<NormalizedFSSource>> New(std::vector<std::filesystem::path> roots);

  std::vector<skill::Summary> Summaries() override;
  base::Result<skill::Skill> Get(const std::string& name) override;
  base::Result<std::filesystem::path> Path(const std::string& name) override;
  base::Status Refresh() override;
  std::vector<std::filesystem::path> Roots() const override;

 private:
  explicit NormalizedFSSource(std::shared_ptr<skill::FSSource> base) : base_(std::move(base)) {}
  void RebuildAliases();
  base::Result<std::string> Listed(const std::string& name);

  mutable std::shared_mutex mu_;  // guards aliases_
  std::shared_ptr<skill::FSSource> base_;
  std::map<std::string, std::string> aliases_;  // normalised name -> name as the base lists it
};

// Trimmed, with one pair of surrounding quotes (double or single) removed.
std::string NormalizeSkillName(std::string_view name);

struct SkillConfig {
  std::optional<bool> Enabled;  // false switches the skill off
  std::string APIKey;           // value for the block's primary variable
  std::map<std::string, std::string> Env;     // credentials; satisfy "env"
  std::map<std::string, std::string> RunEnv;  // the prepared runtime's variables
};

// Keys that a configuration may neither satisfy nor pass to a skill's programs.
bool IsBlockedSkillEnvKey(std::string_view key);

// The host the os rule compares against.
inline constexpr std::string_view kHostOS = "linux";

class FileRepository : public skill::Source, public skill::Refresher {
 public:
  using Option = std::function<void(FileRepository&)>;

  // The index of one build.
  struct Index {
    std::set<std::string> eligible;
    std::map<std::string, std::string> reasons;
    std::map<std::string, std::filesystem::path> base_dirs;  // eligible skills only
    std::map<std::string, ZuduVozuMetadata> metas;           // skills with a decoded block
    std::map<std::string, std::string> skill_key;
  };

  static base::Result<std::shared_ptr<FileRepository>> New(std::vector<std::filesystem::path> roots,
                                                           std::vector<Option> options = {});

  // Eligible skills only.
  std::vector<skill::Summary> Summaries() override;
  // "{baseDir}" in the body and documents becomes the skill's folder.
  base::Result<skill::Skill> Get(const std::string& name) override;
  base::Result<std::filesystem::path> Path(const std::string& name) override;
  base::Status Refresh() override;

  // The variables a skill's programs get from its configuration; empty
  // optional when there is no such skill configuration.
  std::optional<std::map<std::string, std::string>> SkillRunEnv(const base::Context& ctx, const std::string& name);
  base::Result<std::vector<deps::Source>> DependencySources(const std::vector<std::string>& names);
  void SetSkillConfigs(const std::map<std::string, SkillConfig>& configs);
  base::Status SetSkillEnabled(const std::string& key, bool enabled);

  // Runs fn under the read lock with every skill of the base (eligible or
  // not) and the index; false without a base.
  bool Read(const std::function<void(const std::vector<skill::Summary>& all, const Index& index)>& fn);

  const std::vector<std::filesystem::path>& roots() const { return roots_; }

  // The status report over every skill of the base (status.cpp).
  StatusReport Status();

 private:
  friend Option WithSkillConfigs(std::map<std::string, SkillConfig> configs);
  FileRepository() = default;
  void IndexLocked();
  std::string Eligibility(const std::string& name, const std::filesystem::path& folder,
                          const std::optional<ZuduVozuMetadata>& meta, const std::string& key) const;
  const SkillConfig* ResolveConfig(std::string_view key, std::string_view name) const;
  bool IsBundledFolder(const std::filesystem::path& folder) const;
  base::Status CheckServed(const std::string& name) const;
  // The env and config rules that eligibility and the status report share.
  static bool EnvPresent(const std::string& name, const std::string& primary, const SkillConfig* cfg);
  bool ConfigPresent(const std::string& key) const;
  // Status report helpers (status.cpp).
  std::string ConfigKeyFor(const std::string& key, const std::string& name) const;
  StatusRequirements MissingOf(const ZuduVozuMetadata& meta, const SkillConfig* cfg) const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<NormalizedFSSource> base_;
  std::vector<std::filesystem::path> roots_;
  Index index_;
  bool debug_ = false;
  std::set<std::string> config_keys_;    // configuration keys known present, lower case
  std::set<std::string> allow_bundled_;  // built-in skills that may be used
  std::string bundled_root_;
  std::map<std::string, SkillConfig> skill_configs_;
};

FileRepository::Option WithSkillConfigs(std::map<std::string, SkillConfig> configs);

std::map<std::string, SkillConfig> NormalizeSkillConfigs(const std::map<std::string, SkillConfig>& configs);

}  // namespace brindell::service::work::skills

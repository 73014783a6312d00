// Staging a skill before its programs run: a fresh copy of the skill's
// folder is laid into the run's workspace at "skills/<name>", through the
// engine's workspace file system.
#pragma once

#include "agent/codeexec/codeexec.h"
#include "agent/skill/source.h"

#include <memory>
#include <string>

namespace brindell::agent::skill {

struct StageRequest {
  std::string skill_name;
  std::shared_ptr<Source> repository;
  std::shared_ptr<codeexec::Engine> engine;
  codeexec::Workspace workspace;
};

struct StageResult {
  std::string workspace_path;  // the staged folder relative to the workspace, "skills/<name>"
};

class Stager {
 public:
  virtual ~Stager() = default;
  virtual base::Result<StageResult> StageSkill(const base::Context& ctx, const StageRequest& req) = 0;
};

// The plain stager: a writable copy at "skills/<name>", checked by the
// source's gate when it has one (the copy is removed when the gate refuses).
std::shared_ptr<Stager> NewCopyStager();

// Ok when repository gates nothing or passes staged, the copy of the skill
// name found at folder; a stager calls it before anything of the copy runs.
base::Status CheckStagedCopy(Source& repository, const std::string& name, const std::filesystem::path& folder,
                             const std::filesystem::path& staged);

// The trimmed name when it is usable as one folder name; "invalid skill
// name %q" otherwise.
base::Result<std::string> CheckSkillName(const std::string& name);

}  // namespace brindell::agent::skill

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

// The plain stager: a writable copy at "skills/<name>", nothing more.
std::shared_ptr<Stager> NewCopyStager();

// The trimmed name when it is usable as one folder name; "invalid skill
// name %q" otherwise.
base::Result<std::string> CheckSkillName(const std::string& name);

}  // namespace brindell::agent::skill

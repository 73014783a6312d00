// Staging a skill into a run's workspace for the framework's skill_run tool:
// a fresh writable copy at "skills/<name>" whose "out", "work" and "inputs"
// are links to the workspace's shared folders, so that a script writing to
// its own "out" writes into the workspace.
#pragma once

#include "agent/skill/stager.h"
#include "base/error/error.h"

#include <filesystem>
#include <memory>

namespace brindell::service::work {

class workSkillStager final : public agent::skill::Stager {
 public:
  base::Result<agent::skill::StageResult> StageSkill(const base::Context& ctx,
                                                     const agent::skill::StageRequest& req) override;
};

std::shared_ptr<agent::skill::Stager> newWorkSkillStager();

// Makes target (and its parents, 0750) and a symbolic link to it at link.
base::Status linkDirectory(const std::filesystem::path& link, const std::filesystem::path& target);
// Fails with "staged skill path escapes workspace" unless path lies inside
// the workspace folder, both as written and once links are followed.
base::Status ensureInsideWorkspace(const std::filesystem::path& workspace, const std::filesystem::path& path);

}  // namespace brindell::service::work

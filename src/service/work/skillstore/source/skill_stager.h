// Staging a skill into a run's workspace for the framework's skill_run tool:
// a fresh writable copy at "skills/<name>" whose "out", "work" and "inputs"
// are links to the workspace's shared folders, so that a script writing to
// its own "out" writes into the workspace. The copy is made first and checked
// by the source's gate before those links go in, so what runs is what was
// checked, whatever happens to the skill's folder meanwhile.
#pragma once

#include "agent/skill/stager.h"
#include "base/error/error.h"
#include "base/sync/context.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace brindell::service::work {

class workSkillStager final : public agent::skill::Stager {
 public:
  base::Result<agent::skill::StageResult> StageSkill(const base::Context& ctx,
                                                     const agent::skill::StageRequest& req) override;
};

std::shared_ptr<agent::skill::Stager> newWorkSkillStager();

// Bounds of one staged copy. A gated skill gets the fingerprint's own bounds
// (a larger copy could never pass); the person's own skills, which may hold a
// package folder, get these.
struct SkillCopyLimits {
  std::size_t max_entries = 200000;
  std::uintmax_t max_bytes = 2ull << 30;
  int max_depth = 64;
  bool follow_top_link = true;  // the folder itself may be a link the person made
};

// Copies the folder src to dest, which must not exist yet, following no link
// inside it (a link is copied as a link) and opening every file without
// blocking: anything but folders, plain files and links, or a copy beyond
// limits, is an error, and what was copied so far stays for the caller to remove.
base::Status copySkillFolder(const base::Context& ctx, const std::filesystem::path& src,
                             const std::filesystem::path& dest, const SkillCopyLimits& limits);

// Makes target (and its parents, 0750) and a symbolic link to it at link.
base::Status linkDirectory(const std::filesystem::path& link, const std::filesystem::path& target);
// Fails with "staged skill path escapes workspace" unless path lies inside
// the workspace folder, both as written and once links are followed.
base::Status ensureInsideWorkspace(const std::filesystem::path& workspace, const std::filesystem::path& path);

}  // namespace brindell::service::work

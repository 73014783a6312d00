/*
 * Turns a skill name into a fresh copy of its folder inside a workspace. The name is checked
 * first, then looked up in the source, copied, and shown to the source's gate if it has one; only
 * a copy that passes is reported to the caller.
 */
#include "agent/skill/stager.h"

#include "base/text/text.h"

#include <filesystem>
#include <system_error>

namespace brindell::agent::skill {

base::Result<std::string> CheckSkillName(const std::string& name) {
  std::string n(base::TrimSpace(name));
  // The name is appended to "skills/", so "..", "a/b" or "a\b" could lead outside that one folder.
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos || n.find('\\') != std::string::npos) {
    return base::Err("invalid skill name {}", base::Quote(name));
  }
  return n;
}

base::Status CheckStagedCopy(Source& repository, const std::string& name, const std::filesystem::path& folder,
                             const std::filesystem::path& staged) {
  // A source opts in to gating by also deriving from StageGate.
  auto* gate = dynamic_cast<StageGate*>(&repository);
  return gate ? gate->CheckStaged(name, folder, staged) : base::Ok();
}

namespace {

class CopyStager : public Stager {
 public:
  base::Result<StageResult> StageSkill(const base::Context& ctx, const StageRequest& req) override {
    if (!req.repository) return base::Err("skill repository is not configured");
    auto fsys = req.engine ? req.engine->FS() : nullptr;
    if (!fsys) return base::Err("skill workspace filesystem is not configured");
    auto name = CheckSkillName(req.skill_name);
    if (!name) return tl::unexpected(name.error());
    auto folder = req.repository->Path(*name);
    if (!folder) return tl::unexpected(folder.error());
    std::string rel = "skills/" + *name;
    if (auto st = fsys->StageDirectory(ctx, req.workspace, *folder, rel, {}); !st) return tl::unexpected(st.error());
    const std::filesystem::path staged = req.workspace.path / rel;
    if (auto st = CheckStagedCopy(*req.repository, *name, *folder, staged); !st) {
      // With an error code remove_all reports no failure by exception, so the caller gets the
      // gate's error.
      std::error_code ec;
      std::filesystem::remove_all(staged, ec);
      return tl::unexpected(st.error());
    }
    return StageResult{.workspace_path = rel};
  }
};

}  // namespace

std::shared_ptr<Stager> NewCopyStager() { return std::make_shared<CopyStager>(); }

}  // namespace brindell::agent::skill

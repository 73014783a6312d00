#include "agent/skill/stager.h"

#include "base/text/text.h"

namespace brindell::agent::skill {

base::Result<std::string> CheckSkillName(const std::string& name) {
  std::string n(base::TrimSpace(name));
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos || n.find('\\') != std::string::npos) {
    return base::Err("invalid skill name {}", base::Quote(name));
  }
  return n;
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
    return StageResult{.workspace_path = rel};
  }
};

}  // namespace

std::shared_ptr<Stager> NewCopyStager() { return std::make_shared<CopyStager>(); }

}  // namespace brindell::agent::skill

// The work agent's skill stager over the engine's workspace file system.
#include "service/work/skillstore/source/skill_stager.h"

#include "base/file.h"
#include "base/text/text.h"

#include <system_error>

namespace brindell::service::work {

namespace fs = std::filesystem;

namespace {

constexpr char kEscapes[] = "staged skill path escapes workspace";

bool inside(const fs::path& root, const fs::path& path) {
  const std::string rel = path.lexically_relative(root).string();
  return !rel.empty() && rel != ".." && !base::HasPrefix(rel, "../");
}

base::Error fsError(const std::string& what, const fs::path& path, const std::error_code& ec) {
  return base::Error(fmt::format("{} {}: {}", what, path.string(), ec.message()));
}

}  // namespace

base::Status linkDirectory(const fs::path& link, const fs::path& target) {
  if (auto st = base::MakeDirs(target, 0750); !st) return st;
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  if (ec) return tl::unexpected(fsError("symlink", link, ec));
  return base::Ok();
}

base::Status ensureInsideWorkspace(const fs::path& workspace, const fs::path& path) {
  std::error_code ec;
  const fs::path ws = fs::absolute(workspace, ec).lexically_normal();
  if (ec) return tl::unexpected(fsError("absolute", workspace, ec));
  const fs::path p = fs::absolute(path, ec).lexically_normal();
  if (ec) return tl::unexpected(fsError("absolute", path, ec));
  if (!inside(ws, p)) return base::Err("{}", kEscapes);
  // What a program of an earlier run left in the workspace may be a link:
  // the folder that holds the path must still be inside once resolved, or
  // removing the old copy would delete elsewhere.
  const fs::path real_ws = fs::weakly_canonical(ws, ec);
  if (ec) return tl::unexpected(fsError("resolve", ws, ec));
  const fs::path real_parent = fs::weakly_canonical(p.parent_path(), ec);
  if (ec) return tl::unexpected(fsError("resolve", p.parent_path(), ec));
  if (real_parent != real_ws && !inside(real_ws, real_parent)) return base::Err("{}", kEscapes);
  return base::Ok();
}

base::Result<agent::skill::StageResult> workSkillStager::StageSkill(const base::Context& ctx,
                                                                   const agent::skill::StageRequest& req) {
  if (!req.repository) return base::Err("skill repository is not configured");
  std::shared_ptr<agent::codeexec::WorkspaceFS> fsys = req.engine ? req.engine->FS() : nullptr;
  if (!fsys) return base::Err("skill workspace filesystem is not configured");
  auto name = agent::skill::CheckSkillName(req.skill_name);
  if (!name) return tl::unexpected(name.error());
  auto folder = req.repository->Path(*name);
  if (!folder) return tl::unexpected(folder.error());
  if (base::IsBlank(req.workspace.path.string())) return base::Err("local skill workspace path is empty");

  const fs::path ws = req.workspace.path;
  const std::string rel = "skills/" + *name;
  const fs::path dest = ws / "skills" / *name;
  if (auto st = ensureInsideWorkspace(ws, dest); !st) return tl::unexpected(st.error());
  std::error_code ec;
  // remove_all takes a link at dest away without following it.
  fs::remove_all(dest, ec);
  if (ec) return tl::unexpected(base::Wrap(fsError("remove", dest, ec), "remove staged skill: {}"));
  if (auto st = fsys->StageDirectory(ctx, req.workspace, *folder, rel, {.read_only = false, .allow_mount = false}); !st) {
    return tl::unexpected(st.error());
  }
  const std::pair<const char*, fs::path> links[] = {
      {"out", ws / "out"}, {"work", ws / "work"}, {"inputs", ws / "work" / "inputs"}};
  for (const auto& [link, target] : links) {
    fs::remove_all(dest / link, ec);
    if (ec) return tl::unexpected(base::Wrap(fsError("remove", dest / link, ec), "remove staged skill link: {}"));
    if (auto st = linkDirectory(dest / link, target); !st) {
      return tl::unexpected(base::Wrap(st.error(), "link staged skill directory: {}"));
    }
  }
  return agent::skill::StageResult{.workspace_path = rel};
}

std::shared_ptr<agent::skill::Stager> newWorkSkillStager() { return std::make_shared<workSkillStager>(); }

}  // namespace brindell::service::work

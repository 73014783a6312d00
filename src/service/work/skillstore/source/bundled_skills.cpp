/*
 * Copies the SKILL.md of each top-level folder in the embedded tree into a folder of the same name
 * under bundled-skills. The target folder is never listed, so a skill that is no longer embedded
 * keeps its old folder.
 */
#include "service/work/skillstore/source/bundled_skills.h"

#include "base/file.h"
#include "embedded/bundled_work_skills.h"

namespace brindell::service::work {

namespace fs = std::filesystem;

base::Result<fs::path> materializeBundledWorkSkills(const fs::path& store_dir) {
  const fs::path target = store_dir / "bundled-skills";
  const base::EmbeddedTree& tree = embedded::bundled_work_skills();
  auto entries = tree.List("");
  if (!entries) return base::Err("list bundled Work skills: no embedded folder");
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    auto text = tree.Read(e.name + "/SKILL.md");
    if (!text) return base::Err("read bundled Work skill {}: no SKILL.md", e.name);
    const fs::path dir = target / e.name;
    if (auto st = base::MakeDirs(dir, 0750); !st) return tl::unexpected(st.error());
    // An error returns at once; skills written earlier in the loop stay.
    if (auto st = base::WriteFileAtomic(dir / "SKILL.md", *text, 0640); !st) return tl::unexpected(st.error());
  }
  return target;
}

}  // namespace brindell::service::work

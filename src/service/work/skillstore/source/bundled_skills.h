// The nine built-in skills carried inside the executable, written into the
// work store folder every time the skill store opens.
#pragma once

#include "base/error/error.h"

#include <filesystem>

namespace brindell::service::work {

// Writes each built-in SKILL.md byte for byte into store_dir/bundled-skills
// (folders 0750, files 0640), replacing edited copies and leaving other files
// alone; the first error stops the run. Returns the folder.
base::Result<std::filesystem::path> materializeBundledWorkSkills(const std::filesystem::path& store_dir);

}  // namespace brindell::service::work

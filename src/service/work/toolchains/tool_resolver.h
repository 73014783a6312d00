// Where the work agent's media command-line tools live. ResolveTool finds a
// tool such as "ffmpeg" in the portable toolchains under the data folder,
// then in the state folder's managed folders, then on the system search path;
// start-up hands the audio conversion service a resolver that calls it.
#pragma once

#include "base/error/error.h"
#include "config/config.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::service::work {

// The executable path of the tool named name (trimmed) for this data folder
// and these work settings. Fails with "tool name is required" for a blank
// name and "<name> is not installed in the Work audio toolchain or PATH"
// when no place has it; a missing or unreadable place is only skipped.
base::Result<std::string> ResolveTool(std::string_view data_dir, std::string_view name,
                                      const config::WorkConfig& work);

// The file named name (or name.exe, in any letter case) below
// kind_dir/<version>/ in the highest version folder that holds one
// ("1.10.0", "v6.1"; folders of other names are skipped); nullopt when none.
std::optional<std::string> FindToolchainProgram(const std::filesystem::path& kind_dir, std::string_view name);

}  // namespace brindell::service::work

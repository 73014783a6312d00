// The tool sets a work tool profile gives the agent: the framework's file
// tools over the workspace and the "httpfetch" set with "web_fetch".
#pragma once

#include "agent/tool/tool.h"
#include "config/config.h"

#include <memory>
#include <string_view>
#include <vector>

namespace brindell::service::work {

inline constexpr char kWorkProfileFull[] = "full";
inline constexpr char kWorkProfileShellFirst[] = "shell_first";
inline constexpr char kWorkProfileAdaptive[] = "adaptive";

// None without a configuration or for "shell_first". Otherwise, file tools
// first when work.tools.file is on (always under "full") and the trimmed
// workspace root names a folder the tool set accepts (else left out without
// a message), then "httpfetch" when work.tools.http_fetch is on (always
// under "full"). work.tools.web_search is not read.
std::vector<std::shared_ptr<agent::tool::ToolSet>> workToolListForProfile(const config::WorkConfig* cfg,
                                                                          std::string_view profile);

}  // namespace brindell::service::work

// The tool sets a work tool profile gives the agent: the framework's file
// tools over the workspace (made by the runtime, in the command sandbox's
// view) and the "httpfetch" set with "web_fetch".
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

// None without a configuration or for "shell_first". Otherwise "httpfetch"
// when work.tools.http_fetch is on (always under "full").
// work.tools.web_search is not read.
std::vector<std::shared_ptr<agent::tool::ToolSet>> workToolListForProfile(const config::WorkConfig* cfg,
                                                                          std::string_view profile);

// The root of the file tools: the trimmed workspace root when work.tools.file
// is on (always under "full"); "" without a configuration, for
// "shell_first" or without a workspace root.
std::string workFileToolRootForProfile(const config::WorkConfig* cfg, std::string_view profile);

}  // namespace brindell::service::work

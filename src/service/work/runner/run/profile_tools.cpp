/*
 * Turns a profile name and the work switches into tool sets and a file tool root. Both functions
 * keep one order: a null configuration or "shell_first" wins over everything, and "full" overrides
 * the switches.
 */
#include "service/work/runner/run/profile_tools.h"

#include "agent/tools/httpfetch/httpfetch.h"
#include "base/text/text.h"

namespace brindell::service::work {

std::vector<std::shared_ptr<agent::tool::ToolSet>> workToolListForProfile(const config::WorkConfig* cfg,
                                                                          std::string_view profile) {
  std::vector<std::shared_ptr<agent::tool::ToolSet>> sets;
  if (cfg == nullptr || profile == kWorkProfileShellFirst) return sets;
  // A name other than the two tested here, such as "adaptive", follows the switch.
  if (profile == kWorkProfileFull || cfg->Tools.HTTPFetch) sets.push_back(agent::tools::NewHTTPFetchToolSet());
  return sets;
}

std::string workFileToolRootForProfile(const config::WorkConfig* cfg, std::string_view profile) {
  if (cfg == nullptr || profile == kWorkProfileShellFirst) return "";
  if (profile != kWorkProfileFull && !cfg->Tools.File) return "";
  return std::string(base::TrimSpace(cfg->WorkspaceRoot));
}

}  // namespace brindell::service::work

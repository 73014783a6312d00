#include "service/work/runner/run/profile_tools.h"

#include "agent/tools/file/file.h"
#include "agent/tools/httpfetch/httpfetch.h"
#include "base/text/text.h"

namespace brindell::service::work {

std::vector<std::shared_ptr<agent::tool::ToolSet>> workToolListForProfile(const config::WorkConfig* cfg,
                                                                          std::string_view profile) {
  std::vector<std::shared_ptr<agent::tool::ToolSet>> sets;
  if (cfg == nullptr || profile == kWorkProfileShellFirst) return sets;
  const bool full = profile == kWorkProfileFull;
  const std::string root(base::TrimSpace(cfg->WorkspaceRoot));
  if ((full || cfg->Tools.File) && !root.empty()) {
    if (auto files = agent::tools::NewFileToolSet(root)) sets.push_back(std::move(*files));
  }
  if (full || cfg->Tools.HTTPFetch) sets.push_back(agent::tools::NewHTTPFetchToolSet());
  return sets;
}

}  // namespace brindell::service::work

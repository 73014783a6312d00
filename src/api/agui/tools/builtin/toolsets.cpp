/*
 * Builds the list of tool sets on the first call and returns a reference to that same list from
 * then on. The file set comes first when it can be made, the fetch set last.
 */
#include "api/agui/tools/builtin/toolsets.h"

#include "agent/tools/file/file.h"
#include "agent/tools/httpfetch/httpfetch.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace brindell::api::agui::tools::builtin {

const std::vector<std::shared_ptr<agent::tool::ToolSet>>& BuiltinToolSets() {
  static const std::vector<std::shared_ptr<agent::tool::ToolSet>> sets = [] {
    std::vector<std::shared_ptr<agent::tool::ToolSet>> out;
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (!ec) {
      // A file set that could not be made is left out without an error.
      if (auto files = agent::tools::NewFileToolSet(cwd)) out.push_back(*files);
    }
    out.push_back(agent::tool::NewStaticToolSet(std::string(agent::tools::kHTTPFetchToolSetName),
                                                {agent::tools::NewWebFetchTool()}));
    return out;
  }();
  return sets;
}

}  // namespace brindell::api::agui::tools::builtin

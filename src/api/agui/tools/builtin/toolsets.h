// The built-in tool sets the assistant's agents could be given: the
// framework's file tool set and the set "httpfetch" holding "web_fetch".
// No agent takes them yet.
#pragma once

#include "agent/tool/tool.h"

#include <memory>
#include <vector>

namespace brindell::api::agui::tools::builtin {

// Built on first use; the file set is rooted at the working folder the
// process started in and is left out when that folder cannot be read.
const std::vector<std::shared_ptr<agent::tool::ToolSet>>& BuiltinToolSets();

}  // namespace brindell::api::agui::tools::builtin

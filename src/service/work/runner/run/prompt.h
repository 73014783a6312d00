// The texts the work agent's model is told about itself. The system prompt
// is built once per runner from the work settings and becomes the agent's
// global instruction; the effective tool surface section is rebuilt before
// every model call from the tools that call really offers (after the tool
// policy) and written at the end of the request's first system message, so
// the model only ever hears of tools it may call.
#pragma once

#include <string>
#include <vector>

#include "agent/model/model.h"
#include "config/config.h"

namespace brindell::service::work {

// The heading that opens the effective tool surface section.
inline constexpr std::string_view kWorkEffectiveToolSurfaceHeading = "# Effective Tool Surface";

// The system prompt for these settings (null: no settings). The home and
// Desktop folders are read now, when no workspace root is configured.
std::string workSystemPrompt(const config::WorkConfig* cfg);

// The filesystem scope section: the host, and the user's home and Desktop
// folders (XDG_DESKTOP_DIR of ~/.config/user-dirs.dirs, else ~/Desktop) when
// the home folder is known.
std::string filesystemScopePrompt();

// The effective tool surface section for these tool names (sorted here).
std::string workEffectiveToolPrompt(const config::WorkConfig* cfg, std::vector<std::string> tool_names);

// Writes the section for req's non-blank tool names into its first system
// message, replacing a section written earlier and whatever followed it, or
// puts a system message holding only the section in front when there is
// none. A null request is left alone.
void applyWorkEffectiveToolPrompt(agent::model::Request* req, const config::WorkConfig* cfg);

}  // namespace brindell::service::work

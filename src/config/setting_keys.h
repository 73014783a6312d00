// The keys the roads that write settings accept, and what the work section's
// tool profile makes of its switches. A config.yaml written by another
// version loads whatever keys it holds (the readers skip the ones they do
// not know); a page or a script that changes settings is told of a key
// nothing reads, so that a misspelt switch is never saved in silence.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"
#include "config/config.h"

#include <string>
#include <string_view>
#include <vector>

namespace brindell::config {

// The code of a refusal naming a key the configuration has no field for.
inline constexpr std::string_view kErrSettingUnknown = "setting_unknown";

// The refusal of a key nothing reads, named by its dotted path: "unknown
// setting <path>", coded kErrSettingUnknown and answered as the caller's
// mistake (400). Every road that writes settings refuses with it.
base::Error UnknownSettingError(std::string_view path);

// Ok when patch is not an object or every key in it, at every depth, is a
// field of the configuration's JSON form (the sections, their records, their
// nested records); otherwise an error coded kErrSettingUnknown for the first
// unknown key, named by its dotted path: "unknown setting
// work.tools.exec_comand". Values are not judged here.
base::Status CheckConfigKeys(const base::Json& patch);
// The same for a patch of the work section alone; paths begin "work.".
base::Status CheckWorkConfigKeys(const base::Json& patch);

// The tool switches of the work section (their keys under "tools": "file",
// "http_fetch", "browser", "exec_command") that are off but that the tool
// profile ignores: under "full" the agent has every tool whatever the
// switches say. Empty for the other profiles.
std::vector<std::string> ToolSwitchesIgnoredByProfile(const WorkConfig& work);

}  // namespace brindell::config

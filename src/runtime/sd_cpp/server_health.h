// The health pass the image server kinds share over their running servers.
#pragma once

#include "base/error.h"
#include "base/time.h"
#include "runtime/types.h"

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

namespace brindell::runtime::sd_cpp {

// One health pass over the servers recorded in infos (guarded by mu): a model
// whose server process ended (exited_text) or whose port takes no connection
// within 3 s is marked "error", the others "running", all stamped with now. A
// record that a stop removed or a start replaced meanwhile is left alone. The
// lock is not held while a port is probed.
struct ServerHealth {
  bool any = false;                // some server was recorded
  std::vector<std::string> failed;  // models whose server failed, in name order
  std::vector<std::string> texts;   // their failures, in the same order
};
ServerHealth CheckServerHealth(std::shared_mutex& mu, std::map<std::string, ModelRuntimeInfo>& infos,
                               std::string_view exited_text, base::Time now);

}  // namespace brindell::runtime::sd_cpp

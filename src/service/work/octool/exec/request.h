// What the command policy and the output redactor see of one command, and
// the two function types through which the command manager consults them.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace brindell::service::work::octool {

// Environment maps, names in byte order.
using EnvMap = std::map<std::string, std::string>;

struct CommandRequest {
  std::string Command;  // trimmed of surrounding white space
  std::string Workdir;  // trimmed
  // The environment the command will see: the shell's snapshot (or ours),
  // the base environment, the command's variables; the unset names removed.
  EnvMap Env;
  bool Pty = false;
  bool Background = false;
  std::optional<std::int64_t> YieldMs;   // as the caller gave it
  std::optional<std::int64_t> TimeoutS;  // as the caller gave it
};

// Decides whether a command may run: an error refuses it, and is what Exec returns.
using CommandPolicy = std::function<base::Status(const base::Context& ctx, const CommandRequest& request)>;

// Cleans command output before anyone sees it.
using OutputRedactor = std::function<std::string(const CommandRequest& request, const std::string& output)>;

}  // namespace brindell::service::work::octool

// The AI-cache environment repair: brings the partition into the state the
// inference engines need (present, hidden, no drive letter, reachable by its
// device path), reporting JSON progress lines. It runs as "aicache repair-env"
// in an elevated copy of this program; repair-all and the environment
// front-end service start it and follow its lines.
#pragma once

#include "aicache/machine.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::aicache {

// One destination of progress lines; each call gets one whole line.
using LineWriter = std::function<base::Status(std::string_view)>;

// True for "aicache.envRepair.failed" and "aicache.envRepair.complete" only.
bool IsEnvRepairTerminal(std::string_view message);

// One progress line {"message", "data"} (data left out when empty), compact, LF-ended.
std::string EncodeProgressLine(std::string_view message, const base::OrderedJson& data);

// The repair phase; every line goes to every writer in order, results ignored.
// Not elevated: asks for the elevated copy, then ends this process with 0.
base::Status RunAICacheEnvRepairPhase(const Machine& m, const base::Context& ctx, const std::vector<LineWriter>& writers);

}  // namespace brindell::aicache

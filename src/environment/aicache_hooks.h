// The AI-cache side of the environment repair: the partition's status and
// the AI-cache environment repair phase ("aicache repair-env"), as the
// diagnosis, repair-all and the front-end service reach them. The hooks keep
// this package apart from the partition tooling, which plugs in here.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "environment/diagnosis.h"
#include "envfix/detached.h"
#include "envfix/progress.h"

#include <functional>
#include <string_view>
#include <vector>

namespace brindell::environment {

struct AICacheHooks {
  // The partition's state; never fails (an emptier answer instead).
  std::function<AICacheEnvironmentStatus()> status;
  // The AI-cache environment repair phase, writing its lines to every writer.
  std::function<base::Status(const base::Context&, const std::vector<envfix::Writer>&)> repair_phase;
};

// This machine's hooks. Until the partition tooling is plugged in, the status
// reports no Phison disk and the repair phase fails with a clear message
// after writing its failure line.
AICacheHooks DefaultAICacheHooks();

// The terminal messages of the AI-cache environment repair:
// "aicache.envRepair.failed" and "aicache.envRepair.complete".
bool IsAICacheEnvRepairTerminal(std::string_view message);

// "aicache" "repair-env" "--jsonl-log" <log> as a detached run.
base::Status RunDetachedAICacheEnvRepairWithLog(const base::Context& ctx, const std::filesystem::path& exe,
                                                const std::filesystem::path& log, const envfix::LineCallback& on_line,
                                                const envfix::DetachedStarter& starter = envfix::DefaultDetachedStarter());

}  // namespace brindell::environment

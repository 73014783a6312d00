// The AI-cache side of the environment repair: the partition's status and
// the AI-cache environment repair phase ("aicache repair-env"), as the
// diagnosis, repair-all and the front-end service reach them. Tests replace
// the hooks; the defaults reach this machine through the aicache package.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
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

// This machine's hooks: aicache::DetectEnvironmentStatus and
// aicache::RunAICacheEnvRepairPhase on aicache::DefaultMachine().
AICacheHooks DefaultAICacheHooks();

// "aicache" "repair-env" "--jsonl-log" <log> as a detached run, ended by
// aicache::IsEnvRepairTerminal.
base::Status RunDetachedAICacheEnvRepairWithLog(const base::Context& ctx, const std::filesystem::path& exe,
                                                const std::filesystem::path& log, const envfix::LineCallback& on_line,
                                                const envfix::DetachedStarter& starter = envfix::DefaultDetachedStarter());

}  // namespace brindell::environment

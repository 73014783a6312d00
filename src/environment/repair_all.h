// Repair-all: the repairs of several selected diagnosis items ("vc_runtime",
// "phison_aicache") one after another in one elevated process, so the user
// answers one elevation prompt. Runs as "envfix repair-all"; the environment
// front-end service starts it detached and follows its progress lines.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "envfix/detached.h"
#include "envfix/progress.h"
#include "envfix/vcruntime.h"
#include "environment/aicache_hooks.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::environment {

inline constexpr std::string_view kWorkRuntimeRefusedText =
    "work runtime issues must be repaired by the running Brindell service";

// What the phase runs; tests replace the members.
struct RepairAllEnv {
  std::function<envfix::CheckResult()> vc_check;
  std::function<base::Status(const base::Context&, const std::vector<envfix::Writer>&)> vc_repair;
  AICacheHooks aicache;
};
RepairAllEnv DefaultRepairAllEnv();

// Each id trimmed; only "vc_runtime" and "phison_aicache" kept, each once, in order.
std::vector<std::string> normalizeRepairIssues(const std::vector<std::string>& ids);

// "environment.repair.complete" and "environment.repair.failed".
bool IsRepairTerminal(std::string_view message);

// The phase; every line goes to every writer. Refuses work-toolchain ids
// without writing a line; stops at the first issue that fails.
base::Status RunRepairAllPhase(const base::Context& ctx, const std::vector<std::string>& ids,
                               const std::vector<envfix::Writer>& writers);
base::Status RunRepairAllPhase(const RepairAllEnv& env, const base::Context& ctx, const std::vector<std::string>& ids,
                               const std::vector<envfix::Writer>& writers);

// "envfix" "repair-all" "--issues" <normalised ids joined by ","> "--jsonl-log" <log>.
base::Status RunDetachedRepairAllWithLog(const base::Context& ctx, const std::filesystem::path& exe,
                                         const std::filesystem::path& log, const std::vector<std::string>& ids,
                                         const envfix::LineCallback& on_line,
                                         const envfix::DetachedStarter& starter = envfix::DefaultDetachedStarter());

}  // namespace brindell::environment

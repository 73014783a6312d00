/*
 * Binds the AI-cache status and repair phase to this machine as replaceable functions, and
 * describes the detached repair run for the shared runner.
 */
#include "environment/aicache_hooks.h"

#include "aicache/env_repair.h"
#include "aicache/machine.h"

namespace brindell::environment {

AICacheHooks DefaultAICacheHooks() {
  AICacheHooks h;
  h.status = [] { return aicache::DetectEnvironmentStatus(); };
  h.repair_phase = [](const base::Context& ctx, const std::vector<envfix::Writer>& writers) {
    // The machine is fetched when the phase runs, so building the hooks does not touch it.
    return aicache::RunAICacheEnvRepairPhase(*aicache::DefaultMachine(), ctx, writers);
  };
  return h;
}

base::Status RunDetachedAICacheEnvRepairWithLog(const base::Context& ctx, const std::filesystem::path& exe,
                                                const std::filesystem::path& log, const envfix::LineCallback& on_line,
                                                const envfix::DetachedStarter& starter) {
  // The log path goes in twice, as the child's argument and as the run's own log, and both must
  // name the same file.
  envfix::DetachedRun run{exe, {"aicache", "repair-env", "--jsonl-log", log.string()}, log,
                          aicache::IsEnvRepairTerminal};
  return envfix::RunDetachedWithLog(ctx, run, on_line, starter);
}

}  // namespace brindell::environment

#include "environment/aicache_hooks.h"

namespace brindell::environment {

AICacheHooks DefaultAICacheHooks() {
  AICacheHooks h;
  h.status = [] { return AICacheEnvironmentStatus{}; };
  h.repair_phase = [](const base::Context&, const std::vector<envfix::Writer>& writers) -> base::Status {
    base::Error err("AI-cache environment repair is not available on this system");
    envfix::WriteLines(writers, "aicache.envRepair.failed", base::Json{{"error", err.message()}});
    return base::Err(err);
  };
  return h;
}

bool IsAICacheEnvRepairTerminal(std::string_view message) {
  return message == "aicache.envRepair.failed" || message == "aicache.envRepair.complete";
}

base::Status RunDetachedAICacheEnvRepairWithLog(const base::Context& ctx, const std::filesystem::path& exe,
                                                const std::filesystem::path& log, const envfix::LineCallback& on_line,
                                                const envfix::DetachedStarter& starter) {
  envfix::DetachedRun run{exe, {"aicache", "repair-env", "--jsonl-log", log.string()}, log,
                          IsAICacheEnvRepairTerminal};
  return envfix::RunDetachedWithLog(ctx, run, on_line, starter);
}

}  // namespace brindell::environment

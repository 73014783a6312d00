/*
 * Repairs the selected issues one by one and reports each step as a progress line. The phase
 * writes a started line, item lines for each issue, and then either a failed or a complete line.
 * The detached variant normalises the ids, passes them to the executable's "envfix repair-all"
 * command and hands over IsRepairTerminal to recognise the last line.
 */
#include "environment/repair_all.h"

#include "base/text/text.h"
#include "envfix/repair.h"

#include <algorithm>

namespace brindell::environment {

RepairAllEnv DefaultRepairAllEnv() {
  RepairAllEnv env;
  env.vc_check = [] { return envfix::Check(); };
  env.vc_repair = [](const base::Context& ctx, const std::vector<envfix::Writer>& w) {
    return envfix::RunRepairPhase(ctx, w);
  };
  env.aicache = DefaultAICacheHooks();
  return env;
}

std::vector<std::string> normalizeRepairIssues(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& raw : ids) {
    std::string id(base::TrimSpace(raw));
    if (id != "vc_runtime" && id != "phison_aicache") continue;
    if (std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
  }
  return out;
}

// These must stay the same two messages that the phase writes last.
bool IsRepairTerminal(std::string_view message) {
  return message == "environment.repair.complete" || message == "environment.repair.failed";
}

base::Status RunRepairAllPhase(const base::Context& ctx, const std::vector<std::string>& ids,
                               const std::vector<envfix::Writer>& writers) {
  return RunRepairAllPhase(DefaultRepairAllEnv(), ctx, ids, writers);
}

base::Status RunRepairAllPhase(const RepairAllEnv& env, const base::Context& ctx, const std::vector<std::string>& ids,
                               const std::vector<envfix::Writer>& writers) {
  // Looked for before normalising, which would drop such ids silently; a single one refuses the
  // whole list.
  for (const auto& id : ids) {
    if (!WorkRuntimeKindFromCheckID(id).empty()) return base::Err(base::Error(std::string(kWorkRuntimeRefusedText)));
  }
  // If no id is left, the phase still writes started and complete and succeeds.
  const std::vector<std::string> issues = normalizeRepairIssues(ids);
  envfix::WriteLines(writers, "environment.repair.started", base::Json{{"issues", issues}});

  auto item = [&](const std::string& id, const char* status) {
    envfix::WriteLines(writers, "environment.repair.item", base::Json{{"issue_id", id}, {"status", status}});
  };
  auto failed = [&](const std::string& id, const base::Error& err) {
    envfix::WriteLines(writers, "environment.repair.failed", base::Json{{"issue_id", id}, {"error", err.message()}});
    return base::Err(err);
  };

  for (const auto& id : issues) {
    // A cancelled context ends the run as a failure of the issue about to start.
    if (auto s = ctx.Err(); !s) return failed(id, s.error());
    if (id == "vc_runtime") {
      // The state is read again here, so an issue put right since the diagnosis is skipped, not
      // repaired.
      if (!env.vc_check().NeedRepair) {
        item(id, "skipped");
        continue;
      }
      item(id, "running");
      if (auto s = env.vc_repair(ctx, writers); !s) return failed(id, s.error());
    } else {
      // Normalising lets only two ids through, so this branch means "phison_aicache"; a third id
      // allowed there would land here too.
      AICacheEnvironmentStatus st = env.aicache.status();
      if (!st.Present || AICacheReady(st)) {
        item(id, "skipped");
        continue;
      }
      item(id, "running");
      if (auto s = env.aicache.repair_phase(ctx, writers); !s) return failed(id, s.error());
    }
    item(id, "complete");
  }
  envfix::WriteLines(writers, "environment.repair.complete");
  return {};
}

base::Status RunDetachedRepairAllWithLog(const base::Context& ctx, const std::filesystem::path& exe,
                                         const std::filesystem::path& log, const std::vector<std::string>& ids,
                                         const envfix::LineCallback& on_line, const envfix::DetachedStarter& starter) {
  // The log path goes in twice: in the arguments for the started process, and in the run given to
  // RunDetachedWithLog.
  envfix::DetachedRun run{
      exe,
      {"envfix", "repair-all", "--issues", base::Join(normalizeRepairIssues(ids), ","), "--jsonl-log", log.string()},
      log,
      IsRepairTerminal};
  return envfix::RunDetachedWithLog(ctx, run, on_line, starter);
}

}  // namespace brindell::environment

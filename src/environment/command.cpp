/*
 * Registers the "diagnose" and "repair-all" subcommands and connects them to their dependencies,
 * which tests can replace. Registration only stores callbacks; the work starts when the command
 * line is parsed. Failures leave a callback as a Status, which base::CommandAction adapts for the
 * parser.
 */
#include "environment/command.h"

#include "base/error/command.h"
#include "base/text/text.h"
#include "envfix/command.h"
#include "environment/repair_all.h"

#include <CLI/CLI.hpp>

namespace brindell::environment {

RepairAllCmdDeps DefaultRepairAllCmdDeps() {
  RepairAllCmdDeps d;
  d.phase = [](const base::Context& ctx, const std::vector<std::string>& ids, const std::vector<envfix::Writer>& w) {
    return RunRepairAllPhase(ctx, ids, w);
  };
  d.out = envfix::StdoutWriter();
  return d;
}

CLI::App* RepairAllCmd(CLI::App& parent, RepairAllCmdDeps deps) {
  // The parser writes the options and runs the callback after this function has returned, so the
  // dependencies and both strings live in shared pointers that the callback holds.
  auto shared = std::make_shared<RepairAllCmdDeps>(std::move(deps));
  CLI::App* cmd = parent.add_subcommand("repair-all", "Repair selected environment issues in one elevated process");
  auto issues = std::make_shared<std::string>();
  auto log_path = std::make_shared<std::string>();
  cmd->add_option("--issues", *issues, "comma-separated issue IDs: vc_runtime,phison_aicache");
  cmd->add_option("--jsonl-log", *log_path, "append JSONL progress to this file");
  envfix::AddElevatedRelaunchFlag(*cmd);
  cmd->callback(base::CommandAction([shared, issues, log_path]() -> base::Status {
    std::vector<std::string> ids = normalizeRepairIssues(base::Split(*issues, ","));
    // Checked before the writers are made, so a refused selection does not get as far as the log
    // path.
    if (ids.empty()) return base::Err("no supported repair issues selected");
    auto writers = envfix::RepairWriters(shared->out, *log_path);
    if (!writers) return tl::unexpected(writers.error());
    return shared->phase(base::Context(), ids, *writers);
  }));
  return cmd;
}

DiagnoseCmdDeps DefaultDiagnoseCmdDeps() {
  DiagnoseCmdDeps d;
  d.diagnoser = [] { return NewDiagnoser(); };
  d.out = envfix::StdoutWriter();
  return d;
}

CLI::App* DiagnoseCmd(CLI::App& parent, DiagnoseCmdDeps deps) {
  auto shared = std::make_shared<DiagnoseCmdDeps>(std::move(deps));
  CLI::App* cmd = parent.add_subcommand("diagnose", "Print a unified environment diagnostic report");
  cmd->callback(base::CommandAction([shared]() -> base::Status {
    auto diagnoser = shared->diagnoser();
    base::OrderedJson j = diagnoser->Diagnose(base::Context());
    // The command's status reflects only the writing: a report full of errors still counts as
    // success.
    return shared->out(base::EncodeJSONIndent(j) + "\n");
  }));
  return cmd;
}

}  // namespace brindell::environment

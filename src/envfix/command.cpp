#include "envfix/command.h"

#include "base/error/command.h"
#include "base/text/json.h"
#include "config/build_mode.h"
#include "config/config.h"
#include "config/loader.h"
#include "config/paths.h"
#include "envfix/repair.h"
#include "logger/setup/setup.h"

#include <CLI/CLI.hpp>

#include <memory>

namespace brindell::envfix {

CommandDeps DefaultCommandDeps() {
  CommandDeps d;
  d.check = [] { return Check(); };
  d.repair_phase = [](const base::Context& ctx, const std::vector<Writer>& writers) {
    return RunRepairPhase(ctx, writers);
  };
  d.out = StdoutWriter();
  d.init_logger = initRepairLogger;
  return d;
}

void initRepairLogger() {
  auto home = config::UserHomeDir();
  if (!home) return;
  const std::string data_dir = config::ToSlash(config::JoinPath(*home, config::AppDataDirName));
  config::ConfigLoader loader(config::JoinPath(data_dir, "config.yaml"), nullptr);
  auto cfg = loader.Load();
  if (!cfg) return;
  if (config::BuildMode() == "dev") {
    config::LogConfig section;
    section.Level = "debug";
    section.Output = "console";
    logger::InitLoggerWithComponentLog(&section, logger::kDesktopLogFile);
    return;
  }
  logger::InitLoggerWithComponentLog(&cfg->Log, "envfix.log");
}

void AddElevatedRelaunchFlag(CLI::App& cmd) {
  cmd.add_flag(std::string(kElevatedRelaunchFlag))->description("set by an elevated relaunch")->group("");
}

CLI::App* RootCmd(CLI::App& parent, CommandDeps deps) {
  auto shared = std::make_shared<CommandDeps>(std::move(deps));
  CLI::App* root = parent.add_subcommand("envfix", "VC++ runtime environment check and repair");
  root->require_subcommand(0, 1);

  CLI::App* check = root->add_subcommand("check", "Print one JSON object with VC++ runtime status");
  check->callback(base::CommandAction([shared]() -> base::Status {
    base::OrderedJson j = shared->check();
    return shared->out(base::EncodeJSONIndent(j) + "\n");
  }));

  CLI::App* repair =
      root->add_subcommand("repair", "Repair VC++ runtime; writes JSONL steps to stdout (and optional --jsonl-log file)");
  auto log_path = std::make_shared<std::string>();
  repair->add_option("--jsonl-log", *log_path, "append JSONL lines to this file (for parent process tailing)");
  AddElevatedRelaunchFlag(*repair);
  repair->callback(base::CommandAction([shared, log_path]() -> base::Status {
    if (shared->init_logger) shared->init_logger();
    auto writers = RepairWriters(shared->out, *log_path);
    if (!writers) return base::WrapErr(writers.error(), "jsonl log: {}");
    // The repair runs to its end: no deadline here.
    return shared->repair_phase(base::Context(), *writers);
  }));
  return root;
}

}  // namespace brindell::envfix

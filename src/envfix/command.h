// The "envfix" command of the executable: "check" prints the VC++ runtime
// status as JSON, "repair" runs the repair and writes its progress lines to
// standard output and, with "--jsonl-log", to a file its parent follows. The
// command root adds "diagnose" and "repair-all" to it as well.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "envfix/progress.h"
#include "envfix/vcruntime.h"

#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace brindell::envfix {

// What the commands call; tests replace the members.
struct CommandDeps {
  std::function<CheckResult()> check;
  std::function<base::Status(const base::Context&, const std::vector<Writer>&)> repair_phase;
  // Standard output.
  Writer out;
  // The repair's logging set-up (initRepairLogger by default).
  std::function<void()> init_logger;
};

CommandDeps DefaultCommandDeps();

// Sets up logging for "repair": "envfix.log" with the log section of
// ~/.brindell/config.yaml ("Brindell.log" at debug level on the console in a
// "dev" build); nothing when the home folder or the configuration cannot be read.
void initRepairLogger();

// The hidden switch an elevated relaunch adds; accepted without effect.
void AddElevatedRelaunchFlag(CLI::App& cmd);

// Adds "envfix" with "check" and "repair" to parent and returns it.
CLI::App* RootCmd(CLI::App& parent, CommandDeps deps = DefaultCommandDeps());

}  // namespace brindell::envfix

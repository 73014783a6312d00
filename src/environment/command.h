// The environment subcommands that the command root puts under "envfix":
// "diagnose" prints one environment report, "repair-all" repairs the selected
// report items in one elevated process.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "envfix/progress.h"
#include "environment/diagnosis.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace brindell::environment {

struct RepairAllCmdDeps {
  std::function<base::Status(const base::Context&, const std::vector<std::string>&, const std::vector<envfix::Writer>&)>
      phase;
  envfix::Writer out;
};
RepairAllCmdDeps DefaultRepairAllCmdDeps();
// Adds "repair-all" to parent (the "envfix" command).
CLI::App* RepairAllCmd(CLI::App& parent, RepairAllCmdDeps deps = DefaultRepairAllCmdDeps());

struct DiagnoseCmdDeps {
  std::function<std::shared_ptr<Diagnoser>()> diagnoser;
  envfix::Writer out;
};
DiagnoseCmdDeps DefaultDiagnoseCmdDeps();
// Adds "diagnose" to parent (the "envfix" command): prints the report as JSON
// indented by two spaces and a line break.
CLI::App* DiagnoseCmd(CLI::App& parent, DiagnoseCmdDeps deps = DefaultDiagnoseCmdDeps());

}  // namespace brindell::environment

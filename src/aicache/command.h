// The "aicache" command of the executable: hide, show, check, get_path, copy,
// clear, dump, repair-env and the hidden ada-service group. The command root
// adds it; every failure travels back as a base::CommandError, which the root
// prints as one line before exiting with status 1.
#pragma once

#include "aicache/machine.h"

#include <memory>

namespace CLI {
class App;
}

namespace brindell::aicache {

// Adds "aicache" with its subcommands to parent, acting on m.
CLI::App* NewAicacheRootCmd(CLI::App& parent, std::shared_ptr<const Machine> m = DefaultMachine());

// The "dump" command's output: one row per disk with partitions, as indented
// JSON ("null" when there is none), ending with a line break.
std::string DumpLayout(const Machine& m);

}  // namespace brindell::aicache

// Runs the outside programs the hardware probes read (nvidia-smi on Linux,
// the system tools of other platforms): argument vectors only, never a shell
// line, the program found by absolute path. Probes take a CommandRunner so
// tests replay recorded outputs and count how often a process would start.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::utils::gpu {

struct CommandRun {
  std::string resolved_path;  // the executable that ran (or was looked for)
  std::string output;         // what it printed before it ended, even on failure
  std::optional<base::Error> error;  // not found, not started, failed exit, or ctx ended

  bool ok() const { return !error.has_value(); }
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs program (a bare name is looked up in PATH) with args until it exits
  // or ctx ends, which kills it. Collects standard output, and standard error
  // too when with_stderr. A non-zero exit status is an error.
  virtual CommandRun Run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                         bool with_stderr) = 0;
};

// The runner that starts real processes.
std::shared_ptr<CommandRunner> NewProcessCommandRunner();

// The absolute path of an executable named name in the PATH of the process
// (name itself when it is already absolute); empty when none exists.
std::string LookPath(std::string_view name);

}  // namespace brindell::utils::gpu

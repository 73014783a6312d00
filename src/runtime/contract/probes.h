// The machine's own answers to the probes runtimes make (RuntimeDeps holds
// replaceable ones): llama-server's help text, read to learn which options a
// build supports, and whether the SSD AI-cache partition is there.
#pragma once

#include <functional>
#include <string>

#include "base/error/error.h"
#include "base/sync/context.h"

namespace brindell::runtime {

// What a help probe got: the combined standard output and error written
// before the child ended, and how it ended.
struct HelpProbeResult {
  std::string output;
  base::Status status;
};

using RunLlamaServerHelpFunc =
    std::function<HelpProbeResult(const base::Context& ctx, const std::string& executable, const std::string& dir)>;
// Runs "<executable> --help" in dir with only the child environment list,
// for at most 10 s below ctx (then the deadline error and what was written so far).
HelpProbeResult RunLlamaServerHelp(const base::Context& ctx, const std::string& executable, const std::string& dir);

// Has this program's own executable set up the vendor service for the build
// in install_dir. The runtimes do not set it up themselves: start-up hands
// in the aicache command's set-up.
using EnsurePhisonAdaServiceFunc =
    std::function<base::Status(const base::Context& ctx, const std::string& self_exe, const std::string& install_dir)>;
// The set-up used when none was handed in: it refuses with an error.
base::Status NoPhisonAdaService(const base::Context& ctx, const std::string& self_exe, const std::string& install_dir);

// True iff the SSD AI-cache partition exists; asked once per process (the
// partition does not come and go while the program runs).
bool AICachePartitionExists();

}  // namespace brindell::runtime

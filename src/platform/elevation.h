// Administrator rights for maintenance work (environment repair, cache
// partition tools, self-update): whether we have them, and starting a program
// with them. Linux: the effective uid is 0, or the start goes through pkexec.
#pragma once

#include "base/error/error.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brindell::platform {

// The fixed place of pkexec; it is never looked up on PATH.
inline constexpr const char* kPkexecPath = "/usr/bin/pkexec";

// True iff this process runs with administrator rights (effective uid 0).
base::Result<bool> IsProcessElevated();

// Starts a program elevated; callers hand another one to run the child directly.
using ElevatedLauncher =
    std::function<base::Status(const std::filesystem::path& exe, const std::vector<std::string>& args)>;
// The default: a detached start of exe itself when already elevated, else of
// pkexec with exe and args. It logs nothing: callers say what they start.
base::Status DefaultElevatedLauncher(const std::filesystem::path& exe, const std::vector<std::string>& args);

// Starts exe (made absolute and clean) with administrator rights, hidden and
// without waiting, through launcher; the caller gets no handle.
base::Status StartChildProcessElevated(const std::string& exe, const std::vector<std::string>& args,
                                       const ElevatedLauncher& launcher = DefaultElevatedLauncher);

// Starts this program again with administrator rights through launcher: its
// own arguments, then each extra argument that is not already among them.
// The caller exits after success.
base::Status RelaunchCurrentProcessElevated(const std::vector<std::string>& extra_args,
                                            const ElevatedLauncher& launcher = DefaultElevatedLauncher);

}  // namespace brindell::platform

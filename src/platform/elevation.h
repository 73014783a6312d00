// Administrator rights for maintenance work (environment repair, cache
// partition tools, self-update): whether we have them, and starting a program
// with them. Linux: the effective uid is 0, or the start goes through pkexec.
#pragma once

#include "base/error.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brindell::platform {

// The fixed place of pkexec; it is never looked up on PATH.
inline constexpr const char* kPkexecPath = "/usr/bin/pkexec";

// True iff this process runs with administrator rights (effective uid 0).
base::Result<bool> IsProcessElevated();

// Starts exe (made absolute and clean) with administrator rights, hidden and
// without waiting; the caller gets no handle. Through the elevated launcher.
base::Status StartChildProcessElevated(const std::string& exe, const std::vector<std::string>& args);

// Starts this program again with administrator rights: its own arguments, then
// each extra argument that is not already among them. The caller exits after success.
base::Status RelaunchCurrentProcessElevated(const std::vector<std::string>& extra_args);

// Starts a program elevated; replaceable so tests run the child directly.
using ElevatedLauncher =
    std::function<base::Status(const std::filesystem::path& exe, const std::vector<std::string>& args)>;
// Installs launcher (an empty one restores the default) and returns the previous one.
ElevatedLauncher SetElevatedLauncher(ElevatedLauncher launcher);
// The default: a detached start of exe itself when already elevated, else of
// pkexec with exe and args. It logs nothing: callers say what they start.
base::Status DefaultElevatedLauncher(const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace brindell::platform

// Process utilities around child servers: quoting a command line as text,
// ending a process tree, and finding or ending processes by the executable
// they run. Runtimes end their engine servers with these; the updater and the
// token-router supervisor end whatever runs a given executable.
#pragma once

#include "base/error/error.h"

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace brindell::platform {

// One command-line text: each argument quoted with the standard Windows
// command-line rules and joined by single blanks; an empty list gives "".
// Used wherever an argument vector must be shown or passed as one text.
std::string JoinArgsForShellExecute(const std::vector<std::string>& args);

// Kills the process and all its descendants (and its process group when it
// leads one) with SIGKILL. Ids below 2 and this program itself are never touched.
void KillProcessTree(pid_t pid);

// Ends (SIGKILL) every process whose executable is the file at path, except
// the excluded ids, this program and its own job keepers. Processes whose
// executable cannot be read (other users', already gone) are skipped. The
// first failure stops the walk: "terminate pid <pid> holding <path>: <cause>".
// ended (may be null) receives the id of each process ended, also when a later
// one fails, so that the caller can log each ("已结束占用目标 exe 的进程", "pid").
base::Status TerminateProcessesWithImagePath(const std::string& path, const std::set<pid_t>& exclude,
                                             std::vector<pid_t>* ended = nullptr);

// TerminateProcessesWithImagePath limited to processes whose real user is
// ours: a sweep for a stray server of our own never reaches another user's.
base::Status TerminateOwnProcessesWithImagePath(const std::string& path, const std::set<pid_t>& exclude,
                                                std::vector<pid_t>* ended = nullptr);

// The ids of the processes TerminateProcessesWithImagePath would end, for a
// caller that asks them to quit first.
base::Result<std::vector<pid_t>> ProcessesWithImagePath(const std::string& path, const std::set<pid_t>& exclude);

// Whether some process runs the file at path.
base::Result<bool> ProcessWithImagePathExists(const std::string& path);

// Whether some process's executable has this file name (trimmed; blank: false).
base::Result<bool> ProcessByNameExists(const std::string& name);

// Both paths cleaned and made absolute, then compared (case-sensitively, as
// the file system does). False when either cannot be made absolute.
bool PathsEqual(const std::string& a, const std::string& b);

}  // namespace brindell::platform

// Detached repair runs: the parent starts a repair command of this program's
// own executable (elevated when the parent is not) and follows its progress
// file until a terminal line. The VC++ repair, repair-all and the AI-cache
// environment repair are members of this one family; the environment
// front-end service starts them.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "envfix/progress.h"
#include "platform/process/process.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brindell::envfix {

// How a run reaches the operating system; tests replace the members.
struct DetachedStarter {
  // Whether this process has administrator rights.
  std::function<base::Result<bool>()> is_elevated;
  // Starts exe directly (already elevated), hidden and detached from our
  // lifetime; the handle only lets the parent see the child end.
  std::function<base::Result<std::shared_ptr<platform::Process>>(const std::filesystem::path& exe,
                                                                 const std::vector<std::string>& args)>
      start_direct;
  // Starts exe elevated through the system's prompt, without a handle.
  std::function<base::Status(const std::string& exe, const std::vector<std::string>& args)> start_elevated;
  // When set, used instead of start_elevated: the elevated start with a
  // handle on the process that waits for the child (pkexec), or a null
  // handle when there is none to watch.
  std::function<base::Result<std::shared_ptr<platform::Process>>(const std::string& exe,
                                                                 const std::vector<std::string>& args)>
      start_elevated_watched;
};

// The platform's elevation query and detached start; the elevated start runs
// pkexec (by its fixed path) as a watched child, so a declined prompt ends
// the run at once instead of at its deadline.
DetachedStarter DefaultDetachedStarter();

// One run: the child's arguments after the executable and its terminal test.
struct DetachedRun {
  std::filesystem::path exe;
  std::vector<std::string> args;
  std::filesystem::path log;
  TerminalTest terminal;
};

// Starts the child (directly when elevated, else elevated) and follows run.log
// with run.terminal, handing each line to on_line. An elevation-query or start
// error is returned and nothing is followed. When the parent holds the
// child's process (or the elevating process that waits for it), its end
// without a terminal line fails the run with its exit status; otherwise only
// ctx bounds the wait.
base::Status RunDetachedWithLog(const base::Context& ctx, const DetachedRun& run, const LineCallback& on_line,
                                const DetachedStarter& starter = DefaultDetachedStarter());

// "envfix" "repair" "--jsonl-log" <log>, terminal test IsTerminalMessage.
base::Status RunDetachedRepairWithLog(const base::Context& ctx, const std::filesystem::path& exe,
                                      const std::filesystem::path& log, const LineCallback& on_line,
                                      const DetachedStarter& starter = DefaultDetachedStarter());

// Elevation as this package's callers know it (the platform layer's calls).
base::Result<bool> IsProcessElevated();
base::Status StartChildProcessElevated(const std::string& exe, const std::vector<std::string>& args);
base::Status RelaunchCurrentProcessElevated(const std::vector<std::string>& extra_args);

}  // namespace brindell::envfix

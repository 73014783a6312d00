// Children under a pseudo-terminal, for commands that behave differently
// when they talk to a terminal (prompts, pagers, progress bars). The child
// starts a new session with the terminal as its controlling tty, so it leads
// its own process group; it dies when this program dies. The caller reads
// and writes the terminal's master side as the child's one stream.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "platform/process/process.h"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brindell::platform {

struct PtyOptions {
  // Absolute path of the program.
  std::filesystem::path executable;
  // The arguments after the program name.
  std::vector<std::string> args;
  // The whole environment as "NAME=value" entries; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  // Working folder; empty keeps ours.
  std::filesystem::path dir;
};

// The window size every terminal child sees; nothing resizes it.
inline constexpr unsigned short kPtyRows = 24;
inline constexpr unsigned short kPtyColumns = 80;

// A child started under a pseudo-terminal. Thread-safe. Destroying it kills
// the child's whole group and closes the master. Until then an exited child
// stays a zombie, so its id (the group's) cannot pass to a stranger while the
// group may still be signalled.
class PtyProcess {
 public:
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The master side: reading gives everything the child writes to the
  // terminal (with the terminal's echo of the input), writing is typed input.
  // Once every holder of the terminal is gone, reads fail with EIO.
  int master() const { return master_.get(); }

  // Blocks until the child has exited; ctx's error when ctx ends first.
  base::Result<ExitStatus> Wait(const base::Context& ctx);
  // The exit status once the child has exited; nullopt while it runs.
  std::optional<ExitStatus> TryWait();
  // Sends sig to every process of the child's group.
  base::Status SignalGroup(int sig);

 private:
  friend base::Result<std::unique_ptr<PtyProcess>> StartPty(const PtyOptions& options);
  PtyProcess() = default;
  std::optional<ExitStatus> PollExitLocked();

  pid_t pid_ = -1;
  UniqueFd master_;
  UniqueFd pidfd_;
  std::mutex mu_;  // guards exit_
  std::optional<ExitStatus> exit_;
};

// Starts a child under a new pseudo-terminal of kPtyRows x kPtyColumns.
// Errors name the step: "forkpty: ...", "chdir <dir>: ...", "fork/exec <path>: ...".
base::Result<std::unique_ptr<PtyProcess>> StartPty(const PtyOptions& options);

}  // namespace brindell::platform

// Child processes. Every outside program (engine servers, probes, installers,
// companion applications) starts here from an argument vector, with an exact
// environment and working folder. By default a child lives in a "job": it leads
// its own process group, dies when this program dies, and closing the job
// (dropping the last handle) kills the whole group. A detached start is for
// programs that must outlive us.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::platform {

// An owned file descriptor, closed when the owner goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Cuts a byte stream into lines. Each line reaches the callback without its
// "\n" and without a "\r" right before it; Finish() hands over the unfinished
// last line, if any.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}
  void Write(std::string_view bytes);
  void Finish();

 private:
  std::function<void(std::string_view)> on_line_;
  std::string partial_;
};

// Reads lines from a pipe (a child's output taken with Process::TakeStdout).
class LineReader {
 public:
  explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) {}
  // The next line without "\n" (and a "\r" before it); nullopt at the end of
  // the stream; ctx's error when ctx ends first.
  base::Result<std::optional<std::string>> ReadLine(const base::Context& ctx);

 private:
  UniqueFd fd_;
  std::string buffer_;
  bool eof_ = false;
};

// Where one standard stream of a child goes.
class Stdio {
 public:
  enum class Kind { kNull, kInherit, kFile, kPipe, kWriter, kSameAsStdout };

  // /dev/null (the default for all three streams: children never see a terminal).
  static Stdio Null();
  // This program's own stream.
  static Stdio Inherit();
  // A file: read for stdin; for output created with mode 0644 and appended to
  // (or truncated when append is false).
  static Stdio File(std::filesystem::path path, bool append = true);
  // A pipe whose other end the caller takes with Process::TakeStdin/TakeStdout/TakeStderr.
  // An output pipe must be read (see LineReader): a full pipe stops the child.
  static Stdio Pipe();
  // Output only: every chunk the child writes, handed to sink on a reader
  // thread that the Process owns. sink must not throw, and must not drop the
  // last handle of its own Process.
  static Stdio Writer(std::function<void(std::string_view)> sink);
  // Output only: like Writer, cut into lines (see LineSplitter).
  static Stdio Lines(std::function<void(std::string_view)> on_line);
  // Standard error only: the same target as standard output ("2>&1").
  static Stdio SameAsStdout();

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  bool append() const { return append_; }
  const std::function<void(std::string_view)>& sink() const { return sink_; }
  // Called once at the end of the stream (Lines hands over its last partial line here).
  const std::function<void()>& finish() const { return finish_; }

 private:
  Kind kind_ = Kind::kNull;
  std::filesystem::path path_;
  bool append_ = true;
  std::function<void(std::string_view)> sink_;
  std::function<void()> finish_;
};

struct StartOptions {
  // Absolute path of the program (never looked up on PATH; see LookPath).
  std::filesystem::path executable;
  // The arguments after the program name.
  std::vector<std::string> args;
  // The whole environment as "NAME=value" entries; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  // Working folder; empty keeps ours.
  std::filesystem::path dir;
  Stdio std_in = Stdio::Null();
  Stdio std_out = Stdio::Null();
  Stdio std_err = Stdio::Null();
  // Detached: a new session, no death signal, not killed with the handle.
  bool detached = false;
  // The job's child ends all it starts when it dies itself (it is a
  // sandbox whose PID namespace ends with it, as bubblewrap's with
  // --die-with-parent), so the job needs no keeper: the death signal that
  // ends the child with this program, or the close's kill, ends the rest.
  bool contained = false;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // the exit code; -1 when a signal ended the child
  int signal = 0;  // the signal that ended it; 0 when it exited
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 1", "signal: killed".
  std::string String() const;
};

// A started child. Thread-safe. For a job child, destroying the last handle
// closes the job (the whole group is killed); a detached child is left
// running. An unreaped child is always reaped in the background. An exited
// job child stays a zombie until its job closes: its id is also the group's
// id, which must not be handed to a stranger while the group may be killed.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool detached() const { return detached_; }
  const std::filesystem::path& executable() const { return executable_; }
  const std::vector<std::string>& args() const { return args_; }
  // The executable and the arguments separated by blanks, for logs.
  std::string String() const;

  // Blocks until the child has exited and its Writer/Lines output has been
  // delivered (the output gets at most kOutputDrainTimeout after the exit, in
  // case a grandchild keeps the pipe open). When ctx ends first: ctx's error;
  // the child keeps running.
  base::Result<ExitStatus> Wait(const base::Context& ctx);
  // The exit status when the child has exited, without blocking; nullopt while it runs.
  std::optional<ExitStatus> TryWait();
  // True iff the child has not exited yet.
  bool Running() { return !TryWait().has_value(); }

  // Sends sig to the child alone; "process already finished" once it has been reaped.
  base::Status Signal(int sig);
  // SIGKILL to the child alone.
  base::Status Kill();
  // Sends sig to every process of the job's group while the job is open
  // (a polite end before CloseJob); "process group already closed" after.
  base::Status SignalGroup(int sig);
  // Kills every process of the job's group (the child and what it started
  // there). Idempotent; does nothing for a detached child.
  void CloseJob();

  // The caller's end of a Stdio::Pipe() stream; an empty fd otherwise or when already taken.
  UniqueFd TakeStdin();
  UniqueFd TakeStdout();
  UniqueFd TakeStderr();

  static constexpr std::chrono::seconds kOutputDrainTimeout{2};

 private:
  friend base::Result<std::shared_ptr<Process>> StartProcess(StartOptions options);
  struct State;
  Process();
  std::optional<ExitStatus> PollExitLocked();

  pid_t pid_ = -1;
  bool detached_ = false;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
  std::unique_ptr<State> state_;
};

// Starts a child. Errors name the step that failed: "fork/exec <path>: ...",
// "chdir <dir>: ...", "open <file>: ...".
base::Result<std::shared_ptr<Process>> StartProcess(StartOptions options);

// The command as logs show it before a start: the executable and the
// arguments separated by blanks (what Process::String gives afterwards).
std::string CommandString(const std::filesystem::path& executable, const std::vector<std::string>& args);

// The absolute path of an executable file name found on PATH (relative PATH
// entries are skipped); a name with a slash is only checked. Error when none.
base::Result<std::filesystem::path> LookPath(std::string_view name);

// Whether a process with this id exists and is not a zombie. Ids of 0 or less: false.
bool ProcessRunning(pid_t pid);

// This program's executable (from /proc/self/exe) and its arguments after the program name.
base::Result<std::filesystem::path> CurrentExecutable();
std::vector<std::string> CurrentArguments();

// ---- running a command to its end ----

struct CommandOptions {
  // Ends the command (its whole group is killed) after this long; zero: only ctx bounds it.
  std::chrono::milliseconds timeout{0};
  std::optional<std::vector<std::string>> env;  // as StartOptions::env
  std::filesystem::path dir;
  std::string input;                  // written to the child's stdin, then closed
  bool combine_output = false;        // stderr into the stdout capture ("2>&1")
  std::size_t max_output_bytes = 16 << 20;  // each capture is cut here; the rest is read and dropped
};

struct CommandResult {
  std::string output;  // standard output (with standard error when combined)
  std::string error_output;
  ExitStatus status;
};

// Detail on the error of CommandOutput when the command ran but failed.
struct CommandFailure : base::ErrorDetail {
  CommandFailure(ExitStatus s, std::string e) : status(s), error_output(std::move(e)) {}
  ExitStatus status;
  std::string error_output;
};

// Runs a command to its end in a job and captures its output. An error only
// when it cannot start or when the time-out or ctx ends it first (then
// "<exe>: command timed out after <d>" with the deadline code, or ctx's error).
base::Result<CommandResult> RunCommand(const base::Context& ctx, const std::filesystem::path& executable,
                                       const std::vector<std::string>& args, const CommandOptions& options = {});
// RunCommand's standard output when the command exits with status 0; otherwise
// the error "exit status N" (or "signal: ...") carrying a CommandFailure.
base::Result<std::string> CommandOutput(const base::Context& ctx, const std::filesystem::path& executable,
                                        const std::vector<std::string>& args, const CommandOptions& options = {});

}  // namespace brindell::platform

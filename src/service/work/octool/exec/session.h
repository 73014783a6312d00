// A command session: one shell command that may outlive the tool call that
// started it. The session owns the process, its input, the readers that
// collect its output into one ring of lines bounded in lines, in bytes per
// line and in bytes in all, and whether and how it ended. Only the command
// manager uses it.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/time.h"
#include "platform/process/process.h"
#include "platform/process/pty.h"
#include "service/work/octool/exec/shell.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brindell::service::work::octool {

// The longest line a session keeps: the rest of a longer line is dropped and
// kLineCutMarker ends what is kept.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;
inline constexpr std::string_view kLineCutMarker = " [line cut]";
// The most output bytes a session keeps, as the foreground run keeps its
// last kForegroundOutputLimit bytes: older lines leave the ring first.
inline constexpr std::size_t kMaxSessionBytes = kForegroundOutputLimit;

// The summary of one session.
struct processSession {
  std::string SessionID;
  std::string Command;
  std::string Status;  // "running" or "exited"
  std::string StartedAt;
  std::string DoneAt;               // only when exited
  std::optional<int> ExitCode;      // only when exited
};
void to_json(nlohmann::json& j, const processSession& s);

// What poll hands out.
struct pollResult {
  std::string Status;  // "running" or "exited"
  std::string Output;
  std::int64_t Offset = 0;
  std::int64_t NextOffset = 0;
  std::optional<int> ExitCode;  // only when exited
};

// How a session's process is started.
struct sessionStart {
  std::string command;  // as the caller gave it
  std::string workdir;
  std::optional<std::vector<std::string>> env;  // nullopt inherits ours
  bool pty = false;
  std::chrono::seconds timeout{1800};
  std::function<std::string(const std::string&)> redact;  // may be empty
  int maxLines = 20000;
  std::function<base::Time()> clock;
  std::shared_ptr<const commandSandbox> sandbox;  // none: the shell runs unwrapped
  std::string workspace;                          // writable inside the sandbox
  EnvMap toolEnv;                                 // the toolchain environment (see commandSandbox::Wrap)
};

class session {
 public:
  // Starts the command: under a pseudo-terminal (its master is the one
  // stream and takes the input) or with three pipes. The time-out runs
  // from now and ends the whole group, as kill does. A thread that cannot
  // be started fails the start, and what did start is ended.
  static base::Result<std::shared_ptr<session>> Start(sessionStart start);

  // A record with no process, for feeding output by hand.
  session(std::string id, std::string command, std::function<std::string(const std::string&)> redact, int maxLines,
          base::Time started);
  // Kills what still runs of the command and joins the session's threads.
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  const std::string& id() const { return id_; }
  bool running();
  // The zero time while running.
  base::Time doneAt();

  // Ends the session once: a non-empty unfinished line becomes the last line.
  void markDone(int exitCode, base::Time now);
  // Adds received output to the ring (CRLF becomes LF).
  void appendOutput(std::string_view text);

  // The last n complete lines and the unfinished line, redacted.
  std::string tail(int n);
  // Every kept line and the unfinished line, redacted, and the exit code.
  std::pair<std::string, int> allOutput();
  processSession snapshot();
  // The complete lines not yet polled (at most limit when it is above 0).
  pollResult poll(std::optional<int> limit);
  // Writes text (and a line feed when appendNewline) to the command's input.
  base::Status write(const std::string& text, bool appendNewline);
  // Ends the command's group: SIGTERM now, SIGKILL when grace passes first;
  // fails when the forced end fails or the command still has not ended a
  // grace later.
  base::Status kill(std::chrono::milliseconds grace);

  // Waits until the session is done, d passes or ctx ends; true iff done.
  bool waitDone(const base::Context& ctx, std::chrono::milliseconds d);

 private:
  std::string JoinLocked(std::size_t from) const;
  void AppendPartialLocked(std::string_view piece);
  void FinishLineLocked();
  void TrimLocked();
  std::string Redact(std::string text) const;
  void Wait();
  base::Status ForceEnd();
  base::Result<platform::ExitStatus> WaitChild(const base::Context& ctx);

  const std::string id_;
  const std::string command_;
  const std::function<std::string(const std::string&)> redact_;
  const int maxLines_;
  const base::Time started_;
  std::function<base::Time()> clock_;

  // Set by Start before any thread runs, unchanged afterwards.
  std::shared_ptr<platform::Process> proc_;
  std::unique_ptr<platform::PtyProcess> pty_;
  platform::UniqueFd stdin_;
  platform::UniqueFd stdout_;  // the command's output and errors, in one pipe
  int input_fd_ = -1;  // stdin_ or the terminal's master
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::vector<std::unique_ptr<OutputReader>> readers_;
  std::thread waiter_;

  std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  base::Time finished_;
  int exitCode_ = -1;
  bool endedByUs_ = false;
  std::int64_t lineBase_ = 0;
  std::deque<std::string> lines_;
  std::size_t lineBytes_ = 0;  // the bytes of lines_
  std::string partial_;
  bool partialCut_ = false;  // partial_ reached kMaxLineBytes: the rest of its line is dropped
  std::int64_t pollCursor_ = 0;
};

}  // namespace brindell::service::work::octool

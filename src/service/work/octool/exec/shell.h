// The shell every agent command runs in, the environments it gets, the
// reader that drains a command's output, and the foreground run. Used by the
// command manager and its sessions.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "platform/process/process.h"
#include "service/work/octool/exec/request.h"
#include "service/work/octool/exec/sandbox.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brindell::service::work::octool {

// How long an ended command's output readers may still run, so that a
// grandchild holding the pipe cannot hold the caller.
inline constexpr std::chrono::seconds kOutputDrainLimit{1};
// Between the polite end of a command's group and the forced one.
inline constexpr std::chrono::seconds kKillGrace{2};
// The most foreground output kept: its last bytes.
inline constexpr std::size_t kForegroundOutputLimit = 16 << 20;
// The longest text of command output handed to the model at once.
inline constexpr std::size_t kModelTextLimit = kForegroundOutputLimit;
// The environment snapshot's bound.
inline constexpr std::chrono::seconds kSnapshotTimeout{5};

// /bin/bash, or /bin/sh where bash is missing.
const std::filesystem::path& ShellPath();
// The arguments after the shell's name: "-c" and the command as one argument.
std::vector<std::string> ShellArgs(const std::string& command);
// The shell running command with env (nullopt: inheritedEnvEntries()) in
// workdir, inside sandbox when there is one, with workspace its writable
// folder there.
commandLine ShellCommandLine(const std::string& command, const commandSandbox* sandbox,
                             const std::optional<std::vector<std::string>>& env = std::nullopt,
                             const std::string& workdir = "", const std::string& workspace = "",
                             const EnvMap& toolEnv = {});

// The exit code a command reports: 1 when we ended it, 128 + the signal when
// another signal did, else its own code.
int CommandExitCode(const platform::ExitStatus& status, bool ended_by_us);

// This program's environment as a map.
EnvMap ProcessEnvMap();
// "NAME=value" pieces as a map: pieces without "=" or with an empty name are
// skipped; a repeated name keeps its last value.
EnvMap envListToMap(const std::vector<std::string_view>& entries);
// The command's process environment, the one way every command of a model
// gets it: the harmless variables of ours (inheritedEnvEntries), then base
// (the toolchain's), then vars (the work variables and the model's checked
// ones) set over them, the unset names removed. Never nullopt: nothing else
// of this program's environment reaches a command.
std::optional<std::vector<std::string>> mergedEnv(const EnvMap& base, const EnvMap& vars,
                                                  const std::vector<std::string>& unset);
// The environment view the policy and the redactor see: snapshot (ours when
// it is empty), then base, then vars, the unset names removed.
EnvMap commandEnv(EnvMap snapshot, const EnvMap& base, const EnvMap& vars, const std::vector<std::string>& unset);
// The shell's environment in workdir ("env -0" through the shell, inheriting
// ours, within kSnapshotTimeout); empty on any failure.
EnvMap snapshotLoginShellEnv(const base::Context& ctx, const std::string& workdir);

// The snapshot of each working folder, taken once and given again while
// this program's environment is unchanged: "-c" makes the shell read no
// start-up file, so the same environment and folder give the same snapshot,
// and a command no longer pays a shell start for it. With BASH_ENV set the
// shell runs that file first, whose text may change: then every call takes
// a fresh snapshot. A failed snapshot is not kept.
class shellEnvCache {
 public:
  using Snapshot = std::function<EnvMap(const base::Context&, const std::string&)>;
  explicit shellEnvCache(Snapshot take = snapshotLoginShellEnv) : take_(std::move(take)) {}

  EnvMap Get(const base::Context& ctx, const std::string& workdir);

 private:
  // Folders remembered at most; past it the table starts afresh.
  static constexpr std::size_t kMaxFolders = 64;
  struct Entry {
    std::uint64_t environment = 0;  // the fingerprint of the environment it was taken in
    EnvMap env;
  };
  const Snapshot take_;
  std::mutex mu_;  // guards entries_
  std::map<std::string, Entry, std::less<>> entries_;
};

// Reads one output stream on its own thread and hands every chunk to sink
// (the sink must not throw). The stream ends at its end, at a read error
// (EIO when a terminal has no holder left) or at Stop.
class OutputReader {
 public:
  OutputReader(int fd, std::function<void(std::string_view)> sink);
  ~OutputReader();
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  // Waits until the stream has ended or deadline passes; true iff it ended.
  bool WaitFinished(std::chrono::steady_clock::time_point deadline);
  // Ends the reading now (idempotent) and joins the thread.
  void Stop();

 private:
  void Loop();

  int fd_;
  platform::UniqueFd wake_;
  std::function<void(std::string_view)> sink_;
  std::mutex mu_;  // guards finished_
  std::condition_variable cv_;
  bool finished_ = false;
  std::thread thread_;
};

struct ForegroundResult {
  std::string output;  // standard output and standard error as they arrived; the last kForegroundOutputLimit bytes
  int exit_code = 0;   // -1 when the shell could not start
};

// Runs the command line to its end in its own process group, with the line's
// environment when it has one, else env. When timeout or
// ctx ends it first, the group gets SIGTERM, SIGKILL after kKillGrace, and
// the exit code is 1. What the command left running in its group ends with
// it. Fails only when no thread can be started for its output.
base::Result<ForegroundResult> RunForeground(const base::Context& ctx, const commandLine& line,
                                             const std::string& workdir,
                                             const std::optional<std::vector<std::string>>& env,
                                             std::chrono::seconds timeout);

// The last max_bytes of text, never starting inside a UTF-8 character.
std::string TailBytes(std::string_view text, std::size_t max_bytes);
// text cut to its last kModelTextLimit bytes.
std::string CapModelText(std::string text);

}  // namespace brindell::service::work::octool

// The command manager: runs the work agent's shell commands on the host. It
// asks the command policy first, refuses variables that would run code before
// the command and a command that keeps failing with the same inputs, then
// runs the command (inside the sandbox when it has one, in the workspace when
// no folder is given) in the foreground or as one of a bounded number of
// sessions it waits on for a yield time, and passes all output through the
// output redactor. The three command tools drive one manager per work runtime.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/time.h"
#include "service/work/octool/exec/request.h"
#include "service/work/octool/exec/sandbox.h"
#include "service/work/octool/exec/session.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brindell::service::work::octool {

// The input of Exec.
struct execParams {
  std::string Command;
  std::string Workdir;  // empty: the workspace (our current folder without one); relative: from the workspace
  EnvMap Env;           // variables set for this command
  bool Pty = false;
  bool Background = false;
  std::optional<std::int64_t> YieldMs;
  std::optional<std::int64_t> TimeoutS;
  // Folders this program hands the command to write into (the session's
  // uploads, where results to send back go); set by our tools, never from the
  // model's arguments. Inside the sandbox they stay writable even where they
  // lie in this program's hidden folders.
  std::vector<std::string> OwnFolders;
  // Files of this program the command may read but never change (the
  // conversation's memory files): readable inside the sandbox even where
  // they lie in this program's hidden folders.
  std::vector<std::string> ReadOnlyFiles;
};

// The output of Exec.
struct execResult {
  std::string Status;  // "exited", "running" or "blocked"
  std::string Output;
  int ExitCode = 0;
  std::string SessionID;
  std::vector<std::string> MediaFiles;  // filled by the exec_command tool
  std::vector<std::string> MediaDirs;
  std::string Policy;  // only while the sandbox is missing: that the policy is best effort, and why
};
void to_json(nlohmann::json& j, const execResult& r);

struct commandFailureRecord {
  int Count = 0;
  int ExitCode = 0;
  std::string Output;  // the last kFailureTailBytes of the last failure's output, redacted
  base::Time LastFailure;
};

inline constexpr int kMaxLines = 20000;
// The most sessions a manager keeps; at the cap the oldest finished one
// makes room, and with every one still running a new one is refused.
inline constexpr std::size_t kMaxSessions = 16;
inline constexpr std::chrono::minutes kJobTTL{30};
inline constexpr std::chrono::milliseconds kDefaultYield{10000};
inline constexpr std::chrono::seconds kDefaultTimeout{1800};
inline constexpr int kRunningTailLines = 40;
inline constexpr int kRepeatGuardFailures = 2;
inline constexpr std::size_t kFailureTailBytes = 1200;
// A failure record older than this no longer blocks.
inline constexpr std::chrono::minutes kFailureTTL{10};

// The most variables a model may set for one command, and their bytes in all:
// each becomes an argument of the sandbox's command line.
inline constexpr std::size_t kMaxModelEnvVars = 256;
inline constexpr std::size_t kMaxModelEnvBytes = 64 << 10;

// Refuses the model's variables for a command: too many or too large, a
// name that is empty or holds "=" or NUL, a value with NUL, or a name that
// isRefusedModelEnvName refuses.
base::Status checkModelEnv(const EnvMap& env);

class Manager;
using Option = std::function<void(Manager&)>;

class Manager {
 public:
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Runs a command (see the header comment). Errors: "command is required",
  // the policy's error and a refused variable (nothing started), "too many
  // command sessions" at the cap, a start error, and ctx's error when ctx
  // ends while waiting on a session (the session is killed).
  base::Result<execResult> Exec(const base::Context& ctx, const execParams& params);
  // The session's new complete lines (at most limit when above 0).
  base::Result<pollResult> poll(const std::string& id, std::optional<int> limit);
  base::Status write(const std::string& id, const std::string& text, bool appendNewline);
  // Ends the session's group, forcing it after 2 s; the error says when
  // that failed or the command did not end.
  base::Status kill(const std::string& id);
  // Removes a finished session; "session is still running" otherwise.
  base::Status clearFinished(const std::string& id);
  // Every session's summary (expired ones removed first), by identifier.
  std::vector<processSession> ListSessions();
  // Ends every session's group (as kill does) and forgets them; later
  // commands fail with "command manager is closed". The runtime that owns
  // the manager calls it when it closes, since nothing else could reach
  // those sessions afterwards.
  base::Status Close();

  // The sandbox commands run in (null without one), and the workspace.
  const commandSandbox* sandbox() const { return sandbox_.get(); }
  const std::string& workspace() const { return workspace_; }

 private:
  friend Option WithCommandPolicy(CommandPolicy policy);
  friend Option WithOutputRedactor(OutputRedactor redactor);
  friend Option WithBaseEnvProvider(std::function<EnvMap()> provider);
  friend Option WithUnsetEnvProvider(std::function<std::vector<std::string>()> provider);
  friend Option WithClock(std::function<base::Time()> clock);
  friend Option WithShellEnvSnapshot(std::function<EnvMap(const base::Context&, const std::string&)> snapshot);
  friend Option WithSandbox(std::shared_ptr<const commandSandbox> sandbox);
  friend Option WithWorkspace(std::string folder);

  base::Result<std::shared_ptr<session>> lookup(const std::string& id);
  bool isClosed();
  void cleanupExpired();
  EnvMap commandBaseEnv() const;
  std::vector<std::string> unsetEnvKeys() const;
  std::optional<execResult> repeatedFailureBlock(const std::string& key);
  std::string commandWorkdir(const std::string& workdir) const;
  base::Status reserveSession();
  EnvMap shellSnapshot(const base::Context& ctx, const std::string& workdir) const;
  void recordExecOutcome(const std::string& key, int exitCode, const std::string& output);

  std::mutex mu_;  // guards sessions_ and failures_
  std::map<std::string, std::shared_ptr<session>> sessions_;
  std::map<std::string, commandFailureRecord> failures_;
  std::size_t starting_ = 0;  // sessions reserved and not yet in sessions_
  bool closed_ = false;
  int maxLines_ = kMaxLines;
  std::function<EnvMap()> baseEnvProvider_;
  std::function<std::vector<std::string>()> unsetEnvProvider_;
  CommandPolicy policy_;
  OutputRedactor redactor_;
  std::function<base::Time()> clock_;
  std::function<EnvMap(const base::Context&, const std::string&)> shellEnvSnapshot_;
  std::shared_ptr<const commandSandbox> sandbox_;
  std::string workspace_;
};

// A manager with empty tables, the system clock and the shell snapshot, then
// the options applied in order (empty ones skipped).
std::shared_ptr<Manager> NewManager(const std::vector<Option>& options = {});

Option WithCommandPolicy(CommandPolicy policy);
Option WithOutputRedactor(OutputRedactor redactor);
// Extra variables for every command (the toolchain environment).
Option WithBaseEnvProvider(std::function<EnvMap()> provider);
// Names removed from every command's environment and from the view.
Option WithUnsetEnvProvider(std::function<std::vector<std::string>()> provider);
// The wall clock behind session times, their expiry and failure expiry.
Option WithClock(std::function<base::Time()> clock);
// Replaces the environment snapshot (taken only when a policy or redactor is set).
Option WithShellEnvSnapshot(std::function<EnvMap(const base::Context&, const std::string&)> snapshot);
// Runs every command through sandbox; one that is not enforced runs them
// unwrapped and adds its best-effort note to every result.
Option WithSandbox(std::shared_ptr<const commandSandbox> sandbox);
// The folder commands start in when they name none, and that relative
// folders are taken from.
Option WithWorkspace(std::string folder);

// The repeat-guard key: the trimmed command, the cleaned working folder, the
// two flags and every variable in name order.
std::string commandFailureKey(const std::string& command, const std::string& workdir, const EnvMap& env, bool pty,
                              bool background);
std::string repeatedFailureMessage(const commandFailureRecord& record);

}  // namespace brindell::service::work::octool

// The command manager: policy, repeat guard, environments, the foreground
// run and the session table.
#include "service/work/octool/exec/manager.h"

#include "base/text/text.h"
#include "service/work/octool/exec/shell.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace brindell::service::work::octool {

namespace {

// The working folder as the repeat guard compares it: "." and ".." parts
// resolved, doubled and trailing separators gone.
std::string CleanWorkdir(const std::string& workdir) {
  std::string clean = std::filesystem::path(workdir).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

}  // namespace

base::Status checkModelEnv(const EnvMap& env) {
  if (env.size() > kMaxModelEnvVars) {
    return base::Err("exec_command: too many variables ({}, at most {})", env.size(), kMaxModelEnvVars);
  }
  std::size_t bytes = 0;
  for (const auto& [name, value] : env) {
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return base::Err("exec_command: invalid variable name {:?}", name);
    }
    if (isRefusedModelEnvName(name)) {
      return base::Err("exec_command blocked by safety policy: the variable {} may not be set for a command", name);
    }
    bytes += name.size() + value.size();
  }
  if (bytes > kMaxModelEnvBytes) {
    return base::Err("exec_command: the variables are too large ({} bytes, at most {})", bytes, kMaxModelEnvBytes);
  }
  return {};
}

void to_json(nlohmann::json& j, const execResult& r) {
  j = nlohmann::json{{"status", r.Status}};
  if (!r.Output.empty()) j["output"] = r.Output;
  if (r.ExitCode != 0) j["exitCode"] = r.ExitCode;
  if (!r.SessionID.empty()) j["sessionId"] = r.SessionID;
  if (!r.MediaFiles.empty()) j["media_files"] = r.MediaFiles;
  if (!r.MediaDirs.empty()) j["media_dirs"] = r.MediaDirs;
  if (!r.Policy.empty()) j["policy"] = r.Policy;
}

Manager::Manager()
    : clock_([] { return base::Time::Now(); }),
      shellEnvSnapshot_([cache = std::make_shared<shellEnvCache>()](const base::Context& ctx,
                                                                    const std::string& workdir) {
        return cache->Get(ctx, workdir);
      }) {}

Manager::~Manager() = default;

std::shared_ptr<Manager> NewManager(const std::vector<Option>& options) {
  auto m = std::make_shared<Manager>();
  for (const auto& option : options) {
    if (option) option(*m);
  }
  return m;
}

Option WithCommandPolicy(CommandPolicy policy) {
  return [policy = std::move(policy)](Manager& m) { m.policy_ = policy; };
}
Option WithOutputRedactor(OutputRedactor redactor) {
  return [redactor = std::move(redactor)](Manager& m) { m.redactor_ = redactor; };
}
Option WithBaseEnvProvider(std::function<EnvMap()> provider) {
  return [provider = std::move(provider)](Manager& m) { m.baseEnvProvider_ = provider; };
}
Option WithUnsetEnvProvider(std::function<std::vector<std::string>()> provider) {
  return [provider = std::move(provider)](Manager& m) { m.unsetEnvProvider_ = provider; };
}
Option WithClock(std::function<base::Time()> clock) {
  return [clock = std::move(clock)](Manager& m) {
    if (clock) m.clock_ = clock;
  };
}
Option WithSandbox(std::shared_ptr<const commandSandbox> sandbox) {
  return [sandbox = std::move(sandbox)](Manager& m) { m.sandbox_ = sandbox; };
}
Option WithWorkspace(std::string folder) {
  return [folder = base::TrimmedCopy(folder)](Manager& m) { m.workspace_ = folder; };
}
Option WithShellEnvSnapshot(std::function<EnvMap(const base::Context&, const std::string&)> snapshot) {
  return [snapshot = std::move(snapshot)](Manager& m) {
    if (snapshot) m.shellEnvSnapshot_ = snapshot;
  };
}

std::string commandFailureKey(const std::string& command, const std::string& workdir, const EnvMap& env, bool pty,
                              bool background) {
  std::string key(base::TrimSpace(command));
  if (!base::IsBlank(workdir)) key += "\nworkdir=" + CleanWorkdir(base::TrimmedCopy(workdir));
  key += pty ? "\npty=true" : "\npty=false";
  key += background ? "\nbackground=true" : "\nbackground=false";
  for (const auto& [name, value] : env) key += "\nenv:" + name + "=" + value;
  return key;
}

std::string repeatedFailureMessage(const commandFailureRecord& record) {
  std::string msg = "exec_command repeat guard: this exact command has ";
  msg += fmt::format("already failed {} times with the same inputs.", record.Count);
  msg += " Do not call it again unchanged. Inspect the previous ";
  msg += "error and switch strategy or change the command syntax.\n";
  msg += "Shell note: exec_command already runs inside bash -c. Do not wrap the command with bash -c or sh -c. "
         "If you need shell variables such as $name or $item, pass the raw command directly or write a "
         "temporary .sh script.\n";
  if (!base::IsBlank(record.Output)) {
    msg += "Previous error tail:\n";
    msg += record.Output;
  }
  return msg;
}

EnvMap Manager::commandBaseEnv() const {
  EnvMap out;
  if (!baseEnvProvider_) return out;
  for (auto& [name, value] : baseEnvProvider_()) {
    if (!base::IsBlank(name)) out[name] = value;
  }
  return out;
}

std::vector<std::string> Manager::unsetEnvKeys() const {
  if (!unsetEnvProvider_) return {};
  return unsetEnvProvider_();
}

std::string Manager::commandWorkdir(const std::string& workdir) const {
  std::string dir = base::TrimmedCopy(workdir);
  if (workspace_.empty()) return dir;
  if (dir.empty()) return workspace_;
  if (dir.front() != '/') return (std::filesystem::path(workspace_) / dir).lexically_normal().string();
  return dir;
}

EnvMap Manager::shellSnapshot(const base::Context& ctx, const std::string& workdir) const {
  try {
    return shellEnvSnapshot_(ctx, workdir);
  } catch (const std::system_error&) {
    return {};  // no thread for the snapshot: the policy sees our own environment
  }
}

base::Status Manager::reserveSession() {
  std::shared_ptr<session> evicted;
  std::lock_guard lock(mu_);
  if (sessions_.size() + starting_ >= kMaxSessions) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      base::Time done = it->second->doneAt();
      if (done.IsZero()) continue;
      if (oldest == sessions_.end() || done < oldest->second->doneAt()) oldest = it;
    }
    if (oldest == sessions_.end()) {
      return base::Err(
          "too many command sessions: {} are running; end one with kill_session or wait for one to finish",
          sessions_.size() + starting_);
    }
    evicted = std::move(oldest->second);
    sessions_.erase(oldest);
  }
  ++starting_;
  // evicted is finished: dropping it joins no running command.
  return {};
}

base::Result<execResult> Manager::Exec(const base::Context& ctx, const execParams& p) {
  if (p.Command.empty()) return base::Err("command is required");
  if (isClosed()) return base::Err("command manager is closed");
  const EnvMap base_env = commandBaseEnv();
  // What the sandbox reads as this program's own: the toolchain's variables
  // and the folders our tools gave the command.
  EnvMap own_env = base_env;
  for (std::size_t i = 0; i < p.OwnFolders.size(); ++i) {
    own_env[std::string(kOwnFolderEnvPrefix) + std::to_string(i)] = p.OwnFolders[i];
  }
  for (std::size_t i = 0; i < p.ReadOnlyFiles.size(); ++i) {
    own_env[std::string(kOwnReadOnlyEnvPrefix) + std::to_string(i)] = p.ReadOnlyFiles[i];
  }
  const std::vector<std::string> unset = unsetEnvKeys();
  const std::string workdir = commandWorkdir(p.Workdir);

  std::function<std::string(const std::string&)> redact;
  if (policy_ || redactor_) {
    CommandRequest request;
    request.Command = base::TrimmedCopy(p.Command);
    request.Workdir = workdir;
    request.Env = commandEnv(shellSnapshot(ctx, workdir), base_env, p.Env, unset);
    request.Pty = p.Pty;
    request.Background = p.Background;
    request.YieldMs = p.YieldMs;
    request.TimeoutS = p.TimeoutS;
    if (policy_) {
      if (auto st = policy_(ctx, request); !st) return tl::unexpected(st.error());
    }
    if (redactor_) {
      std::erase_if(request.Env, [](const auto& kv) { return base::IsBlank(kv.first); });
      redact = [redactor = redactor_, request = std::move(request)](const std::string& out) {
        return redactor(request, out);
      };
    }
  }
  if (auto st = checkModelEnv(p.Env); !st) return tl::unexpected(st.error());

  cleanupExpired();
  // Bounded so that deadlines computed from them cannot overflow.
  constexpr std::int64_t kYearSeconds = 365LL * 24 * 3600;
  auto yield = p.YieldMs && *p.YieldMs >= 0 ? std::chrono::milliseconds(std::min(*p.YieldMs, kYearSeconds * 1000))
                                            : kDefaultYield;
  auto timeout = p.TimeoutS && *p.TimeoutS > 0 ? std::chrono::seconds(std::min(*p.TimeoutS, kYearSeconds))
                                               : kDefaultTimeout;

  const std::string key = commandFailureKey(p.Command, workdir, p.Env, p.Pty, p.Background);
  if (auto blocked = repeatedFailureBlock(key)) return *blocked;

  execResult r;
  if (sandbox_) r.Policy = sandbox_->bestEffortNote();
  auto env = mergedEnv(base_env, p.Env, unset);
  if (p.Background || yield.count() != 0 || p.Pty) {
    if (auto st = reserveSession(); !st) return tl::unexpected(st.error());
    sessionStart start;
    start.command = p.Command;
    start.workdir = workdir;
    start.env = std::move(env);
    start.pty = p.Pty;
    start.timeout = timeout;
    start.redact = redact;
    start.maxLines = maxLines_;
    start.clock = clock_;
    start.sandbox = sandbox_;
    start.workspace = workspace_;
    start.toolEnv = own_env;
    auto started = session::Start(std::move(start));
    std::shared_ptr<session> s = started ? *started : nullptr;
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      --starting_;
      closed = closed_;
      if (s && !closed) sessions_[s->id()] = s;
    }
    if (!started) return tl::unexpected(started.error());
    if (closed) {  // Close ran while this one started
      (void)s->kill(kKillGrace);
      return base::Err("command manager is closed");
    }
    if (!p.Background) {
      if (s->waitDone(ctx, yield)) {
        auto [output, code] = s->allOutput();
        (void)clearFinished(s->id());
        recordExecOutcome(key, code, output);
        r.Status = "exited";
        r.Output = std::move(output);
        r.ExitCode = code;
        return r;
      }
      if (ctx.Done()) {
        (void)s->kill(kKillGrace);
        return tl::unexpected(ctx.Err().error());
      }
    }
    r.Status = "running";
    r.Output = s->tail(kRunningTailLines);
    r.SessionID = s->id();
    return r;
  }

  auto fg = RunForeground(ctx, ShellCommandLine(p.Command, sandbox_.get(), env, workdir, workspace_, own_env),
                          workdir, env, timeout);
  if (!fg) return tl::unexpected(fg.error());
  if (!fg->output.empty() && redact) fg->output = redact(fg->output);
  r.Output = CapModelText(std::move(fg->output));
  recordExecOutcome(key, fg->exit_code, r.Output);
  r.Status = "exited";
  r.ExitCode = fg->exit_code;
  return r;
}

std::optional<execResult> Manager::repeatedFailureBlock(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(key);
  if (it == failures_.end()) return std::nullopt;
  if (clock_().Sub(it->second.LastFailure) >= kFailureTTL) {
    failures_.erase(it);
    return std::nullopt;
  }
  if (it->second.Count < kRepeatGuardFailures) return std::nullopt;
  execResult r;
  r.Status = "blocked";
  r.Output = repeatedFailureMessage(it->second);
  r.ExitCode = it->second.ExitCode;
  return r;
}

void Manager::recordExecOutcome(const std::string& key, int exitCode, const std::string& output) {
  std::lock_guard lock(mu_);
  if (exitCode == 0) {
    // Any success clears every record: the fix that made one command pass
    // (an edited file, an installed tool) may be what the failing one lacked.
    failures_.clear();
    return;
  }
  auto now = clock_();
  auto& record = failures_[key];
  if (now.Sub(record.LastFailure) >= kFailureTTL) record.Count = 0;
  record.Count++;
  record.ExitCode = exitCode;
  record.Output = TailBytes(output, kFailureTailBytes);
  record.LastFailure = now;
}

base::Result<std::shared_ptr<session>> Manager::lookup(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return base::Err("unknown sessionId: {}", id);
  return it->second;
}

base::Result<pollResult> Manager::poll(const std::string& id, std::optional<int> limit) {
  auto s = lookup(id);
  if (!s) return tl::unexpected(s.error());
  return (*s)->poll(limit);
}

base::Status Manager::write(const std::string& id, const std::string& text, bool appendNewline) {
  auto s = lookup(id);
  if (!s) return tl::unexpected(s.error());
  return (*s)->write(text, appendNewline);
}

base::Status Manager::kill(const std::string& id) {
  auto s = lookup(id);
  if (!s) return tl::unexpected(s.error());
  return (*s)->kill(kKillGrace);
}

bool Manager::isClosed() {
  std::lock_guard lock(mu_);
  return closed_;
}

base::Status Manager::Close() {
  std::map<std::string, std::shared_ptr<session>> sessions;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    sessions.swap(sessions_);
  }
  base::Status first;
  for (auto& [id, s] : sessions) {
    if (!s->running()) continue;
    if (auto st = s->kill(kKillGrace); !st && first) first = st;
  }
  // Dropped outside the lock: each session joins its threads.
  sessions.clear();
  return first;
}

base::Status Manager::clearFinished(const std::string& id) {
  auto s = lookup(id);
  if (!s) return tl::unexpected(s.error());
  if ((*s)->running()) return base::Err("session is still running");
  std::shared_ptr<session> removed;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      removed = std::move(it->second);
      sessions_.erase(it);
    }
  }
  // Dropped outside the lock: the session joins its threads.
  removed.reset();
  return {};
}

void Manager::cleanupExpired() {
  std::vector<std::shared_ptr<session>> expired;
  {
    std::lock_guard lock(mu_);
    auto now = clock_();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      base::Time done = it->second->doneAt();
      if (!done.IsZero() && now.Sub(done) >= kJobTTL) {
        expired.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

std::vector<processSession> Manager::ListSessions() {
  cleanupExpired();
  std::vector<processSession> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : sessions_) out.push_back(s->snapshot());
  // The table is ordered by identifier already.
  return out;
}

}  // namespace brindell::service::work::octool

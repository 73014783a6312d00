// The process handle and the start of a child: Process (wait, signal, the
// job's close) and StartProcess. The spawner, the child's own code, the
// keepers and the standard streams live in the other process_*.cpp files.
#include "platform/process/process.h"

#include "platform/process/child_umask.h"
#include "platform/process/process_internal.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace brindell::platform {

namespace {

std::atomic<int> g_child_umask{-1};  // -1: children inherit our mask

using internal::Clock;

base::Status CheckNoNul(const std::string& s, std::string_view what) {
  if (s.find('\0') != std::string::npos) return base::Err("{} contains a NUL byte", what);
  return {};
}

}  // namespace

std::string ExitStatus::String() const {
  if (signal != 0) {
    const char* d = sigdescr_np(signal);
    std::string text = d != nullptr ? std::string(d) : fmt::format("signal {}", signal);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return "signal: " + text;
  }
  return fmt::format("exit status {}", code);
}

// ---- Process ----

struct Process::State {
  std::mutex mu;  // guards everything below up to the output fields
  std::optional<ExitStatus> exit;
  bool reaped = false;
  bool job_closing = false;  // CloseJob has begun; only the first call does the work
  bool job_closed = false;   // the keeper is gone, so the child may be reaped
  UniqueFd pidfd;
  UniqueFd keeper_fd;  // closing it makes the keeper kill the group
  pid_t keeper_pid = -1;
  UniqueFd keeper_pidfd;
  UniqueFd stdin_pipe, stdout_pipe, stderr_pipe;

  std::mutex output_mu;  // guards output_done
  std::condition_variable output_cv;
  bool output_done = true;
  std::jthread reader;
};

Process::Process() : state_(std::make_unique<State>()) {}

Process::~Process() {
  CloseJob();
  if (state_->reader.joinable()) {
    state_->reader.request_stop();
    state_->reader.join();
  }
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) {
    PollExitLocked();
    if (!state_->reaped && !internal::g_spawner_gone) internal::Spawner::Get().Adopt(pid_);
  }
}

std::string Process::String() const { return CommandString(executable_, args_); }

std::string CommandString(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  std::string out = executable.string();
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

// Looks at the child's state without blocking. A job child is only observed
// (left a zombie) until its job is closed, so that its id, which is also the
// group's id, cannot be reused by a stranger that the group kill would hit.
std::optional<ExitStatus> Process::PollExitLocked() {
  State& s = *state_;
  if (s.reaped || (s.exit && !(detached_ || s.job_closed))) return s.exit;
  siginfo_t si;
  std::memset(&si, 0, sizeof si);
  int flags = WEXITED | WNOHANG;
  bool keep = !(detached_ || s.job_closed);
  if (keep) flags |= WNOWAIT;
  int r = waitid(P_PID, static_cast<id_t>(pid_), &si, flags);
  if (r < 0) {
    if (errno == ECHILD) {
      // Someone else reaped it: treat it as gone.
      s.reaped = true;
      if (!s.exit) s.exit = ExitStatus{};
    }
    return s.exit;
  }
  if (si.si_pid == 0) return std::nullopt;
  s.exit = internal::ExitFromSiginfo(si);
  if (!keep) s.reaped = true;
  return s.exit;
}

std::optional<ExitStatus> Process::TryWait() {
  std::lock_guard lock(state_->mu);
  return PollExitLocked();
}

void SetChildUmask(mode_t mask) { g_child_umask.store(static_cast<int>(mask & 0777)); }

namespace internal {

ExitStatus ExitFromSiginfo(const siginfo_t& si) {
  ExitStatus st;
  if (si.si_code == CLD_EXITED) {
    st.code = si.si_status;
  } else {
    st.signal = si.si_status;
  }
  return st;
}

base::Result<ExitStatus> WaitForExit(const base::Context& ctx, const UniqueFd& pidfd,
                                     const std::function<std::optional<ExitStatus>()>& exited) {
  auto wake = std::make_shared<UniqueFd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::uint64_t cb = ctx.OnDone([wake] {
    std::uint64_t one = 1;
    ssize_t unused = write(wake->get(), &one, sizeof one);
    (void)unused;
  });
  struct Unregister {
    const base::Context& ctx;
    std::uint64_t id;
    ~Unregister() {
      if (id != 0) ctx.RemoveCallback(id);
    }
  } unregister{ctx, cb};

  while (true) {
    if (auto st = exited()) return *st;
    if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
    pollfd fds[2];
    int n = 0;
    if (*wake) fds[n++] = {wake->get(), POLLIN, 0};
    if (pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
    // Without a pidfd the exit is only noticed by looking again.
    int timeout = pidfd && *wake ? -1 : 50;
    if (poll(fds, static_cast<nfds_t>(n), timeout) < 0 && errno != EINTR) {
      return base::Err(base::ErrnoError("poll", errno));
    }
  }
}

}  // namespace internal

base::Result<ExitStatus> Process::Wait(const base::Context& ctx) {
  State& s = *state_;
  auto waited = internal::WaitForExit(ctx, s.pidfd, [&]() -> std::optional<ExitStatus> {
    std::lock_guard lock(s.mu);
    return PollExitLocked();
  });
  if (!waited) return waited;
  ExitStatus status = *waited;

  auto drain_until = Clock::now() + kOutputDrainTimeout;
  std::unique_lock lock(s.output_mu);
  while (!s.output_done && Clock::now() < drain_until && !ctx.Done()) {
    s.output_cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  return status;
}

base::Status Process::Signal(int sig) {
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return base::Err("process already finished");
  if (kill(pid_, sig) < 0) return base::Err(base::ErrnoError(fmt::format("signal pid {}", pid_), errno));
  return {};
}

base::Status Process::Kill() { return Signal(SIGKILL); }

base::Status Process::SignalGroup(int sig) {
  std::lock_guard lock(state_->mu);
  if (detached_) return base::Err("process is not in a job");
  if (state_->job_closing) return base::Err("process group already closed");
  // The unreaped leader keeps the group's id ours, so this cannot hit a stranger.
  if (kill(-pid_, sig) < 0 && errno != ESRCH) {
    return base::Err(base::ErrnoError(fmt::format("signal group {}", pid_), errno));
  }
  return {};
}

void Process::CloseJob() {
  State& s = *state_;
  pid_t keeper = -1;
  UniqueFd keeper_pidfd;
  {
    std::lock_guard lock(s.mu);
    if (detached_ || s.job_closing) return;
    s.job_closing = true;
    if (!s.reaped) kill(-pid_, SIGKILL);
    s.keeper_fd.reset();
    keeper = s.keeper_pid;
    s.keeper_pid = -1;
    keeper_pidfd = std::move(s.keeper_pidfd);
  }
  // The keeper's own kill reaches what the child started meanwhile; waiting
  // for it happens outside the lock, so that Wait, TryWait and Signal on other
  // threads go on. Until it has exited the child is only observed, never
  // reaped: its id is the group's, which must not pass to a stranger first.
  if (keeper > 0) internal::ReapKeeper(keeper, keeper_pidfd);
  std::lock_guard lock(s.mu);
  s.job_closed = true;
  PollExitLocked();
}

UniqueFd Process::TakeStdin() {
  std::lock_guard lock(state_->mu);
  return std::move(state_->stdin_pipe);
}
UniqueFd Process::TakeStdout() {
  std::lock_guard lock(state_->mu);
  return std::move(state_->stdout_pipe);
}
UniqueFd Process::TakeStderr() {
  std::lock_guard lock(state_->mu);
  return std::move(state_->stderr_pipe);
}

// ---- starting ----

base::Result<std::shared_ptr<Process>> StartProcess(StartOptions o) {
  if (o.executable.empty()) return base::Err("executable path is empty");
  if (!o.executable.is_absolute()) return base::Err("executable path must be absolute: {}", o.executable.string());
  if (o.std_in.kind() == Stdio::Kind::kWriter || o.std_in.kind() == Stdio::Kind::kSameAsStdout ||
      o.std_out.kind() == Stdio::Kind::kSameAsStdout) {
    return base::Err("invalid standard stream choice for {}", o.executable.string());
  }
  if (auto st = CheckNoNul(o.executable.string(), "executable path"); !st) return tl::unexpected(st.error());
  if (auto st = CheckNoNul(o.dir.string(), "working folder"); !st) return tl::unexpected(st.error());
  for (const auto& a : o.args) {
    if (auto st = CheckNoNul(a, "argument"); !st) return tl::unexpected(st.error());
  }

  // Everything the child needs is built here: after the fork it may not allocate.
  std::string exe = o.executable.string();
  std::vector<std::string> argv_storage;
  argv_storage.reserve(o.args.size() + 1);
  argv_storage.push_back(exe);
  argv_storage.insert(argv_storage.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  if (o.env) {
    for (const auto& e : *o.env) {
      if (auto st = CheckNoNul(e, "environment entry"); !st) return tl::unexpected(st.error());
      env_storage.push_back(e);
    }
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_storage.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string dir = o.dir.string();

  auto in = internal::PrepareStream(o.std_in, true);
  if (!in) return tl::unexpected(in.error());
  auto out = internal::PrepareStream(o.std_out, false);
  if (!out) return tl::unexpected(out.error());
  auto err = internal::PrepareStream(o.std_err, false);
  if (!err) return tl::unexpected(err.error());

  internal::ChildSetup setup;
  setup.exe = exe.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.dir = dir.empty() ? nullptr : dir.c_str();
  setup.fds[0] = in->child_end.get();
  setup.fds[1] = out->child_end.get();
  setup.fds[2] = err->child_end.get();
  setup.err_to_out = o.std_err.kind() == Stdio::Kind::kSameAsStdout;
  setup.detached = o.detached;
  setup.umask = g_child_umask.load();

  if (internal::g_spawner_gone) return base::Err("process spawner has stopped");
  auto spawned = internal::Spawner::Get().Run<internal::Spawned>([&]() { return internal::ForkExec(o, setup); });
  in->child_end.reset();
  out->child_end.reset();
  err->child_end.reset();
  if (!spawned) return tl::unexpected(spawned.error());

  std::shared_ptr<Process> p(new Process());
  p->pid_ = spawned->pid;
  p->detached_ = o.detached;
  p->executable_ = o.executable;
  p->args_ = o.args;
  Process::State& s = *p->state_;
  s.pidfd = std::move(spawned->pidfd);
  s.keeper_fd = std::move(spawned->keeper_fd);
  s.keeper_pid = spawned->keeper_pid;
  s.keeper_pidfd = std::move(spawned->keeper_pidfd);

  std::vector<internal::OutputStream> streams;
  if (o.std_in.kind() == Stdio::Kind::kPipe) s.stdin_pipe = std::move(in->parent_end);
  if (o.std_out.kind() == Stdio::Kind::kPipe) s.stdout_pipe = std::move(out->parent_end);
  if (o.std_err.kind() == Stdio::Kind::kPipe) s.stderr_pipe = std::move(err->parent_end);
  if (o.std_out.kind() == Stdio::Kind::kWriter) {
    streams.push_back({std::move(out->parent_end), o.std_out.sink(), o.std_out.finish()});
  }
  if (o.std_err.kind() == Stdio::Kind::kWriter) {
    streams.push_back({std::move(err->parent_end), o.std_err.sink(), o.std_err.finish()});
  }
  if (!streams.empty()) {
    s.output_done = false;
    s.reader = std::jthread(internal::ReaderLoop, std::move(streams), &s.output_mu, &s.output_cv, &s.output_done);
  }
  return p;
}

}  // namespace brindell::platform

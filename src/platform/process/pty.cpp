// The pseudo-terminal start. The fork runs on the process layer's spawner
// thread, like every other child, because the death signal follows the
// thread that forked.
#include "platform/process/pty.h"

#include "platform/process/process_internal.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace brindell::platform {

namespace {

enum PtyStep : int { kPtyStepSetup = 1, kPtyStepChdir, kPtyStepExec };

// Between fork and exec only async-signal-safe calls: everything was built before.
[[noreturn]] void PtyChildFail(int err_fd, int step) {
  int msg[2] = {step, errno};
  ssize_t unused = ::write(err_fd, msg, sizeof msg);
  (void)unused;
  _exit(127);
}

[[noreturn]] void RunPtyChild(const char* exe, char* const* argv, char* const* envp, const char* dir, int err_fd,
                              pid_t parent_pid) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) PtyChildFail(err_fd, kPtyStepSetup);
  // The parent may have died before the death signal was armed.
  if (getppid() != parent_pid) _exit(127);
  internal::ResetSignalsForExec();
  if (dir != nullptr && chdir(dir) < 0) PtyChildFail(err_fd, kPtyStepChdir);
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  execve(exe, argv, envp);
  PtyChildFail(err_fd, kPtyStepExec);
}

struct PtySpawned {
  pid_t pid = -1;
  int master = -1;
};

}  // namespace

PtyProcess::~PtyProcess() {
  bool exited = false;
  {
    std::lock_guard lock(mu_);
    exited = PollExitLocked().has_value();
  }
  // The leader may be gone while what it started still runs in its group;
  // the id stays ours until the reap below.
  kill(-pid_, SIGKILL);
  if (exited) {
    waitpid(pid_, nullptr, WNOHANG);
  } else if (!internal::g_spawner_gone) {
    internal::Spawner::Get().Adopt(pid_);
  } else {
    waitpid(pid_, nullptr, WNOHANG);
  }
}

// Observes the exit without reaping (WNOWAIT): the destructor reaps.
std::optional<ExitStatus> PtyProcess::PollExitLocked() {
  if (exit_) return exit_;
  siginfo_t si;
  std::memset(&si, 0, sizeof si);
  if (waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno == ECHILD) exit_ = ExitStatus{};
    return exit_;
  }
  if (si.si_pid == 0) return std::nullopt;
  exit_ = internal::ExitFromSiginfo(si);
  return exit_;
}

std::optional<ExitStatus> PtyProcess::TryWait() {
  std::lock_guard lock(mu_);
  return PollExitLocked();
}

base::Result<ExitStatus> PtyProcess::Wait(const base::Context& ctx) {
  return internal::WaitForExit(ctx, pidfd_, [this] { return TryWait(); });
}

base::Status PtyProcess::SignalGroup(int sig) {
  if (kill(-pid_, sig) < 0 && errno != ESRCH) {
    return base::Err(base::ErrnoError(fmt::format("signal group {}", pid_), errno));
  }
  return {};
}

base::Result<std::unique_ptr<PtyProcess>> StartPty(const PtyOptions& o) {
  if (o.executable.empty() || !o.executable.is_absolute()) {
    return base::Err("executable path must be absolute: {}", o.executable.string());
  }
  std::string exe = o.executable.string();
  std::vector<std::string> argv_storage{exe};
  argv_storage.insert(argv_storage.end(), o.args.begin(), o.args.end());
  std::vector<std::string> env_storage;
  if (o.env) {
    env_storage = *o.env;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_storage.emplace_back(*e);
  }
  for (const auto* list : {&argv_storage, &env_storage}) {
    for (const auto& s : *list) {
      if (s.find('\0') != std::string::npos) return base::Err("argument or environment entry contains a NUL byte");
    }
  }
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string dir = o.dir.string();
  const char* dir_c = dir.empty() ? nullptr : dir.c_str();

  if (internal::g_spawner_gone) return base::Err("process spawner has stopped");
  auto spawned = internal::Spawner::Get().Run<PtySpawned>([&]() -> base::Result<PtySpawned> {
    int ep[2];
    if (pipe2(ep, O_CLOEXEC) < 0) return base::Err(base::ErrnoError("pipe", errno));
    UniqueFd err_read(ep[0]);
    UniqueFd err_write(ep[1]);
    struct winsize ws;
    std::memset(&ws, 0, sizeof ws);
    ws.ws_row = kPtyRows;
    ws.ws_col = kPtyColumns;
    pid_t parent = getpid();
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return base::Err(base::ErrnoError("forkpty", errno));
    if (pid == 0) RunPtyChild(argv[0], argv.data(), envp.data(), dir_c, err_write.get(), parent);
    UniqueFd master_fd(master);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    err_write.reset();
    int msg[2] = {0, 0};
    std::size_t got = 0;
    while (got < sizeof msg) {
      ssize_t n = ::read(err_read.get(), reinterpret_cast<char*>(msg) + got, sizeof msg - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got > 0) {
      waitpid(pid, nullptr, 0);
      if (msg[0] == kPtyStepChdir) return base::Err(base::ErrnoError(fmt::format("chdir {}", dir), msg[1]));
      return base::Err(base::ErrnoError(fmt::format("fork/exec {}", exe), msg[1]));
    }
    return PtySpawned{pid, master_fd.release()};
  });
  if (!spawned) return tl::unexpected(spawned.error());

  std::unique_ptr<PtyProcess> p(new PtyProcess());
  p->pid_ = spawned->pid;
  p->master_.reset(spawned->master);
  p->pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, spawned->pid, 0)));
  return p;
}

}  // namespace brindell::platform

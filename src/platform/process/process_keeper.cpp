// The job keepers: one tiny shell per job, which kills the job's group when
// the job closes or this program dies, and the registry of the live ones.
#include "platform/process/process_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

namespace brindell::platform::internal {

namespace {

// The ids of the live job keepers, so that sweeps for our own executable spare them.
struct KeeperRegistry {
  std::mutex mu;  // guards pids
  std::set<pid_t> pids;
};

KeeperRegistry& Keepers() {
  // Never destroyed: handles may close their jobs during static destruction.
  static auto* r = new KeeperRegistry;
  return *r;
}

}  // namespace

bool IsJobKeeper(pid_t pid) {
  std::lock_guard lock(Keepers().mu);
  return Keepers().pids.count(pid) != 0;
}

void AddKeeper(pid_t pid) {
  std::lock_guard lock(Keepers().mu);
  Keepers().pids.insert(pid);
}

void RemoveKeeper(pid_t pid) {
  std::lock_guard lock(Keepers().mu);
  Keepers().pids.erase(pid);
}

void ReapKeeper(pid_t pid, const UniqueFd& pidfd) {
  const auto until = Clock::now() + std::chrono::seconds(2);
  bool exited = false;
  while (pidfd && !exited) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{pidfd.get(), POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) {
      exited = true;
    } else if (r < 0 && errno != EINTR) {
      break;  // look by polling waitpid instead
    }
  }
  if (exited) {
    waitpid(pid, nullptr, 0);
  } else {
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
      if (Clock::now() >= until) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  RemoveKeeper(pid);
}

// The keeper: a tiny shell per job that holds the read end of a pipe whose
// write end only this program holds. The job's child writes its group there
// before it executes anything; when the write end closes (the job is closed,
// or this program dies in any way, even by SIGKILL) the keeper kills the
// job's whole group, grandchildren included, which the death signal alone
// cannot reach. It is a fresh small program rather than a copy of this one,
// whose pages it would share copy-on-write for the job's whole life. Every
// signal it could be sent with our group is ignored, which a non-interactive
// shell keeps.
[[noreturn]] void ExecKeeper(const KeeperSetup& k) {
  int err_fd = k.err_fd;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || sig == SIGCHLD) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigaction(sig, &sa, nullptr);
  }
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (err_fd < 3) err_fd = fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
  int fd = k.read_fd;
  if (fd != 0 && dup2(fd, 0) < 0) {
    int msg[2] = {kStepDup, errno};
    ssize_t unused = write(err_fd, msg, sizeof msg);
    (void)unused;
    _exit(127);
  }
  if (fd == 0) fcntl(0, F_SETFD, 0);
  if (syscall(SYS_close_range, 1U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int i = 1; i < 65536; ++i) fcntl(i, F_SETFD, FD_CLOEXEC);
  }
  static const char kScript[] =
      "read -r g; read -r _; case $g in ''|*[!0-9]*) exit 0 ;; esac; kill -s KILL -- \"-$g\"";
  char sh[] = "/bin/sh";
  char name[] = "brindell-job";
  char dash_c[] = "-c";
  char* argv[] = {name, dash_c, const_cast<char*>(kScript), nullptr};
  char* envp[] = {nullptr};
  execve(sh, argv, envp);
  int msg[2] = {kStepExec, errno};
  ssize_t unused = write(err_fd, msg, sizeof msg);
  (void)unused;
  _exit(127);
}

}  // namespace brindell::platform::internal

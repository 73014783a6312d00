// The job keepers: one tiny forked copy of this program per job, which kills
// the job's group when the job closes or this program dies, and the registry
// of the live ones.
#include "platform/process_internal.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// The keeper: a tiny forked process per job that holds the read end of a
// pipe whose write end only this program holds. When that end closes (the job
// is closed, or this program dies in any way, even by SIGKILL) it kills the
// job's whole group, grandchildren included, which the death signal alone
// cannot reach.
[[noreturn]] void RunKeeper(int read_fd, pid_t pgid) {
  if (read_fd > 0) syscall(SYS_close_range, 0U, static_cast<unsigned>(read_fd - 1), 0U);
  syscall(SYS_close_range, static_cast<unsigned>(read_fd + 1), ~0U, 0U);
  prctl(PR_SET_NAME, "brindell-job", 0, 0, 0);
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  char c;
  while (true) {
    ssize_t n = read(read_fd, &c, 1);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  kill(-pgid, SIGKILL);
  _exit(0);
}

}  // namespace brindell::platform::internal

// The job keepers: one tiny process per job, a fresh image of this program
// that does nothing but kill the job's group when the job closes or this
// program dies, and the registry of the live ones.
#include "platform/process_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

extern char** environ;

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

// Where the keeper finds the read end of its pipe once it runs as its own program.
constexpr int kKeeperPipeFd = 3;

// Parses the group id a keeper was given; 0 when it is not a plain number
// above 1 (a kill of group 0 or 1 would hit our own group or every process).
pid_t ParseGroup(const char* text) {
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v <= 1 || v > INT_MAX) return 0;
  return static_cast<pid_t>(v);
}

// A keeper started as a fresh image of this program ("brindell-job" with
// kKeeperMarker and the group) goes to its work before anything of the program
// runs: this runs ahead of every constructor of the program's own code (only
// the shared libraries' set-up comes first) and never returns. Anything else
// passes through untouched.
__attribute__((constructor(101))) void KeeperImageEntry(int argc, char** argv, char** /*envp*/) {
  if (argc != 3 || argv == nullptr || argv[1] == nullptr || std::strcmp(argv[1], kKeeperMarker) != 0) return;
  pid_t pgid = ParseGroup(argv[2]);
  struct stat st;
  if (pgid == 0 || fstat(kKeeperPipeFd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    static const char kMsg[] = "brindell-job: started without a job to keep\n";
    ssize_t unused = write(2, kMsg, sizeof kMsg - 1);
    (void)unused;
    _exit(2);
  }
  RunKeeper(kKeeperPipeFd, pgid);
}

// Starts the keeper as a fresh image of this program by posix_spawn (which
// shares our memory until the exec rather than copying its page tables), with
// the pipe's read end as kKeeperPipeFd, /dev/null as its standard streams, no
// other descriptor and every signal blocked. -1 when that cannot be done.
pid_t SpawnKeeperImage(int read_fd, pid_t pgid) {
  UniqueFd moved;
  if (read_fd == kKeeperPipeFd) {
    // A dup2 onto itself would keep the close-on-exec flag.
    moved.reset(fcntl(read_fd, F_DUPFD_CLOEXEC, kKeeperPipeFd + 1));
    if (!moved) return -1;
    read_fd = moved.get();
  }
  char name[] = "brindell-job";
  char marker[sizeof kKeeperMarker];
  std::memcpy(marker, kKeeperMarker, sizeof kKeeperMarker);
  char group[24];
  std::snprintf(group, sizeof group, "%d", static_cast<int>(pgid));
  char* argv[] = {name, marker, group, nullptr};

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  sigset_t all;
  sigfillset(&all);
  bool ready = posix_spawn_file_actions_adddup2(&actions, read_fd, kKeeperPipeFd) == 0 &&
               posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0) == 0 &&
               posix_spawn_file_actions_adddup2(&actions, 0, 1) == 0 &&
               posix_spawn_file_actions_adddup2(&actions, 0, 2) == 0 &&
               posix_spawn_file_actions_addclosefrom_np(&actions, kKeeperPipeFd + 1) == 0 &&
               posix_spawnattr_setsigmask(&attr, &all) == 0 &&
               posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK) == 0;
  pid_t pid = -1;
  // The environment is ours, which the loader needs (LD_LIBRARY_PATH) to
  // start the image at all.
  if (ready && posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv, environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

pid_t StartKeeper(int read_fd, pid_t pgid) {
  pid_t pid = SpawnKeeperImage(read_fd, pgid);
  if (pid > 0) return pid;
  // Without a way to start our image (no /proc, say) the guard still has to
  // exist: a forked copy keeps the job instead, at the cost of its copied memory.
  pid = fork();
  if (pid == 0) RunKeeper(read_fd, pgid);
  return pid;
}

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

// The keeper: a tiny process per job that holds the read end of a pipe whose
// write end only this program holds. When that end closes (the job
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

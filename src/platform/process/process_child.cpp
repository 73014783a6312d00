// The spawned child between its start and exec. Only async-signal-safe calls
// are allowed here: the child shares the memory of a multi-threaded parent
// (or is a forked copy of one), so it may not allocate, lock or log;
// everything it needs was built before the start.
#include "platform/process/process_internal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brindell::platform::internal {

namespace {

[[noreturn]] void ChildFail(int err_fd, int step) {
  int msg[2] = {step, errno};
  ssize_t unused = write(err_fd, msg, sizeof msg);
  (void)unused;
  _exit(127);
}

void MarkCloexecFrom(int first) {
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = first; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Writes n and a newline to fd in one write (a pipe keeps it whole).
void WriteDecimalLine(int fd, long n) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  *--p = '\n';
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0 && p > buf);
  ssize_t r;
  do {
    r = write(fd, p, static_cast<std::size_t>(end - p));
  } while (r < 0 && errno == EINTR);
}

}  // namespace

void ResetSignalsForExec() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void RunChild(const ChildSetup& s) {
  int err_fd = s.err_fd;
  if (err_fd < 3) err_fd = fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
  if (s.detached) {
    if (setsid() < 0) ChildFail(err_fd, kStepSetup);
  } else {
    if (setpgid(0, 0) < 0) ChildFail(err_fd, kStepSetup);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) ChildFail(err_fd, kStepSetup);
    // The parent may have died before the death signal was armed.
    if (getppid() != s.parent_pid) _exit(127);
    // The keeper learns the group before anything of the job runs. A keeper
    // that is gone already leaves the job unguarded, as a keeper that could
    // not start does.
    if (s.keeper_fd >= 0) WriteDecimalLine(s.keeper_fd, getpid());
  }
  ResetSignalsForExec();
  if (s.umask >= 0) umask(static_cast<mode_t>(s.umask));

  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = s.fds[i];
    if (src[i] >= 0 && src[i] < 3) {
      src[i] = fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) ChildFail(err_fd, kStepDup);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0) {
      if (dup2(src[i], i) < 0) ChildFail(err_fd, kStepDup);
    } else {
      fcntl(i, F_SETFD, 0);  // an inherited stream must survive the exec
    }
  }
  if (s.err_to_out && dup2(1, 2) < 0) ChildFail(err_fd, kStepDup);
  if (s.dir != nullptr && chdir(s.dir) < 0) ChildFail(err_fd, kStepChdir);
  MarkCloexecFrom(3);
  execve(s.exe, s.argv, s.envp);
  ChildFail(err_fd, kStepExec);
}

}  // namespace brindell::platform::internal

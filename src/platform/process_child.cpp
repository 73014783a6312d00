// The forked child between fork and exec. Only async-signal-safe calls are
// allowed here: the parent is multi-threaded, so the child may not allocate,
// lock or log; everything it needs was built before the fork.
#include "platform/process_internal.h"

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
  int go_fd = s.go_fd;
  if (go_fd >= 0 && go_fd < 3) go_fd = fcntl(go_fd, F_DUPFD_CLOEXEC, 3);
  if (s.detached) {
    if (setsid() < 0) ChildFail(err_fd, kStepSetup);
  } else {
    if (setpgid(0, 0) < 0) ChildFail(err_fd, kStepSetup);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) ChildFail(err_fd, kStepSetup);
    // The parent may have died before the death signal was armed.
    if (getppid() != s.parent_pid) _exit(127);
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
  if (go_fd >= 0) {
    char c;
    ssize_t n;
    do {
      n = read(go_fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) _exit(127);  // the parent died before the job was guarded
  }
  execve(s.exe, s.argv, s.envp);
  ChildFail(err_fd, kStepExec);
}

}  // namespace brindell::platform::internal

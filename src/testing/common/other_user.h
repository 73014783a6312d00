// Test helper for the peer checks of private sockets: runs a piece of code in
// a child process whose effective uid is nobody's (65534), so that what it
// connects presents another user. Only root can make such a child.
#pragma once

#include <sys/fsuid.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

namespace brindell::testkit {

inline constexpr uid_t kNobodyUid = 65534;

// True iff this process can start a child of another uid.
inline bool CanRunAsAnotherUser() { return ::geteuid() == 0; }

// Forks, switches the child to euid 65534 and runs fn there; the child exits
// with what fn returns. The file-system uid stays root's, so the child still
// reaches a socket made private to this user: only the peer check can refuse
// it. Returns the child's pid (-1 when fork fails) for WaitChild. fn runs in
// a forked copy of a threaded process: system calls only.
inline pid_t StartAsAnotherUser(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(kNobodyUid, kNobodyUid, 0) != 0 || ::setresuid(kNobodyUid, kNobodyUid, 0) != 0) ::_exit(120);
    ::setfsuid(0);
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != 0) ::_exit(121);
    ::_exit(fn());
  }
  return pid;
}

// The exit status of the child pid, nullopt when it did not exit normally.
inline std::optional<int> WaitChild(pid_t pid) {
  if (pid < 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace brindell::testkit

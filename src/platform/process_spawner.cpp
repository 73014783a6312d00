// The spawner: the one thread that forks every child (and its keeper) and
// reaps the children whose handles went away first.
#include "platform/process_internal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace brindell::platform::internal {

std::atomic<bool> g_spawner_gone{false};

namespace {

// The start error for a step the child reported, with its errno.
base::Error StepError(int step, int err, const StartOptions& o) {
  switch (step) {
    case kStepChdir:
      return base::ErrnoError(fmt::format("chdir {}", o.dir.string()), err);
    case kStepDup:
      return base::ErrnoError(fmt::format("fork/exec {}: set up standard streams", o.executable.string()), err);
    case kStepSetup:
      return base::ErrnoError(fmt::format("fork/exec {}: set up process group", o.executable.string()), err);
    default:
      return base::ErrnoError(fmt::format("fork/exec {}", o.executable.string()), err);
  }
}

}  // namespace

Spawner& Spawner::Get() {
  static Spawner spawner;
  return spawner;
}

Spawner::Spawner() : thread_([this](std::stop_token st) { Loop(st); }) {}

Spawner::~Spawner() {
  g_spawner_gone = true;
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Spawner::Adopt(pid_t pid) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      waitpid(pid, nullptr, WNOHANG);
      return;
    }
    orphans_.push_back(pid);
  }
  cv_.notify_one();
}

void Spawner::Loop(std::stop_token st) {
  // The go byte may meet a child that already failed; EPIPE is enough then.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  std::unique_lock lock(mu_);
  while (true) {
    if (orphans_.empty()) {
      cv_.wait(lock, st, [&] { return !tasks_.empty() || !orphans_.empty(); });
    } else {
      cv_.wait_for(lock, st, std::chrono::seconds(1), [&] { return !tasks_.empty(); });
    }
    if (st.stop_requested()) break;
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
    std::erase_if(orphans_, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
  }
  stopped_ = true;
  tasks_.clear();  // their callers see a broken promise
  std::erase_if(orphans_, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

base::Result<Spawned> ForkExec(const StartOptions& o, ChildSetup setup) {
  int ep[2];
  if (pipe2(ep, O_CLOEXEC) < 0) return base::Err(base::ErrnoError("pipe", errno));
  UniqueFd err_read(ep[0]);
  UniqueFd err_write(ep[1]);
  setup.err_fd = err_write.get();
  setup.parent_pid = getpid();
  // A job child runs nothing of its own before its keeper exists, so there is
  // no moment in which it could start grandchildren that our death would miss.
  UniqueFd go_read, go_write;
  if (!setup.detached) {
    int gp[2];
    if (pipe2(gp, O_CLOEXEC) < 0) return base::Err(base::ErrnoError("pipe", errno));
    go_read.reset(gp[0]);
    go_write.reset(gp[1]);
    setup.go_fd = go_read.get();
  }

  pid_t pid = fork();
  if (pid < 0) return base::Err(base::ErrnoError(fmt::format("fork/exec {}", o.executable.string()), errno));
  if (pid == 0) RunChild(setup);
  err_write.reset();
  go_read.reset();

  Spawned out;
  out.pid = pid;
  if (!setup.detached) {
    setpgid(pid, pid);  // also done by the child; whoever is first wins
    int kp[2];
    if (pipe2(kp, O_CLOEXEC) == 0) {
      pid_t keeper = fork();
      if (keeper == 0) RunKeeper(kp[0], pid);
      close(kp[0]);
      if (keeper > 0) {
        AddKeeper(keeper);
        out.keeper_pid = keeper;
        out.keeper_fd.reset(kp[1]);
        out.keeper_pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, keeper, 0)));
      } else {
        close(kp[1]);
      }
    }
    char go = 'g';
    ssize_t unused = write(go_write.get(), &go, 1);
    (void)unused;
    go_write.reset();
  }

  int msg[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof msg) {
    ssize_t n = read(err_read.get(), reinterpret_cast<char*>(msg) + got, sizeof msg - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > 0) {
    // The keeper goes with the failed child.
    out.keeper_fd.reset();
    if (out.keeper_pid > 0) {
      waitpid(out.keeper_pid, nullptr, 0);
      RemoveKeeper(out.keeper_pid);
    }
    waitpid(pid, nullptr, 0);
    return base::Err(StepError(msg[0], msg[1], o));
  }
  out.pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  return out;
}

}  // namespace brindell::platform::internal

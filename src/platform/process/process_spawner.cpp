// The spawner: the one thread that starts every child (and its keeper) and
// reaps the children whose handles went away first.
#include "platform/process/process_internal.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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
  // A child that names its group to a keeper gone already must meet EPIPE,
  // not die of SIGPIPE: children start with this thread's mask.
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

namespace {

// Runs fn(arg) in a child that shares our memory until it executes a program
// or exits, as posix_spawn does: no copy of our page tables and no
// copy-on-write faults in this program afterwards, which in a large,
// multi-threaded program cost far more than the exec. Only the calling
// thread waits meanwhile; every signal is blocked around it so that none of
// our handlers can run in the child. Under a sanitizer, whose runtime
// intercepts the libc calls the child makes and keeps its state in the
// memory it would share, the child is a forked copy instead.
pid_t CloneChild(int (*fn)(void*), void* arg) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRINDELL_SPAWN_BY_FORK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BRINDELL_SPAWN_BY_FORK 1
#endif
#endif
#ifdef BRINDELL_SPAWN_BY_FORK
  pid_t pid = fork();
  if (pid == 0) _exit(fn(arg));
  return pid;
#else
  constexpr std::size_t kStack = 256 * 1024;
  void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = clone(fn, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  munmap(stack, kStack);
  errno = err;
  return pid;
#endif
}

int ChildMain(void* arg) { RunChild(*static_cast<const ChildSetup*>(arg)); }

int KeeperMain(void* arg) { ExecKeeper(*static_cast<const KeeperSetup*>(arg)); }

// Reads the step and errno a child reports before its exec; 0 when the
// program runs (the pipe closed on exec without a word).
std::pair<int, int> ReadChildReport(int fd) {
  int msg[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof msg) {
    ssize_t n = read(fd, reinterpret_cast<char*>(msg) + got, sizeof msg - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return {0, 0};
  return {msg[0] == 0 ? kStepExec : msg[0], msg[1]};
}

// Starts the keeper of a job that is about to start; fills out's keeper
// fields and returns the write end the child announces its group on, or an
// empty fd where no keeper could start (the job then runs unguarded, as
// before a keeper existed).
UniqueFd StartKeeper(Spawned& out) {
  int kp[2];
  if (pipe2(kp, O_CLOEXEC) < 0) return {};
  UniqueFd read_end(kp[0]);
  UniqueFd write_end(kp[1]);
  int ep[2];
  if (pipe2(ep, O_CLOEXEC) < 0) return {};
  UniqueFd err_read(ep[0]);
  UniqueFd err_write(ep[1]);
  KeeperSetup k;
  k.read_fd = read_end.get();
  k.err_fd = err_write.get();
  pid_t keeper = CloneChild(KeeperMain, &k);
  if (keeper < 0) return {};
  err_write.reset();
  read_end.reset();
  if (ReadChildReport(err_read.get()).first != 0) {
    waitpid(keeper, nullptr, 0);
    return {};
  }
  AddKeeper(keeper);
  out.keeper_pid = keeper;
  out.keeper_pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, keeper, 0)));
  return write_end;
}

}  // namespace

base::Result<Spawned> ForkExec(const StartOptions& o, ChildSetup setup) {
  int ep[2];
  if (pipe2(ep, O_CLOEXEC) < 0) return base::Err(base::ErrnoError("pipe", errno));
  UniqueFd err_read(ep[0]);
  UniqueFd err_write(ep[1]);
  setup.err_fd = err_write.get();
  setup.parent_pid = getpid();

  Spawned out;
  // A job's keeper exists before its child, and the child names its group to
  // the keeper before it executes anything, so there is no moment in which it
  // could start grandchildren that our death would miss.
  UniqueFd keeper_write;
  if (!setup.detached && !o.contained) keeper_write = StartKeeper(out);
  setup.keeper_fd = keeper_write.get();

  pid_t pid = CloneChild(ChildMain, &setup);
  if (pid < 0) {
    const int err = errno;
    keeper_write.reset();
    if (out.keeper_pid > 0) ReapKeeper(out.keeper_pid, out.keeper_pidfd);
    return base::Err(base::ErrnoError(fmt::format("fork/exec {}", o.executable.string()), err));
  }
  err_write.reset();
  out.pid = pid;
  if (!setup.detached) setpgid(pid, pid);  // also done by the child; whoever is first wins
  out.keeper_fd = std::move(keeper_write);

  auto [step, err] = ReadChildReport(err_read.get());
  if (step != 0) {
    // The keeper goes with the failed child.
    out.keeper_fd.reset();
    if (out.keeper_pid > 0) ReapKeeper(out.keeper_pid, out.keeper_pidfd);
    waitpid(pid, nullptr, 0);
    return base::Err(StepError(step, err, o));
  }
  out.pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  return out;
}

}  // namespace brindell::platform::internal

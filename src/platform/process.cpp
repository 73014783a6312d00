/*
 * Starts child processes, follows their output and end, and takes a job's whole process group down
 * with its handle or with this program. StartProcess builds everything the child needs and has
 * ForkExec run on the Spawner's thread; the child reports a failed start through a pipe that a
 * successful exec closes. A job child also gets a keeper process and waits for a byte before its
 * exec. Afterwards the Process handle polls, signals and reaps under its State's mutex, while
 * ReaderLoop feeds output sinks on a thread of its own.
 */
#include "platform/process.h"

#include "base/text.h"
#include "platform/process_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

extern char** environ;

namespace brindell::platform {

namespace {

using Clock = std::chrono::steady_clock;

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

// ---- the spawner thread ----

// Set once the spawner is destroyed at exit; handles that outlive it (held by
// other static objects) must not touch it then. Trivially destructible on purpose.
std::atomic<bool> g_spawner_gone{false};

// Runs every fork on one thread that lives as long as the program: the death
// signal of a job child follows the thread that forked it, so a short-lived
// caller thread would take its children with it. It also reaps children whose
// handles went away before they ended.
class Spawner {
 public:
  // The thread starts with the first call. As a static object the spawner is destroyed at exit, so
  // callers look at g_spawner_gone before they come here.
  static Spawner& Get() {
    static Spawner spawner;
    return spawner;
  }

  // Runs fn on the spawner thread and returns its result.
  template <typename R>
  base::Result<R> Run(std::function<base::Result<R>()> fn) {
    // Owned by the queue: a task dropped at shutdown breaks its promise.
    auto task = std::make_shared<std::packaged_task<base::Result<R>()>>(std::move(fn));
    auto future = task->get_future();
    {
      std::lock_guard lock(mu_);
      // Tested under the same lock in which Loop sets it, so no task can slip into the queue after
      // Loop has cleared it for the last time.
      if (stopped_) return base::Err("process spawner has stopped");
      // std::function needs a copyable callable and a packaged_task can only be moved, hence the
      // shared pointer.
      tasks_.emplace_back([task] { (*task)(); });
    }
    cv_.notify_one();
    try {
      // The caller blocks here until the task has run, which lets a task refer to the caller's
      // locals. A task must not call Run itself: it would wait for its own thread.
      return future.get();
    } catch (const std::future_error&) {
      return base::Err("process spawner has stopped");
    }
  }

  // Reaps pid in the background once it ends.
  void Adopt(pid_t pid) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        // No thread is left to look again, so this is a single attempt; a child still running
        // stays unreaped by us.
        waitpid(pid, nullptr, WNOHANG);
        return;
      }
      orphans_.push_back(pid);
    }
    cv_.notify_one();
  }

 private:
  Spawner() : thread_([this](std::stop_token st) { Loop(st); }) {}
  ~Spawner() {
    // Set before the thread is stopped, so that handles closed from here on do not try to hand
    // over their children.
    g_spawner_gone = true;
    thread_.request_stop();
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Loop(std::stop_token st) {
    // The go byte may meet a child that already failed; EPIPE is enough then.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    std::unique_lock lock(mu_);
    while (true) {
      // Nothing wakes the thread when an orphan ends, so while there are orphans it looks once a
      // second. Without them it sleeps until there is work or a stop request.
      if (orphans_.empty()) {
        cv_.wait(lock, st, [&] { return !tasks_.empty() || !orphans_.empty(); });
      } else {
        cv_.wait_for(lock, st, std::chrono::seconds(1), [&] { return !tasks_.empty(); });
      }
      // A stop comes before queued work: tasks not yet begun are dropped below, not run.
      if (st.stop_requested()) break;
      while (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // Run and Adopt need the mutex to queue their work, and a task may take as long as a fork
        // and exec, so the lock is not held across it.
        lock.unlock();
        task();
        lock.lock();
      }
      // waitpid gives 0 while the child runs. Its pid means it was reaped now, and -1 that it is
      // no longer ours to wait for; both take it off the list.
      std::erase_if(orphans_, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
    }
    stopped_ = true;
    tasks_.clear();  // their callers see a broken promise
    std::erase_if(orphans_, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
  }

  std::mutex mu_;  // guards tasks_, orphans_, stopped_
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<pid_t> orphans_;
  bool stopped_ = false;
  // Declared last, so the mutex, the queue and the flag exist before Loop starts to use them.
  std::jthread thread_;
};

// ---- the forked child (async-signal-safe code only) ----

enum ChildStep : int { kStepSetup = 1, kStepDup, kStepChdir, kStepExec };

// The pointers borrow from locals of StartProcess, which waits until ForkExec has returned. The
// child reads them from its own copy of the memory.
struct ChildSetup {
  const char* exe = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: keep ours
  int fds[3] = {-1, -1, -1};  // -1: inherit
  bool err_to_out = false;
  bool detached = false;
  pid_t parent_pid = 0;
  int err_fd = -1;
  int go_fd = -1;  // job children wait here until their keeper exists
};

[[noreturn]] void ChildFail(int err_fd, int step) {
  // errno is saved before write can change it. The message is far below the size up to which pipe
  // writes are atomic, so it arrives whole.
  int msg[2] = {step, errno};
  ssize_t unused = write(err_fd, msg, sizeof msg);
  (void)unused;
  // _exit skips exit handlers and stdio flushing, which belong to the parent and would otherwise
  // happen twice.
  _exit(127);
}

void MarkCloexecFrom(int first) {
  // Marks the descriptors instead of closing them, because the error pipe and the go pipe are
  // still needed until the exec. The loop below serves kernels without this call.
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = first; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void RunChild(const ChildSetup& s) {
  int err_fd = s.err_fd;
  // Descriptors 0 to 2 are about to be replaced by the standard streams, so a pipe that landed
  // there, as can happen when we run with stdin closed, is first moved to 3 or above.
  if (err_fd < 3) err_fd = fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
  int go_fd = s.go_fd;
  if (go_fd >= 0 && go_fd < 3) go_fd = fcntl(go_fd, F_DUPFD_CLOEXEC, 3);
  if (s.detached) {
    // A detached child leads a new session, away from our terminal, and gets no death signal, so
    // it may outlive us.
    if (setsid() < 0) ChildFail(err_fd, kStepSetup);
  } else {
    // The child's pid becomes its group's id, which is what lets CloseJob and the keeper kill the
    // group by the negated pid.
    if (setpgid(0, 0) < 0) ChildFail(err_fd, kStepSetup);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) ChildFail(err_fd, kStepSetup);
    // The parent may have died before the death signal was armed.
    if (getppid() != s.parent_pid) _exit(127);
  }
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    // An exec resets caught signals by itself but keeps ignored ones ignored, so without this a
    // SIGPIPE ignored here would stay ignored in the child.
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  // The child inherits the signal mask of the spawner thread, which blocks SIGPIPE, and the mask
  // would survive the exec.
  sigprocmask(SIG_SETMASK, &none, nullptr);

  int src[3];
  // All sources are moved out of 0 to 2 before any target is written. If stdout's source were 0,
  // putting stdin in place first would overwrite it.
  for (int i = 0; i < 3; ++i) {
    src[i] = s.fds[i];
    if (src[i] >= 0 && src[i] < 3) {
      src[i] = fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) ChildFail(err_fd, kStepDup);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0) {
      // The copy made by dup2 has no close-on-exec flag, so it survives the exec. Source and
      // target differ here since the sources are all 3 or above; on equal numbers dup2 would
      // change nothing and leave the flag set.
      if (dup2(src[i], i) < 0) ChildFail(err_fd, kStepDup);
    } else {
      fcntl(i, F_SETFD, 0);  // an inherited stream must survive the exec
    }
  }
  // Has to follow the loop, so that stderr joins the final stdout and not the one we had.
  if (s.err_to_out && dup2(1, 2) < 0) ChildFail(err_fd, kStepDup);
  // The parent has already opened the redirect files, so a relative path among them is resolved
  // against our folder, not this one.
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
  // No PATH search takes place. On success the error pipe closes with the exec, and the parent
  // reads that end of file as a good start.
  execve(s.exe, s.argv, s.envp);
  ChildFail(err_fd, kStepExec);
}

// The keeper: a tiny forked process per job that holds the read end of a
// pipe whose write end only this program holds. When that end closes (the job
// is closed, or this program dies in any way, even by SIGKILL) it kills the
// job's whole group, grandchildren included, which the death signal alone
// cannot reach.
[[noreturn]] void RunKeeper(int read_fd, pid_t pgid) {
  // Closes everything but read_fd, above all the keeper's inherited copy of the pipe's write end:
  // while it held that itself, the read below would never see the end. With read_fd at 0 there is
  // nothing beneath it, and 0 - 1 would wrap round.
  if (read_fd > 0) syscall(SYS_close_range, 0U, static_cast<unsigned>(read_fd - 1), 0U);
  syscall(SYS_close_range, static_cast<unsigned>(read_fd + 1), ~0U, 0U);
  prctl(PR_SET_NAME, "brindell-job", 0, 0, 0);
  sigset_t all;
  sigfillset(&all);
  // The keeper stays in our process group, so a Ctrl-C at the terminal reaches it too. With
  // signals blocked it outlasts that and can still do its work.
  sigprocmask(SIG_BLOCK, &all, nullptr);
  char c;
  while (true) {
    ssize_t n = read(read_fd, &c, 1);
    // Bytes carry no meaning here; the end of the pipe or a read error is what ends the wait.
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  kill(-pgid, SIGKILL);
  _exit(0);
}

std::string StepError(int step, int err, const StartOptions& o) {
  switch (step) {
    case kStepChdir:
      return base::ErrnoError(fmt::format("chdir {}", o.dir.string()), err).message();
    case kStepDup:
      return base::ErrnoError(fmt::format("fork/exec {}: set up standard streams", o.executable.string()), err)
          .message();
    case kStepSetup:
      return base::ErrnoError(fmt::format("fork/exec {}: set up process group", o.executable.string()), err)
          .message();
    default:
      return base::ErrnoError(fmt::format("fork/exec {}", o.executable.string()), err).message();
  }
}

// For an ended child si_status holds the exit code if it exited by itself, and the signal's number
// if it was killed, with or without a core dump.
ExitStatus FromSiginfo(const siginfo_t& si) {
  ExitStatus st;
  if (si.si_code == CLD_EXITED) {
    st.code = si.si_status;
  } else {
    st.signal = si.si_status;
  }
  return st;
}

// An empty fd marks a stream that is finished; ReaderLoop then leaves it out of its polls.
struct OutputStream {
  UniqueFd fd;
  std::function<void(std::string_view)> sink;
  std::function<void()> finish;
};

}  // namespace

bool internal::IsJobKeeper(pid_t pid) {
  std::lock_guard lock(Keepers().mu);
  return Keepers().pids.count(pid) != 0;
}

// ---- small types ----

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

// A line that lies wholly within one call is passed on without a copy; one spread over calls is
// gathered in partial_. For example "ab\r" followed by "\ncd" reports "ab" and keeps "cd". The
// view given to on_line_ is valid just for that call.
void LineSplitter::Write(std::string_view bytes) {
  std::size_t start = 0;
  while (true) {
    std::size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) break;
    std::string_view piece = bytes.substr(start, nl - start);
    if (partial_.empty()) {
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      on_line_(piece);
    } else {
      partial_.append(piece);
      if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
      on_line_(partial_);
      partial_.clear();
    }
    start = nl + 1;
  }
  // A carriage return at the end is kept as it is, since the newline that makes it part of a line
  // ending may come with the next call.
  partial_.append(bytes.substr(start));
}

// Reports a last line that had no newline. Input ending in a newline leaves nothing here, so no
// extra empty line appears, and a second call does nothing.
void LineSplitter::Finish() {
  if (partial_.empty()) return;
  std::string last;
  last.swap(partial_);
  if (!last.empty() && last.back() == '\r') last.pop_back();
  on_line_(last);
}

// Returns an empty optional at the end of the stream, and an empty string for an empty line. Lines
// already buffered are handed out before the context is checked, so a cancelled context stops the
// call just when it would have to read more.
base::Result<std::optional<std::string>> LineReader::ReadLine(const base::Context& ctx) {
  while (true) {
    std::size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (eof_ || !fd_) {
      if (buffer_.empty()) return std::optional<std::string>();
      std::string line;
      line.swap(buffer_);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
    pollfd p{fd_.get(), POLLIN, 0};
    // The context cannot interrupt this poll, so the short timeout is what bounds how late a
    // cancellation is noticed, at about 50 ms.
    int r = poll(&p, 1, 50);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Err(base::ErrnoError("poll", errno));
    }
    if (r == 0) continue;
    char buf[16384];
    ssize_t n = read(fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Err(base::ErrnoError("read", errno));
    }
    if (n == 0) {
      // Not yet the result: the next round hands out what is left in the buffer as a last line,
      // and the call after that reports the end.
      eof_ = true;
    } else {
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
}

Stdio Stdio::Null() { return Stdio(); }

Stdio Stdio::Inherit() {
  Stdio s;
  s.kind_ = Kind::kInherit;
  return s;
}

// Just records the choice. The file is opened by PrepareStream when the process is started, and
// errors surface there.
Stdio Stdio::File(std::filesystem::path path, bool append) {
  Stdio s;
  s.kind_ = Kind::kFile;
  s.path_ = std::move(path);
  s.append_ = append;
  return s;
}

Stdio Stdio::Pipe() {
  Stdio s;
  s.kind_ = Kind::kPipe;
  return s;
}

Stdio Stdio::Writer(std::function<void(std::string_view)> sink) {
  Stdio s;
  s.kind_ = Kind::kWriter;
  s.sink_ = std::move(sink);
  return s;
}

Stdio Stdio::Lines(std::function<void(std::string_view)> on_line) {
  // Shared because two callbacks, and any copies of them, must work on the same partial line:
  // finish_ flushes what sink_ left over.
  auto splitter = std::make_shared<LineSplitter>(std::move(on_line));
  Stdio s;
  s.kind_ = Kind::kWriter;
  s.sink_ = [splitter](std::string_view bytes) { splitter->Write(bytes); };
  s.finish_ = [splitter] { splitter->Finish(); };
  return s;
}

Stdio Stdio::SameAsStdout() {
  Stdio s;
  s.kind_ = Kind::kSameAsStdout;
  return s;
}

// Code 3 gives "exit status 3" and SIGKILL gives "signal: killed", the system's description with
// its first letter lowered. A signal without a description is given by number.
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
  // Can be set while reaped is still false: a job child's end is seen first and collected later.
  std::optional<ExitStatus> exit;
  // Once true, the pid may belong to a stranger, so nothing may be signalled through it any more.
  bool reaped = false;
  bool job_closed = false;
  UniqueFd pidfd;
  UniqueFd keeper_fd;  // closing it makes the keeper kill the group
  pid_t keeper_pid = -1;
  UniqueFd stdin_pipe, stdout_pipe, stderr_pipe;

  std::mutex output_mu;  // guards output_done
  std::condition_variable output_cv;
  // Starts as true so that Wait has nothing to drain when no reader thread exists.
  bool output_done = true;
  std::jthread reader;
};

Process::Process() : state_(std::make_unique<State>()) {}

// The order matters. Killing the group closes the pipes its members held, which lets the reader
// reach the end; the join must come before State goes, since the reader holds pointers into it. A
// detached child keeps running and is passed to the spawner for reaping.
Process::~Process() {
  CloseJob();
  if (state_->reader.joinable()) {
    state_->reader.request_stop();
    state_->reader.join();
  }
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) {
    PollExitLocked();
    // Reached by detached children still running and by job children whose kill has not taken
    // effect yet.
    if (!state_->reaped && !g_spawner_gone) Spawner::Get().Adopt(pid_);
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
  // Answers from the stored status when there is nothing left to reap. A job child seen to have
  // ended is asked about again just once its job is closed, this time to collect it.
  if (s.reaped || (s.exit && !(detached_ || s.job_closed))) return s.exit;
  siginfo_t si;
  // If the child is still running, waitid succeeds under WNOHANG without naming a pid, so si_pid
  // must start as zero for the test below.
  std::memset(&si, 0, sizeof si);
  int flags = WEXITED | WNOHANG;
  bool keep = !(detached_ || s.job_closed);
  if (keep) flags |= WNOWAIT;
  int r = waitid(P_PID, static_cast<id_t>(pid_), &si, flags);
  if (r < 0) {
    if (errno == ECHILD) {
      // Someone else reaped it: treat it as gone.
      s.reaped = true;
      // The real status cannot be recovered any more, so a default one stands in unless it was
      // already seen.
      if (!s.exit) s.exit = ExitStatus{};
    }
    return s.exit;
  }
  if (si.si_pid == 0) return std::nullopt;
  s.exit = FromSiginfo(si);
  if (!keep) s.reaped = true;
  return s.exit;
}

std::optional<ExitStatus> Process::TryWait() {
  std::lock_guard lock(state_->mu);
  return PollExitLocked();
}

// Sleeps until either the child ends or the context is done, whichever comes first, using the
// pidfd for one and an eventfd for the other. A cancelled wait leaves the child running.
base::Result<ExitStatus> Process::Wait(const base::Context& ctx) {
  State& s = *state_;
  ExitStatus status;
  // Shared with the callback, so the descriptor stays open for as long as the callback may still
  // write to it.
  auto wake = std::make_shared<UniqueFd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::uint64_t cb = ctx.OnDone([wake] {
    std::uint64_t one = 1;
    ssize_t unused = write(wake->get(), &one, sizeof one);
    (void)unused;
  });
  // A destructor covers each way out of the function, including the early returns.
  struct Unregister {
    const base::Context& ctx;
    std::uint64_t id;
    ~Unregister() {
      if (id != 0) ctx.RemoveCallback(id);
    }
  } unregister{ctx, cb};

  while (true) {
    {
      std::lock_guard lock(s.mu);
      // Asked before the context, so a child that has already ended is reported even if the
      // context is done as well.
      if (auto st = PollExitLocked()) {
        status = *st;
        break;
      }
    }
    if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
    pollfd fds[2];
    int n = 0;
    if (*wake) fds[n++] = {wake->get(), POLLIN, 0};
    if (s.pidfd) fds[n++] = {s.pidfd.get(), POLLIN, 0};
    // Without a pidfd the exit is only noticed by looking again.
    int timeout = s.pidfd && *wake ? -1 : 50;
    if (poll(fds, static_cast<nfds_t>(n), timeout) < 0 && errno != EINTR) {
      return base::Err(base::ErrnoError("poll", errno));
    }
  }

  // The child's end does not mean its output has been delivered: the reader may lag behind, or a
  // grandchild may hold the pipe open. Waiting is limited in time, and running out of it does not
  // change the result.
  auto drain_until = Clock::now() + kOutputDrainTimeout;
  std::unique_lock lock(s.output_mu);
  while (!s.output_done && Clock::now() < drain_until && !ctx.Done()) {
    // Short waits, because the end of the context does not signal this condition variable.
    s.output_cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  return status;
}

// Reaches the child alone, not its group; CloseJob is what ends grandchildren. The lock keeps the
// child from being reaped through this handle between the check and the kill. A job child that has
// ended but is unreaped still accepts the signal, so success does not prove it was running.
base::Status Process::Signal(int sig) {
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return base::Err("process already finished");
  if (kill(pid_, sig) < 0) return base::Err(base::ErrnoError(fmt::format("signal pid {}", pid_), errno));
  return {};
}

base::Status Process::Kill() { return Signal(SIGKILL); }

// Ends the job for good: kills the group, dismisses the keeper, then reaps the child if it is
// already gone. Later calls and calls on detached children do nothing. The mutex is held
// throughout, so other calls on the handle may wait for up to about two seconds.
void Process::CloseJob() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (detached_ || s.job_closed) return;
  // Allows PollExitLocked to collect the child; until now it was just observed.
  s.job_closed = true;
  if (!s.reaped) kill(-pid_, SIGKILL);
  // The keeper sees the end of its pipe, kills the group once more and exits. It is waited for
  // before the child is reaped, so the group's id cannot have passed to another process by then.
  s.keeper_fd.reset();
  if (s.keeper_pid > 0) {
    auto until = Clock::now() + std::chrono::seconds(2);
    while (waitpid(s.keeper_pid, nullptr, WNOHANG) == 0) {
      if (Clock::now() >= until) {
        kill(s.keeper_pid, SIGKILL);
        waitpid(s.keeper_pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    {
      std::lock_guard keepers_lock(Keepers().mu);
      // Taken off the list after it has been reaped, so a sweep never meets a live keeper it does
      // not know.
      Keepers().pids.erase(s.keeper_pid);
    }
    s.keeper_pid = -1;
  }
  // Looks once without blocking. If the child has not finished dying, a later call or the
  // destructor collects it.
  PollExitLocked();
}

// Hands the descriptor to the caller. Closing it is how the child gets to the end of its input, as
// our copy of the other end was closed after the start.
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

namespace {

// The kernel takes these as C strings, so "a\0b" would silently reach the child as "a".
base::Status CheckNoNul(const std::string& s, std::string_view what) {
  if (s.find('\0') != std::string::npos) return base::Err("{} contains a NUL byte", what);
  return {};
}

struct PreparedStream {
  UniqueFd child_end;   // given to the child as 0, 1 or 2
  UniqueFd parent_end;  // kept by us (pipes and writers)
};

base::Result<PreparedStream> PrepareStream(const Stdio& stdio, bool input) {
  PreparedStream p;
  switch (stdio.kind()) {
    case Stdio::Kind::kInherit:
    case Stdio::Kind::kSameAsStdout:
      // Both ends stay empty. RunChild reads the -1 as "inherit" and, for a stderr that follows
      // stdout, copies stream 1 over it afterwards.
      return p;
    case Stdio::Kind::kNull:
      // Opened for reading and writing, as the same case serves stdin and the two outputs.
      p.child_end.reset(open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!p.child_end) return base::Err(base::ErrnoError("open /dev/null", errno));
      return p;
    case Stdio::Kind::kFile: {
      int flags = input ? O_RDONLY : (O_WRONLY | O_CREAT | (stdio.append() ? O_APPEND : O_TRUNC));
      p.child_end.reset(open(stdio.path().c_str(), flags | O_CLOEXEC, 0644));
      if (!p.child_end) return base::Err(base::ErrnoError(fmt::format("open {}", stdio.path().string()), errno));
      return p;
    }
    case Stdio::Kind::kPipe:
    case Stdio::Kind::kWriter: {
      int fds[2];
      // Close-on-exec from the very start, so a child started at the same moment from another
      // thread cannot keep an end open and hold back the end of file.
      if (pipe2(fds, O_CLOEXEC) < 0) return base::Err(base::ErrnoError("pipe", errno));
      if (input) {
        p.child_end.reset(fds[0]);
        p.parent_end.reset(fds[1]);
      } else {
        p.child_end.reset(fds[1]);
        p.parent_end.reset(fds[0]);
      }
      return p;
    }
  }
  return p;
}

struct Spawned {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd keeper_fd;
  pid_t keeper_pid = -1;
};

// Runs on the spawner thread.
base::Result<Spawned> ForkExec(const StartOptions& o, ChildSetup setup) {
  // The error pipe answers whether the exec worked: end of file means yes, and a message of two
  // ints names the failed step and its errno.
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
  // The read below waits for the last write end to close, so ours has to go first.
  err_write.reset();
  go_read.reset();

  Spawned out;
  out.pid = pid;
  if (!setup.detached) {
    setpgid(pid, pid);  // also done by the child; whoever is first wins
    int kp[2];
    // If the pipe or the keeper cannot be made, the child still starts. It then relies on its
    // death signal and on the group kill in CloseJob.
    if (pipe2(kp, O_CLOEXEC) == 0) {
      pid_t keeper = fork();
      if (keeper == 0) RunKeeper(kp[0], pid);
      close(kp[0]);
      if (keeper > 0) {
        std::lock_guard lock(Keepers().mu);
        Keepers().pids.insert(keeper);
        out.keeper_pid = keeper;
        out.keeper_fd.reset(kp[1]);
      } else {
        close(kp[1]);
      }
    }
    char go = 'g';
    // Releases the child from its wait before the exec; what the byte is does not matter, just
    // that one arrives.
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
      std::lock_guard lock(Keepers().mu);
      Keepers().pids.erase(out.keeper_pid);
    }
    waitpid(pid, nullptr, 0);
    return base::Err(base::Error(StepError(msg[0], msg[1], o)));
  }
  // Our unreaped child still owns this pid, so the descriptor cannot name another process. On
  // kernels without the call it stays empty, and Wait looks again every 50 ms instead.
  out.pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  return out;
}

void ReaderLoop(std::stop_token st, std::vector<OutputStream> streams, std::mutex* mu, std::condition_variable* cv,
                bool* done) {
  std::vector<char> buf(65536);
  // The sinks and finishers are the caller's code; an exception leaving this thread would end the
  // whole program, so theirs are dropped.
  auto finish = [](OutputStream& s) {
    s.fd.reset();
    if (s.finish) {
      try {
        s.finish();
      } catch (...) {
      }
    }
  };
  // Once asked to stop, what is still coming gets the drain time: a child that
  // never stops writing (a detached one, or a grandchild that left the group
  // with the pipe) must not keep the handle's owner waiting for ever.
  std::optional<Clock::time_point> stop_deadline;
  while (true) {
    if (st.stop_requested()) {
      if (!stop_deadline) stop_deadline = Clock::now() + Process::kOutputDrainTimeout;
      if (Clock::now() >= *stop_deadline) break;
    }
    std::vector<pollfd> fds;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (streams[i].fd) {
        fds.push_back({streams[i].fd.get(), POLLIN, 0});
        // fds has just the open streams, so its positions differ from those in streams: with the
        // first finished, fds[0] belongs to streams[1].
        index.push_back(i);
      }
    }
    if (fds.empty()) break;
    // The stop token cannot wake the poll, so the timeout bounds how long a request goes unseen.
    int r = poll(fds.data(), fds.size(), 100);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) {
      // Asked to stop: leave once nothing more arrives.
      if (st.stop_requested()) break;
      continue;
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      OutputStream& s = streams[index[k]];
      // A hang-up also counts as an event: read then returns what is left in the pipe, and 0 once
      // it is empty.
      ssize_t n = read(s.fd.get(), buf.data(), buf.size());
      if (n > 0) {
        try {
          s.sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        } catch (...) {
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        finish(s);
      }
    }
  }
  // Streams cut off by a stop or a poll error get their finisher too, so a last partial line is
  // still delivered.
  for (auto& s : streams) {
    if (s.fd) finish(s);
  }
  std::lock_guard lock(*mu);
  *done = true;
  // Wakes Wait, which may be draining. The flag is set after the finishers have run, so whoever
  // sees it has all the output.
  cv->notify_all();
}

}  // namespace

base::Result<std::shared_ptr<Process>> StartProcess(StartOptions o) {
  if (o.executable.empty()) return base::Err("executable path is empty");
  if (!o.executable.is_absolute()) return base::Err("executable path must be absolute: {}", o.executable.string());
  // A writer receives output, so it makes no sense for stdin, and stdout cannot follow itself.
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
  // The pointers are taken once argv_storage is complete, because a growing vector would move the
  // strings and leave earlier pointers dangling. The environment below is built in the same two
  // steps.
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  if (o.env) {
    for (const auto& e : *o.env) {
      if (auto st = CheckNoNul(e, "environment entry"); !st) return tl::unexpected(st.error());
      env_storage.push_back(e);
    }
  } else {
    // Without a list the child gets a copy of our environment, whereas an empty list gives it an
    // empty one.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_storage.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string dir = o.dir.string();

  auto in = PrepareStream(o.std_in, true);
  if (!in) return tl::unexpected(in.error());
  auto out = PrepareStream(o.std_out, false);
  if (!out) return tl::unexpected(out.error());
  auto err = PrepareStream(o.std_err, false);
  if (!err) return tl::unexpected(err.error());

  ChildSetup setup;
  setup.exe = exe.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.dir = dir.empty() ? nullptr : dir.c_str();
  setup.fds[0] = in->child_end.get();
  setup.fds[1] = out->child_end.get();
  setup.fds[2] = err->child_end.get();
  setup.err_to_out = o.std_err.kind() == Stdio::Kind::kSameAsStdout;
  setup.detached = o.detached;

  if (g_spawner_gone) return base::Err("process spawner has stopped");
  // Capturing by reference works because Run does not return while the task is running.
  auto spawned = Spawner::Get().Run<Spawned>([&]() { return ForkExec(o, setup); });
  // As long as we held the write end of an output pipe, its reader would never see the end of
  // file, even after the child had gone.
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

  std::vector<OutputStream> streams;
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
    // Set before the thread exists, so it needs no lock and cannot overwrite the reader's own
    // true.
    s.output_done = false;
    s.reader = std::jthread(ReaderLoop, std::move(streams), &s.output_mu, &s.output_cv, &s.output_done);
  }
  return p;
}

// ---- lookups ----

base::Result<std::filesystem::path> LookPath(std::string_view name) {
  auto usable = [](const std::filesystem::path& p) {
    std::error_code ec;
    // The file type is checked as well, since a folder passes the execute test too.
    return std::filesystem::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return base::Err("exec: \"\": executable file not found in $PATH");
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    // A name with a slash must be absolute: "./tool" is refused, so the result does not depend on
    // the current folder.
    if (p.is_absolute() && usable(p)) return p;
    return base::Err("exec: {}: not an absolute path to an executable file", base::Quote(name));
  }
  const char* path_env = getenv("PATH");
  for (const auto& dir : base::Split(path_env != nullptr ? path_env : "", ":")) {
    // An empty PATH entry traditionally stands for the current folder; it is skipped here along
    // with relative ones, for the same reason.
    if (dir.empty() || dir[0] != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / std::string(name);
    if (usable(candidate)) return candidate;
  }
  return base::Err("exec: {}: executable file not found in $PATH", base::Quote(name));
}

bool ProcessRunning(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!in || !std::getline(in, stat)) return false;
  // The program's name stands in parentheses and may itself contain one, so the last ")" is the
  // one to look for: "12 (a) b) S 1" has its state, S, two places after it.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  // A zombie still has its entry in /proc but runs nothing, so it counts as ended, like a dead
  // one.
  return state != 'Z' && state != 'X' && state != 'x';
}

base::Result<std::filesystem::path> CurrentExecutable() {
  std::error_code ec;
  // The kernel's own link, so the answer does not depend on how the program was called or on PATH.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Err("read /proc/self/exe: {}", ec.message());
  return p;
}

std::vector<std::string> CurrentArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends with a NUL, so empty ones are kept: "app\0-v\0\0" splits into "app", "-v"
  // and "".
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  // Drops the program's own name, leaving just its arguments. If the file could not be read, the
  // list is already empty.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace brindell::platform

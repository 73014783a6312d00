// Shared between the files of the process layer only: the spawner thread,
// the spawned child's set-up, the job keepers and the output pump. The public
// face is platform/process/process.h.
#pragma once

#include "base/error/error.h"
#include "platform/process/process.h"

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brindell::platform::internal {

using Clock = std::chrono::steady_clock;

// ---- the job keepers (process_keeper.cpp) ----

// True iff pid is one of this program's live job keepers (children of it
// that kill a job's group when the job closes or the program dies).
bool IsJobKeeper(pid_t pid);
// Records and forgets a live keeper, so that sweeps for our own executable spare it.
void AddKeeper(pid_t pid);
void RemoveKeeper(pid_t pid);

// Waits up to two seconds for a keeper whose pipe was closed to kill its
// group and exit (SIGKILL after that), reaps it and forgets it. Blocks in
// poll on pidfd when there is one.
void ReapKeeper(pid_t pid, const UniqueFd& pidfd);

// What a keeper is started with: read_fd, whose write end only this program
// (and, until it executes, the job's child) holds, and the pipe its own start
// failure is reported on.
struct KeeperSetup {
  int read_fd = -1;
  int err_fd = -1;
};

// Executes the keeper as the spawned child (async-signal-safe code only): a
// small shell that reads the job's group from read_fd, then waits for the
// end of it and kills that group. On failure reports on err_fd and exits.
[[noreturn]] void ExecKeeper(const KeeperSetup& k);

// ---- the spawned child (process_child.cpp, async-signal-safe code only) ----

enum ChildStep : int { kStepSetup = 1, kStepDup, kStepChdir, kStepExec };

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
  int keeper_fd = -1;  // job children name their group here before they execute
  int umask = -1;  // the child's file mode mask; -1: ours
};

// Every signal back to its default action and none blocked, as a program
// expects to start; async-signal-safe.
void ResetSignalsForExec();

// Sets the child up as s says and executes the program; on failure reports
// the step and errno on s.err_fd and exits with 127.
[[noreturn]] void RunChild(const ChildSetup& s);

// ---- the spawner thread (process_spawner.cpp) ----

// Set once the spawner is destroyed at exit; handles that outlive it (held by
// other static objects) must not touch it then. Trivially destructible on purpose.
extern std::atomic<bool> g_spawner_gone;

// Starts every child on one thread that lives as long as the program: the death
// signal of a job child follows the thread that started it, so a short-lived
// caller thread would take its children with it. It also reaps children whose
// handles went away before they ended.
class Spawner {
 public:
  static Spawner& Get();

  // Runs fn on the spawner thread and returns its result.
  template <typename R>
  base::Result<R> Run(std::function<base::Result<R>()> fn) {
    // Owned by the queue: a task dropped at shutdown breaks its promise.
    auto task = std::make_shared<std::packaged_task<base::Result<R>()>>(std::move(fn));
    auto future = task->get_future();
    {
      std::lock_guard lock(mu_);
      if (stopped_) return base::Err("process spawner has stopped");
      tasks_.emplace_back([task] { (*task)(); });
    }
    cv_.notify_one();
    try {
      return future.get();
    } catch (const std::future_error&) {
      return base::Err("process spawner has stopped");
    }
  }

  // Reaps pid in the background once it ends.
  void Adopt(pid_t pid);

 private:
  Spawner();
  ~Spawner();

  void Loop(std::stop_token st);

  std::mutex mu_;  // guards tasks_, orphans_, stopped_
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<pid_t> orphans_;
  bool stopped_ = false;
  std::jthread thread_;
};

struct Spawned {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd keeper_fd;
  pid_t keeper_pid = -1;
  UniqueFd keeper_pidfd;  // empty where the kernel has no pidfds
};

// Starts the child (and, for a job, its keeper first) and waits until the
// program runs or the child reports a failed step. Runs on the spawner thread.
base::Result<Spawned> ForkExec(const StartOptions& o, ChildSetup setup);

// How a child ended, from what waitid reported.
ExitStatus ExitFromSiginfo(const siginfo_t& si);

// Blocks until exited() gives a status (it is asked again whenever pidfd, if
// any, turns readable, or every 50 ms without one); ctx's error when ctx ends first.
base::Result<ExitStatus> WaitForExit(const base::Context& ctx, const UniqueFd& pidfd,
                                     const std::function<std::optional<ExitStatus>()>& exited);

// ---- standard streams and the output pump (process_stdio.cpp) ----

struct PreparedStream {
  UniqueFd child_end;   // given to the child as 0, 1 or 2
  UniqueFd parent_end;  // kept by us (pipes and writers)
};

// The two ends of one standard stream of a child about to start.
base::Result<PreparedStream> PrepareStream(const Stdio& stdio, bool input);

struct OutputStream {
  UniqueFd fd;
  std::function<void(std::string_view)> sink;
  std::function<void()> finish;
};

// Hands what the Writer/Lines streams deliver to their sinks until every
// stream ends (or, once st asks, the drain time passes), then sets *done under
// *mu and notifies cv. Runs on the Process's reader thread.
void ReaderLoop(std::stop_token st, std::vector<OutputStream> streams, std::mutex* mu, std::condition_variable* cv,
                bool* done);

}  // namespace brindell::platform::internal

// TaskGroup: background tasks owned by one object, for work that may outlive
// the call that started it (a probe past its time-out, a repair that reports
// through events). Finished tasks are joined as new ones start, or whenever
// Reap or a join runs; nothing is ever detached, and the destructor waits
// for every task still running.
#pragma once

#include "base/error/error.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace brindell::base {

class TaskGroup {
 public:
  using Clock = std::chrono::steady_clock;

  TaskGroup() = default;
  // Waits for every task; tasks that can take long must be told to end first
  // (through the Context they were given).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread owned by the group, first joining tasks that have
  // finished. fn must not throw. Fails (and fn never runs) when the system
  // cannot start a thread.
  Status Spawn(std::function<void()> fn);

  // Joins the tasks that have finished; returns how many are still running.
  std::size_t Reap();
  // Waits until every task has finished or deadline passes, joining those
  // that finish; true iff none is left running.
  bool JoinUntil(Clock::time_point deadline);
  bool JoinFor(Clock::duration timeout) { return JoinUntil(Clock::now() + timeout); }
  // Waits for every task, including any a task starts while this waits.
  void Join();

  // Tasks started and not yet joined (finished ones included until reaped).
  std::size_t Size() const;

 private:
  // Takes the finished threads out of tasks_; the caller joins them unlocked.
  std::vector<std::thread> TakeFinishedLocked();

  mutable std::mutex mu_;  // guards tasks_, finished_ and next_id_
  std::condition_variable finished_cv_;
  std::map<std::uint64_t, std::thread> tasks_;
  std::vector<std::uint64_t> finished_;  // ids whose fn has returned
  std::uint64_t next_id_ = 1;
};

}  // namespace brindell::base

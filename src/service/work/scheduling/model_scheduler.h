// The work runner's model scheduler: leases on the local chat model, so that
// the user's model calls (foreground) always go before session summaries and
// memory extraction (background). A foreground call cancels running
// background work at once and takes its place after a short grace;
// background work starts only after the foreground side has been idle for a
// while. scheduledWorkModel puts every generation of a wrapped model under a
// foreground lease. The runner construction builds one scheduler per runner
// and wraps its local models with WrapLocal; the background coordinator and
// the completion runner use the rest.
#pragma once

#include "agent/model/model.h"
#include "base/error/error.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/text/json.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace brindell::base {
class TaskGroup;
}

namespace brindell::service::work {

// Task names of leases: model calls of the user's runs, and the two kinds of background work.
inline constexpr std::string_view kWorkModelTaskForeground = "foreground";
inline constexpr std::string_view kWorkModelTaskSummary = "summary";
inline constexpr std::string_view kWorkModelTaskMemory = "memory";

inline constexpr std::string_view kWorkModelPreemptedCode = "work_model_preempted";
inline constexpr std::string_view kWorkModelSchedulerClosedCode = "work_model_scheduler_closed";
// "Work background model task was preempted": a foreground call took the model.
const base::Error& errWorkModelPreempted();
// "Work model scheduler is closed".
const base::Error& errWorkModelSchedulerClosed();

// What the scheduler is doing; JSON keys "foregroundWaiting", "foregroundRuns",
// "active" and "activeTask" (left out when empty).
struct workModelSchedulerSnapshot {
  std::int64_t foregroundWaiting = 0;
  std::int64_t foregroundRuns = 0;
  std::int64_t active = 0;
  std::string activeTask;
};
void to_json(base::Json& j, const workModelSchedulerSnapshot& s);

// Used when a setting is not above zero.
inline constexpr std::chrono::seconds kWorkModelDefaultIdleDelay{8};
inline constexpr std::chrono::seconds kWorkModelDefaultCancelGrace{2};

class workModelScheduler;

// One held lease. Its context ends when the lease is released, preempted
// (background leases) or the scheduler closes; Cause() tells which.
// Dropping the last reference releases it.
class workModelLease {
 public:
  struct Core;  // the scheduler's shared state
  workModelLease(std::shared_ptr<Core> core, std::uint64_t id, std::string task, base::Context ctx,
                 base::CancelCauseFunc cancel);
  ~workModelLease();
  workModelLease(const workModelLease&) = delete;
  workModelLease& operator=(const workModelLease&) = delete;

  std::uint64_t id() const { return id_; }
  const std::string& task() const { return task_; }
  const base::Context& context() const { return ctx_; }

  // Ends the lease's context and gives the lease back; only the first call
  // counts, from any thread. A lease the scheduler already dropped after the
  // grace no longer changes its counts.
  void release();

 private:
  const std::shared_ptr<Core> core_;
  const std::uint64_t id_;
  const std::string task_;
  const base::Context ctx_;
  const base::CancelCauseFunc cancel_;
  std::atomic<bool> released_{false};
};

class workModelScheduler : public std::enable_shared_from_this<workModelScheduler> {
 public:
  // Use newWorkModelScheduler.
  workModelScheduler(std::int64_t localConcurrency, std::chrono::nanoseconds idleDelay,
                     std::chrono::nanoseconds cancelGrace, std::shared_ptr<const base::Clock> clock);
  // Closes the scheduler and waits for its draining tasks.
  ~workModelScheduler();
  workModelScheduler(const workModelScheduler&) = delete;
  workModelScheduler& operator=(const workModelScheduler&) = delete;

  // A foreground lease: waits in arrival order for a free place, cancelling
  // held background leases at once and dropping them after the grace.
  // Fails with the caller's context error, or the closed error.
  base::Result<std::shared_ptr<workModelLease>> acquireForeground(const base::Context& ctx);
  // A background lease of task: granted only while no foreground run or
  // call is in progress or waiting, a place is free and the foreground side
  // has been idle for the idle delay.
  base::Result<std::shared_ptr<workModelLease>> acquireBackground(const base::Context& ctx, std::string_view task);

  // Marks a run in progress (no background lease is granted meanwhile, also
  // between its model calls) and preempts background work. The returned
  // function ends the mark; only its first call counts.
  std::function<void()> BeginForegroundRun();
  // Runs fn under a background lease of task, with the lease's context.
  // Returns the lease's error without running fn, the preempted error when
  // a foreground call took the lease (whatever fn returned), else fn's result.
  base::Status RunBackground(const base::Context& ctx, std::string_view task,
                             const std::function<base::Status(const base::Context&)>& fn);
  // Cancels every held background lease with cause (the preempted error by default).
  void CancelBackground(const base::Error& cause = errWorkModelPreempted());

  workModelSchedulerSnapshot Snapshot() const;
  std::chrono::nanoseconds CancelGrace() const { return cancelGrace_; }
  std::chrono::nanoseconds IdleDelay() const { return idleDelay_; }
  std::int64_t Capacity() const { return capacity_; }

  // Cancels every held lease with the closed error; afterwards every
  // acquisition fails with it and runs are no longer counted. Idempotent.
  void Close();

  // m under this scheduler's foreground leases: null stays null, a wrapper
  // of this scheduler and a late model (which schedules itself) are
  // returned as they are, anything else is wrapped.
  std::shared_ptr<agent::model::Model> WrapLocal(std::shared_ptr<agent::model::Model> m);

 private:
  friend class scheduledWorkModel;

  const std::int64_t capacity_;
  const std::chrono::nanoseconds idleDelay_;
  const std::chrono::nanoseconds cancelGrace_;
  const std::shared_ptr<workModelLease::Core> core_;
  // Drains the base streams of generations that stopped early; shared with
  // the forwarding tasks, so it outlives a scheduler dropped under them.
  const std::shared_ptr<base::TaskGroup> drains_;
};

// capacity = localConcurrency, 1 below 1; a delay or grace not above zero
// takes its default (8 s, 2 s). The runner converts the model_scheduling seconds.
std::shared_ptr<workModelScheduler> newWorkModelScheduler(
    std::int64_t localConcurrency, std::chrono::nanoseconds idleDelay, std::chrono::nanoseconds cancelGrace,
    std::shared_ptr<const base::Clock> clock = base::SteadyClock());

// The responses of one answer handed to yield in order until it returns
// false or the answer ends; run it once.
using workResponseSeq = std::function<void(const std::function<bool(agent::model::Response)>& yield)>;

// A chat model whose every generation runs under a foreground lease of the
// scheduler; the lease is held until the answer has been read to its end or
// abandoned. Summaries and memory extraction must call unwrapWorkModel's
// base instead, or they would wait behind themselves.
class scheduledWorkModel : public agent::model::Model {
 public:
  scheduledWorkModel(std::shared_ptr<agent::model::Model> base, std::shared_ptr<workModelScheduler> scheduler);

  agent::model::Info Info() const override { return base_->Info(); }
  // Takes a lease and hands the base model's records on one by one; when the
  // lease ends first the forwarding stops and the base answer is drained.
  base::Result<agent::model::ResponseStream> GenerateContent(const base::Context& ctx,
                                                             const agent::model::Request& req) override;
  // The same answer as a sequence; the lease is taken now and held until
  // the sequence has finished (or, never run, until it is dropped).
  base::Result<workResponseSeq> GenerateContentIter(const base::Context& ctx, const agent::model::Request& req);

  const std::shared_ptr<agent::model::Model>& base() const { return base_; }
  const std::shared_ptr<workModelScheduler>& scheduler() const { return scheduler_; }

 private:
  // A foreground lease and the base model's answer started under it.
  base::Result<std::pair<std::shared_ptr<workModelLease>, std::shared_ptr<agent::model::ResponseStream>>>
  StartUnderLease(const base::Context& ctx, const agent::model::Request& req);

  const std::shared_ptr<agent::model::Model> base_;
  const std::shared_ptr<workModelScheduler> scheduler_;
};

// The base of a scheduledWorkModel, the background face of a late model's
// foreground one, else m itself.
std::shared_ptr<agent::model::Model> unwrapWorkModel(const std::shared_ptr<agent::model::Model>& m);

}  // namespace brindell::service::work

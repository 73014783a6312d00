/*
 * Rations a fixed number of places for local model calls and lets foreground calls push background
 * work out. The scheduler and its leases share one Core: the acquire functions wait and book a
 * lease under its mutex, and release() takes the lease off the books and wakes the waiters.
 * Preemption has two stages, first cancelling the background leases' contexts, then striking them
 * from the counts once the grace has passed. scheduledWorkModel ties a lease to one answer:
 * StartUnderLease acquires it and starts the base model, and the forwarder or sequence releases it
 * when reading stops.
 */
#include "service/work/scheduling/model_scheduler.h"

#include "base/sync/task_group.h"
#include "logger/logger.h"
#include "service/work/scheduling/late_model.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace brindell::service::work {

namespace am = agent::model;

// Built on the first call and then shared; RunBackground checks a lease's cause against it to
// recognise preemption.
const base::Error& errWorkModelPreempted() {
  static const base::Error e("Work background model task was preempted", std::string(kWorkModelPreemptedCode));
  return e;
}

const base::Error& errWorkModelSchedulerClosed() {
  static const base::Error e("Work model scheduler is closed", std::string(kWorkModelSchedulerClosedCode));
  return e;
}

void to_json(base::Json& j, const workModelSchedulerSnapshot& s) {
  j = base::Json{{"foregroundWaiting", s.foregroundWaiting}, {"foregroundRuns", s.foregroundRuns}, {"active", s.active}};
  if (!s.activeTask.empty()) j["activeTask"] = s.activeTask;
}

// Every field is guarded by mu. A change bumps generation and wakes every
// waiter, which then looks at its own condition again; timers only bound
// the waits. Lease contexts are cancelled after mu is let go: a context's
// callbacks may come back into the scheduler (a waiter whose context is
// derived from a lease).
struct workModelLease::Core {
  // lastForeground starts at construction time, so the first background lease also waits out the
  // whole idle delay. It reads the member clock because c has been moved from by then, so clock
  // must stay declared above lastForeground.
  Core(std::int64_t cap, std::chrono::nanoseconds idle, std::chrono::nanoseconds grace,
       std::shared_ptr<const base::Clock> c)
      : capacity(cap), idleDelay(idle), cancelGrace(grace), clock(std::move(c)), lastForeground(clock->Now()) {}

  // Holds the name and the cancel function but not the lease, so the books do not keep a lease
  // alive and dropping its last outside reference still releases it.
  struct Held {
    std::string task;
    base::CancelCauseFunc cancel;
  };

  const std::int64_t capacity;
  const std::chrono::nanoseconds idleDelay;
  const std::chrono::nanoseconds cancelGrace;
  const std::shared_ptr<const base::Clock> clock;

  mutable std::mutex mu;
  std::condition_variable_any changed;
  std::uint64_t generation = 0;
  std::uint64_t nextID = 0;
  std::int64_t active = 0;
  std::string activeTask;
  std::map<std::uint64_t, Held> activeLease;
  // Ids here are also in activeLease: one enters when acquireBackground grants it and leaves both
  // together, through release() or the forced drop.
  std::set<std::uint64_t> background;
  // Calls still waiting, oldest first; a granted call leaves the queue as its lease is booked.
  std::deque<std::uint64_t> foreground;
  // Runs hold no place themselves: they block background grants but do not count towards active.
  std::int64_t foregroundRuns = 0;
  base::Clock::TimePoint lastForeground;
  bool closed = false;

  void WakeLocked() {
    ++generation;
    changed.notify_all();
  }

  // Sleeps (mu held by lock) until the next change, ctx's end or until.
  void WaitLocked(std::unique_lock<std::mutex>& lock, const base::Context& ctx, base::Clock::TimePoint until) {
    const std::uint64_t seen = generation;
    // ctx.Done() is tested separately because WakeSchedulerOnDone notifies without raising
    // generation. A waiter that saw 7 sleeps on through a spurious wake-up and returns when
    // generation reaches 8, ctx ends or until passes.
    clock->WaitUntil(changed, lock, std::stop_token(), until, [&] { return generation != seen || ctx.Done(); });
  }

  // Needs mu held and active below capacity, which the callers check. The lease shares self, so
  // release() can still reach Core after the scheduler has gone.
  std::shared_ptr<workModelLease> CreateLeaseLocked(const std::shared_ptr<Core>& self, const base::Context& ctx,
                                                    std::uint64_t id, std::string_view task) {
    auto [lease_ctx, cancel] = base::WithCancelCause(ctx);
    ++active;
    // Names the latest grant. With two leases out, it keeps the second one's task even after that
    // lease is released, until active reaches 0.
    activeTask = std::string(task);
    activeLease[id] = Held{std::string(task), cancel};
    return std::make_shared<workModelLease>(self, id, std::string(task), lease_ctx, cancel);
  }

  std::vector<base::CancelCauseFunc> BackgroundCancelsLocked() const {
    std::vector<base::CancelCauseFunc> out;
    for (std::uint64_t id : background) {
      if (auto it = activeLease.find(id); it != activeLease.end()) out.push_back(it->second.cancel);
    }
    return out;
  }

  // The grace is over: background leases stop counting, whatever their
  // tasks still do outside the scheduler's accounting.
  void ForceReleaseBackgroundLocked() {
    std::int64_t dropped = 0;
    // With capacity 1 and one background lease, active goes from 1 to 0 and the waiting foreground
    // call brings it back to 1. When the dropped task releases later, its id is no longer in
    // activeLease, so active stays at 1.
    for (std::uint64_t id : background) {
      activeLease.erase(id);
      if (active > 0) --active;
      ++dropped;
    }
    background.clear();
    if (active == 0) activeTask.clear();
    if (dropped > 0) {
      logger::Warnf("work: background cancellation grace exceeded tasks={} grace_ms={}", dropped,
                    std::chrono::duration_cast<std::chrono::milliseconds>(cancelGrace).count());
    }
    WakeLocked();
  }
};

namespace {

using LeaseCore = workModelLease::Core;

// Wakes the scheduler's waiters when ctx ends, for as long as it lives.
// Made before mu is taken: the callback takes mu and may run at once.
class WakeSchedulerOnDone {
 public:
  WakeSchedulerOnDone(const base::Context& ctx, const std::shared_ptr<LeaseCore>& core) : ctx_(ctx) {
    id_ = ctx_.OnDone([core] {
      // The lock is needed although no field changes: without it the notification could fall
      // between a waiter's test of ctx.Done() and its going to sleep, and be lost.
      std::lock_guard lock(core->mu);
      core->changed.notify_all();
    });
  }
  // Runs after mu is let go, since the acquire functions declare this object before their lock and
  // locals are destroyed in reverse order. Keep that order, as the callback being removed needs mu
  // itself.
  ~WakeSchedulerOnDone() {
    if (id_ != 0) ctx_.RemoveCallback(id_);
  }
  WakeSchedulerOnDone(const WakeSchedulerOnDone&) = delete;
  WakeSchedulerOnDone& operator=(const WakeSchedulerOnDone&) = delete;

 private:
  const base::Context ctx_;
  std::uint64_t id_ = 0;
};

// Bound for waits that have no deadline of their own; when it passes, the loop just tests its
// conditions again.
constexpr std::chrono::hours kSchedulerLongWait{1};

void CancelLeases(const std::vector<base::CancelCauseFunc>& cancels, const base::Error& cause) {
  for (const auto& cancel : cancels) cancel(cause);
}

}  // namespace

workModelLease::workModelLease(std::shared_ptr<Core> core, std::uint64_t id, std::string task, base::Context ctx,
                               base::CancelCauseFunc cancel)
    : core_(std::move(core)), id_(id), task_(std::move(task)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

workModelLease::~workModelLease() { release(); }

void workModelLease::release() {
  if (released_.exchange(true)) return;
  cancel_(base::ErrCanceled());
  if (!core_) return;
  std::lock_guard lock(core_->mu);
  // A lease dropped after the grace has left the books already.
  if (core_->activeLease.erase(id_) > 0) {
    core_->background.erase(id_);
    if (core_->active > 0) --core_->active;
  }
  // During a run the idle time is left alone, because the end of the run sets it. A lone
  // foreground call released at 10 s with an idle delay of 8 s keeps background work out until 18
  // s.
  if (task_ == kWorkModelTaskForeground && core_->foregroundRuns == 0) core_->lastForeground = core_->clock->Now();
  if (core_->active == 0) core_->activeTask.clear();
  core_->WakeLocked();
}

// core_ is built from the corrected values, so capacity_, idleDelay_ and cancelGrace_ must stay
// declared before it. A localConcurrency of 0 or -3 gives capacity 1.
workModelScheduler::workModelScheduler(std::int64_t localConcurrency, std::chrono::nanoseconds idleDelay,
                                       std::chrono::nanoseconds cancelGrace,
                                       std::shared_ptr<const base::Clock> clock)
    : capacity_(localConcurrency < 1 ? 1 : localConcurrency),
      idleDelay_(idleDelay.count() > 0 ? idleDelay : kWorkModelDefaultIdleDelay),
      cancelGrace_(cancelGrace.count() > 0 ? cancelGrace : kWorkModelDefaultCancelGrace),
      core_(std::make_shared<LeaseCore>(capacity_, idleDelay_, cancelGrace_, clock ? std::move(clock) : base::SteadyClock())),
      drains_(std::make_shared<base::TaskGroup>()) {}

workModelScheduler::~workModelScheduler() { Close(); }

std::shared_ptr<workModelScheduler> newWorkModelScheduler(std::int64_t localConcurrency,
                                                          std::chrono::nanoseconds idleDelay,
                                                          std::chrono::nanoseconds cancelGrace,
                                                          std::shared_ptr<const base::Clock> clock) {
  return std::make_shared<workModelScheduler>(localConcurrency, idleDelay, cancelGrace, std::move(clock));
}

// Queues the call, cancels background leases, then loops until the call is at the head and a place
// is free. With capacity 1 and a grace of 2 s, a call arriving at 0 s starts at 0.5 s if the
// background task releases then; otherwise that lease is struck off at 2 s and the call starts at
// once.
base::Result<std::shared_ptr<workModelLease>> workModelScheduler::acquireForeground(const base::Context& ctx) {
  LeaseCore& c = *core_;
  std::uint64_t id = 0;
  base::Clock::TimePoint deadline;
  std::vector<base::CancelCauseFunc> preempt;
  {
    std::lock_guard lock(c.mu);
    if (c.closed) return tl::unexpected(errWorkModelSchedulerClosed());
    id = ++c.nextID;
    // Queued in the same locked step that collects the cancel functions. acquireBackground refuses
    // while the queue is not empty, so no new background lease can slip in that this list misses.
    c.foreground.push_back(id);
    // Whatever the capacity: background work never runs beside a waiting user.
    preempt = c.BackgroundCancelsLocked();
    deadline = c.clock->Now() + c.cancelGrace;
    c.WakeLocked();
  }
  CancelLeases(preempt, errWorkModelPreempted());

  WakeSchedulerOnDone wake(ctx, core_);
  std::unique_lock lock(c.mu);
  // The wake matters as much as the erase: if this call was the head, the next one must learn that
  // it now is.
  auto leave = [&] {
    std::erase(c.foreground, id);
    c.WakeLocked();
  };
  while (!c.closed) {
    const bool head = !c.foreground.empty() && c.foreground.front() == id;
    const auto now = c.clock->Now();
    if (head && c.active < c.capacity) {
      c.foreground.pop_front();
      auto lease = c.CreateLeaseLocked(core_, ctx, id, kWorkModelTaskForeground);
      c.WakeLocked();
      return lease;
    }
    if (head && !c.background.empty() && now >= deadline) {
      c.ForceReleaseBackgroundLocked();
      continue;
    }
    if (ctx.Done()) {
      leave();
      return tl::unexpected(ctx.Err().error());
    }
    // With the deadline past or no background lease left, only a change can help. A call behind
    // the head then takes the long wait and is woken when the head leaves the queue.
    c.WaitLocked(lock, ctx, !c.background.empty() && now < deadline ? deadline : now + kSchedulerLongWait);
  }
  leave();
  return tl::unexpected(errWorkModelSchedulerClosed());
}

base::Result<std::shared_ptr<workModelLease>> workModelScheduler::acquireBackground(const base::Context& ctx,
                                                                                   std::string_view task) {
  LeaseCore& c = *core_;
  WakeSchedulerOnDone wake(ctx, core_);
  std::unique_lock lock(c.mu);
  const std::uint64_t id = ++c.nextID;
  while (!c.closed) {
    const auto now = c.clock->Now();
    // Worked out afresh on each pass, since a foreground call or run may have moved lastForeground
    // while this one slept.
    const auto ready_at = c.lastForeground + c.idleDelay;
    if (c.foregroundRuns == 0 && c.foreground.empty() && c.active < c.capacity && now >= ready_at) {
      auto lease = c.CreateLeaseLocked(core_, ctx, id, task);
      c.background.insert(id);
      c.WakeLocked();
      return lease;
    }
    if (ctx.Done()) return tl::unexpected(ctx.Err().error());
    // At 12 s with ready_at at 18 s this sleeps for up to 6 s. Past ready_at the obstacle is a
    // run, a waiting call or a lack of places, and the end of each wakes the waiters.
    c.WaitLocked(lock, ctx, ready_at > now ? ready_at : now + kSchedulerLongWait);
  }
  return tl::unexpected(errWorkModelSchedulerClosed());
}

// The returned function must be called: dropping it uncalled leaves the run counted and background
// work shut out.
std::function<void()> workModelScheduler::BeginForegroundRun() {
  bool counted = false;
  std::vector<base::CancelCauseFunc> preempt;
  {
    std::lock_guard lock(core_->mu);
    if (!core_->closed) {
      ++core_->foregroundRuns;
      counted = true;
      preempt = core_->BackgroundCancelsLocked();
    }
    core_->WakeLocked();
  }
  CancelLeases(preempt, errWorkModelPreempted());
  // Shared by copies of the returned function, so ending the run through one copy makes the others
  // do nothing.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  return [core = core_, ended, counted] {
    if (ended->exchange(true)) return;
    std::lock_guard lock(core->mu);
    // A run begun after Close was never counted, so it must not lower another's count.
    if (counted && core->foregroundRuns > 0 && --core->foregroundRuns == 0) core->lastForeground = core->clock->Now();
    core->WakeLocked();
  };
}

base::Status workModelScheduler::RunBackground(const base::Context& ctx, std::string_view task,
                                               const std::function<base::Status(const base::Context&)>& fn) {
  auto lease = acquireBackground(ctx, task);
  if (!lease) return tl::unexpected(lease.error());
  base::Status st = fn((*lease)->context());
  // Read before release(), which cancels the same context and would give even a normal end a
  // cause.
  base::Status cause = base::Cause((*lease)->context());
  (*lease)->release();
  // Preemption outranks fn's result, since fn may have stopped early and still reported success.
  // Other causes, such as a closed scheduler, leave st as it is.
  if (!cause && base::Is(cause.error(), errWorkModelPreempted())) return tl::unexpected(errWorkModelPreempted());
  return st;
}

// Cancelled leases keep their places until their holders release them or a foreground call's grace
// runs out.
void workModelScheduler::CancelBackground(const base::Error& cause) {
  std::vector<base::CancelCauseFunc> cancels;
  {
    std::lock_guard lock(core_->mu);
    cancels = core_->BackgroundCancelsLocked();
    core_->WakeLocked();
  }
  CancelLeases(cancels, cause);
}

workModelSchedulerSnapshot workModelScheduler::Snapshot() const {
  std::lock_guard lock(core_->mu);
  return {.foregroundWaiting = static_cast<std::int64_t>(core_->foreground.size()),
          .foregroundRuns = core_->foregroundRuns,
          .active = core_->active,
          .activeTask = core_->activeTask};
}

void workModelScheduler::Close() {
  std::vector<base::CancelCauseFunc> cancels;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return;
    core_->closed = true;
    // The leases are not erased here, so active falls only as their holders release them.
    for (const auto& [id, held] : core_->activeLease) cancels.push_back(held.cancel);
    core_->WakeLocked();
  }
  CancelLeases(cancels, errWorkModelSchedulerClosed());
}

// The scheduler must be owned by a shared_ptr, or shared_from_this() throws. The wrapper then
// keeps the scheduler alive.
std::shared_ptr<am::Model> workModelScheduler::WrapLocal(std::shared_ptr<am::Model> m) {
  if (!m) return m;
  // A late model schedules what it resolves to itself; a second lease
  // around it would wait for the first.
  if (dynamic_cast<workLateModel*>(m.get()) != nullptr) return m;
  // Wrapped twice by one scheduler of capacity 1, a generation would hold the only place and wait
  // for a second. A wrapper of another scheduler is still wrapped again.
  if (auto* wrapped = dynamic_cast<scheduledWorkModel*>(m.get()); wrapped && wrapped->scheduler().get() == this) {
    return m;
  }
  return std::make_shared<scheduledWorkModel>(std::move(m), shared_from_this());
}

std::shared_ptr<am::Model> unwrapWorkModel(const std::shared_ptr<am::Model>& m) {
  if (auto* wrapped = dynamic_cast<scheduledWorkModel*>(m.get())) return wrapped->base();
  // Background() makes a new face over the same resolution; a face that is already background
  // falls through and is returned as m.
  if (auto* late = dynamic_cast<workLateModel*>(m.get()); late && !late->IsBackground()) return late->Background();
  return m;
}

scheduledWorkModel::scheduledWorkModel(std::shared_ptr<am::Model> base, std::shared_ptr<workModelScheduler> scheduler)
    : base_(std::move(base)), scheduler_(std::move(scheduler)) {}

namespace {

// Reads what is left of an answer that nobody forwards any more, on a task
// of its own, so the caller can give the lease back and end at once.
void DrainAnswerLater(base::TaskGroup& drains, const std::shared_ptr<am::ResponseStream>& source) {
  // source is captured by value, so the stream lives until the drain ends. If the drain has to run
  // in place, the lease stays held meanwhile, because both callers release after this.
  auto drain = [source] {
    while (source->Recv()) {
    }
  };
  if (!drains.Spawn(drain)) drain();  // no thread to be had: drain here rather than not at all
}

}  // namespace

base::Result<std::pair<std::shared_ptr<workModelLease>, std::shared_ptr<am::ResponseStream>>>
scheduledWorkModel::StartUnderLease(const base::Context& ctx, const am::Request& req) {
  auto lease = scheduler_->acquireForeground(ctx);
  if (!lease) return tl::unexpected(lease.error());
  std::shared_ptr<workModelLease> held = std::move(*lease);
  // The base model gets the lease's context, so cancelling the lease or closing the scheduler also
  // reaches the generation.
  auto base_stream = base_->GenerateContent(held->context(), req);
  if (!base_stream) {
    held->release();
    return tl::unexpected(base_stream.error());
  }
  return std::make_pair(std::move(held), std::make_shared<am::ResponseStream>(std::move(*base_stream)));
}

base::Result<am::ResponseStream> scheduledWorkModel::GenerateContent(const base::Context& ctx,
                                                                     const am::Request& req) {
  auto started = StartUnderLease(ctx, req);
  if (!started) return tl::unexpected(started.error());
  auto [held, source] = std::move(*started);
  // The forwarder's context is the lease's, also ended when the reader goes:
  // either way the forwarding stops. One record at a time is handed on, the
  // least the answer stream holds, so nothing piles up past a lease's end.
  return am::ResponseStream::Start(
      held->context(), 1,
      [source, held, drains = scheduler_->drains_](const base::Context& task_ctx, am::ResponseStream::Sender& out) {
        bool whole = true;
        while (true) {
          std::optional<am::Response> r = source->Recv(task_ctx);
          if (!r) {
            // Recv comes back empty both at the end of the answer and when task_ctx ends, so the
            // context is asked to tell them apart.
            whole = !task_ctx.Done();
            break;
          }
          if (!out.Send(task_ctx, std::move(*r))) {
            whole = false;
            break;
          }
        }
        if (!whole) DrainAnswerLater(*drains, source);
        // Gives the place back now rather than when the lambda and its captured lease are
        // destroyed.
        held->release();
      });
}

base::Result<workResponseSeq> scheduledWorkModel::GenerateContentIter(const base::Context& ctx,
                                                                      const am::Request& req) {
  auto started = StartUnderLease(ctx, req);
  if (!started) return tl::unexpected(started.error());
  auto [held, source] = std::move(*started);
  // Copies of the sequence share this flag, so a second run through any of them yields nothing.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  return workResponseSeq([source, held, ran, drains = scheduler_->drains_](
                             const std::function<bool(am::Response)>& yield) {
    if (ran->exchange(true)) return;
    bool whole = true;
    while (std::optional<am::Response> r = source->Recv(held->context())) {
      // If yield returns false on the third of ten records, the other seven are left for the
      // drain.
      if (!yield(std::move(*r))) {
        whole = false;
        break;
      }
    }
    // Asked before release(), which ends this context itself and would make a finished answer look
    // cut short.
    if (held->context().Done()) whole = false;
    if (!whole) DrainAnswerLater(*drains, source);
    held->release();
  });
}

}  // namespace brindell::service::work

/*
 * Runs session summaries and memory extraction behind the user's requests, on one worker that
 * takes one job at a time. Enqueue calls store at most one summary and one memory job per thread
 * in two maps under a mutex and wake the worker, which copies a job, runs it without the lock and
 * removes the entry only if its version is unchanged. Jobs on a local model go through the model
 * scheduler, which may preempt them; they then stay queued and run again. Closing empties the
 * queue, cancels the running job and waits a limited time. A session service wrapper forwards its
 * calls to an inner service and sends summary requests to this queue.
 */
#include "service/work/scheduling/background.h"

#include "agent/agent/invocation.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/work/memory/memory_extract.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <optional>
#include <tuple>

namespace brindell::service::work {

namespace am = agent::model;
namespace session = agent::session;

// Marks a job whose entry was replaced or removed before its work began. FinishJob recognises it
// and neither logs a failure nor removes the entry.
const base::Error& errWorkBackgroundSuperseded() {
  static const base::Error e("Work background task was superseded", std::string(kWorkBackgroundSupersededCode));
  return e;
}

void to_json(base::Json& j, const workBackgroundSnapshot& s) {
  // This assignment replaces the whole of j, so it must come before the two counts are added.
  j = s.scheduler;
  j["pendingSummaries"] = s.pendingSummaries;
  j["pendingMemories"] = s.pendingMemories;
}

namespace {

// Counts runes, not bytes, to match the rune-based cut in trimWorkMemoryMessages.
std::size_t MemoryContentChars(const std::vector<am::Message>& messages) {
  std::size_t n = 0;
  for (const auto& m : messages) n += base::RuneCount(m.content);
  return n;
}

}  // namespace

// Gives the log an error code, or plain "error" when there is none, and leaves the message text
// out.
std::string workLogErrorType(const base::Error& e) { return e.code().empty() ? "error" : e.code(); }

// Appends the new turn to the queued ones, then drops messages from the front, two at a time,
// until both limits hold or at most two messages remain.
std::vector<am::Message> mergeWorkMemoryMessages(const std::vector<am::Message>& queued,
                                                 const std::vector<am::Message>& fresh) {
  std::vector<am::Message> list = queued;
  list.insert(list.end(), fresh.begin(), fresh.end());
  // Two messages make a turn and an odd one counts as a full turn, so five messages are three
  // turns. The size test keeps the newest messages even when they alone are too long; the trim
  // below then shortens them.
  while (list.size() > 2 && ((static_cast<int>(list.size()) + 1) / 2 > kWorkMemoryJobMaxTurns ||
                             MemoryContentChars(list) > kWorkMemoryJobMaxChars)) {
    list.erase(list.begin(), list.begin() + 2);
  }
  return trimWorkMemoryMessages(std::move(list));
}

// Shares the character budget over the messages in order. What a short message leaves unused
// passes on to those after it, not back to earlier ones.
std::vector<am::Message> trimWorkMemoryMessages(std::vector<am::Message> messages) {
  if (MemoryContentChars(messages) <= kWorkMemoryJobMaxChars) return messages;
  std::size_t budget = kWorkMemoryJobMaxChars;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // With a budget of 100 and messages of 10 and 200 characters, the first share is 50 and 10 are
    // kept; the second share is the remaining 90. The divisor is at least 1 inside the loop.
    const std::size_t share = budget / (messages.size() - i);
    std::string& content = messages[i].content;
    const std::size_t keep = std::min(base::RuneCount(content), share);
    content = std::string(base::TruncateRunes(content, keep));
    budget -= keep;
  }
  return messages;
}

// A missing model gives an empty name, so callers need no null check.
std::string workModelName(const std::shared_ptr<am::Model>& m) {
  return m ? base::TrimmedCopy(m->Info().name) : "";
}

namespace {

// One waiting summary request. A later request for the same thread replaces it whole, except that
// force carries over.
struct workSummaryJob {
  std::uint64_t version = 0;
  std::shared_ptr<const session::Session> session;
  std::string filterKey;
  bool force = false;
  base::Context ctx;  // the caller's values, without its cancellation or deadline
  // True sends the job through the scheduler; otherwise it runs directly on the worker.
  bool local = false;
  std::string modelName;
  base::Clock::TimePoint queuedAt;
};

// Memory work waiting for one thread. Later turns are merged into it, so the messages may span
// several runs while the session is the latest copy.
struct workMemoryJob {
  std::uint64_t version = 0;
  std::shared_ptr<const session::Session> session;
  std::vector<am::Message> messages;
  // Runs already merged in, used to ignore a repeated request for the same run.
  std::vector<std::string> runIDs;  // oldest first
  bool local = false;
  std::string modelName;
  // Reset on each merge, so expiry counts from the latest turn added.
  base::Clock::TimePoint queuedAt;
};

// The job the worker picked: a copy of what its map holds.
struct workPickedJob {
  std::string_view task;  // kWorkModelTaskSummary or kWorkModelTaskMemory
  std::string thread;
  // Compared with the map entry to tell whether this copy is still the current job.
  std::uint64_t version = 0;
  // Exactly one of the two is filled by NextJob, and the later code branches on whether summary is
  // set.
  std::optional<workSummaryJob> summary;
  std::optional<workMemoryJob> memory;
};

struct workJobResult {
  base::Status status;
  bool cancelled = false;  // the job's context was cancelled (not timed out)
};

// The job runs after the enqueue call has returned, so it needs a session object of its own rather
// than the caller's reference.
std::shared_ptr<const session::Session> CopyWorkSession(const session::Session& s) {
  return std::make_shared<const session::Session>(s.key(), s.State(), s.Events());
}

// The lowest version is the job queued or renewed longest ago. On an empty map the result is
// end(), which must not be erased or read, so callers check for emptiness first.
template <typename Job>
typename std::map<std::string, Job>::iterator OldestWorkJob(std::map<std::string, Job>& jobs) {
  return std::min_element(jobs.begin(), jobs.end(),
                          [](const auto& a, const auto& b) { return a.second.version < b.second.version; });
}

}  // namespace

struct workBackgroundCoordinator::Core {
  // May be null; jobs then run without it, whatever their local flag says.
  std::shared_ptr<workModelScheduler> scheduler;
  std::shared_ptr<session::Service> sessions;
  // Points into the object that sessions owns, so sessions must be held for as long as this is
  // used.
  session::SummaryService* summarizer = nullptr;  // sessions' summaries, when it makes them
  std::shared_ptr<workMemoryStore> memory;
  std::int64_t maxThreads = kWorkBackgroundDefaultMaxThreads;
  std::shared_ptr<const base::Clock> clock;
  base::Context ctx;  // ends the worker and every job
  base::CancelFunc cancel;

  // Guards the fields below it. Methods ending in Locked expect the caller to hold it already, and
  // it is not held while a job runs.
  mutable std::mutex mu;
  std::condition_variable changed;  // wake, closed and done
  // Shared by both maps, so no two queued requests get the same version; the first one is 1.
  std::uint64_t next = 0;
  std::map<std::string, workSummaryJob> summaries;
  std::map<std::string, workMemoryJob> memories;
  bool wake = false;  // one pending notification at most
  bool closed = false;
  bool done = false;  // the worker has exited; its thread is its task group's to join

  // Several posts before the worker looks collapse into one flag. Nothing is lost, because the
  // worker then takes jobs until none is left.
  void PostWakeLocked() {
    wake = true;
    changed.notify_all();
  }

  // Counts distinct threads over both maps: summaries for a and b with memories for b and c make
  // three, not four.
  std::size_t ThreadsLocked() const {
    std::size_t n = summaries.size();
    for (const auto& [thread, job] : memories) n += summaries.count(thread) == 0 ? 1 : 0;
    return n;
  }

  // OldestWorkJob memory jobs go first, then oldest summaries, even a running one.
  void EnsureThreadCapacityLocked(const std::string& thread) {
    // A thread that already waits adds nothing to the count, so its own entry is not evicted to
    // make room for its update.
    if (summaries.count(thread) > 0 || memories.count(thread) > 0) return;
    // Evicting a memory job may not lower the count, as its thread can still have a summary, so
    // the count is taken again each time. The loop ends below the limit, leaving room for the new
    // thread.
    while (static_cast<std::int64_t>(ThreadsLocked()) >= maxThreads) {
      if (!memories.empty()) {
        memories.erase(OldestWorkJob(memories));
      } else if (!summaries.empty()) {
        summaries.erase(OldestWorkJob(summaries));
      } else {
        // Reached only when the limit is zero or less; without it the loop would never end.
        break;
      }
    }
  }

  // Picks the oldest summary, and a memory job only when no summary waits. The entry stays in its
  // map, so a preempted job can be picked again and a newer request can replace it during the run.
  std::optional<workPickedJob> NextJob() {
    std::lock_guard lock(mu);
    if (closed) return std::nullopt;
    if (!summaries.empty()) {
      auto it = OldestWorkJob(summaries);
      return workPickedJob{.task = kWorkModelTaskSummary, .thread = it->first, .version = it->second.version,
                       .summary = it->second};
    }
    const auto now = clock->Now();
    while (!memories.empty()) {
      auto it = OldestWorkJob(memories);
      // A job exactly at the limit is still run. After dropping one, the loop tries the next
      // oldest, so stale work does not hold back a fresh job.
      if (now - it->second.queuedAt > kWorkMemoryJobExpiry) {
        logger::Infof("work: dropped expired background memory thread={}", it->first);
        memories.erase(it);
        continue;
      }
      return workPickedJob{.task = kWorkModelTaskMemory, .thread = it->first, .version = it->second.version,
                       .memory = it->second};
    }
    return std::nullopt;
  }

  // An entry that was evicted or cleared by Close counts as not current, just like one with a
  // newer version.
  bool IsCurrent(const workPickedJob& job) const {
    std::lock_guard lock(mu);
    if (job.summary) {
      auto it = summaries.find(job.thread);
      return it != summaries.end() && it->second.version == job.version;
    }
    auto it = memories.find(job.thread);
    return it != memories.end() && it->second.version == job.version;
  }

  std::int64_t QueuedMS(base::Clock::TimePoint at) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now() - at).count();
  }

  // Runs one picked job to its end on the worker thread. It holds no lock of its own, so requests
  // can be queued meanwhile.
  workJobResult Execute(const workPickedJob& job) {
    // Without the service for this kind of job, the empty result counts as success, and FinishJob
    // removes the entry instead of trying again.
    if (job.summary ? summarizer == nullptr : memory == nullptr) return {};
    const bool local = job.summary ? job.summary->local : job.memory->local;
    // A summary keeps the values of the request that asked for it (its
    // invocation); memory extraction needs none.
    auto [job_ctx, job_cancel] = base::WithTimeout(job.summary ? job.summary->ctx : ctx, kWorkBackgroundJobTimeout);
    // The summary's context descends from the request, not from ctx, so closing would not reach it
    // without this callback. A memory job's context is a child of ctx and needs none.
    const std::uint64_t link = job.summary ? ctx.OnDone([c = job_cancel] { c(); }) : 0;
    auto step = [&](const base::Context& step_ctx) -> base::Status {
      // Checked inside the step, not before it, because a job may wait for its turn in the
      // scheduler and be replaced in that time.
      if (!IsCurrent(job)) return tl::unexpected(errWorkBackgroundSuperseded());
      if (job.summary) {
        const workSummaryJob& s = *job.summary;
        logger::Infof("work: background task started task=summary thread={} model={} queued_ms={}", job.thread,
                      s.modelName, QueuedMS(s.queuedAt));
        return summarizer->CreateSessionSummary(step_ctx, *s.session, s.filterKey, s.force);
      }
      const workMemoryJob& m = *job.memory;
      logger::Infof("work: background task started task=memory thread={} run={} model={} queued_ms={}", job.thread,
                    workMemoryRunID(m.session.get()), m.modelName, QueuedMS(m.queuedAt));
      return memory->extractAndCommit(step_ctx, *m.session, m.messages);
    };
    workJobResult out;
    // Only work on a local model competes for the scheduler; the rest calls the step at once.
    out.status = local && scheduler ? scheduler->RunBackground(job_ctx, job.task, step) : step(job_ctx);
    // Must be read before job_cancel below, which would make every finished job look cancelled. A
    // timeout has another code, so it is still reported as a failure.
    auto err = job_ctx.Err();
    out.cancelled = !err && err.error().code() == base::kCanceledCode;
    // Removed once the job is over, so ctx does not collect a callback for each summary; 0 means
    // none was registered.
    if (link != 0) ctx.RemoveCallback(link);
    job_cancel();
    return out;
  }

  // Returns true when the job was preempted and the worker should wait for
  // the model again.
  bool FinishJob(const workPickedJob& job, const workJobResult& r) {
    std::lock_guard lock(mu);
    if (!r.status && base::Is(r.status.error(), errWorkModelPreempted())) {
      logger::Infof("work: background task preempted task={} thread={} reason=foreground", job.task, job.thread);
      // The entry is left in place and the wake flag set, so the worker leaves its inner loop,
      // passes the wait at once and picks a job afresh.
      PostWakeLocked();
      return true;
    }
    // What is in the map now, if anything, is a different request, so nothing is removed and the
    // worker goes on to the next job.
    if (!r.status && base::Is(r.status.error(), errWorkBackgroundSuperseded())) {
      PostWakeLocked();
      return false;
    }
    // A newer request for the thread that came in meanwhile stays queued.
    if (job.summary) {
      // Success and ordinary failure both remove the entry, so a failed job is not retried.
      if (auto it = summaries.find(job.thread); it != summaries.end() && it->second.version == job.version) {
        summaries.erase(it);
      }
    } else if (auto it = memories.find(job.thread); it != memories.end() && it->second.version == job.version) {
      memories.erase(it);
    }
    // Cancellation is expected on closing and is not logged as a failure.
    if (!r.status && !r.cancelled && !base::Is(r.status.error(), base::kCanceledCode)) {
      logger::Warnf("work: background task failed task={} thread={} error_type={}", job.task, job.thread,
                    workLogErrorType(r.status.error()));
    }
    return false;
  }

  // Sleeps until woken, then works through the queue. It takes the shared pointer so that the
  // record lives as long as the loop does.
  static void Run(const std::shared_ptr<Core>& c) {
    while (true) {
      {
        std::unique_lock lock(c->mu);
        c->changed.wait(lock, [&] { return c->wake || c->closed; });
        if (c->closed) break;
        // Cleared before the jobs are taken, so a request that arrives during the work sets it
        // again and is not missed.
        c->wake = false;
      }
      while (std::optional<workPickedJob> job = c->NextJob()) {
        // Execute returns before FinishJob takes the lock. After Close, NextJob finds nothing and
        // the outer loop sees closed.
        if (c->FinishJob(*job, c->Execute(*job))) break;
      }
    }
    std::lock_guard lock(c->mu);
    // Set under the lock and announced, as Close waits for exactly this.
    c->done = true;
    c->changed.notify_all();
  }
};

workBackgroundCoordinator::workBackgroundCoordinator(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Closing here too makes sure the worker is told to stop when the owner just drops the
// coordinator.
workBackgroundCoordinator::~workBackgroundCoordinator() { (void)Close(); }

std::shared_ptr<workBackgroundCoordinator> newWorkBackgroundCoordinator(
    std::shared_ptr<workModelScheduler> scheduler, std::shared_ptr<session::Service> sessions,
    std::shared_ptr<workMemoryStore> memory, const config::WorkModelSchedulingConfig& settings,
    base::TaskGroup& workers, std::shared_ptr<const base::Clock> clock) {
  auto core = std::make_shared<workBackgroundCoordinator::Core>();
  core->scheduler = std::move(scheduler);
  // Done before sessions is moved away on the next line. A service without summaries, or no
  // service, gives null.
  core->summarizer = dynamic_cast<session::SummaryService*>(sessions.get());
  core->sessions = std::move(sessions);
  core->memory = std::move(memory);
  // Zero and negative settings select the default, which keeps the eviction loop working with a
  // real limit.
  core->maxThreads = settings.MaxPendingThreads > 0 ? settings.MaxPendingThreads : kWorkBackgroundDefaultMaxThreads;
  core->clock = clock ? std::move(clock) : base::SteadyClock();
  std::tie(core->ctx, core->cancel) = base::WithCancel(base::Context());
  // The worker shares the record, so it stays whole however long a job keeps it.
  if (auto st = workers.Spawn([core] { workBackgroundCoordinator::Core::Run(core); }); !st) {
    logger::Errorf("work: background worker not started: {}", st.error().message());
    std::lock_guard lock(core->mu);
    // With no worker, later enqueues are refused instead of piling up, and Close returns at once
    // without waiting.
    core->closed = true;
    core->done = true;
  }
  return std::make_shared<workBackgroundCoordinator>(core);
}

// Queues a summary of a copy of the session and returns without waiting for it. An invalid key is
// refused before anything is stored.
base::Status workBackgroundCoordinator::EnqueueSummary(const base::Context& ctx, const session::Session& s,
                                                       const std::string& filterKey, bool force, bool local,
                                                       const std::string& modelName) {
  if (auto st = s.key().Validate(); !st) return st;
  std::string model_name = modelName;
  // The model of the current run, if the context has one, overrides both the name and the local
  // flag passed in. It is local only when it is wrapped by this coordinator's own scheduler.
  if (auto inv = agent::agent::InvocationFromContext(ctx); inv && inv->run_options.model) {
    const auto& m = inv->run_options.model;
    model_name = workModelName(m);
    auto* wrapped = dynamic_cast<scheduledWorkModel*>(m.get());
    local = wrapped != nullptr && core_->scheduler && wrapped->scheduler() == core_->scheduler;
  }
  auto copy = CopyWorkSession(s);
  Core& c = *core_;
  std::lock_guard lock(c.mu);
  if (c.closed) return tl::unexpected(errWorkModelSchedulerClosed());
  c.EnsureThreadCapacityLocked(s.ID());
  auto queued = c.summaries.find(s.ID());
  // A forced request still waiting must not be weakened by a later unforced one: true then false
  // stays true. The filter key, by contrast, is the newest one.
  const bool keep_force = queued != c.summaries.end() && queued->second.force;
  // The new version makes a summary already running for this thread outdated, so FinishJob leaves
  // this entry to be run next.
  c.summaries[s.ID()] = workSummaryJob{.version = ++c.next,
                                       .session = std::move(copy),
                                       .filterKey = filterKey,
                                       .force = force || keep_force,
                                       .ctx = base::WithoutCancel(ctx),
                                       .local = local,
                                       .modelName = std::move(model_name),
                                       .queuedAt = c.clock->Now()};
  c.PostWakeLocked();
  return base::Ok();
}

// Adds the session's latest turn to the thread's memory job, or starts one. Without an extractor,
// or with fewer than two messages, there is nothing to do and the call succeeds.
base::Status workBackgroundCoordinator::EnqueueMemory(const session::Session& s, bool local,
                                                      const std::string& modelName) {
  Core& c = *core_;
  if (!c.memory || !c.memory->HasExtractor()) return base::Ok();
  std::vector<am::Message> turn = workAutoMemoryMessages(&s);
  if (turn.size() < 2) return base::Ok();
  const std::string run_id = workMemoryRunID(&s);
  auto copy = CopyWorkSession(s);
  std::lock_guard lock(c.mu);
  if (c.closed) return tl::unexpected(errWorkModelSchedulerClosed());
  c.EnsureThreadCapacityLocked(s.ID());
  workMemoryJob job;
  // Works on a copy of the queued job; the map changes only at the end, so the early return for a
  // known run leaves the entry as it was.
  if (auto it = c.memories.find(s.ID()); it != c.memories.end()) job = it->second;
  // An empty run id cannot be recognised again, so such requests are always merged.
  if (!run_id.empty() && std::find(job.runIDs.begin(), job.runIDs.end(), run_id) != job.runIDs.end()) {
    return base::Ok();
  }
  job.version = ++c.next;
  job.session = std::move(copy);
  job.local = local;
  job.modelName = modelName;
  job.queuedAt = c.clock->Now();
  job.messages = mergeWorkMemoryMessages(job.messages, turn);
  if (!run_id.empty()) {
    job.runIDs.push_back(run_id);
    if (job.runIDs.size() > kWorkMemoryJobMaxRunIDs) {
      // Drops the oldest ids and keeps the newest up to the limit; since ids are added one at a
      // time, this removes one.
      job.runIDs.erase(job.runIDs.begin(), job.runIDs.end() - kWorkMemoryJobMaxRunIDs);
    }
  }
  c.memories[s.ID()] = std::move(job);
  c.PostWakeLocked();
  return base::Ok();
}

// The counts include a job that is running, because its entry stays until FinishJob. Without a
// scheduler that part keeps its default values.
workBackgroundSnapshot workBackgroundCoordinator::Snapshot() const {
  std::lock_guard lock(core_->mu);
  workBackgroundSnapshot out;
  if (core_->scheduler) out.scheduler = core_->scheduler->Snapshot();
  out.pendingSummaries = static_cast<std::int64_t>(core_->summaries.size());
  out.pendingMemories = static_cast<std::int64_t>(core_->memories.size());
  return out;
}

// Stops in a fixed order: refuse new work and clear the maps, cancel the running job, then wait
// for the worker. Repeated calls return at once, without waiting again.
base::Status workBackgroundCoordinator::Close() {
  Core& c = *core_;
  {
    std::lock_guard lock(c.mu);
    if (c.closed) return base::Ok();
    c.closed = true;
    c.summaries.clear();
    c.memories.clear();
    c.changed.notify_all();
  }
  c.cancel();
  // Also ends a job that is waiting for or using the scheduler, giving it the closed error as the
  // reason.
  if (c.scheduler) c.scheduler->CancelBackground(errWorkModelSchedulerClosed());
  std::chrono::nanoseconds grace = c.scheduler ? c.scheduler->CancelGrace() : kWorkModelDefaultCancelGrace;
  // A zero or negative grace would give up on the worker right away, so the default is used.
  if (grace.count() <= 0) grace = kWorkModelDefaultCancelGrace;
  std::unique_lock lock(c.mu);
  // Running out of time is logged but not returned as an error. The worker may go on, and its
  // shared pointer keeps the record valid.
  if (!c.changed.wait_for(lock, grace, [&] { return c.done; })) {
    logger::Warnf("work: background coordinator close timed out");
  }
  return base::Ok();
}

// The casts find out once which optional interfaces the inner service has; null marks a missing
// one. They read inner_, as the parameter has been moved from, so inner_ must be declared before
// them in the class.
workScheduledSessionService::workScheduledSessionService(std::shared_ptr<session::Service> inner,
                                                         std::shared_ptr<workBackgroundCoordinator> coordinator,
                                                         std::function<bool()> fallbackLocal,
                                                         std::string fallbackModelName)
    : inner_(std::move(inner)),
      state_(dynamic_cast<session::StateService*>(inner_.get())),
      tracks_(dynamic_cast<session::TrackService*>(inner_.get())),
      windows_(dynamic_cast<session::EventWindowService*>(inner_.get())),
      summaries_(dynamic_cast<session::SummaryService*>(inner_.get())),
      coordinator_(std::move(coordinator)),
      fallbackLocal_(std::move(fallbackLocal)),
      fallbackModelName_(std::move(fallbackModelName)) {}

namespace {

// Returned as a bare unexpected value, it converts both to a Status and to a Result of whatever
// type the caller has.
tl::unexpected<base::Error> UnsupportedBySessions(std::string_view what) {
  return base::Err("work session service does not support {}", what);
}

}  // namespace

// The basic session calls, from here to AppendEvent, go straight to the inner service and need no
// check, since it must not be null.
base::Result<std::shared_ptr<session::Session>> workScheduledSessionService::CreateSession(
    const base::Context& ctx, const session::Key& key, session::StateMap state) {
  return inner_->CreateSession(ctx, key, std::move(state));
}

base::Result<std::shared_ptr<session::Session>> workScheduledSessionService::GetSession(const base::Context& ctx,
                                                                                       const session::Key& key) {
  return inner_->GetSession(ctx, key);
}

base::Result<std::vector<std::shared_ptr<session::Session>>> workScheduledSessionService::ListSessions(
    const base::Context& ctx, const std::string& app_name, const std::string& user_id) {
  return inner_->ListSessions(ctx, app_name, user_id);
}

base::Status workScheduledSessionService::DeleteSession(const base::Context& ctx, const session::Key& key) {
  return inner_->DeleteSession(ctx, key);
}

base::Status workScheduledSessionService::AppendEvent(const base::Context& ctx, session::Session& s,
                                                      agent::event::Event ev) {
  return inner_->AppendEvent(ctx, s, std::move(ev));
}

base::Status workScheduledSessionService::Close() {
  // Runs the shutdown once; a second caller waits for it and gets the same stored status.
  std::call_once(closeOnce_, [this] {
    // The coordinator goes first, so its worker is told to stop before the session store closes.
    if (coordinator_) closeErr_ = coordinator_->Close();
    base::Status st = inner_->Close();
    // A status is true on success, so the inner result is taken only if the coordinator closed
    // without error; the first error is kept. The inner service is closed in both cases.
    if (closeErr_) closeErr_ = std::move(st);
  });
  return closeErr_;
}

// Like the other state calls below, it reports an error when the inner service keeps no state, so
// callers can tell that from an empty state.
base::Status workScheduledSessionService::UpdateSessionState(const base::Context& ctx, const session::Key& key,
                                                             const session::StateMap& delta) {
  if (!state_) return UnsupportedBySessions("state");
  return state_->UpdateSessionState(ctx, key, delta);
}

base::Status workScheduledSessionService::UpdateAppState(const base::Context& ctx, const std::string& app_name,
                                                         const session::StateMap& delta) {
  if (!state_) return UnsupportedBySessions("state");
  return state_->UpdateAppState(ctx, app_name, delta);
}

base::Result<session::StateMap> workScheduledSessionService::ListAppStates(const base::Context& ctx,
                                                                           const std::string& app_name) {
  if (!state_) return UnsupportedBySessions("state");
  return state_->ListAppStates(ctx, app_name);
}

base::Status workScheduledSessionService::DeleteAppState(const base::Context& ctx, const std::string& app_name,
                                                         const std::string& key) {
  if (!state_) return UnsupportedBySessions("state");
  return state_->DeleteAppState(ctx, app_name, key);
}

base::Status workScheduledSessionService::UpdateUserState(const base::Context& ctx, const std::string& app_name,
                                                          const std::string& user_id,
                                                          const session::StateMap& delta) {
  if (!state_) return UnsupportedBySessions("state");
  return state_->UpdateUserState(ctx, app_name, user_id, delta);
}

base::Result<session::StateMap> workScheduledSessionService::ListUserStates(const base::Context& ctx,
                                                                            const std::string& app_name,
                                                                            const std::string& user_id) {
  if (!state_) return UnsupportedBySessions("state");
  return state_->ListUserStates(ctx, app_name, user_id);
}

base::Status workScheduledSessionService::DeleteUserState(const base::Context& ctx, const std::string& app_name,
                                                          const std::string& user_id, const std::string& key) {
  if (!state_) return UnsupportedBySessions("state");
  return state_->DeleteUserState(ctx, app_name, user_id, key);
}

// The track calls depend on their own interface, which an inner service may lack even if it
// supports state.
base::Status workScheduledSessionService::AppendTrackEvent(const base::Context& ctx, const session::Key& key,
                                                           session::TrackEvent ev) {
  if (!tracks_) return UnsupportedBySessions("tracks");
  return tracks_->AppendTrackEvent(ctx, key, std::move(ev));
}

base::Status workScheduledSessionService::AppendTrackEvents(const base::Context& ctx, const session::Key& key,
                                                            std::vector<session::TrackEvent> evs) {
  if (!tracks_) return UnsupportedBySessions("tracks");
  return tracks_->AppendTrackEvents(ctx, key, std::move(evs));
}

base::Result<std::vector<session::TrackEvent>> workScheduledSessionService::GetTrackEvents(
    const base::Context& ctx, const session::Key& key, const std::string& track, std::size_t limit) {
  if (!tracks_) return UnsupportedBySessions("tracks");
  return tracks_->GetTrackEvents(ctx, key, track, limit);
}

base::Result<std::vector<agent::event::Event>> workScheduledSessionService::GetEventWindow(
    const base::Context& ctx, const session::Key& key, const session::EventWindowRequest& req) {
  if (!windows_) return UnsupportedBySessions("event windows");
  return windows_->GetEventWindow(ctx, key, req);
}

base::Result<std::optional<session::Summary>> workScheduledSessionService::GetSessionSummary(
    const base::Context& ctx, const session::Session& s, const std::string& filter_key) {
  if (!summaries_) return std::optional<session::Summary>();  // a service without summaries has none
  return summaries_->GetSessionSummary(ctx, s, filter_key);
}

// Makes the summary during the call, under the caller's context, and bypasses the queue;
// EnqueueSummaryJob is the deferred way.
base::Status workScheduledSessionService::CreateSessionSummary(const base::Context& ctx, const session::Session& s,
                                                               const std::string& filter_key, bool force) {
  if (!summaries_) return UnsupportedBySessions("summaries");
  return summaries_->CreateSessionSummary(ctx, s, filter_key, force);
}

base::Status workScheduledSessionService::EnqueueSummaryJob(const base::Context& ctx, const session::Session& s,
                                                            const std::string& filter_key, bool force) {
  // The coordinator takes precedence over the inner service's own queue. An empty fallbackLocal_
  // must be tested before the call, as calling an empty std::function throws; it counts as not
  // local. Both fallbacks matter only when the context names no model for the run.
  if (coordinator_) return coordinator_->EnqueueSummary(ctx, s, filter_key, force, fallbackLocal_ && fallbackLocal_(),
                                                      fallbackModelName_);
  if (!summaries_) return UnsupportedBySessions("summaries");
  return summaries_->EnqueueSummaryJob(ctx, s, filter_key, force);
}

}  // namespace brindell::service::work

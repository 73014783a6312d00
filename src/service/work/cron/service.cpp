/*
 * Keeps cron jobs in a table that mirrors the store's rows, and turns due slots and manual
 * requests into runs on threads of their own. triggerDue and RunNow write the "running" state
 * first, then enter a token in running_ and start a task; finishRun later records the outcome,
 * sets the next time and frees that entry. Changes to an existing job follow one pattern: hold
 * writeMu_, copy the job under mu_, write the row with mu_ free, then put the copy in the table. A
 * write that loses on the revision pulls in the other service's row, and the change is decided
 * again from that.
 */
#include "service/work/cron/service.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/error/invalid_request.h"
#include "base/text/text.h"
#include "logger/logger.h"

namespace brindell::service::work::cron {

namespace {

// How often a write that lost to another service is decided again before
// the operation gives up with the conflict.
constexpr int kWriteAttempts = 3;

// The user id must match once both sides are trimmed. A filter field that is blank after trimming
// does not narrow the match, so a filter with Channel "  " and no Target takes in all of the
// user's jobs. The job's own channel and target are compared untrimmed.
bool matchesJobScope(const Job& job, std::string_view user_id, const outbound::DeliveryTarget& filter) {
  if (base::TrimmedCopy(job.UserID) != base::TrimmedCopy(user_id)) return false;
  std::string channel = base::TrimmedCopy(filter.Channel);
  std::string target = base::TrimmedCopy(filter.Target);
  if (!channel.empty() && job.Delivery.Channel != channel) return false;
  if (!target.empty() && job.Delivery.Target != target) return false;
  return true;
}

// A stored policy that does not normalize counts as "skip", so a bad value can never cancel a run
// in flight.
std::string effectiveOverlapPolicy(const Job& job) {
  base::Result<std::string> policy = normalizeOverlapPolicy(job.Policy.OverlapPolicy);
  return policy ? *policy : std::string(kOverlapSkip);
}

}  // namespace

// A runner is required, while a null router is accepted here and Status checks for it. Jobs are
// loaded but nothing runs on a schedule until Start.
base::Result<std::unique_ptr<Service>> Service::New(const std::string& state_dir,
                                                    std::shared_ptr<agent::runner::Runner> runner,
                                                    std::shared_ptr<outbound::Router> router, ServiceOptions options) {
  if (!runner) return base::Err("cron: nil runner");
  base::Result<std::unique_ptr<Store>> store = Store::Open(state_dir);
  if (!store) return tl::unexpected(store.error());
  std::unique_ptr<Service> svc(
      new Service(std::move(*store), std::move(runner), std::move(router), std::move(options)));
  std::lock_guard lock(svc->mu_);
  svc->reloadTable(false);
  // Remembers what each row looked like at construction. Start compares against this to tell a
  // "running" mark left by a dead process from one another service has written since.
  for (const auto& [id, entry] : svc->jobs_) svc->builtRevisions_[id] = entry.revision;
  return svc;
}

Service::Service(std::unique_ptr<Store> store, std::shared_ptr<agent::runner::Runner> runner,
                 std::shared_ptr<outbound::Router> router, ServiceOptions options)
    : store_(std::move(store)),
      runner_(std::move(runner)),
      router_(std::move(router)),
      profiles_(std::move(options.profiles)),
      recorder_(std::move(options.recorder)),
      clock_(options.clock ? std::move(options.clock) : std::function<base::Time()>(base::Time::Now)),
      tickInterval_(options.tick_interval) {}

// Close returns at once when it has already run, so an explicit Close before destruction does no
// harm.
Service::~Service() { (void)Close(); }

// Called with mu_ held (and, after construction, writeMu_).
void Service::reloadTable(bool honour_foreign) {
  // A failed load leaves the previous table in place. A good load replaces it whole, so jobs whose
  // rows are gone drop out.
  base::Result<std::vector<StoredJob>> rows = store_->loadJobs(clock_());
  if (!rows) {
    logger::Warnf("cron: reload jobs: {}", rows.error().message());
    return;
  }
  std::map<std::string, Entry> table;
  for (StoredJob& row : *rows) {
    const std::string id = row.job.ID;
    // Keeping the entry we hold also keeps its revision, which finishRun needs for its conditional
    // write. This matters when RunNow started a job before Start reloads.
    if (auto own = running_.find(id); own != running_.end()) {
      // Our own run in flight: the row says "running" because we wrote it.
      if (auto it = jobs_.find(id); it != jobs_.end()) table[id] = it->second;
      continue;
    }
    // A row already "running" when this service was built is left over from
    // a process that ended mid-run; one that became "running" since is a run
    // of another service.
    bool foreign =
        honour_foreign && row.was_running && (!builtRevisions_.contains(id) || builtRevisions_[id] != row.revision);
    if (foreign) row.job.LastStatus = kStatusRunning;
    // Example: a row read as "running" at revision 7 during construction and still at 7 now is a
    // leftover, so the job may be started again. At revision 8, or with an id not seen then, it is
    // foreign and left alone.
    table[id] = Entry{std::make_shared<Job>(std::move(row.job)), row.revision, foreign};
  }
  jobs_ = std::move(table);
}

// Takes over one row as the store has it now. No row means the job was deleted elsewhere, so it is
// removed here too and a run of it is cancelled. Locks mu_ itself, so the caller must not hold it.
void Service::adoptRow(const std::string& id, std::optional<StoredJob> row) {
  std::lock_guard lock(mu_);
  if (!row) {
    removeJobLocked(id);
    return;
  }
  // Our own runs also leave "running" in the row, and running_ tells the two apart. Without that
  // check a job we are running would be taken for another service's.
  bool foreign = row->was_running && !running_.contains(id);
  if (foreign) row->job.LastStatus = kStatusRunning;
  jobs_[id] = Entry{std::make_shared<Job>(std::move(row->job)), row->revision, foreign};
}

// On success only the revision in the table moves on; copying the job's contents into the table is
// left to the caller. Errors other than a lost race leave the entry untouched.
base::Status Service::writeJob(const Job& job) {
  std::int64_t revision = 0;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(job.ID);
    if (it != jobs_.end()) revision = it->second.revision;
  }
  base::Result<std::int64_t> next = store_->Update(job, revision);
  if (next) {
    std::lock_guard lock(mu_);
    if (auto it = jobs_.find(job.ID); it != jobs_.end()) it->second.revision = *next;
    return base::Ok();
  }
  if (base::Is(next.error(), ErrJobChanged())) {
    base::Result<std::optional<StoredJob>> row = store_->loadJob(job.ID, clock_());
    // If this reload fails as well, the entry keeps its old revision and the caller's next attempt
    // loses again, which is why the callers limit their attempts.
    if (row) adoptRow(job.ID, std::move(*row));
  }
  return tl::unexpected(next.error());
}

void Service::Start(const base::Context& ctx) {
  std::lock_guard write(writeMu_);
  std::lock_guard lock(mu_);
  if (started_ || closed_) return;
  started_ = true;
  // A replacement runtime's service is built while the old one still runs,
  // so what it read then may be stale now.
  reloadTable(true);
  auto [loopCtx, cancel] = base::WithCancel(ctx);
  loopCtx_ = loopCtx;
  loopCancel_ = cancel;
  // The new thread's first triggerDue waits for writeMu_, so it cannot look at the table before
  // Start has returned.
  loop_ = std::jthread([this, loopCtx] {
    while (!loopCtx.Done()) {
      triggerDue();
      loopCtx.WaitFor(tickInterval_);
    }
  });
}

// A schedule that gives no further slot and one that fails to compute both end as nullopt. Under
// "replace" such a run is then never replaced.
std::optional<base::Time> Service::slotAfter(const Job& job, base::Time served, base::Time now) const {
  base::Result<std::optional<base::Time>> next = computeNextAfterRun(served, now, job.Schedule);
  return next ? *next : std::nullopt;
}

// Works in phases: decide on copies under mu_, refresh foreign rows, write each decision with mu_
// free, and only then start threads. writeMu_ is held throughout, so no other operation changes
// the jobs between the phases.
void Service::triggerDue() {
  std::lock_guard write(writeMu_);
  if (closed_) return;
  base::Time now = clock_();
  struct Decision {
    Job job;
    bool start = false;
    bool replace = false;
    std::optional<base::Time> scheduledAt;
  };
  std::vector<Decision> decisions;
  std::vector<std::string> foreign;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : jobs_) {
      if (!entry.job) continue;
      if (entry.foreign) {
        foreign.push_back(id);
        continue;
      }
      if (!entry.job->Enabled) continue;
      Job job = *entry.job;
      // True means the job must not run any more. Its changed copy is queued with start left
      // false, so it is written and put in the table but gets no run.
      if (retireJobLocked(job, now)) {
        decisions.push_back({std::move(job)});
        continue;
      }
      // NextRunAt is not moved when a run starts, only when finishRun records it. A job in flight
      // therefore looks due at every tick, and the running_ check below is what prevents a second
      // start.
      if (!job.NextRunAt || job.NextRunAt->IsZero() || *job.NextRunAt > now) continue;
      std::optional<base::Time> served = *job.NextRunAt;
      bool replace = false;
      if (auto busy = running_.find(id); busy != running_.end()) {
        if (effectiveOverlapPolicy(job) != kOverlapReplace) continue;
        // Replaced once per slot: only when the slot after the busy run's has come.
        if (!busy->second.nextSlot || *busy->second.nextSlot > now) continue;
        // Example: a run serves 10:00 and its nextSlot is 10:01. Ticks before 10:01 leave it alone
        // although NextRunAt still says 10:00. At 10:01 it is replaced, and the new run serves
        // 10:01 rather than the old NextRunAt.
        served = busy->second.nextSlot;
        replace = true;
      }
      job.Stats.RunCount++;
      job.LastStatus = kStatusRunning;
      job.LastError.clear();
      job.UpdatedAt = now;
      decisions.push_back({std::move(job), true, replace, served});
    }
  }

  // Rows another service is running: adopt them once that run has finished.
  for (const std::string& id : foreign) {
    base::Result<std::optional<StoredJob>> row = store_->loadJob(id, now);
    if (!row) continue;
    std::int64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      if (auto it = jobs_.find(id); it != jobs_.end()) seen = it->second.revision;
    }
    // An unchanged revision means the other service has not written since, so the entry stays
    // foreign. A missing row or a new revision is adopted, and if that row says "running" again
    // the job remains foreign.
    if (!*row || (*row)->revision != seen) adoptRow(id, std::move(*row));
  }

  std::vector<QueuedRun> queued;
  for (Decision& d : decisions) {
    base::Status st = writeJob(d.job);
    if (!st && base::Is(st.error(), ErrJobChanged())) continue;  // decided again at the next tick
    // Unlike in RunNow, a failure other than a lost race does not stop the run: it is logged and
    // the scheduled slot is still served.
    if (!st) logger::Warnf("cron: persist running state: {}", st.error().message());
    std::lock_guard lock(mu_);
    auto it = jobs_.find(d.job.ID);
    if (it == jobs_.end()) continue;
    *it->second.job = d.job;
    if (!d.start) continue;
    if (d.replace) {
      // The entry is still there, because finishRun needs writeMu_ before it can erase it. Once
      // the new token is stored below, the old run fails the token checks in deliveryAllowed and
      // finishRun, so it neither delivers nor records an outcome.
      JobRun& busy = running_[d.job.ID];
      busy.suppressDelivery = true;
      busy.cancel();
    }
    // Derived from the loop's context, so cancelling the loop in Close also cancels a run that
    // this tick starts after Close has gone through running_.
    auto [runCtx, cancel] = base::WithCancel(loopCtx_);
    JobRun run{base::NewUUID(), cancel, false, slotAfter(d.job, *d.scheduledAt, now)};
    running_[d.job.ID] = run;
    queued.push_back(QueuedRun{d.job, runCtx, run.token, d.scheduledAt});
  }
  // spawnRun locks mu_ itself, so the threads are started after the loop above has released it.
  for (QueuedRun& run : queued) spawnRun(std::move(run), true);
}

void Service::spawnRun(QueuedRun run, bool scheduled) {
  // Declared before the lock so that it is destroyed after it: mu_ is released first, and the
  // joins happen without it.
  std::vector<std::jthread> done;
  std::lock_guard lock(mu_);
  done = addTaskLocked(std::move(run), scheduled);
  // done's threads have returned; they join as the vector goes.
}

std::vector<std::jthread> Service::addTaskLocked(QueuedRun run, bool scheduled) {
  std::vector<std::jthread> done;
  // A thread cannot join itself, so each task leaves its id here as its last act and a later start
  // collects it. Ids that are no longer in tasks_, because Close took the list, are passed over.
  for (std::uint64_t id : finishedTasks_) {
    if (auto it = tasks_.find(id); it != tasks_.end()) {
      done.push_back(std::move(it->second));
      tasks_.erase(it);
    }
  }
  finishedTasks_.clear();
  std::uint64_t task = nextTask_++;
  // The caller holds mu_, so even a task that ends at once cannot list its id before its thread
  // object is stored under that id.
  tasks_[task] = std::jthread([this, task, scheduled, run = std::move(run)] {
    executeJob(run.ctx, run.job, run.token, scheduled, run.scheduledAt);
    std::lock_guard lock(mu_);
    finishedTasks_.push_back(task);
  });
  return done;
}

// Records a run's outcome and frees its running_ entry. Each attempt starts from a fresh copy of
// the table's job, so a retry after a lost write does not count the run twice.
void Service::finishRun(const std::string& id, const std::string& token, std::optional<base::Time> due, bool scheduled,
                        base::Time started, const std::string& output, const std::optional<base::Error>& runErr,
                        const std::optional<base::Error>& deliveryErr) {
  std::lock_guard write(writeMu_);
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    Job job;
    {
      std::lock_guard lock(mu_);
      auto it = jobs_.find(id);
      if (it == jobs_.end() || !it->second.job) {
        // A removed job leaves no trace.
        running_.erase(id);
        return;
      }
      auto run = running_.find(id);
      if (run == running_.end() || run->second.token != token) return;  // superseded
      job = *it->second.job;
    }
    job.LastRunAt = started;
    job.LastOutput = output;
    job.UpdatedAt = started;
    // Exactly one counter goes up per recorded run, and a run error takes precedence over a
    // delivery error.
    if (runErr) {
      job.Stats.FailureCount++;
      job.LastStatus = kStatusFailed;
      job.LastError = runErr->message();
    } else if (deliveryErr) {
      job.Stats.DeliveryFailureCount++;
      job.LastStatus = kStatusDeliveryFailed;
      job.LastError = deliveryErr->message();
    } else {
      job.Stats.SuccessCount++;
      job.LastStatus = kStatusSucceeded;
      job.LastError.clear();
    }
    if (scheduled) {
      // Counts on from the planned slot rather than from the start time. NextRunAt is read from
      // the current job, so a value patched during the run is respected; the slot served and then
      // the start time are fallbacks when it is unset.
      base::Time base = job.NextRunAt && !job.NextRunAt->IsZero() ? *job.NextRunAt : due.value_or(started);
      base::Result<std::optional<base::Time>> next = computeNextAfterRun(base, started, job.Schedule);
      if (!next) {
        // Without a computable next time the job would have no valid slot to wait for, so it is
        // switched off and the schedule error is shown in place of the run's own outcome. The
        // counter raised above stays.
        job.Enabled = false;
        job.NextRunAt.reset();
        job.LastStatus = kStatusFailed;
        job.LastError = next.error().message();
      } else {
        applyNextRunPolicy(job, *next, started);
      }
    } else {
      // A manual run does not use up a slot: the pending NextRunAt is handed on as the next time.
      applyNextRunPolicy(job, job.NextRunAt, started);
    }
    base::Status st = writeJob(job);
    if (!st && base::Is(st.error(), ErrJobChanged())) {
      // Another service changed the row meanwhile: record the outcome on
      // what it wrote. The run entry is ours still; the reload kept it.
      continue;
    }
    // The outcome still goes into the table below, so until a later write succeeds the memory is
    // ahead of the row.
    if (!st) logger::Warnf("cron: persist finished state: {}", st.error().message());
    std::lock_guard lock(mu_);
    running_.erase(id);
    if (auto it = jobs_.find(id); it != jobs_.end()) *it->second.job = std::move(job);
    return;
  }
  logger::Warnf("cron: persist finished state: {}", ErrJobChanged().message());
  std::lock_guard lock(mu_);
  // The outcome is given up, but the entry has to go: left behind, it would make RunNow refuse the
  // job as already running and keep the schedule from starting it under "skip".
  running_.erase(id);
}

// Refuses a run that has no entry, was replaced by one with another token, or was silenced by a
// removal, a disabling update or Close.
bool Service::deliveryAllowed(const std::string& id, const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = running_.find(id);
  return it != running_.end() && it->second.token == token && !it->second.suppressDelivery;
}

// The running_ entry is left for finishRun, which erases it when it finds the job gone. Until then
// it still counts in Status.
void Service::removeJobLocked(const std::string& id) {
  if (auto run = running_.find(id); run != running_.end()) {
    run->second.suppressDelivery = true;
    run->second.cancel();
  }
  jobs_.erase(id);
}

base::Result<Job> Service::RunNow(std::string_view rawID) {
  std::string id = base::TrimmedCopy(rawID);
  if (id.empty()) return base::Err("cron: job id is required");
  std::lock_guard write(writeMu_);
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    base::Time now = clock_();
    Job job;
    {
      std::lock_guard lock(mu_);
      auto it = jobs_.find(id);
      if (closed_) return base::Err("cron: service is closed");
      if (it == jobs_.end() || !it->second.job)
        return base::Err(
            base::Error(fmt::format("cron: unknown job: {}", id), std::string(base::kRequestNotFoundCode)));
      // Covers our own runs as well as another service's, whatever the overlap policy says; a
      // manual request never replaces a run.
      if (running_.contains(id) || it->second.foreign) return base::Err("cron: job is already running");
      job = *it->second.job;
    }
    if (retireJobLocked(job, now)) {
      base::Status st = writeJob(job);
      if (!st && base::Is(st.error(), ErrJobChanged())) continue;
      std::lock_guard lock(mu_);
      if (auto it = jobs_.find(id); it != jobs_.end()) *it->second.job = job;
      return base::Err("cron: job is no longer schedulable");
    }
    // Kept in case Close arrives during the write below and the row has to be put back.
    const Job before = job;
    job.Stats.RunCount++;
    job.LastStatus = kStatusRunning;
    job.LastError.clear();
    job.UpdatedAt = now;
    base::Status st = writeJob(job);
    if (!st && base::Is(st.error(), ErrJobChanged())) continue;
    // Nothing reached the table yet, so a failed write leaves the job as it was.
    if (!st) return tl::unexpected(st.error());
    // Outlives the inner block on purpose, so the finished threads it receives are joined after
    // mu_ is released.
    std::vector<std::jthread> done;
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      auto it = jobs_.find(id);
      if (it == jobs_.end())
        return base::Err(
            base::Error(fmt::format("cron: unknown job: {}", id), std::string(base::kRequestNotFoundCode)));
      // Close may have taken the task list while the row was written; a task
      // added after that would run on unjoined, past the store's close.
      closed = closed_;
      if (!closed) {
        *it->second.job = job;
        // A manual run outlives the tick loop; Close still stops it.
        auto [runCtx, cancel] = base::WithCancel(base::Context());
        // The pending slot serves as nextSlot, so under "replace" the schedule may take over from
        // this manual run as soon as that slot is due.
        JobRun entry{base::NewUUID(), cancel, false, job.NextRunAt};
        running_[id] = entry;
        done = addTaskLocked(QueuedRun{job, runCtx, entry.token, std::nullopt}, false);
      }
    }
    if (closed) {
      // Close waits for writeMu_ before it closes the store, so the row can
      // still be put back as it was.
      if (base::Status undo = writeJob(before); !undo) {
        logger::Warnf("cron: restore job {} after close: {}", id, undo.error().message());
      }
      return base::Err("cron: service is closed");
    }
    return job;
  }
  return tl::unexpected(ErrJobChanged());
}

base::Result<Job> Service::Add(const Job& input) {
  base::Result<Job> job = normalizeNewJob(&input, clock_());
  if (!job) return job;
  // Any id the caller supplied is overwritten. The job enters the table only after Insert
  // succeeded, together with the revision that later writes must match.
  job->ID = base::NewUUID();
  std::lock_guard write(writeMu_);
  base::Result<std::int64_t> revision = store_->Insert(*job);
  if (!revision) return tl::unexpected(revision.error());
  std::lock_guard lock(mu_);
  jobs_[job->ID] = Entry{std::make_shared<Job>(*job), *revision, false};
  return job;
}

base::Result<Job> Service::Update(std::string_view rawID, const Patch& patch) {
  std::string id = base::TrimmedCopy(rawID);
  if (id.empty()) return base::Err("cron: job id is required");
  std::lock_guard write(writeMu_);
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    base::Time now = clock_();
    Job job;
    {
      std::lock_guard lock(mu_);
      auto it = jobs_.find(id);
      if (it == jobs_.end() || !it->second.job)
        return base::Err(
            base::Error(fmt::format("cron: unknown job: {}", id), std::string(base::kRequestNotFoundCode)));
      job = *it->second.job;
    }
    // Applied again to a fresh copy on each attempt, so after a lost race the patch lands on the
    // row the other service wrote instead of overwriting it with our older copy.
    if (base::Status st = applyPatch(job, now, patch); !st) return tl::unexpected(st.error());
    base::Status st = writeJob(job);
    if (!st && base::Is(st.error(), ErrJobChanged())) continue;
    if (!st) return tl::unexpected(st.error());
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end())
      return base::Err(base::Error(fmt::format("cron: unknown job: {}", id), std::string(base::kRequestNotFoundCode)));
    *it->second.job = job;
    if (!job.Enabled) {
      // The run goes on and its outcome counts; only its reply is held back.
      if (auto run = running_.find(id); run != running_.end()) run->second.suppressDelivery = true;
    }
    return job;
  }
  return tl::unexpected(ErrJobChanged());
}

base::Status Service::Remove(std::string_view rawID) {
  std::string id = base::TrimmedCopy(rawID);
  if (id.empty()) return base::Err("cron: job id is required");
  std::lock_guard write(writeMu_);
  {
    std::lock_guard lock(mu_);
    if (!jobs_.contains(id))
      return base::Err(base::Error(fmt::format("cron: unknown job: {}", id), std::string(base::kRequestNotFoundCode)));
  }
  // Only an error stops the removal. The returned flag is not looked at, so a row that is already
  // gone from the store still leads to the job leaving the table and its run being cancelled.
  base::Result<bool> deleted = store_->Delete(id);
  if (!deleted) return tl::unexpected(deleted.error());
  std::lock_guard lock(mu_);
  removeJobLocked(id);
  return base::Ok();
}

base::Result<int> Service::RemoveForUser(std::string_view user_id, const outbound::DeliveryTarget& filter) {
  std::lock_guard write(writeMu_);
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : jobs_) {
      if (entry.job && matchesJobScope(*entry.job, user_id, filter)) ids.push_back(id);
    }
  }
  if (ids.empty()) return 0;
  // Holding writeMu_ since the ids were collected keeps other operations from changing the set. If
  // the delete fails, the table and the runs stay as they are.
  if (base::Status st = store_->DeleteAll(ids); !st) return tl::unexpected(st.error());
  std::lock_guard lock(mu_);
  for (const std::string& id : ids) removeJobLocked(id);
  return static_cast<int>(ids.size());
}

std::vector<Job> Service::List() const {
  std::lock_guard lock(mu_);
  std::vector<Job> out;
  for (const auto& [id, entry] : jobs_) {
    if (entry.job) out.push_back(*entry.job);
  }
  return out;  // the map keeps ids in byte order
}

std::vector<Job> Service::ListForUser(std::string_view user_id, const outbound::DeliveryTarget& filter) const {
  std::lock_guard lock(mu_);
  std::vector<Job> out;
  for (const auto& [id, entry] : jobs_) {
    if (entry.job && matchesJobScope(*entry.job, user_id, filter)) out.push_back(*entry.job);
  }
  return out;
}

// A blank id and an unknown one both give nullopt. The result is a copy, so changing it does not
// touch the table.
std::optional<Job> Service::Get(std::string_view rawID) const {
  std::string id = base::TrimmedCopy(rawID);
  if (id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || !it->second.job) return std::nullopt;
  return *it->second.job;
}

base::Json Service::Status() const {
  std::lock_guard lock(mu_);
  base::Json channels = base::Json::array();
  if (router_) {
    for (const std::string& name : router_->Channels()) channels.push_back(name);
  }
  // jobs_running counts the entries in running_, so runs of other services are not included.
  return base::Json{
      {"running", started_}, {"jobs", jobs_.size()}, {"jobs_running", running_.size()}, {"channels", channels}};
}

// The order matters: mark closed and cancel, join the loop, join the tasks, then close the store.
// writeMu_ is not taken until the tasks are joined, because finishRun needs it and waiting for the
// tasks while holding it would deadlock.
base::Status Service::Close() {
  std::map<std::uint64_t, std::jthread> tasks;
  std::jthread loop;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    for (auto& [id, run] : running_) {
      run.suppressDelivery = true;
      run.cancel();
    }
    if (started_) loopCancel_();
    // Moved out so that the join happens without mu_, which the loop's triggerDue needs to finish
    // its tick.
    loop = std::move(loop_);
  }
  if (loop.joinable()) loop.join();
  // Runs started before the loop stopped are all in tasks_ now; each
  // records its outcome before its thread ends.
  {
    std::lock_guard lock(mu_);
    tasks = std::move(tasks_);
  }
  // Destroying a jthread joins it, so this waits for every remaining run.
  tasks.clear();
  // Waits for an operation still in its row write, such as RunNow putting a row back, before the
  // store goes away.
  std::lock_guard write(writeMu_);
  return store_->Close();
}

}  // namespace brindell::service::work::cron

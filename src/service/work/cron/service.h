// The job service: owns one work runtime's scheduled jobs while it lives.
// It keeps the table in memory, starts due jobs on a one-second tick, runs
// jobs on demand, applies the overlap policy, records each run's outcome
// and next run time, and stops every run on close. Every row write is
// conditional on the revision this service last saw, so two services on one
// store never start one slot twice: the one that loses reloads the row and
// decides again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/runner/runner.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "base/text/time.h"
#include "service/work/cron/job/job.h"
#include "service/work/cron/job/store.h"
#include "service/work/debugrecorder/recorder.h"
#include "service/work/outbound/outbound.h"
#include "service/work/runtimeprofile/profile.h"

namespace brindell::service::work::cron {

struct ServiceOptions {
  std::shared_ptr<runtimeprofile::Resolver> profiles;       // optional
  std::shared_ptr<const debugrecorder::Recorder> recorder;  // optional; else one the run's context carries
  // For tests: the source of the current time (the system clock when unset)
  // and the pause between due checks.
  std::function<base::Time()> clock;
  std::chrono::milliseconds tick_interval{1000};
};

class Service {
 public:
  // Opens the store under state_dir and loads its jobs; writes nothing.
  static base::Result<std::unique_ptr<Service>> New(const std::string& state_dir,
                                                    std::shared_ptr<agent::runner::Runner> runner,
                                                    std::shared_ptr<outbound::Router> router,
                                                    ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Reloads the table from the store and starts the tick loop, once.
  void Start(const base::Context& ctx);
  // Stops every run without delivery, waits until each recorded its
  // outcome and closes the store.
  base::Status Close();

  // {"running", "jobs", "jobs_running", "channels"}.
  base::Json Status() const;
  std::vector<Job> List() const;
  std::vector<Job> ListForUser(std::string_view user_id, const outbound::DeliveryTarget& filter) const;
  base::Result<int> RemoveForUser(std::string_view user_id, const outbound::DeliveryTarget& filter);
  std::optional<Job> Get(std::string_view id) const;
  base::Result<Job> Add(const Job& job);
  base::Result<Job> Update(std::string_view id, const Patch& patch);
  base::Status Remove(std::string_view id);
  base::Result<Job> RunNow(std::string_view id);

  base::Time Now() const { return clock_(); }

  // One due check, as the tick runs it (exposed for the tests).
  void triggerDue();

 private:
  struct JobRun {
    std::string token;
    base::CancelFunc cancel;
    bool suppressDelivery = false;
    // Under "replace": the schedule slot after the one this run serves; the
    // run is replaced only once that slot has come.
    std::optional<base::Time> nextSlot;
  };
  struct QueuedRun {
    Job job;
    base::Context ctx;
    std::string token;
    std::optional<base::Time> scheduledAt;
  };
  struct Entry {
    std::shared_ptr<Job> job;
    std::int64_t revision = 0;
    // The row says "running" for a run of another service.
    bool foreign = false;
  };

  Service(std::unique_ptr<Store> store, std::shared_ptr<agent::runner::Runner> runner,
          std::shared_ptr<outbound::Router> router, ServiceOptions options);

  // Writes a changed copy of a table job under the revision last seen. On
  // a lost race the row is reloaded into the table and ErrJobChanged given.
  // Called with writeMu_ held and mu_ free.
  base::Status writeJob(const Job& job);
  void adoptRow(const std::string& id, std::optional<StoredJob> row);
  void reloadTable(bool honour_foreign);
  void spawnRun(QueuedRun run, bool scheduled);
  // Starts the run's task; called with mu_ held. Gives the finished tasks it
  // took off the list, for the caller to join once mu_ is free.
  std::vector<std::jthread> addTaskLocked(QueuedRun run, bool scheduled);
  void executeJob(const base::Context& ctx, Job job, const std::string& token, bool scheduled,
                  std::optional<base::Time> due);
  void finishRun(const std::string& id, const std::string& token, std::optional<base::Time> due, bool scheduled,
                 base::Time started, const std::string& output, const std::optional<base::Error>& runErr,
                 const std::optional<base::Error>& deliveryErr);
  bool deliveryAllowed(const std::string& id, const std::string& token) const;
  void removeJobLocked(const std::string& id);
  std::optional<base::Time> slotAfter(const Job& job, base::Time served, base::Time now) const;

  std::unique_ptr<Store> store_;
  std::shared_ptr<agent::runner::Runner> runner_;
  std::shared_ptr<outbound::Router> router_;
  std::shared_ptr<runtimeprofile::Resolver> profiles_;
  std::shared_ptr<const debugrecorder::Recorder> recorder_;
  std::function<base::Time()> clock_;
  std::chrono::milliseconds tickInterval_;

  // Serialises every change of the table together with its row write, so a
  // change lands in the table only after its write succeeded. Taken before mu_.
  std::mutex writeMu_;
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, Entry> jobs_;
  std::map<std::string, JobRun> running_;
  std::map<std::string, std::int64_t> builtRevisions_;  // the revisions the construction read
  bool started_ = false;
  bool closed_ = false;
  base::Context loopCtx_;
  base::CancelFunc loopCancel_;
  std::jthread loop_;
  // Run tasks: every one is joined by Close; finished ones are joined by the
  // next start so they do not pile up.
  std::map<std::uint64_t, std::jthread> tasks_;
  std::vector<std::uint64_t> finishedTasks_;
  std::uint64_t nextTask_ = 0;
};

// Trimmed, then cut to its first 2000 code points.
std::string sanitizeStoredOutput(std::string_view reply);

}  // namespace brindell::service::work::cron

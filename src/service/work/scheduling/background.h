// Background model work of a work runner: the session summaries the agent
// framework asks for and the memory extraction after each finished run. The
// coordinator keeps at most one job of each kind per thread (conversation),
// runs summaries first, one job at a time on one worker, and runs jobs on a
// local model under background leases of the model scheduler, so the user's
// runs preempt them. The scheduled session service is the session service
// the agent runs with: it passes everything to the inner (SQLite) service
// but queues the framework's summary requests on the coordinator.
#pragma once

#include "agent/model/model.h"
#include "agent/session/session.h"
#include "base/error/error.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/task_group.h"
#include "base/text/json.h"
#include "config/config.h"
#include "service/work/memory/memory_store.h"
#include "service/work/scheduling/model_scheduler.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::work {

// Threads with pending work when max_pending_threads is not above zero.
inline constexpr std::int64_t kWorkBackgroundDefaultMaxThreads = 8;
// How long one job may take.
inline constexpr std::chrono::seconds kWorkBackgroundJobTimeout{60};
// A memory job whose latest request is older than this when its turn comes is dropped.
inline constexpr std::chrono::minutes kWorkMemoryJobExpiry{30};
// What one memory job carries at most: turns, code points of content, run ids.
inline constexpr int kWorkMemoryJobMaxTurns = 4;
inline constexpr std::size_t kWorkMemoryJobMaxChars = 12000;
inline constexpr std::size_t kWorkMemoryJobMaxRunIDs = 4;

inline constexpr std::string_view kWorkBackgroundSupersededCode = "work_background_superseded";
// "Work background task was superseded": a newer request for the thread replaced the job.
const base::Error& errWorkBackgroundSuperseded();

// The coordinator's state; JSON: the scheduler's snapshot keys, then
// "pendingSummaries" and "pendingMemories".
struct workBackgroundSnapshot {
  workModelSchedulerSnapshot scheduler;
  std::int64_t pendingSummaries = 0;
  std::int64_t pendingMemories = 0;
};
void to_json(base::Json& j, const workBackgroundSnapshot& s);

// The queued messages followed by the new ones; the 2 oldest dropped while
// more than 4 turns ((n + 1) / 2) or more than 12000 code points remain in
// more than 2 messages; then trimWorkMemoryMessages.
std::vector<agent::model::Message> mergeWorkMemoryMessages(const std::vector<agent::model::Message>& queued,
                                                           const std::vector<agent::model::Message>& fresh);
// Cuts the contents to 12000 code points in all: each message in turn may
// keep the remaining budget divided by the messages left (itself included);
// what one leaves unused goes to those after it.
std::vector<agent::model::Message> trimWorkMemoryMessages(std::vector<agent::model::Message> messages);
// What a log line gives as an error's type: its code ("error" without one),
// never its text, which may quote the user.
std::string workLogErrorType(const base::Error& e);
// The model's name without surrounding white space; "" for no model.
std::string workModelName(const std::shared_ptr<agent::model::Model>& m);

class workBackgroundCoordinator {
 public:
  struct Core;

  // Use newWorkBackgroundCoordinator.
  explicit workBackgroundCoordinator(std::shared_ptr<Core> core);
  // Closes it.
  ~workBackgroundCoordinator();
  workBackgroundCoordinator(const workBackgroundCoordinator&) = delete;
  workBackgroundCoordinator& operator=(const workBackgroundCoordinator&) = delete;

  // Queues s's summary for filterKey, or replaces the thread's queued one
  // (force stays set if either asked for it). The model of ctx's invocation,
  // when it has one, decides local and modelName. ctx's values travel with
  // the job, its cancellation does not. Fails on an invalid session key or
  // a closed coordinator.
  base::Status EnqueueSummary(const base::Context& ctx, const agent::session::Session& s, const std::string& filterKey,
                              bool force, bool local, const std::string& modelName);
  // Queues extraction of s's latest turn, folded into the thread's queued
  // job. Nothing is queued without a memory store with an extractor,
  // without a complete turn or for a run already folded in. Fails on a
  // closed coordinator.
  base::Status EnqueueMemory(const agent::session::Session& s, bool local, const std::string& modelName);

  workBackgroundSnapshot Snapshot() const;

  // Drops every queued job, cancels the running one and waits for the
  // worker, at most the scheduler's cancel grace (2 s without one). Always
  // succeeds; later calls do nothing.
  base::Status Close();

 private:
  const std::shared_ptr<Core> core_;
};

// Builds the coordinator and starts its worker in workers, which joins it:
// a job that ignores Close's cancellation may keep the worker past Close and
// past the coordinator (a job's request may hold the coordinator's last
// reference), never past workers. Close the coordinator before workers goes.
// sessions is the inner session service (summaries are made by its
// SummaryService); memory may be null; scheduler may be null (jobs then run
// directly). Of settings only MaxPendingThreads is read. When no thread can
// be started the coordinator is closed from the start.
std::shared_ptr<workBackgroundCoordinator> newWorkBackgroundCoordinator(
    std::shared_ptr<workModelScheduler> scheduler, std::shared_ptr<agent::session::Service> sessions,
    std::shared_ptr<workMemoryStore> memory, const config::WorkModelSchedulingConfig& settings,
    base::TaskGroup& workers, std::shared_ptr<const base::Clock> clock = base::SteadyClock());

// The session service of the work agent. Every operation goes to the inner
// service; EnqueueSummaryJob goes to the coordinator when there is one. The
// state, track, event-window and summary operations answer an error when
// the inner service lacks them.
class workScheduledSessionService : public agent::session::Service,
                                    public agent::session::StateService,
                                    public agent::session::TrackService,
                                    public agent::session::EventWindowService,
                                    public agent::session::SummaryService {
 public:
  // fallbackLocal and fallbackModelName describe the work agent's own model,
  // for summary requests whose run names none; whether it is local is asked
  // per request, as a model resolved after start becomes known late.
  workScheduledSessionService(std::shared_ptr<agent::session::Service> inner,
                              std::shared_ptr<workBackgroundCoordinator> coordinator,
                              std::function<bool()> fallbackLocal, std::string fallbackModelName);

  const std::shared_ptr<agent::session::Service>& Inner() const { return inner_; }

  base::Result<std::shared_ptr<agent::session::Session>> CreateSession(const base::Context& ctx,
                                                                       const agent::session::Key& key,
                                                                       agent::session::StateMap state) override;
  base::Result<std::shared_ptr<agent::session::Session>> GetSession(const base::Context& ctx,
                                                                    const agent::session::Key& key) override;
  base::Result<std::vector<std::shared_ptr<agent::session::Session>>> ListSessions(const base::Context& ctx,
                                                                                   const std::string& app_name,
                                                                                   const std::string& user_id) override;
  base::Status DeleteSession(const base::Context& ctx, const agent::session::Key& key) override;
  base::Status AppendEvent(const base::Context& ctx, agent::session::Session& s, agent::event::Event ev) override;
  // Closes the coordinator, then the inner service, once; every call gives
  // the first error.
  base::Status Close() override;

  base::Status UpdateSessionState(const base::Context& ctx, const agent::session::Key& key,
                                  const agent::session::StateMap& delta) override;
  base::Status UpdateAppState(const base::Context& ctx, const std::string& app_name,
                              const agent::session::StateMap& delta) override;
  base::Result<agent::session::StateMap> ListAppStates(const base::Context& ctx, const std::string& app_name) override;
  base::Status DeleteAppState(const base::Context& ctx, const std::string& app_name, const std::string& key) override;
  base::Status UpdateUserState(const base::Context& ctx, const std::string& app_name, const std::string& user_id,
                               const agent::session::StateMap& delta) override;
  base::Result<agent::session::StateMap> ListUserStates(const base::Context& ctx, const std::string& app_name,
                                                        const std::string& user_id) override;
  base::Status DeleteUserState(const base::Context& ctx, const std::string& app_name, const std::string& user_id,
                               const std::string& key) override;

  // "work session service does not support tracks" without inner tracks.
  base::Status AppendTrackEvent(const base::Context& ctx, const agent::session::Key& key,
                                agent::session::TrackEvent ev) override;
  base::Status AppendTrackEvents(const base::Context& ctx, const agent::session::Key& key,
                                 std::vector<agent::session::TrackEvent> evs) override;
  base::Result<std::vector<agent::session::TrackEvent>> GetTrackEvents(const base::Context& ctx,
                                                                       const agent::session::Key& key,
                                                                       const std::string& track,
                                                                       std::size_t limit) override;
  // "work session service does not support event windows" without inner windows.
  base::Result<std::vector<agent::event::Event>> GetEventWindow(const base::Context& ctx,
                                                                const agent::session::Key& key,
                                                                const agent::session::EventWindowRequest& req) override;

  base::Result<std::optional<agent::session::Summary>> GetSessionSummary(const base::Context& ctx,
                                                                         const agent::session::Session& s,
                                                                         const std::string& filter_key) override;
  base::Status CreateSessionSummary(const base::Context& ctx, const agent::session::Session& s,
                                    const std::string& filter_key, bool force) override;
  base::Status EnqueueSummaryJob(const base::Context& ctx, const agent::session::Session& s,
                                 const std::string& filter_key, bool force) override;

 private:
  const std::shared_ptr<agent::session::Service> inner_;
  agent::session::StateService* const state_;
  agent::session::TrackService* const tracks_;
  agent::session::EventWindowService* const windows_;
  agent::session::SummaryService* const summaries_;
  const std::shared_ptr<workBackgroundCoordinator> coordinator_;
  const std::function<bool()> fallbackLocal_;
  const std::string fallbackModelName_;
  std::once_flag closeOnce_;
  base::Status closeErr_;
};

}  // namespace brindell::service::work

// The work agent's scheduled jobs: a task prompt the agent runs again later,
// once at a moment, at a fixed interval or whenever a cron expression
// matches. This header holds the records with their JSON form, the schedule
// arithmetic, the execution limits, normalisation and patches; none of it
// locks or starts a task. The job service keeps the table under its lock,
// the job tool and the run execution read the same records.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/text/fields.h"
#include "base/text/json.h"
#include "base/text/time.h"
#include "service/work/cron/job/cronexpr.h"
#include "service/work/outbound/outbound.h"

namespace brindell::service::work::cron {

inline constexpr std::string_view kKindAt = "at";
inline constexpr std::string_view kKindEvery = "every";
inline constexpr std::string_view kKindCron = "cron";

inline constexpr std::string_view kOverlapSkip = "skip";
inline constexpr std::string_view kOverlapReplace = "replace";

// The longest run time a job may ask for. A run's deadline is counted in
// nanoseconds of the steady clock, which a few centuries overflow.
inline constexpr std::int64_t kMaxTimeoutSec = 7 * 24 * 3600;

// Who wrote a job: the person (the panel; also every job stored before the
// field existed) or a model through the job tool. A model's job is shown as
// such, so nothing it leaves for later acts unseen.
inline constexpr std::string_view kCreatedByPerson = "";
inline constexpr std::string_view kCreatedByModel = "model";

inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusDeliveryFailed = "delivery_failed";

// The codes of a schedule or job that cannot be kept, one per field a form
// fills in, so that callers answer each as the sender's mistake and a page
// words it: the kind, the "every" interval, the cron expression, its time
// zone, the "at" time, and the message.
inline constexpr std::string_view kErrScheduleKind = "job_schedule_kind_unknown";
inline constexpr std::string_view kErrEveryInvalid = "job_every_invalid";
inline constexpr std::string_view kErrCronInvalid = "job_cron_invalid";
inline constexpr std::string_view kErrTimezoneInvalid = "job_timezone_invalid";
inline constexpr std::string_view kErrAtInvalid = "job_at_invalid";
inline constexpr std::string_view kErrMessageRequired = "job_message_required";

// When a job runs; which fields count depends on Kind.
struct Schedule {
  std::string Kind;      // "at", "every" or "cron" ("after" counts as "at")
  std::string At;        // RFC 3339 with a zone offset
  std::string Every;     // a duration text such as "90s" or "1h30m"
  std::int64_t EveryMS = 0;  // wins over Every when above 0
  std::string CronExpr;
  std::string Timezone;  // IANA name for "cron"; empty is the local zone
  bool operator==(const Schedule&) const = default;
};

struct ExecutionPolicy {
  std::int64_t MaxRuns = 0;             // 0 is unlimited
  std::optional<base::Time> EndsAt;     // no run at or after it
  std::string OverlapPolicy;            // "skip" or "replace"
  bool operator==(const ExecutionPolicy&) const = default;
};

struct ExecutionStats {
  std::int64_t RunCount = 0;  // counted when a run starts
  std::int64_t SuccessCount = 0;
  std::int64_t FailureCount = 0;
  std::int64_t DeliveryFailureCount = 0;
  bool operator==(const ExecutionStats&) const = default;
};

// The runtime profile a job was created under.
struct RuntimeProfileRef {
  std::string ID;
  std::string Version;
  std::string AppName;
  std::string Channel;
  std::string TenantID;
  std::string SessionID;
  bool operator==(const RuntimeProfileRef&) const = default;
};

struct Job {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  cron::Schedule Schedule;
  ExecutionPolicy Policy;
  ExecutionStats Stats;
  std::string Message;
  std::string UserID;
  std::int64_t TimeoutSec = 0;  // 0 or less: no limit; at most kMaxTimeoutSec
  outbound::DeliveryTarget Delivery;
  std::optional<RuntimeProfileRef> Profile;
  std::string CreatedBy;     // kCreatedByPerson or kCreatedByModel
  std::string Conversation;  // the model's conversation (session id), when a model wrote it
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> LastRunAt;
  std::optional<base::Time> NextRunAt;
  std::string LastStatus;
  std::string LastError;
  std::string LastOutput;

  // A deep copy; a missing job gives a missing copy.
  std::unique_ptr<Job> clone() const { return std::make_unique<Job>(*this); }
  bool operator==(const Job&) const = default;
};

// A partial update: every present member is set.
struct Patch {
  std::optional<std::string> Name;
  std::optional<std::string> Message;
  std::optional<bool> Enabled;
  std::optional<cron::Schedule> Schedule;
  std::optional<std::string> ScheduleTimezone;  // applied after Schedule, so it wins
  std::optional<ExecutionPolicy> Policy;
  std::optional<std::int64_t> TimeoutSec;
  std::optional<std::string> Channel;
  std::optional<std::string> Target;
  // Set when a model changes the job's task or schedule: the job becomes the model's.
  std::optional<std::string> CreatedBy;
  std::optional<std::string> Conversation;
};

template <class V>
void Fields(V& v, Schedule& s) {
  v("kind", s.Kind);
  v("at", s.At, base::kOmitEmpty);
  v("every", s.Every, base::kOmitEmpty);
  v("every_ms", s.EveryMS, base::kOmitEmpty);
  v("cron_expr", s.CronExpr, base::kOmitEmpty);
  v("timezone", s.Timezone, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, ExecutionPolicy& p) {
  v("max_runs", p.MaxRuns, base::kOmitEmpty);
  v("ends_at", p.EndsAt, base::kOmitEmpty);
  v("overlap_policy", p.OverlapPolicy, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, ExecutionStats& s) {
  v("run_count", s.RunCount, base::kOmitEmpty);
  v("success_count", s.SuccessCount, base::kOmitEmpty);
  v("failure_count", s.FailureCount, base::kOmitEmpty);
  v("delivery_failure_count", s.DeliveryFailureCount, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, RuntimeProfileRef& p) {
  v("id", p.ID, base::kOmitEmpty);
  v("version", p.Version, base::kOmitEmpty);
  v("app_name", p.AppName, base::kOmitEmpty);
  v("channel", p.Channel, base::kOmitEmpty);
  v("tenant_id", p.TenantID, base::kOmitEmpty);
  v("session_id", p.SessionID, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, Job& j) {
  v("id", j.ID);
  v("name", j.Name, base::kOmitEmpty);
  v("enabled", j.Enabled);
  v("schedule", j.Schedule);
  v("policy", j.Policy);
  v("stats", j.Stats);
  v("message", j.Message);
  v("user_id", j.UserID);
  v("timeout_sec", j.TimeoutSec, base::kOmitEmpty);
  v("delivery", j.Delivery);
  v("profile", j.Profile, base::kOmitEmpty);
  v("created_by", j.CreatedBy, base::kOmitEmpty);
  v("conversation", j.Conversation, base::kOmitEmpty);
  v("created_at", j.CreatedAt);
  v("updated_at", j.UpdatedAt);
  v("last_run_at", j.LastRunAt, base::kOmitEmpty);
  v("next_run_at", j.NextRunAt, base::kOmitEmpty);
  v("last_status", j.LastStatus, base::kOmitEmpty);
  v("last_error", j.LastError, base::kOmitEmpty);
  v("last_output", j.LastOutput, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, Patch& p) {
  v("name", p.Name, base::kOmitEmpty);
  v("message", p.Message, base::kOmitEmpty);
  v("enabled", p.Enabled, base::kOmitEmpty);
  v("schedule", p.Schedule, base::kOmitEmpty);
  v("schedule_timezone", p.ScheduleTimezone, base::kOmitEmpty);
  v("policy", p.Policy, base::kOmitEmpty);
  v("timeout_sec", p.TimeoutSec, base::kOmitEmpty);
  v("channel", p.Channel, base::kOmitEmpty);
  v("target", p.Target, base::kOmitEmpty);
  v("created_by", p.CreatedBy, base::kOmitEmpty);
  v("conversation", p.Conversation, base::kOmitEmpty);
}

// The JSON forms the store and the tool results use; keys are read ignoring
// letter case (an exact key first) and keys outside the record are ignored.
base::OrderedJson JobToJSON(const Job& job);
base::Result<Job> JobFromJSON(const base::Json& j);
base::OrderedJson PatchToJSON(const Patch& patch);
base::Result<Patch> PatchFromJSON(const base::Json& j);

// Deep copies with the missing entries dropped.
std::vector<Job> cloneJobs(const std::vector<std::shared_ptr<Job>>& jobs);
// Copies of every job of a table, in no particular order.
std::vector<Job> mapJobs(const std::map<std::string, std::shared_ptr<Job>>& jobs);

// True when the reference's trimmed id, version or app name is not empty.
bool hasProfile(const RuntimeProfileRef& ref);

// Schedules (schedule.cpp).

// Trimmed and lower-cased; "after" becomes "at".
std::string normalizeScheduleKind(std::string_view kind);
// Trimmed and lower-cased; empty gives "skip"; only "skip" and "replace" pass.
base::Result<std::string> normalizeOverlapPolicy(std::string_view value);
base::Result<base::Time> parseAtTime(std::string_view at);
// EveryMS when above 0, else the Every text; positive and within the range
// of a nanosecond count.
base::Result<std::chrono::nanoseconds> parseEveryInterval(const Schedule& schedule);
// The expression in the schedule's zone (which wins over the expression's
// own "CRON_TZ=" prefix), else in the local zone.
base::Result<CronSchedule> parseCronSpec(const Schedule& schedule);
// The first run time of a job: the at time (which may be past), now plus the
// interval, or the first cron match after now.
base::Result<base::Time> computeNextRun(base::Time now, const Schedule& schedule);
// The next run time after a scheduled run that was due at base and started
// at after: none for "at", the first point of the every grid from base
// strictly after the start, or the first cron match after the start.
base::Result<std::optional<base::Time>> computeNextAfterRun(base::Time base, base::Time after,
                                                             const Schedule& schedule);
// One line such as "every 1h" or "cron 0 9 * * * (Asia/Shanghai)".
std::string ScheduleSummary(const Schedule& schedule);

// Limits (policy.cpp). The callers hold the service lock.

bool executionLimitReached(const Job& job);
bool executionWindowClosed(const Job& job, base::Time now);
bool nextRunAllowed(const Job& job, const std::optional<base::Time>& next, base::Time now);
// Takes next when allowed (none also disables the job); otherwise disables the job.
void applyNextRunPolicy(Job& job, const std::optional<base::Time>& next, base::Time now);
// Disables an enabled job whose limit is reached or window closed; true iff it did.
bool retireJobLocked(Job& job, base::Time now);

// Normalisation and patches (policy.cpp), on copies.

base::Status normalizeFields(Job* job, bool is_new, base::Time now);
base::Result<Job> normalizeCommon(Job job, bool is_new, base::Time now);
base::Result<Job> normalizeNewJob(const Job* input, base::Time now);
base::Result<Job> normalizeLoadedJob(const Job* job, base::Time now);
base::Status applyPatch(Job& job, base::Time now, const Patch& patch);

}  // namespace brindell::service::work::cron

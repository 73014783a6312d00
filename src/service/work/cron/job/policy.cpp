// Execution limits, normalisation of new, loaded and patched jobs, and patches.
#include <algorithm>

#include "base/error/invalid_request.h"
#include "base/text/text.h"
#include "service/work/cron/job/job.h"

namespace brindell::service::work::cron {

namespace {

void Trim(std::string& s) { s = base::TrimmedCopy(s); }

}  // namespace

// A limit below 1 means no limit. With MaxRuns 3, a RunCount of 2 leaves room for one more run and
// 3 ends the job.
bool executionLimitReached(const Job& job) { return job.Policy.MaxRuns >= 1 && job.Stats.RunCount >= job.Policy.MaxRuns; }

// The end itself is outside the window: at now == EndsAt it is already closed. Without EndsAt it
// stays open.
bool executionWindowClosed(const Job& job, base::Time now) {
  return job.Policy.EndsAt && !(*job.Policy.EndsAt > now);
}

// An empty next passes, because having no further slot is not a breach of the policy;
// applyNextRunPolicy deals with that case. A slot equal to EndsAt is refused.
bool nextRunAllowed(const Job& job, const std::optional<base::Time>& next, base::Time now) {
  if (executionLimitReached(job) || executionWindowClosed(job, now)) return false;
  if (!next || !job.Policy.EndsAt) return true;
  return *next < *job.Policy.EndsAt;
}

// Keeps Enabled and NextRunAt in step: a job left without a slot, whether refused or none exists,
// is also disabled. It never turns a job on, so callers decide that beforehand, and it leaves
// UpdatedAt alone.
void applyNextRunPolicy(Job& job, const std::optional<base::Time>& next, base::Time now) {
  if (nextRunAllowed(job, next, now)) {
    job.NextRunAt = next;
    if (!next) job.Enabled = false;
    return;
  }
  job.Enabled = false;
  job.NextRunAt.reset();
}

// Returns true when it changed the job, and stamps UpdatedAt just then. An already disabled job is
// left untouched. It takes no lock itself.
bool retireJobLocked(Job& job, base::Time now) {
  if (!job.Enabled) return false;
  if (!executionLimitReached(job) && !executionWindowClosed(job, now)) return false;
  job.Enabled = false;
  job.NextRunAt.reset();
  job.UpdatedAt = now;
  return true;
}

// Edits the job in place and may stop halfway with an error, so the callers here hand it a copy.
// Trimming comes before the checks, which makes a message of blanks count as missing.
base::Status normalizeFields(Job* job, bool is_new, base::Time now) {
  if (!job) return base::Err("cron: nil job");
  Trim(job->Name);
  Trim(job->Message);
  Trim(job->UserID);
  Trim(job->Delivery.Channel);
  Trim(job->Delivery.Target);
  // Left in place, a zero time would act as a real end when the window is checked.
  if (job->Policy.EndsAt && job->Policy.EndsAt->IsZero()) job->Policy.EndsAt.reset();
  base::Result<std::string> overlap = normalizeOverlapPolicy(job->Policy.OverlapPolicy);
  if (!overlap) return tl::unexpected(overlap.error());
  job->Policy.OverlapPolicy = *overlap;
  if (job->Message.empty())
    return base::Err(base::AsClientFault(base::Error("cron: message is required", std::string(kErrMessageRequired))));
  if (job->UserID.empty()) return base::Err("cron: user id is required");
  if (job->Policy.MaxRuns < 0) return base::Err("cron: max_runs must be non-negative");
  const ExecutionStats& s = job->Stats;
  if (s.RunCount < 0 || s.SuccessCount < 0 || s.FailureCount < 0 || s.DeliveryFailureCount < 0) {
    return base::Err("cron: execution stats must be non-negative");
  }
  if (job->CreatedAt.IsZero()) job->CreatedAt = now;
  if (is_new) job->Enabled = true;
  // A status of "running" does not survive normalising, so a job loaded after a stop in mid-run
  // starts out idle.
  if (job->LastStatus.empty() || job->LastStatus == kStatusRunning) job->LastStatus = kStatusIdle;
  // Called for its error alone; the time is dropped and callers work out the slot themselves. A
  // disabled job therefore needs a valid schedule too.
  if (base::Result<base::Time> next = computeNextRun(now, job->Schedule); !next) return tl::unexpected(next.error());
  job->UpdatedAt = now;
  return base::Ok();
}

base::Result<Job> normalizeCommon(Job job, bool is_new, base::Time now) {
  if (job.TimeoutSec > kMaxTimeoutSec) return base::Err("cron: timeout_sec must be at most {}", kMaxTimeoutSec);
  if (base::Status st = normalizeFields(&job, is_new, now); !st) return tl::unexpected(st.error());
  base::Result<base::Time> next = computeNextRun(now, job.Schedule);
  if (!next) return tl::unexpected(next.error());
  if (job.Enabled) {
    applyNextRunPolicy(job, *next, now);
  } else {
    job.NextRunAt.reset();
  }
  return job;
}

// A null input becomes an empty job, which then fails the message check. CreatedAt from the input
// is overwritten.
base::Result<Job> normalizeNewJob(const Job* input, base::Time now) {
  Job job = input ? *input : Job{};
  job.CreatedAt = now;
  job.UpdatedAt = now;
  return normalizeCommon(std::move(job), true, now);
}

base::Result<Job> normalizeLoadedJob(const Job* stored, base::Time now) {
  if (!stored) return base::Err("cron: nil job");
  if (base::IsBlank(stored->ID)) return base::Err("cron: empty job id");
  Job job = *stored;
  // A row written before the bound existed keeps its job, held to the bound.
  job.TimeoutSec = std::min(job.TimeoutSec, kMaxTimeoutSec);
  // Goes to normalizeFields directly, since normalizeCommon would replace the stored due time with
  // one counted from now.
  if (base::Status st = normalizeFields(&job, false, now); !st) return tl::unexpected(st.error());
  if (!job.Enabled) {
    job.NextRunAt.reset();
  } else if (job.NextRunAt && !job.NextRunAt->IsZero()) {
    // Kept even when it passed while the program was down: one catch-up run.
    applyNextRunPolicy(job, job.NextRunAt, now);
  } else {
    base::Result<base::Time> next = computeNextRun(now, job.Schedule);
    if (!next) return tl::unexpected(next.error());
    applyNextRunPolicy(job, *next, now);
  }
  retireJobLocked(job, now);
  return job;
}

// All changes go to a copy that replaces the job after it has passed normalising, so a failing
// patch changes nothing.
base::Status applyPatch(Job& job, base::Time now, const Patch& patch) {
  Job next = job;
  if (patch.Name) next.Name = *patch.Name;
  if (patch.Message) next.Message = *patch.Message;
  if (patch.Enabled) next.Enabled = *patch.Enabled;
  if (patch.Schedule) next.Schedule = *patch.Schedule;
  // Must follow the schedule assignment, or a patched schedule would overwrite this zone. Given
  // alone, it changes the zone of the schedule the job already has.
  if (patch.ScheduleTimezone) next.Schedule.Timezone = *patch.ScheduleTimezone;
  // Replaces the policy as a whole: limits the patch leaves unset are not taken over from the job.
  if (patch.Policy) next.Policy = *patch.Policy;
  if (patch.TimeoutSec) next.TimeoutSec = *patch.TimeoutSec;
  if (patch.Channel) next.Delivery.Channel = *patch.Channel;
  if (patch.Target) next.Delivery.Target = *patch.Target;
  if (patch.CreatedBy) next.CreatedBy = *patch.CreatedBy;
  if (patch.Conversation) next.Conversation = *patch.Conversation;
  next.UpdatedAt = now;
  // With is_new false a patched Enabled of false survives. The next run is counted afresh from now
  // whatever was patched: a 24h job due at 10:00 tomorrow, renamed today at 15:20, becomes due at
  // 15:20 tomorrow.
  base::Result<Job> normalized = normalizeCommon(std::move(next), false, now);
  if (!normalized) return tl::unexpected(normalized.error());
  job = std::move(*normalized);
  if (!job.Enabled) job.NextRunAt.reset();
  return base::Ok();
}

}  // namespace brindell::service::work::cron

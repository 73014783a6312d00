/*
 * Runs jobs through the new, loaded and patched paths and checks the run limits against fixed
 * times passed in as now, so due times can be compared exactly. Hourly gives a small valid job
 * that tests bend one way or another. Where a test needs an enabled job with a first slot, it
 * usually takes the result of normalizeNewJob, then changes policy or counts and calls the limit
 * functions on it.
 */
#include <gtest/gtest.h>

#include <limits>

#include "service/work/cron/job/test_util.h"

#include "service/work/cron/job/job.h"

namespace brindell::service::work::cron {
namespace {

using std::chrono::hours;

// Holds just what validation asks for, plus the ID that loading needs. Enabled is not set here, so
// a test that skips normalizeNewJob sets it itself.
Job Hourly() {
  Job j;
  j.ID = "job-1";
  j.Message = "check the inbox";
  j.UserID = "local-1000";
  j.Schedule = Schedule{.Kind = "every", .Every = "1h"};
  return j;
}

TEST(Normalize, NewJobIsTrimmedEnabledIdleAndScheduled) {
  Job in = Hourly();
  in.Name = "  inbox  ";
  in.Message = "  check the inbox \n";
  in.UserID = " local-1000 ";
  in.Delivery = {" telegram ", " chat:1 "};
  in.Policy.EndsAt = base::Time();  // zero counts as absent
  in.LastStatus = "running";
  const base::Time now = T("2025-01-15T10:00:00+01:00");
  base::Result<Job> j = normalizeNewJob(&in, now);
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->Name, "inbox");
  EXPECT_EQ(j->Message, "check the inbox");
  EXPECT_EQ(j->UserID, "local-1000");
  EXPECT_EQ(j->Delivery, (outbound::DeliveryTarget{"telegram", "chat:1"}));
  EXPECT_FALSE(j->Policy.EndsAt);
  // The input named no overlap policy; a blank one is stored as "skip".
  EXPECT_EQ(j->Policy.OverlapPolicy, "skip");
  EXPECT_TRUE(j->Enabled);
  EXPECT_EQ(j->LastStatus, "idle");
  EXPECT_EQ(j->CreatedAt, now);
  EXPECT_EQ(j->UpdatedAt, now);
  // One hour after 10:00+01:00, the first slot is 11:00+01:00; creating the job does not make it
  // due at once.
  ASSERT_TRUE(j->NextRunAt);
  EXPECT_EQ(*j->NextRunAt, now.Add(hours(1)));

  // Null is read as an empty job, and the message is the first required field to be checked.
  base::Result<Job> empty = normalizeNewJob(nullptr, now);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "cron: message is required");
}

// Each case spoils one field of a valid job, so the expected message points at a single check.
TEST(Normalize, InvalidFieldsFail) {
  struct Case {
    void (*edit)(Job&);
    const char* want;
  };
  // The interval of 9223372036855 ms is the smallest that no longer fits 64-bit nanoseconds, whose
  // maximum is 9223372036854775807. The cron expression asks for 30 February, which parses but
  // never comes. The overlap policy and schedule kind are quoted in the error as they were given.
  const Case cases[] = {
      {[](Job& j) { j.Message = " "; }, "cron: message is required"},
      {[](Job& j) { j.UserID = ""; }, "cron: user id is required"},
      {[](Job& j) { j.Policy.MaxRuns = -1; }, "cron: max_runs must be non-negative"},
      {[](Job& j) { j.Stats.DeliveryFailureCount = -1; }, "cron: execution stats must be non-negative"},
      {[](Job& j) { j.Policy.OverlapPolicy = "Queue"; }, "cron: unsupported overlap policy: Queue"},
      {[](Job& j) { j.Schedule.Kind = "hourly"; }, "cron: unsupported schedule kind: hourly"},
      {[](Job& j) { j.Schedule = Schedule{.Kind = "every", .EveryMS = 9223372036855}; },
       "cron: every interval is too large"},
      {[](Job& j) { j.Schedule = Schedule{.Kind = "cron", .CronExpr = "0 0 30 2 *"}; },
       "cron: cron expression has no next run time"},
      {[](Job& j) { j.TimeoutSec = 10000000000; }, "cron: timeout_sec must be at most 604800"},
      {[](Job& j) { j.TimeoutSec = kMaxTimeoutSec + 1; }, "cron: timeout_sec must be at most 604800"},
  };
  for (const Case& c : cases) {
    // A fresh job per round keeps one case's edit out of the next.
    Job j = Hourly();
    c.edit(j);
    base::Result<Job> out = normalizeNewJob(&j, T("2025-01-15T10:00:00Z"));
    ASSERT_FALSE(out) << c.want;
    EXPECT_EQ(out.error().message(), c.want);
  }
  // These inputs are turned away before the time is used, so reading the real clock does not
  // affect the result.
  EXPECT_EQ(normalizeFields(nullptr, true, base::Time::Now()).error().message(), "cron: nil job");
  EXPECT_EQ(normalizeLoadedJob(nullptr, base::Time::Now()).error().message(), "cron: nil job");
  Job no_id = Hourly();
  no_id.ID = "  ";
  EXPECT_EQ(normalizeLoadedJob(&no_id, base::Time::Now()).error().message(), "cron: empty job id");
}

// The same bound is enforced in two ways: new and patched jobs above it are rejected, while a
// loaded job is lowered to it. The bound itself is allowed.
TEST(Normalize, TimeoutIsHeldToItsBound) {
  const base::Time now = T("2025-01-15T10:00:00Z");
  Job j = Hourly();
  j.TimeoutSec = kMaxTimeoutSec;
  ASSERT_TRUE(normalizeNewJob(&j, now));
  Patch patch;
  patch.TimeoutSec = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(applyPatch(j, now, patch).error().message(), "cron: timeout_sec must be at most 604800");
  // The rejected value reached applyPatch's copy, not this job.
  EXPECT_EQ(j.TimeoutSec, kMaxTimeoutSec);
  // A stored row from before the bound loads, held to it.
  j.TimeoutSec = 10000000000;
  base::Result<Job> loaded = normalizeLoadedJob(&j, now);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->TimeoutSec, kMaxTimeoutSec);
}

TEST(Normalize, LoadedJobKeepsItsDueTimeAndForgetsARunInProgress) {
  const base::Time now = T("2025-01-15T10:00:00Z");
  Job stored = Hourly();
  stored.Enabled = true;
  stored.LastStatus = "running";
  stored.Stats.RunCount = 4;
  stored.NextRunAt = T("2025-01-14T08:00:00Z");  // passed while the program was down
  base::Result<Job> j = normalizeLoadedJob(&stored, now);
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->LastStatus, "idle");
  EXPECT_EQ(j->Stats.RunCount, 4);
  // The slot lies 26 hours before now and is still kept, because the policy compares it with
  // EndsAt and not with now.
  EXPECT_EQ(*j->NextRunAt, T("2025-01-14T08:00:00Z"));
  EXPECT_TRUE(j->Enabled);

  // With no stored slot, the first one is counted from the load time.
  stored.NextRunAt.reset();
  EXPECT_EQ(*normalizeLoadedJob(&stored, now)->NextRunAt, now.Add(hours(1)));

  // A disabled job loses even a slot that is due right now.
  stored.Enabled = false;
  stored.NextRunAt = now;
  j = normalizeLoadedJob(&stored, now);
  EXPECT_FALSE(j->Enabled);
  EXPECT_FALSE(j->NextRunAt);

  // A job that used up its runs is retired as it loads.
  stored.Enabled = true;
  // The run count of 4 set above now meets the limit, although the slot left from the previous
  // step is due.
  stored.Policy.MaxRuns = 4;
  j = normalizeLoadedJob(&stored, now);
  EXPECT_FALSE(j->Enabled);
  EXPECT_FALSE(j->NextRunAt);
}

// A time in the past is accepted for kind "at", since it is returned without being compared with
// now.
TEST(Limits, PastAtJobIsDueAtOnceAndEndsAfterItsRun) {
  const base::Time now = T("2025-01-15T10:00:00Z");
  Job in = Hourly();
  in.Schedule = Schedule{.Kind = "at", .At = "2025-01-15T09:00:00Z"};
  base::Result<Job> j = normalizeNewJob(&in, now);
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_TRUE(j->Enabled);
  EXPECT_EQ(*j->NextRunAt, T("2025-01-15T09:00:00Z"));
  auto next = computeNextAfterRun(*j->NextRunAt, now, j->Schedule);
  // Checks for the absence of an error; the optional inside is empty, because an "at" job has no
  // second slot. Passing that on is what disables the job.
  ASSERT_TRUE(next);
  applyNextRunPolicy(*j, *next, now);
  EXPECT_FALSE(j->Enabled);
  EXPECT_FALSE(j->NextRunAt);
}

TEST(Limits, MaxRunsEndTheJobAfterTheLastRun) {
  const base::Time now = T("2025-01-15T10:00:00Z");
  const Job in = Hourly();
  Job j = *normalizeNewJob(&in, now);
  // Set after normalising, so the job is still enabled and has its first slot when the counts
  // change.
  j.Policy.MaxRuns = 3;
  j.Stats.RunCount = 2;
  EXPECT_FALSE(executionLimitReached(j));
  EXPECT_TRUE(nextRunAllowed(j, now.Add(hours(1)), now));
  // A run that has started counts already, so the limit is reached before the slot after it is
  // chosen.
  j.Stats.RunCount = 3;  // the third run started
  EXPECT_TRUE(executionLimitReached(j));
  applyNextRunPolicy(j, now.Add(hours(1)), now);
  EXPECT_FALSE(j.Enabled);
  EXPECT_FALSE(j.NextRunAt);
  // A disabled job is never retired, so it can still be run by hand.
  EXPECT_FALSE(retireJobLocked(j, now));
}

// With the end at 18:00, a slot at 17:00 is allowed and one at exactly 18:00 is refused, which
// disables the job.
TEST(Limits, EndsAtStopsASlotAtOrAfterIt) {
  const base::Time now = T("2025-01-15T16:30:00Z");
  Job j = Hourly();
  j.Enabled = true;
  j.Policy.EndsAt = T("2025-01-15T18:00:00Z");
  EXPECT_TRUE(nextRunAllowed(j, T("2025-01-15T17:00:00Z"), now));
  EXPECT_TRUE(nextRunAllowed(j, std::nullopt, now));
  applyNextRunPolicy(j, T("2025-01-15T18:00:00Z"), now);
  EXPECT_FALSE(j.Enabled);
  EXPECT_FALSE(j.NextRunAt);

  // The refused slot switched the job off, and retireJobLocked ignores disabled jobs, so both
  // fields are set again. At 16:30 the window is still open.
  j.Enabled = true;
  j.NextRunAt = T("2025-01-15T17:00:00Z");
  EXPECT_FALSE(retireJobLocked(j, now));
  // The same instant that is too late for a slot also closes the window and retires the job.
  const base::Time end = T("2025-01-15T18:00:00Z");
  EXPECT_TRUE(executionWindowClosed(j, end));
  EXPECT_TRUE(retireJobLocked(j, end));
  EXPECT_FALSE(j.Enabled);
  EXPECT_FALSE(j.NextRunAt);
  EXPECT_EQ(j.UpdatedAt, end);
}

TEST(Patch, RenameMovesTheNextRunAFullIntervalOn) {
  Job in = Hourly();
  in.Schedule.Every = "24h";
  Job j = *normalizeNewJob(&in, T("2025-01-15T10:00:00Z"));
  const base::Time later = T("2025-01-15T15:20:00Z");
  // The slot moves from 10:00 to 15:20 on the next day, even though the schedule was not patched.
  ASSERT_TRUE(applyPatch(j, later, Patch{.Name = "renamed"}));
  EXPECT_EQ(j.Name, "renamed");
  EXPECT_EQ(*j.NextRunAt, later.Add(hours(24)));
  EXPECT_EQ(j.UpdatedAt, later);

  ASSERT_TRUE(applyPatch(j, later, Patch{.Enabled = false}));
  EXPECT_FALSE(j.Enabled);
  EXPECT_FALSE(j.NextRunAt);
}

// The zone given on its own beats the UTC inside the patched schedule. 09:00 in Shanghai is
// 01:00Z, one hour after now, so the slot falls on the same day.
TEST(Patch, TimezoneWinsOverThePatchedSchedulesZone) {
  const Job in = Hourly();
  Job j = *normalizeNewJob(&in, T("2025-01-15T00:00:00Z"));
  Patch p;
  p.Schedule = Schedule{.Kind = "cron", .CronExpr = "0 9 * * *", .Timezone = "UTC"};
  p.ScheduleTimezone = "Asia/Shanghai";
  // Patched text goes through the same trimming as a new job's.
  p.Channel = " wecom ";
  ASSERT_TRUE(applyPatch(j, T("2025-01-15T00:00:00Z"), p));
  EXPECT_EQ(j.Schedule.Timezone, "Asia/Shanghai");
  EXPECT_EQ(j.Delivery.Channel, "wecom");
  EXPECT_EQ(j.NextRunAt->FormatRFC3339(), "2025-01-15T09:00:00+08:00");
}

TEST(Patch, FailingPatchLeavesTheJobAsItWas) {
  const Job in = Hourly();
  Job j = *normalizeNewJob(&in, T("2025-01-15T00:00:00Z"));
  // The new name is valid and is applied ahead of the failing schedule, so comparing with this
  // snapshot would reveal a half-applied patch.
  const Job before = j;
  Patch p;
  p.Name = "new";
  p.Schedule = Schedule{.Kind = "cron", .CronExpr = "0 0 30 2 *"};
  base::Status st = applyPatch(j, T("2025-01-15T01:00:00Z"), p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cron: cron expression has no next run time");
  EXPECT_EQ(j, before);
}

}  // namespace
}  // namespace brindell::service::work::cron

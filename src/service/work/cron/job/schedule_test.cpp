/*
 * Checks how schedule text is read and which slots come out of it, for the first run and for the
 * one after a run. Tables pair an input with the expected value or the exact error text, and
 * instants are fixed so that no result depends on the clock. The parsing tests come first, because
 * the slot tests rely on the same interval and kind rules.
 */
#include <gtest/gtest.h>

#include "service/work/cron/job/test_util.h"

#include "service/work/cron/job/job.h"

namespace brindell::service::work::cron {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Leaving ms at 0 puts the text in charge, since a positive count would win over it.
Schedule Every(std::string every, std::int64_t ms = 0) {
  return Schedule{.Kind = "every", .Every = std::move(every), .EveryMS = ms};
}

TEST(Schedule, KindsAreTrimmedLowerCasedAndAfterIsAt) {
  EXPECT_EQ(normalizeScheduleKind("  AFTER "), "at");
  EXPECT_EQ(normalizeScheduleKind("Every"), "every");
  Schedule at{.Kind = " After ", .At = "2025-01-15T09:00:00+08:00"};
  EXPECT_EQ(computeNextRun(T("2025-01-15T00:00:00Z"), at)->FormatRFC3339(), "2025-01-15T09:00:00+08:00");
  Schedule weekly{.Kind = " Weekly", .Every = "1h"};
  // Both functions must reject the kind with the same text. The second blank before "Weekly"
  // belongs to the input, which is quoted untrimmed.
  for (auto err : {computeNextRun(T("2025-01-15T00:00:00Z"), weekly).error(),
                   computeNextAfterRun(T("2025-01-15T00:00:00Z"), T("2025-01-15T00:00:00Z"), weekly).error()}) {
    EXPECT_EQ(err.message(), "cron: unsupported schedule kind:  Weekly");
  }
}

TEST(Schedule, EveryIntervals) {
  struct Case {
    Schedule schedule;
    std::chrono::nanoseconds want;
    // Null marks a case that must succeed; otherwise want is not looked at.
    const char* error;
  };
  // The two long numbers sit on either side of the bound: the first is the last count of
  // milliseconds that fits 64-bit nanoseconds. A bare "0" parses and fails for not being positive,
  // while "5" fails earlier for lack of a unit.
  const Case cases[] = {
      {Every("1h", 1500), milliseconds(1500), nullptr},  // every_ms wins
      {Every(" 90s "), std::chrono::seconds(90), nullptr},
      {Every("1.5h"), std::chrono::minutes(90), nullptr},
      {Every("1h", -5), hours(1), nullptr},
      {Every("", 9223372036854), milliseconds(9223372036854), nullptr},
      {Every("", 9223372036855), {}, "cron: every interval is too large"},
      {Every(" "), {}, "cron: every interval is required"},
      {Every("0s"), {}, "cron: every interval must be positive"},
      {Every("0"), {}, "cron: every interval must be positive"},
      {Every("-1m"), {}, "cron: every interval must be positive"},
      {Every("5"), {}, "cron: invalid every interval: time: invalid duration \"5\""},
      {Every("1 h"), {}, "cron: invalid every interval: time: invalid duration \"1 h\""},
  };
  for (const Case& c : cases) {
    base::Result<std::chrono::nanoseconds> d = parseEveryInterval(c.schedule);
    if (c.error) {
      ASSERT_FALSE(d) << c.schedule.Every;
      EXPECT_EQ(d.error().message(), c.error);
    } else {
      ASSERT_TRUE(d) << c.schedule.Every << ": " << d.error().message();
      EXPECT_EQ(*d, c.want) << c.schedule.Every;
    }
  }
}

TEST(Schedule, AtTimes) {
  EXPECT_EQ(parseAtTime(" ").error().message(), "cron: at schedule is required");
  base::Result<base::Time> bad = parseAtTime("2025-01-15 09:00");
  ASSERT_FALSE(bad);
  // Compares just the prefix, because the rest is the time parser's own wording.
  EXPECT_TRUE(base::HasPrefix(bad.error().message(), "cron: invalid at schedule: ")) << bad.error().message();
  EXPECT_FALSE(parseAtTime("2025-01-15T09:00:00"));  // an offset is required
  // The fraction and the offset come back as given; the time is not moved to UTC.
  EXPECT_EQ(parseAtTime("2025-01-15T09:00:00.25+08:00")->FormatRFC3339Nano(), "2025-01-15T09:00:00.25+08:00");
}

// Slots stay on the grid 10:00, 11:00 and so on, however late a run starts, because they are
// counted from the due time and not from the start.
TEST(Schedule, EveryGridSkipsMissedSlotsWithoutDrift) {
  const Schedule hourly = Every("1h");
  const base::Time due = T("2025-01-15T10:00:00Z");
  struct Case {
    const char* started;
    const char* want;
  };
  // A start before the due time still gives the slot one step after it. In the last case the run
  // starts a year late: 8759 whole steps fit between 11:00 and the start, and one more lands on
  // 11:00 that day.
  const Case cases[] = {
      {"2025-01-15T10:00:02Z", "2025-01-15T11:00:00Z"},
      {"2025-01-15T12:30:00Z", "2025-01-15T13:00:00Z"},
      {"2025-01-15T11:00:00Z", "2025-01-15T12:00:00Z"},  // a slot equal to the start is not after it
      {"2025-01-15T09:59:00Z", "2025-01-15T11:00:00Z"},
      {"2026-01-15T10:30:00Z", "2026-01-15T11:00:00Z"},
  };
  for (const Case& c : cases) {
    auto next = computeNextAfterRun(due, T(c.started), hourly);
    // Two checks in one: the call succeeded, and it holds a slot.
    ASSERT_TRUE(next && *next) << c.started;
    // Converted to UTC because the result may be shown in the machine's local zone when the
    // offsets agree.
    EXPECT_EQ((*next)->UTC().FormatRFC3339(), c.want) << c.started;
  }
  // The largest interval does not overflow.
  auto far = computeNextAfterRun(due, T("2025-01-15T12:30:00Z"), Every("", 9223372036854));
  // About 292 years after 2025 lies beyond what 64-bit nanoseconds since 1970 can hold, so a
  // wrapped sum would land before the due time.
  ASSERT_TRUE(far && *far);
  EXPECT_GT(**far, due);
}

TEST(Schedule, NextRunAfterARunByKind) {
  const base::Time due = T("2025-01-15T09:00:00Z");
  auto at = computeNextAfterRun(due, due, Schedule{.Kind = "at", .At = "2025-01-15T09:00:00Z"});
  ASSERT_TRUE(at);
  // The call succeeded, yet there is no further slot: an "at" schedule ends with its run.
  EXPECT_FALSE(*at);

  Schedule daily{.Kind = "cron", .CronExpr = "0 9 * * *", .Timezone = "UTC"};
  auto cron = computeNextAfterRun(due, T("2025-01-15T09:00:05Z"), daily);
  ASSERT_TRUE(cron && *cron);
  EXPECT_EQ((*cron)->FormatRFC3339(), "2025-01-16T09:00:00Z");
  // Started days late: the next match after the start, not after each missed one.
  cron = computeNextAfterRun(due, T("2025-01-20T10:00:00Z"), daily);
  // The start on the 20th at 10:00 is past that day's 09:00, so the 21st is next.
  EXPECT_EQ((*cron)->FormatRFC3339(), "2025-01-21T09:00:00Z");

  // 30 February never comes. Both functions must report that as an error, since an empty slot
  // would read as a schedule that has finished.
  Schedule never{.Kind = "cron", .CronExpr = "0 0 30 2 *", .Timezone = "UTC"};
  for (auto err : {computeNextRun(due, never).error(), computeNextAfterRun(due, due, never).error()}) {
    EXPECT_EQ(err.message(), "cron: cron expression has no next run time");
  }
}

TEST(Schedule, Summaries) {
  struct Case {
    Schedule schedule;
    const char* want;
  };
  // "After" is shown under its normal name "at", while a kind that is not known appears trimmed
  // and otherwise as written.
  const Case cases[] = {
      {Schedule{.Kind = "After", .At = " 2025-01-15T09:00:00Z "}, "at 2025-01-15T09:00:00Z"},
      {Every(" 1h ", 5), "every 1h"},
      {Every("", 1500), "every 1500ms"},
      {Schedule{.Kind = " every "}, "every"},
      {Schedule{.Kind = "cron"}, "cron"},
      {Schedule{.Kind = "cron", .CronExpr = "0 9 * * *"}, "cron 0 9 * * *"},
      {Schedule{.Kind = "cron", .CronExpr = "0 9 * * *", .Timezone = "Asia/Shanghai"}, "cron 0 9 * * * (Asia/Shanghai)"},
      {Schedule{.Kind = " weekly "}, "weekly"},
  };
  for (const Case& c : cases) EXPECT_EQ(ScheduleSummary(c.schedule), c.want);
}

}  // namespace
}  // namespace brindell::service::work::cron

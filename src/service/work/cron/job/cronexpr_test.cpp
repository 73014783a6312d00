/*
 * Checks cron parsing and matching with tables of literal expressions, moments and expected texts.
 * Plain matching and daylight saving go through ExpectNext, which parses straight with
 * CronSchedule::Parse in a named zone. The tests of failures and zone choice build a Schedule and
 * call parseCronSpec, so they also cover how the Timezone field meets the expression's prefix.
 * Times are compared as RFC 3339 text, so a wrong offset fails even when the instant is right.
 */
#include "service/work/cron/job/cronexpr.h"

#include <gtest/gtest.h>

#include "service/work/cron/job/test_util.h"

#include "service/work/cron/job/job.h"
#include "testing/common/scoped_env.h"

namespace brindell::service::work::cron {
namespace {

// A missing match becomes the word "none", which no formatted time can equal, so one string
// comparison covers both outcomes.
std::string NextText(const CronSchedule& s, const char* from) {
  std::optional<base::Time> next = s.Next(T(from));
  return next ? next->FormatRFC3339() : "none";
}

struct NextCase {
  const char* expr;
  const char* from;
  const char* want;  // "none" when nothing matches
};

void ExpectNext(const char* zone_name, const std::vector<NextCase>& cases) {
  // The result is dereferenced at once, so zone_name must be a zone that loads.
  const date::time_zone* zone = *LoadZone(zone_name);
  for (const NextCase& c : cases) {
    base::Result<CronSchedule> s = CronSchedule::Parse(c.expr, zone);
    // A failed parse ends this table here, because the next line dereferences s; a wrong match is
    // only recorded and the later cases still run.
    ASSERT_TRUE(s) << c.expr << ": " << s.error().message();
    EXPECT_EQ(NextText(*s, c.from), c.want) << c.expr << " after " << c.from << " in " << zone_name;
  }
}

// The search is strict: from 10:15:00 a quarter-hour schedule gives 10:30, from 10:14:59.5 it
// gives 10:15. A start with a step runs to the end of the field, so 5/20 means minutes 5, 25 and
// 45, and 59/60 leaves just minute 59. With 13 and Friday both set, the search from 8 February
// 2025 stops at Thursday the 13th, a day before the Friday.
TEST(CronExpr, NextMatchesTheStandardFields) {
  // 2025-01-15 is a Wednesday.
  ExpectNext("UTC", {
      {"*/15 * * * *", "2025-01-15T10:07:30Z", "2025-01-15T10:15:00Z"},
      {"*/15 * * * *", "2025-01-15T10:14:59.5Z", "2025-01-15T10:15:00Z"},
      {"*/15 * * * *", "2025-01-15T10:15:00Z", "2025-01-15T10:30:00Z"},
      {"0 9 * * 1-5", "2025-01-15T10:07:30Z", "2025-01-16T09:00:00Z"},
      {"0 9 * * 1-5", "2025-01-17T10:00:00Z", "2025-01-20T09:00:00Z"},
      {"0 0 1,15 * *", "2025-01-15T10:07:30Z", "2025-02-01T00:00:00Z"},
      {"30 2 * * SUN", "2025-01-15T10:07:30Z", "2025-01-19T02:30:00Z"},
      {"0 12 * * 0", "2025-01-15T10:07:30Z", "2025-01-19T12:00:00Z"},
      {"0 12 * * sat,Sun", "2025-01-15T10:07:30Z", "2025-01-18T12:00:00Z"},
      {"0 0 * JAN,JUL *", "2025-01-15T10:07:30Z", "2025-01-16T00:00:00Z"},
      {"0 0 * jan,Jul *", "2025-01-31T12:00:00Z", "2025-07-01T00:00:00Z"},
      {"0 0 * 11-DEC *", "2025-01-15T10:07:30Z", "2025-11-01T00:00:00Z"},
      {"5/20 * * * *", "2025-01-15T10:07:30Z", "2025-01-15T10:25:00Z"},
      {"5/20 * * * *", "2025-01-15T10:50:00Z", "2025-01-15T11:05:00Z"},
      {"59/60 * * * *", "2025-01-15T10:07:30Z", "2025-01-15T10:59:00Z"},
      {"59/60 * * * *", "2025-01-15T10:59:30Z", "2025-01-15T11:59:00Z"},
      {"10-40/15 8 * * *", "2025-01-15T08:26:00Z", "2025-01-15T08:40:00Z"},
      // Both day fields restricted: either one matching is enough.
      {"0 0 13 * 5", "2025-01-15T10:07:30Z", "2025-01-17T00:00:00Z"},
      {"0 0 13 * 5", "2025-02-08T00:00:00Z", "2025-02-13T00:00:00Z"},
      // One of them "*" or "?": both must match.
      {"0 0 13 * *", "2025-01-15T10:07:30Z", "2025-02-13T00:00:00Z"},
      {"0 0 ? * 5", "2025-01-15T10:07:30Z", "2025-01-17T00:00:00Z"},
      {"0 0 13 * ?", "2025-01-15T10:07:30Z", "2025-02-13T00:00:00Z"},
      {"? * * * *", "2025-01-15T10:07:30Z", "2025-01-15T10:08:00Z"},
      // A leading seconds field.
      {"30 */10 * * * *", "2025-01-15T10:07:30Z", "2025-01-15T10:10:30Z"},
      {"*/20 * * * * *", "2025-01-15T10:07:30Z", "2025-01-15T10:07:40Z"},
      {"0 0 0 29 2 *", "2025-01-15T10:07:30Z", "2028-02-29T00:00:00Z"},
      {"0 0 31 * *", "2025-04-01T00:00:00Z", "2025-05-31T00:00:00Z"},
      {"59 23 31 12 *", "2025-12-31T23:59:00Z", "2026-12-31T23:59:00Z"},
      // No 30th of February within five years, nor ever.
      {"0 0 30 2 *", "2025-01-15T10:07:30Z", "none"},
  });
}

// A single value is checked as a range of one, so 60 is reported as an end too high and day 0 as a
// beginning too low. Names count only in their own field: MON fails as a minute and JAN as a
// weekday. A step may equal the field's span but not exceed it, so 13 is refused for the 12
// months. -5 splits at its hyphen and leaves an empty first number.
TEST(CronExpr, BadExpressionsFailWithTheirReason) {
  struct Case {
    const char* expr;
    const char* want;
  };
  const Case cases[] = {
      {"@hourly", "cron: expected 5 or 6 cron fields, got 1"},
      {"* * * *", "cron: expected 5 or 6 cron fields, got 4"},
      {"* * * * * * *", "cron: expected 5 or 6 cron fields, got 7"},
      {"60 * * * *", "cron: invalid cron expression: end of range (60) above maximum (59): 60"},
      {"* 24 * * *", "cron: invalid cron expression: end of range (24) above maximum (23): 24"},
      {"* * 0 * *", "cron: invalid cron expression: beginning of range (0) below minimum (1): 0"},
      {"* * * 13 *", "cron: invalid cron expression: end of range (13) above maximum (12): 13"},
      {"* * * * 7", "cron: invalid cron expression: end of range (7) above maximum (6): 7"},
      {"30-10 * * * *", "cron: invalid cron expression: beginning of range (30) beyond end of range (10): 30-10"},
      {"a * * * *", "cron: invalid cron expression: failed to parse number \"a\""},
      {"MON * * * *", "cron: invalid cron expression: failed to parse number \"MON\""},
      {"* * * * JAN", "cron: invalid cron expression: failed to parse number \"JAN\""},
      {"*/0 * * * *", "cron: invalid cron expression: step of range should be a positive number: */0"},
      {"*/x * * * *", "cron: invalid cron expression: failed to parse number \"x\""},
      // A step past the field's span would step v beyond int's range.
      {"59/2147483647 * * * *", "cron: invalid cron expression: step of range (2147483647) above the field's span (60): 59/2147483647"},
      {"* */25 * * *", "cron: invalid cron expression: step of range (25) above the field's span (24): */25"},
      {"* * * 1-12/13 *", "cron: invalid cron expression: step of range (13) above the field's span (12): 1-12/13"},
      {"1-2-3 * * * *", "cron: invalid cron expression: too many hyphens: 1-2-3"},
      {"*/5/2 * * * *", "cron: invalid cron expression: too many slashes: */5/2"},
      {"1,,2 * * * *", "cron: invalid cron expression: empty list element"},
      {"-5 * * * *", "cron: invalid cron expression: failed to parse number \"\""},
      {"  ", "cron: cron expression is required"},
  };
  for (const Case& c : cases) {
    // A fixed zone keeps the process's TZ setting out of these cases.
    Schedule s{.Kind = "cron", .CronExpr = c.expr, .Timezone = "UTC"};
    base::Result<CronSchedule> parsed = parseCronSpec(s);
    ASSERT_FALSE(parsed) << c.expr;
    EXPECT_EQ(parsed.error().message(), c.want) << c.expr;
  }
}

// 09:00 in Shanghai is 01:00 UTC, so a search from 00:00 UTC stays on the 15th and one from 02:00
// UTC moves to the 16th. Equal answers under three process zones show that TZ plays no part once a
// zone is given.
TEST(CronExpr, ZoneDecidesTheLocalTimeWhateverTheProcessZone) {
  for (const char* tz : {"UTC", "America/New_York", "Europe/Berlin"}) {
    testkit::ScopedEnv env("TZ", std::string(tz));
    Schedule field{.Kind = "cron", .CronExpr = "0 9 * * *", .Timezone = "Asia/Shanghai"};
    Schedule prefix{.Kind = "cron", .CronExpr = "CRON_TZ=Asia/Shanghai 0 9 * * *"};
    Schedule short_prefix{.Kind = "cron", .CronExpr = "TZ=Asia/Shanghai 0 9 * * *"};
    // The schedule's own zone wins over the expression's prefix.
    Schedule both{.Kind = "cron", .CronExpr = "CRON_TZ=Europe/Paris 0 9 * * *", .Timezone = "Asia/Shanghai"};
    for (const Schedule& s : {field, prefix, short_prefix, both}) {
      // parseCronSpec puts the Timezone field first, the reverse of CronSchedule::Parse, where the
      // prefix beats the argument. If the prefix won here, the last schedule would give
      // 09:00+01:00 for Paris.
      base::Result<CronSchedule> spec = parseCronSpec(s);
      ASSERT_TRUE(spec) << s.CronExpr << ": " << spec.error().message();
      EXPECT_EQ(NextText(*spec, "2025-01-15T00:00:00Z"), "2025-01-15T09:00:00+08:00") << tz << " " << s.CronExpr;
      EXPECT_EQ(NextText(*spec, "2025-01-15T02:00:00Z"), "2025-01-16T09:00:00+08:00") << tz << " " << s.CronExpr;
    }
  }
  // Without a zone the process's zone is used.
  testkit::ScopedEnv env("TZ", std::string("Asia/Tokyo"));
  // 02:00 UTC is already 11:00 in Tokyo, so the next 09:00 falls on the following day.
  base::Result<CronSchedule> local = parseCronSpec(Schedule{.Kind = "cron", .CronExpr = "0 9 * * *"});
  ASSERT_TRUE(local);
  EXPECT_EQ(NextText(*local, "2025-01-15T02:00:00Z"), "2025-01-16T09:00:00+09:00");
}

TEST(CronExpr, UnknownZoneFails) {
  for (const char* expr : {"0 9 * * *", "CRON_TZ=Mars/Olympus 0 9 * * *"}) {
    // The plain expression gets the unknown name from the field, the other from its prefix; both
    // must end in the same message.
    Schedule s{.Kind = "cron", .CronExpr = expr, .Timezone = base::HasPrefix(expr, "CRON") ? "" : "Mars/Olympus"};
    base::Result<CronSchedule> spec = parseCronSpec(s);
    ASSERT_FALSE(spec) << expr;
    EXPECT_EQ(spec.error().message(), "cron: invalid timezone: unknown time zone Mars/Olympus");
  }
  // A path that climbs with ".." must not load as a zone; its error text is left open.
  Schedule traversal{.Kind = "cron", .CronExpr = "0 9 * * *", .Timezone = "../../etc/passwd"};
  EXPECT_FALSE(parseCronSpec(traversal));
}

// 02:30 does not exist on 30 March, so the daily job moves to the 31st, and the every-second one
// goes from 01:59:59 straight to 03:00:00. On 26 October 02:30 comes at 00:30 and again at 01:30
// UTC; after the first, the half-hour schedule waits for 03:00+01:00, which is 02:00 UTC.
TEST(CronExpr, DaylightSavingGapIsSkippedAndRepeatedHourFiresOnce) {
  // 2025-03-30 02:00 CET jumps to 03:00 CEST; 2025-10-26 03:00 CEST falls back to 02:00 CET.
  ExpectNext("Europe/Berlin", {
      {"30 2 * * *", "2025-03-29T12:00:00Z", "2025-03-31T02:30:00+02:00"},
      {"*/30 * * * *", "2025-03-30T00:45:00Z", "2025-03-30T03:00:00+02:00"},
      {"* * * * * *", "2025-03-30T00:59:59Z", "2025-03-30T03:00:00+02:00"},
      {"30 2 * * *", "2025-10-25T12:00:00Z", "2025-10-26T02:30:00+02:00"},
      {"30 2 * * *", "2025-10-26T00:30:00Z", "2025-10-27T02:30:00+01:00"},
      {"0,30 * * * *", "2025-10-26T00:15:00Z", "2025-10-26T02:30:00+02:00"},
      {"0,30 * * * *", "2025-10-26T00:30:00Z", "2025-10-26T03:00:00+01:00"},
      // Starting inside the second pass of the hour: its times already fired.
      {"0,30 * * * *", "2025-10-26T01:10:00Z", "2025-10-26T03:00:00+01:00"},
  });
}

}  // namespace
}  // namespace brindell::service::work::cron

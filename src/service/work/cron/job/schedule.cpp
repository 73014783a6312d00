// The three schedule kinds: parsing, first run time and the next run time
// after a scheduled run.
#include <fmt/format.h>

#include "base/text/text.h"
#include "service/work/cron/job/job.h"

namespace brindell::service::work::cron {

namespace {

// The largest every_ms whose interval still fits a signed 64-bit count of nanoseconds.
constexpr std::int64_t kMaxEveryMS = 9223372036854LL;

// Shared by computeNextRun and computeNextAfterRun, so both report an expression that never
// matches with the same text and code.
base::Error NoNextRun() { return base::Error("cron: cron expression has no next run time", std::string(kErrCronInvalid)); }

// err marked with code, its text and cause kept.
tl::unexpected<base::Error> Coded(const base::Error& err, std::string_view code) {
  return tl::unexpected(err.WithCode(std::string(code)));
}

// Widened to 128 bits because 64-bit nanoseconds since 1970 run out in the year 2262, and the
// largest allowed interval, about 292 years, reaches past that from today.
__int128 NanosOf(const base::Time& t) { return static_cast<__int128>(t.Unix()) * 1000000000 + t.Nanosecond(); }

// The instant ns shown as ref is: in the local zone when ref is a local
// reading (so the offset follows daylight saving), else at ref's offset.
base::Time ShowLike(const base::Time& ref, __int128 ns) {
  auto sec = static_cast<std::int64_t>(ns / 1000000000);
  auto nsec = static_cast<std::int32_t>(ns % 1000000000);
  // Division rounds towards zero, so an instant before 1970 leaves a negative remainder. For ns =
  // -1 this turns 0 s and -1 ns into -1 s and 999999999 ns.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  base::Time t = base::Time::FromUnix(sec, nsec, ref.OffsetSeconds());
  // Local is judged by value: any ref whose offset equals the local one at that instant counts,
  // even if it was given as a fixed offset. The offset is then worked out anew for the new
  // instant.
  if (ref.OffsetSeconds() == base::LocalOffsetSeconds(ref.Unix())) return t.Local();
  return t;
}

}  // namespace

// Does not reject anything: an unknown kind comes back trimmed and in lower case, and the callers
// decide what to do with it.
std::string normalizeScheduleKind(std::string_view kind) {
  std::string k = base::ToLowerASCII(base::TrimSpace(kind));
  if (k == "after") return std::string(kKindAt);
  return k;
}

// Blank means "skip", and "Replace" is stored as "replace". The error quotes the value as given.
base::Result<std::string> normalizeOverlapPolicy(std::string_view value) {
  std::string v = base::ToLowerASCII(base::TrimSpace(value));
  if (v.empty()) return std::string(kOverlapSkip);
  if (v == kOverlapSkip || v == kOverlapReplace) return v;
  return base::Err("cron: unsupported overlap policy: {}", value);
}

// Does not look at the clock, so a past time is valid and makes the job due at once.
base::Result<base::Time> parseAtTime(std::string_view at) {
  std::string_view text = base::TrimSpace(at);
  if (text.empty()) return Coded(base::Error("cron: at schedule is required"), kErrAtInvalid);
  base::Result<base::Time> t = base::ParseRFC3339(text);
  if (!t) return Coded(base::Wrap(t.error(), "cron: invalid at schedule: {}"), kErrAtInvalid);
  return *t;
}

// A positive EveryMS wins over the text; zero or a negative value falls back to Every.
base::Result<std::chrono::nanoseconds> parseEveryInterval(const Schedule& schedule) {
  if (schedule.EveryMS > 0) {
    // Checked before the conversion, which multiplies by 1000000 and would overflow above this
    // bound.
    if (schedule.EveryMS > kMaxEveryMS) return Coded(base::Error("cron: every interval is too large"), kErrEveryInvalid);
    return std::chrono::milliseconds(schedule.EveryMS);
  }
  std::string_view text = base::TrimSpace(schedule.Every);
  if (text.empty()) return Coded(base::Error("cron: every interval is required"), kErrEveryInvalid);
  std::chrono::nanoseconds d{0};
  if (!base::ParseDuration(text, &d)) {
    base::Error cause(fmt::format("time: invalid duration {}", base::Quote(text)));
    return Coded(base::Wrap(cause, "cron: invalid every interval: {}"), kErrEveryInvalid);
  }
  // computeNextAfterRun divides by this interval, so zero must not get through.
  if (d.count() <= 0) return Coded(base::Error("cron: every interval must be positive"), kErrEveryInvalid);
  return d;
}

base::Result<CronSchedule> parseCronSpec(const Schedule& schedule) {
  std::string_view expr = base::TrimSpace(schedule.CronExpr);
  if (expr.empty()) return Coded(base::Error("cron: cron expression is required"), kErrCronInvalid);
  std::vector<std::string> fields;
  // The expression is not blank here, so at least one field comes out and front() below has
  // something to return.
  for (std::string_view f : base::Fields(expr)) fields.emplace_back(f);
  std::string zone_name(base::TrimSpace(schedule.Timezone));
  // The expression's own zone prefix counts as no field; the schedule's zone wins over it.
  const std::string first = fields.front();
  // At most one prefix is taken off. "CRON_TZ=UTC 0 9 * * *" with no zone in the schedule gives
  // zone UTC and five fields; if the schedule names a zone, the prefix is dropped unread, even if
  // its zone does not exist.
  for (std::string_view prefix : {std::string_view("CRON_TZ="), std::string_view("TZ=")}) {
    if (!base::HasPrefix(first, prefix)) continue;
    if (zone_name.empty()) zone_name = std::string(first.substr(prefix.size()));
    fields.erase(fields.begin());
    break;
  }
  // Stays null when neither the schedule nor the prefix names a zone.
  const date::time_zone* zone = nullptr;
  if (!zone_name.empty()) {
    base::Result<const date::time_zone*> z = LoadZone(zone_name);
    if (!z) return Coded(base::Wrap(z.error(), "cron: invalid timezone: {}"), kErrTimezoneInvalid);
    zone = *z;
  }
  // Counted after the prefix has gone, so a prefix with five fields passes as five.
  if (fields.size() != 5 && fields.size() != 6) {
    return Coded(base::Error(fmt::format("cron: expected 5 or 6 cron fields, got {}", fields.size())), kErrCronInvalid);
  }
  base::Result<CronSchedule> parsed = CronSchedule::Parse(base::Join(fields, " "), zone);
  if (!parsed) return Coded(base::Wrap(parsed.error(), "cron: invalid cron expression: {}"), kErrCronInvalid);
  return parsed;
}

// Gives the first slot of a schedule, and also serves normalizeFields as its validity check. For
// "at" the stored time is returned whatever now is; the other kinds count from now.
base::Result<base::Time> computeNextRun(base::Time now, const Schedule& schedule) {
  std::string kind = normalizeScheduleKind(schedule.Kind);
  if (kind == kKindAt) return parseAtTime(schedule.At);
  if (kind == kKindEvery) {
    base::Result<std::chrono::nanoseconds> d = parseEveryInterval(schedule);
    if (!d) return tl::unexpected(d.error());
    return ShowLike(now, NanosOf(now) + d->count());
  }
  if (kind == kKindCron) {
    base::Result<CronSchedule> spec = parseCronSpec(schedule);
    if (!spec) return tl::unexpected(spec.error());
    std::optional<base::Time> next = spec->Next(now);
    if (!next) return tl::unexpected(NoNextRun());
    return *next;
  }
  // The kind is quoted untrimmed, as the schedule holds it.
  return Coded(base::Error(fmt::format("cron: unsupported schedule kind: {}", schedule.Kind)), kErrScheduleKind);
}

// Here base is the slot that was due and after is when the run started. An empty optional means
// the schedule is finished, which is a success and distinct from an error.
base::Result<std::optional<base::Time>> computeNextAfterRun(base::Time base, base::Time after,
                                                             const Schedule& schedule) {
  std::string kind = normalizeScheduleKind(schedule.Kind);
  if (kind == kKindAt) return std::optional<base::Time>();
  if (kind == kKindEvery) {
    base::Result<std::chrono::nanoseconds> d = parseEveryInterval(schedule);
    if (!d) return tl::unexpected(d.error());
    // Held in 128 bits so that the sums below cannot overflow for the largest interval.
    const __int128 step = d->count();
    // With base 10:00, a step of 1h and a start at 12:30, next is 11:00; the gap of 1:30 holds one
    // whole step, plus one makes two, giving 13:00. A start at exactly 11:00 has a gap of zero and
    // moves on one step to 12:00.
    __int128 next = NanosOf(base) + step;
    const __int128 start = NanosOf(after);
    // The first point of the grid base + k*step strictly after the start;
    // the slots missed while busy or stopped are skipped, not caught up.
    if (next <= start) next += step * ((start - next) / step + 1);
    return std::optional<base::Time>(ShowLike(base, next));
  }
  if (kind == kKindCron) {
    base::Result<CronSchedule> spec = parseCronSpec(schedule);
    if (!spec) return tl::unexpected(spec.error());
    // The first match after base that is also after the start: the first
    // match after the later of the two.
    std::optional<base::Time> next = spec->Next(after > base ? after : base);
    // An expression without a further match is an error here, not the empty result that "at"
    // gives.
    if (!next) return tl::unexpected(NoNextRun());
    return next;
  }
  return Coded(base::Error(fmt::format("cron: unsupported schedule kind: {}", schedule.Kind)), kErrScheduleKind);
}

// Describes the schedule without parsing its time, interval or expression, so an invalid one still
// gets a text and nothing can fail.
std::string ScheduleSummary(const Schedule& schedule) {
  std::string kind = normalizeScheduleKind(schedule.Kind);
  if (kind == kKindAt) return "at " + std::string(base::TrimSpace(schedule.At));
  if (kind == kKindEvery) {
    std::string_view every = base::TrimSpace(schedule.Every);
    if (!every.empty()) return "every " + std::string(every);
    if (schedule.EveryMS > 0) return fmt::format("every {}ms", schedule.EveryMS);
    // With no interval at all, the kind is shown as written apart from the outer blanks.
    return std::string(base::TrimSpace(schedule.Kind));
  }
  if (kind == kKindCron) {
    std::string_view expr = base::TrimSpace(schedule.CronExpr);
    std::string_view zone = base::TrimSpace(schedule.Timezone);
    if (expr.empty()) return "cron";
    if (zone.empty()) return "cron " + std::string(expr);
    return fmt::format("cron {} ({})", expr, zone);
  }
  return std::string(base::TrimSpace(schedule.Kind));
}

}  // namespace brindell::service::work::cron

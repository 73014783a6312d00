/*
 * Parses cron expressions into one bit set per field and finds the next matching time in a time
 * zone. Parse takes off an optional zone prefix, adds a seconds field of "0" if there are only
 * five fields, and turns each field into bits by way of ParseField and ParsePart. Next works on
 * local calendar time: it moves a candidate forward from the largest unit to the smallest until
 * each field matches, and only then converts it to an instant, where gaps and repeated hours of
 * the zone are dealt with. Because parsing leaves no field without a bit, the search can rely on
 * each set having a member.
 */
#include "service/work/cron/job/cronexpr.h"

#include <date/date.h>
#include <date/tz.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <vector>

#include "base/text/text.h"

namespace brindell::service::work::cron {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using LocalSeconds = date::local_time<seconds>;

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

struct FieldRange {
  int min;
  int max;
  const std::string_view* names = nullptr;  // names[i] is the value min + i
  std::size_t name_count = 0;
};

constexpr FieldRange kSecondRange{0, 59};
constexpr FieldRange kMinuteRange{0, 59};
constexpr FieldRange kHourRange{0, 23};
constexpr FieldRange kDayRange{1, 31};
constexpr FieldRange kMonthRange{1, 12, kMonthNames.data(), kMonthNames.size()};
constexpr FieldRange kWeekdayRange{0, 6, kWeekdayNames.data(), kWeekdayNames.size()};

struct ParsedField {
  std::uint64_t bits = 0;
  bool star = false;  // "*" or "?" (a step of 1 included)
};

// Names are tried first, without regard to case: "Feb" is index 1 in a range that starts at 1, so
// 2. A number must use up the whole text, so "5x" is refused, as is one too large for int. The
// range itself is checked by ParsePart.
base::Result<int> ParseValue(std::string_view text, const FieldRange& range) {
  std::string lower = base::ToLowerASCII(text);
  for (std::size_t i = 0; i < range.name_count; ++i) {
    if (lower == range.names[i]) return range.min + static_cast<int>(i);
  }
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return base::Err("failed to parse number {}", base::Quote(text));
  }
  return v;
}

// One comma-separated part: "*", "?", a value or a range, with an optional step.
base::Status ParsePart(std::string_view part, const FieldRange& range, ParsedField& out) {
  if (part.empty()) return base::Err("empty list element");
  std::vector<std::string> slash = base::Split(part, "/");
  if (slash.size() > 2) return base::Err("too many slashes: {}", part);
  std::vector<std::string> dash = base::Split(slash[0], "-");
  if (dash.size() > 2) return base::Err("too many hyphens: {}", part);
  int start = 0;
  int end = 0;
  bool star = false;
  if (slash[0] == "*" || slash[0] == "?") {
    start = range.min;
    end = range.max;
    star = true;
  } else {
    base::Result<int> a = ParseValue(dash[0], range);
    if (!a) return tl::unexpected(a.error());
    start = end = *a;
    if (dash.size() == 2) {
      base::Result<int> b = ParseValue(dash[1], range);
      if (!b) return tl::unexpected(b.error());
      end = *b;
    }
  }
  int step = 1;
  if (slash.size() == 2) {
    base::Result<int> s = ParseValue(slash[1], FieldRange{0, 0});
    if (!s) return tl::unexpected(s.error());
    if (*s <= 0) return base::Err("step of range should be a positive number: {}", part);
    const int span = range.max - range.min + 1;
    if (*s > span) return base::Err("step of range ({}) above the field's span ({}): {}", *s, span, part);
    step = *s;
    // "a/n" runs from a to the field's maximum.
    if (!star && dash.size() == 1) end = range.max;
    if (step > 1) star = false;
  }
  if (start < range.min) return base::Err("beginning of range ({}) below minimum ({}): {}", start, range.min, part);
  if (end > range.max) return base::Err("end of range ({}) above maximum ({}): {}", end, range.max, part);
  if (start > end) return base::Err("beginning of range ({}) beyond end of range ({}): {}", start, end, part);
  // The checks above keep v between 0 and 59, so each value has its own bit in the 64-bit mask.
  for (int v = start; v <= end; v += step) out.bits |= std::uint64_t{1} << v;
  out.star = out.star || star;
  return base::Ok();
}

base::Result<ParsedField> ParseField(std::string_view field, const FieldRange& range) {
  ParsedField out;
  for (const std::string& part : base::Split(field, ",")) {
    if (base::Status st = ParsePart(part, range, out); !st) return tl::unexpected(st.error());
  }
  return out;
}

// A local calendar time, one field per cron field.
struct Civil {
  int year = 0;
  unsigned month = 1;
  unsigned day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;

  // Also brings overflowing sums back into the calendar: the day's start plus 24 hours becomes
  // midnight of the next day.
  static Civil From(LocalSeconds t) {
    auto day_start = date::floor<days>(t);
    date::year_month_day ymd{day_start};
    date::hh_mm_ss<seconds> tod{t - day_start};
    return Civil{static_cast<int>(ymd.year()),        static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()),    static_cast<int>(tod.hours().count()),
                 static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count())};
  }
  date::year_month_day Date() const { return date::year{year} / date::month{month} / date::day{day}; }
  LocalSeconds DayStart() const { return LocalSeconds{date::local_days{Date()}.time_since_epoch()}; }
  LocalSeconds Time() const { return DayStart() + hours{hour} + minutes{minute} + seconds{second}; }
};

// The lowest set bit at or above from, below limit; -1 when none.
template <std::size_t N>
int NextSet(const std::bitset<N>& bits, int from, int limit = static_cast<int>(N)) {
  for (int v = from; v < limit; ++v) {
    if (bits[static_cast<std::size_t>(v)]) return v;
  }
  return -1;
}

template <std::size_t N>
std::bitset<N> ToBits(std::uint64_t bits) {
  // A shift by 64 would be undefined, so a set that wide takes all the bits instead of a computed
  // mask.
  return std::bitset<N>(bits & ((N >= 64) ? ~std::uint64_t{0} : ((std::uint64_t{1} << N) - 1)));
}

// Reduces the accepted spellings of TZ to a zone name: ":/usr/share/zoneinfo/Europe/Berlin"
// becomes "Europe/Berlin".
std::string_view ZoneNameFromTZ(std::string_view tz) {
  if (!tz.empty() && tz.front() == ':') tz.remove_prefix(1);
  constexpr std::string_view kZoneInfo = "/usr/share/zoneinfo/";
  if (base::HasPrefix(tz, kZoneInfo)) tz.remove_prefix(kZoneInfo.size());
  return tz;
}

const date::time_zone* FindZone(std::string_view name) {
  // locate_zone throws for a name it does not know; callers here get nullptr instead.
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

const date::time_zone* LocalZone() {
  // A TZ that is set decides alone: empty or unknown means UTC, and the system's zone is asked
  // only when TZ is not set. The result is nullptr when even UTC cannot be found.
  if (const char* tz = std::getenv("TZ")) {
    std::string_view name = ZoneNameFromTZ(tz);
    if (name.empty()) return FindZone("UTC");
    if (const date::time_zone* z = FindZone(name)) return z;
    return FindZone("UTC");
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return FindZone("UTC");
  }
}

base::Result<const date::time_zone*> LoadZone(std::string_view name) {
  // "Local" is not a database name, so it is handled before the lookup; an empty name means UTC.
  if (name == "Local") {
    if (const date::time_zone* z = LocalZone()) return z;
  } else if (const date::time_zone* z = FindZone(name.empty() ? std::string_view("UTC") : name)) {
    return z;
  }
  return base::Err("unknown time zone {}", name);
}

base::Result<CronSchedule> CronSchedule::Parse(std::string_view expr, const date::time_zone* zone) {
  std::vector<std::string_view> fields = base::Fields(expr);
  if (!fields.empty()) {
    std::string_view first = fields.front();
    for (std::string_view prefix : {std::string_view("CRON_TZ="), std::string_view("TZ=")}) {
      if (!base::HasPrefix(first, prefix)) continue;
      base::Result<const date::time_zone*> z = LoadZone(first.substr(prefix.size()));
      if (!z) return tl::unexpected(z.error());
      // A zone in the expression overrides the one passed in. The prefix is then removed so that
      // the count below sees only cron fields.
      zone = *z;
      fields.erase(fields.begin());
      break;
    }
  }
  if (fields.size() != 5 && fields.size() != 6) {
    return base::Err("expected 5 or 6 fields, found {}: {}", fields.size(), base::TrimSpace(expr));
  }
  if (fields.size() == 5) fields.insert(fields.begin(), "0");

  const FieldRange* ranges[] = {&kSecondRange, &kMinuteRange, &kHourRange,
                                &kDayRange,    &kMonthRange,  &kWeekdayRange};
  ParsedField parsed[6];
  for (std::size_t i = 0; i < 6; ++i) {
    base::Result<ParsedField> f = ParseField(fields[i], *ranges[i]);
    if (!f) return tl::unexpected(f.error());
    parsed[i] = *f;
  }
  CronSchedule s;
  s.seconds_ = ToBits<60>(parsed[0].bits);
  s.minutes_ = ToBits<60>(parsed[1].bits);
  s.hours_ = ToBits<24>(parsed[2].bits);
  // Bits are indexed by the value itself, so days up to 31 need 32 places and months up to 12 need
  // 13; place 0 stays unused in both.
  s.days_ = ToBits<32>(parsed[3].bits);
  s.months_ = ToBits<13>(parsed[4].bits);
  s.weekdays_ = ToBits<7>(parsed[5].bits);
  // A star in either day field sets all of its bits, so Next can require both fields and the other
  // one decides. This is why "*" and a list that merely names each day are treated differently.
  s.day_any_ = parsed[3].star || parsed[5].star;
  s.zone_ = zone ? zone : LocalZone();
  if (!s.zone_) return base::Err("no time zone database");
  return s;
}

std::optional<base::Time> CronSchedule::Next(base::Time t) const {
  const date::sys_seconds after{seconds{t.Unix()}};
  // Whole seconds only: the first candidate is the second after t's own.
  Civil c = Civil::From(zone_->to_local(after) + seconds{1});
  // The bound ends the search for dates that do not exist: "0 0 30 2 *" is valid by range but
  // matches no day, and gives nullopt once the fifth following year is used up.
  const int last_year = c.year + 5;
  auto day_matches = [&](const Civil& x) {
    bool dom = days_[x.day];
    bool dow = weekdays_[date::weekday{date::local_days{x.Date()}}.c_encoding()];
    // With both fields restricted, either one is enough: "0 0 13 * fri" matches each 13th and each
    // Friday. With a star in one, both must hold.
    return day_any_ ? (dom && dow) : (dom || dow);
  };
  while (c.year <= last_year) {
    // Whenever a unit moves forward the smaller ones restart at their lowest value, so no match in
    // between is passed over. The loop then starts again at the month, since a carry may have
    // changed the larger units.
    if (!months_[c.month]) {
      int m = NextSet(months_, static_cast<int>(c.month) + 1);
      if (m < 0) {
        c = Civil{c.year + 1, static_cast<unsigned>(NextSet(months_, 1))};
      } else {
        c = Civil{c.year, static_cast<unsigned>(m)};
      }
      continue;
    }
    if (!day_matches(c)) {
      c = Civil::From(c.DayStart() + days{1});
      continue;
    }
    if (!hours_[c.hour]) {
      int h = NextSet(hours_, c.hour + 1);
      c = h < 0 ? Civil::From(c.DayStart() + days{1}) : Civil{c.year, c.month, c.day, h};
      continue;
    }
    if (!minutes_[c.minute]) {
      int m = NextSet(minutes_, c.minute + 1);
      // At hour 23 the sum reaches 24 hours, and From carries it into the next day.
      c = m < 0 ? Civil::From(c.DayStart() + hours{c.hour + 1}) : Civil{c.year, c.month, c.day, c.hour, m};
      continue;
    }
    if (!seconds_[c.second]) {
      int s = NextSet(seconds_, c.second + 1);
      c = s < 0 ? Civil::From(c.DayStart() + hours{c.hour} + minutes{c.minute + 1})
                : Civil{c.year, c.month, c.day, c.hour, c.minute, s};
      continue;
    }
    LocalSeconds local = c.Time();
    // A local time may not exist or may occur twice when the zone changes its offset, so it has to
    // be looked up before it becomes an instant.
    date::local_info info = zone_->get_info(local);
    // If clocks jump from 02:00 to 03:00, a daily 02:30 goes on from 03:00 and is next met the
    // following day, so the skipped run is not made up.
    if (info.result == date::local_info::nonexistent) {
      // Skipped by a change of offset: go on from the first local time after the gap.
      c = Civil::From(LocalSeconds{(info.second.begin + info.second.offset).time_since_epoch()});
      continue;
    }
    // For a repeated local time, info.first holds the offset before the change, so this is the
    // earlier of the two instants.
    date::sys_seconds at{(local - info.first.offset).time_since_epoch()};
    // Fails when the search starts in the second pass of a repeated hour: the candidate's first
    // pass then lies before the start.
    if (at > after) {
      return base::Time::FromUnix(at.time_since_epoch().count(), 0, static_cast<int>(info.first.offset.count()));
    }
    // If 02:00 to 03:00 is repeated, the search goes on at 03:00, so a 02:30 job runs once that
    // night and not twice.
    if (info.result == date::local_info::ambiguous) {
      // The repeated local times already had their first turn: leave them.
      c = Civil::From(LocalSeconds{(info.first.end + info.first.offset).time_since_epoch()});
    } else {
      c = Civil::From(local + seconds{1});
    }
  }
  return std::nullopt;
}

}  // namespace brindell::service::work::cron

// Cron expressions of the job schedules: an optional leading seconds field
// and then minute, hour, day of month, month and day of week, with "*", "?",
// lists, ranges, steps and month and weekday names, optionally led by
// "CRON_TZ=zone" or "TZ=zone". Matches are found in the zone's local time.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/text/time.h"

namespace date {
class time_zone;
}

namespace brindell::service::work::cron {

// The zone of an IANA name ("UTC" and "Local" included); the error names it
// as an unknown time zone.
base::Result<const date::time_zone*> LoadZone(std::string_view name);
// The process's local zone: TZ when it names a zone (empty TZ is UTC), else
// the system's zone, else UTC.
const date::time_zone* LocalZone();

class CronSchedule {
 public:
  // Parses expr: 5 or 6 fields after an optional zone prefix. The prefix's
  // zone wins over zone; without either the local zone is used.
  static base::Result<CronSchedule> Parse(std::string_view expr, const date::time_zone* zone = nullptr);

  // The first matching moment strictly after t, shown with the zone's offset;
  // none when nothing matches within five years. A local time that a DST
  // change skips never matches, and a repeated one matches only its first time.
  std::optional<base::Time> Next(base::Time t) const;

  const date::time_zone* zone() const { return zone_; }

 private:
  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;    // 1..31
  std::bitset<13> months_;  // 1..12
  std::bitset<7> weekdays_;  // 0 is Sunday
  // Either day field written as "*" or "?": both must then match; otherwise either does.
  bool day_any_ = false;
  const date::time_zone* zone_ = nullptr;
};

}  // namespace brindell::service::work::cron

// Wall-clock time as stored files and wire formats spell it. Time keeps
// seconds and nanoseconds since the Unix epoch plus the zone offset it was
// read or made with, so RFC 3339 texts round-trip; the zero Time is
// 0001-01-01T00:00:00Z, the "unset" value of records.
#pragma once

#include "base/error/error.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace brindell::base {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;
  static Time FromUnixNano(std::int64_t ns, int offset_seconds = 0);
  static Time FromUnix(std::int64_t sec, std::int32_t nsec = 0, int offset_seconds = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // The current time in the local zone.
  static Time Now();

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  std::int64_t Unix() const { return sec_; }
  std::int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since the epoch; meaningless outside years 1678..2262.
  std::int64_t UnixNano() const { return sec_ * 1000000000LL + nsec_; }
  std::int64_t UnixMilli() const { return sec_ * 1000LL + nsec_ / 1000000; }
  int OffsetSeconds() const { return offset_; }
  std::chrono::system_clock::time_point ToSystem() const;

  // The same instant shown in UTC / in the local zone.
  Time UTC() const;
  Time Local() const;
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& other) const;

  // "2006-01-02T15:04:05Z07:00".
  std::string FormatRFC3339() const;
  // As FormatRFC3339 with up to nine fraction digits, trailing zeros dropped.
  std::string FormatRFC3339Nano() const;
  // strftime-style layout in the time's own offset (%Y-%m-%d %H:%M:%S ...).
  std::string Format(const char* strftime_layout) const;

  // Same instant, whatever the offsets.
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  auto operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }

 private:
  static constexpr std::int64_t kZeroSec = -62135596800LL;  // 0001-01-01T00:00:00Z
  std::int64_t sec_ = kZeroSec;
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fffffffff](Z|±HH:MM)"; a lower-case t or z is accepted.
Result<Time> ParseRFC3339(std::string_view text);

// The local zone's offset from UTC at the given Unix time, in seconds.
int LocalOffsetSeconds(std::int64_t unix_sec);

}  // namespace brindell::base

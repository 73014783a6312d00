#include "runtime/server/option_bounds.h"

#include "base/text/number.h"
#include "base/text/text.h"
#include "platform/hardware/perf.h"
#include "runtime/server/start_error.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

namespace brindell::runtime {

namespace {

// A value shown in a refusal is cut so that a huge text or array sent as a
// number cannot blow up the message.
constexpr std::size_t kShownValueBytes = 40;

std::string Shown(const base::Json& v) {
  std::string text = v.is_string() ? base::Quote(v.get_ref<const std::string&>()) : v.dump();
  if (text.size() <= kShownValueBytes) return text;
  return std::string(base::TruncateBytes(text, kShownValueBytes)) + "...";
}

base::Error Refusal(std::string_view key, std::string message) {
  return StartModelError(std::string(kStartInvalidOptions), std::move(message))
      .WithDetail("field", std::string(key))
      .ToError();
}

// The value as a whole number, or nullopt when it is none. A whole number
// past the signed 64-bit range comes back as the nearest end of that range,
// which no bound admits, so it is refused as out of range.
std::optional<std::int64_t> WholeNumber(const base::Json& v, bool cut_floats) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double raw = v.get<double>();
    const double f = cut_floats ? std::trunc(raw) : raw;
    if (!std::isfinite(f) || f != std::trunc(f)) return std::nullopt;
    // 2^63 itself is no int64: compare against it, not against kMax.
    if (f >= 9223372036854775808.0) return kMax;
    if (f < -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(f);
  }
  if (v.is_string()) return base::ParseInt<std::int64_t>(base::TrimSpace(v.get_ref<const std::string&>()));
  return std::nullopt;
}

// The value as a finite real number, or nullopt when it is none: a text
// reads as one by from_chars, which ignores the locale's decimal mark.
std::optional<double> RealNumber(const base::Json& v) {
  double f = 0;
  if (v.is_number()) {
    f = v.get<double>();
  } else if (v.is_string()) {
    std::string_view t = base::TrimSpace(v.get_ref<const std::string&>());
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), f);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

base::Status CheckReal(const base::Json& v, const OptionBound& b) {
  std::optional<double> f = RealNumber(v);
  if (!f) return base::Err(Refusal(b.key, fmt::format("{} must be a number, got {}", b.key, Shown(v))));
  if (*f < static_cast<double>(b.min) || *f > static_cast<double>(b.max)) {
    return base::Err(
        Refusal(b.key, fmt::format("{} must be between {} and {}, got {}", b.key, b.min, b.max, Shown(v))));
  }
  return base::Ok();
}

}  // namespace

int UsableProcessors(int limit) {
  if (limit > 0) return limit;
  return std::max(1, platform::LogicalProcessorCount());
}

base::Status CheckOptionBounds(const base::Json& options, std::span<const OptionBound> bounds) {
  if (!options.is_object()) return base::Ok();
  for (const OptionBound& b : bounds) {
    auto it = options.find(b.key);
    if (it == options.end() || it->is_null()) continue;
    if (b.real) {
      if (auto st = CheckReal(*it, b); !st) return st;
      continue;
    }
    std::optional<std::int64_t> n = WholeNumber(*it, b.cut_floats);
    if (!n) return base::Err(Refusal(b.key, fmt::format("{} must be a whole number, got {}", b.key, Shown(*it))));
    if (*n < b.min || *n > b.max) {
      return base::Err(
          Refusal(b.key, fmt::format("{} must be between {} and {}, got {}", b.key, b.min, b.max, Shown(*it))));
    }
  }
  return base::Ok();
}

bool IsInvalidStartOptions(const base::Error& err) {
  const StartModelError* e = AsStartModelError(err);
  return e != nullptr && e->Code == kStartInvalidOptions;
}

}  // namespace brindell::runtime

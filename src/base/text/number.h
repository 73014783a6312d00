// Number parsing that reads the same text the same way in every process:
// never affected by the locale (a desktop session may make the decimal mark a
// comma), never skipping white space or trailing junk, never wrapping on
// overflow. Every parser of numbers from files, headers, tool output and
// command lines goes through these two.
#pragma once

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace brindell::base {

// The whole of s as an integer of type T in base (2..36): an optional '+' or
// '-' ('-' only for signed T), then one or more digits. nullopt for empty
// text, white space anywhere, a "0x" prefix, any other character, or a value
// outside T's range.
template <typename T>
std::optional<T> ParseInt(std::string_view s, int base = 10) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "ParseInt reads integer types");
  // from_chars takes a '-' (for signed types only) but no '+'.
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The whole of s as a finite double: an optional '+' or '-', digits with at
// most one '.' (the decimal mark in every locale), an optional exponent
// ("1.5e-3"). nullopt for empty text, white space, a comma mark, hexadecimal
// floats, "inf"/"nan", and values too large or too small for a double (those
// that would round to infinity or to zero).
std::optional<double> ParseFloat(std::string_view s);

}  // namespace brindell::base

/*
 * Reads single entries of an untyped JSON options table as values a command line can use. Each
 * lookup goes through Field, which gives null for a missing key or a table that is not an object;
 * the reader then branches on the JSON kind it finds and refuses the rest. Texts are trimmed
 * before they are judged, and optionString builds on optionTrimmedString so that both agree on
 * what is blank. Nothing is kept between calls.
 */
#include "runtime/llama_cpp/command_line/option_values.h"

#include "base/text/number.h"
#include "base/text/text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace brindell::runtime::llama_cpp {

namespace {

const base::Json* Field(const base::Json& options, std::string_view key) {
  if (!options.is_object()) return nullptr;
  auto it = options.find(key);
  return it == options.end() ? nullptr : &*it;
}

// from_chars ignores the process locale, so a desktop session whose decimal
// mark is a comma reads "0.7" the same way.
bool ParsesAsFloat(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  // A value past the range of a double reads as no number.
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "0.7x" stops at the x, end falls short, and the text is no
  // number.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string FormatPlainFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Fixed notation can need 309 digits before the point for the largest doubles and about 324
  // after it for the smallest, so a short buffer would not do.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (ec != std::errc()) return base::FormatFloat(f);
  return std::string(buf, end);
}

std::optional<std::int64_t> optionInt(const base::Json& options, std::string_view key) {
  const base::Json* v = Field(options, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) return base::IntOf(*v);
  if (v->is_string()) {
    // A text that is no integer, such as "4.5", falls through to nullopt, although the JSON float
    // 4.5 gives 4.
    if (auto n = base::ParseInt<std::int64_t>(base::TrimSpace(v->get_ref<const std::string&>()))) return n;
  }
  return std::nullopt;
}

std::optional<std::string> optionFloatString(const base::Json& options, std::string_view key) {
  const base::Json* v = Field(options, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) {
    std::string_view t = base::TrimSpace(v->get_ref<const std::string&>());
    if (t.empty() || !ParsesAsFloat(t)) return std::nullopt;
    return std::string(t);
  }
  // Unsigned is asked first because is_number_integer is true for unsigned values as well; read as
  // int64, a value above 2^63-1 would print as a negative number.
  if (v->is_number_unsigned()) return std::to_string(v->get<std::uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
  if (v->is_number_float()) return FormatPlainFloat(v->get<double>());
  return std::nullopt;
}

std::optional<std::string> optionString(const base::Json& options, std::string_view key) {
  std::optional<std::string> t = optionTrimmedString(options, key);
  if (!t) return std::nullopt;
  return base::ToLowerASCII(*t);
}

std::optional<std::string> optionTrimmedString(const base::Json& options, std::string_view key) {
  const base::Json* v = Field(options, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string_view t = base::TrimSpace(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool optionTrue(const base::Json& options, std::string_view key) {
  const base::Json* v = Field(options, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace brindell::runtime::llama_cpp

/*
 * Turns loosely typed JSON values into trimmed strings and range-limited integers, giving a
 * fallback instead of an error when a key is missing or its value unsuitable.
 */
#include "runtime/audio_cpp/values.h"

#include "base/number.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace brindell::runtime::audio_cpp {

std::string firstNonEmpty(std::initializer_list<std::string> texts) {
  for (const auto& t : texts) {
    std::string_view v = base::TrimSpace(t);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

std::string stringParam(const base::Json& m, std::string_view key) {
  if (!m.is_object()) return "";
  auto it = m.find(std::string(key));
  if (it == m.end() || it->is_null()) return "";
  if (it->is_string()) return std::string(base::TrimSpace(it->get<std::string>()));
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  // Integers are tested before the general number case, which also matches them: a double would
  // round large values above 2^53.
  if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
  if (it->is_number()) return base::FormatFloat(it->get<double>());
  return std::string(base::TrimSpace(it->dump()));
}

namespace {

// The limits are tested before the cast because converting an out-of-range double to int is
// undefined: 1e12 becomes INT_MAX, -2.9 becomes -2.
int Clamp(double f) {
  if (std::isnan(f)) return 0;
  if (f >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (f <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(std::trunc(f));
}

}  // namespace

int intParam(const base::Json& m, std::string_view key, int def) {
  if (!m.is_object()) return def;
  auto it = m.find(std::string(key));
  if (it == m.end()) return def;
  if (it->is_number()) return Clamp(it->get<double>());
  if (!it->is_string()) return def;
  std::string_view s = base::TrimSpace(it->get_ref<const std::string&>());
  // Whole numbers are tried first; "2.9" ends up as 2 through Clamp.
  if (auto i = base::ParseInt<int>(s)) return *i;
  if (auto f = base::ParseFloat(s)) return Clamp(*f);
  return def;
}

}  // namespace brindell::runtime::audio_cpp

#include "runtime/speech/params.h"

#include <cmath>
#include <limits>

#include "base/text/number.h"
#include "base/text/text.h"

namespace brindell::runtime::speech {

namespace {

const base::Json* Lookup(const base::Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string paramText(const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::string:
      return value.get<std::string>();
    case base::Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case base::Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case base::Json::value_t::number_float:
      return base::FormatFloat(value.get<double>());
    case base::Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case base::Json::value_t::null:
      return "";
    default:
      return base::EncodeJSON(value);
  }
}

std::string stringParam(const base::Json& params, std::string_view key) {
  const base::Json* v = Lookup(params, key);
  if (!v) return "";
  return std::string(base::TrimSpace(paramText(*v)));
}

std::int64_t intParam(const base::Json& params, std::string_view key, std::int64_t fallback) {
  const base::Json* v = Lookup(params, key);
  if (!v) return fallback;
  switch (v->type()) {
    case base::Json::value_t::string:
      return base::ParseInt<std::int64_t>(base::TrimSpace(v->get_ref<const std::string&>())).value_or(fallback);
    case base::Json::value_t::number_integer:
      return v->get<std::int64_t>();
    case base::Json::value_t::number_unsigned: {
      auto u = v->get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? fallback
                                                                                      : static_cast<std::int64_t>(u);
    }
    case base::Json::value_t::number_float: {
      double t = std::trunc(v->get<double>());
      // 2^63 itself is one past the largest value; a cast beyond is undefined.
      if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return fallback;
      return static_cast<std::int64_t>(t);
    }
    default:
      return fallback;
  }
}

std::optional<std::map<std::string, std::string>> stringMapParam(const base::Json& params, std::string_view key) {
  const base::Json* v = Lookup(params, key);
  if (!v) return std::nullopt;
  std::map<std::string, std::string> out;
  if (!v->is_object()) return out;
  for (const auto& [k, value] : v->items()) {
    std::string name(base::TrimSpace(k));
    if (name.empty() || value.is_null()) continue;
    std::string text(base::TrimSpace(paramText(value)));
    if (!text.empty()) out[name] = std::move(text);
  }
  return out;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view trimmed = base::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

}  // namespace brindell::runtime::speech

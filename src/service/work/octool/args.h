// The strict reading of a tool's JSON arguments that every host tool shares.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "service/work/octool/exec/request.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace brindell::service::work::octool {

// Reads the model's arguments strictly: a field of the wrong type, or an
// integer with a fraction, fails the whole call.
class ArgReader {
 public:
  explicit ArgReader(const base::Json& args) : args_(args) {
    if (!args_.is_null() && !args_.is_object()) Fail("arguments must be a JSON object");
  }
  bool Has(const char* key) const {
    return args_.is_object() && args_.contains(key) && !args_.at(key).is_null();
  }
  std::string String(const char* key) {
    if (!Has(key)) return "";
    const base::Json& v = args_.at(key);
    if (!v.is_string()) return Fail(fmt::format("field \"{}\" must be a string", key)), "";
    return v.get<std::string>();
  }
  std::optional<bool> Bool(const char* key) {
    if (!Has(key)) return std::nullopt;
    const base::Json& v = args_.at(key);
    if (!v.is_boolean()) return Fail(fmt::format("field \"{}\" must be a boolean", key)), std::nullopt;
    return v.get<bool>();
  }
  std::optional<std::int64_t> Int(const char* key) {
    if (!Has(key)) return std::nullopt;
    const base::Json& v = args_.at(key);
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
      double d = v.get<double>();
      if (std::trunc(d) == d && std::abs(d) < 9.2e18) return static_cast<std::int64_t>(d);
      return Fail(fmt::format("field \"{}\": {} is not a whole number", key, base::FormatFloat(d))), std::nullopt;
    }
    return Fail(fmt::format("field \"{}\" must be an integer", key)), std::nullopt;
  }
  EnvMap Env(const char* key) {
    EnvMap out;
    if (!Has(key)) return out;
    const base::Json& v = args_.at(key);
    if (!v.is_object()) return Fail(fmt::format("field \"{}\" must be an object", key)), out;
    for (const auto& [name, value] : v.items()) {
      if (!value.is_string()) return Fail(fmt::format("field \"{}.{}\" must be a string", key, name)), out;
      out[name] = value.get<std::string>();
    }
    return out;
  }
  // The first integer of the two keys that is present (a present 0 wins).
  std::optional<std::int64_t> IntOrAlias(const char* key, const char* alias) {
    return Has(key) ? Int(key) : Int(alias);
  }
  std::optional<bool> BoolOrAlias(const char* key, const char* alias) { return Has(key) ? Bool(key) : Bool(alias); }
  // The first of the two keys that is not blank, trimmed.
  std::string SessionID() {
    std::string id = base::TrimmedCopy(String("session_id"));
    return id.empty() ? base::TrimmedCopy(String("sessionId")) : id;
  }
  base::Status Status() const { return err_; }

 private:
  bool Fail(std::string why) {
    if (err_) err_ = base::Err("invalid args: {}", why);
    return false;
  }
  const base::Json& args_;
  base::Status err_;
};

}  // namespace brindell::service::work::octool

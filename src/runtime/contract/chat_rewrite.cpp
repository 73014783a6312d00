/*
 * Reads token counts from loosely typed JSON and uses them to hold a chat request within the
 * model's max_tokens parameter. The cap and both request members go through the same lenient
 * reader, where a missing or non-numeric member becomes 0 and so counts as not set. The stricter
 * reader also returns a flag, which tells a real 0 from an unusable value.
 */
#include "runtime/contract/chat_rewrite.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace brindell::runtime {

namespace {

std::int64_t IntMember(const base::Json& obj, const char* key) {
  const base::Json* v = base::FindField(obj, key);
  return v == nullptr ? 0 : intFromAny(*v);
}

}  // namespace

std::int64_t intFromAny(const base::Json& v) {
  // Tested first because is_number_integer also holds for unsigned values, and reading 2^63 as
  // signed would turn it negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u < (std::uint64_t{1} << 63) ? static_cast<std::int64_t>(u) : 0;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double f = v.get<double>();
    // Written as a negation so that NaN also gives 0. The next bound lies just below 2^63, which
    // keeps the cast in range.
    if (!(f > 0)) return 0;
    if (f >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::trunc(f));
  }
  return 0;
}

std::pair<std::int64_t, bool> nonNegativeIntFromAny(const base::Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u >= (std::uint64_t{1} << 63)) return {0, false};
    return {static_cast<std::int64_t>(u), true};
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    return i >= 0 ? std::pair<std::int64_t, bool>{i, true} : std::pair<std::int64_t, bool>{0, false};
  }
  if (v.is_number_float()) {
    double f = v.get<double>();
    // 8.0 passes as 8, while 7.9 fails the trunc comparison and NaN fails the first test.
    if (!(f >= 0) || std::trunc(f) != f || f >= 9.2e18) return {0, false};
    return {static_cast<std::int64_t>(f), true};
  }
  return {0, false};
}

bool applyManifestChatMaxTokens(base::Json& body, const ModelInfo& model) {
  if (!body.is_object()) return false;
  const std::int64_t cap = IntMember(model.Parameters, "max_tokens");
  if (cap <= 0) return false;
  const std::int64_t mt = IntMember(body, "max_tokens");
  const std::int64_t mct = IntMember(body, "max_completion_tokens");
  // Text such as "512" reads as 0, so it lands here and is replaced by the cap.
  if (mt <= 0 && mct <= 0) {
    body["max_tokens"] = cap;
    return true;
  }
  if (mt > cap) {
    body["max_tokens"] = cap;
    return true;
  }
  if (mt > 0) return false;
  // Only max_completion_tokens is set here. With a cap of 4096, 1000 is copied to max_tokens, and
  // 9000 brings both members to 4096.
  if (mct <= cap) {
    body["max_tokens"] = mct;
  } else {
    body["max_tokens"] = cap;
    body["max_completion_tokens"] = cap;
  }
  return true;
}

}  // namespace brindell::runtime

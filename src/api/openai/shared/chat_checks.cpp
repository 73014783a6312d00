/*
 * Decides whether a chat body may go to the engine and rewrites its token counts into the form the
 * engine reads. The plain readers and checkers return bare messages that name a field, and the
 * functions that take a whole chat body wrap those messages as 400 errors. A body that is not an
 * object passes the whole-body checks untouched. No state is kept between calls; the one function
 * that changes its input is applyChatTokenCountLimits.
 */
#include "api/openai/shared/chat_checks.h"

#include "api/openai/shared/errors.h"
#include "manager/image_input.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace brindell::api::openai {

namespace {

// A refused value as the refusal quotes it, cut short: a client may send anything.
std::string QuotedTokenValue(const base::Json& v) {
  std::string text = base::EncodeJSON(v, {.escape_html = false});
  // The cut is made on the encoded text, quotes included: 100 bytes become the first 64 and three
  // dots.
  if (text.size() > 64) text = text.substr(0, 64) + "...";
  return text;
}

// True iff body asks the engine only to build one of its caches (a
// document's or a prompt's), which generates no token.
bool chatRequestBuildsEngineCache(const base::Json& body) {
  // Only a boolean true counts; a 1 or the string "true" leaves the body an ordinary chat, whose
  // count of 0 is then refused.
  for (const char* key : {"vizarizo_cache_build_only", "vizarizo_cache_prompt_build_only"}) {
    auto it = body.find(key);
    if (it != body.end() && it->is_boolean() && it->get<bool>()) return true;
  }
  return false;
}

bool IsImagePart(const base::Json& part) {
  if (!part.is_object()) return false;
  // The member alone is enough, whatever the part's type says, so an image cannot pass the check
  // by having its type left out.
  if (part.contains("image_url")) return true;
  auto type = part.find("type");
  return type != part.end() && type->is_string() && type->get_ref<const std::string&>() == "image_url";
}

}  // namespace

base::Result<std::int64_t> readTokenCount(const base::Json& v, std::string_view field) {
  auto refused = [&] {
    return base::Err("{} must be a whole number of 0 or more, got {}", field, QuotedTokenValue(v));
  };
  // This branch must come first, because is_number_integer is also true for unsigned values. A
  // count of 2^63 read there as a signed number would turn negative and be refused as such,
  // instead of being held to the largest value.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return refused();
    return i;
  }
  if (v.is_number_float()) {
    const double f = v.get<double>();
    // The finite test covers infinities and NaN. 8.0 equals its truncation and goes on, while 1.5
    // does not and is refused.
    if (!std::isfinite(f) || std::trunc(f) != f || f < 0) return refused();
    // The constant is 2^63, the first double past the signed range. Converting it or anything
    // larger is undefined behaviour in C++, so 1e20 has to be caught before the cast below.
    if (f >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(f);
  }
  return refused();
}

bool chatRequestHasImages(const base::Json& body) {
  if (!body.is_object()) return false;
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return false;
  for (const base::Json& msg : *messages) {
    if (!msg.is_object()) continue;
    auto content = msg.find("content");
    if (content == msg.end() || !content->is_array()) continue;
    if (std::any_of(content->begin(), content->end(), IsImagePart)) return true;
  }
  return false;
}

base::Status checkChatImageInput(const base::Json& body, const runtime::ModelInfo& model) {
  // The body is scanned first, so the model's abilities matter only to a chat that carries an
  // image.
  if (!chatRequestHasImages(body) || manager::runtimeModelSupportsImageInput(model)) return base::Ok();
  return tl::unexpected(NewHTTPStatusError(400, "Model '" + model.Name + "' does not support image input",
                                           kInvalidRequestError, "image_input_not_supported"));
}

base::Result<std::int64_t> readBoundedTokenCount(const base::Json& v, std::string_view field, std::int64_t limit) {
  auto n = readTokenCount(v, field);
  if (!n) return n;
  if (*n < 1) return base::Err("{} must be at least 1, got {}", field, QuotedTokenValue(v));
  if (*n > limit) {
    // A limit equal to kMaxTokenCount is what an unknown context yields, so this message does not
    // speak of the model's context.
    if (limit == kMaxTokenCount) {
      return base::Err("{} is {}, above the largest count of {}", field, QuotedTokenValue(v), limit);
    }
    return base::Err("{} is {}, more than the {} tokens of the model's context", field, QuotedTokenValue(v), limit);
  }
  return n;
}

base::Status checkStopStrings(const base::Json& stop, std::string_view field) {
  auto check_one = [&](const base::Json& s) -> base::Status {
    if (!s.is_string()) return base::Err("{} must be a string or a list of strings", field);
    if (s.get_ref<const std::string&>().size() > kMaxStopStringBytes) {
      return base::Err("{} holds a string of {} bytes; at most {} bytes are accepted", field,
                       s.get_ref<const std::string&>().size(), kMaxStopStringBytes);
    }
    return base::Ok();
  };
  if (stop.is_null()) return base::Ok();
  // Null is accepted only as the whole value: inside a list it reaches check_one and is refused as
  // not a string.
  if (!stop.is_array()) return check_one(stop);
  // Counting before looking at the strings means that an overlong list is refused without walking
  // it.
  if (stop.size() > kMaxStopStrings) {
    return base::Err("{} holds {} strings; at most {} are accepted", field, stop.size(), kMaxStopStrings);
  }
  for (const base::Json& s : stop) {
    if (auto st = check_one(s); !st) return st;
  }
  return base::Ok();
}

base::Result<bool> applyChatTokenCountLimits(base::Json& body, std::int64_t context_size) {
  if (!body.is_object()) return false;
  // A context of 512 gives a limit of 512, and one of 0 gives kMaxTokenCount.
  const std::int64_t limit = context_size > 0 ? std::min(context_size, kMaxTokenCount) : kMaxTokenCount;
  auto refused = [](const base::Error& e) {
    return tl::unexpected(
        NewHTTPStatusError(400, "Invalid request: " + e.message(), kInvalidRequestError, "invalid_request"));
  };
  // The engine reads "n_predict" before the OpenAI names, so a client's
  // would override the count checked here.
  bool changed = body.erase("n_predict") > 0;
  std::optional<std::int64_t> fallback;
  if (auto it = body.find(kDefaultMaxTokensKey); it != body.end()) {
    // A default of 8192 against a context of 512 becomes 512. One that is not a positive integer
    // is dropped without a refusal, since the client never sent it.
    if (auto n = base::IntOf(*it); n && *n > 0) fallback = std::min(*n, limit);
    // The value has to be read before this, as erasing ends the iterator's validity.
    body.erase(it);
    changed = true;
  }
  std::string max_tokens_field = "max_tokens";
  if (auto it = body.find(kMaxTokensFieldKey); it != body.end()) {
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) max_tokens_field = it->get<std::string>();
    body.erase(it);
    changed = true;
  }
  const bool builds_cache = chatRequestBuildsEngineCache(body);
  bool counted = false;
  for (const char* key : {"max_tokens", "max_completion_tokens"}) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    // Set before the count is checked, so a cache build's 0 also keeps the default from being put
    // in its place.
    counted = true;
    // A cache build generates nothing and says so with a count of 0.
    if (builds_cache && std::string_view(key) == "max_tokens" && it->is_number() && it->get<double>() == 0) {
      continue;
    }
    auto n = readBoundedTokenCount(*it, std::string_view(key) == "max_tokens" ? max_tokens_field : key, limit);
    // The private keys and "n_predict" are already gone at this point, so after a refusal the body
    // is not as it came in.
    if (!n) return refused(n.error());
    // A whole float is sent on as the integer it names: engines read counts as integers.
    if (it->is_number_float()) {
      *it = *n;
      changed = true;
    }
  }
  if (fallback && !counted) {
    // This also replaces a "max_tokens" of null, which the loop above passed over as absent.
    body["max_tokens"] = *fallback;
    changed = true;
  }
  return changed;
}

base::Status checkChatStopStrings(const base::Json& body) {
  if (!body.is_object()) return base::Ok();
  auto it = body.find("stop");
  if (it == body.end()) return base::Ok();
  if (auto st = checkStopStrings(*it, "stop"); !st) {
    return tl::unexpected(NewHTTPStatusError(400, "Invalid request: " + st.error().message(), kInvalidRequestError,
                                             "invalid_request"));
  }
  return base::Ok();
}

}  // namespace brindell::api::openai

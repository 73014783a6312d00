#include "api/openai/shared/chat_checks.h"

#include "api/openai/shared/errors.h"
#include "manager/image_input.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace brindell::api::openai {

namespace {

// A refused value as the refusal quotes it, cut short: a client may send anything.
std::string QuotedTokenValue(const base::Json& v) {
  std::string text = base::EncodeJSON(v, {.escape_html = false});
  if (text.size() > 64) text = text.substr(0, 64) + "...";
  return text;
}

bool IsImagePart(const base::Json& part) {
  if (!part.is_object()) return false;
  if (part.contains("image_url")) return true;
  auto type = part.find("type");
  return type != part.end() && type->is_string() && type->get_ref<const std::string&>() == "image_url";
}

}  // namespace

base::Result<std::int64_t> readTokenCount(const base::Json& v, std::string_view field) {
  auto refused = [&] {
    return base::Err("{} must be a whole number of 0 or more, got {}", field, QuotedTokenValue(v));
  };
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
    if (!std::isfinite(f) || std::trunc(f) != f || f < 0) return refused();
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
  if (!chatRequestHasImages(body) || manager::runtimeModelSupportsImageInput(model)) return base::Ok();
  return tl::unexpected(NewHTTPStatusError(400, "Model '" + model.Name + "' does not support image input",
                                           kInvalidRequestError, "image_input_not_supported"));
}

base::Result<bool> applyChatTokenCountLimits(base::Json& body, std::int64_t context_size) {
  if (!body.is_object()) return false;
  const std::int64_t limit = context_size > 0 ? std::min(context_size, kMaxTokenCount) : kMaxTokenCount;
  bool changed = false;
  for (const char* key : {"max_tokens", "max_completion_tokens", "n_predict"}) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    // llama-server's own "no limit"; the engine still stops at the end of the context.
    if (std::string_view(key) == "n_predict" && it->is_number_integer() && !it->is_number_unsigned() &&
        it->get<std::int64_t>() == -1) {
      continue;
    }
    auto n = readTokenCount(*it, key);
    if (!n) {
      return tl::unexpected(NewHTTPStatusError(400, "Invalid request: " + n.error().message(), kInvalidRequestError,
                                               "invalid_request"));
    }
    const std::int64_t kept = std::min(*n, limit);
    // A whole float is sent on as the integer it names: engines read counts as integers.
    if (kept != *n || it->is_number_float()) {
      *it = kept;
      changed = true;
    }
  }
  return changed;
}

}  // namespace brindell::api::openai

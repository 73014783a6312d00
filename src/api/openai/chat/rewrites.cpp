/*
 * Rewrites a parsed chat body in place to suit the engine that will answer it, with bool results
 * by which a stage knows whether to count the body as changed. Token limits are read leniently
 * through intFromAny, where 0 stands for no usable limit, while thinking budgets go through the
 * strict nonNegativeIntFromAny. applyBrindellNPUChatCompatibility chains several rewrites: model
 * id, removed fields, token cap, sampling defaults and messages. No state is kept between calls.
 */
#include "api/openai/chat/rewrites.h"

#include "base/text/text.h"
#include "logger/logger.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace brindell::api::openai {

namespace {

// A member of another type counts as absent: "true" as a string gives nullopt, not true.
std::optional<bool> BoolMember(const base::Json& obj, const char* key) {
  const base::Json* v = base::FindField(obj, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> StringMember(const base::Json& obj, const char* key) {
  const base::Json* v = base::FindField(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Removes key when present; true iff it was.
bool Remove(base::Json& obj, const char* key) { return obj.is_object() && obj.erase(key) > 0; }

std::int64_t IntMember(const base::Json& obj, const char* key) {
  const base::Json* v = base::FindField(obj, key);
  return v == nullptr ? 0 : intFromAny(*v);
}

bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A text form for values read as text that are no text.
std::string TextOf(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return base::EncodeJSON(v, {.escape_html = false});
}

}  // namespace

// 2.9 gives 2, -5 stays -5, and -5.5, a string or null gives 0, so callers test for a value above
// 0. The unsigned case comes first because is_number_integer is also true for unsigned values.
std::int64_t intFromAny(const base::Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u < (std::uint64_t{1} << 63) ? static_cast<std::int64_t>(u) : 0;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double f = v.get<double>();
    // Written as a negation so that NaN ends here too.
    if (!(f > 0)) return 0;
    // Casting a double beyond the int64 range is undefined, so large values are capped first.
    if (f >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::trunc(f));
  }
  return 0;
}

// The bool tells a real 0 from an unusable value: 3.0 gives {3, true} and 0 gives {0, true}, while
// 3.5, -1 and "3" give {0, false}.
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
    if (!(f >= 0) || std::trunc(f) != f || f >= 9.2e18) return {0, false};
    return {static_cast<std::int64_t>(f), true};
  }
  return {0, false};
}

// Acts only when reasoning_mode is "thinking", ignoring case and outer spaces, and
// reasoning_enabled is a boolean. That value then replaces a differing thinking_enabled; an equal
// one leaves the body untouched.
bool applyReasoningPassThroughCompatibility(base::Json& body) {
  auto mode = StringMember(body, "reasoning_mode");
  if (!mode || base::ToLowerASCII(base::TrimSpace(*mode)) != "thinking") return false;
  auto enabled = BoolMember(body, "reasoning_enabled");
  if (!enabled) return false;
  auto thinking = BoolMember(body, "thinking_enabled");
  if (thinking && *thinking == *enabled) return false;
  body["thinking_enabled"] = *enabled;
  return true;
}

// With a cap of 4096: no limit in the request gives max_tokens 4096, max_tokens 5000 becomes 4096,
// and 1000 stays. If only max_completion_tokens is set, 1000 is copied to max_tokens, while 8000
// sets both to 4096. A model without a positive max_tokens changes nothing.
bool applyManifestChatMaxTokens(base::Json& body, const runtime::ModelInfo& model) {
  if (!body.is_object()) return false;
  const std::int64_t cap = IntMember(model.Parameters, "max_tokens");
  if (cap <= 0) return false;
  const std::int64_t mt = IntMember(body, "max_tokens");
  const std::int64_t mct = IntMember(body, "max_completion_tokens");
  if (mt <= 0 && mct <= 0) {
    body["max_tokens"] = cap;
    return true;
  }
  if (mt > cap) {
    body["max_tokens"] = cap;
    return true;
  }
  if (mt > 0) return false;
  if (mct <= cap) {
    body["max_tokens"] = mct;
  } else {
    body["max_tokens"] = cap;
    body["max_completion_tokens"] = cap;
  }
  return true;
}

bool isVIZarizoDocumentCacheID(std::string_view id) {
  id = base::TrimSpace(id);
  // The 7 skipped characters are the prefix "doc-v1-"; exactly 64 lowercase hex digits must
  // follow.
  return base::HasPrefix(id, "doc-v1-") && IsLowerHex64(id.substr(7));
}

bool isVIZarizoCacheID(std::string_view id) {
  id = base::TrimSpace(id);
  if (isVIZarizoDocumentCacheID(id)) return true;
  return base::HasPrefix(id, "thread-v1-") && IsLowerHex64(id.substr(10));
}

// An id that is missing, not a string or malformed takes both cache fields with it. A valid one is
// stored without outer spaces, and the prefix count stays only beside a document id.
bool applyVIZarizoCacheFieldCompatibility(base::Json& body) {
  if (!body.is_object()) return false;
  const std::string raw = StringMember(body, "vizarizo_cache_id").value_or("");
  const std::string id(base::TrimSpace(raw));
  if (id.empty() || !isVIZarizoCacheID(id)) {
    // Two statements, because joining the calls with || would skip the second removal when the
    // first succeeds.
    bool a = Remove(body, "vizarizo_cache_id");
    bool b = Remove(body, "vizarizo_cache_prefix_messages");
    return a || b;
  }
  bool changed = false;
  if (raw != id) {
    body["vizarizo_cache_id"] = id;
    changed = true;
  }
  if (!isVIZarizoDocumentCacheID(id) && Remove(body, "vizarizo_cache_prefix_messages")) changed = true;
  return changed;
}

// Moves the top-level reasoning fields into chat_template_kwargs and removes them even when their
// value is unusable. Thinking switched off wins: thinking_enabled false with thinking_tokens 512
// gives enable_thinking false and reasoning_budget 0, and the 512 is dropped.
bool applyLlamaCppChatReasoningCompatibilityMap(base::Json& body) {
  if (!body.is_object()) return false;
  base::Json kwargs = base::Json::object();
  // Starts from the client's own kwargs, so its other keys survive and the fields below override
  // equal ones.
  if (auto it = body.find("chat_template_kwargs"); it != body.end() && it->is_object()) kwargs = *it;
  bool changed = false;
  bool kwargs_set = false;

  const std::optional<bool> thinking = BoolMember(body, "thinking_enabled");
  changed |= Remove(body, "thinking_enabled");
  if (thinking) {
    kwargs["enable_thinking"] = *thinking;
    kwargs_set = true;
    if (!*thinking) body["reasoning_budget"] = 0;
  }
  const bool thinking_off = thinking.has_value() && !*thinking;

  std::pair<std::int64_t, bool> tokens{0, false};
  // Read before the removal, since v points into body.
  if (const base::Json* v = base::FindField(body, "thinking_tokens")) tokens = nonNegativeIntFromAny(*v);
  changed |= Remove(body, "thinking_tokens");
  if (tokens.second && !thinking_off) {
    body["reasoning_budget"] = tokens.first;
    kwargs["thinking_budget"] = tokens.first;
    kwargs_set = true;
  }

  const std::optional<std::string> effort = StringMember(body, "reasoning_effort");
  changed |= Remove(body, "reasoning_effort");
  if (effort && (*effort == "low" || *effort == "medium" || *effort == "high") && !thinking_off) {
    kwargs["reasoning_effort"] = *effort;
    kwargs_set = true;
  }

  const std::optional<bool> keep = BoolMember(body, "preserve_thinking");
  changed |= Remove(body, "preserve_thinking");
  if (keep && !thinking_off) {
    kwargs["preserve_thinking"] = *keep;
    kwargs_set = true;
  }

  if (!kwargs.empty()) body["chat_template_kwargs"] = std::move(kwargs);
  return changed || kwargs_set;
}

// Returns the input string itself when it is no JSON object or nothing changed, so its bytes are
// kept.
std::string applyLlamaCppChatReasoningCompatibility(const std::string& body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return body;
  if (!applyLlamaCppChatReasoningCompatibilityMap(*parsed)) return body;
  return base::EncodeJSON(*parsed, {.escape_html = false});
}

bool applyBrindellNPUChatModelID(base::Json& body, const std::string& requested_model,
                                 const runtime::ModelInfo& model, const NPUModelIDFunc& npu_model_id) {
  // Without a lookup function the model's own name is used; a blank id leaves the body's model as
  // it is.
  const std::string id = npu_model_id ? npu_model_id(model) : model.Name;
  if (base::TrimSpace(id).empty() || id == requested_model) return false;
  logger::ProcessLogger()->Info("[OpenAIChatCompletion] 替换 model 字段",
                                {{"original", requested_model}, {"brindell_npu_model_id", id}});
  body["model"] = id;
  return true;
}

bool applyBrindellNPUChatCompatibility(base::Json& body, const std::string& requested_model,
                                       const runtime::ModelInfo& model, const NPUModelIDFunc& npu_model_id) {
  if (!body.is_object()) return false;
  bool changed = applyBrindellNPUChatModelID(body, requested_model, model, npu_model_id);
  for (const char* key : {"enable_think", "enable_thinking", "parallel_tool_calls", "reasoning_budget",
                          "reasoning_enabled", "reasoning_effort", "reasoning_mode", "response_format",
                          "thinking_enabled", "thinking_tokens", "tool_choice", "tools"}) {
    changed |= Remove(body, key);
  }
  changed |= applyManifestChatMaxTokens(body, model);
  for (const char* key :
       {"temperature", "top_p", "top_k", "min_p", "repeat_penalty", "presence_penalty", "frequency_penalty"}) {
    // A key the client sent is kept whatever its value, so a temperature of 0 or null is not
    // replaced by the manifest's.
    if (body.contains(key)) continue;
    const base::Json* v = base::FindField(model.Parameters, key);
    if (v == nullptr || v->is_null()) continue;
    body[key] = *v;
    changed = true;
  }
  changed |= sanitizeOpenAIChatMessagesForBrindellNPU(body);
  return changed;
}

// Reduces each message to a role and a text content, and drops those where either is blank, such
// as one with null content.
bool sanitizeOpenAIChatMessagesForBrindellNPU(base::Json& body) {
  auto it = body.find("messages");
  if (it == body.end() || !it->is_array()) return false;
  base::Json kept = base::Json::array();
  bool changed = false;
  for (const base::Json& msg : *it) {
    const base::Json* content = base::FindField(msg, "content");
    if (content == nullptr) {
      changed = true;
      continue;
    }
    const base::Json* role_value = base::FindField(msg, "role");
    std::string role(base::TrimSpace(role_value == nullptr ? "" : TextOf(*role_value)));
    std::string text = stringifySimpleChatContent(*content);
    if (role.empty() || base::TrimSpace(text).empty()) {
      changed = true;
      continue;
    }
    // Only a message with exactly these two members, already in their final form, counts as
    // unchanged; an extra "name" makes the size 3.
    const bool same = msg.size() == 2 && role_value->is_string() && role_value->get<std::string>() == role &&
                      content->is_string() && content->get<std::string>() == text;
    if (!same) changed = true;
    kept.push_back({{"role", std::move(role)}, {"content", std::move(text)}});
  }
  if (!changed) return false;
  // An empty list is not written back, so the request keeps its messages.
  if (!kept.empty()) *it = std::move(kept);
  return true;
}

// Text parts are trimmed and joined by line breaks, so "a", an image and " b " give "a" and "b" on
// two lines. A part without a type counts as text; a plain string is returned untrimmed.
std::string stringifySimpleChatContent(const base::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::vector<std::string> parts;
    for (const base::Json& part : content) {
      if (!part.is_object()) continue;
      const base::Json* type = base::FindField(part, "type");
      std::string t(base::TrimSpace(type == nullptr ? "" : TextOf(*type)));
      if (!t.empty() && t != "text") continue;
      const base::Json* text = base::FindField(part, "text");
      std::string s(base::TrimSpace(text == nullptr ? "" : TextOf(*text)));
      if (!s.empty()) parts.push_back(std::move(s));
    }
    return base::Join(parts, "\n");
  }
  return TextOf(content);
}

// The limit is the argument, else the model's max_tokens, else 2048. With 0 and 4096 a request for
// 8000 is cut to 4096, a missing value becomes 4096, and 1000 stays.
bool applyFoundryChatDefaults(base::Json& body, std::int64_t max_output_tokens, const runtime::ModelInfo& model) {
  if (!body.is_object()) return false;
  std::int64_t maximum = max_output_tokens;
  if (maximum <= 0) maximum = IntMember(model.Parameters, "max_tokens");
  if (maximum <= 0) maximum = 2048;
  const std::int64_t mt = IntMember(body, "max_tokens");
  if (mt > 0 && mt <= maximum) return false;
  body["max_tokens"] = maximum;
  return true;
}

}  // namespace brindell::api::openai

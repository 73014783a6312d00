/*
 * Rewrites parsed chat request bodies in place, turning top-level reasoning fields into a
 * reasoning budget and chat template arguments, and cleaning up cache ID fields. Each rewrite step
 * returns whether it reports a change, and RewriteChatAfterImages runs them in sequence on one
 * shared body. Order matters: the first step may write thinking_enabled, which the last step
 * consumes and removes. A separate string entry point applies just that last step to raw JSON.
 */
#include "runtime/llama_cpp/chat_rewrite.h"

#include "base/text/text.h"
#include "runtime/contract/chat_rewrite.h"
#include "runtime/llama_cpp/runtime.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace brindell::runtime::llama_cpp {

namespace {

std::optional<bool> BoolMember(const base::Json& obj, const char* key) {
  const base::Json* v = base::FindField(obj, key);
  // A wrong-typed value reads the same as an absent one, so the string "true" gives nullopt.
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

bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool applyReasoningPassThroughCompatibility(base::Json& body) {
  auto mode = StringMember(body, "reasoning_mode");
  if (!mode || base::ToLowerASCII(base::TrimSpace(*mode)) != "thinking") return false;
  auto enabled = BoolMember(body, "reasoning_enabled");
  if (!enabled) return false;
  auto thinking = BoolMember(body, "thinking_enabled");
  // An equal value counts as no change; a missing, differing or non-boolean thinking_enabled is
  // overwritten by reasoning_enabled.
  if (thinking && *thinking == *enabled) return false;
  body["thinking_enabled"] = *enabled;
  return true;
}

bool isVIZarizoDocumentCacheID(std::string_view id) {
  id = base::TrimSpace(id);
  // The prefix is 7 characters, so a match is 71 long after trimming. Testing it first also keeps
  // substr from throwing on shorter input.
  return base::HasPrefix(id, "doc-v1-") && IsLowerHex64(id.substr(7));
}

bool isVIZarizoCacheID(std::string_view id) {
  id = base::TrimSpace(id);
  if (isVIZarizoDocumentCacheID(id)) return true;
  return base::HasPrefix(id, "thread-v1-") && IsLowerHex64(id.substr(10));
}

bool applyVIZarizoCacheFieldCompatibility(base::Json& body) {
  if (!body.is_object()) return false;
  const std::string raw = StringMember(body, "vizarizo_cache_id").value_or("");
  const std::string id(base::TrimSpace(raw));
  if (id.empty() || !isVIZarizoCacheID(id)) {
    // Two separate statements make both removals run; joining the calls with || would skip the
    // second once the first succeeded.
    bool a = Remove(body, "vizarizo_cache_id");
    bool b = Remove(body, "vizarizo_cache_prefix_messages");
    return a || b;
  }
  bool changed = false;
  if (raw != id) {
    body["vizarizo_cache_id"] = id;
    changed = true;
  }
  // The prefix message field survives only beside a document ID; a thread ID drops it.
  if (!isVIZarizoDocumentCacheID(id) && Remove(body, "vizarizo_cache_prefix_messages")) changed = true;
  return changed;
}

bool applyLlamaCppChatReasoningCompatibilityMap(base::Json& body) {
  if (!body.is_object()) return false;
  base::Json kwargs = base::Json::object();
  // Starts from a copy of the caller's template arguments, so unrelated entries survive while
  // same-named ones are overwritten below.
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
  // An explicit false wins over the other settings: thinking_enabled false with thinking_tokens
  // 512 leaves reasoning_budget at 0, and the 512 is discarded.
  const bool thinking_off = thinking.has_value() && !*thinking;

  std::pair<std::int64_t, bool> tokens{0, false};
  // Must be read before the Remove below, since v points into body.
  if (const base::Json* v = base::FindField(body, "thinking_tokens")) tokens = nonNegativeIntFromAny(*v);
  changed |= Remove(body, "thinking_tokens");
  if (tokens.second && !thinking_off) {
    body["reasoning_budget"] = tokens.first;
    kwargs["thinking_budget"] = tokens.first;
    kwargs_set = true;
  }

  const std::optional<std::string> effort = StringMember(body, "reasoning_effort");
  changed |= Remove(body, "reasoning_effort");
  // Other effort values are dropped from the body without being forwarded.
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

std::string applyLlamaCppChatReasoningCompatibility(const std::string& body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return body;
  // Unchanged input is returned as the original text, so its formatting is kept; only a reported
  // change causes re-encoding.
  if (!applyLlamaCppChatReasoningCompatibilityMap(*parsed)) return body;
  return base::EncodeJSON(*parsed, {.escape_html = false});
}

bool LlamaCppRuntime::RewriteChatAfterImages(const base::Context&, base::Json& body, const std::string&,
                                             const ModelInfo& model) {
  bool changed = applyReasoningPassThroughCompatibility(body);
  // The call stands left of || so that it still runs when an earlier step has already set changed.
  changed = applyManifestChatMaxTokens(body, model) || changed;
  changed = applyVIZarizoCacheFieldCompatibility(body) || changed;
  changed = applyLlamaCppChatReasoningCompatibilityMap(body) || changed;
  return changed;
}

}  // namespace brindell::runtime::llama_cpp

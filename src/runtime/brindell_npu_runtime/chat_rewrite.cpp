/*
 * Turns an OpenAI-style chat body into the form the NPU server takes. RewriteChatAfterImages is
 * the runtime's way in; it passes the body through the model id, the removals, the token cap, the
 * sampling defaults and last the messages. The steps' results are merged into one flag for the
 * caller.
 */
#include "runtime/brindell_npu_runtime/chat_rewrite.h"

#include "base/text/text.h"
#include "logger/logger.h"
#include "runtime/brindell_npu_runtime/runtime.h"
#include "runtime/contract/chat_rewrite.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace brindell::runtime::brindell_npu_runtime {

namespace {

// Removes key when present; true iff it was.
bool Remove(base::Json& obj, const char* key) { return obj.is_object() && obj.erase(key) > 0; }

// A text form for values read as text that are no text.
std::string TextOf(const base::Json& v) {
  // A string is returned raw, because encoding it would add quotes: user would become "user" and
  // no longer be a usable role.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return base::EncodeJSON(v, {.escape_html = false});
}

}  // namespace

bool applyBrindellNPUChatModelID(base::Json& body, const std::string& requested_model,
                                 const ModelInfo& model, const NPUModelIDFunc& npu_model_id) {
  const std::string id = npu_model_id ? npu_model_id(model) : model.Name;
  // A blank id, or one equal to what the client asked for, leaves the body's model untouched.
  if (base::TrimSpace(id).empty() || id == requested_model) return false;
  logger::ProcessLogger()->Info("[OpenAIChatCompletion] 替换 model 字段",
                                {{"original", requested_model}, {"brindell_npu_model_id", id}});
  body["model"] = id;
  return true;
}

bool applyBrindellNPUChatCompatibility(base::Json& body, const std::string& requested_model,
                                       const ModelInfo& model, const NPUModelIDFunc& npu_model_id) {
  // Indexing by key further down throws on JSON that is not an object, so such a body is turned
  // away first.
  if (!body.is_object()) return false;
  bool changed = applyBrindellNPUChatModelID(body, requested_model, model, npu_model_id);
  for (const char* key : {"enable_think", "enable_thinking", "parallel_tool_calls", "reasoning_budget",
                          "reasoning_enabled", "reasoning_effort", "reasoning_mode", "response_format",
                          "thinking_enabled", "thinking_tokens", "tool_choice", "tools"}) {
    // The |= form still calls Remove once changed is true; a short-circuiting || would stop after
    // the first hit.
    changed |= Remove(body, key);
  }
  changed |= applyManifestChatMaxTokens(body, model);
  for (const char* key :
       {"temperature", "top_p", "top_k", "min_p", "repeat_penalty", "presence_penalty", "frequency_penalty"}) {
    // The request wins over the model's default, even when it sends the key as null.
    if (body.contains(key)) continue;
    const base::Json* v = base::FindField(model.Parameters, key);
    if (v == nullptr || v->is_null()) continue;
    body[key] = *v;
    changed = true;
  }
  changed |= sanitizeOpenAIChatMessagesForBrindellNPU(body);
  return changed;
}

bool sanitizeOpenAIChatMessagesForBrindellNPU(base::Json& body) {
  auto it = body.find("messages");
  if (it == body.end() || !it->is_array()) return false;
  base::Json kept = base::Json::array();
  bool changed = false;
  for (const base::Json& msg : *it) {
    const base::Json* content = base::FindField(msg, "content");
    // This drops, for example, an assistant turn that carries tool_calls and no content.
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
    // Only a message of exactly role and content, both strings, with no spaces around the role,
    // counts as unchanged. An extra member such as "name" makes it a change.
    const bool same = msg.size() == 2 && role_value->is_string() && role_value->get<std::string>() == role &&
                      content->is_string() && content->get<std::string>() == text;
    if (!same) changed = true;
    kept.push_back({{"role", std::move(role)}, {"content", std::move(text)}});
  }
  if (!changed) return false;
  // If every message was dropped, the original list stays so that the body is not left with none;
  // the result is still true.
  if (!kept.empty()) *it = std::move(kept);
  return true;
}

std::string stringifySimpleChatContent(const base::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::vector<std::string> parts;
    // A part without a type is read as text, and other types such as image_url are skipped.
    // "first" and " second " give "first\nsecond".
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

bool BrindellNPURuntime::RewriteChatAfterImages(const base::Context&, base::Json& body,
                                                const std::string& requested_model, const ModelInfo& model) {
  return applyBrindellNPUChatCompatibility(body, requested_model, model,
                                           [this](const ModelInfo& m) { return BrindellNPUModelIDForAPI(m); });
}

}  // namespace brindell::runtime::brindell_npu_runtime

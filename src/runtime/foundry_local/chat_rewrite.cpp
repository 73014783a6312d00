/*
 * Rewrites a parsed chat body in place for the Foundry service. RewriteChatBeforeImages first caps
 * "max_tokens" through applyFoundryChatDefaults, then puts the versioned Foundry id in "model",
 * and reports whether either step changed the body.
 */
#include "runtime/foundry_local/chat_rewrite.h"

#include "logger/logger.h"
#include "runtime/contract/chat_rewrite.h"
#include "runtime/foundry_local/runtime.h"

#include <nlohmann/json.hpp>

namespace brindell::runtime::foundry_local {

namespace {

// A missing member reads as 0, which the caller treats like any value that is not positive: not
// set.
std::int64_t IntMember(const base::Json& obj, const char* key) {
  const base::Json* v = base::FindField(obj, key);
  return v == nullptr ? 0 : intFromAny(*v);
}

}  // namespace

bool applyFoundryChatDefaults(base::Json& body, std::int64_t max_output_tokens, const ModelInfo& model) {
  if (!body.is_object()) return false;
  std::int64_t maximum = max_output_tokens;
  if (maximum <= 0) maximum = IntMember(model.Parameters, "max_tokens");
  if (maximum <= 0) maximum = 2048;
  // With a maximum of 4096, a request for 100 stays, while 9000, 0 and a missing value all become
  // 4096.
  const std::int64_t mt = IntMember(body, "max_tokens");
  if (mt > 0 && mt <= maximum) return false;
  body["max_tokens"] = maximum;
  return true;
}

bool FoundryLocalRuntime::RewriteChatBeforeImages(const base::Context& ctx, base::Json& body,
                                                  const std::string& requested_model, const ModelInfo& model) {
  // GetMaxOutputTokens gives 0 for an unknown model, which lets the model's own parameter decide.
  const bool defaults_changed = applyFoundryChatDefaults(body, GetMaxOutputTokens(ctx, model), model);
  const std::string id = getFoundryModelIDWithVersionFromInfo(ctx, model);
  // An unchanged body goes to the engine as the client sent it, not encoded again.
  if (body.is_object() && body.contains("model") && body["model"] == id) return defaults_changed;
  logger::ProcessLogger()->Info("[ForwardOpenAIChatCompletion] 替换 model 字段",
                                {{"original", requested_model}, {"foundry_model_id", id}});
  body["model"] = id;
  return true;
}

}  // namespace brindell::runtime::foundry_local

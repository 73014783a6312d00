// The gate every chat request passes before it reaches an engine: the model
// is checked in the catalogue, launched when stopped, given a port when it
// runs locally, and the body is rewritten for the engine that runs it.
#include "api/openai/chat/routes.h"
#include "api/openai/chat/image_limits.h"
#include "api/openai/shared/chat_checks.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/shared/errors.h"
#include "api/openai/chat/rewrites.h"
#include "logger/logger.h"
#include "manager/lookup.h"
#include "manager/manager.h"
#include "runtime/contract/capabilities.h"

#include <nlohmann/json.hpp>

namespace brindell::api::openai {

namespace {

// The body as a JSON object, or null when it is none.
base::Json DecodeObject(const std::string& body) {
  auto j = base::ParseJSON(body);
  if (!j || !j->is_object()) return nullptr;
  return std::move(*j);
}

std::string Encode(const base::Json& j) { return base::EncodeJSON(j, {.escape_html = false}); }

}  // namespace

base::Status ChatRoutes::ensureModelReadyForChat(const base::Context& ctx, const std::string& model,
                                                          std::string* body, runtime::MediaCaller caller,
                                                          const runtime::ModelInfo* known) {
  base::Json obj = DecodeObject(*body);
  bool changed = false;
  auto st = ensureModelReadyForChatIn(ctx, model, obj.is_object() ? &obj : nullptr, &changed, caller, known);
  if (st && changed) *body = Encode(obj);
  return st;
}

base::Status ChatRoutes::ensureModelReadyForChatIn(const base::Context& ctx, const std::string& model,
                                                            base::Json* body, bool* changed_out,
                                                            runtime::MediaCaller caller, const runtime::ModelInfo* known,
                                                            runtime::ModelRuntimeInfo* ready) {
  if (!ctx_.inference_manager) {
    return tl::unexpected(NewHTTPStatusError(404, "Model not found: " + model, kInvalidRequestError, "model_not_found"));
  }
  manager::InferenceManager& mgr = *ctx_.inference_manager;
  base::Result<runtime::ModelInfo> found = known ? base::Result<runtime::ModelInfo>(*known) : mgr.GetModelInfo(model);
  if (!found) {
    return tl::unexpected(NewHTTPStatusError(404, "Model not found: " + model, kInvalidRequestError, "model_not_found"));
  }
  runtime::ModelInfo info = std::move(*found);
  if (info.Type != "text-generation" && info.Type != "multimodal") {
    return tl::unexpected(NewHTTPStatusError(
        400,
        "Model type '" + info.Type +
            "' is not supported for chat completions. Only text-generation models are supported.",
        kInvalidRequestError, "invalid_model_type"));
  }
  if (info.Status != runtime::kInstallStatusInstalled) {
    return tl::unexpected(NewHTTPStatusError(400, "Model '" + model + "' is not installed", kInvalidRequestError,
                                             "model_not_installed"));
  }

  const std::string catalogue_engine = info.RuntimeInfo.InferenceEngine;
  std::optional<runtime::ModelRuntimeInfo> candidate;
  if (mgr.GetRunningModelStatus(model) != "running") {
    auto launched = mgr.LaunchModel(ctx, model);
    if (!launched) return tl::unexpected(ModelStartFailedError(launched.error()));
    candidate = std::move(*launched);
  } else if (auto rt = mgr.GetModelRuntimeInfo(model); rt && rt->Port >= 1) {
    candidate = std::move(*rt);
  }
  const bool has_port = candidate && candidate->Port >= 1;
  if (!has_port && !runtime::IsOpenAIProxyRuntime(catalogue_engine)) {
    auto target = mgr.GetTargetRuntimeModelStatus(ctx, model);
    if (target && target->info && target->info->Port >= 1) candidate = *target->info;
    if (!candidate || candidate->Port < 1) {
      return tl::unexpected(NewHTTPStatusError(500, "Failed to get model runtime port after start", kServerError,
                                               "model_runtime_port_missing"));
    }
  }
  if (candidate) info.RuntimeInfo = std::move(*candidate);
  if (ready != nullptr) *ready = info.RuntimeInfo;
  const std::string engine = info.RuntimeInfo.InferenceEngine;

  // The rewrites below work on the caller's one parse of the body, which is
  // encoded again only when one of them changed it.
  if (body == nullptr || !body->is_object()) return base::Ok();
  base::Json& obj = *body;
  // The client's own counts and stop strings are checked before any
  // engine's defaults are filled in.
  auto counted = applyChatTokenCountLimits(obj, info.RuntimeInfo.ContextSize);
  if (!counted) return tl::unexpected(counted.error());
  bool changed = *counted;
  if (auto st = checkChatStopStrings(obj); !st) return st;
  // The engine's runtime, when its kind rewrites chat requests for it.
  auto adapter_of = [&mgr](std::string_view kind) -> std::shared_ptr<runtime::ChatRequestAdapter> {
    auto rt = mgr.GetRuntime(std::string(kind));
    return rt ? runtime::CapabilityOf<runtime::ChatRequestAdapter>(*rt) : nullptr;
  };
  if (engine == runtime::kNameFoundryLocal) {
    auto foundry = adapter_of(runtime::kNameFoundryLocal);
    const std::int64_t max_out = foundry ? foundry->ChatMaxOutputTokens(ctx, info) : 0;
    changed = applyFoundryChatDefaults(obj, max_out, info) || changed;
    if (foundry) {
      const std::string id = foundry->ChatModelID(ctx, info);
      logger::ProcessLogger()->Info("[ForwardOpenAIChatCompletion] 替换 model 字段",
                                    {{"original", model}, {"foundry_model_id", id}});
      obj["model"] = id;
      changed = true;
    }
  }

  // A request the engine could only fail is refused here, in the client's
  // dialect, rather than answered with the engine's server error.
  if (auto st = checkChatImageInput(obj, info); !st) return st;
  if (!runtime::IsOpenAIProxyRuntime(engine)) {
    auto inlined = inlineChatImageURLs(ctx, obj, ctx_.imageSourcePolicy(caller));
    if (!inlined) return tl::unexpected(inlined.error());
    changed = *inlined || changed;
  }

  auto limited = applyMultimodalImageLimitsToChatRequest(ctx, obj, info, ctx_.imageSourcePolicy(caller));
  if (!limited) return tl::unexpected(limited.error());
  changed = *limited || changed;

  if (engine == runtime::kNameBrindellNPURuntime) {
    auto npu = adapter_of(runtime::kNameBrindellNPURuntime);
    NPUModelIDFunc id_of;
    if (npu) id_of = [npu, &ctx](const runtime::ModelInfo& m) { return npu->ChatModelID(ctx, m); };
    changed = applyBrindellNPUChatCompatibility(obj, model, info, id_of) || changed;
  } else if (engine == runtime::kNameLlamaCpp) {
    changed = applyReasoningPassThroughCompatibility(obj) || changed;
    changed = applyManifestChatMaxTokens(obj, info) || changed;
    changed = applyVIZarizoCacheFieldCompatibility(obj) || changed;
    changed = applyLlamaCppChatReasoningCompatibilityMap(obj) || changed;
  }
  if (changed) *changed_out = true;
  return base::Ok();
}

}  // namespace brindell::api::openai

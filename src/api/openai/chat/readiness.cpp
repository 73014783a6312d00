// The gate every chat request passes before it reaches an engine: the model
// is checked in the catalogue, launched when stopped, given a port when it
// runs locally, and the body is rewritten for the engine that runs it.
#include "api/openai/chat/request.h"
#include "api/openai/chat/routes.h"
#include "api/openai/chat/image_limits.h"
#include "api/openai/shared/chat_checks.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/shared/errors.h"
#include "logger/logger.h"
#include "manager/lookup.h"
#include "manager/manager.h"
#include "runtime/contract/capabilities.h"
#include "runtime/contract/chat_rewrite.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brindell::api::openai {

base::Status checkChatModel(const base::Result<runtime::ModelInfo>& found, const std::string& model,
                            std::string_view route) {
  if (!found) {
    return tl::unexpected(NewHTTPStatusError(404, "Model not found: " + model, kInvalidRequestError, "model_not_found"));
  }
  if (found->Type != "text-generation" && found->Type != "multimodal") {
    return tl::unexpected(NewHTTPStatusError(
        400,
        "Model type '" + found->Type + "' is not supported for " + std::string(route) +
            ". Only text-generation models are supported.",
        kInvalidRequestError, "invalid_model_type"));
  }
  if (found->Status != runtime::kInstallStatusInstalled) {
    return tl::unexpected(NewHTTPStatusError(400, "Model '" + model + "' is not installed", kInvalidRequestError,
                                             "model_not_installed"));
  }
  return base::Ok();
}

bool engineServesTextCompletions(std::string_view engine) {
  return engine == runtime::kNameLlamaCpp || runtime::IsOpenAIProxyRuntime(engine);
}

namespace {

// The 400 for a model whose engine has no text completions.
base::Error CompletionsNotServed(const std::string& model, std::string_view engine) {
  return NewHTTPStatusError(400,
                            "Model '" + model + "' runs on " + (engine.empty() ? "an engine" : std::string(engine)) +
                                ", which does not serve " +
                                kCompletionsRoute + "; use /v1/chat/completions for this model",
                            kInvalidRequestError, "completions_not_supported");
}

}  // namespace

base::Status checkCompletionModel(const base::Result<runtime::ModelInfo>& found, const std::string& model) {
  if (auto st = checkChatModel(found, model, "text completions"); !st) return st;
  const std::string& engine = found->RuntimeInfo.InferenceEngine;
  if (!engineServesTextCompletions(engine)) return tl::unexpected(CompletionsNotServed(model, engine));
  return base::Ok();
}

namespace {

// The instance a chat of the model goes to: launched when stopped, and
// for a local model one with a port, asked of its engine when the
// manager's record has none.
// known_status, when not empty, is the model's run status just read.
base::Result<runtime::ModelRuntimeInfo> ChatInstance(const base::Context& ctx, manager::InferenceManager& mgr,
                                                     const std::string& model, const runtime::ModelInfo& info,
                                                     std::string_view known_status) {
  std::optional<runtime::ModelRuntimeInfo> candidate;
  const bool running =
      known_status.empty() ? mgr.GetRunningModelStatus(model) == "running" : known_status == "running";
  if (!running) {
    auto launched = mgr.LaunchModel(ctx, model);
    if (!launched) return tl::unexpected(ModelStartFailedError(launched.error()));
    candidate = std::move(*launched);
  } else if (auto rt = mgr.GetModelRuntimeInfo(model); rt && rt->Port >= 1) {
    candidate = std::move(*rt);
  }
  const bool has_port = candidate && candidate->Port >= 1;
  if (!has_port && !runtime::IsOpenAIProxyRuntime(info.RuntimeInfo.InferenceEngine)) {
    auto target = mgr.GetTargetRuntimeModelStatus(ctx, model);
    if (target && target->info && target->info->Port >= 1) candidate = *target->info;
    if (!candidate || candidate->Port < 1) {
      return tl::unexpected(NewHTTPStatusError(500, "Failed to get model runtime port after start", kServerError,
                                               "model_runtime_port_missing"));
    }
  }
  return candidate ? std::move(*candidate) : info.RuntimeInfo;
}

// The rewrites of a chat body that the kind of the engine running the
// model supplies; null when it has none.
std::shared_ptr<runtime::ChatRewrite> EngineRewrite(manager::InferenceManager& mgr, const runtime::ModelInfo& info) {
  auto rt = mgr.GetRuntime(info.RuntimeInfo.InferenceEngine);
  return rt ? runtime::CapabilityOf<runtime::ChatRewrite>(*rt) : nullptr;
}

// The longest answer of the model's launch settings, held to its context,
// as the limit of a request that sets none. The engine has it as its own
// default too, but a manifest ceiling filled in later would override that.
bool applyLaunchMaxTokens(base::Json& body, const runtime::ModelRuntimeInfo& running) {
  if (!body.is_object() || !running.Options.is_object()) return false;
  for (const char* key : {"max_tokens", "max_completion_tokens"}) {
    if (auto it = body.find(key); it != body.end() && !it->is_null()) return false;
  }
  auto it = running.Options.find("max_tokens");
  if (it == running.Options.end()) return false;
  const std::optional<std::int64_t> n = base::IntOf(*it);
  if (!n || *n <= 0) return false;
  const std::int64_t cap = running.ContextSize > 0 ? std::min<std::int64_t>(*n, running.ContextSize) : *n;
  body["max_tokens"] = std::min(cap, kMaxTokenCount);
  return true;
}

}  // namespace

std::string ChatRoutes::modelStartStatus(const std::string& model) const {
  if (!ctx_.inference_manager || base::IsBlank(model)) return "";
  return ctx_.inference_manager->GetRunningModelStatus(model);
}

base::Status ChatRoutes::ensureModelReadyForChat(const base::Context& ctx, ChatRequest& req,
                                                 const runtime::ModelInfo* known, runtime::ModelRuntimeInfo* ready,
                                                 std::string_view known_status) {
  const std::string& model = req.model();
  if (!ctx_.inference_manager) return checkChatModel(base::Err("no inference manager"), model);
  manager::InferenceManager& mgr = *ctx_.inference_manager;
  base::Result<runtime::ModelInfo> found = known ? base::Result<runtime::ModelInfo>(*known) : mgr.GetModelInfo(model);
  if (auto st = checkChatModel(found, model); !st) return st;
  runtime::ModelInfo info = std::move(*found);
  auto instance = ChatInstance(ctx, mgr, model, info, known_status);
  if (!instance) return tl::unexpected(instance.error());
  info.RuntimeInfo = std::move(*instance);
  if (ready != nullptr) *ready = info.RuntimeInfo;

  // The rewrites below work on the request's one parse of the body, which is
  // encoded again only when one of them changed it.
  base::Json& obj = req.body;
  const ImageSourcePolicy images = ctx_.imageSourcePolicy(req.caller);
  // The client's own counts and stop strings are checked before any
  // engine's defaults are filled in.
  auto counted = applyChatTokenCountLimits(obj, info.RuntimeInfo.ContextSize);
  if (!counted) return tl::unexpected(counted.error());
  bool changed = *counted;
  if (auto st = checkChatStopStrings(obj); !st) return st;
  changed = applyLaunchMaxTokens(obj, info.RuntimeInfo) || changed;
  // The engine's rewrites, before the image checks and after them.
  const std::shared_ptr<runtime::ChatRewrite> rewrite = EngineRewrite(mgr, info);
  if (rewrite) changed = rewrite->RewriteChatBeforeImages(ctx, obj, model, info) || changed;

  // A request the engine could only fail is refused here, in the client's
  // dialect, rather than answered with the engine's server error.
  if (auto st = checkChatImageInput(obj, info); !st) return st;
  if (!runtime::IsOpenAIProxyRuntime(info.RuntimeInfo.InferenceEngine)) {
    auto inlined = inlineChatImageURLs(ctx, obj, images);
    if (!inlined) return tl::unexpected(inlined.error());
    changed = *inlined || changed;
  }
  auto limited = applyMultimodalImageLimitsToChatRequest(ctx, obj, info, images);
  if (!limited) return tl::unexpected(limited.error());
  changed = *limited || changed;

  if (rewrite) changed = rewrite->RewriteChatAfterImages(ctx, obj, model, info) || changed;
  if (changed) req.changed = true;
  return base::Ok();
}

base::Status ChatRoutes::ensureModelReadyForCompletion(const base::Context& ctx, ChatRequest& req,
                                                       const runtime::ModelInfo& known,
                                                       runtime::ModelRuntimeInfo* ready,
                                                       std::string_view known_status) {
  const std::string& model = req.model();
  manager::InferenceManager& mgr = *ctx_.inference_manager;
  runtime::ModelInfo info = known;
  auto instance = ChatInstance(ctx, mgr, model, info, known_status);
  if (!instance) return tl::unexpected(instance.error());
  // A model that can run on several engines may have been started on one
  // without the route.
  if (!instance->InferenceEngine.empty() && !engineServesTextCompletions(instance->InferenceEngine)) {
    return tl::unexpected(CompletionsNotServed(model, instance->InferenceEngine));
  }
  info.RuntimeInfo = std::move(*instance);
  if (ready != nullptr) *ready = info.RuntimeInfo;

  // A prompt has no messages, images or chat template: of the chat
  // rewrites only the bounds of the answer apply.
  base::Json& obj = req.body;
  auto counted = applyChatTokenCountLimits(obj, info.RuntimeInfo.ContextSize);
  if (!counted) return tl::unexpected(counted.error());
  bool changed = *counted;
  if (auto st = checkChatStopStrings(obj); !st) return st;
  changed = applyLaunchMaxTokens(obj, info.RuntimeInfo) || changed;
  if (!runtime::IsOpenAIProxyRuntime(info.RuntimeInfo.InferenceEngine)) {
    changed = runtime::applyManifestChatMaxTokens(obj, info) || changed;
  }
  if (changed) req.changed = true;
  return base::Ok();
}

}  // namespace brindell::api::openai

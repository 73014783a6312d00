// POST "/v1/embeddings": the model is checked and started when stopped, and
// the client's body goes unchanged to the engine's own embeddings route, a
// local child server or a remote OpenAI-compatible endpoint; the engine's
// status and body come back as they are. ForwardOpenAIEmbedding is the
// in-process form that the Ollama adapter calls.
#include "api/openai/chat/embeddings.h"

#include "api/openai/chat/forward.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/shared/errors.h"
#include "api/openai/chat/stats_tracker.h"
#include "base/text/record_json.h"
#include "manager/lookup.h"
#include "manager/manager.h"

namespace brindell::api::openai {

namespace {

constexpr const char* kInvalidRequest = "invalid_request";

// Whether the body asks the engine to build an SSD-cache entry, which the
// wait for its answer allows for.
bool CacheBuild(std::string_view body) {
  auto j = base::ParseJSON(body);
  return j && requestBuildsVIZarizoCache(*j);
}

}  // namespace

base::Result<EmbeddingRequest> decodeEmbeddingRequest(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return tl::unexpected(parsed.error());
  if (!parsed->is_object()) {
    return base::Err("want object, got {}", base::record_detail::TypeName(*parsed));
  }
  EmbeddingRequest req;
  if (auto st = base::ReadJSONStrict(*parsed, req); !st) return tl::unexpected(st.error());
  return req;
}

base::Result<int> localModelRuntimePort(const base::Context& ctx, manager::InferenceManager* mgr,
                                        const std::string& model) {
  std::optional<base::Error> lookup_error;
  int port = 0;
  if (mgr != nullptr) {
    if (auto rt = mgr->GetModelRuntimeInfo(model)) {
      port = rt->Port;
    } else {
      lookup_error = rt.error();
    }
    if (port <= 0) {
      auto target = mgr->GetTargetRuntimeModelStatus(ctx, model);
      if (target && target->info && target->info->Port > 0) port = target->info->Port;
    }
  }
  if (port > 0) return port;
  if (lookup_error) return base::Err("Failed to get model runtime: {}", lookup_error->message());
  return base::Err("Failed to get model runtime port");
}

base::Status RetrievalRoutes::ensureModelReadyForEmbedding(const base::Context& ctx, const std::string& model) {
  auto info = ctx_.inference_manager ? ctx_.inference_manager->GetModelInfo(model) : base::Err("no inference manager");
  if (!info) {
    return tl::unexpected(
        NewHTTPStatusError(404, "Model not found: " + model, kInvalidRequestError, "model_not_found"));
  }
  if (info->Type != "embedding") {
    return tl::unexpected(NewHTTPStatusError(
        400, "Model type '" + info->Type + "' is not supported for embeddings. Only embedding models are supported.",
        kInvalidRequestError, "invalid_model_type"));
  }
  if (info->Status != runtime::kInstallStatusInstalled) {
    return tl::unexpected(
        NewHTTPStatusError(400, "Model '" + model + "' is not installed", kInvalidRequestError, "model_not_installed"));
  }
  if (ctx_.inference_manager->GetRunningModelStatus(model) == "running") return base::Ok();
  if (auto launched = ctx_.inference_manager->LaunchModel(ctx, model); !launched) {
    return tl::unexpected(ModelStartFailedError(launched.error()));
  }
  return base::Ok();
}

ChatForwardResult RetrievalRoutes::ForwardOpenAIEmbedding(const base::Context& ctx, std::string body) {
  auto req = decodeEmbeddingRequest(body);
  if (!req) {
    return {400, ErrorBody("Invalid request: " + req.error().message(), kInvalidRequestError, kInvalidRequest)};
  }
  if (auto ready = ensureModelReadyForEmbedding(ctx, req->Model); !ready) {
    if (const httpStatusError* se = AsHTTPStatusError(ready.error())) return {se->status, se->body};
    return {500, ErrorBody(ready.error().message(), kServerError, "internal_error")};
  }
  auto up = openAICompatibleUpstreamForEndpoint(ctx_, req->Model, kEmbeddingsRoute);
  if (!up) return {400, ErrorBody(up.error().message(), kInvalidRequestError, "api_key_missing")};
  if (up->remote) {
    // The endpoint knows the model by its own id.
    if (auto j = base::ParseJSON(body); j && j->is_object()) {
      (*j)["model"] = up->model_id;
      body = base::EncodeJSON(*j, {.escape_html = false});
    }
    ctx_.logFinalRequestPayload(kEmbeddingsRoute, requestModelForLog(body, req->Model), up->url, false, body);
    return forwardOpenAIChatHTTP(ctx, ctx_.engines, up->url, up->key, body, CacheBuild(body));
  }
  auto port = localModelRuntimePort(ctx, ctx_.inference_manager.get(), req->Model);
  if (!port) return {400, ErrorBody(port.error().message(), "invalid model", "model_not_exists")};
  const std::string url = "http://127.0.0.1:" + std::to_string(*port) + kEmbeddingsRoute;
  ctx_.logFinalRequestPayload(kEmbeddingsRoute, requestModelForLog(body, req->Model), url, false, body);
  return forwardOpenAIChatHTTP(ctx, ctx_.engines, url, "", body, CacheBuild(body));
}

void RetrievalRoutes::CreateEmbedding(net::ResponseWriter& w, net::Request& r) {
  std::optional<std::string> body = readRequestBody(w, r);
  if (!body) return;
  auto req = decodeEmbeddingRequest(*body);
  if (!req) {
    return WriteError(w, 400, "Invalid request: " + req.error().message(), kInvalidRequestError, kInvalidRequest);
  }
  statsTracker tracker(usage_, &w, req->Model, "embedding", false, nullptr);
  // An unknown model is not started by this request, whatever status the catalogue gives it.
  if (ctx_.inference_manager && ctx_.inference_manager->GetModelInfo(req->Model) &&
      ctx_.inference_manager->GetRunningModelStatus(req->Model) != "running") {
    tracker.markAutoStarted();
  }
  ChatForwardResult out = ForwardOpenAIEmbedding(r.ctx, std::move(*body));
  net::WriteBody(w, out.status, "application/json", out.body);
  if (net::Is2xx(out.status)) {
    tracker.recordSuccess(r.ctx, out.status, out.body);
  } else {
    tracker.recordFailure(r.ctx, out.status, out.body, "upstream");
  }
}

}  // namespace brindell::api::openai

// POST "/v1/rerank": a local reranking model scores documents against a
// query. The model is checked and started when stopped; the client's request
// then goes byte for byte through a reverse proxy to the engine's own
// "/rerank", and the engine's answer streams back as it comes.
#include "api/openai/chat/forward.h"
#include "api/openai/chat/embeddings.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/shared/errors.h"
#include "api/openai/chat/stats_tracker.h"
#include "manager/manager.h"
#include "net/client/proxy.h"

namespace brindell::api::openai {

namespace {

}  // namespace

// Each check answers the client itself and returns, so the proxy runs only for an installed,
// running reranking model. Once the body is decoded, every way out leaves one usage record through
// tracker.
void RetrievalRoutes::Rerank(net::ResponseWriter& w, net::Request& r) {
  std::optional<std::string> body = readRequestBody(w, r);
  if (!body) return;
  // The embedding decoder serves here as well: only Model is read from its result, and a missing
  // query or document list is left to the engine to refuse.
  auto req = decodeEmbeddingRequest(*body);
  if (!req) {
    return WriteError(w, 400, "Invalid request: " + req.error().message(), kInvalidRequestError, "invalid_request");
  }
  const std::string& model = req->Model;
  statsTracker tracker(usage_, &w, model, "rerank", false, nullptr);
  // Sends and records the same status and body, so the usage record matches what the client saw.
  auto refuse = [&](int status, const std::string& message, std::string_view type, std::string_view code) {
    const std::string err = ErrorBody(message, type, code);
    net::WriteBody(w, status, "application/json", err);
    tracker.recordFailure(r.ctx, status, err, "request");
  };

  // A null manager becomes a failed lookup and ends in the 404 below, so the later uses of the
  // manager need no check of their own.
  auto info = ctx_.inference_manager ? ctx_.inference_manager->GetModelInfo(model) : base::Err("no inference manager");
  if (!info) return refuse(404, "Model not found: " + model, kInvalidRequestError, "model_not_found");
  if (info->Type != "reranking") {
    return refuse(400,
                  "Model type '" + info->Type + "' is not supported for rerank. Only reranking models are supported.",
                  kInvalidRequestError, "invalid_model_type");
  }
  if (info->Status != runtime::kInstallStatusInstalled) {
    return refuse(400, "Model '" + model + "' is not installed", kInvalidRequestError, "model_not_installed");
  }
  if (ctx_.inference_manager->GetRunningModelStatus(model) != "running") {
    // Marked before the launch, so a launch that fails is recorded as an automatic start too.
    tracker.markAutoStarted();
    if (auto launched = ctx_.inference_manager->LaunchModel(r.ctx, model); !launched) {
      const base::Error answer = ModelStartFailedError(launched.error());
      const httpStatusError* se = AsHTTPStatusError(answer);
      net::WriteBody(w, se->status, "application/json", se->body);
      tracker.recordFailure(r.ctx, se->status, se->body, "request");
      return;
    }
  }
  auto port = localModelRuntimePort(r.ctx, ctx_.inference_manager.get(), model);
  if (!port) return refuse(400, port.error().message(), "invalid model", "model_not_exists");

  const std::string target = "http://localhost:" + std::to_string(*port);
  ctx_.logFinalRequestPayload(kRerankRoute, model, target + "/rerank", false, *body);
  // The length is taken before the body is moved into the request below. Only the path is
  // replaced; a query string such as "trace=1" goes on to the engine.
  r.content_length = static_cast<std::int64_t>(body->size());
  r.header.Set("Content-Length", std::to_string(body->size()));
  r.path = "/rerank";
  r.SetBody(net::StringBody(std::move(*body)));

  // Stands between the proxy and w to keep the status, the body and the time of the first write
  // for the record.
  statsResponseWriter sw(w);
  net::ServeReverseProxy(sw, r, target);
  tracker.markFirstToken(sw.firstWriteAt());
  // Any status outside 2xx counts as an upstream failure, including the 502 the proxy gives for a
  // dead port.
  if (net::Is2xx(sw.status())) {
    tracker.recordSuccess(r.ctx, sw.status(), sw.body());
  } else {
    tracker.recordFailure(r.ctx, sw.status(), sw.body(), "upstream");
  }
}

}  // namespace brindell::api::openai

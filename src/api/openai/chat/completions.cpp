// POST "/v1/completions": a text completion of a prompt, for clients and
// libraries that still speak the older OpenAI road. It is the chat road's
// cousin: the same body parse, model checks, on-demand load and usage
// event, then the request goes whole to the engine's own "/v1/completions"
// (llama-server's, or a remote endpoint's) and the answer comes back as the
// engine gave it, whole or as its event stream. Engines that speak chat
// only are refused with a 400 that names the route, never answered empty.
#include "api/openai/chat/chat.h"
#include "api/openai/chat/embeddings.h"
#include "api/openai/chat/forward.h"
#include "api/openai/chat/request.h"
#include "api/openai/chat/routes.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/shared/errors.h"
#include "api/openai/shared/payload_log.h"
#include "manager/manager.h"

#include <nlohmann/json.hpp>

namespace brindell::api::openai {

namespace {

// The capability a text completion's usage event carries.
constexpr const char* kCompletionCapability = "completion";

void WriteCompletionRefusal(net::ResponseWriter& w, int status, std::string_view message, std::string_view code) {
  net::WriteBody(w, status, "application/json; charset=utf-8", ErrorBody(message, kInvalidRequestError, code));
}

// The prompt must be there, as the engines take it: a text, or a list (of
// texts, token ids or lists of token ids, which the engine reads itself).
std::optional<std::string> CompletionPromptFault(const base::Json& body) {
  auto it = body.find("prompt");
  if (it == body.end() || it->is_null()) return "prompt is required";
  if (!it->is_string() && !it->is_array()) return "prompt must be a string or a list of strings or token ids";
  return std::nullopt;
}

}  // namespace

void ChatRoutes::CreateCompletion(net::ResponseWriter& w, net::Request& r) {
  std::optional<std::string> raw = readRequestBody(w, r);
  if (!raw) return;
  base::Result<base::Json> parsed = ParseChatBody(*raw);
  const bool stream = parsed && requestWantsStream(*parsed);
  statsTracker tracker(this, &w, "", kCompletionCapability, stream,
                       parsed ? parsedChatStatsParams(*parsed) : base::Json(nullptr));
  auto req = NewChatRequest(std::move(*raw), std::move(parsed), true, runtime::MediaCaller::kNetworkClient);
  raw.reset();
  if (!req) return WriteCompletionRefusal(w, 400, "Invalid request: " + req.error().message(), "invalid_request");
  if (auto fault = CompletionPromptFault(req->body)) {
    return WriteCompletionRefusal(w, 400, "Invalid request: " + *fault, "invalid_request");
  }
  const std::string& model = req->model();
  tracker.setModel(model);

  base::Result<runtime::ModelInfo> info =
      ctx_.inference_manager ? ctx_.inference_manager->GetModelInfo(model) : base::Err("no inference manager");
  if (auto st = checkCompletionModel(info, model); !st) {
    const httpStatusError* refusal = AsHTTPStatusError(st.error());
    return net::WriteBody(w, refusal->status, "application/json; charset=utf-8", refusal->body);
  }
  tracker.setCatalogMeta(*info);
  const std::string start_status = modelStartStatus(model);
  if (start_status != "running") tracker.markAutoStarted();

  runtime::ModelRuntimeInfo ready;
  if (auto st = ensureModelReadyForCompletion(r.ctx, *req, *info, &ready, start_status); !st) {
    const httpStatusError* se = AsHTTPStatusError(st.error());
    const int status = se ? se->status : 500;
    const std::string body = se ? se->body : ErrorBody(st.error().message(), kServerError, "internal_error");
    tracker.recordFailure(r.ctx, status, body, "request");
    return net::WriteBody(w, status, "application/json", body);
  }

  auto up = openAICompatibleUpstreamForEndpoint(ctx_, model, kCompletionsRoute);
  if (!up) {
    const std::string body = ErrorBody(up.error().message(), kInvalidRequestError, "api_key_missing");
    tracker.recordFailure(r.ctx, 400, body, "request");
    return net::WriteBody(w, 400, "application/json", body);
  }
  std::string url = up->url;
  if (up->remote) {
    if (req->body.value("model", base::Json()) != up->model_id) {
      req->body["model"] = up->model_id;
      req->changed = true;
    }
  } else {
    int port = ready.Port;
    if (port < 1) {
      auto found = localModelRuntimePort(r.ctx, ctx_.inference_manager.get(), model);
      if (!found) {
        const std::string body = ErrorBody(found.error().message(), "invalid model", "model_not_exists");
        tracker.recordFailure(r.ctx, 400, body, "request");
        return net::WriteBody(w, 400, "application/json", body);
      }
      port = *found;
    }
    url = "http://127.0.0.1:" + std::to_string(port) + kCompletionsRoute;
    // As on the chat road, a local stream takes the launch's sampling defaults.
    if (stream && ensureRequestSamplingDefaultsIn(req->body, &ready)) req->changed = true;
  }
  const std::string& bytes = req->wire();
  if (ctx_.logsRequestPayloads()) {
    ctx_.logFinalRequestPayload(kCompletionsRoute, parsedRequestModelForLog(req->body, model), url, stream, bytes);
  }
  const std::string key = up->remote ? up->key : std::string();
  if (stream) {
    ChatStreamResult out = openAIChatStreamHTTP(r.ctx, ctx_.engines, url, key, bytes);
    return relayStream(w, r, ChatReply{out.status, std::move(out.error_body), std::move(out.stream)}, tracker);
  }
  ChatForwardResult out = forwardOpenAIChatHTTP(r.ctx, ctx_.engines, url, key, bytes);
  if (net::Is2xx(out.status)) {
    tracker.recordSuccess(r.ctx, out.status, out.body);
  } else {
    tracker.recordFailure(r.ctx, out.status, out.body, "upstream");
  }
  net::WriteBody(w, out.status, "application/json", out.body);
}

}  // namespace brindell::api::openai

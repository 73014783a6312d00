/*
 * Carries one chat body to the engine that answers it and brings the reply back as a status with a
 * body or a stream. The two in-process entry points parse the raw text into a ChatRequest and hand
 * it to forwardChat, which checks the mode, readies the model, picks a remote endpoint or the
 * loopback port, and then posts the final bytes. Failures along the way become a status with an
 * error body, so callers have one kind of result to relay. The order in forwardChat matters: the
 * model is made ready before its port is asked for, and the body is edited before its bytes are
 * taken.
 */
#include "api/openai/chat/forward.h"

#include "api/openai/chat/embeddings.h"
#include "api/openai/chat/request.h"
#include "api/openai/chat/routes.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/shared/errors.h"
#include "api/openai/shared/store/chat_types.h"
#include "api/openai/shared/text_repair.h"
#include "base/text/text.h"
#include "config/openrouter.h"
#include "logger/logger.h"
#include "manager/lookup.h"
#include "manager/manager.h"
#include "net/client/client.h"

#include <nlohmann/json.hpp>

namespace brindell::api::openai {

namespace {

constexpr const char* kBadGateway = "bad_gateway";
constexpr const char* kInternalError = "internal_error";
constexpr const char* kForwardInvalidRequest = "invalid_request";

std::string TrimBase(std::string_view base) {
  std::string_view b = base::TrimSpace(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b);
}

// Sets no timeout; forwardOpenAIChatHTTP adds its own, while the streaming call sends the request
// as built here. An empty key leaves the Authorization header out altogether instead of sending a
// bare "Bearer ".
net::ClientRequest ChatPost(const std::string& url, const std::string& key, const std::string& body) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.header.Set("Content-Type", "application/json");
  if (!key.empty()) req.header.Set("Authorization", "Bearer " + key);
  return req;
}

// A request URL that the client refuses before sending anything.
bool MalformedURL(const std::string& url) {
  return !(base::HasPrefix(url, "http://") || base::HasPrefix(url, "https://"));
}

// The engine's event stream, owning the exchange behind it.
class UpstreamStream : public ReadCloser {
 public:
  // resp_ must be set before the reader is built, because the reader is lent a reference to the
  // body that resp_ holds.
  UpstreamStream(std::unique_ptr<net::ClientResponse> resp, std::string_view content_type)
      : resp_(std::move(resp)) {
    reader_ = wrapUpstreamTextStream(std::make_unique<BodyRef>(resp_->Body()), content_type);
  }
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Close resets both pointers, so this test also keeps a late Read from going through a null
    // reader_.
    if (!resp_) return base::Err("read on closed body");
    return reader_->Read(buf, n);
  }
  base::Status Close() override {
    // The reader goes first because it still refers to the body inside resp_. A second Close finds
    // both pointers empty and does nothing.
    reader_.reset();
    resp_.reset();  // ends the exchange with the engine
    return base::Ok();
  }

 private:
  // Lends the response's body to the repairing reader, which wants to own one.
  class BodyRef : public net::BodyReader {
   public:
    // Holds a plain reference, so it is valid just as long as the response in resp_ lives.
    explicit BodyRef(net::BodyReader& r) : r_(r) {}
    base::Result<std::size_t> Read(char* buf, std::size_t n) override { return r_.Read(buf, n); }

   private:
    net::BodyReader& r_;
  };

  // Declared before reader_ on purpose: members are destroyed in reverse order, so the reader is
  // gone before the body it borrows, even when Close was not called.
  std::unique_ptr<net::ClientResponse> resp_;
  std::unique_ptr<net::BodyReader> reader_;
};

// The null stream marks the failure; the text travels in the result's error body.
ChatStreamResult StreamError(int status, std::string body) { return {status, nullptr, std::move(body)}; }

}  // namespace

bool requestWantsStream(const base::Json& body) {
  if (!body.is_object()) return false;
  auto it = body.find("stream");
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

bool requestBuildsVIZarizoCache(const base::Json& body) {
  if (!body.is_object()) return false;
  bool any = false;
  for (const char* key : {"vizarizo_cache_build_only", "vizarizo_cache_prompt_build_only"}) {
    auto it = body.find(key);
    // A null flag counts as absent and does not spoil the other one.
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_boolean()) return false;  // the whole decode fails on a member of another type
    // The loop goes on after a true, since the second key may still have a wrong type: true for
    // the first and 1 for the second gives false.
    any = any || it->get<bool>();
  }
  return any;
}

std::string openAIEndpointURL(std::string_view base, std::string_view route) {
  std::string b = TrimBase(base);
  std::string_view r = base::TrimSpace(route);
  while (!r.empty() && r.front() == '/') r.remove_prefix(1);
  const std::string path = "/" + std::string(r);
  if (path == "/" || base::HasSuffix(b, path) ||
      (path == kChatCompletionsRoute && base::HasSuffix(b, "/chat/completions"))) {
    return b;
  }
  if (base::HasSuffix(b, "/v1") && base::HasPrefix(path, "/v1/")) return b + path.substr(3);
  return b + path;
}

std::string parameterString(const base::Json& params, std::string_view key) {
  if (!params.is_object()) return "";
  auto it = params.find(std::string(key));
  if (it == params.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return base::EncodeJSON(*it, {.escape_html = false});
}

base::Result<std::string> resolveOpenAICompatibleAPIKey(const APIContext& ctx, const base::Json& params) {
  std::string key(base::TrimSpace(parameterString(params, "api_key")));
  if (!key.empty()) return key;
  if (base::EqualFoldASCII(base::TrimSpace(parameterString(params, "provider")), "openrouter")) {
    // A missing key store and a failed lookup both end in the same message, which tells the user
    // where to set the key.
    if (ctx.options.openrouter_keys) {
      if (auto stored = ctx.options.openrouter_keys->GetOpenRouterAPIKey()) return stored->Key;
    }
    return base::Err(
        "OpenRouter API key is not configured. Set your OpenRouter key in System Settings > OpenRouter");
  }
  // An empty key is a success here: the endpoint is then called without an Authorization header.
  return std::string();
}

base::Result<UpstreamEndpoint> openAICompatibleUpstreamForEndpoint(const APIContext& ctx, const std::string& model,
                                                                   std::string_view route) {
  // A default endpoint has remote false and means "treat as local", not an error. The same answer
  // is given below for an unknown model, another engine, or a record lacking a base URL or model
  // id.
  if (!ctx.inference_manager) return UpstreamEndpoint{};
  auto info = ctx.inference_manager->GetModelInfo(model);
  if (!info || !runtime::IsOpenAIProxyRuntime(info->RuntimeInfo.InferenceEngine)) return UpstreamEndpoint{};
  // The record's own parameters are the listing's, with the key masked; the
  // manifest the import completed from the credential store holds the key.
  const base::Json& params =
      info->Manifest && info->Manifest->parameters.is_object() ? info->Manifest->parameters : info->Parameters;
  const std::string base = TrimBase(parameterString(params, "base_url"));
  const std::string id(base::TrimSpace(parameterString(params, "model_id")));
  if (base.empty() || id.empty()) return UpstreamEndpoint{};
  auto key = resolveOpenAICompatibleAPIKey(ctx, params);
  if (!key) return tl::unexpected(key.error());
  return UpstreamEndpoint{openAIEndpointURL(base, route), std::move(*key), true, id};
}

// Whatever status the engine answers with is passed on together with its body, so an engine's 4xx
// or 5xx reaches the caller unchanged in status. The function's own errors are 500 for a bad
// scheme and 502 when sending or reading fails.
ChatForwardResult forwardOpenAIChatHTTP(const base::Context& ctx, const EngineClients& engines, const std::string& url,
                                        const std::string& key, const std::string& body, bool cache_build) {
  const std::chrono::seconds limit = cache_build ? kCacheBuildTimeout : kUpstreamTimeout;
  if (MalformedURL(url)) return {500, ErrorBody("unsupported protocol scheme in " + url, kServerError, kInternalError)};
  net::ClientRequest req = ChatPost(url, key, body);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  // Cache builds go through a client of their own, and the longer limit is set on the request as
  // well.
  auto resp = (cache_build ? engines.cache_builds : engines.answers)->Send(ctx, req);
  if (!resp) {
    // The log keeps the URL and the full error, while the text for the client goes through
    // WithoutEngineAddress first.
    logger::ProcessLogger()->Error("[ForwardOpenAIChatCompletion] 请求失败",
                                   {{"error", resp.error().message()}, {"url", url}});
    return {502, ErrorBody("upstream error: " + WithoutEngineAddress(resp.error().message()), kServerError, kBadGateway)};
  }
  auto bytes = (*resp)->ReadAll(kMaxRequestBodyBytes);
  // A body that cannot be read whole turns the reply into a 502, even if the engine had already
  // answered 200.
  if (!bytes) return {502, ErrorBody("read response: " + WithoutEngineAddress(bytes.error().message()), kServerError, kBadGateway)};
  return {(*resp)->status, repairUpstreamTextResponse(*bytes, (*resp)->header.Get("Content-Type"))};
}

ChatStreamResult openAIChatStreamHTTP(const base::Context& ctx, const EngineClients& engines, const std::string& url,
                                      const std::string& key, const std::string& body) {
  if (MalformedURL(url)) return StreamError(500, ErrorBody("unsupported protocol scheme in " + url, kServerError, kInternalError));
  auto resp = engines.answers->Send(ctx, ChatPost(url, key, body));
  if (!resp) {
    logger::ProcessLogger()->Error("[OpenAIChatStream] 请求失败", {{"error", resp.error().message()}, {"url", url}});
    return StreamError(502, ErrorBody("upstream error: " + WithoutEngineAddress(resp.error().message()), kServerError, kBadGateway));
  }
  const int status = (*resp)->status;
  // Copied out before the response is moved into the stream; the error path below uses it too.
  const std::string type = (*resp)->header.Get("Content-Type");
  // Exactly 200 opens a stream. Any other status, 201 included, is read to its end and returned as
  // an error body.
  if (status == 200) return {200, std::make_unique<UpstreamStream>(std::move(*resp), type), ""};
  auto bytes = (*resp)->ReadAll(kMaxRequestBodyBytes);
  if (!bytes) {
    // Here the engine's own status is kept, unlike in forwardOpenAIChatHTTP, where a failed read
    // becomes 502.
    base::Json j = {{"message", "read error body: " + WithoutEngineAddress(bytes.error().message())},
                    {"type", kServerError},
                    {"code", kInternalError}};
    return StreamError(status, base::EncodeJSON(j, {.escape_html = false}));
  }
  return StreamError(status, repairUpstreamTextResponse(*bytes, type));
}

ChatReply ChatRoutes::forwardChat(const base::Context& ctx, ChatRequest& req, ChatMode mode,
                                  const runtime::ModelInfo* known) {
  const bool stream = mode == ChatMode::kStream;
  // The body's "stream" decides the form of the engine's answer, so it must agree with the form
  // the caller is prepared to read.
  if (req.stream != stream) {
    return {400, ErrorBody(stream ? "stream: true is required for OpenAIChatStream"
                                  : "streaming is not supported on this code path; use /v1/chat/completions with "
                                    "stream: false",
                           kInvalidRequestError, kForwardInvalidRequest)};
  }
  if (auto ready = ensureModelReadyForChat(ctx, req, known); !ready) {
    // An error that already carries a status and body is relayed untouched; anything else is
    // reported as a 500.
    if (const httpStatusError* se = AsHTTPStatusError(ready.error())) return {se->status, se->body};
    return {500, ErrorBody(ready.error().message(), kServerError, kInternalError)};
  }
  auto up = openAICompatibleUpstreamForEndpoint(ctx_, req.model(), kChatCompletionsRoute);
  if (!up) return {400, ErrorBody(up.error().message(), kInvalidRequestError, "api_key_missing")};
  std::string url = up->url;
  if (up->remote) {
    // An absent "model" compares as null and so is filled in. When the id already matches, the
    // body is left alone and not marked as changed.
    if (req.body.value("model", base::Json()) != up->model_id) {
      req.body["model"] = up->model_id;
      req.changed = true;
    }
  } else {
    auto port = localModelRuntimePort(ctx, ctx_.inference_manager.get(), req.model());
    if (!port) return {400, ErrorBody(port.error().message(), "invalid model", "model_not_exists")};
    url = "http://127.0.0.1:" + std::to_string(*port) + kChatCompletionsRoute;
  }
  // Taken after the last edit of the body, so the payload log and the engine see the same bytes.
  const std::string& bytes = req.wire();
  if (ctx_.logsRequestPayloads()) {
    ctx_.logFinalRequestPayload(kChatCompletionsRoute, parsedRequestModelForLog(req.body, req.model()), url, stream, bytes);
  }
  // A local engine gets no key, and ChatPost then sends no Authorization header.
  const std::string key = up->remote ? up->key : std::string();
  if (stream) {
    ChatStreamResult out = openAIChatStreamHTTP(ctx, ctx_.engines, url, key, bytes);
    return {out.status, std::move(out.error_body), std::move(out.stream)};
  }
  // Cache-build flags matter in whole mode alone; the streaming branch above does not look at
  // them.
  ChatForwardResult out = forwardOpenAIChatHTTP(ctx, ctx_.engines, url, key, bytes, requestBuildsVIZarizoCache(req.body));
  return {out.status, std::move(out.body), nullptr};
}

ChatForwardResult ChatRoutes::ForwardOpenAIChatCompletion(const base::Context& ctx, std::string body,
                                                          runtime::MediaCaller caller) {
  auto req = NewChatRequest(std::move(body), caller);
  if (!req) {
    return {400, ErrorBody("Invalid request: " + req.error().message(), kInvalidRequestError, kForwardInvalidRequest)};
  }
  // A body with "stream": true is refused by forwardChat with a 400. The reply's stream is null in
  // this mode, so dropping it loses nothing.
  ChatReply out = forwardChat(ctx, *req, ChatMode::kWhole);
  return {out.status, std::move(out.body)};
}

ChatStreamResult ChatRoutes::OpenAIChatStream(const base::Context& ctx, std::string body, runtime::MediaCaller caller) {
  auto req = NewChatRequest(std::move(body), caller);
  if (!req) {
    return StreamError(400, ErrorBody("Invalid request: " + req.error().message(), kInvalidRequestError,
                                      kForwardInvalidRequest));
  }
  ChatReply out = forwardChat(ctx, *req, ChatMode::kStream);
  // The reply's body becomes the error body here; it is empty when a stream was opened.
  return {out.status, std::move(out.stream), std::move(out.body)};
}

}  // namespace brindell::api::openai

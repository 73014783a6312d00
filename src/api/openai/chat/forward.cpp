#include "api/openai/chat/forward.h"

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

// One client per response-header limit, shared by every request so that
// connections to an engine are reused. Nothing changes them after start.
net::Client& UpstreamClient(std::chrono::seconds header_limit) {
  static net::Client* ordinary = new net::Client(
      {.response_header_timeout = kUpstreamTimeout, .max_idle_connections = 256, .max_redirects = 0});
  static net::Client* cache_build = new net::Client(
      {.response_header_timeout = kCacheBuildTimeout, .max_idle_connections = 256, .max_redirects = 0});
  return header_limit == kCacheBuildTimeout ? *cache_build : *ordinary;
}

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
  UpstreamStream(std::unique_ptr<net::ClientResponse> resp, std::string_view content_type)
      : resp_(std::move(resp)) {
    reader_ = wrapUpstreamTextStream(std::make_unique<BodyRef>(resp_->Body()), content_type);
  }
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (!resp_) return base::Err("read on closed body");
    return reader_->Read(buf, n);
  }
  base::Status Close() override {
    reader_.reset();
    resp_.reset();  // ends the exchange with the engine
    return base::Ok();
  }

 private:
  // Lends the response's body to the repairing reader, which wants to own one.
  class BodyRef : public net::BodyReader {
   public:
    explicit BodyRef(net::BodyReader& r) : r_(r) {}
    base::Result<std::size_t> Read(char* buf, std::size_t n) override { return r_.Read(buf, n); }

   private:
    net::BodyReader& r_;
  };

  std::unique_ptr<net::ClientResponse> resp_;
  std::unique_ptr<net::BodyReader> reader_;
};

ChatStreamResult StreamError(int status, std::string body) { return {status, nullptr, std::move(body)}; }

}  // namespace

bool requestWantsStream(std::string_view body) {
  auto j = base::ParseJSON(body);
  return j && parsedRequestWantsStream(*j);
}

bool parsedRequestWantsStream(const base::Json& body) {
  if (!body.is_object()) return false;
  auto it = body.find("stream");
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

bool requestBuildsVIZarizoCache(std::string_view body) {
  auto j = base::ParseJSON(body);
  if (!j || !j->is_object()) return false;
  bool any = false;
  for (const char* key : {"vizarizo_cache_build_only", "vizarizo_cache_prompt_build_only"}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_boolean()) return false;  // the whole decode fails on a member of another type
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

base::Result<std::string> ChatRoutes::resolveOpenAICompatibleAPIKey(const base::Json& params) const {
  std::string key(base::TrimSpace(parameterString(params, "api_key")));
  if (!key.empty()) return key;
  if (base::EqualFoldASCII(base::TrimSpace(parameterString(params, "provider")), "openrouter")) {
    if (ctx_.options.openrouter_keys) {
      if (auto stored = ctx_.options.openrouter_keys->GetOpenRouterAPIKey()) return stored->Key;
    }
    return base::Err(
        "OpenRouter API key is not configured. Set your OpenRouter key in System Settings > OpenRouter");
  }
  return std::string();
}

base::Result<UpstreamEndpoint> ChatRoutes::openAICompatibleUpstreamForEndpoint(const std::string& model,
                                                                                        std::string* body,
                                                                                        std::string_view route) {
  if (!ctx_.inference_manager) return UpstreamEndpoint{};
  auto info = ctx_.inference_manager->GetModelInfo(model);
  if (!info || !runtime::IsOpenAIProxyRuntime(info->RuntimeInfo.InferenceEngine)) return UpstreamEndpoint{};
  // The record's own parameters are the listing's, with the key masked; the
  // manifest the import completed from the credential store holds the key.
  const base::Json& params =
      info->Manifest && info->Manifest->parameters.is_object() ? info->Manifest->parameters : info->Parameters;
  const std::string base = TrimBase(parameterString(params, "base_url"));
  const std::string id(base::TrimSpace(parameterString(params, "model_id")));
  if (base.empty() || id.empty()) return UpstreamEndpoint{};
  if (auto j = base::ParseJSON(*body); j && j->is_object()) {
    (*j)["model"] = id;
    *body = base::EncodeJSON(*j, {.escape_html = false});
  }
  auto key = resolveOpenAICompatibleAPIKey(params);
  if (!key) return tl::unexpected(key.error());
  return UpstreamEndpoint{openAIEndpointURL(base, route), std::move(*key), true};
}

ChatForwardResult forwardOpenAIChatHTTP(const base::Context& ctx, const std::string& url, const std::string& key,
                                        const std::string& body) {
  const std::chrono::seconds limit = requestBuildsVIZarizoCache(body) ? kCacheBuildTimeout : kUpstreamTimeout;
  if (MalformedURL(url)) return {500, ErrorBody("unsupported protocol scheme in " + url, kServerError, kInternalError)};
  net::ClientRequest req = ChatPost(url, key, body);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  auto resp = UpstreamClient(limit).Send(ctx, req);
  if (!resp) {
    logger::ProcessLogger()->Error("[ForwardOpenAIChatCompletion] 请求失败",
                                   {{"error", resp.error().message()}, {"url", url}});
    return {502, ErrorBody("upstream error: " + WithoutEngineAddress(resp.error().message()), kServerError, kBadGateway)};
  }
  auto bytes = (*resp)->ReadAll(kMaxRequestBodyBytes);
  if (!bytes) return {502, ErrorBody("read response: " + WithoutEngineAddress(bytes.error().message()), kServerError, kBadGateway)};
  return {(*resp)->status, repairUpstreamTextResponse(*bytes, (*resp)->header.Get("Content-Type"))};
}

ChatStreamResult openAIChatStreamHTTP(const base::Context& ctx, const std::string& url, const std::string& key,
                                      const std::string& body) {
  if (MalformedURL(url)) return StreamError(500, ErrorBody("unsupported protocol scheme in " + url, kServerError, kInternalError));
  auto resp = UpstreamClient(kUpstreamTimeout).Send(ctx, ChatPost(url, key, body));
  if (!resp) {
    logger::ProcessLogger()->Error("[OpenAIChatStream] 请求失败", {{"error", resp.error().message()}, {"url", url}});
    return StreamError(502, ErrorBody("upstream error: " + WithoutEngineAddress(resp.error().message()), kServerError, kBadGateway));
  }
  const int status = (*resp)->status;
  const std::string type = (*resp)->header.Get("Content-Type");
  if (status == 200) return {200, std::make_unique<UpstreamStream>(std::move(*resp), type), ""};
  auto bytes = (*resp)->ReadAll(kMaxRequestBodyBytes);
  if (!bytes) {
    base::Json j = {{"message", "read error body: " + WithoutEngineAddress(bytes.error().message())},
                    {"type", kServerError},
                    {"code", kInternalError}};
    return StreamError(status, base::EncodeJSON(j, {.escape_html = false}));
  }
  return StreamError(status, repairUpstreamTextResponse(*bytes, type));
}

namespace {

// Where a local model's engine answers chats: its port from the running
// instance, else from the engine's own answer.
base::Result<std::string> LocalChatURL(const base::Context& ctx, manager::InferenceManager* mgr,
                                       const std::string& model, std::string* failure) {
  std::optional<base::Error> lookup_error;
  int port = 0;
  if (mgr != nullptr) {
    auto rt = mgr->GetModelRuntimeInfo(model);
    if (rt) {
      port = rt->Port;
    } else {
      lookup_error = rt.error();
    }
    if (port <= 0) {
      auto target = mgr->GetTargetRuntimeModelStatus(ctx, model);
      if (target && target->info && target->info->Port > 0) port = target->info->Port;
    }
  }
  if (port <= 0) {
    *failure = lookup_error ? "Failed to get model runtime: " + lookup_error->message()
                            : std::string("Failed to get model runtime port");
    return base::Err("{}", *failure);
  }
  return "http://127.0.0.1:" + std::to_string(port) + kChatCompletionsRoute;
}

}  // namespace

ChatForwardResult ChatRoutes::ForwardOpenAIChatCompletion(const base::Context& ctx, std::string body,
                                                                   runtime::MediaCaller caller) {
  body = processFunctionParameters(body);
  auto req = decodeChatCompletionRequest(body, false);
  if (!req) return {400, ErrorBody("Invalid request: " + req.error().message(), kInvalidRequestError, kForwardInvalidRequest)};
  if (requestWantsStream(body)) {
    return {400, ErrorBody("streaming is not supported on this code path; use /v1/chat/completions with stream: false",
                           kInvalidRequestError, kForwardInvalidRequest)};
  }
  if (auto ready = ensureModelReadyForChat(ctx, req->Model, &body, caller); !ready) {
    if (const httpStatusError* se = AsHTTPStatusError(ready.error())) return {se->status, se->body};
    return {500, ErrorBody(ready.error().message(), kServerError, kInternalError)};
  }
  auto up = openAICompatibleUpstreamForEndpoint(req->Model, &body, kChatCompletionsRoute);
  if (!up) return {400, ErrorBody(up.error().message(), kInvalidRequestError, "api_key_missing")};
  std::string url = up->url;
  if (!up->remote) {
    std::string failure;
    auto local = LocalChatURL(ctx, ctx_.inference_manager.get(), req->Model, &failure);
    if (!local) return {400, ErrorBody(failure, "invalid model", "model_not_exists")};
    url = *local;
  }
  if (ctx_.logsRequestPayloads()) {
    ctx_.logFinalRequestPayload(kChatCompletionsRoute, requestModelForLog(body, req->Model), url, false, body);
  }
  return forwardOpenAIChatHTTP(ctx, url, up->remote ? up->key : std::string(), body);
}

ChatStreamResult ChatRoutes::OpenAIChatStream(const base::Context& ctx, std::string body,
                                                       runtime::MediaCaller caller) {
  body = processFunctionParameters(body);
  auto req = decodeChatCompletionRequest(body, false);
  if (!req) {
    return StreamError(400, ErrorBody("Invalid request: " + req.error().message(), kInvalidRequestError, kForwardInvalidRequest));
  }
  if (!requestWantsStream(body)) {
    return StreamError(400, ErrorBody("stream: true is required for OpenAIChatStream", kInvalidRequestError,
                                      kForwardInvalidRequest));
  }
  if (auto ready = ensureModelReadyForChat(ctx, req->Model, &body, caller); !ready) {
    if (const httpStatusError* se = AsHTTPStatusError(ready.error())) return StreamError(se->status, se->body);
    return StreamError(500, ErrorBody(ready.error().message(), kServerError, kInternalError));
  }
  auto up = openAICompatibleUpstreamForEndpoint(req->Model, &body, kChatCompletionsRoute);
  if (!up) return StreamError(400, ErrorBody(up.error().message(), kInvalidRequestError, "api_key_missing"));
  std::string url = up->url;
  if (!up->remote) {
    std::string failure;
    auto local = LocalChatURL(ctx, ctx_.inference_manager.get(), req->Model, &failure);
    if (!local) return StreamError(400, ErrorBody(failure, "invalid model", "model_not_exists"));
    url = *local;
  }
  if (ctx_.logsRequestPayloads()) {
    ctx_.logFinalRequestPayload(kChatCompletionsRoute, requestModelForLog(body, req->Model), url, true, body);
  }
  return openAIChatStreamHTTP(ctx, url, up->remote ? up->key : std::string(), body);
}

}  // namespace brindell::api::openai

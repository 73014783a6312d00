#include "api/anthropic/anthropic.h"

#include "api/anthropic/convert.h"
#include "api/anthropic/stream.h"
#include "api/openai/shared/chat_road.h"
#include "api/openai/shared/body_limits.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "net/http/body_limit.h"

namespace brindell::api::anthropic {

namespace {

// The adapter's own answers, whole messages and refusals alike.
void WriteOwnJSON(net::ResponseWriter& w, int status, const std::string& body) {
  net::WriteBody(w, status, "application/json; charset=utf-8", body);
}

void WriteOwnError(net::ResponseWriter& w, int status, std::string_view type, std::string_view message) {
  WriteOwnJSON(w, status, APIErrorBody(type, message));
}

// The chat road's refusal in the Anthropic shape. An unknown model is the
// dialect's not_found_error, as its own API answers one.
std::string RelayedErrorBody(int status, std::string_view body) {
  std::string out = FromOpenAIErrorBody(body);
  if (status != 404) return out;
  auto parsed = base::ParseJSON(out);
  if (!parsed || !parsed->is_object() || !parsed->contains("error") || !(*parsed)["error"].is_object()) return out;
  return APIErrorBody("not_found_error", (*parsed)["error"].value("message", ""));
}

// The paths the Messages handler answers, as the router sees them.
constexpr const char* kMessagesPaths[] = {"/v1/anthropic/messages", "/v1/anthropic/v1/messages", "/v1/messages"};

// A path as an answer quotes it: the client's own, cut short, as valid text
// (a decoded path may hold any bytes).
std::string ShownPath(std::string_view path) {
  constexpr std::size_t kMaxShown = 200;
  std::string shown = base::ToValidUTF8(base::TruncateBytes(path, kMaxShown));
  if (path.size() > kMaxShown) shown += "...";
  return shown;
}

// The dialect's other routes, which stock clients also call (token counting,
// batches, model listing), and other methods on the Messages paths: an
// answer in the dialect's error shape that says what is not offered.
void WriteUnserved(net::ResponseWriter& w, const net::Request& r) {
  std::string_view path = r.path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  for (const char* served : kMessagesPaths) {
    // A POST that reaches here named the route with a slash after it: it is
    // another path, not another method.
    if (path != served || r.method == "POST") continue;
    w.Headers().Set("Allow", "POST");
    return WriteOwnError(w, 405, kInvalidRequestError,
                         fmt::format("{} takes POST only, not {}", served, ShownPath(r.method)));
  }
  if (base::HasSuffix(path, "/messages/count_tokens")) {
    return WriteOwnError(w, 404, "not_found_error",
                         fmt::format("token counting ({}) is not offered here: the usage of every answer gives its "
                                     "input and output tokens",
                                     ShownPath(path)));
  }
  WriteOwnError(w, 404, "not_found_error",
                fmt::format("{} is not offered here: the Anthropic dialect of this server is POST /v1/messages "
                            "alone, with text and images and no tools (tool loops go through /v1/chat/completions)",
                            ShownPath(path)));
}

}  // namespace

AnthropicAPI::AnthropicAPI(std::shared_ptr<openai::ChatRoad> chat) : chat_(std::move(chat)) {}

std::shared_ptr<AnthropicAPI> NewAnthropicAPI(std::shared_ptr<openai::ChatRoad> chat) {
  return std::make_shared<AnthropicAPI>(std::move(chat));
}

void AnthropicAPI::SetupRoutes(net::Router& engine, const net::BodyRouteGuard& guard) {
  std::vector<net::Middleware> mw;
  if (guard) {
    mw.push_back(guard(
        [](net::ResponseWriter& w, int status, std::string_view message) {
          WriteOwnError(w, status, status == 403 ? "permission_error" : kInvalidRequestError, message);
        },
        {"application/json"}));
  }
  // Room for images inline, as the OpenAI chat route has.
  mw.push_back(net::BodyLimitMiddleware(openai::kInlineMediaBodyLimit,
                                        [](net::ResponseWriter& w, int status, std::string_view message) {
                                          WriteOwnError(w, status, "request_too_large", message);
                                        }));
  net::RouteGroup v1 = engine.Group("/v1", std::move(mw));
  // Stock clients append "/v1/messages" to the base URL they are given, so
  // the handler also answers under a base URL of ".../v1/anthropic" and of
  // the server root.
  for (const char* path : {"/anthropic/messages", "/anthropic/v1/messages", "/messages"}) {
    v1.POST(path, [this](net::ResponseWriter& w, net::Request& r) { CreateMessage(w, r); });
  }
  // Everything else under the dialect's base URLs; the router prefers the
  // routes above and other families' own routes to these.
  for (const char* path : {"/anthropic/*rest", "/messages/*rest"}) {
    v1.Any(path, [](net::ResponseWriter& w, net::Request& r) { WriteUnserved(w, r); });
  }
}

void AnthropicAPI::CreateMessage(net::ResponseWriter& w, net::Request& r) {
  auto raw = r.ReadBody(openai::kMaxRequestBodyBytes);
  if (!raw && base::Is(raw.error(), net::kBodyTooLargeCode)) {
    return WriteOwnError(w, 413, "request_too_large", "request body too large");
  }
  if (!raw) return WriteOwnError(w, 400, kInvalidRequestError, "read body: " + raw.error().message());
  auto req = decodeMessagesRequest(*raw);
  if (!req) return WriteOwnError(w, 400, kInvalidRequestError, "Invalid JSON: " + req.error().message());
  raw->clear();
  const bool ask_stop_report = !req->StopSequences.empty();
  auto body = ToOpenAIChatRequestBody(&*req, ask_stop_report);
  if (!body) return WriteOwnError(w, 400, kInvalidRequestError, body.error().message());

  if (req->Stream) return createMessageStream(w, r, std::move(*body), *req);

  openai::ChatForwardResult out =
      chat_->ForwardOpenAIChatCompletion(r.ctx, std::move(*body), runtime::MediaCaller::kNetworkClient);
  if (ask_stop_report && refusesStopReport(out.status, out.body)) {
    // An upstream that is no llama-server (a cloud endpoint) may refuse
    // members it does not know: the answer is then had without the report.
    out = chat_->ForwardOpenAIChatCompletion(r.ctx, *ToOpenAIChatRequestBody(&*req),
                                             runtime::MediaCaller::kNetworkClient);
  }
  if (out.status != 200) {
    return net::WriteBody(w, out.status, "application/json", RelayedErrorBody(out.status, out.body));
  }
  auto msg = FromOpenAIChatCompletions(out.body, req->Model, req->StopSequences);
  if (!msg) {
    // The engine said it succeeded but sent something else: its fault, not the client's.
    return WriteOwnError(w, 500, kAPIError, "convert upstream response: " + msg.error().message());
  }
  WriteOwnJSON(w, 200, base::EncodeJSON(base::OrderedJson(*msg)));
}

void AnthropicAPI::createMessageStream(net::ResponseWriter& w, net::Request& r, std::string chat_body,
                                       const MessagesRequest& req) {
  const bool asked_stop_report = !req.StopSequences.empty();
  openai::ChatStreamResult out =
      chat_->OpenAIChatStream(r.ctx, std::move(chat_body), runtime::MediaCaller::kNetworkClient);
  if (asked_stop_report && refusesStopReport(out.status, out.error_body)) {
    out = chat_->OpenAIChatStream(r.ctx, *ToOpenAIChatRequestBody(&req), runtime::MediaCaller::kNetworkClient);
  }
  if (out.status != 200 || !out.stream) {
    const int status = out.status == 200 ? 502 : out.status;
    return net::WriteBody(w, status, "application/json", RelayedErrorBody(status, out.error_body));
  }
  w.Headers().Set("Content-Type", "text/event-stream; charset=utf-8");
  w.Headers().Set("Cache-Control", "no-cache");
  w.Headers().Set("Connection", "keep-alive");
  w.Headers().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  auto st = streamOpenAItoAnthropic(r.ctx, w, *out.stream, req);
  (void)out.stream->Close();
  if (!st) logger::ProcessLogger()->Error("[CreateMessage] Anthropic 流式转换", {{"error", st.error().message()}});
}

}  // namespace brindell::api::anthropic

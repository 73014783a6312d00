// The chat routes' mounting, and POST "/v1/chat/completions": validates the
// request, starts its usage tracker, repairs the JSON schemas of tool
// parameters and takes one of three roads: a whole answer and a remote
// stream through the forwarder, a local stream through a reverse proxy to
// the model's own child server.
#include "api/openai/chat/chat.h"

#include "api/openai/chat/request.h"
#include "api/openai/chat/routes.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/shared/errors.h"
#include "api/openai/shared/store/chat_types.h"
#include "api/openai/shared/stream_end.h"
#include "api/openai/shared/text_repair.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "manager/lookup.h"
#include "manager/manager.h"
#include "net/client/proxy.h"

#include <nlohmann/json.hpp>

namespace brindell::api::openai {

namespace {

// An answer the handler makes itself, rendered as the router renders JSON.
void WriteOwnError(net::ResponseWriter& w, int status, std::string_view message, std::string_view type,
                   std::string_view code) {
  // The type names the charset, unlike the plain "application/json" that answerWhole and
  // relayStream put on an engine's answer.
  net::WriteBody(w, status, "application/json; charset=utf-8", ErrorBody(message, type, code));
}

// Lends the engine's body to a reader that wants to own one.
class BodyRef : public net::BodyReader {
 public:
  // Keeps a reference and owns nothing: the body must outlive this reader, and destroying the
  // reader leaves the body as it was.
  explicit BodyRef(net::BodyReader& r) : r_(r) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return r_.Read(buf, n); }

 private:
  net::BodyReader& r_;
};

}  // namespace

// Sets the type of this schema first and then descends. With infer_string false, {"properties":
// {"city": {}}} becomes an "object" whose city is a "string", and the result is true; a bare {} at
// the top stays as it is and gives false.
bool fillMissingJSONSchemaTypes(base::Json* schema, bool infer_string) {
  if (schema == nullptr || !schema->is_object()) return false;
  bool changed = false;
  // A "type" that is present is kept whatever its value, even null or a list of types.
  if (!schema->contains("type")) {
    // "properties" is asked before "items", so a schema with both becomes an object. It has to be
    // an object itself to count, while "items" counts by being there.
    auto props = schema->find("properties");
    if (props != schema->end() && props->is_object()) {
      (*schema)["type"] = "object";
      changed = true;
    } else if (schema->contains("items")) {
      (*schema)["type"] = "array";
      changed = true;
    } else if (infer_string) {
      (*schema)["type"] = "string";
      changed = true;
    }
  }
  auto each_member = [&](const char* key) {
    auto it = schema->find(key);
    if (it == schema->end() || !it->is_object()) return;
    for (auto& [_, sub] : it->items()) {
      // The call stands left of the "||" on purpose: the other way round, the first repair would
      // make changed true and the remaining members would be skipped unrepaired.
      if (sub.is_object()) changed = fillMissingJSONSchemaTypes(&sub, true) || changed;
    }
  };
  auto each_element = [&](base::Json& list) {
    for (auto& sub : list) {
      // Elements that are not objects, such as the boolean schemas true and false, have no place
      // for a type and are passed over.
      if (sub.is_object()) changed = fillMissingJSONSchemaTypes(&sub, true) || changed;
    }
  };
  // The descent does not depend on what happened above: a schema that has its type may still hold
  // nested ones without.
  each_member("properties");
  // "items" is either one schema for the whole array or a list with one schema per position; both
  // forms are walked.
  if (auto it = schema->find("items"); it != schema->end()) {
    if (it->is_object()) {
      changed = fillMissingJSONSchemaTypes(&*it, true) || changed;
    } else if (it->is_array()) {
      each_element(*it);
    }
  }
  // The boolean form, which just allows or forbids extra members, is left alone.
  if (auto it = schema->find("additionalProperties"); it != schema->end() && it->is_object()) {
    changed = fillMissingJSONSchemaTypes(&*it, true) || changed;
  }
  for (const char* key : {"anyOf", "oneOf", "allOf"}) {
    if (auto it = schema->find(key); it != schema->end() && it->is_array()) each_element(*it);
  }
  // Both keys map names to schemas, the same shape as "properties", so the same walk serves them.
  for (const char* key : {"definitions", "$defs"}) each_member(key);
  return changed;
}

bool patchToolOrMessageFunctionParameters(base::Json* list) {
  if (list == nullptr || !list->is_array()) return false;
  bool changed = false;
  for (auto& item : *list) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    // The string test must come before get_ref, which throws when the value is of another type.
    if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "function") continue;
    auto fn = item.find("function");
    if (fn == item.end() || !fn->is_object()) continue;
    auto params = fn->find("parameters");
    if (params == fn->end() || !params->is_object()) continue;
    // Parameters that have neither properties nor items are left untyped: false keeps the top
    // level from being called a "string", which no set of named arguments is.
    changed = fillMissingJSONSchemaTypes(&*params, false) || changed;
  }
  return changed;
}

std::string processFunctionParameters(const std::string& body) {
  auto j = base::ParseJSON(body);
  // Text that does not parse goes back byte for byte, as does a body without repairs, so the
  // client's spacing and number forms survive unless something had to change.
  if (!j || !processFunctionParametersIn(*j)) return body;
  return base::EncodeJSON(*j, {.escape_html = false});
}

bool processFunctionParametersIn(base::Json& body) {
  if (!body.is_object()) return false;
  bool changed = false;
  // An ordinary message has a "role" and no "type" of "function", so the patch passes it by and
  // looking through both lists costs nothing but the walk.
  for (const char* key : {"tools", "messages"}) {
    auto it = body.find(key);
    if (it != body.end() && it->is_array()) changed = patchToolOrMessageFunctionParameters(&*it) || changed;
  }
  return changed;
}

std::string ensureRequestSamplingDefaults(const std::string& body, const runtime::ModelRuntimeInfo* rt) {
  // Tested before parsing, so a model without options costs no JSON work.
  if (rt == nullptr || !rt->Options.is_object()) return body;
  auto j = base::ParseJSON(body);
  if (!j || !ensureRequestSamplingDefaultsIn(*j, rt)) return body;
  return base::EncodeJSON(*j, {.escape_html = false});
}

// With options {"temperature": 0.7, "top_p": 0.9, "top_k": null} and a body that sets temperature
// to 0.2, just top_p is added: the client's value wins and a null option is no default.
bool ensureRequestSamplingDefaultsIn(base::Json& body, const runtime::ModelRuntimeInfo* rt) {
  if (rt == nullptr || !rt->Options.is_object() || !body.is_object()) return false;
  bool changed = false;
  for (const char* key : {"temperature", "top_p", "top_k", "min_p", "repeat_penalty", "presence_penalty",
                          "frequency_penalty"}) {
    if (body.contains(key)) continue;  // a null the client sent is kept
    auto opt = rt->Options.find(key);
    if (opt == rt->Options.end() || opt->is_null()) continue;
    body[key] = *opt;
    changed = true;
  }
  return changed;
}

// The handlers capture this, so the ChatRoutes object must outlive the routes it mounts.
void ChatRoutes::SetupRoutes(const RouteTable& routes) {
  net::RouteGroup media_json = routes.media_json;
  net::RouteGroup text_json = routes.text_json;
  media_json.POST("/v1/chat/completions", [this](net::ResponseWriter& w, net::Request& r) { CreateChatCompletion(w, r); });
  text_json.POST("/v1/embeddings",
                 [this](net::ResponseWriter& w, net::Request& r) { retrieval_.CreateEmbedding(w, r); });
  text_json.POST("/v1/rerank", [this](net::ResponseWriter& w, net::Request& r) { retrieval_.Rerank(w, r); });
  text_json.POST(kCompletionsRoute, [this](net::ResponseWriter& w, net::Request& r) { CreateCompletion(w, r); });
}

void ChatRoutes::CreateChatCompletion(net::ResponseWriter& w, net::Request& r) {
  std::optional<std::string> raw = readRequestBody(w, r);
  if (!raw) return;
  // The body is parsed once here for the stream flag, the usage parameters,
  // the schema repair, the request itself and the engine's rewrites; it is
  // encoded again only when one of them changed it.
  base::Result<base::Json> parsed = ParseChatBody(*raw);
  // A body that did not parse counts as a whole-answer request. The flag and the usage parameters
  // must be read here, because parsed is moved into the request below.
  const bool stream = parsed && requestWantsStream(*parsed);
  statsTracker tracker(this, &w, "", "chat", stream, parsed ? parsedChatStatsParams(*parsed) : base::Json(nullptr));
  // Takes over both the raw text and the parsed tree; neither may be read after this call.
  auto req = NewChatRequest(std::move(*raw), std::move(parsed), true, runtime::MediaCaller::kNetworkClient);
  raw.reset();
  if (!req) {
    return WriteOwnError(w, 400, "Invalid request: " + req.error().message(), kInvalidRequestError,
                         "invalid_request");
  }
  const std::string& model = req->model();
  tracker.setModel(model);

  // A lack of a manager is turned into an error result, so checkChatModel judges it together with
  // a failed lookup, and *info is used after that check alone.
  base::Result<runtime::ModelInfo> info =
      ctx_.inference_manager ? ctx_.inference_manager->GetModelInfo(model) : base::Err("no inference manager");
  if (auto st = checkChatModel(info, model); !st) {
    // Every error of checkChatModel has to carry an HTTP status, since the pointer is used without
    // a test for null.
    const httpStatusError* refusal = AsHTTPStatusError(st.error());
    return net::WriteBody(w, refusal->status, "application/json; charset=utf-8", refusal->body);
  }
  // The running instance is read for the event when it is written: asked
  // here as well, it cost a catalogue walk before the first token.
  tracker.setCatalogMeta(*info);
  // Must be read before any of the three roads is taken, since these can start the model and it
  // would then look as if it had been running all along.
  const std::string start_status = modelStartStatus(model);
  if (start_status != "running") tracker.markAutoStarted();

  // Whole answers take the forwarder whatever the engine; the kind of engine matters for streams
  // alone.
  if (!stream) return answerWhole(w, r, *req, *info, tracker);
  if (runtime::IsOpenAIProxyRuntime(info->RuntimeInfo.InferenceEngine)) {
    return relayRemoteStream(w, r, *req, *info, tracker);
  }
  proxyLocalStream(w, r, *req, *info, start_status, tracker);
}

void ChatRoutes::answerWhole(net::ResponseWriter& w, net::Request& r, ChatRequest& req,
                             const runtime::ModelInfo& info, statsTracker& tracker) {
  ChatReply out = forwardChat(r.ctx, req, ChatMode::kWhole, &info);
  if (!net::Is2xx(out.status)) {
    tracker.recordFailure(r.ctx, out.status, out.body, "upstream");
  } else {
    tracker.recordSuccess(r.ctx, out.status, out.body);
    // Both tests are needed: the field may be absent, and a present one may be false.
    if (req.typed.Store && *req.typed.Store) {
      // The task may run after this method has returned, so it holds copies of the body and the
      // metadata; it also uses this, which must still be alive then.
      parts_.run_in_background(
          [this, answer = out.body, metadata = req.typed.Metadata] { parts_.store_completion(answer, metadata); });
    }
  }
  net::WriteBody(w, out.status, "application/json", out.body);
}

void ChatRoutes::relayRemoteStream(net::ResponseWriter& w, net::Request& r, ChatRequest& req,
                                   const runtime::ModelInfo& info, statsTracker& tracker) {
  relayStream(w, r, forwardChat(r.ctx, req, ChatMode::kStream, &info), tracker);
}

void ChatRoutes::relayStream(net::ResponseWriter& w, net::Request& r, ChatReply out, statsTracker& tracker) {
  // Without a stream the forwarder has a finished body instead, which is recorded as a failure and
  // passed on with its own status.
  if (!out.stream) {
    tracker.recordFailure(r.ctx, out.status, out.body, "upstream");
    return net::WriteBody(w, out.status, "application/json", out.body);
  }
  // As on the local road, a stream cut short ends with the broken-stream event.
  statsStreamReadCloser reader(std::make_unique<StreamEndCheck>(std::move(out.stream)), &tracker, r.ctx, out.status);
  // Headers have to be set before WriteHeader sends them off.
  w.Headers().Set("Content-Type", "text/event-stream; charset=utf-8");
  w.Headers().Set("Cache-Control", "no-cache");
  w.WriteHeader(out.status);
  std::string buf(32 * 1024, '\0');
  // Each way out is a break, not a return, so that the reader is closed below however the stream
  // ended.
  for (;;) {
    auto n = reader.Read(buf.data(), buf.size());
    if (!n) {
      // A read that fails after the client has left gets no event, as nobody is there to read it.
      // The result of the write is dropped because the stream ends either way.
      if (!r.ctx.Done()) (void)(w.Write(BrokenStreamEvent(n.error())) && w.Flush());
      break;
    }
    if (*n == 0) break;
    // Flushed piece by piece, so that tokens arrive as they are read and do not wait for a full
    // buffer; a failed write or flush ends the relay.
    if (!w.Write(std::string_view(buf.data(), *n)) || !w.Flush()) break;
  }
  (void)reader.Close();
}

std::optional<runtime::ModelRuntimeInfo> ChatRoutes::localStreamInstance(const base::Context& ctx,
                                                                         const std::string& model,
                                                                         runtime::ModelRuntimeInfo ready) const {
  // The gate has just found the instance; it is asked again only when that
  // one had no port.
  if (ready.Port > 0) return ready;
  std::optional<runtime::ModelRuntimeInfo> rt;
  if (auto got = ctx_.inference_manager->GetModelRuntimeInfo(model)) {
    rt = std::move(*got);
    // An instance without a port gets one more try through the target status, and is replaced only
    // by one with a port above 0. Otherwise the portless one is returned, so the caller must test
    // both for no value and for the port.
    if (rt->Port < 1) {
      auto target = ctx_.inference_manager->GetTargetRuntimeModelStatus(ctx, model);
      if (target && target->info && target->info->Port > 0) rt = *target->info;
    }
  }
  return rt;
}

void ChatRoutes::proxyLocalStream(net::ResponseWriter& w, net::Request& r, ChatRequest& req,
                                  const runtime::ModelInfo& info, std::string_view start_status,
                                  statsTracker& tracker) {
  runtime::ModelRuntimeInfo ready_rt;
  if (auto ready = ensureModelReadyForChat(r.ctx, req, &info, &ready_rt, start_status); !ready) {
    // An error that carries an HTTP status keeps its own status and body; any other becomes a 500
    // with an error body made here.
    if (const httpStatusError* se = AsHTTPStatusError(ready.error())) {
      tracker.recordFailure(r.ctx, se->status, se->body, "request");
      return net::WriteBody(w, se->status, "application/json", se->body);
    }
    const std::string err_body = ErrorBody(ready.error().message(), kServerError, "internal_error");
    tracker.recordFailure(r.ctx, 500, err_body, "request");
    return net::WriteBody(w, 500, "application/json", err_body);
  }
  std::optional<runtime::ModelRuntimeInfo> rt = localStreamInstance(r.ctx, req.model(), std::move(ready_rt));
  if (!rt || rt->Port <= 0) {
    return WriteOwnError(w, 400, "Failed to start model: runtime port is unavailable", "invalid model",
                         "model_not_exists");
  }
  // Has to wait until the instance is known, because the defaults are its options, and has to come
  // before takeWire, which yields the bytes to send. The flag marks the parsed body as differing
  // from the client's text.
  if (ensureRequestSamplingDefaultsIn(req.body, &*rt)) req.changed = true;
  const std::string target = "http://localhost:" + std::to_string(rt->Port);
  std::string body = req.takeWire();
  if (ctx_.logsRequestPayloads()) {
    // Reads the model name from req.body, so it must stay ahead of the line that clears it.
    ctx_.logFinalRequestPayload(kChatCompletionsRoute, parsedRequestModelForLog(req.body, req.model()),
                                target + kChatCompletionsRoute, true, body);
  }
  req.body = nullptr;
  // The body may have grown or shrunk since the client sent it, so the field and the header both
  // get the new size, taken before body is moved away.
  r.content_length = static_cast<std::int64_t>(body.size());
  r.header.Set("Content-Length", std::to_string(body.size()));
  r.path = kChatCompletionsRoute;
  serveLocalStream(w, r, target, std::move(body), tracker);
}

void ChatRoutes::serveLocalStream(net::ResponseWriter& w, net::Request& r, const std::string& target,
                                  std::string body, statsTracker& tracker) {
  net::ReverseProxyOptions options;
  // Held whole already: sent as it is, so the engine has it at once.
  options.body = std::move(body);
  options.modify_response = [](net::ClientResponse& resp, std::unique_ptr<net::BodyReader>* replaced) {
    // Read before ensureUTF8ContentType may rewrite the header, so that the text wrapper learns
    // the type the engine itself declared. When the engine gave none, the header is read again
    // below.
    std::string type = resp.header.Get("Content-Type");
    ensureUTF8ContentType(&resp.header, "text/event-stream");
    if (type.empty()) type = resp.header.Get("Content-Type");
    // Compared in lower case, so "Text/Event-Stream" matches too. Another type, such as a JSON
    // error, keeps its body unwrapped.
    if (base::ToLowerASCII(type).find("event-stream") != std::string::npos) {
      // The proxy ends a stream cut short with the same error event as one
      // whose engine died.
      *replaced = std::make_unique<StreamEndCheck>(
          wrapUpstreamTextStream(std::make_unique<BodyRef>(resp.Body()), type));
    }
  };
  // The callbacks refer to tracker and to locals of this method, which works because the proxy
  // call below is made while these are alive. The log gets the full target, whereas the client's
  // message goes through WithoutEngineAddress.
  options.error_handler = [&tracker, target](net::ResponseWriter& pw, net::Request& pr, const base::Error& err) {
    logger::ProcessLogger()->Error("[CreateChatCompletion] proxy forward failed",
                                   {{"error", err.message()}, {"target", target}});
    tracker.recordError(pr.ctx, &err, "proxy");
    net::WriteBody(pw, 502, "text/plain; charset=utf-8", "Proxy error: " + WithoutEngineAddress(err.message()));
  };
  // By the time a stream breaks its 200 has been sent, so the status cannot show it; the error is
  // kept here for the verdict below.
  std::optional<base::Error> broken;
  options.on_upstream_break = [&broken](net::ResponseWriter& pw, const base::Error& err) {
    broken = err;
    (void)pw.Write(BrokenStreamEvent(err));
  };
  // Stands between the proxy and w to keep the status, the body and the time of the first write,
  // which the tracker needs once the proxy is done.
  statsResponseWriter sw(w);
  net::ServeReverseProxy(sw, r, target, options);
  tracker.markFirstToken(sw.firstWriteAt());
  // The order decides the verdict: a refusal by status comes first, then a broken stream, then a
  // client that left, and what remains is a success. A 200 that broke midway is thus recorded as
  // "stream_read", even if the client has gone by then.
  if (!net::Is2xx(sw.status())) {
    tracker.recordFailure(r.ctx, sw.status(), sw.body(), "upstream");
  } else if (broken) {
    tracker.recordError(r.ctx, &*broken, "stream_read");
  } else if (r.ctx.Done()) {
    // The client went away mid-stream: the proxy stopped copying, so the
    // answer was not delivered whole.
    tracker.record(r.ctx, "canceled", sw.status(), sw.body(), "stream_closed", "client");
  } else {
    tracker.recordSuccess(r.ctx, sw.status(), sw.body());
  }
}

}  // namespace brindell::api::openai

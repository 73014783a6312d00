#include "shell/bridge/bridge.h"

#include "base/crypto.h"
#include "base/error/invalid_request.h"
#include "base/sync/bounded_queue.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "net/http/middleware.h"
#include "net/http/static.h"
#include "net/http/websocket.h"

#include <algorithm>
#include <thread>

namespace brindell::shell {

namespace {

using nlohmann::json;

// The bridge's own refusals, coded as a service's are, so that the page
// words them by their code.
constexpr std::string_view kForbiddenCode = "bridge_forbidden";
constexpr std::string_view kKeyNeededCode = "bridge_key_needed";

json ErrorBody(std::string_view code, const std::string& message) {
  return json{{"error", {{"code", code}, {"message", message}}}};
}

bool OriginAllowed(const net::Request& r, const BridgeOptions& options) {
  std::string origin(base::TrimSpace(r.header.Get("Origin")));
  if (origin.empty()) return true;
  if (!options.panel_origins) return false;
  auto allowed = options.panel_origins();
  return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
}

// Pages on this machine only: a peer elsewhere, a Host that is not loopback
// (a rebound DNS name) or another site's Origin never reach a service.
net::Middleware BridgeGuard(std::shared_ptr<const BridgeOptions> options) {
  return [options](net::ResponseWriter& w, net::Request& r, const net::Handler& next) {
    if (!net::IsLoopbackIP(r.remote_ip) || !net::IsLoopbackHost(r.host) || !OriginAllowed(r, *options)) {
      net::WriteJSON(w, 403, ErrorBody(kForbiddenCode, "forbidden"));
      return;
    }
    next(w, r);
  };
}

constexpr char kKeyNeeded[] =
    "this page needs the panel's key of this run: open the panel from the address Brindell printed "
    "(brindell: panel http://127.0.0.1:<port>/#key=...) or from its window";

// A compare whose time does not depend on where the texts differ, so the
// answers' timing tells a guesser nothing about the key.
bool SameKey(std::string_view given, std::string_view key) {
  if (key.empty() || given.size() != key.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ key[i]);
  return diff == 0;
}

// The value of the cookie name in a Cookie header ("a=1; b=2"), or "".
std::string_view CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    std::size_t end = header.find(';');
    std::string_view pair = base::TrimSpace(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && base::TrimSpace(pair.substr(0, eq)) == name) {
      return base::TrimSpace(pair.substr(eq + 1));
    }
  }
  return {};
}

bool HasKey(const net::Request& r, const BridgeOptions& options) {
  if (r.header.Has(kPanelKeyHeader)) {
    std::string given = r.header.Get(kPanelKeyHeader);
    return SameKey(base::TrimSpace(given), options.key);
  }
  if (!options.key_cookie) return false;
  std::string name = options.key_cookie();
  for (const std::string& cookies : r.header.Values("Cookie")) {
    std::string_view value = CookieValue(cookies, name);
    if (!value.empty()) return SameKey(value, options.key);
  }
  return false;
}

// Other programs of this user reach the loopback port too; only a page
// opened from the address the program handed out (or a script that read
// the key file) holds the key.
net::Middleware KeyCheck(std::shared_ptr<const BridgeOptions> options) {
  return [options](net::ResponseWriter& w, net::Request& r, const net::Handler& next) {
    if (!HasKey(r, *options)) {
      net::WriteJSON(w, 403, ErrorBody(kKeyNeededCode, kKeyNeeded));
      return;
    }
    next(w, r);
  };
}

std::optional<json> ParseObject(const std::string& body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The status of a failed call: a missing method is not found, a refusal of
// what the page sent is its own mistake, what the machine cannot do in its
// present state is unavailable, anything else failed on our side.
int CallFailureStatus(const base::Error& err) {
  if (base::Is(err, kNoSuchMethodCode)) return 404;
  if (int status = base::ClientFaultStatus(err)) return status;
  if (base::Is(err, base::kUnavailableCode)) return 503;
  return 500;
}

// A call's answer, compressed for a page that takes it: listings of the
// catalogue run to a hundred kilobytes of JSON, a twelfth of that gzipped.
void WriteCallAnswer(net::ResponseWriter& w, const net::Request& r, int status, const json& body) {
  net::WriteCompressible(w, r, status, "application/json; charset=utf-8",
                         body.dump(-1, ' ', false, json::error_handler_t::replace));
}

void ServeCall(const BridgeOptions& options, net::ResponseWriter& w, net::Request& r) {
  auto body = r.ReadBody(64u << 20);
  if (!body) {
    net::WriteJSON(w, 400, ErrorBody(base::kInvalidRequestCode, body.error().message()));
    return;
  }
  auto msg = ParseObject(*body);
  if (!msg || !(*msg)["service"].is_string() || !(*msg)["method"].is_string()) {
    net::WriteJSON(w, 400, ErrorBody(base::kInvalidRequestCode, "a call needs the strings service and method"));
    return;
  }
  json args = msg->contains("args") ? (*msg)["args"] : json();
  auto result = options.registry->Call(r.ctx, (*msg)["service"].get<std::string>(),
                                       (*msg)["method"].get<std::string>(), args);
  if (!result) {
    WriteCallAnswer(w, r, CallFailureStatus(result.error()), json{{"error", PanelErrorValue(result.error())}});
    return;
  }
  WriteCallAnswer(w, r, 200, json{{"result", std::move(*result)}});
}

// The page trades the key of its address for a cookie once, so that the
// address bar and the history lose the key and a reload still gets in.
void ServeSession(const BridgeOptions& options, net::ResponseWriter& w, net::Request& r) {
  auto body = r.ReadBody(4096);
  auto msg = body ? ParseObject(*body) : std::nullopt;
  auto key = msg ? base::GetString(*msg, "key") : std::nullopt;
  if (!key || !SameKey(*key, options.key) || !options.key_cookie) {
    net::WriteJSON(w, 403, ErrorBody(kKeyNeededCode, kKeyNeeded));
    return;
  }
  w.Headers().Set("Set-Cookie", options.key_cookie() + "=" + options.key + "; Path=/; HttpOnly; SameSite=Strict");
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
}

void ServeEmit(const BridgeOptions& options, net::ResponseWriter& w, net::Request& r) {
  auto body = r.ReadBody(64u << 20);
  auto msg = body ? ParseObject(*body) : std::nullopt;
  if (!msg || !(*msg)["name"].is_string()) {
    net::WriteJSON(w, 400, ErrorBody(base::kInvalidRequestCode, "an event needs the string name"));
    return;
  }
  options.events->Emit((*msg)["name"].get<std::string>(), msg->contains("data") ? (*msg)["data"] : json());
  w.WriteHeader(204);
}

// Content made once or per call, answered gzipped to a browser that takes
// it and revalidated by its digest.
void ServeMade(net::ResponseWriter& w, net::Request& r, std::string_view name, std::string_view data,
               std::string_view gzip, std::string_view cache_control) {
  const std::string etag = "\"" + base::Sha256Hex(data).substr(0, 32) + "\"";
  net::ServeEncoded(w, r, name, net::EncodedForms{.identity = data, .gzip = gzip}, etag, cache_control);
}

void ServeEvents(const BridgeOptions& options, net::ResponseWriter& w, net::Request& r) {
  auto queue = std::make_shared<base::BoundedQueue<FrontendEvent>>(options.page_queue);
  // A page that falls a whole queue behind would miss events without
  // knowing: its stream ends instead, after what is queued. The browser
  // opens it again and the page, told of the break, asks anew.
  std::uint64_t sink = options.events->AddSink([queue](const FrontendEvent& ev) {
    if (!queue->TryPush(ev)) queue->Close();
  });
  net::PrepareSSE(w);
  w.WriteHeader(200);
  // The page learns that it is subscribed from the headers alone.
  if (w.Flush()) {
    while (auto ev = queue->Receive(r.ctx)) {
      if (!net::WriteSSE(w, "", BridgeEventText(*ev))) break;
    }
  }
  options.events->RemoveSink(sink);
  queue->Close();
}

void ServeWebSocket(std::shared_ptr<const BridgeOptions> options, net::ResponseWriter& w, net::Request& r) {
  net::UpgradeOptions up;
  up.check_origin = [options](const net::Request& req) { return OriginAllowed(req, *options); };
  auto ws = net::Upgrade(w, r, up);
  if (!ws) return;
  std::shared_ptr<net::WebSocket> conn(std::move(*ws));
  // Events go out from their own thread so that a slow page holds up neither
  // Emit nor this page's calls.
  auto queue = std::make_shared<base::BoundedQueue<std::string>>(options->page_queue);
  // As on the event stream, a page a whole queue behind is closed rather
  // than left to miss events.
  std::uint64_t sink = options->events->AddSink([queue](const FrontendEvent& ev) {
    if (!queue->TryPush(BridgeEventText(ev))) queue->Close();
  });
  std::jthread writer([queue, conn] {
    while (auto msg = queue->Receive()) {
      if (!conn->WriteText(*msg)) break;
    }
    (void)conn->SendClose(1013, "the page fell behind its events");
  });
  while (true) {
    auto msg = conn->Read();
    if (!msg) break;
    auto parsed = ParseObject(msg->data);
    if (!parsed) continue;
    if (auto reply = HandleBridgeMessage(*options->registry, *options->events, r.ctx, *parsed)) {
      if (!queue->TryPush(reply->dump())) break;
    }
  }
  options->events->RemoveSink(sink);
  queue->Close();
  writer.join();
  conn->Abort();
}

}  // namespace

std::string NewPanelKey() { return base::HexEncode(base::RandomBytes(32)); }

std::string PanelKeyCookie(int port) { return "brindell_panel_" + std::to_string(port); }

json BridgeEventMessage(const FrontendEvent& ev) {
  return json{{"kind", "event"}, {"name", ev.name}, {"data", ev.data}};
}

std::string BridgeEventText(const FrontendEvent& ev) {
  if (!ev.ordered_data) return BridgeEventMessage(ev).dump();
  nlohmann::ordered_json msg = nlohmann::ordered_json::object();
  msg["kind"] = "event";
  msg["name"] = ev.name;
  msg["data"] = ev.ordered_data ? *ev.ordered_data : nlohmann::ordered_json(ev.data);
  return msg.dump();
}

json RegisteredServices(const ServiceRegistry& registry) {
  json out = json::object();
  for (const auto& s : registry.Services()) out[s->Name()] = s->MethodNames();
  return out;
}

std::optional<json> HandleBridgeMessage(const ServiceRegistry& registry, EventHub& events, const base::Context& ctx,
                                        const json& message) {
  if (!message.is_object()) return std::nullopt;
  auto kind = base::GetString(message, "kind").value_or("");
  if (kind == "emit") {
    auto name = base::GetString(message, "name");
    if (name) events.Emit(*name, message.contains("data") ? message["data"] : json());
    return std::nullopt;
  }
  if (kind != "call" && kind != "services") return std::nullopt;
  json reply{{"kind", "reply"}, {"id", message.contains("id") ? message["id"] : json()}};
  if (kind == "services") {
    reply["result"] = RegisteredServices(registry);
    return reply;
  }
  auto service = base::GetString(message, "service");
  auto method = base::GetString(message, "method");
  if (!service || !method) {
    reply["error"] = {{"code", base::kInvalidRequestCode}, {"message", "a call needs the strings service and method"}};
    return reply;
  }
  auto result = registry.Call(ctx, *service, *method, message.contains("args") ? message["args"] : json());
  if (result) {
    reply["result"] = std::move(*result);
  } else {
    reply["error"] = PanelErrorValue(result.error());
  }
  return reply;
}

void MountBridge(net::Router& router, BridgeOptions options) {
  auto opts = std::make_shared<const BridgeOptions>(std::move(options));
  // Every service acts as the person who runs the program: other accounts
  // of this machine are kept out as well as other sites.
  auto group = router.Group(kBridgePrefix, {BridgeGuard(opts), net::OwnerOnlyMiddleware()});
  // The page loads the script and trades its key before it holds the cookie.
  group.POST("/session", [opts](net::ResponseWriter& w, net::Request& r) { ServeSession(*opts, w, r); });
  auto keyed = group.Group("", {KeyCheck(opts)});
  keyed.POST("/call", [opts](net::ResponseWriter& w, net::Request& r) { ServeCall(*opts, w, r); });
  keyed.POST("/emit", [opts](net::ResponseWriter& w, net::Request& r) { ServeEmit(*opts, w, r); });
  keyed.GET("/events", [opts](net::ResponseWriter& w, net::Request& r) { ServeEvents(*opts, w, r); });
  keyed.GET("/ws", [opts](net::ResponseWriter& w, net::Request& r) { ServeWebSocket(opts, w, r); });
  keyed.GET("/services", [opts](net::ResponseWriter& w, net::Request& r) {
    const std::string body = json{{"result", RegisteredServices(*opts->registry)}}.dump();
    ServeMade(w, r, "services.json", body, net::GzipBytes(body), "private, no-cache");
  });
  group.GET("/runtime.js", [](net::ResponseWriter& w, net::Request& r) {
    static const std::string gzip = net::GzipBytes(BridgeScript());
    ServeMade(w, r, "runtime.js", BridgeScript(), gzip, "no-cache");
  });
}

}  // namespace brindell::shell

#include "shell/bridge/bridge.h"

#include "base/error/invalid_request.h"
#include "base/sync/bounded_queue.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "net/http/middleware.h"
#include "net/http/websocket.h"

#include <algorithm>
#include <thread>

namespace brindell::shell {

namespace {

using nlohmann::json;

json ErrorBody(const std::string& message) { return json{{"error", message}}; }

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
      net::WriteJSON(w, 403, ErrorBody("forbidden"));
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
// what the page sent is its own mistake, anything else failed on our side.
int CallFailureStatus(const base::Error& err) {
  if (base::Is(err, kNoSuchMethodCode)) return 404;
  if (base::Is(err, base::kInvalidRequestCode)) return 400;
  return 500;
}

void ServeCall(const BridgeOptions& options, net::ResponseWriter& w, net::Request& r) {
  auto body = r.ReadBody(64u << 20);
  if (!body) {
    net::WriteJSON(w, 400, ErrorBody(body.error().message()));
    return;
  }
  auto msg = ParseObject(*body);
  if (!msg || !(*msg)["service"].is_string() || !(*msg)["method"].is_string()) {
    net::WriteJSON(w, 400, ErrorBody("a call needs the strings service and method"));
    return;
  }
  json args = msg->contains("args") ? (*msg)["args"] : json();
  auto result = options.registry->Call(r.ctx, (*msg)["service"].get<std::string>(),
                                       (*msg)["method"].get<std::string>(), args);
  if (!result) {
    net::WriteJSON(w, CallFailureStatus(result.error()), json{{"error", PanelErrorValue(result.error())}});
    return;
  }
  net::WriteJSON(w, 200, json{{"result", std::move(*result)}});
}

void ServeEmit(const BridgeOptions& options, net::ResponseWriter& w, net::Request& r) {
  auto body = r.ReadBody(64u << 20);
  auto msg = body ? ParseObject(*body) : std::nullopt;
  if (!msg || !(*msg)["name"].is_string()) {
    net::WriteJSON(w, 400, ErrorBody("an event needs the string name"));
    return;
  }
  options.events->Emit((*msg)["name"].get<std::string>(), msg->contains("data") ? (*msg)["data"] : json());
  w.WriteHeader(204);
}

void ServeEvents(const BridgeOptions& options, net::ResponseWriter& w, net::Request& r) {
  auto queue = std::make_shared<base::BoundedQueue<FrontendEvent>>(options.page_queue);
  std::uint64_t sink = options.events->AddSink([queue](const FrontendEvent& ev) { queue->TryPush(ev); });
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
  std::uint64_t sink = options->events->AddSink([queue](const FrontendEvent& ev) {
    queue->TryPush(BridgeEventText(ev));
  });
  std::jthread writer([queue, conn] {
    while (auto msg = queue->Receive()) {
      if (!conn->WriteText(*msg)) break;
    }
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
    reply["error"] = "a call needs the strings service and method";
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
  auto group = router.Group(kBridgePrefix, {BridgeGuard(opts)});
  group.POST("/call", [opts](net::ResponseWriter& w, net::Request& r) { ServeCall(*opts, w, r); });
  group.POST("/emit", [opts](net::ResponseWriter& w, net::Request& r) { ServeEmit(*opts, w, r); });
  group.GET("/events", [opts](net::ResponseWriter& w, net::Request& r) { ServeEvents(*opts, w, r); });
  group.GET("/ws", [opts](net::ResponseWriter& w, net::Request& r) { ServeWebSocket(opts, w, r); });
  group.GET("/services", [opts](net::ResponseWriter& w, net::Request&) {
    net::WriteJSON(w, 200, json{{"result", RegisteredServices(*opts->registry)}});
  });
  group.GET("/runtime.js", [](net::ResponseWriter& w, net::Request&) {
    w.Headers().Set("Cache-Control", "no-cache");
    net::WriteBody(w, 200, "text/javascript; charset=utf-8", BridgeScript());
  });
}

}  // namespace brindell::shell

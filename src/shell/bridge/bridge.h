// The service bridge: how a page calls front-end services and hears events.
// The message form is shared by every transport: {"kind": "call", "id",
// "service", "method", "args"} answered by {"kind": "reply", "id", "result"}
// or {"kind": "reply", "id", "error"}; {"kind": "emit", "name", "data"} from
// the page; {"kind": "event", "name", "data"} to it; {"kind": "services",
// "id"} answered by a reply whose result maps each registered service to
// its method names, so a page shows only what it can reach. Over HTTP (the headless
// backend) a call is a POST and events come over SSE or a WebSocket; the
// window's webview carries the same messages through its script handler.
#pragma once

#include "net/http/router.h"
#include "shell/bridge/services.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brindell::shell {

// Where the bridge lives on the panel's origin.
inline constexpr std::string_view kBridgePrefix = "/_brindell";
// The header a script hands the panel's key in, instead of the cookie.
inline constexpr std::string_view kPanelKeyHeader = "X-Brindell-Key";

// A new per-start panel key: 32 random bytes in hexadecimal.
std::string NewPanelKey();
// The cookie that carries the key for the panel served on port. A host's
// cookies go to every one of its ports, so the name holds the port.
std::string PanelKeyCookie(int port);

// Runs one page message; the reply to send back, or nullopt for messages
// that take none (emits, and messages that are not understood).
std::optional<nlohmann::json> HandleBridgeMessage(const ServiceRegistry& registry, EventHub& events,
                                                  const base::Context& ctx, const nlohmann::json& message);

// {service: [method, ...]} for every registered service.
nlohmann::json RegisteredServices(const ServiceRegistry& registry);

// The event message a page receives.
nlohmann::json BridgeEventMessage(const FrontendEvent& ev);
// The same message as the text that goes on the wire. An ordered payload
// (EventHub::EmitOrdered) keeps its key order, in {"kind", "name", "data"}.
std::string BridgeEventText(const FrontendEvent& ev);

// The page-side script: defines window.brindell with call(service, method,
// args) -> Promise, emit(name, data), on(name, fn) -> off and ready (a
// Promise that settles once events can arrive) and services() -> Promise of
// RegisteredServices. It picks the webview's
// script handler when there is one, else the HTTP bridge of its own origin.
std::string_view BridgeScript();

struct BridgeOptions {
  const ServiceRegistry* registry = nullptr;
  EventHub* events = nullptr;
  // The origins the panel is served under ("http://127.0.0.1:8123"); a
  // request with any other Origin is refused.
  std::function<std::vector<std::string>()> panel_origins;
  // The program's per-start key that every route but "/runtime.js" and
  // "/session" asks for; empty lets nothing through them.
  std::string key;
  // The name of the cookie "/session" sets (PanelKeyCookie of the port).
  std::function<std::string()> key_cookie;
  // Events held for one slow page before further ones are dropped for it.
  std::size_t page_queue = 256;
};

// Mounts the HTTP bridge under kBridgePrefix: POST "/call" {service, method,
// args} -> {"result"} (404 unknown, 500 failed, 400 malformed, each with
// {"error"}); POST "/emit" {name, data} -> 204; GET "/events" (SSE, one
// unnamed event per message); GET "/ws" (WebSocket carrying the messages
// both ways); GET "/services" -> {"result": RegisteredServices}; GET
// "/runtime.js"; POST "/session" {key} -> 204 with the key's cookie when the
// key is the program's. Only loopback peers of this program's own uid with a
// loopback Host and no Origin or the panel's own get through, and all but
// "/runtime.js" and "/session" also need the key (the cookie or
// kPanelKeyHeader); others get 403 with {"error"}.
void MountBridge(net::Router& router, BridgeOptions options);

}  // namespace brindell::shell

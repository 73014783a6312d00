// The middleware every engine of the program runs: request log, recovery of
// a throwing handler, the cross-origin layer, the guards that keep a loopback
// API safe from DNS rebinding, keep management routes for local callers and
// owner-only ones for the account that runs the program, and the guard that
// keeps other sites' pages from changing state through them.
#pragma once

#include "net/http/router.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brindell::net {

struct CORSOptions {
  // Origins allowed besides loopback ones: the desktop shell's panel origin.
  std::vector<std::string> allowed_origins;
};

// The cross-origin layer: "Vary: Origin" and the origin echoed when allowed
// (panel origin, or host "127.0.0.1" / "localhost" with any scheme and
// port), no Allow-Origin for other origins, "*" without an Origin; fixed
// Allow-Methods, requested or default Allow-Headers, Expose-Headers and
// Max-Age 86400; OPTIONS ends with 204.
Middleware CORSMiddleware(CORSOptions options = {});
// True iff origin ("scheme://host[:port]") is allowed by the rule above.
bool CORSOriginAllowed(std::string_view origin, const CORSOptions& options);

// True iff a Host header names a loopback host: "localhost", 127.0.0.0/8 or
// "[::1]", with any port.
bool IsLoopbackHost(std::string_view host);
// True iff ip is a loopback peer address (127.0.0.0/8, ::1, ::ffff:127.x).
bool IsLoopbackIP(std::string_view ip);

// While loopback_only() is true, a request whose Host is not a loopback
// host gets 403 (a request without Host passes).
Middleware HostCheckMiddleware(std::function<bool()> loopback_only);
// Answers 403 {"error": "..."} to peers that are not on loopback.
Middleware LoopbackOnlyMiddleware();
// Writes one refusal in the error shape of the routes a guard stands before.
using RefusalWriter = std::function<void(ResponseWriter& w, int status, std::string_view message)>;
// A guard made for one family of routes, answering in that family's shape.
using RouteGuard = std::function<Middleware(RefusalWriter refuse)>;

// Where OwnerOnlyMiddleware learns who is asking; tests hand in fakes.
struct OwnerCheck {
  // The program's own uid; geteuid() when empty.
  std::function<std::uint32_t()> own_uid;
  // The uid owning the peer's socket; Request::PeerUid when empty.
  std::function<base::Result<std::uint32_t>(const Request&)> peer_uid;
};
// True iff the request comes from a loopback peer whose socket belongs to
// this program's own uid: the check OwnerOnlyMiddleware makes, for a route
// that is open but has a part that is the owner's alone.
bool PeerIsOwner(const Request& r, const OwnerCheck& check = {});
// The text every owner-only refusal carries.
inline constexpr std::string_view kOwnerOnlyMessage = "this route answers only the account that runs the program";
// Admits a request only from a loopback peer whose socket belongs to this
// program's own uid; other local accounts and other machines get 403
// kOwnerOnlyMessage, written by refuse ({"error": message} when empty), and
// one log line (method, path, peer and uid, never the body).
Middleware OwnerOnlyMiddleware(RefusalWriter refuse = nullptr, OwnerCheck check = {});

// Keeps web pages of other sites from changing state: a POST, PUT, PATCH or
// DELETE whose Origin is present and not allowed (CORSOriginAllowed with
// origins) gets 403, and one that carries a body of none of body_types
// (media types; any type when empty) gets 415. Other methods and bodiless
// requests pass. refuse writes the answer ({"error": message} when empty).
Middleware CrossSiteGuardMiddleware(CORSOptions origins, RefusalWriter refuse = nullptr,
                                    std::vector<std::string> body_types = {"application/json"});

// A guard for routes whose bodies differ: each family passes its error shape
// and the media types a route takes.
using BodyRouteGuard = std::function<Middleware(RefusalWriter refuse, std::vector<std::string> body_types)>;
// CrossSiteGuardMiddleware with origins (the panel's besides the local ones).
BodyRouteGuard CrossSiteRouteGuard(CORSOptions origins);

// An exception from the rest of the chain is logged; the client gets 500
// when nothing was written yet, otherwise its connection is dropped.
Middleware RecoveryMiddleware();
// One log line per request: status, latency, peer, method and path.
Middleware RequestLogMiddleware();

}  // namespace brindell::net

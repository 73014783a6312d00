// The optional layers around the search front end's routes: a per-client
// rate limit, cache headers by path, open CORS and gzip compression. Each
// takes the handler it wraps and gives the wrapped one.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/clock.h"
#include "net/http/http.h"

namespace brindell::quarrix::httpapi {

// The per-client rate limit of the front end.
struct RateLimitConfig {
  bool Enabled = false;
  int RequestsPerMinute = 0;
  // Peer addresses of the reverse proxies whose "X-Forwarded-For" names the
  // client; from any other peer the header is ignored.
  std::vector<std::string> TrustedProxies;
};

// The most clients the limiter keeps a window for; past it, finished
// windows are dropped first, then the ones closest to their end.
inline constexpr std::size_t kRateLimitMaxClients = 4096;

struct RateLimitOptions {
  std::vector<std::string> trusted_proxies;
  std::size_t max_clients = kRateLimitMaxClients;
  std::shared_ptr<const base::Clock> clock;  // the steady clock when null
};

// The key a request is counted under: the peer's address, or, when the peer
// is a trusted proxy, the nearest "X-Forwarded-For" entry that is not one.
std::string clientIP(const net::Request& r, const std::vector<std::string>& trusted_proxies);

// Lets each client key make limit requests per 60 s window (refused ones
// count too); the others get 429 "rate limit exceeded".
net::Handler WithRateLimit(net::Handler next, int limit, RateLimitOptions options = {});
// Sets "Cache-Control" by path before next runs.
net::Handler WithCacheHeaders(net::Handler next);
// Allows any origin; OPTIONS is answered 204 here and goes no further.
net::Handler WithCORS(net::Handler next);
// gzip for clients that accept it. The encoding starts with the first body
// byte, so answers without a body (204, 304, HEAD) carry none.
net::Handler WithCompression(net::Handler next);

// The plain-text error reply: the message and a newline, not to be sniffed.
void WritePlainError(net::ResponseWriter& w, int status, std::string_view message);

}  // namespace brindell::quarrix::httpapi

// Quarrix, the web meta-search library: New makes a Client over a set of
// engines (by default all of them), whose Search asks them all at once and
// merges, scores and caches their results, and whose Handler serves the
// same search over HTTP.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "net/http/http.h"
#include "quarrix/engine/registry.h"
#include "quarrix/httpapi/wrappers.h"
#include "quarrix/search/search.h"

namespace brindell::quarrix {

using search::Engine;
using search::EngineError;
using search::Query;
using search::Response;
using search::Result;
using httpapi::RateLimitConfig;

// The browser identities a client can send.
inline constexpr std::string_view kDesktopUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/125.0 Safari/537.36";
inline constexpr std::string_view kMobileUserAgent =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.0 Mobile/15E148 Safari/604.1";

// Everything may be left empty.
struct Options {
  // Built engines (BuildEngines); empty means those of DefaultEngines.
  engine::EngineList Engines;
  // Limit of each page fetch, connection, redirects and body included; 10 s when not positive.
  std::chrono::milliseconds Timeout{0};
  // Lifetime of a cached answer; 300 s when not positive.
  std::chrono::milliseconds CacheTTL{0};
  // Every fetch goes through this proxy when set; otherwise the
  // environment's proxy settings apply.
  std::string ProxyURL;
  // "desktop" or "": the desktop identity; "mobile": the mobile one; any
  // other text is sent as the User-Agent itself. Compared exactly.
  std::string UserAgentPolicy;
  // The HTTP front end's per-client limit; Search does not use it.
  RateLimitConfig RateLimit;
  std::vector<std::string> Allowlist;
  std::vector<std::string> Blocklist;
  // Layers of the HTTP front end.
  bool CORS = false;
  bool Compression = false;
  bool CacheHeaders = false;
  // Where the default engines fetch from (when Engines is empty).
  engine::Sites Sites;
};

// One configured meta-search; fixed after New, safe to share.
class Client {
 public:
  // Never fails as a whole: failed engines are listed in the answer.
  Response Search(const base::Context& ctx, const Query& q) const;
  // The HTTP front end over this client's search, with the layers the
  // options turned on.
  net::Handler Handler() const;

 private:
  friend base::Result<Client> New(Options o);
  Client() = default;

  std::shared_ptr<search::Service> service_;
  RateLimitConfig rateLimit_;
  std::string userAgentPolicy_;
  bool cors_ = false;
  bool compression_ = false;
  bool cacheHeaders_ = false;
};

// Fails only when the default engines cannot be built or ProxyURL does not parse.
base::Result<Client> New(Options o);

// The user agent a policy stands for.
std::string userAgentForPolicy(std::string_view policy);

// Engines for names, in order (aliases, letter case and "searx:<base>" as
// the registry takes them); fails on the first unknown name.
base::Result<engine::EngineList> BuildEngines(const std::vector<std::string>& names, const engine::Sites& sites = {});

// Every engine name, in the registry's order.
std::vector<std::string> AllEngines();
// The engines a client asks by default: all of them.
std::vector<std::string> DefaultEngines();
// The Chinese-first set.
std::vector<std::string> ChineseDefaultEngines();

}  // namespace brindell::quarrix

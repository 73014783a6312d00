/*
 * Turns Options into a Client whose engines, HTTP client and result cache are joined in one search
 * service, then offers that service directly or as an HTTP handler. New does the work that can
 * fail, and the Client it returns only holds finished parts. Client::Search and the handler put
 * the policy's user agent into the context before calling the same service_, so both draw on one
 * cache.
 */
#include "quarrix/quarrix.h"

#include <algorithm>

#include "net/client/client.h"
#include "quarrix/cache/memory.h"
#include "quarrix/httpapi/server.h"
#include "quarrix/search/aggregator.h"
#include "quarrix/search/url.h"

namespace brindell::quarrix {

namespace {

constexpr std::chrono::milliseconds kDefaultFetchTimeout{10000};
constexpr std::chrono::milliseconds kDefaultCacheTTL{300000};

// A service that sends its searches with one user agent.
class userAgentService : public search::Service, public search::EngineNameProvider {
 public:
  userAgentService(std::shared_ptr<search::Service> next, std::string user_agent)
      : next_(std::move(next)), userAgent_(std::move(user_agent)) {}

  search::Response Search(const base::Context& ctx, const search::Query& q) override {
    // An empty user agent leaves the context as it came, including one already set by the caller.
    if (userAgent_.empty()) return next_->Search(ctx, q);
    return next_->Search(search::WithUserAgent(ctx, userAgent_), q);
  }

  std::vector<std::string> EngineNames() const override {
    // The wrapper hides the type of next_, so engine names must be forwarded here; a service that
    // provides none gives an empty list.
    if (auto* names = dynamic_cast<const search::EngineNameProvider*>(next_.get())) return names->EngineNames();
    return {};
  }

 private:
  const std::shared_ptr<search::Service> next_;
  const std::string userAgent_;
};

}  // namespace

std::string userAgentForPolicy(std::string_view policy) {
  // The match is exact: "mobile" picks the built-in text, while "Mobile" is returned as a literal
  // user agent.
  if (policy.empty() || policy == "desktop") return std::string(kDesktopUserAgent);
  if (policy == "mobile") return std::string(kMobileUserAgent);
  return std::string(policy);
}

base::Result<engine::EngineList> BuildEngines(const std::vector<std::string>& names, const engine::Sites& sites) {
  return engine::Build(names, sites);
}

std::vector<std::string> AllEngines() { return engine::AllNames(); }

std::vector<std::string> DefaultEngines() { return AllEngines(); }

std::vector<std::string> ChineseDefaultEngines() {
  return {"bing", "so360", "sogou", "shenma", "toutiao", "cctv", "chinanews", "zhwikipedia"};
}

base::Result<Client> New(Options o) {
  engine::EngineList engines = std::move(o.Engines);
  // o.Sites counts only on this branch; engines passed in by the caller are taken as built.
  if (engines.empty()) {
    auto built = BuildEngines(DefaultEngines(), o.Sites);
    if (!built) return tl::unexpected(built.error());
    engines = std::move(*built);
  }

  net::ClientOptions http;
  http.timeout = o.Timeout > std::chrono::milliseconds::zero() ? o.Timeout : kDefaultFetchTimeout;
  // Connecting may not outlast the whole fetch: with a Timeout of 500 ms the connect limit is at
  // most 500 ms.
  http.connect_timeout = std::min(http.connect_timeout, http.timeout);
  if (!o.ProxyURL.empty()) {
    // Parsed only to reject a malformed proxy here instead of at the first search; the original
    // text is what gets used.
    if (auto parsed = search::ParseURL(o.ProxyURL); !parsed) return tl::unexpected(parsed.error());
    http.proxy = o.ProxyURL;
  }
  auto client = std::make_shared<net::Client>(http);
  // A zero or negative CacheTTL means the default. The entry limit is left at 0, which the cache
  // reads as its own default.
  auto memory = cache::NewMemory(o.CacheTTL > std::chrono::milliseconds::zero() ? o.CacheTTL : kDefaultCacheTTL);

  Client c;
  c.service_ = search::NewAggregatorWithClient(std::move(client), std::move(memory), std::move(engines),
                                               search::FilterOptions{std::move(o.Allowlist), std::move(o.Blocklist)});
  c.rateLimit_ = std::move(o.RateLimit);
  c.userAgentPolicy_ = std::move(o.UserAgentPolicy);
  c.cors_ = o.CORS;
  c.compression_ = o.Compression;
  c.cacheHeaders_ = o.CacheHeaders;
  return c;
}

search::Response Client::Search(const base::Context& ctx, const search::Query& q) const {
  return service_->Search(search::WithUserAgent(ctx, userAgentForPolicy(userAgentPolicy_)), q);
}

// The handler shares ownership of service_ and takes copies of the settings, so it does not point
// back to this Client.
net::Handler Client::Handler() const {
  auto service = std::make_shared<userAgentService>(service_, userAgentForPolicy(userAgentPolicy_));
  net::Handler h = httpapi::NewHTTPHandler(std::move(service));
  // Innermost first: a request meets compression, CORS, cache headers and
  // the rate limit in that order.
  if (rateLimit_.Enabled && rateLimit_.RequestsPerMinute > 0) {
    // The limiter sits next to the service, so its refusals travel out through the layers added
    // below.
    httpapi::RateLimitOptions limits;
    limits.trusted_proxies = rateLimit_.TrustedProxies;
    h = httpapi::WithRateLimit(std::move(h), rateLimit_.RequestsPerMinute, std::move(limits));
  }
  if (cacheHeaders_) h = httpapi::WithCacheHeaders(std::move(h));
  if (cors_) h = httpapi::WithCORS(std::move(h));
  if (compression_) h = httpapi::WithCompression(std::move(h));
  return h;
}

}  // namespace brindell::quarrix

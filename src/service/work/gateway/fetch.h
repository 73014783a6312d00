// Downloading the content parts a sender gives by address. Senders are not
// trusted: the address must be http or https, may be held to a list of
// allowed hosts and paths, and must not lead (itself or by a redirect) to a
// private or local machine. The connection goes only to the addresses that
// were checked, and the time, the redirects and the size are capped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "net/client/client.h"
#include "net/client/guard.h"

namespace brindell::service::work::gateway {

inline constexpr std::chrono::seconds kFetchTimeout{15};
inline constexpr int kMaxFetchRedirects = 5;
inline constexpr std::string_view kFetchUserAgent = "Brindell/zuduvozu-gateway";

// One downloaded part.
struct fetched {
  std::string Data;
  std::string ContentType;  // the media type without parameters
  std::string Filename;     // possibly empty
};

// A downloader: the body at url, refused above maxBytes.
class partFetcher {
 public:
  virtual ~partFetcher() = default;
  virtual base::Result<fetched> Fetch(const base::Context& ctx, const std::string& url, std::int64_t maxBytes) = 0;
};

// Which addresses a download may use. The resolver stands in for the
// system's (tests map names to addresses with it).
struct partURLPolicy {
  bool allowPrivate = false;
  std::vector<std::string> allowedPatterns;
  net::Resolver resolver;  // empty: the system's
  // What counts as public when private addresses are not allowed; tests
  // narrow or widen it to reach their loopback fakes.
  std::function<bool(std::string_view ip)> publicAddress = net::IsPublicAddress;

  // Scheme, host and allowed patterns; then, unless private addresses are
  // allowed, a host that is "localhost" or a private address literal is
  // refused, and with resolveNames any other name is resolved and every
  // address it has must be public.
  base::Status Validate(const std::string& url, bool resolveNames) const;
};

// True when url's host and path match one of the patterns (blank ones skipped).
bool matchesAnyPattern(const std::string& url, const std::vector<std::string>& patterns);

// The built-in downloader over net::GuardedSend.
class urlPartFetcher : public partFetcher {
 public:
  explicit urlPartFetcher(partURLPolicy policy, net::Client* client = nullptr,
                          int maxRedirects = kMaxFetchRedirects, std::chrono::milliseconds timeout = kFetchTimeout)
      : policy_(std::move(policy)), client_(client), maxRedirects_(maxRedirects), timeout_(timeout) {}

  base::Result<fetched> Fetch(const base::Context& ctx, const std::string& url, std::int64_t maxBytes) override;

 private:
  partURLPolicy policy_;
  net::Client* client_;  // nullptr: the default client
  int maxRedirects_;
  std::chrono::milliseconds timeout_;
};

// Checks the address against the policy, then hands it to a downloader
// given from outside (whose redirects it cannot see).
class validatingFetcher : public partFetcher {
 public:
  validatingFetcher(std::shared_ptr<partFetcher> next, partURLPolicy policy)
      : next_(std::move(next)), policy_(std::move(policy)) {}

  base::Result<fetched> Fetch(const base::Context& ctx, const std::string& url, std::int64_t maxBytes) override;

 private:
  std::shared_ptr<partFetcher> next_;
  partURLPolicy policy_;
};

// The "filename" of a Content-Disposition header, else the last element of the URL's path.
std::string filenameFromHeaders(const std::string& contentDisposition, const std::string& url);

}  // namespace brindell::service::work::gateway

// Fetching URLs that come from outside (a client's image URL, a model's
// tool call): http or https only, every resolved address must be public
// (not loopback, private, link-local, multicast or otherwise reserved), the
// connection is pinned to the checked addresses, every redirect is checked
// the same way before it is followed (and loses Authorization and Cookie
// when it leads to another origin), and the body and time are capped.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "net/client/client.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::net {

// The code of every refusal (scheme, address, too many redirects).
inline constexpr std::string_view kFetchRefusedCode = "fetch_refused";

// True iff ip (textual IPv4 or IPv6) is a public unicast address: not
// loopback, unspecified, private (10/8, 172.16/12, 192.168/16, fc00::/7),
// carrier-grade NAT (100.64/10), link-local (169.254/16, fe80::/10),
// multicast, broadcast, documentation or otherwise reserved; IPv4-mapped
// IPv6 addresses are judged as their IPv4 address.
bool IsPublicAddress(std::string_view ip);

// True iff url may be fetched from a server the program itself names (a
// mirror, the update server): https, or plain http to a loopback host (a
// local mirror, a test's fake). Text a URL parser could read two ways is
// refused rather than judged.
bool HTTPSOrLoopbackURL(std::string_view url);

// Host name -> addresses (textual IPs).
using Resolver = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;
// The system resolver (getaddrinfo).
base::Result<std::vector<std::string>> SystemResolve(const std::string& host);

struct GuardOptions {
  Resolver resolve = SystemResolve;
  // Decides each address; the default admits public addresses only.
  std::function<bool(std::string_view ip)> allow_address = IsPublicAddress;
  std::uint64_t max_bytes = 32u << 20;
  std::chrono::milliseconds timeout{30000};
  int max_redirects = 5;
  // When set, checks the URL asked for (hop 0) and each redirect target
  // (hop 1, 2, ...) before its host is resolved; a failure is returned as it is.
  std::function<base::Status(const std::string& url, int hop)> check_url;
};

// GETs (or sends req as given) url under the rules above and returns the
// whole response. A refusal fails with kFetchRefusedCode before any
// connection to the refused address is made; a body above max_bytes fails
// with kBodyTooLargeCode. Proxies are not used: they would resolve names
// themselves.
base::Result<FullResponse> GuardedFetch(const base::Context& ctx, Client& client, ClientRequest req,
                                        const GuardOptions& options = {});

// The same checked exchange, but returns once the final response head is in,
// its body still to be read (a reader that reads only part of a page). The
// time is bounded by ctx alone, and the caller caps what it reads: neither
// options.timeout nor options.max_bytes applies.
base::Result<std::unique_ptr<ClientResponse>> GuardedSend(const base::Context& ctx, Client& client,
                                                          ClientRequest req, const GuardOptions& options = {});

}  // namespace brindell::net

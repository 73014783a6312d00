/*
 * Judges a URL in stages and stops at the first refusal. Validate parses the reference, settles
 * the scheme, then tests the host as a loopback name, an address literal and a domain-list entry;
 * only a name that passes these may be looked up. Literals and resolved addresses both go through
 * judgeAddress, so the two forms follow one rule. Lookups run on threads of the policy's shared
 * task group, and a mutex-guarded record carries each result back to the waiting call.
 */
#include "service/work/browser/navigation_guard.h"

#include "base/text/text.h"
#include "net/client/url.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace brindell::service::work::browser {

namespace {

// An address as IPv4 (mapped IPv6 addresses unwrapped) or IPv6 bytes.
struct parsedAddress {
  bool v4 = false;
  std::uint32_t ip4 = 0;
  std::array<std::uint8_t, 16> ip6{};
};

std::optional<parsedAddress> parseAddress(std::string_view text) {
  std::string s(text);
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);  // a zone says nothing of the class
  parsedAddress a;
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    a.v4 = true;
    a.ip4 = ntohl(a4.s_addr);
    return a;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  std::copy(std::begin(a6.s6_addr), std::end(a6.s6_addr), a.ip6.begin());
  bool mapped = std::all_of(a.ip6.begin(), a.ip6.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                a.ip6[10] == 0xff && a.ip6[11] == 0xff;
  if (mapped) {
    a.v4 = true;
    a.ip4 = (std::uint32_t{a.ip6[12]} << 24) | (std::uint32_t{a.ip6[13]} << 16) | (std::uint32_t{a.ip6[14]} << 8) |
            a.ip6[15];
  }
  return a;
}

bool inV4(std::uint32_t ip, std::uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); }

bool isLoopback(const parsedAddress& a) {
  if (a.v4) return inV4(a.ip4, 0x7f000000u, 8);
  return std::all_of(a.ip6.begin(), a.ip6.begin() + 15, [](std::uint8_t b) { return b == 0; }) && a.ip6[15] == 1;
}

// Also covers link-local, multicast and unspecified addresses, but not loopback, which callers
// must test separately.
bool isPrivate(const parsedAddress& a) {
  if (a.v4) {
    return inV4(a.ip4, 0x0a000000u, 8) || inV4(a.ip4, 0xac100000u, 12) || inV4(a.ip4, 0xc0a80000u, 16) ||
           inV4(a.ip4, 0xa9fe0000u, 16) || inV4(a.ip4, 0xe0000000u, 4) || a.ip4 == 0;
  }
  const auto& b = a.ip6;
  // The mask drops the lowest bit, so first bytes 0xfc and 0xfd both match.
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (b[0] == 0xff) return true;                           // ff00::/8, link-local scope included
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

bool matchesDomain(const std::string& host, const std::vector<std::string>& domains) {
  return std::any_of(domains.begin(), domains.end(), [&](const std::string& d) {
    // The dot check keeps matches on label boundaries: for "example.com", index 3 of
    // "sub.example.com" is a dot, while index 2 of "badexample.com" is a "d". The length test
    // comes first so that the index cannot underflow.
    return host == d || (host.size() > d.size() && base::HasSuffix(host, d) && host[host.size() - d.size() - 1] == '.');
  });
}

// The refusal of one address under the policy, naming host.
base::Status judgeAddress(const navigationPolicy& p, const parsedAddress& a, const std::string& host) {
  // Loopback returns either way, so AllowPrivateNet does not open it.
  if (isLoopback(a)) {
    if (!p.AllowLoopback) return base::Err("browser loopback address is blocked: {}", host);
    return base::Ok();
  }
  if (isPrivate(a) && !p.AllowPrivateNet) return base::Err("browser private network address is blocked: {}", host);
  return base::Ok();
}

// The resolver's answer, or a time-out: a lookup that hangs must not hang
// the agent's call, so it runs on a thread of lookups, which may keep it
// past the time-out and waits for it when the policy goes.
base::Result<std::vector<std::string>> resolveBounded(base::TaskGroup& lookups, const net::Resolver& resolve,
                                                      const std::string& host, std::chrono::milliseconds limit) {
  // Shared by caller and thread, because a late lookup still writes its result after the caller
  // has timed out and returned.
  struct pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<std::vector<std::string>>> result;
  };
  if (lookups.Reap() >= kMaxPendingLookups) {
    return base::Err("lookup {}: too many lookups still pending", host);
  }
  auto p = std::make_shared<pending>();
  // Captures copies, since the caller's references may be gone before the lookup ends.
  auto started = lookups.Spawn([p, resolve, host] {
    // Resolves before taking the mutex: wait_for must reacquire it to return, so holding it during
    // a hanging lookup would defeat the time-out.
    auto r = resolve ? resolve(host) : net::SystemResolve(host);
    std::lock_guard lock(p->mu);
    p->result = std::move(r);
    p->cv.notify_all();
  });
  if (!started) return base::WrapErr(started.error(), "lookup {}: {}", host);
  std::unique_lock lock(p->mu);
  // The predicate covers a result stored before the wait began as well as spurious wake-ups.
  if (!p->cv.wait_for(lock, limit, [&] { return p->result.has_value(); })) {
    return base::Err("lookup {}: timed out", host);
  }
  return std::move(*p->result);
}

// A reference without scheme or authority whose first segment reads as a
// host ("169.254.169.254/latest", "example.com/page") is what a browser's
// address bar would open over http.
bool firstSegmentIsHost(std::string_view url) {
  std::string_view seg = url.substr(0, url.find_first_of("/?#"));
  if (seg.empty() || seg == "." || seg == "..") return false;
  auto auth = net::ParseAuthority(seg);
  if (!auth || auth->has_userinfo) return false;
  if (auth->host_type == net::URLHostType::kIPv4 || auth->host_type == net::URLHostType::kIPv6) {
    return true;
  }
  std::string host = normalizeHost(auth->host_address);
  // A dot is what tells a host from a relative path: "example.com/path" counts as a host,
  // "docs/page" does not.
  return host == "localhost" || base::Contains(host, ".");
}

}  // namespace

std::string normalizeHost(std::string_view host) {
  std::string h = base::ToLowerASCII(base::TrimSpace(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

std::vector<std::string> normalizeDomains(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  for (const auto& d : domains) {
    std::string n = normalizeHost(d);
    // Compared after normalising, so " A.com " and "a.COM." count as one entry.
    if (n.empty() || std::find(out.begin(), out.end(), n) != out.end()) continue;
    out.push_back(std::move(n));
  }
  return out;
}

bool isPrivateAddress(std::string_view ip) {
  auto a = parseAddress(ip);
  // Text that is not an address yields false, the same answer as a public address.
  return a && isPrivate(*a);
}

base::Status navigationPolicy::Validate(std::string_view raw) const {
  std::string url(base::TrimSpace(raw));
  if (url.empty()) return base::Ok();
  auto parsed = net::ParseURIReference(url);
  if (!parsed) return base::Err("invalid browser url {}: {}", base::Quote(url), parsed.error().message());
  net::URIReference u = std::move(*parsed);
  if (!u.has_scheme && !u.has_authority && firstSegmentIsHost(url)) {
    // The http form of a scheme-less host reference.
    auto reparsed = net::ParseURIReference("http://" + url);
    if (!reparsed) return base::Err("invalid browser url {}: {}", base::Quote(url), reparsed.error().message());
    u = std::move(*reparsed);
  }
  std::string scheme = base::ToLowerASCII(u.scheme);
  if (scheme == "file") {
    if (AllowFileURLs) return base::Ok();
    return base::Err("browser file URLs are blocked: {}", url);
  }
  if (scheme == "about") return base::Ok();
  if (!scheme.empty() && scheme != "http" && scheme != "https") {
    return base::Err("browser url scheme {} is not allowed", base::Quote(scheme));
  }
  std::string host = normalizeHost(u.host_address);
  if (host.empty()) return base::Ok();
  if ((host == "localhost" || base::HasSuffix(host, ".localhost")) && !AllowLoopback) {
    return base::Err("browser loopback host is blocked: {}", host);
  }
  auto literal = parseAddress(host);
  if (literal) {
    if (auto st = judgeAddress(*this, *literal, host); !st) return st;
  }
  if (matchesDomain(host, BlockedDomains)) return base::Err("browser domain is blocked: {}", host);
  if (!AllowedDomains.empty() && !matchesDomain(host, AllowedDomains)) {
    return base::Err("browser domain is not allowed: {}", host);
  }
  // A name is judged by what it points at, after the domain lists, so a
  // refused domain is never looked up.
  if (literal || (AllowLoopback && AllowPrivateNet)) return base::Ok();
  if (!Lookups) return base::Err("browser url host {} cannot be resolved: the policy has no lookup owner", host);
  auto addrs = resolveBounded(*Lookups, Resolve, host, ResolveTimeout);
  if (!addrs) return base::WrapErr(addrs.error(), "browser url host {} cannot be resolved: {}", host);
  // An empty answer must fail here, or the loop below would judge nothing and let the name
  // through.
  if (addrs->empty()) return base::Err("browser url host {} cannot be resolved: no addresses", host);
  for (const auto& ip : *addrs) {
    auto a = parseAddress(ip);
    if (!a) return base::Err("browser url host {} resolves to an unreadable address {}", host, base::Quote(ip));
    if (auto st = judgeAddress(*this, *a, host); !st) return st;
  }
  return base::Ok();
}

}  // namespace brindell::service::work::browser

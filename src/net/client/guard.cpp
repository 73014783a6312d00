/*
 * Decides whether a URL or address may be contacted and carries out HTTP exchanges under those
 * decisions. GuardedSend repeats one cycle for each hop: parse the URL, check scheme and caller
 * policy, obtain addresses, check them, then send through a connection limited to that address
 * list. A redirect feeds its Location back into the cycle, with the previous hop's URL as the base
 * for relative targets. GuardedFetch wraps this in a timeout and reads the whole body.
 * HTTPSOrLoopbackURL stands apart: it judges the text alone, without resolving a name.
 */
#include "net/client/guard.h"

#include "base/text/text.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <optional>

namespace brindell::net {

using base::Error;
using base::Result;

namespace {

// Attaches the refusal code, so callers can tell a refusal by these rules from a lookup, transport
// or check_url error, which GuardedSend passes on unchanged.
Error Refused(std::string msg) { return Error(std::move(msg), std::string(kFetchRefusedCode)); }

bool PublicV4(const std::uint8_t a[4]) {
  std::uint32_t ip = (std::uint32_t(a[0]) << 24) | (std::uint32_t(a[1]) << 16) | (std::uint32_t(a[2]) << 8) | a[3];
  struct Net {
    std::uint32_t base;
    int bits;
  };
  static const Net kBlocked[] = {
      {0x00000000, 8},   // "this" network
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // carrier-grade NAT
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // IETF protocol assignments
      {0xC0000200, 24},  // documentation
      {0xC0586300, 24},  // 6to4 relay anycast
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xC6336400, 24},  // documentation
      {0xCB007100, 24},  // documentation
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, broadcast
  };
  for (const Net& n : kBlocked) {
    // A zero-length prefix needs its own case because shifting a 32-bit value by 32 is undefined.
    std::uint32_t mask = n.bits == 0 ? 0 : ~std::uint32_t(0) << (32 - n.bits);
    if ((ip & mask) == n.base) return false;
  }
  return true;
}

// Splits a URL into scheme, host and port with curl's parser.
struct UrlParts {
  std::string scheme, host, port, full;
};

Result<UrlParts> ParseURL(const std::string& url, const std::string& base_url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  // The base has to be set first: curl then resolves a relative url against it, so "z" on a base
  // path of "/x/y" becomes "/x/z". An absolute url replaces the base.
  if (!base_url.empty()) curl_url_set(h.get(), CURLUPART_URL, base_url.c_str(), 0);
  if (curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return tl::unexpected(Refused(fmt::format("invalid URL {}", base::Quote(url))));
  }
  UrlParts out;
  // A part that curl cannot supply leaves its field empty. The returned string belongs to the
  // caller and is released with curl_free once copied.
  auto get = [&](CURLUPart part, std::string* dst, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(h.get(), part, &v, flags) == CURLUE_OK && v) {
      *dst = v;
      curl_free(v);
    }
  };
  get(CURLUPART_SCHEME, &out.scheme, 0);
  get(CURLUPART_HOST, &out.host, 0);
  get(CURLUPART_PORT, &out.port, CURLU_DEFAULT_PORT);
  get(CURLUPART_URL, &out.full, 0);
  // GuardedSend compares schemes exactly, so they are kept in lower case.
  out.scheme = base::ToLowerASCII(out.scheme);
  return out;
}

}  // namespace

bool IsPublicAddress(std::string_view ip_text) {
  std::string ip(ip_text);
  // Accepts the bracketed form that IPv6 hosts have in URLs, since inet_pton takes only the bare
  // address.
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  std::uint8_t v4[4];
  if (::inet_pton(AF_INET, ip.c_str(), v4) == 1) return PublicV4(v4);
  std::uint8_t v6[16];
  // Text that is neither IPv4 nor IPv6, a host name included, counts as not public.
  if (::inet_pton(AF_INET6, ip.c_str(), v6) != 1) return false;
  static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kMapped, 12) == 0) return PublicV4(v6 + 12);
  bool zero_prefix = std::all_of(v6, v6 + 12, [](std::uint8_t b) { return b == 0; });
  if (zero_prefix) return false;                            // ::, ::1 and IPv4-compatible forms
  if ((v6[0] & 0xfe) == 0xfc) return false;                  // unique local fc00::/7
  // The mask keeps the top two bits of the second byte, so fe80 through febf match.
  if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return false; // link-local fe80::/10
  if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0xc0) return false; // site-local fec0::/10
  if (v6[0] == 0xff) return false;                           // multicast
  if (v6[0] == 0x20 && v6[1] == 0x01 && v6[2] == 0x0d && v6[3] == 0xb8) return false;  // documentation
  if (v6[0] == 0x00 && v6[1] == 0x64 && v6[2] == 0xff && v6[3] == 0x9b) return false;  // NAT64 can reach anything
  if (v6[0] == 0x20 && v6[1] == 0x02) return false;          // 6to4 embeds an IPv4 address
  if (v6[0] == 0x20 && v6[1] == 0x01 && v6[2] == 0 && v6[3] == 0) return false;  // Teredo
  return true;
}

bool HTTPSOrLoopbackURL(std::string_view url) {
  if (base::HasPrefix(base::ToLowerASCII(url.substr(0, 8)), "https://")) return true;
  if (!base::HasPrefix(base::ToLowerASCII(url.substr(0, 7)), "http://")) return false;
  for (unsigned char c : url) {
    if (c <= ' ' || c == '\\' || c >= 0x7f) return false;
  }
  std::string_view rest = url.substr(7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Whatever precedes the last "@" is user information, not the host: "localhost@other" must be
  // judged as "other".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host;
  if (base::HasPrefix(authority, "[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(1, close - 1));
    in6_addr a6{};
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  host = std::string(authority.substr(0, authority.find(':')));
  if (base::EqualFoldASCII(host, "localhost")) return true;
  in_addr a4{};
  // Names other than localhost are not looked up; they fail here, as do short numeric forms such
  // as "127.1".
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing one socket type keeps getaddrinfo from listing an address once per type. Repeats that
  // remain are dropped below, with the resolver's order kept.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Err("lookup {}: {}", host, ::gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ai->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (ai->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return base::Err("lookup {}: no addresses", host);
  return out;
}

Result<std::unique_ptr<ClientResponse>> GuardedSend(const base::Context& ctx, Client& client, ClientRequest req,
                                                    const GuardOptions& options) {
  std::string url = req.url;
  std::string base_url;
  std::optional<UrlParts> previous;
  for (int hop = 0;; ++hop) {
    auto parts = ParseURL(url, base_url);
    if (!parts) return tl::unexpected(parts.error());
    // Credentials meant for one site do not travel with a redirect to
    // another (scheme, host or port), as a browser would not send them.
    bool same_origin = previous && previous->scheme == parts->scheme && previous->port == parts->port &&
                       base::EqualFoldASCII(previous->host, parts->host);
    // The fields are deleted from req itself, so they stay gone even if a later redirect leads
    // back to the first origin.
    if (previous && !same_origin) {
      req.header.Del("Authorization");
      req.header.Del("Proxy-Authorization");
      req.header.Del("Cookie");
    }
    previous = *parts;
    if (parts->scheme != "http" && parts->scheme != "https") {
      return tl::unexpected(Refused(fmt::format("refusing to fetch {}: only http and https are allowed", base::Quote(url))));
    }
    if (options.check_url) {
      if (auto st = options.check_url(parts->full, hop); !st) return tl::unexpected(st.error());
    }
    std::string host = parts->host;
    std::string bare = host;
    if (bare.size() >= 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    std::vector<std::string> addrs;
    std::uint8_t tmp[16];
    // A literal address skips the resolver but still goes through allow_address.
    if (::inet_pton(AF_INET, bare.c_str(), tmp) == 1 || ::inet_pton(AF_INET6, bare.c_str(), tmp) == 1) {
      addrs.push_back(bare);
    } else {
      auto r = options.resolve(bare);
      if (!r) return tl::unexpected(r.error());
      addrs = std::move(*r);
    }
    // One refused address refuses the whole host, even if its others are acceptable, because the
    // connection could use any in the list.
    for (const std::string& a : addrs) {
      if (!options.allow_address(a)) {
        return tl::unexpected(Refused(
            fmt::format("refusing to fetch {}: {} resolves to non-public address {}", base::Quote(parts->full), bare, a)));
      }
    }
    Client::ConnectGuard guard;
    std::string pinned;
    for (const std::string& a : addrs) {
      if (!pinned.empty()) pinned += ',';
      pinned += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    guard.resolve.push_back(fmt::format("{}:{}:{}", bare, parts->port, pinned));
    // Holds its own copy of the list and compares text, so an address must be spelled as it was
    // when checked.
    guard.allow = [addrs](std::string_view ip) { return std::find(addrs.begin(), addrs.end(), ip) != addrs.end(); };

    ClientRequest hop_req = req;
    hop_req.url = parts->full;
    auto resp = client.SendGuarded(ctx, hop_req, guard);
    if (!resp) return tl::unexpected(resp.error());
    int status = (*resp)->status;
    std::string location = (*resp)->header.Get("Location");
    // A 304 or a redirect status without Location is a final answer and goes to the caller.
    if (status >= 300 && status < 400 && status != 304 && !location.empty()) {
      // With max_redirects at 5, hops 0 to 5 are sent, and a redirect answering hop 5 is refused.
      if (hop >= options.max_redirects) {
        return tl::unexpected(Refused(fmt::format("refusing to fetch {}: stopped after {} redirects",
                                                  base::Quote(req.url), options.max_redirects)));
      }
      // These statuses continue without a body, and any method but HEAD becomes GET. Other
      // redirects, such as 307 and 308, repeat the method and body.
      if (status == 301 || status == 302 || status == 303) {
        if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
        req.body.clear();
        req.body_reader = nullptr;
        req.header.Del("Content-Type");
        req.header.Del("Content-Length");
      }
      base_url = parts->full;
      url = location;
      continue;
    }
    (*resp)->url = parts->full;
    return std::move(*resp);
  }
}

Result<FullResponse> GuardedFetch(const base::Context& parent, Client& client, ClientRequest req,
                                  const GuardOptions& options) {
  // One deadline covers every hop and the body read, so redirects do not extend it.
  auto [ctx, cancel] = base::WithTimeout(parent, options.timeout);
  auto resp = GuardedSend(ctx, client, std::move(req), options);
  if (!resp) {
    cancel();
    return tl::unexpected(resp.error());
  }
  FullResponse out;
  out.status = (*resp)->status;
  out.header = (*resp)->header;
  out.url = (*resp)->url;
  // The body is read before cancel, since the exchange still runs under ctx until then.
  auto body = (*resp)->ReadAll(options.max_bytes);
  cancel();
  if (!body) return tl::unexpected(body.error());
  out.body = std::move(*body);
  return out;
}

}  // namespace brindell::net

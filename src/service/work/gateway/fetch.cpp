/*
 * Downloads a content part and holds its address to a policy at each step. The text rules (scheme,
 * host, patterns, literal addresses) live in partURLPolicy::Validate, which runs before the fetch
 * and again as the guard's per-URL check, so redirects go through it too. Names are resolved by
 * the guard during a fetch, or by Validate itself when validatingFetcher hands the work to another
 * downloader. The guard's callbacks record what they refused in a fetchTrace, and Fetch uses it to
 * choose the error text. The parsing helpers at the top give all these checks the same view of a
 * URL.
 */
#include "service/work/gateway/fetch.h"

#include <arpa/inet.h>

#include <optional>

#include "base/text/text.h"
#include "net/client/url.h"
#include "net/http/http.h"
#include "net/http/multipart.h"

namespace brindell::service::work::gateway {

namespace {

struct partURL {
  std::string scheme;  // lower case
  std::string host;    // without brackets and port
  std::string path;    // "/" at least
};

// Brings a URL to the one form the checks compare: lower-case scheme, trimmed host and a path that
// begins with a slash. The host keeps its case, so later comparisons must fold it.
base::Result<partURL> parsePartURL(const std::string& url) {
  auto parts = net::ParseClientURL(url);
  if (!parts) return tl::unexpected(parts.error());
  partURL out{.scheme = std::move(parts->scheme), .host = std::move(parts->host), .path = std::move(parts->path)};
  out.scheme = base::ToLowerASCII(base::TrimSpace(out.scheme));
  out.host = base::TrimmedCopy(out.host);
  // inet_pton does not accept brackets, so "[::1]" must become "::1" or it would be taken for a
  // name.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.path.empty()) out.path = "/";
  if (out.path.front() != '/') out.path.insert(0, "/");
  return out;
}

bool isIPLiteral(const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms; the parsed bytes themselves
  // are not used.
  std::uint8_t buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A pattern covers the host itself and its subdomains. The added dot keeps the match on a label
// boundary: "docs.example" takes "a.docs.example" but not "xdocs.example".
bool matchHost(std::string_view pattern, std::string_view host) {
  std::string p = base::ToLowerASCII(base::TrimSpace(pattern));
  std::string h = base::ToLowerASCII(base::TrimSpace(host));
  if (p.empty() || h.empty()) return false;
  return h == p || base::HasSuffix(h, "." + p);
}

// A pattern is a host with an optional path and no scheme, since its first slash starts the path.
// A pattern without a path allows every path on the host.
bool matchPattern(std::string_view pattern, const partURL& u) {
  pattern = base::TrimSpace(pattern);
  std::string_view host = pattern;
  std::string_view path;
  if (auto slash = pattern.find('/'); slash != std::string_view::npos) {
    host = pattern.substr(0, slash);
    path = pattern.substr(slash);
  }
  // The port is dropped from the pattern and the URL's port is never compared, so a match holds
  // for any port. A closing bracket marks an IPv6 literal, whose colons are not a port separator.
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(']') == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!matchHost(host, u.host)) return false;
  if (path.empty()) return true;
  if (!base::HasPrefix(u.path, path)) return false;
  // The prefix must end at a path element: "/docs" takes "/docs" and "/docs/x" but not "/docsx". A
  // pattern path ending in a slash already ends at one. The index is in range because the
  // equal-length case is tested first.
  return u.path.size() == path.size() || path.back() == '/' || u.path[path.size()] == '/';
}

base::Result<std::vector<std::string>> resolveHost(const net::Resolver& resolver, const std::string& host) {
  auto addrs = resolver ? resolver(host) : net::SystemResolve(host);
  if (!addrs) return base::WrapErr(addrs.error(), "resolve host: {}");
  // An empty answer has to be an error, because Validate's loop over no addresses would otherwise
  // find nothing to refuse and accept the host.
  if (addrs->empty()) return base::Err("resolve host: no addresses");
  return addrs;
}

// What one guarded download saw, to tell the policy's refusals of the
// address asked for from the failures of the fetch itself.
struct fetchTrace {
  // Hop 0 is the address the caller gave; redirects count from 1.
  int hop = 0;
  bool ownError = false;  // the error came from our URL check or resolver
  bool addressRefused = false;
};

}  // namespace

bool matchesAnyPattern(const std::string& url, const std::vector<std::string>& patterns) {
  auto u = parsePartURL(url);
  // A URL that does not parse matches nothing.
  if (!u) return false;
  for (const auto& p : patterns) {
    if (!base::IsBlank(p) && matchPattern(p, *u)) return true;
  }
  return false;
}

base::Status partURLPolicy::Validate(const std::string& url, bool resolveNames) const {
  auto u = parsePartURL(url);
  if (!u) return tl::unexpected(u.error());
  if (u->scheme != "http" && u->scheme != "https") return base::Err("unsupported url scheme");
  if (u->host.empty()) return base::Err("missing url host");
  // An empty list means no restriction, but a list holding only blank patterns refuses every URL.
  if (!allowedPatterns.empty()) {
    bool any = false;
    for (const auto& p : allowedPatterns) any = any || (!base::IsBlank(p) && matchPattern(p, *u));
    if (!any) return base::Err("url does not match any allowed pattern");
  }
  // This comes after the scheme and pattern checks, so allowing private addresses does not lift
  // those.
  if (allowPrivate) return base::Ok();
  // The name is refused by its text, so the answer is the same when names are not resolved.
  if (base::EqualFoldASCII(u->host, "localhost")) return base::Err("url host resolves to private address");
  if (isIPLiteral(u->host)) {
    if (!publicAddress(u->host)) return base::Err("url host resolves to private address: {}", u->host);
    return base::Ok();
  }
  // Here a name passes unresolved, so a caller giving false must check the addresses itself, as
  // Fetch does through the guard.
  if (!resolveNames) return base::Ok();
  auto addrs = resolveHost(resolver, u->host);
  if (!addrs) return tl::unexpected(addrs.error());
  for (const auto& a : *addrs) {
    // One private address among several is enough to refuse the host, as the connection could go
    // to any of them.
    if (!publicAddress(a)) return base::Err("url host resolves to private address: {}", u->host);
  }
  return base::Ok();
}

base::Result<fetched> urlPartFetcher::Fetch(const base::Context& ctx, const std::string& url, std::int64_t maxBytes) {
  auto u = parsePartURL(url);
  if (!u) return tl::unexpected(u.error());
  // Refusals found in the URL's text are returned here without the "fetch: " prefix and before any
  // lookup or request.
  if (auto st = policy_.Validate(url, false); !st) return tl::unexpected(st.error());
  if (maxBytes <= 0) return base::Err("invalid max bytes");

  // The guard resolves each host once and connects only to the addresses
  // it checked; the policy's URL rules and the redirect limit ride along
  // as its per-URL check, so redirects meet them too.
  fetchTrace trace;
  net::GuardOptions opts;
  const net::Resolver resolver = policy_.resolver;
  // The callbacks hold a reference to trace, so opts must not be used after this call returns.
  opts.resolve = [&trace, resolver](const std::string& host) -> base::Result<std::vector<std::string>> {
    auto addrs = resolveHost(resolver, host);
    if (!addrs) trace.ownError = true;
    return addrs;
  };
  const auto publicAddress = policy_.publicAddress;
  const bool allowPrivate = policy_.allowPrivate;
  opts.allow_address = [&trace, publicAddress, allowPrivate](std::string_view ip) {
    if (allowPrivate || publicAddress(ip)) return true;
    trace.addressRefused = true;
    return false;
  };
  // With a limit of 5 the guard is given 6, so the sixth redirect still reaches check_url and is
  // refused there as hop 6.
  opts.max_redirects = maxRedirects_ + 1;  // the check below refuses first, with its own text
  opts.check_url = [this, &trace](const std::string& next, int hop) -> base::Status {
    // The hop is stored before the checks, so a refusal further down is known to belong to a
    // redirect and not to the first address.
    trace.hop = hop;
    base::Status st = hop > maxRedirects_ ? base::Err("too many redirects") : policy_.Validate(next, false);
    if (!st) trace.ownError = true;
    return st;
  };

  // The deadline covers reading the body as well as the request, so on success cancel waits until
  // ReadAll has finished.
  auto [fetchCtx, cancel] = base::WithTimeout(ctx, timeout_);
  net::ClientRequest req;
  req.url = url;
  req.header.Set("User-Agent", std::string(kFetchUserAgent));
  auto resp = net::GuardedSend(fetchCtx, client_ != nullptr ? *client_ : net::DefaultClient(), std::move(req), opts);
  if (!resp) {
    cancel();
    // An error of our own about the first address is returned as it is, like the early checks
    // above. The same error on a redirect falls through and gets the "fetch: " prefix.
    if (trace.hop == 0 && trace.ownError) return tl::unexpected(resp.error());
    // The guard's error is replaced with Validate's wording, which names the host asked for rather
    // than the address it led to.
    if (trace.hop == 0 && trace.addressRefused) return base::Err("url host resolves to private address: {}", u->host);
    return base::WrapErr(resp.error(), "fetch: {}");
  }
  const int status = (*resp)->status;
  if (status < 200 || status > 299) {
    cancel();
    return base::Err("unexpected status: {}", status);
  }
  // A body of exactly maxBytes is accepted and one byte more fails. The cast keeps the value
  // because zero and negative limits were refused above.
  auto body = (*resp)->ReadAll(static_cast<std::uint64_t>(maxBytes));
  cancel();
  if (!body) {
    if (base::Is(body.error(), net::kBodyTooLargeCode)) return base::Err("content part too large");
    return base::WrapErr(body.error(), "read body: {}");
  }
  fetched out;
  out.Data = std::move(*body);
  std::string type = (*resp)->header.Get("Content-Type");
  // Without a semicolon find returns npos and the whole header value is kept.
  out.ContentType = base::TrimmedCopy(std::string_view(type).substr(0, type.find(';')));
  // The response's own URL is preferred, so after a redirect the fallback name can come from where
  // the body was found.
  out.Filename = filenameFromHeaders((*resp)->header.Get("Content-Disposition"), (*resp)->url.empty() ? url : (*resp)->url);
  return out;
}

base::Result<fetched> validatingFetcher::Fetch(const base::Context& ctx, const std::string& url, std::int64_t maxBytes) {
  if (!next_) return base::Err("missing fetcher");
  // Names are resolved here, unlike in urlPartFetcher, because no guard of ours stands behind the
  // next downloader.
  if (auto st = policy_.Validate(url, true); !st) return tl::unexpected(st.error());
  return next_->Fetch(ctx, url, maxBytes);
}

std::string filenameFromHeaders(const std::string& contentDisposition, const std::string& url) {
  if (!base::IsBlank(contentDisposition)) {
    // Its parameters follow the media-type grammar; only the leading
    // disposition type ("attachment", "inline") lacks the slash.
    std::string_view value = contentDisposition;
    std::string_view kind = base::TrimSpace(value.substr(0, value.find(';')));
    std::string_view params = value.find(';') == std::string_view::npos ? "" : value.substr(value.find(';'));
    // The kind is pasted into a media type below, so it must be a plain word. A header that starts
    // straight with filename="a.txt" contains '=' and is passed over in favour of the URL.
    bool token = !kind.empty() && kind.find_first_of(" /\"=,") == std::string_view::npos;
    // "attachment; filename=x" is parsed as "disposition/attachment; filename=x", which leaves
    // quoting to the media-type parser.
    if (auto mt = token ? net::ParseMediaType(fmt::format("disposition/{}{}", kind, params))
                        : base::Result<net::MediaType>(base::Err("bad disposition"))) {
      // A missing or blank filename is not an error; the URL's path is tried next.
      if (auto it = mt->params.find("filename"); it != mt->params.end() && !base::IsBlank(it->second)) {
        return base::TrimmedCopy(it->second);
      }
    }
  }
  auto u = parsePartURL(url);
  if (!u) return "";
  std::string_view path = u->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Nothing is left of a path made only of slashes, so such a URL gives no name.
  if (path.empty()) return "";
  std::string last = base::TrimmedCopy(path.substr(path.rfind('/') + 1));
  if (last == "." || last == "/") return "";
  return last;
}

}  // namespace brindell::service::work::gateway

#include "quarrix/engine/common/common.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "base/error/error.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "net/client/guard.h"
#include "quarrix/search/text.h"
#include "quarrix/search/url.h"

namespace brindell::quarrix::engine::common {

namespace {

net::ClientOptions NoRedirectOptions(net::ClientOptions options) {
  options.max_redirects = 0;
  return options;
}

search::EngineError MakeEngineError(std::string_view kind, std::string message) {
  return search::EngineError{"", std::string(kind), std::move(message)};
}

// True when client's requests go through a proxy, named in its options or
// (when they name none) in the environment.
bool UsesProxy(const net::Client& client) {
  const std::string& proxy = client.options().proxy;
  if (proxy == "none") return false;
  if (!proxy.empty()) return true;
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// True when a redirect may lead to url through a proxy: the proxy resolves
// names itself, so only what the address shows can be judged (and loopback
// never goes through the proxy but to this machine).
bool ProxiedRedirectAllowed(const std::string& url) {
  auto parsed = search::ParseURL(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
  std::string host = base::ToLower(parsed->host);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || base::HasSuffix(host, ".localhost")) return false;
  std::uint8_t addr[16];
  if (::inet_pton(AF_INET, host.c_str(), addr) == 1 || ::inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    return net::IsPublicAddress(host);
  }
  return true;
}

// Sends req, following redirects to public addresses only (or to the
// engine's own host, trusted as configured). Without a proxy GuardedSend
// resolves each hop, checks it and pins the connection to what it checked.
base::Result<std::unique_ptr<net::ClientResponse>> SendChecked(const base::Context& ctx, net::Client& client,
                                                               net::ClientRequest req) {
  const int max_redirects = client.options().max_redirects;
  if (UsesProxy(client)) {
    net::Client single(NoRedirectOptions(client.options()));
    for (int hop = 0;; ++hop) {
      auto resp = single.Send(ctx, req);
      if (!resp) return resp;
      const int status = (*resp)->status;
      const std::string location = (*resp)->header.Get("Location");
      if (status < 300 || status >= 400 || status == 304 || location.empty()) return resp;
      if (hop >= max_redirects) return base::Err("stopped after {} redirects", max_redirects);
      std::string next = search::AbsURL(req.url, location);
      if (!ProxiedRedirectAllowed(next)) return base::Err("refusing a redirect to {}", base::Quote(next));
      req.url = std::move(next);
    }
  }
  auto origin = search::ParseURL(req.url);
  if (!origin) return tl::unexpected(origin.error());
  struct HopState {
    std::string origin_host;
    bool trusted = true;
  };
  auto state = std::make_shared<HopState>();
  state->origin_host = origin->host;
  net::GuardOptions guard;
  guard.max_redirects = max_redirects;
  guard.check_url = [state](const std::string& url, int hop) -> base::Status {
    auto parsed = search::ParseURL(url);
    state->trusted = hop == 0 || (parsed && base::EqualFoldASCII(parsed->host, state->origin_host));
    return {};
  };
  guard.allow_address = [state](std::string_view ip) { return state->trusted || net::IsPublicAddress(ip); };
  return net::GuardedSend(ctx, client, std::move(req), guard);
}

}  // namespace

tl::expected<std::string, search::EngineError> Get(const base::Context& ctx, net::Client& client,
                                                   const std::string& url, std::string_view referer) {
  net::ClientRequest req;
  req.method = "GET";
  req.url = url;
  // The request cannot be built from an address that does not parse.
  if (auto parsed = search::ParseURL(url); !parsed) {
    return tl::unexpected(MakeEngineError(search::kUnexpectedError, parsed.error().message()));
  }
  std::string ua = search::UserAgentFromContext(ctx);
  req.header.Set("User-Agent", ua.empty() ? kDefaultUserAgent : std::string_view(ua));
  req.header.Set("Accept-Language", kAcceptLanguage);
  if (!referer.empty()) req.header.Set("Referer", referer);

  auto sent = SendChecked(ctx, client, std::move(req));
  if (!sent) return tl::unexpected(MakeEngineError(search::kRequestError, sent.error().message()));
  // The response closes its exchange when it goes out of scope, on every path.
  std::unique_ptr<net::ClientResponse> resp = std::move(*sent);
  if (!net::Is2xx(resp->status)) {
    std::string_view reason = net::StatusText(resp->status);
    std::string line = reason.empty() ? std::to_string(resp->status) : fmt::format("{} {}", resp->status, reason);
    return tl::unexpected(MakeEngineError(search::kRequestError, std::move(line)));
  }
  auto body = resp->ReadAll(kMaxBodyBytes);
  if (!body) {
    if (base::Is(body.error(), net::kBodyTooLargeCode)) {
      return tl::unexpected(MakeEngineError(search::kRequestError, std::string(kBodyTooLargeMessage)));
    }
    return tl::unexpected(MakeEngineError(search::kRequestError, body.error().message()));
  }
  return std::move(*body);
}

search::EngineError WithEngine(search::EngineError err, std::string_view name) {
  err.Engine = std::string(name);
  return err;
}

tl::expected<std::shared_ptr<html::Document>, search::EngineError> ParsePage(const base::Context& ctx,
                                                                           std::string_view body) {
  auto doc = html::Parse(ctx, body);
  if (!doc) return tl::unexpected(MakeEngineError(search::kUnexpectedError, doc.error().message()));
  return *doc;
}

const html::Selector& Sel(std::string_view text) {
  static std::mutex mu;  // guards compiled
  static std::map<std::string, html::Selector, std::less<>> compiled;
  std::lock_guard lock(mu);
  auto it = compiled.find(text);
  if (it == compiled.end()) {
    auto sel = html::Selector::Compile(text);
    // The engines' selectors are constants of their code: a bad one is a
    // programming error that the engine tests catch.
    if (!sel) {
      fmt::print(stderr, "quarrix: {}\n", sel.error().message());
      std::abort();
    }
    it = compiled.emplace(std::string(text), std::move(*sel)).first;
  }
  return it->second;
}

bool HasMatch(const html::Document& doc, std::string_view selector) {
  return static_cast<bool>(doc.Root().First(Sel(selector)));
}

std::string PageText(const html::Document& doc) { return search::Text(doc.Root()); }

search::EngineOutcome ParseBlocks(const html::Document& doc, std::string_view engine, const BlockRules& rules) {
  std::vector<search::Result> out;
  const html::Selector& title_sel = Sel(rules.title_selector);
  for (const html::Node& block : doc.Root().Select(Sel(rules.result_selector))) {
    if (rules.skip_block && rules.skip_block(block)) continue;
    html::Node link = block.First(title_sel);
    if (!link) continue;
    std::optional<std::string> href = link.Attr("href");
    if (!href) continue;
    std::string title = search::Text(link);
    if (title.empty()) continue;
    if (rules.skip_link && rules.skip_link(*href)) continue;
    std::string desc;
    if (rules.description) {
      desc = rules.description(block);
    } else if (html::Node d = block.First(Sel(rules.desc_selector))) {
      desc = search::Text(d);
    }
    out.push_back(search::Result{std::move(title), rules.url(*href), std::move(desc), {std::string(engine)}});
  }
  if (out.empty()) {
    return tl::unexpected(search::EngineError{std::string(engine), std::string(search::kUnexpectedError),
                                              "selector matched zero results"});
  }
  return out;
}

}  // namespace brindell::quarrix::engine::common

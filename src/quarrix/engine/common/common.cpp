#include "quarrix/engine/common/common.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/error.h"
#include "net/client.h"
#include "quarrix/search/text.h"
#include "quarrix/search/url.h"

namespace brindell::quarrix::engine::common {

namespace {

search::EngineError MakeEngineError(std::string_view kind, std::string message) {
  return search::EngineError{"", std::string(kind), std::move(message)};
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

  auto sent = client.Send(ctx, req);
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

tl::expected<std::shared_ptr<html::Document>, search::EngineError> ParsePage(std::string_view body) {
  auto doc = html::Parse(body);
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

// What every meta-search engine shares: fetching one results page with the
// browser-like headers the sites expect, naming errors after the engine,
// and reading result blocks out of a parsed page with selectors.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/context.h"
#include "quarrix/html/document.h"
#include "quarrix/html/selector.h"
#include "quarrix/search/search.h"

namespace brindell::net {
class Client;
}

namespace brindell::quarrix::engine::common {

inline constexpr std::string_view kDefaultUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/125.0 Safari/537.36";
inline constexpr std::string_view kAcceptLanguage = "zh-CN,zh;q=0.9,en;q=0.8";
// A results page is a few hundred kilobytes; a body past this is refused
// as a request error before it is read whole.
inline constexpr std::size_t kMaxBodyBytes = 8u << 20;

// The error text of a body past kMaxBodyBytes.
inline constexpr std::string_view kBodyTooLargeMessage = "response body exceeds 8 MiB";

// GETs url with client and returns the whole body, or an EngineError whose
// Engine is still empty. referer is sent when not empty. The engine's own
// host is trusted as configured (a local instance may be private); a
// redirect to another host is followed only to public addresses, checked
// before it is connected to. Through an explicit proxy, which resolves
// names itself, redirects are not followed.
tl::expected<std::string, search::EngineError> Get(const base::Context& ctx, net::Client& client,
                                                   const std::string& url, std::string_view referer);

// err with its Engine set to name.
search::EngineError WithEngine(search::EngineError err, std::string_view name);

// The selectors and rules of one results page.
struct BlockRules {
  std::string_view result_selector;
  std::string_view title_selector;
  std::string_view desc_selector;
  // The hit's address from the title link's href.
  std::function<std::string(const std::string& link)> url;
  // Optional: true to drop a block (before its link is looked at).
  std::function<bool(const html::Node& block)> skip_block;
  // Optional: true to drop a block by its link.
  std::function<bool(const std::string& link)> skip_link;
  // Optional: the description of a block, instead of desc_selector.
  std::function<std::string(const html::Node& block)> description;
};

// Parses body as an HTML document, stopping when ctx ends; a parse failure
// is an UnexpectedError.
tl::expected<std::shared_ptr<html::Document>, search::EngineError> ParsePage(const base::Context& ctx,
                                                                           std::string_view body);
// A selector the engine's own code spells; compiled once per process.
const html::Selector& Sel(std::string_view text);
// True when selector matches an element of the page.
bool HasMatch(const html::Document& doc, std::string_view selector);
// The page's collapsed text.
std::string PageText(const html::Document& doc);
// The hits of the page's result blocks, named after engine; an
// UnexpectedError "selector matched zero results" when no block gives one.
search::EngineOutcome ParseBlocks(const html::Document& doc, std::string_view engine, const BlockRules& rules);

}  // namespace brindell::quarrix::engine::common

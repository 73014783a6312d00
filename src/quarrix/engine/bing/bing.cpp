/*
 * Fetches one Bing results page and reads its hits: Search builds the address, gets the page and
 * hands the body to Parse, which can also be called on its own. Failures on either step carry the
 * engine's name.
 */
#include "quarrix/engine/bing/bing.h"

#include <fmt/format.h>

#include "base/text/text.h"
#include "quarrix/engine/common/common.h"
#include "quarrix/search/text.h"
#include "quarrix/search/url.h"

namespace brindell::quarrix::engine::bing {

Engine::Engine(std::string_view root) : root_(root) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

Engine New(std::string_view root) { return Engine(root); }

search::EngineOutcome Engine::Search(const base::Context& ctx, net::Client& client, const search::Query& q) const {
  // The site root is sent as the referer.
  auto body = common::Get(ctx, client, searchURL(q.Text, q.Page), root_ + "/");
  if (!body) return tl::unexpected(common::WithEngine(body.error(), Name()));
  return Parse(*body, ctx);
}

std::string Engine::searchURL(std::string_view text, int page) const {
  std::string url = fmt::format("{}/search?q={}&mkt=zh-CN&setlang=zh-CN", root_, search::EncodeQuery(text));
  // Results are numbered from 1, ten to a page: page 2 starts at 11 and page 3 at 21. Page 1 goes
  // without the parameter.
  if (page >= 2) url += fmt::format("&first={}", 10 * page - 9);
  return url;
}

search::EngineOutcome Engine::Parse(std::string_view body, const base::Context& ctx) const {
  auto doc = common::ParsePage(ctx, body);
  if (!doc) return tl::unexpected(common::WithEngine(doc.error(), Name()));
  // Must come before ParseBlocks, which would report a page without result blocks as an unexpected
  // error.
  if (common::HasMatch(**doc, ".b_no")) {
    return tl::unexpected(search::EngineError{Name(), std::string(search::kEmptyResultSet), ""});
  }
  common::BlockRules rules;
  rules.result_selector = "li.b_algo";
  rules.title_selector = "h2 a";
  rules.desc_selector = ".b_caption p";
  rules.url = [](const std::string& link) { return link; };
  return common::ParseBlocks(**doc, Name(), rules);
}

}  // namespace brindell::quarrix::engine::bing

/*
 * Fetches an HTML results page and turns its blocks into hits. Search gets the body and passes it
 * to Parse, which rules out verification pages first and no-result pages second. Only then does
 * the shared block parser run, driven by the selectors and the link rule set here.
 */
#include "quarrix/engine/so360/so360.h"

#include <fmt/format.h>

#include "base/text/text.h"
#include "quarrix/engine/common/common.h"
#include "quarrix/search/text.h"
#include "quarrix/search/url.h"

namespace brindell::quarrix::engine::so360 {

// Trailing slashes go, since each use of the root adds its own "/".
Engine::Engine(std::string_view root) : root_(root) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

Engine New(std::string_view root) { return Engine(root); }

search::EngineOutcome Engine::Search(const base::Context& ctx, net::Client& client, const search::Query& q) const {
  auto body = common::Get(ctx, client, searchURL(q.Text, q.Page), root_ + "/");
  if (!body) return tl::unexpected(common::WithEngine(body.error(), Name()));
  return Parse(*body, ctx);
}

std::string Engine::searchURL(std::string_view text, int page) const {
  return fmt::format("{}/s?q={}&pn={}", root_, search::EncodeQuery(text), page);
}

search::EngineOutcome Engine::Parse(std::string_view body, const base::Context& ctx) const {
  auto doc = common::ParsePage(ctx, body);
  if (!doc) return tl::unexpected(common::WithEngine(doc.error(), Name()));
  // The verification page can carry result blocks too; they are not to be trusted.
  if (base::Contains(common::PageText(**doc), "请输入验证码")) {
    // Returned as a request error, so callers can tell a blocked request from a search that found
    // nothing.
    return tl::unexpected(
        search::EngineError{Name(), std::string(search::kRequestError), "captcha or security verification page"});
  }
  if (common::HasMatch(**doc, ".res-none, #no-result")) {
    return tl::unexpected(search::EngineError{Name(), std::string(search::kEmptyResultSet), ""});
  }
  common::BlockRules rules;
  rules.result_selector = "li.res-list, .result";
  rules.title_selector = "h3 a, .res-title a, .js-title a";
  rules.desc_selector = ".res-desc, .content, .summary";
  rules.url = [this](const std::string& link) { return search::AbsURL(root_, link); };
  return common::ParseBlocks(**doc, Name(), rules);
}

}  // namespace brindell::quarrix::engine::so360

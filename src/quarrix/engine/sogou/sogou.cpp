/*
 * Fetches an HTML results page and reads its blocks through the shared block parser. Search passes
 * the body to Parse, which returns early on a no-result marker and otherwise hands over selectors
 * plus three callbacks. Two of them reject blocks and links that are not hits, and the third makes
 * links absolute.
 */
#include "quarrix/engine/sogou/sogou.h"

#include <fmt/format.h>

#include "base/text/text.h"
#include "quarrix/engine/common/common.h"
#include "quarrix/search/text.h"
#include "quarrix/search/url.h"

namespace brindell::quarrix::engine::sogou {

Engine::Engine(std::string_view root) : root_(root) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

Engine New(std::string_view root) { return Engine(root); }

search::EngineOutcome Engine::Search(const base::Context& ctx, net::Client& client, const search::Query& q) const {
  auto body = common::Get(ctx, client, searchURL(q.Text, q.Page), root_ + "/");
  if (!body) return tl::unexpected(common::WithEngine(body.error(), Name()));
  return Parse(*body, ctx);
}

namespace {

// Written in lower case because they are compared with lowercased attributes. They match as
// substrings, so "hintbox" also catches a longer name that contains it.
constexpr std::string_view kSogouSkippedBlockMarks[] = {"hintbox", "better-hint", "click-better-sugg", "ext_query",
                                                        "video-list"};

// Suggestion boxes, "did you mean" hints and video strips look like result
// blocks but are not hits.
bool skipSogouBlock(const html::Node& block) {
  // The space keeps a mark from forming across the two attributes: class "hint" with id "box" does
  // not read as "hintbox".
  std::string text = base::ToLower(block.Attr("class").value_or("") + " " + block.Attr("id").value_or(""));
  for (auto mark : kSogouSkippedBlockMarks) {
    if (base::Contains(text, mark)) return true;
  }
  return false;
}

}  // namespace

// Links back into the site's own hint and Q&A-card searches are not hits.
bool skipResultLink(std::string_view link) {
  std::string l = base::ToLower(base::TrimSpace(link));
  return l.empty() || base::HasPrefix(l, "?") || base::Contains(l, "s_from=hint") || base::Contains(l, "pc_wendaka");
}

std::string Engine::searchURL(std::string_view text, int page) const {
  return fmt::format("{}/web?query={}&page={}", root_, search::EncodeQuery(text), page);
}

search::EngineOutcome Engine::Parse(std::string_view body, const base::Context& ctx) const {
  auto doc = common::ParsePage(ctx, body);
  if (!doc) return tl::unexpected(common::WithEngine(doc.error(), Name()));
  // Comes before block parsing, so leftover blocks on a no-result page are ignored.
  if (common::HasMatch(**doc, ".noresult_part1_container, .no-result")) {
    return tl::unexpected(search::EngineError{Name(), std::string(search::kEmptyResultSet), ""});
  }
  common::BlockRules rules;
  rules.result_selector = ".vrwrap, .reactResult, .rb, .result";
  rules.title_selector = "h2 a, h3 a, .pt a, .vr-title a, .title a, [id^='sogou_vr_'][id*='_title_']";
  rules.desc_selector =
      ".str_info, .txt-info, .ft, .text-layout, [id^='cacheresult_summary'], .base-ellipsis, .summary, .star-wiki";
  rules.skip_block = skipSogouBlock;
  // skipResultLink takes a string_view, so a small lambda adapts it to a callback that receives a
  // string.
  rules.skip_link = [](const std::string& link) { return skipResultLink(link); };
  // Uses the engine's own root, so an engine built for another host resolves relative links there.
  // The captured this is needed only during the call below.
  rules.url = [this](const std::string& link) { return search::AbsURL(root_, link); };
  return common::ParseBlocks(**doc, Name(), rules);
}

}  // namespace brindell::quarrix::engine::sogou

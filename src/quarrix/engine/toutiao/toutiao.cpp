/*
 * Finds JSON arrays embedded in the raw text of a results page and turns their entries into hits.
 * Search fetches the body and passes it to Parse, which refuses verification pages and then has
 * extractMergeArticleBlocks cut out each array. Every array is decoded by itself, and the articles
 * that have a title and a usable address are collected without repeats. No HTML parser is
 * involved.
 */
#include "quarrix/engine/toutiao/toutiao.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/text/text.h"
#include "quarrix/engine/common/common.h"
#include "quarrix/engine/common/embedded.h"
#include "quarrix/search/text.h"

namespace brindell::quarrix::engine::toutiao {

namespace {

// Matched byte for byte, colon included, so a page with a space before the colon would not match.
constexpr std::string_view kMergeArticleMarker = "\"merge_article\":";

// One entry of a "merge_article" array.
struct toutiaoArticle {
  std::string Title;
  std::string Abstract;
  std::string ArticleURL;
  std::string Source;
  std::string MediaName;
  std::int64_t PublishTime = 0;

  search::Result result() const {
    std::string desc = base::TrimmedCopy(Abstract);
    std::string label = base::TrimmedCopy(!base::IsBlank(Source) ? Source : MediaName);
    // With label "Daily" and text "Rain today" the description is "Daily: Rain today". A label
    // without text is not used, so the description stays empty.
    if (!label.empty() && !desc.empty()) desc = label + ": " + desc;
    return search::Result{base::TrimmedCopy(Title), base::TrimmedCopy(ArticleURL), std::move(desc), {"toutiao"}};
  }
};

// The articles of one array text; none when it does not decode.
std::optional<std::vector<toutiaoArticle>> DecodeToutiaoArticles(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  // A JSON null counts as an array with no entries; other non-array values are a decoding failure.
  if (!parsed || !(parsed->is_array() || parsed->is_null())) return std::nullopt;
  std::vector<toutiaoArticle> out;
  if (parsed->is_null()) return out;
  for (const auto& item : *parsed) {
    toutiaoArticle a;
    common::JSONRecordReader r(item, "merge_article");
    r.Text("title", a.Title);
    r.Text("abstract", a.Abstract);
    r.Text("article_url", a.ArticleURL);
    r.Text("source", a.Source);
    r.Text("media_name", a.MediaName);
    r.Int64("publish_time", a.PublishTime);
    // One article with a field that cannot be read rejects the whole array, including the articles
    // already decoded.
    if (r.error()) return std::nullopt;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

Engine::Engine(std::string_view root) : root_(root) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

Engine New(std::string_view root) { return Engine(root); }

std::vector<std::string_view> extractMergeArticleBlocks(std::string_view page) {
  // The views point into the page's own text, so the page must stay alive and unchanged while they
  // are used.
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    std::size_t at = page.find(kMergeArticleMarker, from);
    if (at == std::string_view::npos) break;
    std::size_t after = at + kMergeArticleMarker.size();
    auto span = common::balancedJSON(page, after, '[', ']');
    // The scan ran to the end of the page without the array closing: every
    // later marker lies inside that unclosed text, and scanning again from
    // each would cost the page's length once per marker.
    if (!span) break;
    out.push_back(span->first);
    // Continues behind the closed array, so a marker nested inside it is not cut out a second
    // time.
    from = span->second;
  }
  return out;
}

search::EngineOutcome Engine::Search(const base::Context& ctx, net::Client& client, const search::Query& q) const {
  auto body = common::Get(ctx, client, searchURL(q.Text, q.Page), root_ + "/");
  if (!body) return tl::unexpected(common::WithEngine(body.error(), Name()));
  return Parse(*body);
}

// The page number has no part in the address: every page of one query gives the same address.
std::string Engine::searchURL(std::string_view text, int /*page*/) const {
  return fmt::format("{}/search?keyword={}", root_, search::EncodeQuery(text));
}

search::EngineOutcome Engine::Parse(std::string_view body) const {
  // Looks at the raw body, scripts and attributes included, before any array is read. A hit whose
  // text contains one of these words therefore turns the whole page into an error.
  if (base::Contains(body, "captcha") || base::Contains(body, "安全验证")) {
    return tl::unexpected(
        search::EngineError{Name(), std::string(search::kRequestError), "captcha or security verification page"});
  }
  std::vector<search::Result> out;
  std::set<std::string> seen;
  for (std::string_view block : extractMergeArticleBlocks(body)) {
    auto articles = DecodeToutiaoArticles(block);
    // An array that does not decode is skipped, and the others still count.
    if (!articles) continue;
    for (const auto& a : *articles) {
      search::Result r = a.result();
      if (r.Title.empty() || r.URL.empty()) continue;
      std::string canonical = search::CanonicalURL(r.URL);
      // An address with no canonical form is dropped here. The set spans all arrays of the page,
      // so an article repeated in a later one is kept only once.
      if (canonical.empty() || !seen.insert(canonical).second) continue;
      out.push_back(std::move(r));
    }
  }
  // Reached both when no array was found and when every article was dropped; the caller gets the
  // same error for both.
  if (out.empty()) {
    return tl::unexpected(
        search::EngineError{Name(), std::string(search::kUnexpectedError), "selector matched zero results"});
  }
  return out;
}

}  // namespace brindell::quarrix::engine::toutiao

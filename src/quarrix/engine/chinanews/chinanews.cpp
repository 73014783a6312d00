#include "quarrix/engine/chinanews/chinanews.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "quarrix/engine/common/common.h"
#include "quarrix/engine/common/embedded.h"
#include "quarrix/search/text.h"

namespace brindell::quarrix::engine::chinanews {

namespace {

// One entry of the page's "docArr" array.
struct chinanewsDocument {
  base::Json Title;  // a text or a list of texts
  std::string URL;
  std::string ContentWithoutTag;
  std::string CreateTime;
  std::string PubTime;

  // The title as text: list elements that are texts joined by blanks.
  std::string titleString() const {
    if (Title.is_string()) return Title.get<std::string>();
    if (!Title.is_array()) return "";
    std::vector<std::string> parts;
    for (const auto& v : Title) {
      if (v.is_string()) parts.push_back(v.get<std::string>());
    }
    return base::Join(parts, " ");
  }

  search::Result result() const {
    std::string desc = search::TextFromHTML(ContentWithoutTag);
    std::string date = !base::IsBlank(PubTime) ? PubTime : (!base::IsBlank(CreateTime) ? CreateTime : "");
    if (!date.empty() && !desc.empty()) desc = date + " " + desc;
    return search::Result{search::TextFromHTML(titleString()), base::TrimmedCopy(URL), std::move(desc),
                          {"chinanews"}};
  }
};

search::EngineError ChinanewsError(std::string_view kind, std::string message) {
  return search::EngineError{"chinanews", std::string(kind), std::move(message)};
}

}  // namespace

Engine::Engine(std::string_view root) : root_(root) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

Engine New(std::string_view root) { return Engine(root); }

std::optional<std::string_view> extractJavaScriptArray(std::string_view page, std::string_view name) {
  std::string marker = fmt::format("var {} = ", name);
  std::size_t at = page.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto span = common::balancedJSON(page, at + marker.size(), '[', ']');
  if (!span) return std::nullopt;
  return span->first;
}

search::EngineOutcome Engine::Search(const base::Context& ctx, net::Client& client, const search::Query& q) const {
  auto body = common::Get(ctx, client, searchURL(q.Text, q.Page), root_ + "/");
  if (!body) return tl::unexpected(common::WithEngine(body.error(), Name()));
  return Parse(*body);
}

std::string Engine::searchURL(std::string_view text, int page) const {
  return fmt::format("{}/search.do?q={}&page={}", root_, search::EncodeQuery(text), page);
}

search::EngineOutcome Engine::Parse(std::string_view body) const {
  auto array = extractJavaScriptArray(body, "docArr");
  if (!array) return tl::unexpected(ChinanewsError(search::kUnexpectedError, "docArr not found"));
  auto parsed = base::ParseJSON(*array);
  if (!parsed) return tl::unexpected(ChinanewsError(search::kUnexpectedError, parsed.error().message()));
  const base::Json& list = *parsed;
  if (!list.is_array() && !list.is_null()) {
    return tl::unexpected(ChinanewsError(search::kUnexpectedError, "docArr: want array, got another value"));
  }
  std::vector<chinanewsDocument> docs;
  if (list.is_array()) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      chinanewsDocument d;
      common::JSONRecordReader r(list[i], fmt::format("docArr[{}]", i));
      r.Any("title", d.Title);
      r.Text("url", d.URL);
      r.Text("content_without_tag", d.ContentWithoutTag);
      r.Text("createtime", d.CreateTime);
      r.Text("pubtime", d.PubTime);
      if (r.error()) return tl::unexpected(ChinanewsError(search::kUnexpectedError, *r.error()));
      docs.push_back(std::move(d));
    }
  }
  std::vector<search::Result> out;
  for (const auto& d : docs) {
    search::Result r = d.result();
    if (r.Title.empty() || r.URL.empty()) continue;
    out.push_back(std::move(r));
  }
  if (out.empty()) return tl::unexpected(ChinanewsError(search::kEmptyResultSet, ""));
  return out;
}

}  // namespace brindell::quarrix::engine::chinanews

#include "quarrix/engine/cctv/cctv.h"

#include <fmt/format.h>

#include "base/text.h"
#include "quarrix/engine/common/common.h"
#include "quarrix/search/text.h"
#include "quarrix/search/url.h"

namespace brindell::quarrix::engine::cctv {

Engine::Engine(std::string_view root) : root_(root) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

Engine New(std::string_view root) { return Engine(root); }

search::EngineOutcome Engine::Search(const base::Context& ctx, net::Client& client, const search::Query& q) const {
  auto body = common::Get(ctx, client, searchURL(q.Text, q.Page), root_ + "/");
  if (!body) return tl::unexpected(common::WithEngine(body.error(), Name()));
  return Parse(*body);
}

std::string cctvTargetURL(std::string_view root, std::string_view link) {
  std::string resolved = search::AbsURL(root, link);
  auto u = search::ParseURL(resolved);
  if (u) {
    std::string value = net::ValueOf(u->Query(), "targetpage");
    if (!value.empty()) {
      auto unescaped = search::QueryUnescape(value);
      std::string target = unescaped ? *unescaped : value;
      if (base::HasPrefix(target, "http://") || base::HasPrefix(target, "https://")) return target;
    }
  }
  return resolved;
}

std::string Engine::searchURL(std::string_view text, int page) const {
  return fmt::format("{}/search.php?qtext={}&type=web&page={}", root_, search::EncodeQuery(text), page);
}

search::EngineOutcome Engine::Parse(std::string_view body) const {
  auto doc = common::ParsePage(body);
  if (!doc) return tl::unexpected(common::WithEngine(doc.error(), Name()));
  if (base::Contains(common::PageText(**doc), "抱歉，没有找到")) {
    return tl::unexpected(search::EngineError{Name(), std::string(search::kEmptyResultSet), ""});
  }
  common::BlockRules rules;
  rules.result_selector = "h3.tit";
  rules.title_selector = "a[href]";
  rules.desc_selector = "p.bre";
  // The snippet sits beside the heading, not inside it.
  rules.description = [](const html::Node& block) {
    const html::Selector& bre = common::Sel("p.bre");
    if (html::Node parent = block.Parent()) {
      if (html::Node d = parent.First(bre)) {
        std::string text = search::Text(d);
        if (!text.empty()) return text;
      }
    }
    for (const html::Node& sib : block.NextSiblings()) {
      if (bre.Matches(sib)) return search::Text(sib);
    }
    return std::string();
  };
  rules.url = [this](const std::string& link) { return cctvTargetURL(root_, link); };
  return common::ParseBlocks(**doc, Name(), rules);
}

}  // namespace brindell::quarrix::engine::cctv

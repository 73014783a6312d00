/*
 * Fetches a CCTV results page and turns its headings into hits. Search passes the body to Parse,
 * which indexes the page's snippets once and then lets the shared block parser ask for the snippet
 * and target address of each heading. The index exists because a snippet lies outside its heading,
 * and looking for it afresh per heading would grow with the square of the page.
 */
#include "quarrix/engine/cctv/cctv.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text/text.h"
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
  return Parse(*body, ctx);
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

namespace {

// The snippets of a page's "h3.tit" blocks, found in one walk of the page.
// A block's snippet is the first "p.bre" below its parent when that has
// text, else the first "p.bre" sibling after it. Many blocks share a parent,
// so each parent's subtree and children are looked at once, not once per block.
class cctvSnippets {
 public:
  // Walks with its own stack instead of recursion, so a deeply nested page does not deepen the
  // call stack.
  explicit cctvSnippets(const html::Document& doc) {
    const html::Selector& tit = common::Sel("h3.tit");
    const html::Selector& bre = common::Sel("p.bre");
    // Elements numbered in document order; a parent of blocks keeps the
    // numbers its subtree spans.
    struct Visit {
      html::Node node;
      bool leaving;
    };
    std::vector<Visit> pending{{doc.Root(), false}};
    std::vector<int> entered;
    int next = 0;
    while (!pending.empty()) {
      Visit v = pending.back();
      pending.pop_back();
      if (v.leaving) {
        // By now the whole subtree has been numbered, so next is one past its last number.
        if (auto it = spans_.find(v.node.raw()); it != spans_.end()) it->second.second = next;
        continue;
      }
      const int number = next++;
      // Numbers only grow during the walk, so snippets_ is sorted without further work; For relies
      // on that for its binary search.
      if (v.node.IsElement() && bre.Matches(v.node)) snippets_.push_back({number, v.node});
      std::vector<html::Node> kids = v.node.Children();
      bool parent_of_block = false;
      for (const html::Node& k : kids) parent_of_block = parent_of_block || tit.Matches(k);
      // The end of the span is provisional until the node is left.
      if (parent_of_block) spans_[v.node.raw()] = {number, number};
      // Pushed before the children, so it is popped after them; the children go on in reverse to
      // come off in document order.
      pending.push_back({v.node, true});
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) pending.push_back({*it, false});
    }
  }

  // Only the first snippet below the parent is tried. If it is blank, the search moves to the
  // siblings after the block, and a block with neither gets an empty string.
  std::string For(const html::Node& block) {
    const html::Node parent = block.Parent();
    if (!parent) return {};
    if (auto span = spans_.find(parent.raw()); span != spans_.end()) {
      // Finds the first snippet numbered above the parent itself. For a parent spanning 3 to 9,
      // snippet 7 is inside, while 9 already belongs to what follows.
      auto first = std::upper_bound(snippets_.begin(), snippets_.end(), span->second.first,
                                    [](int n, const Numbered& s) { return n < s.number; });
      if (first != snippets_.end() && first->number < span->second.second) {
        std::string text = TextOf(first->node);
        if (!text.empty()) return text;
      }
    }
    const html::Node* after = NextSnippetSibling(parent, block);
    return after == nullptr ? std::string() : TextOf(*after);
  }

 private:
  struct Numbered {
    int number;
    html::Node node;
  };

  // The first call for a parent fills the table for all its children; later calls are lookups. The
  // returned pointer stays valid because unordered_map does not move its elements when it grows.
  const html::Node* NextSnippetSibling(const html::Node& parent, const html::Node& block) {
    auto [it, fresh] = next_sibling_.try_emplace(parent.raw());
    if (fresh) {
      const html::Selector& bre = common::Sel("p.bre");
      std::optional<html::Node> nearest;
      std::vector<html::Node> kids = parent.Children();
      for (auto k = kids.rbegin(); k != kids.rend(); ++k) {
        // Recorded before nearest is updated, so a snippet is not its own successor. For children
        // h3, p1, h3, p2 the headings get p1 and p2.
        if (nearest) it->second.emplace(k->raw(), *nearest);
        if (bre.Matches(*k)) nearest = *k;
      }
    }
    auto found = it->second.find(block.raw());
    return found == it->second.end() ? nullptr : &found->second;
  }

  // Headings that share a snippet share its text too, which is extracted once.
  const std::string& TextOf(const html::Node& node) {
    auto [it, fresh] = texts_.try_emplace(node.raw());
    if (fresh) it->second = search::Text(node);
    return it->second;
  }

  std::vector<Numbered> snippets_;
  // Here and in the tables below the keys are node addresses, so the index is of use only while
  // its document lives.
  std::unordered_map<const void*, std::pair<int, int>> spans_;
  std::unordered_map<const void*, std::unordered_map<const void*, html::Node>> next_sibling_;
  std::unordered_map<const void*, std::string> texts_;
};

}  // namespace

search::EngineOutcome Engine::Parse(std::string_view body, const base::Context& ctx) const {
  auto doc = common::ParsePage(ctx, body);
  if (!doc) return tl::unexpected(common::WithEngine(doc.error(), Name()));
  // Checked first, since a page without headings would otherwise be reported as an unexpected
  // error.
  if (base::Contains(common::PageText(**doc), "抱歉，没有找到")) {
    return tl::unexpected(search::EngineError{Name(), std::string(search::kEmptyResultSet), ""});
  }
  common::BlockRules rules;
  rules.result_selector = "h3.tit";
  rules.title_selector = "a[href]";
  rules.desc_selector = "p.bre";
  // The snippet sits beside the heading, not inside it.
  auto snippets = std::make_shared<cctvSnippets>(**doc);
  // Copies of the lambda share one index, and with it the tables that For fills as it goes.
  rules.description = [snippets](const html::Node& block) { return snippets->For(block); };
  rules.url = [this](const std::string& link) { return cctvTargetURL(root_, link); };
  return common::ParseBlocks(**doc, Name(), rules);
}

}  // namespace brindell::quarrix::engine::cctv

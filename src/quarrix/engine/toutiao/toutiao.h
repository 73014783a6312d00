// The "toutiao" engine: Toutiao search, whose results page carries its hits
// as "merge_article" arrays inside script data.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quarrix/search/search.h"

namespace brindell::quarrix::engine::toutiao {

// The site root the engine fetches from unless told otherwise.
inline constexpr std::string_view kDefaultRoot = "https://so.toutiao.com";

class Engine : public search::Engine {
 public:
  // root: the site root; a trailing "/" is dropped.
  explicit Engine(std::string_view root = kDefaultRoot);

  std::string Name() const override { return "toutiao"; }
  search::EngineOutcome Search(const base::Context& ctx, net::Client& client, const search::Query& q) const override;

  // The address of the results page for text. The site is asked for its
  // first page whatever page the caller wants.
  std::string searchURL(std::string_view text, int page) const;
  // The hits of one results page, or why it has none.
  search::EngineOutcome Parse(std::string_view body) const;

 private:
  std::string root_;
};

Engine New(std::string_view root = kDefaultRoot);

// The texts of all "merge_article" arrays of page, in page order.
std::vector<std::string_view> extractMergeArticleBlocks(std::string_view page);

}  // namespace brindell::quarrix::engine::toutiao

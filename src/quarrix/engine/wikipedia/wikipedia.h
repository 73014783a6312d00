// The "zhwikipedia" engine: the search API of the Chinese-language
// Wikipedia, ten hits a page, each linked by its page id.
#pragma once

#include <string>
#include <string_view>

#include "quarrix/search/search.h"

namespace brindell::quarrix::engine::wikipedia {

// The site root the engine fetches from unless told otherwise.
inline constexpr std::string_view kDefaultRoot = "https://zh.wikipedia.org";

class Engine : public search::Engine {
 public:
  // root: the site root; a trailing "/" is dropped.
  explicit Engine(std::string_view root = kDefaultRoot);

  std::string Name() const override { return "zhwikipedia"; }
  search::EngineOutcome Search(const base::Context& ctx, net::Client& client, const search::Query& q) const override;

  // The API address for text and page.
  std::string searchURL(std::string_view text, int page) const;
  // The hits of one API answer, or why it has none.
  search::EngineOutcome Parse(std::string_view body) const;

 private:
  std::string root_;
};

Engine New(std::string_view root = kDefaultRoot);

}  // namespace brindell::quarrix::engine::wikipedia

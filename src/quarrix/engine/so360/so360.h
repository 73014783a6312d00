// The "so360" engine: 360 Search, read from its HTML results page.
#pragma once

#include <string>
#include <string_view>

#include "quarrix/search/search.h"

namespace brindell::quarrix::engine::so360 {

// The site root the engine fetches from unless told otherwise.
inline constexpr std::string_view kDefaultRoot = "https://www.so.com";

class Engine : public search::Engine {
 public:
  // root: the site root, without a trailing "/".
  explicit Engine(std::string_view root = kDefaultRoot);

  std::string Name() const override { return "so360"; }
  search::EngineOutcome Search(const base::Context& ctx, net::Client& client, const search::Query& q) const override;

  // The address of the results page for text and page.
  std::string searchURL(std::string_view text, int page) const;
  // The hits of one results page, or why it has none; the parse stops when
  // ctx ends.
  search::EngineOutcome Parse(std::string_view body, const base::Context& ctx = base::Context()) const;

 private:
  std::string root_;
};

Engine New(std::string_view root = kDefaultRoot);

}  // namespace brindell::quarrix::engine::so360

// The "chinanews" engine: China News Service site search, whose results
// page carries its hits as a JavaScript array ("var docArr = [...]").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quarrix/search/search.h"

namespace brindell::quarrix::engine::chinanews {

// The site root the engine fetches from unless told otherwise.
inline constexpr std::string_view kDefaultRoot = "https://sou.chinanews.com.cn";

class Engine : public search::Engine {
 public:
  // root: the site root; a trailing "/" is dropped.
  explicit Engine(std::string_view root = kDefaultRoot);

  std::string Name() const override { return "chinanews"; }
  search::EngineOutcome Search(const base::Context& ctx, net::Client& client, const search::Query& q) const override;

  // The address of the results page for text and page.
  std::string searchURL(std::string_view text, int page) const;
  // The hits of one results page, or why it has none.
  search::EngineOutcome Parse(std::string_view body) const;

 private:
  std::string root_;
};

Engine New(std::string_view root = kDefaultRoot);

// The balanced array that follows "var <name> = " in page, if any.
std::optional<std::string_view> extractJavaScriptArray(std::string_view page, std::string_view name);

}  // namespace brindell::quarrix::engine::chinanews

// The "cctv" engine: the CCTV site search, read from its HTML results page.
#pragma once

#include <string>
#include <string_view>

#include "quarrix/search/search.h"

namespace brindell::quarrix::engine::cctv {

// The site root the engine fetches from unless told otherwise.
inline constexpr std::string_view kDefaultRoot = "https://search.cctv.com";

class Engine : public search::Engine {
 public:
  // root: the site root, without a trailing "/".
  explicit Engine(std::string_view root = kDefaultRoot);

  std::string Name() const override { return "cctv"; }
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

// The hit's address from a result link: the escaped http(s) address in its
// "targetpage" parameter, else the link resolved against root.
std::string cctvTargetURL(std::string_view root, std::string_view link);

}  // namespace brindell::quarrix::engine::cctv

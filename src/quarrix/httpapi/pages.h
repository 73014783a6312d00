// The pages of the search front end, rendered by hand with every value
// escaped for the place it goes (see escape.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quarrix/search/search.h"

namespace brindell::quarrix::httpapi {

// The name the pages and the OpenSearch description show.
inline constexpr std::string_view kDisplayName = "Quarrix";

// What the search page shows.
struct SearchPageData {
  std::string Query;  // trimmed
  search::Response Response;  // empty when no search ran
  bool HasQuery = false;
  std::vector<std::string> Engines;
};

std::string RenderSearchPage(const SearchPageData& data);
std::string AboutPage();
std::string SettingsPage();
extern const std::string_view kNotFoundPage;
// The OpenSearch description for a site at base ("http://host:port").
std::string OpenSearchDescription(std::string_view base);

}  // namespace brindell::quarrix::httpapi

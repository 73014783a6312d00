// How the aggregator ranks and filters merged hits: engine agreement, query
// terms in title, snippet and host, and for technical queries a lift for
// official documentation and a drop for portals and shop pages.
#pragma once

#include <string_view>

#include "quarrix/search/search.h"

namespace brindell::quarrix::search {

// True when the lower-cased query names a technical subject (APIs, SDKs,
// runtimes and the like).
bool IsTechnicalQuery(std::string_view query);
// True for official documentation hosts and pages that say they are references.
bool IsTrustedTechnicalResult(const Result& r);
// True for portal sub-sites, encyclopedias, blogs and shop or sign-up pages.
bool IsLowValueTechnicalResult(const Result& r);
// The rank of one merged hit for the query text; higher comes first.
int ScoreResult(const Result& r, std::string_view query);
// False when the allow list has entries and none occurs in the hit's text,
// or when a block list entry occurs in it.
bool PassesFilters(const Result& r, const FilterOptions& filters);
// The lower-cased host of url; "" when it does not parse.
std::string HostOf(std::string_view url);

}  // namespace brindell::quarrix::search

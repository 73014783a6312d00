// Search-plan normalisation: every plan, the planner's or a fallback, passes
// through normalizeSearchPlan before research reads it. It fills goal, topic,
// strategy and language, recomputes the entities, rewrites each planned query
// into a clean keyword query for an enabled source, drops useless and
// wrong-language ones and repeats, caps the list by mode, puts official
// documentation first for technical requests and adds report sections.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text/time.h"
#include "gorsel/records/types.h"

namespace brindell::gorsel {

// The planned queries a mode keeps: 3 for "speed", 12 for "quality", else 6.
int PlannedQueryCap(std::string_view mode);

// Each source exactly "web", "academic", "discussions" or "uploads" kept,
// any other as "web", repeats dropped; "web" alone for none.
std::vector<SearchSource> NormalizeSearchSources(const std::vector<SearchSource>& sources);

// The normalised plan; never fails, though it may hold no queries.
SearchPlan normalizeSearchPlan(std::string_view query, std::string_view mode, const std::vector<SearchSource>& sources,
                               const SearchPlan& plan, const Classification& classification, const base::Time& now);

// The pairs of source and lower-cased query text already in a plan.
using PlannedQueryKeys = std::set<std::pair<std::string, std::string>>;

// The official-source overrides of a technical request first (repeats of
// kept pairs skipped), then the kept queries, at most cap in all.
std::vector<PlannedSearchQuery> prioritizeTechnicalPlanQueries(std::string_view query,
                                                               const std::vector<PlannedSearchQuery>& kept, int cap,
                                                               const std::vector<SearchSource>& enabled,
                                                               const SearchPlan& plan, PlannedQueryKeys& keys);
// "<entity> official documentation", "API reference" and "GitHub repository"
// queries for up to three entities when the request asks for official or
// technical sources; none otherwise.
std::vector<PlannedSearchQuery> technicalPlanQueryOverrides(std::string_view query, const SearchPlan& plan);
// True iff candidate, without Chinese, may stay in the plan of a Chinese request.
bool allowsEnglishTechnicalPlanQuery(std::string_view query, std::string_view candidate, const SearchPlan& plan);

}  // namespace brindell::gorsel

// The search plan without a model, and the plan turned into what research
// sends: the template plan that the planner falls back on, the seed queries
// of deterministic research, the planned queries of one source, the test
// that throws away a research model's poor tool queries in favour of the
// plan's, query-list cleaning, and the plan as a tagged prompt block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text/time.h"
#include "gorsel/records/types.h"

namespace brindell::gorsel {

// The template plan of the query, normalised.
SearchPlan fallbackSearchPlanForQuery(std::string_view query, std::string_view mode,
                                      const std::vector<SearchSource>& sources, const Classification& classification,
                                      const base::Time& now);
// The topic and its template variants (incident, market, Chinese or English),
// unique, capped by mode; none for an empty topic.
std::vector<std::string> fallbackPlannedQueries(std::string_view topic, std::string_view query, std::string_view mode);
// The seed queries of deterministic research: the request's plan, the
// classification's, a fallback plan's or the query builder's, cleaned,
// unique and, when max is above 0, at most max.
std::vector<std::string> plannedResearchQueries(int max, const ResearchRequest& request);
// The plan's query texts for source ("web" takes all; a query without source
// serves every source), unique.
std::vector<std::string> plannedQueriesForSource(const SearchPlan* plan, std::string_view source);
// True iff the plan has queries for source and one tool query is
// degenerate, task wording or sentence-like (English technical queries the
// plan allows pass).
bool shouldReplaceWithPlannedQueries(const SearchPlan* plan, std::string_view source,
                                     const std::vector<std::string>& queries);
// Each query cleaned by cleanSearchTaskQuery, empty ones dropped, unique.
std::vector<std::string> cleanTaskQueries(const std::vector<std::string>& queries, const base::Time& now);
// The plan as a "<query_plan>" block with escaped values; empty for no plan.
std::string formatSearchPlanForResearch(const SearchPlan* plan);

}  // namespace brindell::gorsel

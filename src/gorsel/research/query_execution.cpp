// The query execution of one search tool call: the model's queries through
// a fixed pipeline (plan or seed queries, de-duplication, repair, cleaning,
// language, at most 3), each stage reported, then searched in parallel.
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "gorsel/query/plan_fallback.h"
#include "gorsel/query/research_queries.h"
#include "gorsel/query/terms.h"
#include "gorsel/records/parallel.h"
#include "gorsel/records/text.h"
#include "gorsel/research/query_repair.h"
#include "gorsel/research/rank.h"
#include "gorsel/research/researcher.h"

namespace brindell::gorsel {

namespace {

// Upper bound for one tool call. A longer list is cut to its first 3 after the rewriting stages,
// whatever number the model sent.
constexpr std::size_t kMaxToolQueries = 3;

// One slot per final query, written only by its own search.
struct queryOutcome {
  std::vector<SearchResult> Results;
  std::optional<base::Error> Error;
};

}  // namespace

// Rewrites the queries stage by stage in list, searches them, then ranks, filters and caps the
// merged results. A failed query does not discard the others, so Results and Error can both be
// filled.
ResearchResults Researcher::executeQueries(const base::Context& ctx, const SearchSource& source,
                                           const std::vector<std::string>& queries,
                                           const ResearchRequest& request) const {
  const SearchPlan* plan = PlanOf(request.SearchPlan);
  // Stays unchanged while list is rewritten, so the last stage can report the original queries
  // beside the ones searched.
  const std::vector<std::string> asked = queries;
  auto stage = [&](std::string_view name, const std::vector<std::string>& before, const std::vector<std::string>& after,
                   std::string_view reason) {
    if (!OnSearchEvent) return;
    SearchEvent e{.Type = std::string(kEventResearchStep),
                  .Mode = request.Mode,
                  .Query = request.Query,
                  .Action = "query_pipeline",
                  .Message = "search query pipeline"};
    e.Metadata =
        base::Json{{"stage", name}, {"source", source}, {"before", before}, {"after", after}, {"reason", reason}};
    OnSearchEvent(ctx, e);
  };

  std::vector<std::string> list;
  if (!asked.empty()) {
    if (shouldReplaceWithPlannedQueries(plan, source, asked)) {
      list = plannedQueriesForSource(plan, source);
      stage("replace_with_plan", asked, list, "tool queries rejected");
    } else {
      list = asked;
      stage("tool_queries", asked, list, "tool supplied queries");
    }
  } else {
    list = plannedQueriesForSource(plan, source);
    // Without planned queries the standalone question comes first; a blank one gives way to the
    // user's own query.
    if (list.empty()) list = {FirstNonBlank({request.Classification.StandaloneFollowUp, request.Query})};
    stage("seed_queries", asked, list, "empty tool queries");
  }
  // Reports before assigning, because list must still hold the old queries for the event's before
  // value.
  auto next = [&](std::string_view name, std::vector<std::string> after) {
    stage(name, list, after, "");
    list = std::move(after);
  };
  next("unique", uniqueStrings(list));
  next("repair", repairSearchQueries(ctx, source, list, request));
  next("clean", cleanTaskQueries(list, request.Now));
  next("preserve_language", preserveSearchQueryLanguage(list, request));
  // Cutting after de-duplication means a repeated query does not take one of the 3 places.
  if (list.size() > kMaxToolQueries) {
    std::vector<std::string> first(list.begin(), list.begin() + kMaxToolQueries);
    stage("limit", list, first, "max 3 queries");
    list = std::move(first);
  }
  stage("final_quarrix_keys", asked, list, "queries sent to search provider");

  // Each search writes only its own slot; the slots are read after every
  // search has ended, so no lock is needed.
  std::vector<queryOutcome> slots(list.size());
  RunBounded(list.size(), effectiveConcurrency(request), [&](std::size_t i) {
    // Resolved after the stage events: events and ranking use list, while the provider and results
    // without a query get text.
    const std::string text = resolveRelativeDateQuery(list[i], request.Now);
    auto found = runAction(ctx, source, text, request);
    if (!found) {
      slots[i].Error = found.error();
      return;
    }
    for (auto& r : *found) {
      // Fills gaps only; a source or query the provider has set stays as it is.
      if (r.Source.empty()) r.Source = source;
      if (base::IsBlank(r.Query)) r.Query = text;
    }
    slots[i].Results = std::move(*found);
  });
  std::vector<SearchResult> results;
  std::optional<base::Error> first_error;
  for (auto& slot : slots) {
    results.insert(results.end(), std::make_move_iterator(slot.Results.begin()),
                   std::make_move_iterator(slot.Results.end()));
    // Slots are read in query order, so the error kept belongs to the earliest failed query,
    // whichever search finished first. Later errors are dropped.
    if (slot.Error && !first_error) first_error = std::move(slot.Error);
  }

  const std::vector<std::string> entities = searchPlanPrimaryEntities(plan);
  results = rankAndDedupe(ctx, list, entities, results, request.Mode);
  results = filterResultsForStrategy(results, request);
  if (request.Mode == kModeQuality && source != kSourceUploads) {
    results = deepReadQuality(ctx, request, list, results);
  }
  // Applied last, so the mode's limit also holds for what deep reading returns; the surplus is
  // dropped from the end.
  if (const auto cap = static_cast<std::size_t>(ModeResultLimit(request.Mode)); results.size() > cap) {
    results.resize(cap);
  }
  return {.Results = std::move(results), .Error = std::move(first_error)};
}

}  // namespace brindell::gorsel

// Research dispatch (the tool-calling loop first, when there is a research
// model) and the deterministic research: every planned query
// against every requested source, one search at a time, merged by canonical
// key and ranked once at the end.
#include <algorithm>

#include "base/text/text.h"
#include "gorsel/query/plan_fallback.h"
#include "gorsel/query/terms.h"
#include "gorsel/records/text.h"
#include "gorsel/research/rank.h"
#include "gorsel/research/researcher.h"

namespace brindell::gorsel {

namespace {

// Results asked of the provider per query.
int ProviderLimit(std::string_view mode) { return mode == kModeQuality ? 10 : 8; }

// Gives results without a source the one that was searched; a source set by the provider stays.
void FillSource(std::vector<SearchResult>& results, const SearchSource& source) {
  for (auto& r : results) {
    if (r.Source.empty()) r.Source = source;
  }
}

}  // namespace

// Stores results under their canonical key and returns those that were new, as they came in. A
// repeat is merged into the held entry and is not returned, so an empty answer means no new page,
// not that nothing was learned. Given A, A again and B, the list grows by two and A and B come
// back.
std::vector<SearchResult> researchResultList::Add(const std::vector<SearchResult>& results) {
  std::vector<SearchResult> added;
  for (const auto& r : results) {
    std::string key = canonicalResultKey(r);
    // Without a key a result could not be told from others, so it is left out.
    if (key.empty()) continue;
    if (auto it = index_.find(key); it != index_.end()) {
      results_[it->second] = mergeSearchResult(results_[it->second], r);
      continue;
    }
    // The index is taken before the append, when size() is still the position the new entry will
    // get. Entries are merged in place, so stored positions stay right.
    index_.emplace(std::move(key), results_.size());
    results_.push_back(r);
    added.push_back(r);
  }
  return added;
}

// Names the tool that events report for a source. Sources without a tool of their own, unknown
// ones included, count as web search.
std::string sourceToolName(std::string_view source) {
  if (source == kSourceAcademic) return "academic_search";
  if (source == kSourceDiscussions) return "social_search";
  if (source == kSourceUploads) return "uploads_search";
  return "web_search";
}

// Narrows the gathered results in two steps, by strategy and by the plan's primary entities, and
// reorders them only if the queries call for it. Either step may leave nothing, which ends the
// work with an empty list.
std::vector<SearchResult> rankFinalResearchResults(const std::vector<SearchResult>& results,
                                                   const ResearchRequest& request) {
  if (results.empty()) return {};
  std::vector<SearchResult> kept = filterResultsForStrategy(results, request);
  if (kept.empty()) return {};
  const std::vector<std::string> entities = searchPlanPrimaryEntities(PlanOf(request.SearchPlan));
  kept = enforcePrimaryEntityResults(entities, kept);
  if (kept.empty()) return {};

  std::vector<std::string> queries = searchPlanQueries(PlanOf(request.SearchPlan));
  // The queries that found the results join the planned ones, so a search that was not in the plan
  // still has a say in the ranking. Repeats are removed just before ranking.
  for (const auto& r : kept) {
    if (!base::IsBlank(r.Query)) queries.push_back(base::TrimmedCopy(r.Query));
  }
  // Reached when neither the plan nor a result names a query; the ranking then has the user's
  // question to go by.
  if (queries.empty()) queries.push_back(FirstNonBlank({request.Classification.StandaloneFollowUp, request.Query}));
  // Queries such as "python docs", which hold no anchor, leave the results in the order in which
  // they were gathered.
  if (!shouldApplySourceAwareRanking(queries)) return kept;
  return lexicalRankAndFilterResults(uniqueStrings(queries), entities, kept);
}

base::Result<std::vector<SearchResult>> Researcher::runAction(const base::Context& ctx, const SearchSource& source,
                                                              const std::string& query,
                                                              const ResearchRequest& request) const {
  if (source == kSourceUploads) {
    // Nothing to search in is an empty success, so a request that lists uploads but has no files
    // does not end up with an error. A missing search provider, below, is an error.
    if (!EmbeddingProvider || request.FileIDs.empty()) return std::vector<SearchResult>{};
    return EmbeddingProvider->SearchUploads(ctx, query, request.FileIDs, ProviderLimit(request.Mode));
  }
  if (!SearchProvider) return base::Err("gorsel: search provider is nil");
  return SearchProvider->Search(ctx, query, {.Page = 1, .Limit = ProviderLimit(request.Mode), .Source = source});
}

// Runs one search between two events. The result event goes out on failure too, with zero results
// and the error text, so a listener can close the call it saw open; the error is returned after
// that.
base::Result<std::vector<SearchResult>> Researcher::executeSourceAction(const base::Context& ctx,
                                                                        const SearchSource& source,
                                                                        const std::string& query, int query_number,
                                                                        const ResearchRequest& request) const {
  const std::string tool = sourceToolName(source);
  // Both events carry this id, which is how they are paired: the second query on the web gives
  // "web_search-2".
  const std::string id = fmt::format("{}-{}", tool, query_number);
  emit(ctx,
       {.Type = std::string(kEventToolCall),
        .Mode = request.Mode,
        .Query = query,
        .Step = query_number,
        .Action = tool,
        .ToolCall = ToolCallEvent{.ID = id, .Name = tool, .Query = query, .Step = query_number, .Source = source}});

  auto found = runAction(ctx, source, query, request);
  std::vector<SearchResult> results;
  if (found) {
    // Moving the vector out leaves `found` in its success state, so the checks on it further down
    // still hold.
    results = std::move(*found);
    FillSource(results, source);
  }
  const int count = static_cast<int>(results.size());
  emit(ctx, {.Type = std::string(kEventToolResult),
             .Mode = request.Mode,
             .Query = query,
             .ResultCount = count,
             .Results = results,
             .Step = query_number,
             .Action = tool,
             .ToolResult = ToolResultEvent{.ID = id,
                                           .Name = tool,
                                           .Query = query,
                                           .ResultCount = count,
                                           .Results = results,
                                           .Error = found ? std::string() : found.error().message(),
                                           .Step = query_number,
                                           .Source = source}});
  if (!found) return tl::unexpected(found.error());
  return results;
}

// The loop's answer counts only if it was handled, meaning the model made at least one tool call.
// Otherwise the answer is discarded and the planned queries run; the start events are then sent a
// second time, as the loop has already sent its own.
ResearchResults Researcher::Research(const base::Context& ctx, const ResearchRequest& request) const {
  if (ResearchModel) {
    auto [answer, handled] = researchWithTools(ctx, request);
    if (handled) return answer;
  }
  return researchDeterministic(ctx, request);
}

// Works through the plan without a model. A failed search does not stop it: the first error is
// kept and returned beside whatever the other searches found, so a set Error does not mean that
// Results is empty.
ResearchResults Researcher::researchDeterministic(const base::Context& ctx, const ResearchRequest& request) const {
  const int max_iterations = MaxResearchIterations(request);
  const std::vector<std::string> planned = plannedResearchQueries(max_iterations, request);
  const int total = static_cast<int>(planned.size());
  const std::size_t cap = static_cast<std::size_t>(ModeResultLimit(request.Mode));
  emit(ctx, {.Type = std::string(kEventStart),
             .Mode = request.Mode,
             .Query = request.Query,
             .Queries = planned,
             .QueryTotal = total});
  emit(ctx, {.Type = std::string(kEventResearchStart),
             .Mode = request.Mode,
             .Query = request.Query,
             .Queries = planned,
             .StepTotal = max_iterations});

  researchResultList list;
  std::optional<base::Error> first_error;
  // The cap is tested before each query and each source only, so one
  // source's answer may take the list past it; the caller cuts.
  for (int i = 0; i < total && list.size() < cap; ++i) {
    const std::string& query = planned[static_cast<std::size_t>(i)];
    const int number = i + 1;
    emit(ctx, {.Type = std::string(kEventQuery),
               .Mode = request.Mode,
               .Query = query,
               .QueryIndex = number,
               .QueryTotal = total});
    emit(ctx, {.Type = std::string(kEventResearchStep),
               .Mode = request.Mode,
               .Query = query,
               .Step = number,
               .StepTotal = max_iterations,
               .Message = fmt::format("Research step {}/{}", number, max_iterations)});
    for (const auto& source : request.Sources) {
      // Leaves the source loop only; the condition of the outer loop then sees the same full list
      // and ends the run.
      if (list.size() >= cap) break;
      auto found = executeSourceAction(ctx, source, query, number, request);
      std::vector<SearchResult> added;
      if (found) {
        added = list.Add(*found);
      } else if (!first_error) {
        // Later errors are dropped, so the caller sees the earliest one.
        first_error = found.error();
      }
      // Sent after a failed search as well, with no new results. ResultCount is the size of the
      // whole list, while Results holds just what this search added.
      emit(ctx, {.Type = std::string(kEventResults),
                 .Mode = request.Mode,
                 .Query = query,
                 .QueryIndex = number,
                 .QueryTotal = max_iterations,
                 .ResultCount = static_cast<int>(list.size()),
                 .Results = std::move(added)});
    }
  }

  // Ranking waits until the list is complete because it filters as well as sorts. The count in the
  // end event can therefore be lower than in the last results event.
  std::vector<SearchResult> ranked = rankFinalResearchResults(list.Results(), request);
  emit(ctx, {.Type = std::string(kEventEnd),
             .Mode = request.Mode,
             .Query = request.Query,
             .ResultCount = static_cast<int>(ranked.size()),
             .Results = ranked});
  return {.Results = std::move(ranked), .Error = std::move(first_error)};
}

}  // namespace brindell::gorsel

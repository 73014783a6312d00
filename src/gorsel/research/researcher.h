// The research executor's collaborators and the steps of it that rank,
// filter and deep-read search results: a Researcher is built for each
// research run and calls the research model and the providers from several
// tasks at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/model/model.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "gorsel/records/types.h"

namespace brindell::gorsel {

// What every research action returns.
struct researchActionResult {
  std::string Type;
  std::string Reasoning;
  std::vector<SearchResult> Results;
  bool Done = false;
  std::string Error;
};
void to_json(base::OrderedJson& j, const researchActionResult& v);

// The progress hook; called from several tasks at once.
using SearchEventHook = std::function<void(const base::Context&, const SearchEvent&)>;

// Results with the first error met on the way: a failed search does not end
// research, so both may be present.
struct ResearchResults {
  std::vector<SearchResult> Results;
  std::optional<base::Error> Error;
};

// The ordered result list of one research run: results merged by canonical
// key at the first one's place, results without a key dropped.
class researchResultList {
 public:
  // Adds the results and returns the ones newly appended.
  std::vector<SearchResult> Add(const std::vector<SearchResult>& results);
  const std::vector<SearchResult>& Results() const { return results_; }
  std::size_t size() const { return results_.size(); }

 private:
  std::vector<SearchResult> results_;
  std::map<std::string, std::size_t> index_;
};

class Researcher {
 public:
  // The chat model of the research loop, result picking and fact extraction; may be null.
  std::shared_ptr<agent::model::Model> ResearchModel;
  base::Json ExtraFields;  // provider-specific request fields (an object, or null)
  std::shared_ptr<gorsel::SearchProvider> SearchProvider;
  std::shared_ptr<gorsel::ScrapeProvider> ScrapeProvider;  // may be null
  std::shared_ptr<gorsel::EmbeddingProvider> EmbeddingProvider;
  std::shared_ptr<gorsel::TextEmbeddingProvider> TextEmbeddingProvider;  // may be null
  SearchEventHook OnSearchEvent;                                         // may be empty
  int Concurrency = 0;
  int SoftMaxInformationCalls = 0;

  // The research of one turn: the research model's tool-calling loop when
  // there is a research model and the loop takes the request, else the
  // planned queries against every requested source in order, one search at
  // a time.
  ResearchResults Research(const base::Context& ctx, const ResearchRequest& request) const;
  // The tool-calling loop. The flag is set once the model has answered an
  // iteration with tool calls; until then the request is left to the
  // deterministic path.
  std::pair<ResearchResults, bool> researchWithTools(const base::Context& ctx, const ResearchRequest& request) const;
  ResearchResults researchDeterministic(const base::Context& ctx, const ResearchRequest& request) const;
  // One search of one query in one source, reported as a tool call and its
  // result; results without a source get this one.
  base::Result<std::vector<SearchResult>> executeSourceAction(const base::Context& ctx, const SearchSource& source,
                                                              const std::string& query, int query_number,
                                                              const ResearchRequest& request) const;
  // The search call itself: the upload search, or the search provider.
  base::Result<std::vector<SearchResult>> runAction(const base::Context& ctx, const SearchSource& source,
                                                    const std::string& query, const ResearchRequest& request) const;

  // The queries of one search tool call cleaned, repaired and kept in the
  // user's language (at most 3, each stage reported), searched in parallel,
  // ranked, strategy-filtered, deep-read in "quality" mode and cut to the
  // mode's result cap; the error is the first in query order.
  ResearchResults executeQueries(const base::Context& ctx, const SearchSource& source,
                                 const std::vector<std::string>& queries, const ResearchRequest& request) const;
  // The queries rewritten by the research model into 1 to 3 keyword queries
  // when one reads like a sentence or a task; kept in the user's language.
  // Never fails: an unusable answer leaves the queries as they were.
  std::vector<std::string> repairSearchQueries(const base::Context& ctx, const SearchSource& source,
                                               const std::vector<std::string>& queries,
                                               const ResearchRequest& request) const;

  // The tools declared to the research model for this request, by name.
  std::map<std::string, std::shared_ptr<const agent::model::Tool>> availableResearchTools(
      const ResearchRequest& request) const;
  // One search tool whose calls run executeQueries for source.
  std::shared_ptr<const agent::model::Tool> queryTool(const std::string& name, const SearchSource& source,
                                                      const std::string& description,
                                                      const ResearchRequest& request) const;
  // One tool call by name with its raw argument text; arguments that do not
  // parse count as none.
  std::pair<researchActionResult, std::optional<base::Error>> executeResearchTool(const base::Context& ctx,
                                                                                  const std::string& name,
                                                                                  std::string_view arguments,
                                                                                  const ResearchRequest& request) const;

  // Searches, tool calls and page reads at a time: the request's, else the
  // researcher's, else 2 ("speed"), 4 ("quality") or 3; at most 12.
  int effectiveConcurrency(const ResearchRequest& request) const;
  // The soft information budget: the request's, else the researcher's, else 0.
  int effectiveSoftMaxInformationCalls(const ResearchRequest& request) const;

  // The batch's results merged and ranked: by embedding similarity to the
  // queries when a text embedding service is set (never in "quality" mode),
  // lexically otherwise; limited to the primary entity.
  std::vector<SearchResult> rankAndDedupe(const base::Context& ctx, const std::vector<std::string>& queries,
                                          const std::vector<std::string>& entities,
                                          const std::vector<SearchResult>& results, std::string_view mode) const;

  // "quality" mode: up to 3 picked results read through the page reader with
  // their facts extracted, followed by up to 8 relevant unread results; the
  // results unchanged without a page reader.
  std::vector<SearchResult> deepReadQuality(const base::Context& ctx, const ResearchRequest& request,
                                            const std::vector<std::string>& queries,
                                            const std::vector<SearchResult>& results) const;
  // One result read (index of total, from 1), with Stage "deep_read"; its
  // snippet stays when the page cannot be read.
  SearchResult deepReadOne(const base::Context& ctx, const ResearchRequest& request,
                           const std::vector<std::string>& queries, int index, int total,
                           const SearchResult& result) const;
  // Up to 3 results the research model picks; the results unchanged without
  // a model, with 3 or fewer, or when the reply is unusable.
  std::vector<SearchResult> pickQualityResults(const base::Context& ctx, const std::vector<std::string>& queries,
                                               const std::vector<SearchResult>& results) const;
  // The facts of a long page relevant to the queries, extracted chunk by
  // chunk; the trimmed text itself when short, without a model or when
  // nothing was extracted.
  std::string extractFacts(const base::Context& ctx, const ResearchRequest& request,
                           const std::vector<std::string>& queries, std::string_view text,
                           std::string_view title) const;
  // The scrape_url action: up to 3 distinct pages read in parallel (their
  // facts extracted in "quality" mode).
  researchActionResult scrapeURLs(const base::Context& ctx, const ResearchRequest& request,
                                  const std::vector<std::string>& urls) const;

 private:
  // Sends the event to OnSearchEvent when it is set.
  void emit(const base::Context& ctx, const SearchEvent& event) const;
  void emitStep(const base::Context& ctx, const ResearchRequest& request, int step, std::string message,
                base::Json metadata) const;
  // The chunks extracted at a time.
  int extractLimit(const ResearchRequest& request) const;
};

// Results handed on per batch and to the writer: 8 ("speed"), 24 ("quality"), else 16.
int ModeResultLimit(std::string_view mode);
// Research steps when the request sets none: 2 ("speed"), 25 ("quality"), else 6.
int ModeMaxIterations(std::string_view mode);
// The steps of a request: its MaxIterations when above 0, else the mode's.
int MaxResearchIterations(const ResearchRequest& request);
// A new object of base's fields with over's copied over them; null when both are empty.
base::Json mergeExtraFields(const base::Json& base, const base::Json& over);
// The tool name under which a source's searches are reported.
std::string sourceToolName(std::string_view source);

// The final filtering and ranking of research: the plan's strategy filter,
// the primary entity, then source-aware lexical ranking when the queries ask
// for sources. Does not cut the list.
std::vector<SearchResult> rankFinalResearchResults(const std::vector<SearchResult>& results,
                                                   const ResearchRequest& request);

}  // namespace brindell::gorsel

// The research executor's collaborators and the steps of it that rank,
// filter and deep-read search results: a Researcher is built for each
// research run and calls the research model and the providers from several
// tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/model.h"
#include "base/context.h"
#include "base/json.h"
#include "gorsel/types.h"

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
  void emitStep(const base::Context& ctx, const ResearchRequest& request, int step, std::string message,
                base::Json metadata) const;
  // The pages read, and the chunks extracted, at a time.
  int pageReadLimit(const ResearchRequest& request) const;
  int extractLimit(const ResearchRequest& request) const;
};

// Results handed on per batch and to the writer: 8 ("speed"), 24 ("quality"), else 16.
int ModeResultLimit(std::string_view mode);

}  // namespace brindell::gorsel

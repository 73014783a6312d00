// How a batch of search results is ordered before the research loop and the
// writer see it: duplicates merged, a lexical score (anchor and relevance
// terms, a bonus for documentation and code-hosting pages when the queries
// ask for technical sources), low-value pages dropped, and a news plan's
// encyclopedia, calendar and unrelated pages filtered out.
#pragma once

#include <string>
#include <vector>

#include "gorsel/records/types.h"

namespace brindell::gorsel {

// The results limited to the primary entity, anchored ones kept (low-value
// technical pages dropped) unless that keeps nothing, ordered by score and
// then lower-case title.
std::vector<SearchResult> lexicalRankAndFilterResults(const std::vector<std::string>& queries,
                                                      const std::vector<std::string>& entities,
                                                      const std::vector<SearchResult>& results);
int lexicalResultScore(const std::vector<std::string>& queries, const std::vector<std::string>& anchors,
                       const SearchResult& r);
bool preferredTechnicalSource(const std::vector<std::string>& queries, const SearchResult& r);
bool lowValueTechnicalSource(const std::vector<std::string>& queries, const SearchResult& r);
// True iff the queries ask for sources and name an anchor.
bool shouldApplySourceAwareRanking(const std::vector<std::string>& queries);
// A "temporal_news" plan's results without low-value pages; others unchanged.
std::vector<SearchResult> filterResultsForStrategy(const std::vector<SearchResult>& results,
                                                   const ResearchRequest& request);
bool temporalNewsLowValueResult(const std::vector<std::string>& queries, const SearchResult& r);
// True for encyclopedia, travel, spelling and calendar pages.
bool genericSearchResult(const SearchResult& r);
// One entry per canonicalResultKey, at the first one's place, later ones
// merged in; results without a key dropped.
std::vector<SearchResult> dedupeResults(const std::vector<SearchResult>& results);
// kept with the duplicate's title, URL and source filling its blanks and
// the duplicate's content appended when kept does not hold it.
SearchResult mergeSearchResult(const SearchResult& kept, const SearchResult& duplicate);
// 0 for an empty a, different lengths or a zero norm.
double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace brindell::gorsel

// The relevance tests and text helpers of quality deep reading (the reading
// itself is Researcher::deepReadQuality and scrapeURLs): which results are
// worth reading or adding unread, and how a long page is cut into chunks for
// fact extraction.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gorsel/records/types.h"

namespace brindell::gorsel {

// True iff the result mentions the primary entity and, when the queries name
// events, one of them (two for a generic page).
bool qualityResultRelevant(const std::vector<std::string>& queries, const std::vector<std::string>& entities,
                           const SearchResult& r);
std::vector<SearchResult> filterQualityResults(const std::vector<std::string>& queries,
                                               const std::vector<std::string>& entities,
                                               const std::vector<SearchResult>& results);
// qualityResultRelevant, and enough of the queries' relevance terms.
bool qualitySupplementalRelevant(const std::vector<std::string>& queries, const std::vector<std::string>& entities,
                                 const SearchResult& r);
// Up to min(limit, 8) relevant candidates not read yet, with Stage "supplemental".
std::vector<SearchResult> supplementalQualityResults(const std::vector<std::string>& queries,
                                                     const std::vector<SearchResult>& candidates,
                                                     const std::set<std::string>& read_keys, int limit);
// The trimmed text in chunks of at most size bytes, each starting overlap
// bytes before the previous one's end (a quarter of size when overlap is not
// smaller). Bounds move back to the start of a character, so no chunk
// splits one.
std::vector<std::string> splitText(std::string_view text, std::size_t size, std::size_t overlap);
// The trimmed non-blank entries, in order.
std::vector<std::string> nonEmptyStrings(const std::vector<std::string>& texts);
// The results whose title, URL or content is not blank.
std::vector<SearchResult> compactResults(const std::vector<SearchResult>& results);

}  // namespace brindell::gorsel

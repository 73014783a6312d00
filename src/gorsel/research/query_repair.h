// Query repair and language preservation for the search tool calls of
// research: queries that read like sentences or task instructions are
// rewritten by the research model into keyword queries, and a request asked
// in Chinese is searched in Chinese, English technical searches that fit the
// plan excepted, with compact Chinese keyword queries from the user's own
// text when nothing else is left.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gorsel/records/types.h"

namespace brindell::gorsel {

// True as soon as one query reads like a sentence or carries task wording.
bool needsQueryRepair(const std::vector<std::string>& queries);
// The trimmed entries that are neither empty nor sentence-like, at most 3, unique.
std::vector<std::string> sanitizeRepairedQueries(const std::vector<std::string>& queries);

// The queries made unique; for a request that prefers Chinese search, only
// the language-compatible ones, or the Chinese fallback queries when none is.
std::vector<std::string> preserveSearchQueryLanguage(const std::vector<std::string>& queries,
                                                     const ResearchRequest& request);
// True when the request does not prefer Chinese, or the query is an allowed
// English technical search, holds a Han character or names a Chinese site.
bool queryLanguageCompatible(std::string_view query, const ResearchRequest& request);
// True iff the English query shares an entity of the request's plan (or a
// Latin term of the request) and reads as a source or technical query.
bool allowsEnglishTechnicalSearch(std::string_view query, const ResearchRequest& request);
// True when the request's query or standalone question holds a Han
// character and the query asks for no foreign sources.
bool prefersChineseSearch(const ResearchRequest& request);

// Keyword queries from the user's own text, relative dates resolved.
std::vector<std::string> chineseSearchFallbackQueries(const ResearchRequest& request);
// The text's keyword fields joined by blanks, alone and with each fallback
// suffix it does not already hold; the text alone without fields.
std::vector<std::string> compactChineseQueryFallback(std::string_view text);
// The text split at runs of separators, trimmed, stop words and repeats dropped.
std::vector<std::string> chineseKeywordFields(std::string_view text);

}  // namespace brindell::gorsel

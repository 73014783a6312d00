// The pure result operations of the chat agent's resilient web search: the
// anchor filter that drops engine answers which never mention the query's
// distinctive words (product names, versions, identifiers), the merge of
// several engines' answers, and the one-field summary the search log shows.
// All are free of side effects and safe to call from any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gorsel/records/types.h"

namespace brindell::api::agui::agents::chat {

// The query's anchors: lower-case tokens (ASCII letters, digits, ".", "#",
// "+"; everything else separates) trimmed of ".", "#" and "+" at both ends
// that gorselSearchStrongAnchorToken accepts, each followed by its aliases,
// in order and without repeats.
std::vector<std::string> gorselSearchQueryAnchors(std::string_view query);

// True iff token (3 bytes or more, not a documentation word, with an ASCII
// letter) has a digit, an upper-case letter after its first byte, or a
// lower-case letter together with ".", "#" or "+".
bool gorselSearchStrongAnchorToken(std::string_view token);

// The other spellings of an anchor; only "winml" has any.
std::vector<std::string> gorselSearchQueryAnchorAliases(std::string_view anchor);

// True iff one anchor occurs in the lower-cased title, content or URL.
bool gorselSearchResultMatchesAnchors(const std::vector<std::string>& anchors, const gorsel::SearchResult& result);

// The results that mention one of the query's anchors, in order; all of
// them when the query has no anchors.
std::vector<gorsel::SearchResult> filterGorselSearchResultsByQueryAnchors(
    std::string_view query, const std::vector<gorsel::SearchResult>& results);

// The identity two engines' answers share for the same page: the URL without
// its fragment, lower-cased; without a URL, the lower-cased title and content.
std::string gorselSearchResultKey(const gorsel::SearchResult& result);

// The results in order, without those whose key is empty or seen before.
std::vector<gorsel::SearchResult> dedupeGorselSearchResults(const std::vector<gorsel::SearchResult>& results);

// The first n results as `1:title <url> query="..."`, joined by " | ";
// empty for no results or n at or below zero.
std::string gorselSearchResultSummary(const std::vector<gorsel::SearchResult>& results, int n);

}  // namespace brindell::api::agui::agents::chat

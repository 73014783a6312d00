// The lexical vocabulary with which research reads its search queries and
// checks results against a turn's main entity: ASCII query tokens, anchor
// terms (product-like names such as GPT4, WinML, node.js), Latin entity
// terms, relevance and event terms, the official/technical source tests,
// whether an English query may serve a Chinese request, and the primary
// entity filter. All pure functions; text tests are byte-wise substring
// tests over lower-cased text.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gorsel/records/types.h"

namespace brindell::gorsel {

// Words that ask for documentation, references or repositories; never an entity.
inline constexpr std::string_view kTechnicalSourceWords[] = {
    "documentation", "docs",    "document", "api",        "reference", "sdk",     "developer",
    "developers",    "spec",    "specification", "standard", "github", "gitlab",  "repository",
    "repo",          "manual",  "example",  "examples",   "sample",    "samples", "guide"};

// True iff lower (already lower-cased) is one of kTechnicalSourceWords.
bool IsTechnicalSourceWord(std::string_view lower);

// The maximal runs of ASCII letters, digits, ".", "#" and "+", in order.
std::vector<std::string> asciiQueryTokens(std::string_view text);

// A product-like token: at least 3 bytes after trimming ".#+", no stop word,
// an ASCII letter plus a digit, a capital, or (lower case) an inner ".#+".
bool isLikelyEntityAnchor(std::string_view token);
// The aliases of an anchor term ("winml" has three), usually none.
std::vector<std::string> queryAnchorAliases(std::string_view term);
// The distinct lower-case anchors of the queries with their aliases, in order.
std::vector<std::string> queryAnchorTerms(const std::vector<std::string>& queries);
// The text's ASCII capitals in order.
std::string uppercaseSequence(std::string_view text);
// The entity terms of one token: the token and its capital abbreviations
// ("WinML" gives winml, wml and ml).
std::vector<std::string> latinEntityTerms(std::string_view token);
// The union of latinEntityTerms over the text's ASCII tokens.
std::set<std::string> latinEntityTermSet(std::string_view text);
// True iff a has entity terms and b shares one of them.
bool sharesLatinEntityTerm(std::string_view a, std::string_view b);
// True iff the query shares an entity term with any entity (an entity
// without terms stands for its lower-case form).
bool querySharesSearchEntity(const std::vector<std::string>& entities, std::string_view query);
// True iff candidate may be searched in English for a request that is not:
// it is not blank, holds no Chinese, shares an entity (or, without entities,
// a Latin term of context) and reads as a source or technical query.
bool allowsEnglishSourceQueryForEntities(const std::vector<std::string>& entities, std::string_view context,
                                         std::string_view candidate);
// True iff text uses a search operator ("site:", "https://", ...) or names a domain.
bool hasSearchOperatorOrDomainConstraint(std::string_view text);
// True iff token (lower case) has a dot and ends in 2 to 12 lower-case letters.
bool looksLikeDomainToken(std::string_view token);
// True iff text constrains the search or asks for a technical source word.
bool hasSourceQueryIntent(std::string_view text);
// True iff text names a technical-information word ("plugin", "runtime", ...).
bool hasTechnicalInfoIntent(std::string_view text);
// At most 12 distinct lower-case relevance terms of 2 characters or more.
std::vector<std::string> queryRelevanceTerms(const std::vector<std::string>& queries);
// The event words the queries contain, in the event list's order.
std::vector<std::string> queryEventTerms(const std::vector<std::string>& queries);
bool containsAnyTerm(std::string_view text, const std::vector<std::string>& terms);
// How many of the terms text contains.
int countTermMatches(std::string_view text, const std::vector<std::string>& terms);

// The lower-case title, line break, content, line break and URL of a result.
std::string ResultText(const SearchResult& r);

// The first normalised entity of the plan, or none.
std::vector<std::string> searchPlanPrimaryEntities(const SearchPlan* plan);
// The normalised entities and their aliases, trimmed, lower-cased, distinct.
std::vector<std::string> searchEntityNeedles(const std::vector<std::string>& entities);
bool matchesPrimaryEntityNeedles(const std::vector<std::string>& needles, const SearchResult& r);
// True iff the result mentions an entity needle, or there are no needles.
bool matchesPrimaryEntity(const std::vector<std::string>& entities, const SearchResult& r);
// The results mentioning an entity needle, in order (possibly none); all of
// them when the entities give no needles.
std::vector<SearchResult> enforcePrimaryEntityResults(const std::vector<std::string>& entities,
                                                      const std::vector<SearchResult>& results);
// At most 8 Latin-script entities: trimmed of blanks and punctuation, no
// Chinese, no technical source word, no repeats ignoring letter case.
std::vector<std::string> normalizeSearchEntities(const std::vector<std::string>& entities);

}  // namespace brindell::gorsel

// The small text rules with which research reads a request and cleans its
// search queries: task phrases stripped, filler and sentence-like queries
// recognised, a strategy inferred, the entities of a request picked, and the
// default sections of a report. The Chinese word lists are data, matched as
// written; "mentions" means a case-insensitive substring test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text/time.h"
#include "gorsel/records/types.h"

namespace brindell::gorsel {

// The query with relative dates resolved and task phrases ("请帮我",
// "help me", ...) removed, outer blanks and punctuation trimmed and double
// blanks collapsed; possibly empty.
std::string cleanSearchTaskQuery(std::string_view query, const base::Time& now);
// True iff the query mentions task wording ("帮我", "please", ...).
bool hasTaskLanguage(std::string_view query);
// True for an empty query, a lone CJK ideograph, or a filler word such as "一下".
bool looksLikeDegenerateSearchQuery(std::string_view query);
// True for a query that reads like a sentence: over 38 characters, a verbose
// marker, 9 or more blanks, or more than one comma.
bool looksLikeVerboseSearchQuery(std::string_view query);
// The strategy the request's plan text reads as; never "exploratory".
SearchStrategy inferSearchStrategy(std::string_view query, const SearchPlan* plan);
bool looksLikeFocusedSourceQuery(std::string_view text);
bool needsOfficialSourcePlan(std::string_view text);
// The normalised entities of the query and topic, or else of the planner
// and the whole plan text.
std::vector<std::string> primarySearchEntities(std::string_view query, const SearchPlan* plan);
// At most 3 anchor tokens of the text, technical source words left out.
std::vector<std::string> sourcePlanEntities(std::string_view text);
// Five sections (Chinese for a Chinese query) when the query mentions a
// report word, else none.
std::vector<std::string> defaultReportSections(std::string_view query);

// The query, the plan's topic and answer goal and its query texts, joined
// with line breaks: what the text rules read of a request.
std::string PlanText(std::string_view query, const SearchPlan* plan);

}  // namespace brindell::gorsel

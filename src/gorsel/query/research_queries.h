// Query arithmetic of research: the baseline query variants per mode, the
// fixed suffix lists, and relative dates ("today", "昨天", "last week")
// replaced by concrete dates so that a search site sees a date instead of a
// word that means nothing to it. Pure text work; the only outside input is
// the current time, whose zone offset the day arithmetic uses.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text/time.h"
#include "gorsel/records/types.h"

namespace brindell::gorsel {

// One relative-date expression found in a query.
struct relativeDateMatch {
  std::string Label;       // "2026年1月5日"
  std::string ISO;         // "2026-01-05"
  std::string RangeLabel;  // "2025-12-29..2026-01-05" for a range, else empty
  std::vector<std::string> Phrases;  // the group's phrases found, in the group's order
};

// The query's variants, dated expansions and suffix extras, unique, at most
// limit (when it is above 0).
std::vector<std::string> buildResearchQueries(std::string_view query, std::string_view mode, int limit,
                                              const base::Time& now);
// The trimmed query alone ("speed"), with " latest", " overview", " analysis"
// and " limitations" ("quality"), or with " latest" and " overview".
std::vector<std::string> buildQueries(std::string_view query, std::string_view mode);
// The query with each Chinese (for a Chinese query) or English suffix appended.
std::vector<std::string> researchQueryExtras(std::string_view query);
// The resolved query and, when it had relative dates, its dated expansions.
std::pair<std::string, std::vector<std::string>> expandTemporalQuery(std::string_view query, const base::Time& now);
// The query with relative date phrases replaced (as listed, upper case, and
// with a capital first letter); a blank query unchanged. A zero now is the
// current time in UTC.
std::string resolveRelativeDateQuery(std::string_view query, const base::Time& now);
// The (phrase, replacement) pairs of the query's matches, in order.
std::vector<std::pair<std::string, std::string>> relativeDateReplacements(std::string_view query,
                                                                          const base::Time& now);
std::vector<relativeDateMatch> relativeDateMatches(std::string_view query, const base::Time& now);
// The phrases found: non-ASCII ones in the query as written, ASCII ones in
// the lowered query.
std::vector<std::string> matchedRelativePhrases(std::string_view query, std::string_view lowered,
                                                const std::vector<std::string_view>& phrases);
// The seven impact terms when the query names a disaster or accident, else none.
std::vector<std::string> eventImpactTerms(std::string_view query);

}  // namespace brindell::gorsel

/*
 * Turns one user query into an ordered list of search strings. buildResearchQueries drives the
 * rest: expandTemporalQuery replaces relative dates and adds dated expansions, buildQueries adds
 * the variants for the mode, and researchQueryExtras appends fixed suffixes. The date work starts
 * in relativeDateMatches, whose groups become phrase pairs and then text replacements. The order
 * in which strings are added sets their priority, because the limit cuts the list from the end.
 */
#include "gorsel/query/research_queries.h"

#include <algorithm>

#include "base/text/text.h"
#include "gorsel/records/text.h"

namespace brindell::gorsel {

namespace {

struct DateGroup {
  std::vector<std::string_view> phrases;
  int days_back;
  bool range;
};

const std::vector<DateGroup>& DateGroups() {
  // Built once on first use and kept, so the returned reference stays valid. Replacements run in
  // this order: in "the day before yesterday" the group for "yesterday" goes first and gives "the
  // day before 2026-01-04", after which the longer phrase is no longer in the text.
  static const std::vector<DateGroup> groups = {
      {{"今天", "今日", "today"}, 0, false},
      {{"昨天", "昨日", "yesterday"}, 1, false},
      {{"前天", "day before yesterday"}, 2, false},
      {{"上周", "last week"}, 7, true},
      {{"最近", "近日", "recent", "latest"}, 7, true},
  };
  return groups;
}

// Each entry starts with a space because it is appended straight to the query. Earlier entries
// survive a small limit longer.
constexpr std::string_view kChineseExtras[] = {
    " 关键信息", " 最新进展", " 专家解读", " 不同说法", " 一手来源", " 数据", " 时间线", " 影响",
    " 官方通报", " 局限",     " 背景",     " 定义",     " 案例",     " 对比", " 方法",   " 报告",
    " 政策",     " 市场",     " 技术细节", " 风险",     " 收益",     " 常见问题", " 2026"};

constexpr std::string_view kEnglishExtras[] = {
    " key facts",  " recent developments", " expert analysis", " opposing views", " primary sources",
    " statistics", " timeline",            " implications",    " official source", " limitations",
    " background", " definition",          " examples",        " comparison",      " case study",
    " methodology", " data",               " report",          " policy",          " market",
    " technical details", " risks",        " benefits",        " FAQ",             " 2026"};

constexpr std::string_view kChineseImpactTriggers[] = {"大风", "龙卷风", "暴雨", "灾害", "事故", "影响", "伤亡", "损失"};
// Triggers match as substrings. The English ones are sought in the lowered query, so they must be
// lower case.
constexpr std::string_view kEnglishImpactTriggers[] = {"wind",     "tornado", "storm",  "disaster",
                                                       "accident", "impact",  "damage", "casualty"};
constexpr std::string_view kImpactTerms[] = {"事故", "伤亡", "损失", "交通", "停电", "停运", "官方通报"};

bool IsASCII(std::string_view s) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the test without the
  // cast.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

base::Time NowOrUTC(const base::Time& now) { return now.IsZero() ? base::Time::Now().UTC() : now; }

base::Time DaysBefore(const base::Time& t, int days) { return t.Add(-std::chrono::hours(24) * days); }

std::string ChineseDate(const base::Time& t) {
  return fmt::format("{}年{}月{}日", std::stoi(t.Format("%Y")), std::stoi(t.Format("%m")), std::stoi(t.Format("%d")));
}

std::string ISODate(const base::Time& t) { return t.Format("%Y-%m-%d"); }

// "today" as "Today": the first byte in upper case (the phrases are ASCII or Chinese).
std::string CapitalizedFirst(std::string_view phrase) {
  std::string out(phrase);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

std::vector<std::string> matchedRelativePhrases(std::string_view query, std::string_view lowered,
                                                const std::vector<std::string_view>& phrases) {
  std::vector<std::string> out;
  for (std::string_view p : phrases) {
    // An ASCII phrase ignores letter case; the result keeps the list's spelling, so "TODAY" is
    // reported as "today".
    bool found = IsASCII(p) ? base::Contains(lowered, base::ToLower(p)) : base::Contains(query, p);
    if (found) out.emplace_back(p);
  }
  return out;
}

std::vector<relativeDateMatch> relativeDateMatches(std::string_view query, const base::Time& now) {
  const base::Time t = NowOrUTC(now);
  const std::string lowered = base::ToLower(query);
  std::vector<relativeDateMatch> out;
  for (const auto& group : DateGroups()) {
    std::vector<std::string> phrases = matchedRelativePhrases(query, lowered, group.phrases);
    if (phrases.empty()) continue;
    base::Time day = DaysBefore(t, group.days_back);
    relativeDateMatch m{.Label = ChineseDate(day), .ISO = ISODate(day), .Phrases = std::move(phrases)};
    // For 5 January 2026 and 7 days back this gives "2025-12-29..2026-01-05". A non-empty
    // RangeLabel is what marks a match as a range for relativeDateReplacements.
    if (group.range) m.RangeLabel = ISODate(day) + ".." + ISODate(t);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> relativeDateReplacements(std::string_view query,
                                                                          const base::Time& now) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : relativeDateMatches(query, now)) {
    for (const auto& phrase : m.Phrases) {
      // Single days follow the script of the phrase: "today" becomes "2026-01-05", "今天" becomes
      // "2026年1月5日".
      std::string replacement = !m.RangeLabel.empty() ? m.RangeLabel : IsASCII(phrase) ? m.ISO : m.Label;
      out.emplace_back(phrase, std::move(replacement));
    }
  }
  return out;
}

std::string resolveRelativeDateQuery(std::string_view query, const base::Time& now) {
  if (base::IsBlank(query)) return std::string(query);
  std::string text(query);
  // The pairs come from the original query while text changes, so a phrase already consumed by an
  // earlier pair is simply not found.
  for (const auto& [phrase, replacement] : relativeDateReplacements(query, now)) {
    text = base::ReplaceAll(text, phrase, replacement);
    text = base::ReplaceAll(text, base::ToUpperASCII(phrase), replacement);
    text = base::ReplaceAll(text, CapitalizedFirst(phrase), replacement);
  }
  return text;
}

std::vector<std::string> eventImpactTerms(std::string_view query) {
  const std::string lowered = base::ToLower(query);
  if (!containsAny(query, kChineseImpactTriggers) && !containsAny(lowered, kEnglishImpactTriggers)) return {};
  return {std::begin(kImpactTerms), std::end(kImpactTerms)};
}

std::pair<std::string, std::vector<std::string>> expandTemporalQuery(std::string_view query, const base::Time& now) {
  std::string resolved = resolveRelativeDateQuery(query, now);
  // Matches and impact terms are read from the original query, since the resolved text may no
  // longer hold the phrases. A match gives one expansion, or eight with the seven impact terms.
  std::vector<relativeDateMatch> matches = relativeDateMatches(query, NowOrUTC(now));
  std::vector<std::string> expansions;
  if (matches.empty()) return {std::move(resolved), std::move(expansions)};
  const std::vector<std::string> terms = eventImpactTerms(query);
  for (const auto& m : matches) {
    expansions.push_back(resolved + " " + m.Label);
    for (const auto& term : terms) expansions.push_back(resolved + " " + m.Label + " " + term);
  }
  return {std::move(resolved), std::move(expansions)};
}

std::vector<std::string> buildQueries(std::string_view query, std::string_view mode) {
  std::string q = base::TrimmedCopy(query);
  if (q.empty()) return {};
  if (mode == kModeSpeed) return {q};
  if (mode == kModeQuality) {
    return uniqueStrings({q, q + " latest", q + " overview", q + " analysis", q + " limitations"});
  }
  return uniqueStrings({q, q + " latest", q + " overview"});
}

std::vector<std::string> researchQueryExtras(std::string_view query) {
  std::span<const std::string_view> suffixes =
      ContainsChinese(query) ? std::span<const std::string_view>(kChineseExtras) : kEnglishExtras;
  std::vector<std::string> out;
  for (std::string_view s : suffixes) out.push_back(std::string(query) + std::string(s));
  return out;
}

std::vector<std::string> buildResearchQueries(std::string_view query, std::string_view mode, int limit,
                                              const base::Time& now) {
  auto [resolved, expansions] = expandTemporalQuery(query, now);
  std::vector<std::string> list = buildQueries(resolved, mode);
  list.insert(list.end(), expansions.begin(), expansions.end());
  // An ASCII phrase resolves to an ISO date or range, so an English query still gets the English
  // suffixes here.
  for (auto& extra : researchQueryExtras(resolved)) list.push_back(std::move(extra));
  // Repeats go before the cut so that they take no places: in quality mode " limitations" comes
  // from both buildQueries and the English suffixes.
  list = uniqueStrings(list);
  // A limit of 0 or below keeps the whole list; testing the sign first keeps a negative value from
  // becoming a huge size.
  if (limit > 0 && static_cast<std::size_t>(limit) < list.size()) list.resize(static_cast<std::size_t>(limit));
  return list;
}

}  // namespace brindell::gorsel

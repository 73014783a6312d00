/*
 * Turns a planner's raw plan into one ready for searching, in steps that feed each other. Goal and
 * topic come first, because strategy inference and entity picking read them; the entities then
 * help decide which English queries a Chinese request keeps and which official-source queries are
 * built. Kept queries and overrides share one set of source and text pairs, so an override never
 * repeats a kept query. The output plan holds the planner's raw queries until the final merge,
 * since the text rules read them through PlanText.
 */
#include "gorsel/query/plan_normalize.h"

#include <algorithm>

#include "base/text/text.h"
#include "gorsel/query/query_rules.h"
#include "gorsel/query/terms.h"
#include "gorsel/records/text.h"

namespace brindell::gorsel {

namespace {

constexpr std::string_view kStrategies[] = {kStrategyFocused, kStrategyTemporalNews, kStrategyComparative,
                                            kStrategySurvey, kStrategyExploratory};
constexpr std::string_view kKnownSources[] = {kSourceWeb, kSourceAcademic, kSourceDiscussions, kSourceUploads};
constexpr std::string_view kPlanReportWords[] = {"报告", "分析", "report", "analysis"};
constexpr std::string_view kOverrideSuffixes[] = {" official documentation", " API reference", " GitHub repository"};
constexpr std::size_t kMaxOverrideEntities = 3;

// The entry's source when it is enabled, else "web" (even when web is not).
std::string EnabledSourceOr(const std::string& source, const std::vector<SearchSource>& enabled) {
  if (!source.empty() && HasSource(enabled, source)) return source;
  return std::string(kSourceWeb);
}

}  // namespace

int PlannedQueryCap(std::string_view mode) {
  if (mode == kModeSpeed) return 3;
  if (mode == kModeQuality) return 12;
  return 6;
}

std::vector<SearchSource> NormalizeSearchSources(const std::vector<SearchSource>& sources) {
  std::vector<SearchSource> out;
  for (const auto& s : sources) {
    // The match is exact, so "Academic" counts as unknown. Mapping to "web" before the repeat
    // check lets {"Academic", "web", "x"} shrink to a single "web".
    bool known = std::find(std::begin(kKnownSources), std::end(kKnownSources), s) != std::end(kKnownSources);
    std::string source = known ? s : std::string(kSourceWeb);
    if (!HasSource(out, source)) out.push_back(std::move(source));
  }
  if (out.empty()) out.emplace_back(kSourceWeb);
  return out;
}

bool allowsEnglishTechnicalPlanQuery(std::string_view query, std::string_view candidate, const SearchPlan& plan) {
  return allowsEnglishSourceQueryForEntities(plan.Entities, PlanText(query, &plan), candidate);
}

std::vector<PlannedSearchQuery> technicalPlanQueryOverrides(std::string_view query, const SearchPlan& plan) {
  // The text includes the plan's own queries, so a planned "what is WinML" can call for official
  // sources even when the request itself does not.
  const std::string text = PlanText(query, &plan);
  if (!needsOfficialSourcePlan(text)) return {};
  std::vector<std::string> entities = !plan.Entities.empty() ? plan.Entities : sourcePlanEntities(text);
  // The plan's entity list is not bounded here and each entity makes three queries, so this cut
  // holds the overrides to nine.
  if (entities.size() > kMaxOverrideEntities) entities.resize(kMaxOverrideEntities);
  std::vector<std::string> texts;
  for (const auto& e : entities) {
    for (std::string_view suffix : kOverrideSuffixes) texts.push_back(e + std::string(suffix));
  }
  std::vector<PlannedSearchQuery> out;
  for (auto& t : uniqueStrings(texts)) {
    out.push_back({.Query = std::move(t),
                   .Purpose = "official technical source",
                   .Source = std::string(kSourceWeb),
                   .Priority = static_cast<int>(out.size()) + 1});
  }
  return out;
}

std::vector<PlannedSearchQuery> prioritizeTechnicalPlanQueries(std::string_view query,
                                                               const std::vector<PlannedSearchQuery>& kept, int cap,
                                                               const std::vector<SearchSource>& enabled,
                                                               const SearchPlan& plan, PlannedQueryKeys& keys) {
  std::vector<PlannedSearchQuery> overrides = technicalPlanQueryOverrides(query, plan);
  if (overrides.empty()) return kept;
  // A negative cap becomes 0; cast straight to an unsigned type it would turn into a huge limit.
  const std::size_t limit = static_cast<std::size_t>(std::max(cap, 0));
  std::vector<PlannedSearchQuery> out;
  for (const auto& o : overrides) {
    if (out.size() >= limit) break;
    std::string text = base::TrimmedCopy(o.Query);
    if (text.empty()) continue;
    std::string source = EnabledSourceOr(o.Source, enabled);
    // The set arrives holding the kept pairs, so the planner's wording wins over an equal
    // override.
    if (!keys.emplace(source, base::ToLower(text)).second) continue;
    int priority = o.Priority < 1 ? static_cast<int>(out.size()) + 1 : o.Priority;
    out.push_back({.Query = std::move(text), .Purpose = o.Purpose, .Source = std::move(source), .Priority = priority});
  }
  // Kept queries get only the room left: with cap 6, the six overrides of two entities leave none.
  // They keep their own priorities, so a number may occur twice in the result.
  for (const auto& k : kept) {
    if (out.size() >= limit) break;
    out.push_back(k);
  }
  return out;
}

SearchPlan normalizeSearchPlan(std::string_view query, std::string_view mode, const std::vector<SearchSource>& sources,
                               const SearchPlan& plan, const Classification& classification, const base::Time& now) {
  std::vector<SearchSource> all = sources;
  all.insert(all.end(), classification.Sources.begin(), classification.Sources.end());
  const std::vector<SearchSource> enabled = NormalizeSearchSources(all);

  SearchPlan out = plan;
  out.AnswerGoal = base::TrimmedCopy(FirstNonBlank({plan.AnswerGoal, classification.StandaloneFollowUp, query}));
  // The goal is only trimmed, but the topic also loses its task phrases and may end up empty when
  // the text holds nothing else.
  out.Topic = cleanSearchTaskQuery(FirstNonBlank({plan.Topic, classification.StandaloneFollowUp, query}), now);
  if (std::find(std::begin(kStrategies), std::end(kStrategies), out.Strategy) == std::end(kStrategies)) {
    out.Strategy = inferSearchStrategy(query, &out);
  }
  if (out.Language.empty()) out.Language = ContainsChinese(query) ? "zh" : "en";
  // The planner's entities are the fallback inside this call, so the old list must still be in
  // place when it runs.
  out.Entities = primarySearchEntities(query, &out);

  const int cap = PlannedQueryCap(mode);
  const bool chinese_only = ContainsChinese(query) && !asksForForeignSources(query);
  PlannedQueryKeys keys;
  std::vector<PlannedSearchQuery> kept;
  for (const auto& q : plan.Queries) {
    // The cap counts kept queries, not those read, so a dropped query costs no place.
    if (static_cast<int>(kept.size()) >= cap) break;
    std::string text = cleanSearchTaskQuery(q.Query, now);
    if (text.empty() || looksLikeDegenerateSearchQuery(text)) continue;
    if (chinese_only && !ContainsChinese(text) && !allowsEnglishTechnicalPlanQuery(query, text, out)) continue;
    std::string source = EnabledSourceOr(q.Source, enabled);
    // The key is built after cleaning and source fallback, because two different planned queries
    // can become the same search. It must also come before text and source are moved from below.
    if (!keys.emplace(source, base::ToLower(text)).second) continue;
    int priority = q.Priority < 1 ? static_cast<int>(kept.size()) + 1 : q.Priority;
    kept.push_back({.Query = std::move(text), .Purpose = q.Purpose, .Source = std::move(source), .Priority = priority});
  }
  // The overrides read the planner's own queries, so they are replaced only now.
  out.Queries = prioritizeTechnicalPlanQueries(query, kept, cap, enabled, out, keys);

  // Sections the planner gave are left alone. A report word in the goal alone passes this test but
  // adds nothing, as defaultReportSections looks at the query only.
  if (out.ReportSections.empty() && containsAnyFold(out.AnswerGoal + " " + std::string(query), kPlanReportWords)) {
    out.ReportSections = defaultReportSections(query);
  }
  return out;
}

}  // namespace brindell::gorsel

/*
 * Builds search queries from fixed suffix templates when no plan supplies them, and reads queries
 * back out of a plan. fallbackSearchPlanForQuery cleans a topic, has fallbackPlannedQueries expand
 * it and passes the result through normalizeSearchPlan, so its final texts can differ from the
 * templates. plannedResearchQueries falls back on it when neither plan of the request has queries.
 * The functions keep no state, and those that take a plan pointer accept null.
 */
#include "gorsel/query/plan_fallback.h"

#include "base/text/text.h"
#include "gorsel/query/plan_normalize.h"
#include "gorsel/query/query_rules.h"
#include "gorsel/query/research_queries.h"
#include "gorsel/records/text.h"

namespace brindell::gorsel {

namespace {

constexpr std::string_view kIncidentWords[] = {"事故", "伤亡", "灾害",     "大风",       "龙卷风", "暴雨",
                                               "强对流", "停电", "incident", "casualties", "storm"};
constexpr std::string_view kFallbackMarketWords[] = {"行业", "市场", "产业", "竞争", "industry", "market", "sector"};

// The first entry of each suffix table is empty, which puts the bare topic at the head of the
// list, where a cap reaches it last.
constexpr std::string_view kIncidentSuffixes[] = {"", " 官方通报", " 事故 伤亡", " 交通 停电 损失", " 影响"};
constexpr std::string_view kMarketSuffixes[] = {"", " 市场规模", " 竞争格局", " 政策", " 趋势", " 风险"};
constexpr std::string_view kChineseSuffixes[] = {"", " 最新进展", " 数据 评价", " 影响 风险", " 官方 一手来源",
                                                 " 不同观点"};
constexpr std::string_view kEnglishSuffixes[] = {"",
                                                 " latest developments",
                                                 " data analysis",
                                                 " impact risks",
                                                 " official sources",
                                                 " opposing views"};

// Matched to queries by position alone, whichever suffix table was used: the second incident
// query, with 官方通报, is labelled latest developments, and the fifth and later ones get
// kLaterPurpose.
constexpr std::string_view kPurposes[] = {"core topic", "latest developments", "data and evidence", "impact and risk"};
constexpr std::string_view kLaterPurpose = "additional perspective";

std::string_view PurposeAt(std::size_t index) {
  return index < std::size(kPurposes) ? kPurposes[index] : kLaterPurpose;
}

}  // namespace

// The query picks the suffix table, while the topic is the text that the suffixes are added to;
// the two can differ when the topic comes from a follow-up.
std::vector<std::string> fallbackPlannedQueries(std::string_view topic, std::string_view query, std::string_view mode) {
  if (base::IsBlank(topic)) return {};
  std::span<const std::string_view> suffixes = kEnglishSuffixes;
  // The word lists are consulted only for a query with Chinese in it, so a purely English storm
  // query gets the English suffixes. Incident words win over market words when both occur.
  if (ContainsChinese(query)) {
    if (containsAnyFold(query, kIncidentWords)) {
      suffixes = kIncidentSuffixes;
    } else if (containsAnyFold(query, kFallbackMarketWords)) {
      suffixes = kMarketSuffixes;
    } else {
      suffixes = kChineseSuffixes;
    }
  }
  std::vector<std::string> list;
  for (std::string_view s : suffixes) list.push_back(std::string(topic) + std::string(s));
  list = uniqueStrings(list);
  // Cut from the end after duplicates are gone: in speed mode six English variants become the
  // first three.
  const std::size_t cap = static_cast<std::size_t>(PlannedQueryCap(mode));
  if (list.size() > cap) list.resize(cap);
  return list;
}

SearchPlan fallbackSearchPlanForQuery(std::string_view query, std::string_view mode,
                                      const std::vector<SearchSource>& sources, const Classification& classification,
                                      const base::Time& now) {
  SearchPlan plan;
  plan.Topic = cleanSearchTaskQuery(FirstNonBlank({classification.StandaloneFollowUp, query}), now);
  // A follow-up made of task phrases alone, such as 帮我看看, cleans to nothing, so the query itself
  // gets a try. If that cleans to nothing too, the plan gets no template queries.
  if (plan.Topic.empty()) plan.Topic = cleanSearchTaskQuery(query, now);
  plan.AnswerGoal =
      base::TrimmedCopy(FirstNonBlank({classification.AnswerGoal, classification.StandaloneFollowUp, query}));
  // Receives the plan while only its topic and answer goal are set, so moving this call changes
  // what it can read.
  plan.Strategy = inferSearchStrategy(query, &plan);
  plan.Language = ContainsChinese(query) ? "zh" : "en";
  std::vector<std::string> texts = fallbackPlannedQueries(plan.Topic, query, mode);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    plan.Queries.push_back({.Query = std::move(texts[i]),
                            .Purpose = std::string(PurposeAt(i)),
                            .Source = std::string(kSourceWeb),
                            .Priority = static_cast<int>(i) + 1});
  }
  plan.ReportSections = defaultReportSections(query);
  return normalizeSearchPlan(query, mode, sources, plan, classification, now);
}

std::vector<std::string> cleanTaskQueries(const std::vector<std::string>& queries, const base::Time& now) {
  std::vector<std::string> cleaned;
  for (const auto& q : queries) {
    std::string c = cleanSearchTaskQuery(q, now);
    if (!c.empty()) cleaned.push_back(std::move(c));
  }
  // Runs after cleaning, which can make texts equal: 请帮我 rust becomes rust and then absorbs Rust.
  return uniqueStrings(cleaned);
}

std::vector<std::string> plannedResearchQueries(int max, const ResearchRequest& request) {
  std::vector<std::string> list = searchPlanQueries(PlanOf(request.SearchPlan));
  if (list.empty()) list = searchPlanQueries(PlanOf(request.Classification.SearchPlan));
  if (list.empty()) {
    SearchPlan fallback = fallbackSearchPlanForQuery(request.Query, request.Mode, request.Sources,
                                                     request.Classification, request.Now);
    list = searchPlanQueries(&fallback);
  }
  if (list.empty()) list = buildResearchQueries(request.Query, request.Mode, max, request.Now);
  // Cleaning comes before the cut, so that empty and repeated queries take no places: with max 2,
  // 请帮我 WinML, winml and WinML docs give WinML and WinML docs.
  list = cleanTaskQueries(list, request.Now);
  if (max > 0 && list.size() > static_cast<std::size_t>(max)) list.resize(static_cast<std::size_t>(max));
  return list;
}

std::vector<std::string> plannedQueriesForSource(const SearchPlan* plan, std::string_view source) {
  if (plan == nullptr) return {};
  std::vector<std::string> texts;
  for (const auto& q : plan->Queries) {
    if (base::IsBlank(q.Query)) continue;
    if (source == kSourceWeb || q.Source.empty() || q.Source == source) texts.push_back(q.Query);
  }
  return uniqueStrings(texts);
}

bool shouldReplaceWithPlannedQueries(const SearchPlan* plan, std::string_view source,
                                     const std::vector<std::string>& queries) {
  // Also the exit for a null plan; without planned queries there is nothing to put in place of the
  // poor ones.
  if (plannedQueriesForSource(plan, source).empty()) return false;
  for (const auto& q : queries) {
    if (plan != nullptr && allowsEnglishTechnicalPlanQuery("", q, *plan)) continue;
    if (looksLikeDegenerateSearchQuery(q) || hasTaskLanguage(q) || looksLikeVerboseSearchQuery(q)) return true;
  }
  return false;
}

std::string formatSearchPlanForResearch(const SearchPlan* plan) {
  if (plan == nullptr) return "";
  std::string out = "<query_plan>\n";
  auto line = [&out](std::string_view tag, const std::string& value) {
    if (base::IsBlank(value)) return;
    out += fmt::format("<{0}>{1}</{0}>\n", tag, xmlishEscape(value));
  };
  auto list = [&out](std::string_view outer, std::string_view inner, const std::vector<std::string>& values) {
    // Only an empty vector drops the element. One that holds nothing but blank entries still
    // prints the outer tags, with nothing between them.
    if (values.empty()) return;
    out += fmt::format("<{}>", outer);
    for (const auto& v : values) {
      if (!base::IsBlank(v)) out += fmt::format("<{0}>{1}</{0}>", inner, xmlishEscape(v));
    }
    out += fmt::format("</{}>\n", outer);
  };
  line("answer_goal", plan->AnswerGoal);
  line("topic", plan->Topic);
  line("language", plan->Language);
  line("strategy", plan->Strategy);
  list("entities", "entity", plan->Entities);
  for (const auto& q : plan->Queries) {
    if (base::IsBlank(q.Query)) continue;
    // Source and purpose are escaped because they sit inside quoted attributes, where a bare quote
    // would end the value.
    out += fmt::format("<query source=\"{}\" priority=\"{}\" purpose=\"{}\">{}</query>\n", xmlishEscape(q.Source),
                       q.Priority, xmlishEscape(q.Purpose), xmlishEscape(q.Query));
  }
  list("report_sections", "section", plan->ReportSections);
  out += "</query_plan>";
  return out;
}

}  // namespace brindell::gorsel

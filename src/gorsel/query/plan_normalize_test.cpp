/*
 * Runs whole plans through normalizeSearchPlan and checks the fields that come out, with small
 * direct checks of the source list and the overrides. The Normalize helper supplies a fixed clock,
 * "balanced" mode (six queries) and web as the only source, so a test spells out just what it
 * varies. Expected query lists are compared in order, because overrides must precede planned
 * queries and planned queries must keep their sequence.
 */
#include "gorsel/query/plan_normalize.h"

#include <gtest/gtest.h>

#include "gorsel/query/test_util.h"

namespace brindell::gorsel {
namespace {

using Strings = std::vector<std::string>;
using testutil::FixedNow;

const std::vector<SearchSource> kWebOnly = {"web"};

SearchPlan Normalize(std::string_view query, const SearchPlan& plan, std::string_view mode = "balanced",
                     const std::vector<SearchSource>& sources = kWebOnly, const Classification& c = {}) {
  return normalizeSearchPlan(query, mode, sources, plan, c, FixedNow());
}

Strings Texts(const SearchPlan& plan) {
  Strings out;
  for (const auto& q : plan.Queries) out.push_back(q.Query);
  return out;
}

TEST(GorselPlanNormalizeTest, FillsGoalTopicStrategyAndLanguage) {
  Classification c{.StandaloneFollowUp = "  请帮我介绍一下 rust 所有权  "};
  // The goal keeps its wording and loses only the outer blanks, while the topic also drops "请帮我"
  // and "介绍一下". Both come from the follow-up, which ranks ahead of the query when the plan's own
  // fields are blank.
  SearchPlan plan = Normalize("rust 所有权", {.Strategy = "Survey"}, "balanced", kWebOnly, c);
  EXPECT_EQ(plan.AnswerGoal, "请帮我介绍一下 rust 所有权");
  EXPECT_EQ(plan.Topic, "rust 所有权");
  EXPECT_EQ(plan.Strategy, "focused");  // a capitalised strategy word is inferred again (from "介绍")
  EXPECT_EQ(plan.Language, "zh");

  // Values already present survive: a known strategy word is not inferred again, and the language
  // is replaced only when empty, so even "other" stays.
  SearchPlan kept = Normalize("market survey of EVs", {.AnswerGoal = " goal ", .Strategy = "comparative", .Language = "other"});
  EXPECT_EQ(kept.AnswerGoal, "goal");
  EXPECT_EQ(kept.Strategy, "comparative");
  EXPECT_EQ(kept.Language, "other");
  EXPECT_EQ(Normalize("market survey of EVs", {}).Strategy, "survey");
  EXPECT_EQ(Normalize("market survey of EVs", {}).Language, "en");
}

TEST(GorselPlanNormalizeTest, ChineseRequestsKeepOnlyAllowedEnglishQueries) {
  // A technical-information query may stay; one naming another entity may not.
  SearchPlan planned{
      .Queries = {{.Query = "Vulkan news"}, {.Query = "WinML inference benchmark"}, {.Query = "WinML 教程"}}};
  // "WinML 教程" contains Chinese and so never needs the allowance for English queries; "Vulkan
  // news" needs it and is refused.
  EXPECT_EQ(Texts(Normalize("WinML 怎么用", planned)), (Strings{"WinML inference benchmark", "WinML 教程"}));
  const Strings all = {"Vulkan news", "WinML inference benchmark", "WinML 教程"};
  // The same request with "英文资料" (English material) added keeps all three, and so does the English
  // request, to which the filter does not apply.
  EXPECT_EQ(Texts(Normalize("WinML 怎么用 英文资料", planned)), all);
  EXPECT_EQ(Texts(Normalize("WinML usage", planned)), all);
}

TEST(GorselPlanNormalizeTest, QueriesCleanedSourcedDedupedAndCapped) {
  SearchPlan planned{.Queries = {
                         {.Query = "请帮我搜索 rust borrow checker", .Source = "academic", .Priority = 0},
                         {.Query = "Rust borrow checker", .Source = "web"},  // same pair as the first now
                         {.Query = "一下"},                                 // degenerate
                         {.Query = "rust lifetimes", .Source = "WEB", .Priority = 7},
                         {.Query = "rust forum", .Source = "discussions"},
                         {.Query = "   "},
                     }};
  SearchPlan plan = Normalize("rust borrow checker", planned);
  // Six planned queries become three: the second repeats the first after cleaning, "一下" is filler
  // and the last is blank.
  ASSERT_EQ(plan.Queries.size(), 3u);
  EXPECT_EQ(plan.Queries[0].Query, "rust borrow checker");
  EXPECT_EQ(plan.Queries[0].Source, "web");
  // A priority below 1 is replaced by the query's place among the kept ones, here 1; the 7 further
  // down is left as given.
  EXPECT_EQ(plan.Queries[0].Priority, 1);
  EXPECT_EQ(plan.Queries[1].Source, "web");
  EXPECT_EQ(plan.Queries[1].Priority, 7);
  EXPECT_EQ(plan.Queries[2].Query, "rust forum");
  // "discussions" is a known source, but this run has not enabled it, so the query falls back to
  // web.
  EXPECT_EQ(plan.Queries[2].Source, "web");

  // Enabled sources come from the run and the classification.
  Classification c{.Sources = {"discussions", "forum"}};
  // "forum" is unknown and turns into web, so academic, discussions and web are enabled. The first
  // two queries now differ in source and both stay, which makes four.
  SearchPlan with_sources = Normalize("rust borrow checker", planned, "balanced", {"academic"}, c);
  std::vector<SearchSource> sources;
  for (const auto& q : with_sources.Queries) sources.push_back(q.Source);
  EXPECT_EQ(sources, (std::vector<SearchSource>{"academic", "web", "web", "discussions"}));

  SearchPlan seven;
  for (int i = 1; i <= 7; ++i) seven.Queries.push_back({.Query = "rust topic " + std::to_string(i)});
  EXPECT_EQ(Texts(Normalize("rust", seven, "speed")), (Strings{"rust topic 1", "rust topic 2", "rust topic 3"}));
  // The quality cap of 12 is above the seven planned, so nothing is cut.
  EXPECT_EQ(Normalize("rust", seven, "quality").Queries.size(), 7u);
  EXPECT_EQ(Normalize("rust", seven, "Speed").Queries.size(), 6u);  // modes compare exactly
}

TEST(GorselPlanNormalizeTest, OfficialSourcesFirstForTechnicalRequests) {
  SearchPlan planned{.Queries = {{.Query = "winml vs directml benchmark"}, {.Query = "winml forum"}}};
  // Two entities times three suffixes fill the balanced cap of 6, which pushes out both planned
  // queries.
  EXPECT_EQ(Texts(Normalize("WinML vs DirectML API reference", planned)),
            (Strings{"WinML official documentation", "WinML API reference", "WinML GitHub repository",
                     "DirectML official documentation", "DirectML API reference", "DirectML GitHub repository"}));

  SearchPlan three = Normalize("WinML DirectML ONNXRuntime docs", planned, "quality");
  // Three entities give nine overrides and the two planned queries follow, 11 in all and still
  // under the quality cap of 12.
  ASSERT_EQ(three.Queries.size(), 11u);
  EXPECT_EQ(three.Queries[8].Query, "ONNXRuntime GitHub repository");
  EXPECT_EQ(three.Queries[8].Purpose, "official technical source");
  EXPECT_EQ(three.Queries[8].Priority, 9);
  EXPECT_EQ(three.Queries[9].Query, "winml vs directml benchmark");

  // An override equal to a planned query stays once, at the planned query's place.
  SearchPlan same{.Queries = {{.Query = "winml api REFERENCE", .Source = "web"}}};
  EXPECT_EQ(Texts(Normalize("WinML API reference", same)),
            (Strings{"WinML official documentation", "WinML GitHub repository", "winml api REFERENCE"}));

  EXPECT_TRUE(technicalPlanQueryOverrides("rust tutorial", {}).empty());
}

TEST(GorselPlanNormalizeTest, ReportSections) {
  EXPECT_EQ(Normalize("新能源汽车行业报告", {}).ReportSections,
            (Strings{"背景", "关键事实", "数据与证据", "影响与风险", "结论"}));
  // The report word stands only in the goal, and the default sections depend on the query, so none
  // are added.
  EXPECT_TRUE(Normalize("EV sales", {.AnswerGoal = "a short report"}).ReportSections.empty());
  EXPECT_EQ(Normalize("EV report", {.ReportSections = {"Own"}}).ReportSections, (Strings{"Own"}));
}

TEST(GorselPlanNormalizeTest, Sources) {
  EXPECT_EQ(NormalizeSearchSources({}), (std::vector<SearchSource>{"web"}));
  // "Academic" becomes web and takes the first place; the later "web" and the unknown "x" then
  // count as repeats of it.
  EXPECT_EQ(NormalizeSearchSources({"Academic", "uploads", "web", "x"}), (std::vector<SearchSource>{"web", "uploads"}));
}

}  // namespace
}  // namespace brindell::gorsel

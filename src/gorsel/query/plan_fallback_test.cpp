/*
 * Checks the template plan, the choice of seed queries and the prompt block against exact texts,
 * so a changed suffix, cap or cleaning rule shows up here. The clock is fixed, because cleaning
 * and normalising turn words such as latest into date ranges counted from now. Chinese inputs
 * steer the path taken, by an incident word, a market word or nothing but task phrases.
 */
#include "gorsel/query/plan_fallback.h"

#include <gtest/gtest.h>

#include "gorsel/query/test_util.h"

namespace brindell::gorsel {
namespace {

using Strings = std::vector<std::string>;
using testutil::FixedNow;

// Passes web as the one source and an empty classification unless a test gives its own, so the
// topic normally comes from the query.
SearchPlan Fallback(std::string_view query, std::string_view mode = "balanced", const Classification& c = {}) {
  return fallbackSearchPlanForQuery(query, mode, {"web"}, c, FixedNow());
}

TEST(GorselPlanFallbackTest, TemplatePlans) {
  SearchPlan storm = Fallback("江苏龙卷风");
  ASSERT_EQ(storm.Queries.size(), 5u);
  EXPECT_EQ(storm.Queries[0].Query, "江苏龙卷风");
  EXPECT_EQ(storm.Queries[0].Purpose, "core topic");
  EXPECT_EQ(storm.Queries[1].Query, "江苏龙卷风 官方通报");
  EXPECT_EQ(storm.Queries[1].Purpose, "latest developments");
  EXPECT_EQ(storm.Queries[4].Query, "江苏龙卷风 影响");
  // Index 4 lies past the four named purposes, so the later-purpose text applies.
  EXPECT_EQ(storm.Queries[4].Purpose, "additional perspective");
  EXPECT_EQ(storm.Queries[4].Priority, 5);
  EXPECT_EQ(storm.Queries[4].Source, "web");
  EXPECT_EQ(storm.Language, "zh");

  struct Case {
    const char* query;
    const char* mode;
    Strings want;
  };
  // 行业 selects the market table and 量子计算, with no listed word, the general Chinese one. Speed
  // keeps three of six variants; quality and balanced keep all six here.
  const Case cases[] = {
      // Normalisation resolves "latest" in the template query to the last week.
      {"electric vehicle sales", "speed",
       {"electric vehicle sales", "electric vehicle sales 2025-12-29..2026-01-05 developments",
        "electric vehicle sales data analysis"}},
      {"新能源汽车行业", "quality",
       {"新能源汽车行业", "新能源汽车行业 市场规模", "新能源汽车行业 竞争格局", "新能源汽车行业 政策",
        "新能源汽车行业 趋势", "新能源汽车行业 风险"}},
      {"量子计算", "balanced",
       {"量子计算", "量子计算 最新进展", "量子计算 数据 评价", "量子计算 影响 风险", "量子计算 官方 一手来源",
        "量子计算 不同观点"}},
  };
  for (const auto& c : cases) {
    SearchPlan plan = Fallback(c.query, c.mode);
    EXPECT_EQ(searchPlanQueries(&plan), c.want) << c.query;
  }
  // The same topic without normalisation: latest is still a word here, which shows that the date
  // range above is put in after the templates.
  EXPECT_EQ(fallbackPlannedQueries("electric vehicle sales", "electric vehicle sales", "speed"),
            (Strings{"electric vehicle sales", "electric vehicle sales latest developments",
                     "electric vehicle sales data analysis"}));
}

TEST(GorselPlanFallbackTest, TopicFromTheFollowUpOrTheQuery) {
  // The follow-up is nothing but a task phrase: as a topic it cleans to empty and the query takes
  // over, but the answer goal is not cleaned that way and keeps it.
  Classification task_only{.StandaloneFollowUp = "帮我看看"};
  SearchPlan plan = Fallback("WinML 性能", "speed", task_only);
  EXPECT_EQ(plan.Topic, "WinML 性能");
  EXPECT_EQ(plan.AnswerGoal, "帮我看看");
  EXPECT_EQ(plan.Queries.size(), 3u);

  SearchPlan empty = Fallback("请帮我写一份");
  EXPECT_TRUE(empty.Topic.empty());
  EXPECT_TRUE(empty.Queries.empty());
  EXPECT_TRUE(fallbackPlannedQueries("  ", "query", "balanced").empty());
}

TEST(GorselPlanFallbackTest, PlannedQueriesForSource) {
  SearchPlan plan{.Queries = {{.Query = "a", .Source = "web"},
                              {.Query = "b", .Source = "academic"},
                              {.Query = " c "},
                              {.Query = "B", .Source = "academic"},
                              {.Query = "  ", .Source = "academic"}}};
  // c has no source and so serves academic as well; B repeats b apart from letter case, and the
  // blank query is dropped.
  EXPECT_EQ(plannedQueriesForSource(&plan, "academic"), (Strings{"b", "c"}));
  EXPECT_EQ(plannedQueriesForSource(&plan, "web"), (Strings{"a", "b", "c"}));
  EXPECT_TRUE(plannedQueriesForSource(nullptr, "web").empty());
}

TEST(GorselPlanFallbackTest, ShouldReplaceWithPlannedQueries) {
  SearchPlan plan{.Entities = {"WinML"}, .Queries = {{.Query = "WinML 教程", .Source = "web"}}};
  struct Case {
    const char* name;
    std::string source;
    Strings queries;
    bool want;
  };
  // One poor query condemns the whole list, as the first case shows. The last case has the same
  // poor query, yet the plan holds only a web query, so nothing could replace it.
  const Case cases[] = {
      {"one degenerate query", "web", {"WinML docs", "一下"}, true},
      {"task wording", "web", {"帮我找 WinML"}, true},
      {"a sentence", "web", {"what is the best way to run winml models on a laptop"}, true},
      {"all good", "web", {"WinML docs", "onnx runtime"}, false},
      {"allowed English technical query passes", "web", {"please WinML API reference"}, false},
      {"no planned queries for the source", "academic", {"一下"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldReplaceWithPlannedQueries(&plan, c.source, c.queries), c.want) << c.name;
  }
  EXPECT_FALSE(shouldReplaceWithPlannedQueries(nullptr, "web", {"一下"}));
}

TEST(GorselPlanFallbackTest, PlannedResearchQueries) {
  ResearchRequest request{.Query = "WinML", .Mode = "balanced", .Now = FixedNow()};
  request.SearchPlan = SearchPlan{.Queries = {{.Query = "请帮我 WinML"},
                                              {.Query = "winml"},
                                              {.Query = "WinML docs"},
                                              {.Query = "WinML today"},
                                              {.Query = "WinML 2"}}};
  // 请帮我 WinML cleans to WinML, which absorbs winml, so the second place goes to WinML docs.
  EXPECT_EQ(plannedResearchQueries(2, request), (Strings{"WinML", "WinML docs"}));
  EXPECT_EQ(plannedResearchQueries(0, request).size(), 4u);

  // Without plans: the fallback plan's queries.
  ResearchRequest bare{.Query = "electric vehicle sales", .Mode = "speed", .Now = FixedNow()};
  EXPECT_EQ(plannedResearchQueries(2, bare),
            (Strings{"electric vehicle sales", "electric vehicle sales 2025-12-29..2026-01-05 developments"}));

  // A query of task phrases only: the query builder's variants, cleaned.
  ResearchRequest task_only{.Query = "请帮我", .Mode = "balanced", .Now = FixedNow()};
  // Reached because the fallback plan's topic cleans to nothing, which leaves that plan without
  // queries too.
  EXPECT_EQ(plannedResearchQueries(6, task_only),
            (Strings{"2025-12-29..2026-01-05", "overview", "关键信息", "最新进展", "专家解读"}));

  // The first spelling wins, so the result is rust and not Rust; 帮我 disappears as a task phrase.
  EXPECT_EQ(cleanTaskQueries({"请帮我 rust", "Rust", "  ", "帮我"}, FixedNow()), (Strings{"rust"}));
}

TEST(GorselPlanFallbackTest, FormatSearchPlanForResearch) {
  SearchPlan plan{.AnswerGoal = "Explain <WinML>",
                  .Topic = "  ",
                  .Strategy = "focused",
                  .Language = "en",
                  .Entities = {"WinML", " "},
                  .Queries = {{.Query = "a<b", .Purpose = "say \"hi\"", .Source = "web", .Priority = 1},
                              {.Query = " "}},
                  .ReportSections = {"Background"}};
  // The blank topic, the blank entity and the blank second query leave no trace. Angle brackets
  // and quotes arrive escaped, and the block ends without a newline.
  EXPECT_EQ(formatSearchPlanForResearch(&plan),
            "<query_plan>\n"
            "<answer_goal>Explain &lt;WinML&gt;</answer_goal>\n"
            "<language>en</language>\n"
            "<strategy>focused</strategy>\n"
            "<entities><entity>WinML</entity></entities>\n"
            "<query source=\"web\" priority=\"1\" purpose=\"say &quot;hi&quot;\">a&lt;b</query>\n"
            "<report_sections><section>Background</section></report_sections>\n"
            "</query_plan>");

  SearchPlan blanks{.Entities = {" ", ""}};
  EXPECT_EQ(formatSearchPlanForResearch(&blanks), "<query_plan>\n<entities></entities>\n</query_plan>");
  EXPECT_EQ(formatSearchPlanForResearch(nullptr), "");
}

}  // namespace
}  // namespace brindell::gorsel

/*
 * Pins the text rules down with tables of inputs and expected results, including rows that record
 * the side effects of plain substring matching. Rows sit on both sides of the limits, so a changed
 * threshold or a reordered test shows up as a failure. Each table loop prints the query of a
 * failing row.
 */
#include "gorsel/query/query_rules.h"

#include <gtest/gtest.h>

#include "gorsel/query/test_util.h"

namespace brindell::gorsel {
namespace {

using Strings = std::vector<std::string>;
using testutil::FixedNow;

TEST(GorselQueryRulesTest, CleanSearchTaskQuery) {
  struct Case {
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"请帮我写一份WinML的分析报告", "WinML"},
      {"write an essay on rust", "essay on rust"},  // the longer phrase wins over "write a"
      {"申请表格", "申表格"},                        // blind to word edges
      {"displeased users", "disd users"},
      {"Please explain WinML", "Please explain WinML"},  // English phrases only in lower case
      {"请帮我，写一份。！", ""},
      {"帮我  看看  WinML   today?", "WinML 2026-01-05"},
      {"—— WinML：", "WinML"},
      {"   ", ""},
  };
  // The fixed clock makes "today" resolve to the same date on each run, which the row with
  // 2026-01-05 depends on.
  for (const auto& c : cases) EXPECT_EQ(cleanSearchTaskQuery(c.query, FixedNow()), c.want) << c.query;
}

TEST(GorselQueryRulesTest, TaskDegenerateAndVerboseQueries) {
  EXPECT_TRUE(hasTaskLanguage("Please explain WinML"));
  EXPECT_TRUE(hasTaskLanguage("HELP ME with rust"));
  EXPECT_TRUE(hasTaskLanguage("给我一个答案"));
  EXPECT_FALSE(hasTaskLanguage("WinML docs"));

  struct Case {
    const char* query;
    bool degenerate;
    bool verbose;
  };
  // The two checks are independent, so each row states both: "一下" is filler and verbose, "中文" is
  // neither. The pairs with 8 and 9 blanks, and with 38 and 39 characters, mark the exact limits.
  const Case cases[] = {
      {"为我", true, false},
      {" 中 ", true, false},
      {"中文", false, false},
      {"一下", true, true},  // also a verbose marker
      {"a", false, false},
      {"  ", true, false},
      {"how does onnx runtime work", false, true},
      {"a b c d e f g h i j", false, true},  // 9 blanks
      {"a b c d e f g h i", false, false},   // 8 blanks
      {"a, b，c", false, true},              // ASCII and full-width commas together
      {"a, b", false, false},
      {"an exceedingly long query about onnx rt", false, true},  // 39 characters
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八", false, false},  // 38
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looksLikeDegenerateSearchQuery(c.query), c.degenerate) << c.query;
    EXPECT_EQ(looksLikeVerboseSearchQuery(c.query), c.verbose) << c.query;
  }
}

TEST(GorselQueryRulesTest, InferSearchStrategy) {
  struct Case {
    const char* query;
    SearchPlan plan;
    const char* want;
  };
  // Several rows fit more than one strategy and so fix the order of the tests. The "hello" rows
  // show that a topic or a planned query alone can decide, and that focused is the default.
  const Case cases[] = {
      {"latest GPT4 api", {}, "temporal_news"},
      {"WinML rapid prototyping", {}, "focused"},  // "api" inside a longer word
      {"rust vs go", {}, "comparative"},
      {"rust vs. go", {}, "focused"},
      {"新能源汽车行业分析", {}, "survey"},
      {"新能源汽车市场对比", {}, "comparative"},
      {"hello", {.Topic = "today's headlines"}, "temporal_news"},
      {"hello", {.Queries = {{.Query = "cloud landscape"}}}, "survey"},
      {"hello", {}, "focused"},
  };
  for (const auto& c : cases) EXPECT_EQ(inferSearchStrategy(c.query, &c.plan), c.want) << c.query;
  // A null plan is accepted, and the query alone is then enough to decide.
  EXPECT_EQ(inferSearchStrategy("compare x and y", nullptr), "comparative");
  EXPECT_TRUE(needsOfficialSourcePlan("框架原理"));
  // Neither this query nor "rust github" contains a listed official-source word, so both rest on
  // hasSourceQueryIntent.
  EXPECT_TRUE(needsOfficialSourcePlan("node.js streams"));
  EXPECT_TRUE(needsOfficialSourcePlan("rust github"));
  EXPECT_FALSE(needsOfficialSourcePlan("rust tutorial"));
}

TEST(GorselQueryRulesTest, Entities) {
  // "SDK" is not taken as an entity, and the three places are full before "Llama3" is reached.
  EXPECT_EQ(sourcePlanEntities("WinML vs DirectML SDK and GPT4 and Llama3"), (Strings{"WinML", "DirectML", "GPT4"}));
  EXPECT_EQ(sourcePlanEntities(".NET. and WinML"), (Strings{"NET", "WinML"}));
  EXPECT_TRUE(sourcePlanEntities("微软机器学习 docs").empty());

  SearchPlan with_entities{.Entities = {"DirectML"}};
  // The request names WinML itself, so the planner's DirectML is ignored.
  EXPECT_EQ(primarySearchEntities("WinML 是什么", &with_entities), (Strings{"WinML"}));
  SearchPlan planner_only{.Entities = {"ONNX Runtime", "微软"}, .Queries = {{.Query = "onnxruntime GPU"}}};
  // The request names no entity and there is no topic, so the planner's list and the plan text are
  // used; "微软" does not survive normalisation, and "GPU" comes from the planned query.
  EXPECT_EQ(primarySearchEntities("这个框架是什么", &planner_only), (Strings{"ONNX Runtime", "GPU"}));
  EXPECT_TRUE(primarySearchEntities("你好", nullptr).empty());
}

TEST(GorselQueryRulesTest, DefaultReportSections) {
  const Strings chinese = {"背景", "关键事实", "数据与证据", "影响与风险", "结论"};
  const Strings english = {"Background", "Key facts", "Evidence", "Impact and risks", "Conclusion"};
  EXPECT_EQ(defaultReportSections("新能源汽车行业报告"), chinese);
  EXPECT_EQ(defaultReportSections("数据分析师"), chinese);  // a longer word holding "分析"
  // The report word is matched without regard to case, and the query's script picks the language
  // of the sections.
  EXPECT_EQ(defaultReportSections("EV market Analysis"), english);
  EXPECT_TRUE(defaultReportSections("hello").empty());
}

}  // namespace
}  // namespace brindell::gorsel

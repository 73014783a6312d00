/*
 * Pins the date replacement, the dated expansions and the order of the final query list. The
 * expected dates rest on FixedNow being 2026-01-05, except in the zone test, which brings its own
 * times.
 */
#include "gorsel/query/research_queries.h"

#include <gtest/gtest.h>

#include "gorsel/query/test_util.h"

namespace brindell::gorsel {
namespace {

using Strings = std::vector<std::string>;
using testutil::FixedNow;

// The cases mix spellings, ranges and overlaps. In "the day before yesterday" the shorter phrase
// is replaced first, so the words "the day before" remain. Two range phrases side by side both get
// the same range, and a blank query returns as it came.
TEST(GorselResearchQueriesTest, RelativeDatesResolved) {
  struct Case {
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"news today", "news 2026-01-05"},
      {"今天天气", "2026年1月5日天气"},
      {"latest results", "2025-12-29..2026-01-05 results"},
      {"最近 上周 动态", "2025-12-29..2026-01-05 2025-12-29..2026-01-05 动态"},
      {"the day before yesterday", "the day before 2026-01-04"},
      {"TODAY and Today", "2026-01-05 and 2026-01-05"},
      {"ToDay", "ToDay"},  // found, but no listed form matches
      {"前天的昨日", "2026年1月3日的2026年1月4日"},
      {"  ", "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveRelativeDateQuery(c.query, FixedNow()), c.want) << c.query;
}

TEST(GorselResearchQueriesTest, DaysAreCountedInTheTimesOwnZone) {
  // 01:00 at +08:00 is still the 4th in UTC.
  auto early = base::ParseRFC3339("2026-01-05T01:00:00+08:00");
  // The value is dereferenced below, so a failed parse must stop the test here.
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(resolveRelativeDateQuery("today", *early), "2026-01-05");
  EXPECT_EQ(resolveRelativeDateQuery("today", early->UTC()), "2026-01-04");

  // A zero time is the current date in UTC.
  std::string before = base::Time::Now().UTC().Format("%Y-%m-%d");
  std::string got = resolveRelativeDateQuery("today", base::Time());
  std::string after = base::Time::Now().UTC().Format("%Y-%m-%d");
  // The date is read before and after the call, so the test also holds when midnight UTC passes in
  // between.
  EXPECT_TRUE(got == before || got == after) << got;
}

TEST(GorselResearchQueriesTest, TemporalExpansion) {
  auto [resolved, expansions] = expandTemporalQuery("news today", FixedNow());
  EXPECT_EQ(resolved, "news 2026-01-05");
  EXPECT_EQ(expansions, (Strings{"news 2026-01-05 2026年1月5日"}));

  auto both = expandTemporalQuery("the day before yesterday", FixedNow());
  // Both the one-day and the two-day group match, so two expansions follow, in group order.
  EXPECT_EQ(both.second, (Strings{"the day before 2026-01-04 2026年1月4日", "the day before 2026-01-04 2026年1月3日"}));

  EXPECT_EQ(expandTemporalQuery("ToDay", FixedNow()).second, (Strings{"ToDay 2026年1月5日"}));

  // "wind" inside "windows" triggers the impact terms.
  auto impact = expandTemporalQuery("windows update today", FixedNow());
  // One dated expansion plus seven with impact terms; the assertion guards the indexing below.
  ASSERT_EQ(impact.second.size(), 8u);
  EXPECT_EQ(impact.second[0], "windows update 2026-01-05 2026年1月5日");
  EXPECT_EQ(impact.second[1], "windows update 2026-01-05 2026年1月5日 事故");
  EXPECT_EQ(impact.second[7], "windows update 2026-01-05 2026年1月5日 官方通报");

  EXPECT_TRUE(expandTemporalQuery("onnx runtime", FixedNow()).second.empty());
  EXPECT_TRUE(eventImpactTerms("quiet day").empty());
  EXPECT_EQ(eventImpactTerms("暴雨").size(), 7u);
}

TEST(GorselResearchQueriesTest, BuildResearchQueries) {
  EXPECT_EQ(buildResearchQueries("onnx runtime", "balanced", 6, FixedNow()),
            (Strings{"onnx runtime", "onnx runtime latest", "onnx runtime overview", "onnx runtime key facts",
                     "onnx runtime recent developments", "onnx runtime expert analysis"}));
  // Speed mode gives one variant, so the first Chinese suffix fills the second place.
  EXPECT_EQ(buildResearchQueries("新能源汽车", "speed", 2, FixedNow()), (Strings{"新能源汽车", "新能源汽车 关键信息"}));
  EXPECT_EQ(buildQueries("  rust ", "quality"),
            (Strings{"rust", "rust latest", "rust overview", "rust analysis", "rust limitations"}));
  EXPECT_TRUE(buildQueries(" ", "balanced").empty());
  // The suffix lists still give entries for an empty query, trimmed.
  EXPECT_EQ(buildResearchQueries("", "balanced", 3, FixedNow()),
            (Strings{"key facts", "recent developments", "expert analysis"}));
  EXPECT_EQ(researchQueryExtras("rust").back(), "rust 2026");
  EXPECT_EQ(researchQueryExtras("rust").size(), 25u);
  EXPECT_EQ(researchQueryExtras("锈").size(), 23u);
}

}  // namespace
}  // namespace brindell::gorsel

/*
 * Checks the search result operations with fixed inputs: which query words become anchors, which
 * results they keep, which duplicates fall away and how the summary reads. The results are built
 * in memory, so no search provider or network is involved. Expected lists are compared whole or by
 * index, so order is tested along with content.
 */
#include "api/agui/agents/chat/search_results.h"

#include <gtest/gtest.h>

#include "api/agui/agents/chat/test_util.h"

namespace brindell::api::agui::agents::chat {
namespace {

using gorsel::SearchResult;
using Anchors = std::vector<std::string>;

// In "qwen3.5-72b" the hyphen separates two tokens, and both count because each has a digit.
TEST(SearchAnchorsTest, DistinctiveTokensOfAQuery) {
  struct Case {
    const char* query;
    Anchors want;
  } cases[] = {
      {"GPT4 release date", {"gpt4"}},
      {"iPhone vs WinML", {"iphone", "winml", "windows ml", "windowsml", "windows machine learning"}},
      {"node.js and .NET, not c++ or C#", {"node.js", "net"}},  // c++ trims to c; C# is too short
      {"weather news Weather today", {}},
      {"今天北京的天气怎么样", {}},
      {"GitHub docs API reference for Qt6", {"qt6"}},  // documentation words never count
      {"GPT4 gpt4 WinML winml", {"gpt4", "winml", "windows ml", "windowsml", "windows machine learning"}},
      {"qwen3.5-72b", {"qwen3.5", "72b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(gorselSearchQueryAnchors(c.query), c.want) << c.query;
}

TEST(SearchAnchorsTest, FilterKeepsResultsThatMentionAnAnchor) {
  std::vector<SearchResult> results = {
      Hit("OpenAI GPT4 pricing", "https://a.example/1"),
      Hit("Unrelated", "https://b.example/2", "nothing here"),
      Hit("Models", "https://c.example/gpt4o-notes"),  // inside a longer word of the URL
      Hit("Windows Machine Learning overview", "https://d.example/ml"),
  };
  // "price" is no anchor, so "gpt4" alone decides.
  auto kept = filterGorselSearchResultsByQueryAnchors("GPT4 price", results);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].URL, "https://a.example/1");
  EXPECT_EQ(kept[1].URL, "https://c.example/gpt4o-notes");

  // "samples" is a documentation word and "winml" occurs in none of the results, so only an alias
  // can match.
  kept = filterGorselSearchResultsByQueryAnchors("WinML samples", results);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].URL, "https://d.example/ml");  // through the alias

  // Without anchors every result passes.
  EXPECT_EQ(filterGorselSearchResultsByQueryAnchors("北京天气", results).size(), results.size());
  EXPECT_EQ(filterGorselSearchResultsByQueryAnchors("best pizza", results).size(), results.size());
}

// The first two URLs share a key once fragment and case are gone. A URL of spaces counts as no
// URL, so title and content decide there. The malformed address is still compared, trimmed and
// lower-cased, while a query string makes a different page.
TEST(SearchDedupeTest, FirstOfEqualKeysSurvives) {
  std::vector<SearchResult> results = {
      Hit("first", "https://Example.com/Page#intro"),
      Hit("same page", "https://example.com/page#other"),
      Hit("", "", ""),
      Hit("Blank URL", "", "same text"),
      Hit("blank url", "  ", "Same Text"),
      Hit("bad", "http://a b/%zz"),
      Hit("bad again", " HTTP://A B/%ZZ "),
      Hit("query differs", "https://example.com/page?x=1"),
  };
  auto out = dedupeGorselSearchResults(results);
  std::vector<std::string> titles;
  for (auto& r : out) titles.push_back(r.Title);
  EXPECT_EQ(titles, (std::vector<std::string>{"first", "Blank URL", "bad", "query differs"}));
}

TEST(SearchSummaryTest, FirstResultsInOneField) {
  std::vector<SearchResult> results;
  for (int i = 1; i <= 5; ++i) {
    // The padded titles test the trimming, and the second query the escaping of quotes.
    results.push_back({.Title = " Title " + std::to_string(i) + " ",
                       .URL = "https://e.example/" + std::to_string(i),
                       .Query = i == 2 ? "北京 \"天气\"" : "q"});
  }
  EXPECT_EQ(gorselSearchResultSummary(results, 3),
            "1:Title 1 <https://e.example/1> query=\"q\" | 2:Title 2 <https://e.example/2> query=\"北京 \\\"天气\\\"\" | "
            "3:Title 3 <https://e.example/3> query=\"q\"");
  EXPECT_EQ(gorselSearchResultSummary(results, 0), "");
  EXPECT_EQ(gorselSearchResultSummary({}, 3), "");
  // An n above the list's size is cut down to it.
  EXPECT_EQ(gorselSearchResultSummary({results[0]}, 5), "1:Title 1 <https://e.example/1> query=\"q\"");
}

}  // namespace
}  // namespace brindell::api::agui::agents::chat

/*
 * Pins down how search results are scored, filtered, merged and ordered, on small hand-made lists
 * whose outcome can be worked out on paper. Most tests call the free ranking functions directly;
 * the last one goes through Researcher::rankAndDedupe, which ranks by cosine similarity when an
 * embedding provider answers properly and by words otherwise. A recording fake serves as the
 * provider, so that test can check the texts sent as well as the order that comes back.
 */
#include "gorsel/research/rank.h"

#include <gtest/gtest.h>

#include <mutex>

#include "gorsel/research/researcher.h"

namespace brindell::gorsel {
namespace {

using Strings = std::vector<std::string>;

Strings URLs(const std::vector<SearchResult>& results) {
  Strings out;
  for (const auto& r : results) out.push_back(r.URL);
  return out;
}

TEST(GorselRankTest, LexicalRanking) {
  struct Case {
    const char* name;
    Strings queries;
    std::vector<SearchResult> results;
    Strings want;
  };
  const Case cases[] = {
      {"equal scores by lower-case title, equal titles in input order",
       {"kiwi"},
       {{.Title = "beta", .URL = "https://b/1"},
        {.Title = "Alpha", .URL = "https://a/1"},
        {.Title = "beta", .URL = "https://b/2"}},
       {"https://a/1", "https://b/1", "https://b/2"}},
      {"documentation first, low-value library and download pages dropped",
       {"WinML SDK docs"},
       {{.Title = "WinML tutorial", .URL = "https://blog.example.com/winml", .Content = "winml sdk docs"},
        {.Title = "WinML 文档", .URL = "https://wenku.so.com/s?q=winml"},
        {.Title = "WinML overview", .URL = "https://learn.microsoft.com/windows/ai/windows-ml"},
        {.Title = "WinML 360 download", .URL = "https://example.cn/winml"}},
       {"https://learn.microsoft.com/windows/ai/windows-ml", "https://blog.example.com/winml"}},
      {"low-value pages stay when nothing else mentions an anchor",
       {"WinML SDK docs"},
       {{.Title = "文档", .URL = "https://wenku.so.com/s?q=x"}, {.Title = "other", .URL = "https://c"}},
       {"https://c", "https://wenku.so.com/s?q=x"}},
      {"without source intent no site is rewarded or dropped",
       {"WinML performance"},
       {{.Title = "WinML performance", .URL = "https://wenku.so.com/s?q=winml"},
        {.Title = "WinML", .URL = "https://github.com/microsoft/winml"}},
       {"https://wenku.so.com/s?q=winml", "https://github.com/microsoft/winml"}},
  };
  // Whole lists are compared, so a page in the wrong position fails a case just as a missing or
  // extra one does.
  for (const auto& c : cases) EXPECT_EQ(URLs(lexicalRankAndFilterResults(c.queries, {}, c.results)), c.want) << c.name;

  // A name in the second argument is a requirement: the page matches the query word WinML but
  // lacks Vulkan, and the list comes back empty instead of falling back to the input.
  EXPECT_TRUE(lexicalRankAndFilterResults({"WinML"}, {"Vulkan"}, {{.Title = "WinML", .URL = "https://a"}}).empty());
}

TEST(GorselRankTest, LexicalScoreWeights) {
  const Strings anchors = {"winml"};
  // "winml" stands in title, URL and content, "guide" in title and content only. The second
  // relevance sum therefore lacks the 4, which is the share of the URL.
  SearchResult r{.Title = "WinML guide", .URL = "https://x/winml", .Content = "all about winml guide"};
  // anchor: 40 + 30 + 15; relevance "winml", "guide": 12 + 5 + 4 and 12 + 5.
  EXPECT_EQ(lexicalResultScore({"winml guide"}, anchors, r), 85 + 21 + 17);
  // The result's own query wins over the batch's.
  r.Query = "nothing";
  // "nothing" occurs nowhere in the page, so the 38 relevance points vanish; the 85 stay because
  // the anchors are passed in apart from the query.
  EXPECT_EQ(lexicalResultScore({"winml guide"}, anchors, r), 85);
  // +140 for a documentation page when the queries ask for sources.
  SearchResult docs{.Title = "x", .URL = "https://learn.example.com/"};
  // Neither title nor URL holds a query word and no anchor is given, so the bonus shows up by
  // itself.
  EXPECT_EQ(lexicalResultScore({"WinML docs"}, {}, docs), 140);
  EXPECT_FALSE(preferredTechnicalSource({"WinML performance"}, docs));
  // The anchor and the wish for sources may come from different queries of one batch.
  EXPECT_TRUE(shouldApplySourceAwareRanking({"WinML", "api reference"}));
  EXPECT_FALSE(shouldApplySourceAwareRanking({"python docs"}));  // no anchor
}

TEST(GorselRankTest, NewsPlanDropsEncyclopediaCalendarAndUnrelatedPages) {
  ResearchRequest request;
  request.SearchPlan = SearchPlan{.Strategy = "temporal_news", .Queries = {{.Query = "江苏 龙卷风"}}};
  const std::vector<SearchResult> results = {
      {.Title = "龙卷风 - 维基百科", .URL = "https://zh.wikipedia.org/wiki/x"},
      {.Title = "2026年节假日安排 日历", .URL = "https://a"},
      {.Title = "节假日 龙卷风 新闻", .URL = "https://b"},
      {.Title = "江苏 龙卷风 现场", .URL = "https://c"},
      {.Title = "股市", .URL = "https://d"},
      {.Title = "股市 快讯", .URL = "https://e"},
      {.Title = " ", .URL = ""},
  };
  // The topic word does not save the encyclopedia page, and a holiday word does not sink the page
  // on b, which also names the topic and news. The last two titled pages differ by one word: 快讯
  // keeps e although it has nothing to do with the query, while d is dropped.
  EXPECT_EQ(URLs(filterResultsForStrategy(results, request)), (Strings{"https://b", "https://c", "https://e"}));

  request.SearchPlan->Strategy = "focused";
  // Under another strategy, or with no plan, the filter lets all seven through, even the blank
  // one.
  EXPECT_EQ(filterResultsForStrategy(results, request).size(), results.size());
  request.SearchPlan.reset();
  EXPECT_EQ(filterResultsForStrategy(results, request).size(), results.size());

  // Without planned queries the follow-up stands for them.
  ResearchRequest follow_up{.Query = "hello", .Classification = {.StandaloneFollowUp = "江苏 龙卷风"}};
  follow_up.SearchPlan = SearchPlan{.Strategy = "temporal_news"};
  EXPECT_EQ(URLs(filterResultsForStrategy(results, follow_up)), (Strings{"https://b", "https://c", "https://e"}));

  EXPECT_TRUE(genericSearchResult({.Title = "Paris travel guide"}));
  EXPECT_FALSE(genericSearchResult({.Title = "Paris council vote"}));
}

TEST(GorselRankTest, DedupeAndMerge) {
  // The first, third and fifth share one key, since host case and the part after # do not count.
  // The second has neither title, URL nor content and vanishes, which leaves two.
  const std::vector<SearchResult> results = {
      {.Title = " ", .URL = "https://a/page#one", .Content = "first text", .Stage = "deep_read"},
      {.Title = "", .URL = "", .Content = ""},
      {.Title = "Page", .URL = "https://A/page#two", .Content = " second text ", .Source = "web", .Query = "q2"},
      {.Title = "Other", .URL = "https://b", .Content = "x"},
      {.Title = "Page", .URL = "https://a/page", .Content = "text"},  // already held
  };
  auto merged = dedupeResults(results);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].Title, "Page");
  EXPECT_EQ(merged[0].URL, "https://a/page#one");
  // Contents are trimmed and joined by an empty line. The fifth result's "text" is already part of
  // the held content and adds nothing.
  EXPECT_EQ(merged[0].Content, "first text\n\nsecond text");
  EXPECT_EQ(merged[0].Source, "web");
  EXPECT_EQ(merged[0].Stage, "deep_read");
  // Title and Source are filled from the later duplicate, but Query is not: "q2" is lost.
  EXPECT_EQ(merged[0].Query, "");
  EXPECT_EQ(merged[1].URL, "https://b");

  EXPECT_EQ(mergeSearchResult({.Content = "  "}, {.Content = " only "}).Content, "only");
}

TEST(GorselRankTest, CosineSimilarity) {
  EXPECT_DOUBLE_EQ(cosineSimilarity({1, 0}, {1, 0}), 1);
  EXPECT_DOUBLE_EQ(cosineSimilarity({1, 0}, {0, 1}), 0);
  // Empty vectors, unequal lengths and a zero vector give 0, so a caller can compare the score
  // without first testing for a division by zero.
  EXPECT_DOUBLE_EQ(cosineSimilarity({}, {}), 0);
  EXPECT_DOUBLE_EQ(cosineSimilarity({1}, {1, 2}), 0);
  EXPECT_DOUBLE_EQ(cosineSimilarity({0, 0}, {1, 2}), 0);
}

// Embeds the queries as (1, 0) and a result by its title: "near" (1, 0),
// "close" (1, 1) (cosine 0.71), anything else (0, 1).
class FakeEmbeddings : public TextEmbeddingProvider {
 public:
  // When set, the reply has one vector fewer than there were texts, so vectors can no longer be
  // matched to results.
  bool drop_one = false;
  base::Result<std::vector<std::vector<double>>> EmbedTexts(const base::Context&, const Strings& texts) override {
    std::lock_guard lock(mu_);
    calls.push_back(texts);
    std::vector<std::vector<double>> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string& t = texts[i];
      // Position 0 counts as the query whatever it says, so the fake relies on the queries being
      // sent first and in the same call as the results. The other tests look at the start of the
      // text, since content follows the title.
      if (i == 0 || t.rfind("near", 0) == 0) {
        out.push_back({1, 0});
      } else if (t.rfind("close", 0) == 0) {
        out.push_back({1, 1});
      } else {
        out.push_back({0, 1});
      }
    }
    if (drop_one) out.pop_back();
    return out;
  }
  std::mutex mu_;
  std::vector<Strings> calls;
};

TEST(GorselRankTest, RankAndDedupeWithEmbeddings) {
  auto embeddings = std::make_shared<FakeEmbeddings>();
  Researcher researcher;
  researcher.TextEmbeddingProvider = embeddings;
  const std::vector<SearchResult> results = {
      {.Title = "far", .URL = "https://far"},
      {.Title = "close", .URL = "https://close"},
      {.Title = "near", .URL = "https://near"},
      {.Title = "near again", .URL = "https://near#x", .Content = "more"},
  };
  auto ranked = researcher.rankAndDedupe({}, {"q1", "q2"}, {}, results, "balanced");
  // Scores are 0 for far, about 0.71 for close and 1 for both near pages: far is dropped, and the
  // two near pages merge into one.
  EXPECT_EQ(URLs(ranked), (Strings{"https://near", "https://close"}));
  EXPECT_EQ(ranked[0].Content, "more");
  ASSERT_EQ(embeddings->calls.size(), 1u);
  // The queries travel as one text joined by line breaks, and both near pages are embedded, so
  // merging duplicates comes after embedding.
  EXPECT_EQ(embeddings->calls[0], (Strings{"q1\nq2", "far\n", "close\n", "near\n", "near again\nmore"}));

  // A working provider that finds nothing close enough gives an empty list; there is no lexical
  // second try.
  EXPECT_TRUE(researcher.rankAndDedupe({}, {"q"}, {}, {{.Title = "far", .URL = "https://far"}}, "speed").empty());

  // A short reply and "quality" mode both rank lexically: every result stays.
  embeddings->drop_one = true;
  // Three is the four inputs less the duplicate, with far still among them.
  EXPECT_EQ(researcher.rankAndDedupe({}, {"q"}, {}, results, "balanced").size(), 3u);
  embeddings->drop_one = false;
  std::size_t calls = embeddings->calls.size();
  EXPECT_EQ(researcher.rankAndDedupe({}, {"q"}, {}, results, "quality").size(), 3u);
  // An unchanged call count shows that "quality" does not even ask the provider.
  EXPECT_EQ(embeddings->calls.size(), calls);

  Researcher lexical;
  EXPECT_EQ(lexical.rankAndDedupe({}, {"q"}, {}, results, "balanced").size(), 3u);
  EXPECT_TRUE(lexical.rankAndDedupe({}, {"q"}, {}, {}, "balanced").empty());
}

}  // namespace
}  // namespace brindell::gorsel

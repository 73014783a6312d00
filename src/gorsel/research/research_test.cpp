/*
 * Tests the deterministic research path, which runs planned queries without a model, together with
 * the source dispatch, the final ranking and the effective limits. Planned builds a request with a
 * ready search plan, and the Researchers here have no research model, so Research takes that path.
 * The fakes answer by query and record their calls, which lets a test compare the events, the
 * merged results and the searches made.
 */
#include <gtest/gtest.h>

#include "gorsel/research/researcher.h"
#include "gorsel/research/test_util.h"

namespace brindell::gorsel {
namespace {

using Strings = std::vector<std::string>;
using testutil::EventLog;
using testutil::FakeSearch;

// Query differs on purpose from the planned queries, so an event shows which of the two it
// carries. With the default sources each planned query is searched twice, once for "web" and once
// for "academic".
ResearchRequest Planned(Strings queries, std::string mode = "balanced", Strings sources = {"web", "academic"}) {
  SearchPlan plan;
  for (auto& q : queries) plan.Queries.push_back({.Query = std::move(q)});
  return {.Query = "the user's question",
          .SearchPlan = std::move(plan),
          .Mode = std::move(mode),
          .Sources = std::move(sources),
          .Now = testutil::FixedNow()};
}

SearchResult Page(std::string url, std::string title = "title", std::string content = "content") {
  return {.Title = std::move(title), .URL = std::move(url), .Content = std::move(content)};
}

// Keeps the file ids and limit of each call and returns one page whose URL contains the query, so
// a test sees both what was asked and that the answer came through.
class FakeUploads : public EmbeddingProvider {
 public:
  std::vector<std::pair<Strings, int>> calls;
  base::Result<std::vector<SearchResult>> SearchUploads(const base::Context&, const std::string& query,
                                                        const Strings& file_ids, int limit) override {
    calls.emplace_back(file_ids, limit);
    return std::vector<SearchResult>{Page("file://" + query)};
  }
};

TEST(GorselDeterministicResearchTest, EventsInOrder) {
  auto search = std::make_shared<FakeSearch>();
  // Answers are keyed by query, not by source, so the academic search meets the same pages again
  // and adds none.
  search->answers["alpha"] = {Page("https://a.example/1"), Page("https://a.example/2")};
  search->answers["beta"] = {Page("https://b.example/1")};
  EventLog log;
  Researcher r{.SearchProvider = search, .OnSearchEvent = log.Hook()};
  ResearchResults got = r.Research({}, Planned({"alpha", "beta"}));
  EXPECT_FALSE(got.Error.has_value());
  ASSERT_EQ(got.Results.size(), 3u);
  // Page leaves Source empty; the research fills in the source that was searched.
  EXPECT_EQ(got.Results[0].Source, "web");

  // Every source of every query gives these three events, even when it finds nothing new. Two
  // opening events, 2 x (2 + 2 x 3) for the queries and one "end" make 19, which fixes the indexes
  // used below: the first query fills 2 to 9, the second starts at 10.
  const Strings per_source = {"tool_call", "tool_result", "results"};
  Strings want = {"start", "research_start"};
  for (int q = 0; q < 2; ++q) {
    want.insert(want.end(), {"query", "research_step"});
    for (int s = 0; s < 2; ++s) want.insert(want.end(), per_source.begin(), per_source.end());
  }
  want.push_back("end");
  EXPECT_EQ(log.Types(), want);

  auto events = log.Events();
  EXPECT_EQ(events[0].Queries, (Strings{"alpha", "beta"}));
  EXPECT_EQ(events[0].QueryTotal, 2);
  EXPECT_EQ(events[0].Query, "the user's question");
  EXPECT_EQ(events[1].StepTotal, 6);
  EXPECT_EQ(events[2].Query, "alpha");
  EXPECT_EQ(events[2].QueryIndex, 1);
  EXPECT_EQ(events[2].QueryTotal, 2);  // planned queries
  // The total is the iteration limit of "balanced" mode, so it stays 6 although only two queries
  // are planned.
  EXPECT_EQ(events[3].Message, "Research step 1/6");
  EXPECT_EQ(events[3].Step, 1);
  EXPECT_EQ(events[4].Action, "web_search");
  ASSERT_TRUE(events[4].ToolCall.has_value());
  // The number in the id is the step, meaning the query, not a running count: both sources of the
  // first query get 1, and the web search of the second gets 2.
  EXPECT_EQ(events[4].ToolCall->ID, "web_search-1");
  EXPECT_EQ(events[4].ToolCall->Source, "web");
  EXPECT_EQ(events[5].ToolResult->ResultCount, 2);
  EXPECT_EQ(events[6].QueryTotal, 6);  // the step total, not the planned queries
  EXPECT_EQ(events[6].ResultCount, 2);
  EXPECT_EQ(events[6].Results.size(), 2u);
  EXPECT_EQ(events[7].ToolCall->ID, "academic_search-1");
  EXPECT_EQ(events[9].Results.size(), 0u);  // the academic search found nothing new
  EXPECT_EQ(events[12].ToolCall->ID, "web_search-2");
  for (const auto& e : events) EXPECT_EQ(e.Mode, "balanced") << e.Type;
  EXPECT_EQ(events.back().ResultCount, 3);
  EXPECT_EQ(events.back().Query, "the user's question");

  auto calls = search->Calls();
  // Two queries times two sources. All sources of a query run before the next query, so call 1 is
  // still "alpha".
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].query, "alpha");
  EXPECT_EQ(calls[1].options.Source, "academic");
  EXPECT_EQ(calls[1].options.Page, 1);
  EXPECT_EQ(calls[1].options.Limit, 8);
}

TEST(GorselDeterministicResearchTest, MergesByCanonicalKey) {
  // Results are matched by a key that ignores the fragment and the case of the host. A result with
  // blank title, URL and content is dropped, while one that lacks only the URL is kept.
  auto search = std::make_shared<FakeSearch>();
  // The same page, with another fragment, found again by the second query.
  search->answers["alpha"] = {Page("https://Ex.example/a#top", "First", "one"),
                              {.Title = " ", .URL = "", .Content = " "},
                              {.Title = "No address", .Content = "kept"}};
  search->answers["beta"] = {
      {.Title = "Second", .URL = "https://ex.example/a#end", .Content = " two ", .Source = "custom"}};
  Researcher r{.SearchProvider = search};
  ResearchResults got = r.researchDeterministic({}, Planned({"alpha", "beta"}, "balanced", {"web"}));
  ASSERT_EQ(got.Results.size(), 2u);
  // The first find keeps its place, title and source; the later one gives only its content,
  // trimmed and set after a blank line. Its own source "custom" is lost.
  EXPECT_EQ(got.Results[0].Title, "First");
  EXPECT_EQ(got.Results[0].Content, "one\n\ntwo");
  EXPECT_EQ(got.Results[0].Source, "web");
  EXPECT_EQ(got.Results[1].Title, "No address");
}

TEST(GorselDeterministicResearchTest, StopsAtTheCapAndKeepsGoingAfterErrors) {
  auto search = std::make_shared<FakeSearch>();
  for (int i = 0; i < 9; ++i) search->answers["alpha"].push_back(Page("https://a.example/" + std::to_string(i)));
  Researcher r{.SearchProvider = search};
  ResearchResults capped = r.Research({}, Planned({"alpha", "beta"}, "speed"));
  EXPECT_EQ(capped.Results.size(), 9u);  // one source may pass the cap; the caller cuts
  // The cap is checked after each source: neither the academic search for "alpha" nor the query
  // "beta" runs.
  EXPECT_EQ(search->Queries(), (Strings{"alpha"}));

  auto failing = std::make_shared<FakeSearch>();
  failing->errors["alpha"] = "engine down";
  failing->answers["beta"] = {Page("https://b.example/1")};
  EventLog log;
  Researcher again{.SearchProvider = failing, .OnSearchEvent = log.Hook()};
  ResearchResults got = again.Research({}, Planned({"alpha", "beta"}, "balanced", {"web"}));
  // The error of one query is returned beside the results of the others, so a caller must not read
  // an error as "no results".
  ASSERT_TRUE(got.Error.has_value());
  EXPECT_EQ(got.Error->message(), "engine down");
  EXPECT_EQ(got.Results.size(), 1u);
  auto events = log.Events();
  ASSERT_EQ(events[5].Type, "tool_result");
  EXPECT_EQ(events[5].ToolResult->Error, "engine down");

  // Without a search provider the call reports an error and no results.
  ResearchResults none = Researcher{}.Research({}, Planned({"alpha"}, "balanced", {"web"}));
  ASSERT_TRUE(none.Error.has_value());
  EXPECT_EQ(none.Error->message(), "gorsel: search provider is nil");
  EXPECT_TRUE(none.Results.empty());
}

TEST(GorselDeterministicResearchTest, RunActionBySourceAndMode) {
  auto uploads = std::make_shared<FakeUploads>();
  auto search = std::make_shared<FakeSearch>();
  Researcher r{.SearchProvider = search, .EmbeddingProvider = uploads};
  ResearchRequest request = Planned({"alpha"}, "quality", {"uploads"});

  // With no file ids, an uploads search is an empty success and the provider is not asked.
  auto nothing = r.runAction({}, "uploads", "alpha", request);  // no files
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());
  EXPECT_TRUE(uploads->calls.empty());

  request.FileIDs = {"f1", "f2"};
  auto found = r.runAction({}, "uploads", "alpha", request);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  ASSERT_EQ(uploads->calls.size(), 1u);
  EXPECT_EQ(uploads->calls[0].first, (Strings{"f1", "f2"}));
  EXPECT_EQ(uploads->calls[0].second, 10);
  // A missing embedding provider also gives an empty result, unlike a missing search provider,
  // which is an error.
  EXPECT_TRUE(Researcher{}.runAction({}, "uploads", "alpha", request)->empty());

  // Modes are compared with case: "Quality" is not "quality" and gets the ordinary limit of 8, as
  // "speed" does.
  for (auto [mode, limit] : {std::pair{"quality", 10}, {"Quality", 8}, {"speed", 8}}) {
    request.Mode = mode;
    ASSERT_TRUE(r.runAction({}, "forum", "alpha", request).has_value());
    EXPECT_EQ(search->Calls().back().options.Limit, limit) << mode;
    EXPECT_EQ(search->Calls().back().options.Source, "forum");  // passed on as given
  }

  EXPECT_EQ(sourceToolName("web"), "web_search");
  EXPECT_EQ(sourceToolName("academic"), "academic_search");
  EXPECT_EQ(sourceToolName("discussions"), "social_search");
  EXPECT_EQ(sourceToolName("uploads"), "uploads_search");
  // A source without a tool of its own falls back to the web search tool's name.
  EXPECT_EQ(sourceToolName("forum"), "web_search");
  EXPECT_EQ(MaxResearchIterations({.Mode = "quality"}), 25);
  // An unrecognised spelling gets the "balanced" limit of 6; a limit set in the request overrides
  // the mode's.
  EXPECT_EQ(MaxResearchIterations({.Mode = "Quality"}), 6);
  EXPECT_EQ(MaxResearchIterations({.Mode = "speed", .MaxIterations = 4}), 4);
}

TEST(GorselDeterministicResearchTest, FinalRankingKeepsThePrimaryEntity) {
  ResearchRequest request = Planned({"WinML docs"});
  request.SearchPlan->Entities = {"WinML"};
  const std::vector<SearchResult> results = {Page("https://a.example", "WinML overview"),
                                             Page("https://b.example", "Unrelated")};
  // A result that does not mention the plan's entity is removed, not just ranked lower. The list
  // can therefore end up empty although results came in, as the next check shows.
  auto ranked = rankFinalResearchResults(results, request);
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0].URL, "https://a.example");
  EXPECT_TRUE(rankFinalResearchResults({results[1]}, request).empty());
  EXPECT_TRUE(rankFinalResearchResults({}, request).empty());
}

// The request's value goes before the Researcher's, and that before the default of the mode.
// Concurrency is also held to at most 12, so a request for 40 gets 12. A soft budget set nowhere
// is 0.
TEST(GorselResearcherTest, EffectiveConcurrencyAndBudget) {
  EXPECT_EQ(Researcher{}.effectiveConcurrency({.Mode = "speed"}), 2);
  EXPECT_EQ(Researcher{}.effectiveConcurrency({.Mode = "balanced"}), 3);
  EXPECT_EQ(Researcher{}.effectiveConcurrency({.Mode = "quality"}), 4);
  EXPECT_EQ(Researcher{.Concurrency = 5}.effectiveConcurrency({.Mode = "speed"}), 5);
  EXPECT_EQ(Researcher{.Concurrency = 5}.effectiveConcurrency({.Mode = "speed", .Concurrency = 40}), 12);
  EXPECT_EQ(Researcher{.SoftMaxInformationCalls = 3}.effectiveSoftMaxInformationCalls({}), 3);
  EXPECT_EQ(Researcher{.SoftMaxInformationCalls = 3}.effectiveSoftMaxInformationCalls({.SoftMaxInformationCalls = 1}),
            1);
  EXPECT_EQ(Researcher{}.effectiveSoftMaxInformationCalls({}), 0);
}

}  // namespace
}  // namespace brindell::gorsel

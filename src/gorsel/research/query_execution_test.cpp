/*
 * Runs Researcher::executeQueries against a FakeSearch and checks both what reached the provider
 * and what the pipeline reported. Ask builds the request, EventLog records events through its
 * hook, and Stages turns the pipeline events into rows that can be compared. The tests cover the
 * stage sequence with its limit and parallel searches, the choice of starting queries, and errors
 * together with result stamps and the cap. FixedNow pins the date, so a relative date resolves to
 * the same day in each run.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gorsel/research/researcher.h"
#include "gorsel/research/test_util.h"

namespace brindell::gorsel {
namespace {

using Strings = std::vector<std::string>;
using testutil::EventLog;
using testutil::FakeSearch;

ResearchRequest Ask(std::string query, std::string mode = "balanced") {
  return {.Query = std::move(query), .Mode = std::move(mode), .Sources = {"web"}, .Now = testutil::FixedNow()};
}

struct Stage {
  std::string name;
  Strings before, after;
  std::string reason;
};

// Skips events with other actions and checks the fields the pipeline events share on the way. It
// expects the source "web", so it suits calls made with that source.
std::vector<Stage> Stages(const EventLog& log) {
  std::vector<Stage> out;
  for (const auto& e : log.Events()) {
    if (e.Action != "query_pipeline") continue;
    EXPECT_EQ(e.Type, "research_step");
    EXPECT_EQ(e.Message, "search query pipeline");
    EXPECT_EQ(e.Metadata.at("source"), "web");
    out.push_back({e.Metadata.at("stage").get<std::string>(), e.Metadata.at("before").get<Strings>(),
                   e.Metadata.at("after").get<Strings>(), e.Metadata.at("reason").get<std::string>()});
  }
  return out;
}

TEST(GorselQueryExecutionTest, FiveQueriesThreeParallelSearches) {
  const Strings five = {"rust ownership", "rust borrow checker", "rust lifetimes", "rust traits", "rust async"};
  // Runs once with a bound below the three searches and once with a bound equal to them: at 2 one
  // search has to wait, at 3 they can all overlap.
  for (int bound : {2, 3}) {
    auto search = std::make_shared<FakeSearch>();
    search->hold = bound;
    // Leaves Source and Query out, so the checks at the end can see executeQueries fill them in.
    search->answers["rust ownership"] = {{.Title = "Ownership", .URL = "https://doc.example/own"}};
    EventLog log;
    Researcher r{.SearchProvider = search, .OnSearchEvent = log.Hook(), .Concurrency = bound};
    ResearchResults got = r.executeQueries({}, "web", five, Ask("rust ownership rules"));
    EXPECT_FALSE(got.Error.has_value());

    std::vector<Stage> stages = Stages(log);
    Strings names;
    for (const auto& s : stages) names.push_back(s.name);
    // A rewriting stage is reported even when it changes nothing, as here. limit differs: it
    // appears because more than 3 queries remain.
    EXPECT_EQ(names, (Strings{"tool_queries", "unique", "repair", "clean", "preserve_language", "limit",
                              "final_quarrix_keys"}));
    ASSERT_EQ(stages.size(), 7u);
    EXPECT_EQ(stages[0].reason, "tool supplied queries");
    EXPECT_EQ(stages[1].reason, "");
    // limit receives all five, which shows that the stages before it neither dropped nor altered a
    // query.
    EXPECT_EQ(stages[5].before, five);
    EXPECT_EQ(stages[5].after, (Strings{five[0], five[1], five[2]}));
    EXPECT_EQ(stages[5].reason, "max 3 queries");
    // The last stage compares with the queries first asked, not with the output of limit.
    EXPECT_EQ(stages[6].before, five);
    EXPECT_EQ(stages[6].after, stages[5].after);
    EXPECT_EQ(stages[6].reason, "queries sent to search provider");

    Strings searched = search->Queries();
    // Parallel searches may reach the provider in any order; sorting makes the comparison stable.
    std::sort(searched.begin(), searched.end());
    EXPECT_EQ(searched, (Strings{"rust borrow checker", "rust lifetimes", "rust ownership"}));
    EXPECT_EQ(search->MaxInFlight(), bound);  // side by side, never more than the bound

    ASSERT_EQ(got.Results.size(), 1u);
    EXPECT_EQ(got.Results[0].Source, "web");
    EXPECT_EQ(got.Results[0].Query, "rust ownership");
  }
}

TEST(GorselQueryExecutionTest, SeedsReplacesAndDeduplicates) {
  struct Case {
    const char* name;
    Strings queries;
    std::string follow_up;
    Strings plan;  // the request's planned web queries
    std::string first_stage;
    Strings searched;
  };
  // Together the cases fix the precedence when the tool sends no queries: the plan, then the
  // standalone question, then the user's query. Supplied queries are kept unless they are rejected
  // and the plan replaces them. Of two queries that differ in case alone, the first spelling
  // stays.
  const Case cases[] = {
      {"no queries: the standalone question",
       {},
       "rust ownership explained",
       {},
       "seed_queries",
       {"rust ownership explained"}},
      {"no queries, blank question: the user's query", {}, " ", {}, "seed_queries", {"rust ownership rules"}},
      {"no queries: the plan's",
       {},
       "ignored",
       {"rust ownership", "rust borrowing"},
       "seed_queries",
       {"rust ownership", "rust borrowing"}},
      {"case repeats", {"Rust Traits", "rust traits"}, "", {}, "tool_queries", {"Rust Traits"}},
      {"sentence-like replaced by the plan",
       {"please tell me everything about how rust ownership works"},
       "",
       {"rust ownership"},
       "replace_with_plan",
       {"rust ownership"}},
      {"relative dates resolved for the search", {"rust news today"}, "", {}, "tool_queries", {"rust news 2026-01-05"}},
  };
  for (const auto& c : cases) {
    auto search = std::make_shared<FakeSearch>();
    EventLog log;
    // One search at a time keeps the provider's log in query order, so it can be compared without
    // sorting.
    Researcher r{.SearchProvider = search, .OnSearchEvent = log.Hook(), .Concurrency = 1};
    ResearchRequest request = Ask("rust ownership rules");
    request.Classification.StandaloneFollowUp = c.follow_up;
    // An empty list leaves SearchPlan unset, so those cases run without a plan instead of with an
    // empty one.
    if (!c.plan.empty()) {
      SearchPlan plan;
      for (const auto& q : c.plan) plan.Queries.push_back({.Query = q, .Source = "web"});
      request.SearchPlan = plan;
    }
    r.executeQueries({}, "web", c.queries, request);
    auto stages = Stages(log);
    ASSERT_FALSE(stages.empty()) << c.name;
    EXPECT_EQ(stages[0].name, c.first_stage) << c.name;
    // For a seeded call the before value is the empty list the tool gave, not the seed.
    EXPECT_EQ(stages[0].before, c.queries) << c.name;
    EXPECT_EQ(search->Queries(), c.searched) << c.name;
  }
}

TEST(GorselQueryExecutionTest, ErrorsStampsAndCap) {
  auto search = std::make_shared<FakeSearch>();
  // The texts are numbered against the query order: "rust async" stands first in the call, so its
  // "second failure" is the error returned.
  search->errors["rust traits"] = "first failure";
  search->errors["rust async"] = "second failure";
  // Twenty distinct URLs exceed the balanced limit of 16, so four results are dropped. Source and
  // Query are set here to show that existing stamps are not overwritten.
  for (int i = 0; i < 20; ++i) {
    search->answers["rust lifetimes"].push_back({.Title = "Lifetimes " + std::to_string(i),
                                                 .URL = "https://lt.example/" + std::to_string(i),
                                                 .Content = "rust lifetimes",
                                                 .Source = "custom",
                                                 .Query = "asked"});
  }
  Researcher r{.SearchProvider = search};
  // Two of the three searches fail, yet the results of the third come back beside the error.
  ResearchResults got =
      r.executeQueries({}, "web", {"rust async", "rust traits", "rust lifetimes"}, Ask("rust lifetimes"));
  ASSERT_TRUE(got.Error.has_value());
  EXPECT_EQ(got.Error->message(), "second failure");  // the first in query order
  EXPECT_EQ(got.Results.size(), 16u);                 // the balanced cap
  EXPECT_EQ(got.Results[0].Source, "custom");
  EXPECT_EQ(got.Results[0].Query, "asked");

  // A missing provider shows up as the Error of the returned value, through the same path as a
  // failed search.
  ResearchResults none = Researcher{}.executeQueries({}, "web", {"rust"}, Ask("rust"));
  ASSERT_TRUE(none.Error.has_value());
  EXPECT_EQ(none.Error->message(), "gorsel: search provider is nil");
  EXPECT_TRUE(Researcher{}.executeQueries({}, "uploads", {"rust"}, Ask("rust")).Results.empty());
}

}  // namespace
}  // namespace brindell::gorsel

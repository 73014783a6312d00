/*
 * Runs the tool-calling research loop against a scripted model and a fake search, then checks its
 * results, its events and the exact requests the model received. Each loop test first queues
 * search answers and model replies on a LoopFixture, then runs a Researcher from Make, then reads
 * back what the shared model, search and event log recorded. Some go through Research, which may
 * fall back to the deterministic path; others call researchWithTools to see its handled flag. The
 * last two tests feed the compaction, key and stop functions directly, with values placed on both
 * sides of their limits.
 */
#include "gorsel/research/research_loop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "gorsel/research/researcher.h"
#include "gorsel/research/test_util.h"
#include "testing/agent/scripted_model.h"

namespace brindell::gorsel {
namespace {

namespace am = agent::model;
using Strings = std::vector<std::string>;
using testkit::Call;
using testkit::ScriptedModel;
using testutil::EventLog;
using testutil::FakeSearch;

// The initializers run in the order written, so Title copies url before URL moves it away; Title
// must stay first.
SearchResult LoopPage(std::string url, std::string content = "content") {
  return {.Title = "title " + url, .URL = std::move(url), .Content = std::move(content)};
}

std::vector<SearchResult> LoopPages(std::string_view prefix, int n) {
  std::vector<SearchResult> out;
  for (int i = 1; i <= n; ++i) out.push_back(LoopPage(fmt::format("https://{}.example/{}", prefix, i)));
  return out;
}

ResearchRequest LoopRequest(std::string mode = "balanced") {
  return {.Query = "what about alpha",
          .Messages = {am::Message::System("be brief"), am::Message::User("what about alpha")},
          .Mode = std::move(mode),
          .Sources = {"web"},
          .Now = testutil::FixedNow()};
}

// The query goes into the JSON text unescaped, so it has to be valid inside a JSON string already.
// Doubled braces are fmt's way to write one brace: WebCall("c2", "beta") carries
// {"queries":["beta"]}.
am::ToolCall WebCall(std::string id, std::string query) {
  return Call(std::move(id), "web_search", fmt::format(R"({{"queries":["{}"]}})", query));
}
am::ToolCall PlanCall(std::string plan) {
  return Call("", "__reasoning_preamble", fmt::format(R"({{"plan":"{}"}})", plan));
}

// The loop's own events: the query pipeline's stages left out.
Strings LoopTypes(const EventLog& log) {
  Strings out;
  for (const auto& e : log.Events()) {
    if (e.Action != "query_pipeline") out.push_back(e.Type);
  }
  return out;
}

// The reference points into events, so the vector must live as long as the result is used; a
// temporary vector lasts only to the end of the full expression.
const SearchEvent& LastOf(const std::vector<SearchEvent>& events, std::string_view type) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->Type == type) return *it;
  }
  ADD_FAILURE() << "no " << type << " event";
  // ADD_FAILURE records the failure but does not return, so a reference is still owed; the static
  // object outlives the call.
  static const SearchEvent none;
  return none;
}

// Make hands out the fixture's own shared model and search, so replies queued on the fixture reach
// the Researcher and its calls can be read back afterwards. A soft budget of 0 leaves that stop
// rule off.
struct LoopFixture {
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>("research");
  std::shared_ptr<FakeSearch> search = std::make_shared<FakeSearch>();
  EventLog log;
  gorsel::Researcher Make(int soft_budget = 0) {
    return {.ResearchModel = model,
            .ExtraFields = {{"cache_prompt", true}, {"seed", 1}},
            .SearchProvider = search,
            .OnSearchEvent = log.Hook(),
            .SoftMaxInformationCalls = soft_budget};
  }
};

TEST(GorselResearchLoopTest, ToolCallsRunMergeAndReachTheNextIteration) {
  LoopFixture f;
  // Three pages are found but only two are distinct: the last one equals the first apart from its
  // fragment, so it adds its content to that page and keeps the first URL.
  f.search->answers["alpha"] = {LoopPage("https://a.example/1#top"), LoopPage("https://a.example/2")};
  f.search->answers["alpha news"] = {LoopPage("https://a.example/1", "more")};
  f.model->ThenToolCalls({WebCall(" ", "alpha"), WebCall("c2", "alpha news")}).ThenToolCalls({Call("c3", "done", "{}")});
  ResearchRequest request = LoopRequest();
  request.ExtraFields = {{"seed", 2}};

  ResearchResults got = f.Make().Research({}, request);
  EXPECT_FALSE(got.Error.has_value());
  ASSERT_EQ(got.Results.size(), 2u);
  EXPECT_EQ(got.Results[0].URL, "https://a.example/1#top");
  EXPECT_EQ(got.Results[0].Content, "content\n\nmore");

  // Both calls are announced before either result arrives. Only the first search is followed by
  // "results"; the second just extends a page already held. The "done" call gets its own call and
  // result events before "end".
  EXPECT_EQ(LoopTypes(f.log), (Strings{"start", "research_start", "tool_call", "tool_call", "tool_result", "results",
                                       "tool_result", "tool_call", "tool_result", "end"}));
  const auto events = f.log.Events();
  EXPECT_EQ(events[0].Query, "what about alpha");
  // In the loop the totals are the iteration limit, 6 in "balanced" mode, and not a number of
  // queries.
  EXPECT_EQ(events[0].QueryTotal, 6);
  EXPECT_EQ(events[1].StepTotal, 6);
  ASSERT_TRUE(events[2].ToolCall.has_value());
  EXPECT_EQ(events[2].ToolCall->ID, "web_search-1");  // a blank id is made from the tool and the step
  EXPECT_EQ(events[2].ToolCall->Args["queries"], base::Json::array({"alpha"}));
  EXPECT_EQ(events[3].ToolCall->ID, "c2");
  const SearchEvent& end = LastOf(events, "end");
  EXPECT_EQ(end.ResultCount, 2);
  EXPECT_EQ(end.Metadata["stop_reason"], "done");
  // The two searches count as information calls, "done" does not.
  EXPECT_EQ(end.Metadata["information_calls"], 2);

  const auto requests = f.model->Requests();
  ASSERT_EQ(requests.size(), 2u);
  const am::Request& first = requests[0];
  EXPECT_EQ(first.generation_config.max_tokens, 900);
  EXPECT_EQ(first.generation_config.temperature, 0.0);
  EXPECT_TRUE(first.generation_config.stream);
  EXPECT_TRUE(first.tools.contains("web_search"));
  EXPECT_TRUE(first.tools.contains("done"));
  // For a key set in both places the request wins over the Researcher: seed goes from 1 to 2,
  // while cache_prompt is kept from the Researcher.
  EXPECT_EQ(first.extra_fields, (base::Json{{"cache_prompt", true}, {"seed", 2}}));
  ASSERT_EQ(first.messages.size(), 3u);
  EXPECT_EQ(first.messages[0].role, "system");
  EXPECT_EQ(first.messages[1].content,
            "<conversation>\nsystem: be brief\nuser: what about alpha\nUser: what about alpha (Standalone question: "
            "what about alpha)\n</conversation>\n");
  EXPECT_EQ(first.messages[2].content,
            R"(<research_status iteration="1" max_iterations="6" gathered_sources="0" information_calls="0" />)");

  // The second request carries the calls and their answers, then the new status.
  const auto& second = requests[1].messages;
  // System prompt, conversation, one message holding both calls, two tool answers and the status
  // make 6. The status of iteration 1 is not kept in the history, so the model sees only the
  // current one.
  ASSERT_EQ(second.size(), 6u);
  ASSERT_EQ(second[2].tool_calls.size(), 2u);
  // The id made for the blank one must appear both in the call and in its answer, or the two could
  // not be matched.
  EXPECT_EQ(second[2].tool_calls[0].id, "web_search-1");
  EXPECT_EQ(second[3].role, "tool");
  EXPECT_EQ(second[3].tool_id, "web_search-1");
  EXPECT_EQ(second[3].tool_name, "web_search");
  auto tool_json = base::ParseJSON(second[3].content);
  ASSERT_TRUE(tool_json.has_value());
  EXPECT_EQ((*tool_json)["type"], "search_results");
  EXPECT_EQ(second[4].tool_id, "c2");
  // gathered_sources counts merged pages, 2 here, although the searches returned 3.
  EXPECT_EQ(second[5].content,
            R"(<research_status iteration="2" max_iterations="6" gathered_sources="2" information_calls="2" />)");
}

TEST(GorselResearchLoopTest, AnswersWithoutToolCallsAndModelErrors) {
  {
    // Nothing asked in the first iteration: the deterministic path runs.
    LoopFixture f;
    f.model->ThenText("I would rather not search.");
    f.Make().Research({}, LoopRequest());
    const auto events = f.log.Events();
    // Events 0 and 1 come from the loop, event 2 from the deterministic path that takes over, so
    // two "start" events are expected in one run.
    ASSERT_GE(events.size(), 3u);
    // The loop's own start came first; the deterministic start lists its queries.
    EXPECT_TRUE(events[0].Queries.empty());
    EXPECT_EQ(events[2].Type, "start");
    EXPECT_FALSE(events[2].Queries.empty());
    EXPECT_EQ(f.model->Requests().size(), 1u);
    EXPECT_FALSE(f.search->Calls().empty());
  }
  {
    // The first request fails: the deterministic path runs too.
    LoopFixture f;
    f.model->ThenError("model down");
    ResearchResults got = f.Make().Research({}, LoopRequest());
    // The model's error is not passed on, because the deterministic path supplies the whole
    // answer.
    EXPECT_FALSE(got.Error.has_value());
    EXPECT_EQ(f.model->Requests().size(), 1u);
    EXPECT_FALSE(f.search->Calls().empty());
  }
  {
    // Once handled, a later answer without calls returns what was gathered,
    // in gathered order, without an "end".
    LoopFixture f;
    f.search->answers["alpha"] = LoopPages("a", 2);
    f.search->answers["beta"] = LoopPages("b", 1);
    f.model->ThenToolCalls({WebCall("c1", "alpha")}).ThenToolCalls({WebCall("c2", "beta")}).ThenText("enough");
    // Calling researchWithTools directly shows the handled flag; true means the loop's outcome
    // stands and no fallback is needed.
    auto [got, handled] = f.Make().researchWithTools({}, LoopRequest());
    EXPECT_TRUE(handled);
    ASSERT_EQ(got.Results.size(), 3u);
    EXPECT_EQ(got.Results[2].URL, "https://b.example/1");
    EXPECT_EQ(f.log.Types().back(), "results");
    EXPECT_EQ(f.search->Queries(), (Strings{"alpha", "beta"}));
  }
  {
    // A model error after results were gathered keeps them, ranked, with the error.
    LoopFixture f;
    f.search->answers["alpha"] = LoopPages("a", 2);
    f.model->ThenToolCalls({WebCall("c1", "alpha")}).ThenError("model down");
    auto [got, handled] = f.Make().researchWithTools({}, LoopRequest());
    EXPECT_TRUE(handled);
    EXPECT_EQ(got.Results.size(), 2u);
    ASSERT_TRUE(got.Error.has_value());
    EXPECT_EQ(got.Error->message(), "model down");
  }
}

// Each case scripts the model's replies and names the stop reason and the number of requests made
// by then. Apart from the streak case, which uses all its replies, a reply is left over, so the
// loop must have stopped by its own rule and not for want of replies.
TEST(GorselResearchLoopTest, StopRules) {
  struct Case {
    std::string name;
    std::string mode;
    int soft_budget;
    std::vector<std::vector<am::ToolCall>> answers;
    std::map<std::string, std::vector<SearchResult>> found;
    std::string stop_reason;
    std::size_t requests;
  };
  // In the streak case x fails (1), alpha resets (0), then y, z and w fail (3), which stops at
  // request 5, below the limit of 6. Both plans reduce to "search alpha first", as the JSON escape
  // becomes a tab and counts as a blank. For the soft budget, alpha gives 1 call and 3 results,
  // which is not enough; beta makes it 2 calls and 6 results, meeting both the budget and the
  // "balanced" threshold.
  const std::vector<Case> cases = {
      {"speed stops after two iterations", "speed", 0,
       {{WebCall("1", "alpha")}, {WebCall("2", "beta")}, {WebCall("3", "gamma")}}, {{"alpha", LoopPages("a", 1)}},
       "max_iterations", 2},
      {"three searches in a row without results", "balanced", 0,
       {{WebCall("1", "x")}, {WebCall("2", "y")}, {WebCall("3", "z")}, {WebCall("4", "w")}}, {}, "repeated_information_failures", 3},
      {"a search with results resets the streak", "balanced", 0,
       {{WebCall("1", "x")}, {WebCall("2", "alpha")}, {WebCall("3", "y")}, {WebCall("4", "z")}, {WebCall("5", "w")}},
       {{"alpha", LoopPages("a", 1)}}, "repeated_information_failures", 5},
      {"the same plan twice", "balanced", 0,
       {{PlanCall("Search  ALPHA first")}, {PlanCall("search alpha\\tfirst ")}, {WebCall("3", "alpha")}}, {},
       "repeated_reasoning_no_progress", 2},
      {"the soft budget with enough results", "balanced", 2,
       {{WebCall("1", "alpha")}, {WebCall("2", "beta")}, {WebCall("3", "gamma")}}, {{"alpha", LoopPages("a", 3)}, {"beta", LoopPages("b", 3)}},
       "soft_information_budget", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    f.search->answers = c.found;
    for (const auto& calls : c.answers) f.model->ThenToolCalls(calls);
    auto [got, handled] = f.Make(c.soft_budget).researchWithTools({}, LoopRequest(c.mode));
    EXPECT_TRUE(handled);
    EXPECT_EQ(f.model->Requests().size(), c.requests);
    EXPECT_EQ(LastOf(f.log.Events(), "end").Metadata["stop_reason"], c.stop_reason);
  }
}

TEST(GorselResearchLoopTest, HistoryCompaction) {
  researchActionResult many{.Type = "search_results"};
  for (int i = 0; i < 10; ++i) many.Results.push_back(LoopPage(fmt::format("https://m.example/{}", i)));
  // Trimming has to come before cutting: cutting first would spend two of the 500 places on blanks
  // and leave 498 letters.
  many.Results[0].Content = "  " + std::string(600, 'x') + "  ";
  many.Results[1].Content = "  short  ";
  researchActionResult kept = compactActionResultForHistory("balanced", many);
  ASSERT_EQ(kept.Results.size(), 3u);
  EXPECT_EQ(kept.Results[0].Content, std::string(500, 'x') + "...");
  EXPECT_EQ(kept.Results[1].Content, "short");
  // The note uses the otherwise empty error field to tell the model that 7 results were left out.
  EXPECT_EQ(kept.Error, "history compacted: 3 of 10 results shown");
  EXPECT_EQ(compactActionResultForHistory("quality", many).Results.size(), 6u);

  // A real error takes precedence over the note, although results are dropped here too.
  many.Error = "search failed";
  EXPECT_EQ(compactActionResultForHistory("balanced", many).Error, "search failed");
  researchActionResult few{.Type = "search_results", .Results = LoopPages("f", 2)};
  // Two results are under the limit of 3, so nothing is dropped and no note is written.
  EXPECT_EQ(compactActionResultForHistory("balanced", few).Error, "");
  // Content is cut by code points, not bytes.
  researchActionResult wide{.Type = "search_results", .Results = {LoopPage("https://w.example", std::string(1200, 'a'))}};
  std::string han;
  // Each character takes 3 bytes in UTF-8, 1503 in all. A cut at byte 500 would fall inside a
  // character; by code points, 500 characters and the three dots give 503.
  for (int i = 0; i < 501; ++i) han += "\u6c49";
  wide.Results[0].Content = han;
  EXPECT_EQ(base::RuneCount(compactActionResultForHistory("balanced", wide).Results[0].Content), 503u);
}

TEST(GorselResearchLoopTest, ReasoningKeyAndUsefulResults) {
  EXPECT_EQ(normalizeReasoningProgressKey("  Search ALPHA\n\tthen  Beta "), "search alpha then beta");
  EXPECT_EQ(normalizeReasoningProgressKey(" \n "), "");

  const std::vector<SearchResult> results = {
      LoopPage("https://long.example", std::string(600, 'x')),
      LoopPage("https://short.example", "short"),
      {.Title = "no url", .Content = "text without address"},
      {.Title = "nothing"},
  };
  // The long page, the short page and the text without URL count; the result with only a title
  // does not.
  EXPECT_EQ(countUsefulResultsForStop("balanced", results), 3);
  // The text without URL still counts with its 20 characters, so the length rule is applied here
  // to results that have a URL.
  EXPECT_EQ(countUsefulResultsForStop("quality", results), 2);  // the short page does not count
  EXPECT_FALSE(allLowValueResults(results));
  EXPECT_TRUE(allLowValueResults({LoopPage("https://short.example", "short")}));

  // One call is below the budget of 2, so even 9 results do not stop the loop. The next line has a
  // budget of 0, which never stops it.
  EXPECT_FALSE(shouldStopAfterSoftInformationBudget("balanced", LoopPages("a", 9), 1, 2));
  EXPECT_FALSE(shouldStopAfterSoftInformationBudget("balanced", LoopPages("a", 9), 5, 0));
  // One result either side of the "balanced" threshold: 5 go on, 6 stop.
  EXPECT_FALSE(shouldStopAfterSoftInformationBudget("balanced", LoopPages("a", 5), 2, 2));
  EXPECT_TRUE(shouldStopAfterSoftInformationBudget("balanced", LoopPages("a", 6), 2, 2));
  EXPECT_TRUE(shouldStopAfterSoftInformationBudget("speed", LoopPages("a", 3), 2, 2));
  EXPECT_TRUE(shouldStopAfterSoftInformationBudget("quality", LoopPages("a", 2), 2, 2));  // all of low value
  // Holding nothing is not the same as holding only low-value pages, so an empty list does not
  // stop the loop.
  EXPECT_FALSE(shouldStopAfterSoftInformationBudget("quality", {}, 2, 2));
}

}  // namespace
}  // namespace brindell::gorsel

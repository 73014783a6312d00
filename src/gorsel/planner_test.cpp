/*
 * Checks the planner from the outside, through SearchAgent::planSearch with scripted models, and
 * then its prompt builder, its parser and the step that applies a plan. Most tests reduce a plan
 * to its list of queries and compare that with the template plan for the same turn. The template
 * is computed with the planner's own fallback function, so these tests prove which plan was
 * chosen, not what a template should contain.
 */
#include "gorsel/search_agent.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "gorsel/query/plan_fallback.h"
#include "gorsel/research/test_util.h"
#include "testing/agent/scripted_model.h"
#include "testing/common/wait.h"

namespace brindell::gorsel {
namespace {

using Strings = std::vector<std::string>;
using testutil::FixedNow;
using testutil::Turn;


// An absent plan reads as an empty list, so comparing it with a template that has queries fails
// cleanly and does not read a missing value.
Strings PlanQueries(const Classification& c) {
  return c.SearchPlan ? searchPlanQueries(&*c.SearchPlan) : Strings{};
}

// The default classification suffices for the turns below: the planner must reach the same queries
// from it.
Strings FallbackQueries(const SearchAgentRequest& turn, const Classification& c = {}) {
  SearchPlan plan = fallbackSearchPlanForQuery(turn.Query, turn.Mode, turn.Sources, c, turn.Now);
  return searchPlanQueries(&plan);
}

// One reply holds most of the oddities a usable plan may have: prose and a fence around the
// object, a blank goal in one spelling with the real one in the other, blanks around the strategy,
// a blank source, and entities under two keys.
TEST(GorselPlannerTest, UsesTheModelsPlan) {
  auto model = std::make_shared<testkit::ScriptedModel>();
  model->ThenText(
      "Here is the plan:\n```json\n{\"answer_goal\":\" \",\"answerGoal\":\"Explain rust ownership\","
      "\"topic\":\"rust ownership\",\"strategy\":\" focused \",\"entities\":[\"Rust\"],\"search_entities\":"
      "[\"rust\",\"Cargo\"],\"queries\":[{\"query\":\"rust ownership rules\",\"purpose\":\"core\",\"source\":\" \","
      "\"priority\":1},{\"query\":\"rust borrow checker\",\"source\":\"academic\",\"priority\":2}]}\n```");
  // The agent and the turn carry different extra fields, so the request shows which of the two was
  // sent.
  SearchAgent agent{.Model = model, .ExtraFields = {{"cache_prompt", true}}};
  SearchAgentRequest turn = Turn("rust ownership rules explained");
  turn.ExtraFields = {{"thinking_enabled", false}};
  Classification c = agent.planSearch({}, turn, {.ShouldSearch = true, .Intent = "web_research"});

  ASSERT_TRUE(c.SearchPlan.has_value());
  // The order of the model's queries is kept, and the blank source of the first did not cost it
  // its place.
  EXPECT_EQ(PlanQueries(c), (Strings{"rust ownership rules", "rust borrow checker"}));
  EXPECT_EQ(c.SearchPlan->Queries[1].Source, "web");  // academic is not enabled
  EXPECT_EQ(c.SearchPlan->AnswerGoal, "Explain rust ownership");
  // The goal must be the same in the plan and in the classification that carries it.
  EXPECT_EQ(c.AnswerGoal, "Explain rust ownership");
  EXPECT_EQ(c.StandaloneFollowUp, "rust ownership");  // the topic, as the turn had none
  // Sent as " focused " and trimmed by the parser.
  EXPECT_EQ(c.SearchPlan->Strategy, "focused");

  auto requests = model->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  ASSERT_EQ(req.messages.size(), 2u);
  EXPECT_TRUE(base::HasPrefix(req.messages[0].content,
                              "You are Gorsel's search query planner. Return compact JSON only."));
  EXPECT_EQ(req.messages[1].role, "user");
  EXPECT_EQ(req.generation_config.max_tokens, 520);
  EXPECT_EQ(req.generation_config.temperature, 0.0);
  EXPECT_FALSE(req.generation_config.stream);
  EXPECT_TRUE(req.tools.empty());
  EXPECT_EQ(req.extra_fields, base::Json({{"thinking_enabled", false}}));  // the run's, not the agent's
}

// Each reply must lead to the template, whether it fails to decode, has a value of the wrong type,
// is empty, or loses all its queries in normalization.
TEST(GorselPlannerTest, FallsBackOnUnusableReplies) {
  const SearchAgentRequest turn = Turn("electric vehicle sales");
  const Strings fallback = FallbackQueries(turn);
  struct Case {
    const char* name;
    std::string reply;
  };
  // The two type errors sit in plans that are otherwise fine, which shows that nothing is salvaged
  // from them. The degenerate row decodes and has a goal and a topic, but its queries are mere
  // filler, so it fails at the last check in planSearch.
  const Case cases[] = {
      {"not JSON", "I cannot help with that."},
      {"priority as text", R"({"topic":"ev","queries":[{"query":"ev sales","priority":"1"}]})"},
      {"entities as one text", R"({"topic":"ev","entities":"EV","queries":[{"query":"ev sales"}]})"},
      {"empty plan", R"({"answer_goal":"","queries":[]})"},
      {"every query degenerate", R"({"answer_goal":"goal","topic":"topic","queries":[{"query":"一下"},{"query":"请问"}]})"},
      {"blank reply", "   "},
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<testkit::ScriptedModel>();
    model->ThenText(c.reply);
    SearchAgent agent{.Model = model};
    Classification got = agent.planSearch({}, turn, {.ShouldSearch = true});
    EXPECT_EQ(PlanQueries(got), fallback) << c.name;
    // The goal is the turn's query and not "goal" from the degenerate reply: nothing of a refused
    // plan leaks through.
    EXPECT_EQ(got.SearchPlan->AnswerGoal, "electric vehicle sales") << c.name;
    // One request each: a bad reply is not asked for again.
    EXPECT_EQ(model->Requests().size(), 1u) << c.name;
  }

  auto erring = std::make_shared<testkit::ScriptedModel>();
  erring->ThenError("overloaded");
  EXPECT_EQ(PlanQueries(SearchAgent{.Model = erring}.planSearch({}, turn, {})), fallback);
}

TEST(GorselPlannerTest, NoModelCallWithoutModelOrQuery) {
  auto model = std::make_shared<testkit::ScriptedModel>();
  SearchAgent agent{.Model = model};
  // With a blank query the model stays unasked, yet the result still carries a plan.
  Classification c = agent.planSearch({}, Turn("   "), {});
  EXPECT_TRUE(model->Requests().empty());
  EXPECT_TRUE(c.SearchPlan.has_value());

  const SearchAgentRequest turn = Turn("electric vehicle sales");
  EXPECT_EQ(PlanQueries(SearchAgent{}.planSearch({}, turn, {})), FallbackQueries(turn));

  // The research model is asked when there is one.
  auto research = std::make_shared<testkit::ScriptedModel>();
  research->ThenText(R"({"topic":"ev","queries":[{"query":"ev battery prices"}]})");
  // Both models are set and only the research model has a script. The answering model, shared with
  // the blank query above, must still have no requests at the end.
  Classification planned = SearchAgent{.Model = model, .ResearchModel = research}.planSearch({}, turn, {});
  EXPECT_EQ(PlanQueries(planned), (Strings{"ev battery prices"}));
  EXPECT_TRUE(model->Requests().empty());
}

// Speed mode has the shortest limit, so the test waits about 3 s of real time before the template
// is returned.
TEST(GorselPlannerTest, FallsBackWhenTheModelTakesTooLong) {
  auto model = std::make_shared<testkit::ScriptedModel>();
  model->ThenEndless();
  const SearchAgentRequest turn = Turn("electric vehicle sales", "speed");
  auto start = std::chrono::steady_clock::now();
  Classification c = SearchAgent{.Model = model}.planSearch({}, turn, {});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(PlanQueries(c), FallbackQueries(turn));
  // The abandoned call may end slightly after planSearch returns, so its count is polled down to
  // zero.
  EXPECT_TRUE(testkit::Eventually([&] { return model->Running() == 0; }));

  EXPECT_EQ(PlannerTimeout("speed"), std::chrono::seconds(3));
  EXPECT_EQ(PlannerTimeout("quality"), std::chrono::seconds(10));
  // Case matters: "Speed" is not the speed mode and gets the default limit, as does an empty mode.
  EXPECT_EQ(PlannerTimeout("Speed"), std::chrono::seconds(6));
  EXPECT_EQ(PlannerTimeout(""), std::chrono::seconds(6));
}

TEST(GorselPlannerTest, UserPrompt) {
  // The outer blanks are deliberate input: they remain in the follow-up line of the prompt, where
  // the query stands in for a missing rewrite, and are gone from the last line.
  SearchAgentRequest turn = Turn("  WinML 是什么  ");
  turn.Sources = {"academic", "forum", "web"};
  turn.FileIDs = {"f1"};
  turn.Messages = {agent::model::Message::User("hi"), agent::model::Message::Assistant("hello")};
  // The whole text is compared, so the date has to come from the turn and not from the clock.
  // "forum" is dropped, the other sources keep their order, and the file adds "uploads" at the
  // end.
  EXPECT_EQ(searchPlannerUserPrompt(turn, {.Intent = "web_research"}),
            "Current date: 2026-01-05\nMode: balanced\nEnabled sources: academic, web, uploads\n"
            "Classification intent: web_research\nStandalone follow-up:   WinML 是什么  \n"
            "Conversation history:\nuser: hi\nassistant: hello\n\nLatest user query:\nWinML 是什么");
  EXPECT_TRUE(base::Contains(searchPlannerUserPrompt(turn, {.StandaloneFollowUp = "What is WinML"}),
                             "\nStandalone follow-up: What is WinML\n"));
}

TEST(GorselPlannerTest, ParseAndApply) {
  const SearchAgentRequest turn = Turn("WinML vs DirectML");
  auto parsed = parseSearchPlanJSON(
      R"({"topic":"  ","entities":["WinML"],"search_entities":["DirectML"],"searchEntities":["winml"],)"
      R"("report_sections":["A"],"reportSections":["B"],"queries":[]})",
      turn, {});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();  // a blank topic counts as present
  // The three entity keys are joined, then "winml" is folded into the earlier "WinML" without
  // regard to case, and the first spelling stays.
  EXPECT_EQ(parsed->Entities, (Strings{"WinML", "DirectML"}));
  EXPECT_EQ(parsed->ReportSections, (Strings{"A", "B"}));

  // Unlike the topic above, a goal of blanks counts as missing, so nothing is left and the plan is
  // refused.
  auto empty = parseSearchPlanJSON(R"({"answer_goal":"","answerGoal":"  "})", turn, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "gorsel: empty search plan");

  SearchPlan plan{.AnswerGoal = "  ", .Topic = ""};
  // With goal, topic and follow-up all blank there is nothing to fill in: each ends up empty, not
  // " ", and the old plan is still replaced by the new one.
  Classification applied = applySearchPlanToClassification(
      {.StandaloneFollowUp = " ", .SearchPlan = SearchPlan{.Topic = "old"}}, plan);
  EXPECT_EQ(applied.AnswerGoal, "");
  EXPECT_EQ(applied.StandaloneFollowUp, "");
  EXPECT_EQ(applied.SearchPlan->Topic, "");

  // The follow-up supplies the missing goal in trimmed form but keeps its own blanks. The topic
  // "t" is not used, because the follow-up was not blank.
  Classification with_goal =
      applySearchPlanToClassification({.StandaloneFollowUp = " asked "}, {.AnswerGoal = " ", .Topic = "t"});
  EXPECT_EQ(with_goal.AnswerGoal, "asked");
  EXPECT_EQ(with_goal.SearchPlan->AnswerGoal, "asked");
  EXPECT_EQ(with_goal.StandaloneFollowUp, " asked ");
}

}  // namespace
}  // namespace brindell::gorsel

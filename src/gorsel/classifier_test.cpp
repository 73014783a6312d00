/*
 * Checks the turn classifier in two layers. The first tests call its free functions directly: the
 * keyword heuristic, the merge of a model's reply over it, the rewrite and source rules, the
 * prompt text and the time limits. The later ones go through SearchAgent::classify with scripted
 * models that answer, fail or never finish, and compare the outcome with the heuristic. Requests
 * come from Turn, and the merge and failure tests compute their baseline with classifySearch on
 * the same turn, so a change in the heuristic moves both sides of those comparisons.
 */
#include "gorsel/classifier.h"

#include <gtest/gtest.h>

#include "base/text/text.h"
#include "gorsel/research/test_util.h"
#include "gorsel/search_agent.h"
#include "testing/agent/scripted_model.h"
#include "testing/common/wait.h"

namespace brindell::gorsel {
namespace {

using Strings = std::vector<std::string>;

using testutil::Turn;

// Runs the heuristic with no model at all, one query per row, then looks at the reason texts and
// at the blank query, which the table does not cover.
TEST(GorselClassifierTest, Heuristic) {
  struct Case {
    const char* query;
    bool search;
    const char* intent;
    bool weather, stock, calc;
  };
  // A greeting ends the search only as the whole text: "  Hello " is conversation, while "hello,
  // what is the weather in Paris" goes on to weather. Widget flags and intent are separate: the
  // AAPL row sets both the stock and the weather flag, but there is room for one intent and stock
  // takes it. A sign in front of a digit is enough for a calculation, hence "-5".
  const Case cases[] = {
      {"hello", false, "conversation", false, false, false},
      {"  Hello ", false, "conversation", false, false, false},
      {"你好", false, "conversation", false, false, false},
      {"谢谢你", true, "web_research", false, false, false},
      {"hello, what is the weather in Paris", true, "weather", true, false, false},
      {"2+2", true, "calculation", false, false, true},
      {"-5", true, "calculation", false, false, true},
      {"3+4等于多少", true, "calculation", false, false, true},
      {"AAPL stock price and the weather", true, "stock", true, true, false},
      {"rust ownership", true, "web_research", false, false, false},
  };
  for (const auto& c : cases) {
    Classification got = classifySearch(Turn(c.query));
    EXPECT_EQ(got.ShouldSearch, c.search) << c.query;
    // The two flags must stay exact opposites, whichever branch chose them.
    EXPECT_EQ(got.SkipSearch, !c.search) << c.query;
    EXPECT_EQ(got.Intent, c.intent) << c.query;
    EXPECT_EQ(got.NeedWeather, c.weather) << c.query;
    EXPECT_EQ(got.NeedStock, c.stock) << c.query;
    EXPECT_EQ(got.NeedCalc, c.calc) << c.query;
    // Without a model both texts are the query itself with the outer blanks cut and the case kept:
    // "  Hello " gives "Hello".
    EXPECT_EQ(got.StandaloneFollowUp, base::TrimmedCopy(c.query)) << c.query;
    EXPECT_EQ(got.AnswerGoal, base::TrimmedCopy(c.query)) << c.query;
  }

  Classification hello = classifySearch(Turn("hello"));
  EXPECT_EQ(hello.SkipReason, "conversational query");
  EXPECT_EQ(hello.Reason, "The latest user message does not need external sources.");
  Classification research = classifySearch(Turn("rust ownership"));
  EXPECT_EQ(research.Reason, "The user enabled Gorsel search, so Gorsel will gather sources before answering.");
  EXPECT_EQ(research.SkipReason, "");

  // A blank query is skipped for a reason of its own, not as conversation. The intent stays at
  // web_research and the sources still hold "web", although the turn was given none.
  Classification empty = classifySearch(Turn("   ", "balanced", {}));
  EXPECT_FALSE(empty.ShouldSearch);
  EXPECT_TRUE(empty.SkipSearch);
  EXPECT_EQ(empty.SkipReason, "empty query");
  EXPECT_EQ(empty.Intent, "web_research");
  EXPECT_EQ(empty.Sources, (Strings{"web"}));
}

// Follows the source list through the modes, with and without attached files.
TEST(GorselClassifierTest, HeuristicSourcesByMode) {
  struct Case {
    const char* query;
    const char* mode;
    Strings sources;
    bool files;
    Strings want;
  };
  // Row by row: words in the query can add sources the turn did not enable; the unknown "forum"
  // and the second "academic" disappear and "web" moves to the front; an empty list becomes "web".
  // Speed mode keeps "web" and one other, so {"academic", "discussions"} turns into {"web",
  // "academic"}. The quality row shows that "web" is not forced in when another source was
  // enabled.
  const Case cases[] = {
      {"reddit discussion of arxiv papers", "balanced", {"web"}, false, {"web", "academic", "discussions"}},
      {"rust", "balanced", {"forum", "academic", "web", "academic"}, false, {"web", "academic"}},
      {"rust", "balanced", {}, true, {"web", "uploads"}},
      {"rust", "speed", {"academic", "discussions"}, false, {"web", "academic"}},
      {"rust", "speed", {"web", "academic"}, true, {"web", "academic"}},  // uploads drops out
      {"rust", "speed", {"web"}, true, {"web", "uploads"}},
      {"reddit forum", "quality", {"academic"}, false, {"academic", "discussions"}},
  };
  for (const auto& c : cases) {
    SearchAgentRequest turn = Turn(c.query, c.mode, c.sources);
    if (c.files) turn.FileIDs = {"f1"};
    Classification got = classifySearch(turn);
    EXPECT_EQ(got.Sources, c.want) << c.query << " " << c.mode;
    // Both flags follow the attached files, not the final list: they are true even in the speed
    // row where "uploads" lost its place.
    EXPECT_EQ(got.NeedUploads, c.files);
    EXPECT_EQ(got.PersonalSearch, c.files);
  }
}

// Each row gives a reply and the turn it answers. Keys absent from the reply must show the
// heuristic's values, which is why most rows expect the query itself as the follow-up.
TEST(GorselClassifierTest, ParseMergesOverTheHeuristic) {
  struct Case {
    const char* name;
    std::string reply;
    SearchAgentRequest turn;
    bool search;
    Strings sources;
    std::string follow_up;
    std::string skip_reason;
  };
  const SearchAgentRequest en = Turn("rust ownership");
  const SearchAgentRequest zh = Turn("上海 天气 怎么样");
  // The query asks, in Chinese, for English material, and that lifts the rule against a rewrite
  // without Chinese. The turn above makes no such request, so its English rewrite is refused.
  SearchAgentRequest zh_english = Turn("用英文资料介绍上海");
  SearchAgentRequest speed = Turn("rust ownership", "speed", {"academic", "discussions"});
  // Already holds the two sources speed mode allows. The heuristic therefore leaves "uploads" out
  // for this turn, and the merge has to put it back.
  SearchAgentRequest files = Turn("rust ownership", "speed", {"web", "academic"});
  files.FileIDs = {"f1"};
  // Sources in a reply add to those of the turn and do not replace them: "prose around" names
  // "academic", "uploads" and "forum" and gains just "academic", since no file is attached and
  // "forum" is no source. When a reply says both search and skip, skip decides. Speed mode still
  // limits what a reply may add: with "discussions" and "academic" both named and enabled,
  // "academic" is the one kept beside "web".
  const Case cases[] = {
      {"fenced",
       "```json\n{\"classification\":{\"skipSearch\":true}}\n```",
       en,
       false,
       {"web"},
       "rust ownership",
       "model classified as no-search"},
      {"prose around",
       "Sure! {\"should_search\": true, \"sources\": [\"academic\",\"uploads\",\"forum\"]} done",
       en,
       true,
       {"web", "academic"},
       "rust ownership",
       ""},
      {"skipSearch wins",
       R"({"should_search":true,"skipSearch":true})",
       en,
       false,
       {"web"},
       "rust ownership",
       "model classified as no-search"},
      {"flags add sources",
       R"({"classification":{"skipSearch":false,"discussionSearch":true}})",
       en,
       true,
       {"web", "discussions"},
       "rust ownership",
       ""},
      {"english rewrite of a chinese query",
       R"({"standaloneFollowUp":"Shanghai weather"})",
       zh,
       true,
       {"web"},
       "上海 天气 怎么样",
       ""},
      {"chinese rewrite kept", R"({"standaloneFollowUp":" 上海今天天气 "})", zh, true, {"web"}, "上海今天天气", ""},
      {"english asked for",
       R"({"standaloneFollowUp":"Shanghai overview"})",
       zh_english,
       true,
       {"web"},
       "Shanghai overview",
       ""},
      {"speed keeps two",
       R"({"sources":["discussions","academic"]})",
       speed,
       true,
       {"web", "academic"},
       "rust ownership",
       ""},
      {"uploads always after a reply",
       R"({"skipSearch":false})",
       files,
       true,
       {"web", "academic", "uploads"},
       "rust ownership",
       ""},
  };
  for (const auto& c : cases) {
    // The third argument is the base of the merge, so it has to come from the same turn as the
    // second.
    auto got = parseClassifierJSON(c.reply, c.turn, classifySearch(c.turn));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->ShouldSearch, c.search) << c.name;
    EXPECT_EQ(got->SkipSearch, !c.search) << c.name;
    EXPECT_EQ(got->Sources, c.sources) << c.name;
    EXPECT_EQ(got->StandaloneFollowUp, c.follow_up) << c.name;
    EXPECT_EQ(got->SkipReason, c.skip_reason) << c.name;
    EXPECT_EQ(got->NeedUploads, !c.turn.FileIDs.empty()) << c.name;
  }

  // The top-level widget flags win over the nested ones; intent and reason
  // are replaced only by text that is not blank.
  auto widgets = parseClassifierJSON(
      R"({"classification":{"showWeatherWidget":true,"showCalculationWidget":true},"need_weather":false,)"
      R"("intent":" lookup ","reason":"  "})",
      en, classifySearch(en));
  ASSERT_TRUE(widgets.has_value());
  // A nested true loses to a top-level false for the weather widget. The calculation flag has no
  // top-level rival, so its nested value stands.
  EXPECT_FALSE(widgets->NeedWeather);
  EXPECT_TRUE(widgets->NeedCalc);
  // Replacement text is trimmed before it is stored, and the blank reason in the same reply leaves
  // the heuristic's reason in place.
  EXPECT_EQ(widgets->Intent, "lookup");
  EXPECT_EQ(widgets->Reason, classifySearch(en).Reason);

  // Four ways to fail: no braces, text where a boolean belongs, text where a list belongs, and an
  // object that never closes. One key of the wrong type fails the whole reply; nothing is merged
  // from the rest.
  for (const char* bad : {"no json here", R"({"should_search":"yes"})", R"({"sources":"web"})", "{broken"}) {
    EXPECT_FALSE(parseClassifierJSON(bad, en, classifySearch(en)).has_value()) << bad;
  }
}

TEST(GorselClassifierTest, FollowUpAndSourceRules) {
  const SearchAgentRequest zh = Turn("介绍一下上海");
  // A blank candidate gives way to the fallback, which is trimmed as well.
  EXPECT_EQ(normalizeClassifierStandaloneFollowUp("  ", " fb ", zh), "fb");
  // "Shanghai" has no Chinese in it and the fallback is empty, so the query itself is the last
  // resort.
  EXPECT_EQ(normalizeClassifierStandaloneFollowUp("Shanghai", "", zh), "介绍一下上海");
  // The phrase asking for global sources is recognised in spite of its capitals, and the English
  // candidate passes.
  EXPECT_EQ(normalizeClassifierStandaloneFollowUp("Shanghai", "", Turn("上海 Global Sources")), "Shanghai");
  EXPECT_EQ(normalizeClassifierStandaloneFollowUp(" Shanghai ", "x", Turn("shanghai")), "Shanghai");

  SearchAgentRequest turn = Turn("q", "balanced", {"discussions"});
  // "uploads" needs an attached file and "news" is no source, so both vanish. "web" was neither
  // enabled nor named and is put in front.
  EXPECT_EQ(classifierSources({"uploads", "academic", "news"}, turn), (Strings{"web", "discussions", "academic"}));
  // A named "web" is added in its place like any other; only a missing one goes first.
  EXPECT_EQ(classifierSources({"academic", "web"}, turn), (Strings{"discussions", "academic", "web"}));
  turn.FileIDs = {"f"};
  // An attached file is enough to add "uploads", even when the reply names nothing.
  EXPECT_EQ(classifierSources({}, turn), (Strings{"web", "discussions", "uploads"}));

  // Shows the defaults inside the prompt: an empty source list reads as "web", a file id adds
  // "uploads", the blank assistant message leaves no line in the history, and the query is
  // trimmed.
  EXPECT_EQ(classifierUserPrompt("  q  ", {agent::model::Message::User("hi"), agent::model::Message::Assistant(" ")},
                                 "speed", {}, {"f1"}),
            "Mode: speed\nEnabled baseline sources: web, uploads\nConversation history:\nuser: hi\n\n"
            "Latest user query:\nq");

  EXPECT_EQ(ClassifierTimeout("speed"), std::chrono::milliseconds(2500));
  EXPECT_EQ(ClassifierTimeout("quality"), std::chrono::seconds(8));
  // Modes are compared with case, so "Quality" falls through to the default limit.
  EXPECT_EQ(ClassifierTimeout("Quality"), std::chrono::seconds(5));
}

// Pins down which model is asked and what the request holds: two messages, a small token cap,
// temperature zero and no streaming.
TEST(GorselClassifierTest, AsksTheAnsweringModel) {
  auto model = std::make_shared<testkit::ScriptedModel>();
  model->ThenText("```json\n{\"classification\":{\"skipSearch\":true},\"standaloneFollowUp\":\"greeting\"}\n```");
  auto research = std::make_shared<testkit::ScriptedModel>();
  // The research model and both sets of extra fields, the agent's here and the turn's below, are
  // set just to prove that the classifier uses none of them.
  SearchAgent agent{.Model = model, .ResearchModel = research, .ExtraFields = {{"cache_prompt", true}}};
  SearchAgentRequest turn = Turn("good morning there");
  turn.ExtraFields = {{"thinking_enabled", false}};
  Classification c = agent.classify({}, turn);
  EXPECT_FALSE(c.ShouldSearch);
  EXPECT_EQ(c.StandaloneFollowUp, "greeting");

  EXPECT_TRUE(research->Requests().empty());
  // Kept in a local, because the reference taken below points into it.
  auto requests = model->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  ASSERT_EQ(req.messages.size(), 2u);
  EXPECT_EQ(req.messages[0].role, "system");
  EXPECT_TRUE(
      base::HasPrefix(req.messages[0].content, "You are Gorsel's search intent classifier. Return only compact JSON."));
  EXPECT_EQ(req.messages[1].content, classifierUserPrompt(turn.Query, {}, "balanced", {"web"}, {}));
  EXPECT_EQ(req.generation_config.max_tokens, 360);
  EXPECT_EQ(req.generation_config.temperature, 0.0);
  EXPECT_FALSE(req.generation_config.stream);
  EXPECT_TRUE(req.extra_fields.is_null());  // no extra request fields for the classifier
}

// Whatever goes wrong with the call, classify has to return what classifySearch gave for the turn.
// The Paris query sets an intent and a widget flag, so the comparison has more than empty values
// to hold on to.
TEST(GorselClassifierTest, FailuresLeaveTheHeuristic) {
  const SearchAgentRequest turn = Turn("weather in Paris");
  const Classification heuristic = classifySearch(turn);
  auto same = [&](const Classification& c) {
    return c.ShouldSearch == heuristic.ShouldSearch && c.Intent == heuristic.Intent &&
           c.NeedWeather == heuristic.NeedWeather && c.Sources == heuristic.Sources &&
           c.SkipReason == heuristic.SkipReason;
  };
  // A blank reply, a reply without JSON, and a number where a boolean is expected.
  for (const char* reply : {"  ", "not json", R"({"should_search":1})"}) {
    auto model = std::make_shared<testkit::ScriptedModel>();
    model->ThenText(reply);
    EXPECT_TRUE(same(SearchAgent{.Model = model}.classify({}, turn))) << reply;
  }
  auto erring = std::make_shared<testkit::ScriptedModel>();
  erring->ThenError("overloaded");
  EXPECT_TRUE(same(SearchAgent{.Model = erring}.classify({}, turn)));
  // An agent without a model has nobody to ask and answers from the heuristic alone.
  EXPECT_TRUE(same(SearchAgent{}.classify({}, turn)));

  // A blank query is settled before the model is reached, so this model has no script and must see
  // no request.
  auto unasked = std::make_shared<testkit::ScriptedModel>();
  EXPECT_FALSE(SearchAgent{.Model = unasked}.classify({}, Turn(" ")).ShouldSearch);
  EXPECT_TRUE(unasked->Requests().empty());
}

// Uses speed mode because its limit is the shortest; the test still takes those 2.5 s in real
// time.
TEST(GorselClassifierTest, LateModelLeavesTheHeuristic) {
  auto model = std::make_shared<testkit::ScriptedModel>();
  model->ThenEndless();
  const SearchAgentRequest turn = Turn("weather in Paris", "speed");
  auto start = std::chrono::steady_clock::now();
  Classification c = SearchAgent{.Model = model}.classify({}, turn);
  // A lower bound only: it shows that the model got its full time, not how soon classify returned
  // afterwards.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_TRUE(c.ShouldSearch);
  EXPECT_EQ(c.Intent, "weather");
  // Polled, since the abandoned call may wind down a little after classify has returned.
  EXPECT_TRUE(testkit::Eventually([&] { return model->Running() == 0; }));
}

}  // namespace
}  // namespace brindell::gorsel

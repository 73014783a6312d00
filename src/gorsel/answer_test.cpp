/*
 * Runs whole turns through the answer entry with scripted models and a fake search, then checks
 * the records streamed back, the events reported and the exact requests each model received.
 * Replies are queued in the order the turn uses them: on the base model the classifier's JSON and
 * then the answer, on the research model the plan and then each step of the tool loop. A missing
 * or extra model call therefore shifts every later reply. Assertions on prompts and events come
 * after Collect(), because the writer's part of the turn is streamed.
 */
#include "gorsel/answer.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/text/text.h"
#include "gorsel/quarrix_provider.h"
#include "gorsel/research/test_util.h"
#include "gorsel/writer.h"
#include "testing/agent/scripted_model.h"
#include "testing/http/fake_server.h"

namespace brindell::gorsel {
namespace {

namespace am = agent::model;
using Strings = std::vector<std::string>;
using testkit::Call;
using testkit::ScriptedModel;
using testutil::EventLog;
using testutil::FakeSearch;

// Uses the flat should_search key, while the greeting reply uses the nested classification object,
// so the tests cover both accepted spellings. Neither gives a standalone follow-up, which leaves
// the user's own text in that place.
constexpr std::string_view kSearchingClassifier = R"({"should_search":true,"intent":"web_research"})";
constexpr std::string_view kGreetingClassifier = R"({"classification":{"skipSearch":true},"intent":"conversation"})";
// The answer_goal here must reappear in the writer's prompt, and the query matches the key under
// which the tests store fake search results.
constexpr std::string_view kRustPlan =
    R"({"answer_goal":"Explain rust ownership","topic":"rust ownership","strategy":"focused","entities":["Rust"],)"
    R"("queries":[{"query":"rust ownership rules","priority":1}]})";

// The answer's events without the query pipeline's stages.
Strings TurnTypes(const EventLog& log) {
  Strings out;
  for (const auto& e : log.Events()) {
    // Filters on Action rather than Type, so a stage added to the query pipeline does not disturb
    // the exact lists the tests compare.
    if (e.Action != "query_pipeline") out.push_back(e.Type);
  }
  return out;
}

// Returns the first match, or null when the type never occurred. The pointer reaches into the
// caller's vector, so tests keep the events in a local for as long as they use the result.
const SearchEvent* FindEvent(const std::vector<SearchEvent>& events, std::string_view type) {
  for (const auto& e : events) {
    if (e.Type == type) return &e;
  }
  return nullptr;
}

// The system text and the token limit are markers to look for in the writer's request.
// cache_prompt is false here and true in the fixture, so a merge shows which side wins.
am::Request ChatTurn(std::string text) {
  am::Request req;
  req.messages = {am::Message::System("house rules"), am::Message::User(std::move(text))};
  req.generation_config.max_tokens = 300;
  req.extra_fields = {{"cache_prompt", false}};
  return req;
}

// A chat model whose every generation fails before it streams.
class FailingModel : public am::Model {
 public:
  // The empty name lets one test check that a nameless base model is reported as "gorsel".
  am::Info Info() const override { return {.name = ""}; }
  base::Result<am::ResponseStream> GenerateContent(const base::Context&, const am::Request&) override {
    return base::Err("connection refused");
  }
};

// Shares the models and the search by pointer, so a test can queue replies before the turn and
// read the recorded requests after it. The hooks write into this object, so it must outlive any
// model or stream made from it.
struct AnswerFixture {
  std::shared_ptr<ScriptedModel> base = std::make_shared<ScriptedModel>("base");
  std::shared_ptr<ScriptedModel> research = std::make_shared<ScriptedModel>("research");
  std::shared_ptr<FakeSearch> search = std::make_shared<FakeSearch>();
  EventLog log;
  std::vector<std::string> search_errors;

  AnsweringModel Model() {
    AnsweringModel m;
    m.Base = base;
    m.ResearchModel = research;
    // The seed appears only here, so finding it in the writer's request proves that the model's
    // own fields are carried over as well as the caller's.
    m.ExtraFields = {{"cache_prompt", true}, {"seed", 7}};
    m.SearchProvider = search;
    m.Sources = {"web"};
    m.SystemInstructions = "answer in English";
    // Captures the fixture by address: moving or copying the fixture after Model() would leave the
    // hook writing to the old object.
    m.OnSearchError = [this](const base::Error& e) { search_errors.push_back(e.message()); };
    m.OnSearchEvent = log.Hook();
    return m;
  }
};

TEST(GorselAnswerTest, ResearchedTurnStreamsTheWrittenAnswer) {
  AnswerFixture f;
  // The fake search looks results up by query text, so this key has to equal the query in the
  // scripted web_search call.
  f.search->answers["rust ownership rules"] = {
      {.Title = "Rust ownership", .URL = "https://doc.rust-lang.org/book/ch04", .Content = "Rust moves values."}};
  f.base->ThenText(std::string(kSearchingClassifier)).ThenText("Rust moves values [1].");
  f.research->ThenText(std::string(kRustPlan))
      .ThenToolCalls({Call("c1", "web_search", R"({"queries":["rust ownership rules"]})")})
      .ThenToolCalls({Call("c2", "done", "{}")});

  // The AnsweringModel is a temporary that is gone once this statement ends, yet the stream is
  // collected later. The stream must therefore hold what it needs and not refer back to the model.
  auto stream = f.Model().GenerateContent({}, ChatTurn("rust ownership rules explained"));
  ASSERT_TRUE(stream.has_value());
  std::vector<am::Response> chunks = stream->Collect();
  // A scripted text reply arrives as three records, the same count that the unresearched turns
  // below receive.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_TRUE(chunks.back().done);

  // The first tool call is web_search, which also yields "results"; the second is "done", which
  // yields a tool_result but no results. The source block comes after the research has ended and
  // before the writer starts.
  EXPECT_EQ(TurnTypes(f.log), (Strings{"classification", "query_plan", "start", "research_start", "tool_call",
                                       "tool_result", "results", "tool_call", "tool_result", "end", "source_block",
                                       "writer_start", "writer_delta", "writer_end"}));
  const auto events = f.log.Events();
  const SearchEvent* end = FindEvent(events, "end");
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->Metadata["stop_reason"], "done");
  const SearchEvent* block = FindEvent(events, "source_block");
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->ResultCount, 1);
  EXPECT_EQ(FindEvent(events, "writer_start")->ResultCount, 1);
  EXPECT_EQ(FindEvent(events, "writer_delta")->Message, "Rust moves values [1].");
  EXPECT_TRUE(f.search_errors.empty());

  // The research model planned and ran the loop; the base model classified and wrote.
  const auto research = f.research->Requests();
  // One request for the plan and one for each of the two loop steps. Index 1 is thus the first
  // loop step, where the tools must be on offer.
  ASSERT_EQ(research.size(), 3u);
  EXPECT_TRUE(research[1].tools.contains("web_search"));
  const auto base = f.base->Requests();
  ASSERT_EQ(base.size(), 2u);
  const am::Request& writer = base[1];
  EXPECT_TRUE(writer.generation_config.stream);
  // The caller set no temperature, so 0.4 is the writer's own value, while the limit of 300 is the
  // caller's and passes through.
  EXPECT_EQ(writer.generation_config.temperature, 0.4);
  EXPECT_EQ(writer.generation_config.max_tokens, 300);
  EXPECT_EQ(writer.extra_fields, (base::Json{{"cache_prompt", false}, {"seed", 7}}));  // the request's value wins
  // Just the writer's prompt and the user's question: the caller's system message is replaced, as
  // the missing "house rules" confirms further down, while the model's SystemInstructions are
  // worked into the prompt.
  ASSERT_EQ(writer.messages.size(), 2u);
  const std::string& prompt = writer.messages[0].content;
  EXPECT_TRUE(base::Contains(prompt, "<answer_goal>Explain rust ownership</answer_goal>"));
  EXPECT_TRUE(base::Contains(prompt, "<result index=\"1\" title=\"Rust ownership\" "
                                     "url=\"https://doc.rust-lang.org/book/ch04\">Rust moves values.</result>"));
  EXPECT_TRUE(base::Contains(prompt, "User instructions:\nanswer in English"));
  EXPECT_FALSE(base::Contains(prompt, "house rules"));
  EXPECT_EQ(writer.messages[1].content, "rust ownership rules explained");
}

TEST(GorselAnswerTest, ResearchedTurnOverTheMetaSearchOnFixtures) {
  // One loopback site answers for the Bing engine with a saved result page.
  auto page = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/bing_rust.html");
  ASSERT_TRUE(page.has_value());
  testkit::FakeServer site;
  site.Respond("GET", "/search", {.body = *page, .content_type = "text/html; charset=utf-8"});
  quarrix::engine::Sites sites;
  // Points the Bing engine at the loopback server, so the real request and parsing code runs
  // against the saved page without touching the network.
  sites.roots["bing"] = site.URL();
  auto engines = quarrix::BuildEngines({"bing"}, sites);
  ASSERT_TRUE(engines.has_value()) << engines.error().message();
  quarrix::Options options;
  options.Engines = std::move(*engines);
  auto client = quarrix::New(std::move(options));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto provider = NewQuarrixProvider(std::make_shared<const quarrix::Client>(std::move(*client)));
  ASSERT_TRUE(provider.has_value());

  AnswerFixture f;
  f.base->ThenText(std::string(kSearchingClassifier)).ThenText("Each value has one owner [1].");
  f.research->ThenText(std::string(kRustPlan))
      .ThenToolCalls({Call("c1", "web_search", R"({"queries":["rust ownership rules"]})")})
      .ThenToolCalls({Call("c2", "done", "{}")});
  AnsweringModel model = f.Model();
  // Swaps the provider on this copy only; the hooks still report to the fixture, so its log and
  // search_errors stay usable.
  model.SearchProvider = *provider;
  auto stream = model.GenerateContent({}, ChatTurn("rust ownership rules explained"));
  ASSERT_TRUE(stream.has_value());
  stream->Collect();

  // The query stands in both the plan and the tool call, yet the site must see a single request.
  EXPECT_EQ(site.CountPath("/search"), 1u);
  const auto events = f.log.Events();
  const SearchEvent* block = FindEvent(events, "source_block");
  ASSERT_NE(block, nullptr);
  // Both hits parsed from the saved page survive to the source block, and the prompt checks below
  // look for the snippet of one and the title and link of the other.
  EXPECT_EQ(block->ResultCount, 2);
  EXPECT_TRUE(f.search_errors.empty());
  ASSERT_EQ(f.base->Requests().size(), 2u);
  const std::string prompt = f.base->Requests()[1].messages[0].content;
  EXPECT_TRUE(base::Contains(prompt, "\">Each value in Rust has an owner; there can only be one owner at a "
                                     "time.</result>"));
  EXPECT_TRUE(base::Contains(prompt, "title=\"Ownership and moves - Rust By Example\" "
                                     "url=\"https://doc.rust-lang.org/rust-by-example/scope/move.html\""));
  EXPECT_TRUE(base::Contains(prompt, "<result index=\"2\""));
}

TEST(GorselAnswerTest, TheWriterGetsTheModesShareOfTheResults) {
  AnswerFixture f;
  // Pages 0 to 14 answer the first query and 15 to 29 the second. Each has its own URL, so none
  // can be dropped as a duplicate and the total is exactly 30.
  for (int i = 0; i < 30; ++i) {
    f.search->answers[i < 15 ? "rust ownership rules" : "rust borrow checker"].push_back(
        {.Title = fmt::format("Rust page {}", i), .URL = fmt::format("https://rust.example/{}", i),
         .Content = "Rust ownership"});
  }
  f.base->ThenText(std::string(kSearchingClassifier)).ThenText("answer");
  f.research->ThenText(std::string(kRustPlan))
      .ThenToolCalls({Call("c1", "web_search", R"({"queries":["rust ownership rules"]})"),
                      Call("c2", "web_search", R"({"queries":["rust borrow checker"]})")})
      .ThenToolCalls({Call("c3", "done", "{}")});
  auto stream = f.Model().GenerateContent({}, ChatTurn("rust ownership rules explained"));
  ASSERT_TRUE(stream.has_value());
  stream->Collect();

  const auto events = f.log.Events();
  const SearchEvent* block = FindEvent(events, "source_block");
  ASSERT_NE(block, nullptr);
  // ResultCount tells how many results were found, 30, while the Results lists hold the 16 passed
  // to the writer. The fixture sets no mode, so 16 is the share for an unset mode.
  EXPECT_EQ(block->ResultCount, 30);
  EXPECT_EQ(block->Results.size(), 16u);
  EXPECT_EQ(block->SourceBlock->Results.size(), 16u);
  EXPECT_EQ(FindEvent(events, "writer_start")->ResultCount, 16);
  const std::string prompt = f.base->Requests()[1].messages[0].content;
  // Prompt indexes start at 1, so the presence of 16 and the absence of 17 fix the limit from both
  // sides.
  EXPECT_TRUE(base::Contains(prompt, "<result index=\"16\""));
  EXPECT_FALSE(base::Contains(prompt, "<result index=\"17\""));
}

// A page read whole (up to the reader's 4 MiB) once went to the writer as
// it was and overflowed a local model's window, failing a researched turn.
TEST(GorselAnswerTest, APageReadWholeIsCutToTheWritersShareOfTheWindow) {
  AnswerFixture f;
  // One oversized page beside a tiny one shows that the cut applies per page: the first must
  // shrink and the second must arrive whole.
  f.search->answers["rust ownership rules"] = {
      {.Title = "Rust ownership at length", .URL = "https://rust.example/long",
       .Content = "Rust ownership rules " + std::string(4u << 20, 'x')},
      {.Title = "Rust ownership in short", .URL = "https://rust.example/short", .Content = "Rust moves values."}};
  f.base->ThenText(std::string(kSearchingClassifier)).ThenText("answer");
  f.research->ThenText(std::string(kRustPlan))
      .ThenToolCalls({Call("c1", "web_search", R"({"queries":["rust ownership rules"]})")})
      .ThenToolCalls({Call("c2", "done", "{}")});
  auto stream = f.Model().GenerateContent({}, ChatTurn("rust ownership rules explained"));
  ASSERT_TRUE(stream.has_value());
  stream->Collect();

  // The scripted model names no window: the assumed one is shared out.
  const std::string prompt = f.base->Requests()[1].messages[0].content;
  // Half the assumed window, at three characters a token, split between the two pages. With a
  // window of 1000 tokens it would be 500 * 3 / 2 = 750 characters.
  const std::size_t share = kWriterAssumedContextTokens / 2 * 3 / 2;
  EXPECT_LT(prompt.size(), kWriterAssumedContextTokens * 3);
  const std::string head = "Rust ownership rules ";
  // The dots count towards the share: with 750 characters, the 21 of the head, 726 of filler and 3
  // dots fill it exactly. The leading ">" and the closing tag pin the whole body, so a cut that is
  // off by one character fails.
  EXPECT_TRUE(base::Contains(prompt, ">" + head + std::string(share - 3 - head.size(), 'x') + "...</result>"));
  EXPECT_TRUE(base::Contains(prompt, ">Rust moves values.</result>"));
}

TEST(GorselAnswerTest, GreetingIsAnsweredAsReceived) {
  AnswerFixture f;
  f.base->ThenText(std::string(kGreetingClassifier)).ThenText("Hello!");
  am::Request turn = ChatTurn("hello");
  // Differs from the writer's 0.4, so the check at the end can tell a turn passed on unchanged
  // from one that went through the writer.
  turn.generation_config.temperature = 0.9;
  auto stream = f.Model().GenerateContent({}, turn);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->Collect().size(), 3u);

  // Uses the unfiltered list, so even a query pipeline stage would fail the test: a greeting stops
  // after classification.
  EXPECT_EQ(f.log.Types(), Strings{"classification"});
  EXPECT_FALSE(f.log.Events()[0].Classification->ShouldSearch);
  EXPECT_TRUE(f.research->Requests().empty());
  const auto base = f.base->Requests();
  // The first request is the classifier's, the second the caller's turn, still with its own system
  // message.
  ASSERT_EQ(base.size(), 2u);
  ASSERT_EQ(base[1].messages.size(), 2u);
  EXPECT_EQ(base[1].messages[0].content, "house rules");  // no writer prompt
  EXPECT_TRUE(base[1].generation_config.stream);
  EXPECT_EQ(base[1].generation_config.temperature, 0.9);
}

TEST(GorselAnswerTest, AWidgetWithoutResearchStillGetsTheWriter) {
  AnswerFixture f;
  // Search is declined but a widget is wanted, which is enough to take the writer path and not the
  // plain one used for greetings.
  f.base->ThenText(R"({"should_search":false,"need_weather":true,"intent":"weather"})").ThenText("No forecast.");
  auto stream = f.Model().GenerateContent({}, ChatTurn("weather in Paris tomorrow"));
  ASSERT_TRUE(stream.has_value());
  stream->Collect();

  EXPECT_EQ(f.log.Types(), (Strings{"classification", "widget", "source_block", "writer_start", "writer_delta",
                                    "writer_end"}));
  const auto events = f.log.Events();
  const SearchEvent* block = FindEvent(events, "source_block");
  ASSERT_NE(block, nullptr);
  ASSERT_TRUE(block->SourceBlock.has_value());
  ASSERT_EQ(block->SourceBlock->Widgets.size(), 1u);
  // The fixture configures no widget providers, so the widget comes back with an error in place of
  // data. The error does not end the turn; it is carried in the source block and shown to the
  // writer.
  EXPECT_EQ(block->SourceBlock->Widgets[0].Error, "widget provider is not configured");
  EXPECT_TRUE(f.research->Requests().empty());
  const std::string prompt = f.base->Requests()[1].messages[0].content;
  // With no search results the prompt says so explicitly, and the widget is still listed next to
  // that marker.
  EXPECT_TRUE(base::Contains(prompt, "<no_results>"));
  EXPECT_TRUE(base::Contains(prompt, "<widget index=\"1\" kind=\"weather\" title=\"\">widget provider is not "
                                     "configured</widget>"));
}

TEST(GorselAnswerTest, FailedResearchStillWritesFromNothing) {
  AnswerFixture f;
  // Two failures are set up: the search itself, and the research model on its second loop step.
  // The base model still has an answer queued, because the writer must run regardless.
  f.search->errors["rust ownership rules"] = "engine down";
  f.base->ThenText(std::string(kSearchingClassifier)).ThenText("No usable sources were found.");
  f.research->ThenText(std::string(kRustPlan))
      .ThenToolCalls({Call("c1", "web_search", R"({"queries":["rust ownership rules"]})")})
      .ThenError("model down");

  auto stream = f.Model().GenerateContent({}, ChatTurn("rust ownership rules explained"));
  ASSERT_TRUE(stream.has_value());
  stream->Collect();

  Strings types = TurnTypes(f.log);
  const Strings tail(types.end() - 5, types.end());
  // The error is reported after the source block and before the writer starts, so a listener
  // learns of it ahead of the answer.
  EXPECT_EQ(tail, (Strings{"source_block", "error", "writer_start", "writer_delta", "writer_end"}));
  const auto events = f.log.Events();
  EXPECT_EQ(FindEvent(events, "source_block")->ResultCount, 0);
  EXPECT_EQ(FindEvent(events, "error")->Error, "engine down");  // the first tool error comes first
  // The hook hears of the failed search once; the research model's "model down" is not passed to
  // it.
  EXPECT_EQ(f.search_errors, Strings{"engine down"});
  EXPECT_TRUE(base::Contains(f.base->Requests()[1].messages[0].content, "<no_results>"));
}

TEST(GorselAnswerTest, EntryEdgesAndFallback) {
  // Without a base model, or a model at all.
  EXPECT_EQ(AnsweringModel{}.GenerateContent({}, ChatTurn("q")).error().message(), "gorsel: base model is nil");
  // A default request has a null Model, and this must come back as an error before any work is
  // done.
  EXPECT_EQ(Answer({}, {}).error().message(), "gorsel: model is nil");
  EXPECT_EQ(AnsweringModel{}.Info().name, "gorsel");
  AnsweringModel named;
  named.Base = std::make_shared<FailingModel>();
  EXPECT_EQ(named.Info().name, "gorsel");  // the base reports no name
  named.Base = std::make_shared<ScriptedModel>("base");
  EXPECT_EQ(named.Info().name, "base");

  // No user text: straight to the model, nothing reported.
  AnswerFixture f;
  f.base->ThenText("ok");
  am::Request no_text;
  // The user message holds an image part and no text, so there is nothing to classify or search
  // for.
  no_text.messages = {am::Message::System("sys"),
                      {.role = "user", .content_parts = {am::ContentPart::OfImage({.url = "https://i.example/a.png"})}}};
  auto stream = f.Model().GenerateContent({}, no_text);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->Collect().size(), 3u);
  EXPECT_TRUE(f.log.Events().empty());
  // A single request means that even the classifier was skipped; the queued "ok" would otherwise
  // have been used up as its reply.
  ASSERT_EQ(f.base->Requests().size(), 1u);
  EXPECT_TRUE(f.base->Requests()[0].generation_config.stream);

  // An image alone in the last user message: the query is the earlier text.
  EXPECT_EQ(latestUserText({am::Message::User(" first "), am::Message::Assistant("reply"), no_text.messages[1]}),
            "first");
  // Assistant text does not count, so a conversation without user text gives an empty string.
  EXPECT_EQ(latestUserText({am::Message::Assistant("only")}), "");

  // A failing model gives one error record instead of failing.
  FailingModel failing;
  am::ResponseStream fallback = fallbackGenerate({}, failing, {am::Message::User("q")});
  std::vector<am::Response> records = fallback.Collect();
  // The failure reaches the reader as a normal, finished stream: one record that is marked done
  // and carries the model's message unchanged.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].object, "chat.completion");
  EXPECT_TRUE(records[0].done);
  ASSERT_TRUE(records[0].error.has_value());
  EXPECT_EQ(records[0].error->type, "api_error");
  EXPECT_EQ(records[0].error->message, "connection refused");
  EXPECT_GT(records[0].created, 0);

  // A working model's stream is handed on, asked for streaming and nothing else.
  auto plain = std::make_shared<ScriptedModel>();
  plain->ThenText("fine");
  EXPECT_EQ(fallbackGenerate({}, *plain, {am::Message::User("q")}).Collect().size(), 3u);
  const am::Request sent = plain->Requests()[0];
  EXPECT_TRUE(sent.generation_config.stream);
  // The optional settings stay unset and the extra fields null, so the model's own defaults apply.
  EXPECT_FALSE(sent.generation_config.temperature.has_value());
  EXPECT_TRUE(sent.extra_fields.is_null());
}

}  // namespace
}  // namespace brindell::gorsel

/*
 * Prepares chat turns by calling BeforeAgentRun and the settings helpers directly, then reads what
 * they leave on the Invocation or in the extra fields. Many cases are table rows: a StateMap goes
 * in, and the chosen model, the research settings, the request fields or the call caps are
 * compared with the row. The fixture supplies a list of three models and a scripted search
 * provider; a test that needs other options copies the fixture's or builds its own. Research
 * models are inspected through downcasts and never asked for an answer, and the one streamed
 * answer is replayed from memory.
 */
#include "api/agui/agents/chat/agent.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "api/agui/agents/chat/scrape.h"
#include "api/agui/agents/chat/search_resilience.h"
#include "api/agui/agents/chat/test_util.h"
#include "gorsel/answer.h"
#include "gorsel/research/prompt.h"

namespace brindell::api::agui::agents::chat {
namespace {

using agent::agent::Invocation;
using agent::session::StateMap;
using base::Json;

// The id of session "session-1": "thread-v1-" + SHA-256 of
// "brindell-phison-thread-v1", a zero byte and "session-1".
constexpr std::string_view kSession1CacheID =
    "thread-v1-3f2dbfdead655913b77a1aa4aa370f8b184cfc49189a03227786ddf4b93ea5f7";

// A list with a local model on the viZARIZO+ build ("local"), a local
// vision model ("vision") and a remote endpoint ("remote").
std::shared_ptr<agent::models::AgentModelList> Models() {
  // Each call builds a separate list, so a test that compares clients by pointer must look the
  // entry up in the same list it passed in its options.
  auto list = std::make_shared<agent::models::AgentModelList>();
  EXPECT_TRUE(list->AddOrReplaceBrindellModel({.Name = "local",
                                               .Provider = "brindell",
                                               .BaseURL = "http://127.0.0.1:9/v1",
                                               .LlamaCppVariant = "zezadi-zevevev",
                                               .SupportsVIZarizoCacheSubfolder = true}));
  // Without a LlamaCppVariant or the subfolder flag this entry gets no cache slot; it differs from
  // "local" in accepting images, which FailuresChangeNothing relies on.
  EXPECT_TRUE(list->AddOrReplaceBrindellModel(
      {.Name = "vision", .Provider = "brindell", .BaseURL = "http://127.0.0.1:9/v1", .SupportsImageInput = true}));
  // ModelID differs from Name and a key is set, so the research test can tell whether each field
  // was carried over from the entry or mixed up with another.
  EXPECT_TRUE(list->AddOrReplaceBrindellModel(
      {.Name = "remote", .ModelID = "gpt-x", .Provider = "openai-compatible", .BaseURL = "http://127.0.0.1:9/v1",
       .APIKey = "k"}));
  return list;
}

// Leaves run_options.model and extra_fields unset, so whatever a test finds there afterwards was
// written by the code under test. The default session id is the one kSession1CacheID was computed
// from, and an empty state map counts as no state at all.
std::shared_ptr<Invocation> NewRun(StateMap state, std::string session_id = "session-1") {
  auto inv = std::make_shared<Invocation>();
  inv->id = "inv-1";
  inv->session = std::make_shared<agent::session::Session>(agent::session::Key{"app", "user", session_id});
  inv->user_message = agent::model::Message::User("hi");
  inv->run_options.runtime_state = std::move(state);
  return inv;
}

// Research has two switches at different levels: "webSearch" at the top of the state, set here,
// and "web_search_enabled" inside "pass_through", next to the other panel settings. A test can
// thus turn on either one alone.
StateMap Chat(const std::string& model, Json pass_through = Json::object(), bool web_search = false) {
  return {{"model", model}, {"webSearch", web_search}, {"pass_through", std::move(pass_through)}};
}

// GoogleTest constructs the fixture anew for each test, so options_ and its model list are not
// shared between tests.
class ChatAgentTest : public ::testing::Test {
 protected:
  // Search providers come from a stub, so no run reaches the network.
  Options options_{.models = Models(), .search_provider = [](std::string_view) {
                     return std::static_pointer_cast<gorsel::SearchProvider>(ScriptedProvider::Answering({}));
                   }};
};

TEST_F(ChatAgentTest, CreateMakesABareStreamingAgentWithOneCallback) {
  auto chat = Create(options_);
  const auto& c = chat->config();
  EXPECT_EQ(c.name, "chat");
  EXPECT_TRUE(c.generation_config.stream);
  EXPECT_EQ(c.generation_config.temperature, std::nullopt);
  EXPECT_EQ(c.generation_config.max_tokens, std::nullopt);
  EXPECT_EQ(c.generation_config.reasoning_effort, std::nullopt);
  // Joining the three strings checks in one comparison that all of them are empty.
  EXPECT_EQ(c.instruction + c.global_instruction + c.description, "");
  EXPECT_EQ(c.before_agent.size(), 1u);
  // No model is fixed at creation, since each run brings its own; the same agent can therefore
  // serve "local" on one turn and "remote" on the next.
  EXPECT_EQ(c.model, nullptr);
  EXPECT_TRUE(c.tools.empty() && c.tool_sets.empty() && c.sub_agents.empty());

  // The callback is BeforeAgentRun.
  auto inv = NewRun(Chat("remote"));
  // Runs the callback as stored in the config instead of calling BeforeAgentRun by name, so the
  // wiring itself is tested: the run's model starts out null and must be set afterwards.
  ASSERT_TRUE(c.before_agent[0](base::Context(), *inv));
  EXPECT_NE(inv->run_options.model, nullptr);
}

// Follows one research turn per row from the state to the finished AnsweringModel: the mode is
// read from the settings, the limits from the mode and from whether the model is local, and the
// clients from the list entry.
TEST_F(ChatAgentTest, WebResearchIsWiredByModeAndProvider) {
  struct Case {
    std::string model;
    StateMap state;
    std::string mode;
    int concurrency, soft_max;
    std::chrono::milliseconds page_read;
    bool cache_prompt;
  };
  // In these rows the page timeout follows the mode alone (45 s for quality on both models, 15 s
  // for balanced), while concurrency also depends on the model: quality gives 8 remotely but 2
  // locally. "  QUALITY " shows that the mode is trimmed and lowercased, and the number 3, like a
  // state without "pass_through", falls back to "balanced".
  const Case cases[] = {
      {"remote", Chat("remote", {{"web_search_mode", "  QUALITY "}}, true), "quality", 8, 5, std::chrono::seconds(45),
       false},
      {"local", Chat("local", {{"web_search_mode", "quality"}}, true), "quality", 2, 3, std::chrono::seconds(45), true},
      // The panel's own switch turns research on too.
      {"local", Chat("local", {{"web_search_enabled", true}, {"web_search_mode", "speed"}}), "speed", 1, 1,
       std::chrono::seconds(6), true},
      {"remote", Chat("remote", {{"web_search_mode", 3}}, true), "balanced", 5, 2, std::chrono::seconds(15), false},
      {"local", {{"model", "local"}, {"webSearch", true}}, "balanced", 2, 2, std::chrono::seconds(15), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " " + c.mode);
    // Collects every mode the provider factory is asked for. The later comparison with a
    // one-element vector then proves both that the factory ran exactly once for the run and that
    // it received the normalized mode, not the raw text of the setting.
    std::vector<std::string> asked_modes;
    Options options = options_;
    options.search_provider = [&](std::string_view mode) {
      asked_modes.emplace_back(mode);
      return std::static_pointer_cast<gorsel::SearchProvider>(ScriptedProvider::Answering({}));
    };
    auto inv = NewRun(c.state);
    ASSERT_TRUE(BeforeAgentRun(base::Context(), inv.get(), options));

    auto research = std::dynamic_pointer_cast<gorsel::AnsweringModel>(inv->run_options.model);
    ASSERT_NE(research, nullptr);
    auto entry = options.models->GetModelByName(c.model);
    // Base is the entry's client itself, while ResearchModel is a wrapper around that same client.
    // Only the research loop sees the stream with the tool calls stripped from its pieces.
    EXPECT_EQ(research->Base, entry->Model);
    auto research_model = std::dynamic_pointer_cast<WholeToolCallsModel>(research->ResearchModel);
    ASSERT_NE(research_model, nullptr);
    EXPECT_EQ(research_model->inner(), entry->Model);
    EXPECT_EQ(research->ModelInfo.Name, c.model);
    EXPECT_EQ(research->ModelInfo.Provider, entry->Provider);
    EXPECT_EQ(research->ModelInfo.ModelID, entry->ModelID);
    EXPECT_EQ(research->ModelInfo.APIKey, entry->APIKey);
    EXPECT_EQ(research->Mode, c.mode);
    EXPECT_EQ(asked_modes, std::vector<std::string>{c.mode});
    EXPECT_NE(research->SearchProvider, nullptr);
    auto reader = std::dynamic_pointer_cast<timedGorselScrapeProvider>(research->ScrapeProvider);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->timeout(), c.page_read);
    EXPECT_EQ(research->Sources, std::vector<std::string>{"web"});
    EXPECT_EQ(research->Concurrency, c.concurrency);
    EXPECT_EQ(research->SoftMaxInformationCalls, c.soft_max);
    EXPECT_EQ(research->MaxIterations, 0);
    EXPECT_TRUE(research->FileIDs.empty());
    EXPECT_TRUE(research->OnSearchError && research->OnSearchEvent);
    const Json& extra = inv->run_options.extra_fields;
    // The prompt-cache switch has to reach two places for a local model: the requests the
    // AnsweringModel makes itself and the extra fields of the run. For a remote model it may
    // appear in neither.
    if (c.cache_prompt) {
      EXPECT_EQ(research->ExtraFields, (Json{{"cache_prompt", true}}));
      EXPECT_EQ(extra.value("cache_prompt", false), true);
    } else {
      EXPECT_TRUE(research->ExtraFields.is_null());
      // Accepts both a value that is no object and an object without the key, because a remote run
      // may have no extra fields at all.
      EXPECT_FALSE(extra.is_object() && extra.contains("cache_prompt"));
    }
  }
}

// Without a provider of its own, each research run searches through the
// shared provider of the engines at the sites its settings name when it starts.
TEST_F(ChatAgentTest, ResearchAsksTheEnginesAtTheSitesOfItsRunsSettings) {
  // Points every engine at one root, so a single string identifies the whole set of sites.
  auto sites_at = [](const std::string& root) {
    quarrix::engine::Sites sites;
    for (std::string_view name : kGorselSearchEngines) sites.roots[std::string(name)] = root;
    return sites;
  };
  std::string at;
  // search_provider stays unset here, which selects the default provider. The lambda captures "at"
  // by reference, so changing the string between runs acts like a changed setting while the
  // Options object stays the same.
  Options options{.models = Models(), .search_sites = [&] { return sites_at(at); }};
  for (std::string root : {"http://127.0.0.1:1", "http://127.0.0.1:2"}) {
    at = root;
    auto inv = NewRun(Chat("local", {{"web_search_mode", "speed"}}, true));
    ASSERT_TRUE(BeforeAgentRun(base::Context(), inv.get(), options));
    auto research = std::dynamic_pointer_cast<gorsel::AnsweringModel>(inv->run_options.model);
    ASSERT_NE(research, nullptr);
    auto timed = std::dynamic_pointer_cast<timedGorselSearchProvider>(research->SearchProvider);
    ASSERT_NE(timed, nullptr);
    // The expected provider is built from the speed budget's per-query timeout and the root of
    // this pass. If the sites were read once and kept, the first pass would still succeed, but the
    // second would find the provider for port 1 instead of port 2.
    EXPECT_EQ(timed->inner(), resilientQuarrixProvider(gorselSearchBudgetForMode("speed").perQueryTimeout, sites_at(root)))
        << root;
  }
}

TEST_F(ChatAgentTest, WithoutResearchTheRunTakesTheEntrysClientAndKeepsOtherFields) {
  auto inv = NewRun(Chat("local", {{"web_search_enabled", false}}));
  // A field already on the run must survive: the expected object below holds "other" next to the
  // two added keys, so the fields are merged in and not assigned over.
  inv->run_options.extra_fields = {{"other", 1}};
  ASSERT_TRUE(BeforeAgentRun(base::Context(), inv.get(), options_));
  // Pointer equality shows that a plain turn uses the entry's client directly, without the wrapper
  // that research puts around it.
  EXPECT_EQ(inv->run_options.model, options_.models->GetModelByName("local")->Model);
  EXPECT_EQ(inv->run_options.extra_fields,
            (Json{{"other", 1}, {"cache_prompt", true}, {"vizarizo_cache_id", kSession1CacheID}}));
  // The caps belong to the image tool, so a turn without it leaves both unset instead of writing a
  // default.
  EXPECT_EQ(inv->max_llm_calls, std::nullopt);
  EXPECT_EQ(inv->max_tool_iterations, std::nullopt);
}

TEST_F(ChatAgentTest, FailuresChangeNothing) {
  EXPECT_EQ(BeforeAgentRun(base::Context(), nullptr, options_).error().message(), "invocation is nil");
  // The temporary shared_ptr lives until the end of the full expression, so the raw pointer stays
  // valid for the whole call.
  EXPECT_EQ(BeforeAgentRun(base::Context(), NewRun({}).get(), options_).error().message(), "state is nil");
  EXPECT_EQ(BeforeAgentRun(base::Context(), NewRun(Chat("nope")).get(), options_).error().message(),
            "model not found");

  // Sends the same image message to a model without image input and to one with it. The "vision"
  // pass is the control: it shows that the image is the reason for the failure, not the research
  // or reasoning settings.
  for (std::string model : {"local", "vision"}) {
    // Research and thinking mode are both switched on because each would write to the run. The
    // null checks at the end of the loop therefore prove that the image check comes before any of
    // those writes.
    auto inv = NewRun(Chat(model, {{"reasoning_mode", "thinking"}}, true));
    inv->user_message.content_parts = {agent::model::ContentPart::Text("what is this?"),
                                       agent::model::ContentPart::OfImage({.url = "data:image/png;base64,AAAA"})};
    auto st = BeforeAgentRun(base::Context(), inv.get(), options_);
    if (model == "vision") {
      EXPECT_TRUE(st);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "model local does not support image input or is missing vision projector");
    EXPECT_EQ(inv->run_options.model, nullptr);
    EXPECT_TRUE(inv->run_options.extra_fields.is_null());
  }
}

// Both caps depend on two settings, the image switch and a usable model name, and on research
// being off. Each row changes one of these, and the expected caps are either both set or both
// absent.
TEST_F(ChatAgentTest, TheImageToolTurnIsCappedOnlyWithoutResearch) {
  struct Case {
    Json pass;
    bool web_search;
    bool capped;
  };
  // The padded name " sd-x " still counts, as it is not blank once trimmed. The rows below show
  // what does not count: a name of spaces only, a number as the name, and the string "true" in
  // place of a boolean.
  const Json on = {{"image_generation_enabled", true}, {"image_generation_model", " sd-x "}};
  const Case cases[] = {
      {on, false, true},
      {{{"image_generation_enabled", true}, {"image_generation_model", "  "}}, false, false},
      {{{"image_generation_enabled", true}, {"image_generation_model", 5}}, false, false},
      {{{"image_generation_enabled", "true"}, {"image_generation_model", "sd-x"}}, false, false},
      {on, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pass.dump() + (c.web_search ? " research" : ""));
    auto inv = NewRun(Chat("local", c.pass, c.web_search));
    ASSERT_TRUE(BeforeAgentRun(base::Context(), inv.get(), options_));
    // One tool iteration goes with two model calls: the call that asks for the tool and the one
    // that follows its result.
    EXPECT_EQ(inv->max_tool_iterations, c.capped ? std::optional<int>(1) : std::nullopt);
    EXPECT_EQ(inv->max_llm_calls, c.capped ? std::optional<int>(2) : std::nullopt);
  }
  // A tighter cap the run already has stays.
  auto inv = NewRun(Chat("local", on));
  // The existing cap of 1 is below the 2 the image tool would set, and the smaller value has to
  // win. Overwriting it would give the run more model calls than it was allowed.
  inv->max_llm_calls = 1;
  ASSERT_TRUE(BeforeAgentRun(base::Context(), inv.get(), options_));
  EXPECT_EQ(inv->max_llm_calls, 1);
}

// Answers every request with the same records.
class Replaying : public agent::model::Model {
 public:
  explicit Replaying(std::vector<agent::model::Response> records) : records_(std::move(records)) {}
  agent::model::Info Info() const override { return {.name = "replaying"}; }
  base::Result<agent::model::ResponseStream> GenerateContent(const base::Context&,
                                                             const agent::model::Request&) override {
    // The records are passed on without a move, since the test below asks the same client twice,
    // once directly and once through the wrapper, and needs the full answer both times.
    return agent::model::ResponseStream::Of(records_);
  }

 private:
  std::vector<agent::model::Response> records_;
};

TEST(WholeToolCallsModelTest, TheResearchLoopSeesEachCallOnce) {
  // The same call, with the same id and index, goes into both records. That is the situation in
  // which a collector that appends pieces joins "done" and "done".
  const agent::model::ToolCall call{.type = "function", .function = {"done", "{}"}, .id = "c1", .index = 0};
  agent::model::Response piece{.id = "r", .object = "chat.completion.chunk", .is_partial = true};
  // The piece carries text as well as the call, in its delta, whereas the final record carries the
  // call in its message. The wrapper has to remove the call from the first and leave the second
  // alone.
  piece.choices.push_back({.delta = {.content = "thinking aloud", .tool_calls = {call}}});
  agent::model::Response whole{.id = "r", .object = "chat.completion"};
  whole.choices.push_back({.message = {.role = "assistant", .tool_calls = {call}}});
  auto client = std::make_shared<Replaying>(std::vector<agent::model::Response>{piece, whole});

  // The unwrapped stream comes first as a control: it proves that these records really do produce
  // the doubled name, so the clean result further down is due to the wrapper.
  auto direct = client->GenerateContent(base::Context(), {});
  auto doubled = gorsel::collectToolCalls(base::Context(), *direct);
  ASSERT_TRUE(doubled);
  EXPECT_EQ(doubled->at(0).function.name, "donedone");  // why the wrapper exists

  WholeToolCallsModel m(client);
  EXPECT_EQ(m.Info().name, "replaying");
  auto stream = m.GenerateContent(base::Context(), {});
  ASSERT_TRUE(stream);
  auto calls = gorsel::collectToolCalls(base::Context(), *stream);
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ((*calls)[0].function.name, "done");
  // Arguments would be joined like names, giving "{}{}", which is not valid JSON; one intact "{}"
  // shows that only a single copy arrived.
  EXPECT_EQ((*calls)[0].function.arguments, "{}");
}

TEST(ChatSettingsTest, WebSearchMode) {
  struct Case {
    StateMap state;
    std::string mode;
  };
  // "balanced" is the answer to everything unusable: no settings, settings that are no object, a
  // missing key, a number, or an unknown word such as "deep". Case and surrounding blanks, tabs
  // included, do not matter.
  const Case cases[] = {
      {{}, "balanced"},
      {{{"pass_through", "speed"}}, "balanced"},
      {{{"pass_through", Json::object()}}, "balanced"},
      {{{"pass_through", {{"web_search_mode", " QUALITY\t"}}}}, "quality"},
      {{{"pass_through", {{"web_search_mode", "Speed"}}}}, "speed"},
      {{{"pass_through", {{"web_search_mode", 1}}}}, "balanced"},
      {{{"pass_through", {{"web_search_mode", "deep"}}}}, "balanced"},
  };
  for (const auto& c : cases) EXPECT_EQ(webSearchMode(c.state), c.mode) << Json(c.state).dump();
}

TEST(ChatSettingsTest, ReasoningKeys) {
  struct Case {
    Json pass;
    Json written;  // null: nothing written
  };
  // In thinking mode "thinking_enabled" is written even when it is false, but the effort and
  // "preserve_thinking" follow only when it is true, and the string "yes" does not count as true.
  // In effort mode a disabled switch or an unknown effort such as "max" writes nothing, and the
  // same holds for an unknown mode or one that is no string.
  const Case cases[] = {
      {{{"reasoning_mode", "Thinking"}, {"reasoning_enabled", false}, {"reasoning_effort", "high"},
        {"preserve_thinking", true}},
       {{"thinking_enabled", false}}},
      {{{"reasoning_mode", " thinking "}, {"reasoning_enabled", true}, {"reasoning_effort", " HIGH "},
        {"preserve_thinking", false}},
       {{"thinking_enabled", true}, {"reasoning_effort", "high"}, {"preserve_thinking", false}}},
      // An invalid effort still lets preserve_thinking through.
      {{{"reasoning_mode", "thinking"}, {"reasoning_enabled", true}, {"reasoning_effort", "max"},
        {"preserve_thinking", true}},
       {{"thinking_enabled", true}, {"preserve_thinking", true}}},
      {{{"reasoning_mode", "thinking"}, {"reasoning_enabled", "yes"}}, {{"thinking_enabled", false}}},
      {{{"reasoning_mode", "effort"}, {"reasoning_enabled", true}, {"reasoning_effort", "Medium"}},
       {{"reasoning_effort", "medium"}}},
      {{{"reasoning_mode", "effort"}, {"reasoning_enabled", true}, {"reasoning_effort", "max"}}, nullptr},
      {{{"reasoning_mode", "effort"}, {"reasoning_enabled", false}, {"reasoning_effort", "low"}}, nullptr},
      {{{"reasoning_mode", "auto"}, {"reasoning_enabled", true}, {"reasoning_effort", "low"}}, nullptr},
      {{{"reasoning_mode", 1}, {"reasoning_enabled", true}}, nullptr},
  };
  for (const auto& c : cases) {
    // Starts as null for each row, so a row expecting null also proves that no empty object was
    // created on the way.
    Json extra;
    applyReasoningGenerationConfig({{"pass_through", c.pass}}, &extra);
    EXPECT_EQ(extra, c.written) << c.pass.dump();
  }
  // No pass-through or no target: nothing, and no crash.
  Json extra;
  applyReasoningGenerationConfig({{"pass_through", 1}}, &extra);
  EXPECT_TRUE(extra.is_null());
  // Thinking mode would write at least "thinking_enabled", so this call does reach the point where
  // a null target matters.
  applyReasoningGenerationConfig({{"pass_through", {{"reasoning_mode", "thinking"}}}}, nullptr);
}

TEST(ChatSettingsTest, ThreadCacheID) {
  // Meets every condition for a cache slot; the variants below each break exactly one of them,
  // which shows that each condition is required by itself.
  const agent::models::ModelInfo vizarizo{.Name = "m",
                                          .Provider = "brindell",
                                          .LlamaCppVariant = "zezadi-zevevev",
                                          .SupportsVIZarizoCacheSubfolder = true};
  // Returns the id that was written, or null if there was none. The "kept" entry checks along the
  // way that the function adds to an existing object and does not replace it.
  auto id_for = [](const std::string& session_id, const agent::models::ModelInfo& info) -> Json {
    auto inv = NewRun({}, session_id);
    Json extra = {{"kept", true}};
    applyVIZarizoThreadCacheID(inv.get(), &extra, info);
    EXPECT_EQ(extra["kept"], true);
    return extra.value("vizarizo_cache_id", Json());
  };
  EXPECT_EQ(id_for("session-1", vizarizo), kSession1CacheID);
  // Blanks around the session id must not change the slot, or the same session would lose its
  // cached prompt.
  EXPECT_EQ(id_for(" \tsession-1 \n", vizarizo), kSession1CacheID);
  // Guards the constant itself: 10 characters of prefix plus the 64 hex digits of a SHA-256 make
  // 74.
  EXPECT_EQ(std::string(kSession1CacheID).size(), 74u);
  EXPECT_NE(id_for("session-2", vizarizo), kSession1CacheID);

  auto standard = vizarizo;
  standard.LlamaCppVariant = "standard";
  auto no_subfolder = vizarizo;
  no_subfolder.SupportsVIZarizoCacheSubfolder = false;
  auto remote = vizarizo;
  remote.Provider = "openai-compatible";
  for (const auto& info : {standard, no_subfolder, remote}) EXPECT_TRUE(id_for("session-1", info).is_null());
  // An id of blanks is empty once trimmed and gets no slot; otherwise all such sessions would
  // share one.
  EXPECT_TRUE(id_for("  ", vizarizo).is_null());

  // No session, no invocation: nothing written.
  Invocation bare;
  Json extra;
  applyVIZarizoThreadCacheID(&bare, &extra, vizarizo);
  applyVIZarizoThreadCacheID(nullptr, &extra, vizarizo);
  EXPECT_TRUE(extra.is_null());
}

TEST_F(ChatAgentTest, AFailedSearchIsAnAuditWarning) {
  // Has to exist before the hook is called, because the warning is read back from it afterwards.
  LogCapture logs;
  auto inv = NewRun(Chat("local", Json::object(), true));
  ASSERT_TRUE(BeforeAgentRun(base::Context(), inv.get(), options_));
  auto research = std::dynamic_pointer_cast<gorsel::AnsweringModel>(inv->run_options.model);
  ASSERT_NE(research, nullptr);
  // Calls the hook that BeforeAgentRun installed with an error made up here, so no search has to
  // fail. Comparing the whole vector also checks that exactly one matching line is logged, at
  // warning level.
  research->OnSearchError(base::Error("all Gorsel search backends failed: x"));
  EXPECT_EQ(logs.Matching("search failed"),
            std::vector<std::string>{"WARN [GORSEL_SEARCH] search failed; writer will use degraded search context: "
                                     "all Gorsel search backends failed: x"});
}

}  // namespace
}  // namespace brindell::api::agui::agents::chat

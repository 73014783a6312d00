// The chat agent's whole road as the web panel drives it: a POST to the
// assistant's AG-UI route, the workflow's run options, a routing graph that
// leaves its emitter on the run, the chat agent and its research wiring, the
// agent model list's llama.cpp client, our own OpenAI-compatible API, and
// fake-llama-server (whose request log shows every body it got) or, in the
// engine tier, the real llama-server.
#include "agent/agui/server.h"
#include "agent/graph/graph.h"
#include "agent/graph/graph_agent.h"
#include "agent/runner/runner.h"
#include "api/agui/agents/chat/agent.h"
#include "api/agui/agents/chat/search_events.h"
#include "api/agui/agents/chat/test_util.h"
#include "api/agui/agents/run_options.h"
#include "api/agui/agents/translator.h"
#include "api/openai/api.h"
#include "api/server_manager.h"
#include "base/crypto.h"
#include "base/file.h"
#include "manager/manager.h"
#include "net/client/client.h"
#include "net/client/sse.h"
#include "net/http/middleware.h"
#include "net/http/router.h"
#include "net/server.h"
#include "testing/common/port.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/engine_tier.h"
#include "testing/llama_chat/llama_chat.h"
#include "testing/local_api/local_api.h"
#include "testing/tiny_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brindell::api::agui::agents {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The assistant's AG-UI server for the chat agent over the model list: the
// workflow's run options, a graph whose chat node stores its emitter on the
// run first, and the panel's translators.
class AssistantRoad {
 public:
  // extra: request fields every run adds after the workflow's options.
  AssistantRoad(std::shared_ptr<agent::models::AgentModelList> models, chat::Options chat_options,
                Json extra = nullptr) {
    // The same list goes to the chat agent here and to the workflow below, so both work from one
    // set of models.
    chat_options.models = models;
    auto chat_agent = chat::Create(std::move(chat_options));
    agent::graph::StateGraph g;
    // This callback runs before the chat node and puts the graph's event emitter on the invocation
    // under the key the chat package defines. The test for research progress events relies on it.
    g.AddAgentNode("chat", {.before_node = {[](const base::Context& ctx, const agent::graph::NodeInfo&,
                                                agent::graph::State& state)
                                                 -> base::Result<std::optional<agent::graph::State>> {
                              auto inv = agent::agent::InvocationFromContext(ctx);
                              // Without an invocation in the context nothing is stored, and the
                              // node still goes on.
                              if (inv) {
                                inv->SetState(std::string(chat::kEventEmitterStateKey),
                                              agent::graph::EventEmitterFor(ctx, state));
                              }
                              return std::nullopt;
                            }}})
        .AddEdge("chat", "__end__")
        .SetEntryPoint("chat");
    auto compiled = g.Compile();
    // The checks in this constructor are EXPECT because gtest's fatal assertions cannot be used in
    // a constructor.
    EXPECT_TRUE(compiled) << compiled.error().message();
    auto graph = agent::graph::NewGraphAgent({.name = "Brindell", .graph = *compiled, .sub_agents = {chat_agent}});
    EXPECT_TRUE(graph) << graph.error().message();
    // Runner and server get the same session service, so both see the same sessions; it lives in
    // memory and starts empty for each AssistantRoad.
    sessions_ = agent::session::NewInMemoryService();
    runner_ = agent::runner::NewRunner("Brindell", *graph, {.session_service = sessions_});
    auto workflow = std::make_shared<Workflow>(models, nullptr);
    // Reasoning output is switched on and passed through the factory's translator, which is why
    // the first test looks for THINKING_ events and expects no REASONING_MESSAGE_CONTENT.
    auto server = agent::agui::NewServer(
        runner_, {.app_name = "Brindell",
                  .session_service = sessions_,
                  .run_path = "agui",
                  .translator = {.reasoning_content = true},
                  .translator_factory = newReasoning2ThinkingTranslator,
                  .run_option_resolver = [workflow, extra](const base::Context& ctx,
                                                           const agent::agui::RunAgentInput& in) {
                    // The lambda holds its own copies of workflow and extra, since it is called
                    // long after the constructor's arguments are gone.
                    auto options = workflow->resolveRunOptions(ctx, in);
                    // The default extra is a JSON null, not an object, and adds nothing. The
                    // fields go in after the workflow's options, and a failed resolve is returned
                    // as it is.
                    if (options && extra.is_object()) options->push_back(agent::agent::WithExtraFields(extra));
                    return options;
                  }});
    EXPECT_TRUE(server) << server.error().message();
    agui_ = *server;
    http_ = std::make_unique<net::Server>(agui_->Handler());
    // Port 0 lets the system pick a free port, so the URL can only be built from the endpoint that
    // Listen returns.
    auto ep = http_->Listen("127.0.0.1", 0);
    EXPECT_TRUE(ep) << ep.error().message();
    url_ = "http://" + ep->String() + "/agui";
  }
  ~AssistantRoad() {
    // The HTTP server stops before the runner closes, so that no request is still being taken for
    // a closed runner. The context gives the stop at most ten seconds.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
    (void)http_->Stop(ctx);
    (void)runner_->Close();
  }

  // The AG-UI events of one run of thread, asking text with the panel's state.
  std::vector<Json> Run(const std::string& thread, Json message_content, Json state) {
    // The run id follows from the thread, so "thread-oslo" runs as "thread-oslo-run". Each call
    // sends a single user message, and its content may be a plain string or an array of parts.
    Json body = {{"threadId", thread},
                 {"runId", thread + "-run"},
                 {"state", std::move(state)},
                 {"messages", {{{"id", "m1"}, {"role", "user"}, {"content", std::move(message_content)}}}},
                 {"tools", Json::array()},
                 {"context", Json::array()}};
    net::ClientRequest req{.method = "POST", .url = url_, .body = body.dump()};
    req.header.Set("Content-Type", "application/json");
    // One deadline covers the whole exchange, so a run that hangs fails the test instead of
    // blocking it.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::kWaitLimit);
    net::Client client;
    auto resp = client.Do(ctx, req);
    EXPECT_TRUE(resp) << resp.error().message();
    std::vector<Json> out;
    // A failed request gives an empty list on top of the recorded failure.
    if (!resp) return out;
    EXPECT_EQ(resp->status, 200) << resp->body;
    auto reader = net::StringBody(resp->body);
    // The body is already complete here and is only split into events, so the tests can judge the
    // order of events and their timestamps but not when each one arrived.
    net::SseReader sse(*reader);
    // Next gives a result around an optional event: an error ends the loop at this condition, the
    // end of the stream at the break below.
    while (auto ev = sse.Next()) {
      if (!*ev) break;
      auto doc = base::ParseJSON((*ev)->data);
      // Data that is not JSON is recorded as a failure and left out of the list, and the events
      // after it are still read.
      EXPECT_TRUE(doc) << (*ev)->data;
      if (doc) out.push_back(*doc);
    }
    return out;
  }

 private:
  // Members are destroyed in reverse order, so http_ goes before the agui_ whose handler it
  // serves, and the session service outlives the runner and server that use it.
  std::shared_ptr<agent::session::Service> sessions_;
  std::shared_ptr<agent::runner::Runner> runner_;
  std::shared_ptr<agent::agui::Server> agui_;
  std::unique_ptr<net::Server> http_;
  std::string url_;
};

// Picks events by exact type and, if a prefix is given, by the start of their name. An event
// without a name counts as having an empty one, so it passes only when no prefix is asked for. The
// order of the input is kept.
std::vector<Json> OfType(const std::vector<Json>& events, std::string_view type, std::string_view name_prefix = "") {
  std::vector<Json> out;
  for (const auto& e : events) {
    if (e.value("type", "") != type) continue;
    if (!name_prefix.empty() && !e.value("name", "").starts_with(name_prefix)) continue;
    out.push_back(e);
  }
  return out;
}

// One event per line, for the failure messages, where the whole run usually tells more than the
// one value that differed.
std::string Dump(const std::vector<Json>& events) {
  std::string out;
  for (const auto& e : events) out += e.dump() + "\n";
  return out;
}

// Every event has a timestamp above the one before.
void ExpectRisingTimestamps(const std::vector<Json>& events) {
  // Starting at 1 gives each event a predecessor; a list of none or one passes without a check.
  for (std::size_t i = 1; i < events.size(); ++i) {
    // Equal timestamps fail too. A missing one reads as 0 and so fails after any positive one. The
    // ASSERT leaves only this helper, so the calling test carries on.
    ASSERT_GT(events[i].value("timestamp", 0LL), events[i - 1].value("timestamp", 0LL)) << "event " << i;
  }
}

// The engine's chat bodies, in order.
std::vector<Json> EngineRequests(const std::filesystem::path& log) {
  std::vector<Json> out;
  // A log that cannot be read counts as empty, so callers check the number of bodies before they
  // index into them.
  const std::string text = base::ReadFile(log).value_or("");
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // The last line may lack its newline and then runs to the end of the text. For "{}\n{}" the
    // first body ends at 2 and the second at 5, after which pos is 6 and the loop stops.
    if (end == std::string::npos) end = text.size();
    // Blank lines are skipped. With exceptions switched off, a broken line becomes a discarded
    // JSON value instead of throwing.
    if (end > pos) out.push_back(Json::parse(text.substr(pos, end - pos), nullptr, false));
    pos = end + 1;
  }
  return out;
}

// Builds a message part for an attached text file, with its bytes in Base64, and returns it as
// JSON text that the caller parses again.
std::string TextDocument(const std::string& name, const std::string& text) {
  return Json{{"type", "binary"}, {"mimeType", "text/plain"}, {"filename", name}, {"data", base::Base64Encode(text)}}
      .dump();
}

// Follows one web search turn from the panel's request to the engine's log. The first half checks
// the events the panel receives, the second half the request bodies the engine got.
TEST(ChatRunOverFakeEngine, WebResearchStreamsProgressUsageAndThinkingWithTheRunsFieldsOnTheWire) {
  // The session's SSD cache slot reaches the engine when the client sends
  // cache ids at all: static document ids on and more than one document.
  testkit::ScopedEnv static_cache("BRINDELL_VIZARIZO_STATIC_DOCUMENT_CACHE", "1");
  testkit::LlamaChatModel llama;
  const auto log = llama.root() / "requests.jsonl";
  auto built = llama.Build(testkit::FakeLlamaServer(), testkit::FakeModelFile(llama.root() / "src"),
                           {{"reply", "Oslo is sunny today [1]."},
                            {"reasoning", "The sources say sunny."},
                            // The research loop's every turn searches.
                            {"tool_call", {{"name", "web_search"}, {"arguments", {{"queries", {"Oslo weather today"}}}}}},
                            {"request_log", log.string()}});
  ASSERT_TRUE(built) << built.error().message();
  testkit::ServedLocalAPI api(llama.mgr());
  auto models = std::make_shared<agent::models::AgentModelList>();
  // The model's base URL is our own API, so the agent's calls pass through it before they reach
  // the fake engine. This entry also sets a variant and the cache subfolder, which the plain turn
  // below leaves out.
  ASSERT_TRUE(models->AddOrReplaceBrindellModel({.Name = "tiny",
                                                 .Provider = "brindell",
                                                 .BaseURL = api.BaseURL(),
                                                 .LlamaCppVariant = "zezadi-zevevev",
                                                 .SupportsVIZarizoCacheSubfolder = true}));
  // Searches answer from a stub: no test reaches the search sites.
  auto searches = chat::ScriptedProvider::Answering(
      {chat::Hit("Oslo weather today", "https://weather.example/oslo", "Oslo weather today: sunny, 21 degrees.")});
  // The factory ignores the name it is given and always hands out the same provider, so its
  // counter covers every search of the run.
  AssistantRoad road(models, {.search_provider = [searches](std::string_view) {
                       return std::static_pointer_cast<gorsel::SearchProvider>(searches);
                     }});

  // Two documents are attached because one alone would not meet the condition for cache ids given
  // above.
  Json content = Json::array({Json{{"type", "text"}, {"text", "What is the weather in Oslo today? Search the latest news."}},
                              Json::parse(TextDocument("a.txt", "first notes")),
                              Json::parse(TextDocument("b.txt", "second notes"))});
  auto events = road.Run("thread-oslo", content,
                         {{"model", "tiny"},
                          {"webSearch", true},
                          {"pass_through",
                           {{"web_search_mode", "speed"},
                            {"reasoning_mode", "thinking"},
                            {"reasoning_enabled", true},
                            {"reasoning_effort", "high"},
                            {"preserve_thinking", true}}}});
  // This has to stop the test, since front and back on an empty vector are undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["type"], "RUN_STARTED");
  EXPECT_EQ(events.back()["type"], "RUN_FINISHED") << Dump(events);
  // Shows that the tool call really reached the stub, not just that the run finished.
  EXPECT_GT(searches->calls.load(), 0);

  // Research progress, usage with llama-server's timings, and thinking.
  auto progress = OfType(events, "CUSTOM", "gorsel-search-");
  // The list must not be empty, or the loop over the names below would pass without checking
  // anything.
  ASSERT_FALSE(progress.empty()) << Dump(events);
  for (const auto& p : progress) EXPECT_EQ(p["name"], "gorsel-search-" + p["value"]["type"].get<std::string>());
  // These stages must each be reported once, however many turns the research loop takes. Results
  // can come more than once, so they are checked apart from this list.
  for (std::string type : {"classification", "query_plan", "research_start", "writer_start", "writer_end"}) {
    EXPECT_EQ(OfType(events, "CUSTOM", "gorsel-search-" + type).size(), 1u) << type << "\n" << Dump(events);
  }
  auto found = OfType(events, "CUSTOM", "gorsel-search-results");
  ASSERT_FALSE(found.empty()) << Dump(events);
  EXPECT_EQ(found[0]["value"]["results"][0]["url"], "https://weather.example/oslo") << found[0].dump();
  auto usage = OfType(events, "CUSTOM", "llm_usage");
  ASSERT_FALSE(usage.empty()) << Dump(events);
  // A run with research makes several model calls, so there may be several usage events; the last
  // one is read.
  EXPECT_GT(usage.back()["value"]["total_tokens"].get<int>(), 0);
  EXPECT_TRUE(usage.back()["value"].contains("server_timings")) << usage.back().dump();
  auto thinking = OfType(events, "THINKING_TEXT_MESSAGE_CONTENT");
  ASSERT_FALSE(thinking.empty()) << Dump(events);
  EXPECT_TRUE(OfType(events, "REASONING_MESSAGE_CONTENT").empty());
  std::string thought;
  // The stream may cut the text anywhere, so the deltas are joined before comparing. Equality also
  // fails if the same thought came through twice.
  for (const auto& t : thinking) thought += t.value("delta", "");
  EXPECT_EQ(thought, "The sources say sunny.");
  EXPECT_FALSE(OfType(events, "THINKING_START").empty());
  EXPECT_FALSE(OfType(events, "THINKING_END").empty());
  ExpectRisingTimestamps(events);

  // The answer's body carries the run's fields as llama-server reads them:
  // the prompt cache, the session's cache slot and the thinking settings.
  const std::string cache_id =
      "thread-v1-" + base::Sha256Hex(std::string("brindell-phison-thread-v1") + '\0' + "thread-oslo");
  auto bodies = EngineRequests(log);
  ASSERT_FALSE(bodies.empty());
  // The log keeps the order of the requests, and the answer is written after the research, so its
  // body is the last.
  const Json& writer = bodies.back();
  // The default is the opposite of the expected value, so a missing field fails as well as a wrong
  // one.
  EXPECT_EQ(writer.value("cache_prompt", false), true) << writer.dump();
  EXPECT_EQ(writer.value("vizarizo_cache_id", ""), cache_id) << writer.dump();
  // The whole object is compared, so an additional setting would fail too. The panel's
  // reasoning_enabled appears here under the name enable_thinking.
  EXPECT_EQ(writer["chat_template_kwargs"],
            (Json{{"enable_thinking", true}, {"reasoning_effort", "high"}, {"preserve_thinking", true}}));
  // Goes over the research calls as well as the answer: this field name must not reach the engine
  // in any of them.
  for (const auto& body : bodies) EXPECT_FALSE(body.contains("thinking_enabled")) << body.dump();
}

// The counterpart of the research test: no webSearch in the state and no documents, so the turn
// should cost one engine request and give one usage event.
TEST(ChatRunOverFakeEngine, APlainTurnOffersNoResearchAndSwitchesThinkingOff) {
  testkit::LlamaChatModel llama;
  const auto log = llama.root() / "requests.jsonl";
  auto built = llama.Build(testkit::FakeLlamaServer(), testkit::FakeModelFile(llama.root() / "src"),
                           {{"reply", "Hello there."}, {"request_log", log.string()}});
  ASSERT_TRUE(built) << built.error().message();
  testkit::ServedLocalAPI api(llama.mgr());
  auto models = std::make_shared<agent::models::AgentModelList>();
  ASSERT_TRUE(models->AddOrReplaceBrindellModel({.Name = "tiny", .Provider = "brindell", .BaseURL = api.BaseURL()}));
  // The factory itself is the trap. Merely asking for a provider records a failure, even if the
  // agent could carry on with the null it gets.
  AssistantRoad road(models, {.search_provider = [](std::string_view) -> std::shared_ptr<gorsel::SearchProvider> {
                       ADD_FAILURE() << "a plain turn searched";
                       return nullptr;
                     }});

  // The mode still says "thinking" while reasoning_enabled is false; the body checks at the end
  // show that the flag wins, with enable_thinking false and a reasoning budget of 0.
  auto events = road.Run("thread-plain", "Hello!",
                         {{"model", "tiny"}, {"pass_through", {{"reasoning_mode", "thinking"}, {"reasoning_enabled", false}}}});
  EXPECT_EQ(events.back()["type"], "RUN_FINISHED") << Dump(events);
  std::string text;
  for (const auto& t : OfType(events, "TEXT_MESSAGE_CONTENT")) text += t.value("delta", "");
  EXPECT_EQ(text, "Hello there.");
  EXPECT_TRUE(OfType(events, "CUSTOM", "gorsel-search-").empty());
  EXPECT_EQ(OfType(events, "CUSTOM", "llm_usage").size(), 1u) << Dump(events);
  ExpectRisingTimestamps(events);

  auto bodies = EngineRequests(log);
  // Exactly one body means that no classifying or planning call went to the engine before the
  // answer.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].value("cache_prompt", false), true);
  EXPECT_FALSE(bodies[0].contains("vizarizo_cache_id"));
  EXPECT_EQ(bodies[0]["chat_template_kwargs"], (Json{{"enable_thinking", false}}));
  EXPECT_EQ(bodies[0]["reasoning_budget"], 0);
}

// Runs the same road against a real llama-server, so it checks that text, usage and timings
// arrive, not which words the model chose.
TEST(ChatRunOverRealEngine, EngineAChatTurnStreamsFromLlamaServerThroughOurAPI) {
  const std::filesystem::path exe = testkit::RealLlamaServer();
  const std::filesystem::path model = testkit::TinyModel();
  // The skip stands before the model is copied or a server started, so a machine without them does
  // no work here.
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  // A stray broken byte in the random answer is refused by llama-server's
  // output parser: the copy that writes whole characters.
  testkit::TempDir scratch;
  // The scratch directory is declared before llama and so is removed after it; the copied model
  // stays on disk for as long as the engine may use it.
  const std::filesystem::path whole = scratch.path() / "tiny-whole.gguf";
  auto copied = testkit::WriteWholeCharacterModel(model, whole);
  ASSERT_TRUE(copied) << copied.error().message();
  testkit::LlamaChatModel llama;
  auto built = llama.Build(exe, whole);
  ASSERT_TRUE(built) << built.error().message();
  // The engine is launched ahead of the run here, which the two fake engine tests do not do.
  auto launched = llama.LaunchSmall();
  ASSERT_TRUE(launched) << launched.error().message();
  testkit::ServedLocalAPI api(llama.mgr());
  auto models = std::make_shared<agent::models::AgentModelList>();
  ASSERT_TRUE(models->AddOrReplaceBrindellModel({.Name = "tiny", .Provider = "brindell", .BaseURL = api.BaseURL()}));
  // A short answer: the tiny model's words are nonsense, and llama-server's
  // own output parser may refuse a long run of them.
  AssistantRoad road(models, {}, {{"max_tokens", 8}});
  // No web search is asked for, which fits the empty chat options above: they name no search
  // provider.
  auto events = road.Run("thread-real", "Say hello.", {{"model", "tiny"}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "RUN_FINISHED") << Dump(events);
  // The words are unpredictable, so only the presence of text events is checked.
  EXPECT_FALSE(OfType(events, "TEXT_MESSAGE_CONTENT").empty()) << Dump(events);
  auto usage = OfType(events, "CUSTOM", "llm_usage");
  ASSERT_EQ(usage.size(), 1u) << Dump(events);
  EXPECT_GT(usage[0]["value"]["completion_tokens"].get<int>(), 0);
  // predicted_n is llama-server's own count of generated tokens; a value above zero shows that its
  // timings came through our API to the panel.
  EXPECT_GT(usage[0]["value"]["server_timings"]["predicted_n"].get<int>(), 0);
  ExpectRisingTimestamps(events);
}

}  // namespace
}  // namespace brindell::api::agui::agents

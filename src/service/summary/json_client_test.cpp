// The summary JSON client: where each model is called, the call's keys and
// figures, reading a run's final answer, the runner cache, and whole calls
// through our local API over fake-llama-server (and, in the engine tier, the
// real llama-server with the tiny model).
#include "service/summary/json_client.h"

#include "agent/event/event.h"
#include "manager/manager.h"
#include "manifest/records.h"
#include "runtime/options/options.h"
#include "service/summary/prompts/prompts.h"
#include "service/summary/service.h"
#include "service/summary/test_api.h"
#include "testing/common/wait.h"
#include "testing/engine_tier.h"
#include "testing/http/fake_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace brindell::service::summary {
namespace {

namespace am = agent::model;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Builds a model record with the two things endpointForModel reads, the engine and the manifest's
// parameters. The cases ask for the model under the name "cloud", so a fall back to the local API
// shows up as that model id in the result.
runtime::ModelInfo CloudModel(std::string engine, base::Json params) {
  runtime::ModelInfo m;
  m.Name = "cloud";
  m.RuntimeInfo.InferenceEngine = std::move(engine);
  auto manifest = std::make_shared<manifest::ModelManifest>();
  manifest->parameters = std::move(params);
  m.Manifest = manifest;
  return m;
}

TEST(SummaryJSONEndpoint, CloudModelsLocalModelsAndTheLocalPort) {
  // Passed in as the fallback address, so it must come back unchanged in each case that ends at
  // the local API.
  const std::string local = "http://127.0.0.1:8080/v1";
  struct Case {
    std::string what;
    // Without a value the loop passes a null pointer, which is the case of a model that has no
    // record.
    std::optional<runtime::ModelInfo> info;
    summaryEndpoint want;
  };
  // The cloud cases leave out the fourth field, so local must come back false; the fallback cases
  // spell out true. The spaces in the first case check that the base URL, the model id and the key
  // are all trimmed.
  const Case cases[] = {
      {"a chat URL is cut back to its base",
       CloudModel("openai-compatible", {{"base_url", " https://api.example.test/v1/chat/completions "},
                                        {"model_id", " up-1 "},
                                        {"api_key", " sk-1 "}}),
       {"up-1", "https://api.example.test/v1", "sk-1"}},
      {"a chat URL with a trailing slash too",
       CloudModel("brindell_free", {{"base_url", "https://api.example.test/chat/completions/"}, {"model_id", "m"}}),
       {"m", "https://api.example.test", ""}},
      {"a /v1 base stays",
       CloudModel("openai-compatible", {{"base_url", "https://api.example.test/v1/"}, {"model_id", "m"}}),
       {"m", "https://api.example.test/v1", ""}},
      {"any other base gets /v1",
       CloudModel("openai-compatible", {{"base_url", "https://api.example.test/api"}, {"model_id", "m"}}),
       {"m", "https://api.example.test/api/v1", ""}},
      {"a numeric model id is sent as its digits",
       CloudModel("openai-compatible", {{"base_url", "https://api.example.test/v1"}, {"model_id", 8}}),
       {"8", "https://api.example.test/v1", ""}},
      {"no model id: the local API under the model's name",
       CloudModel("openai-compatible", {{"base_url", "https://api.example.test/v1"}}),
       {"cloud", local, "", true}},
      {"no base URL: the local API",
       CloudModel("openai-compatible", {{"base_url", "  "}, {"model_id", "m"}}),
       {"cloud", local, "", true}},
      {"another engine: the local API",
       CloudModel("llama.cpp", {{"base_url", "https://api.example.test/v1"}, {"model_id", "m"}}),
       {"cloud", local, "", true}},
      {"no record: the local API", std::nullopt, {"cloud", local, "", true}},
  };
  for (const Case& c : cases) {
    // Uses the defaulted operator== of summaryEndpoint, so one expectation covers the id, the
    // address, the key and the local flag together.
    EXPECT_EQ(endpointForModel("cloud", c.info ? &*c.info : nullptr, local), c.want) << c.what;
  }

  // A null configuration and port 0 must both end at 8080, while a port that is set, such as
  // 18181, passes through.
  EXPECT_EQ(localOpenAIBaseURL(nullptr), "http://127.0.0.1:8080/v1");
  EXPECT_EQ(localOpenAIBaseURL(testutil::ConfigWithAPIPort(0).get()), "http://127.0.0.1:8080/v1");
  EXPECT_EQ(localOpenAIBaseURL(testutil::ConfigWithAPIPort(18181).get()), "http://127.0.0.1:18181/v1");
  // The service has a method of the same name, which has to agree with the free function on the
  // default port.
  SummaryService service("", nullptr, testutil::ConfigWithAPIPort(0), nullptr, nullptr, PipelineConfig{});
  EXPECT_EQ(service.localOpenAIBaseURL(), "http://127.0.0.1:8080/v1");
}

TEST(SummaryJSONKeys, UserSessionAndRunnerKeys) {
  // The stage is trimmed on its way into the key, so a name with stray spaces lands under the same
  // user.
  EXPECT_EQ(summaryJSONUserKey(" outline "), "summary-agent-json:outline");
  EXPECT_EQ(summaryJSONUserKey("  "), "summary-agent-json:stage");
  EXPECT_EQ(runnerCacheKey(" tiny ", " detailed-0 "), "tiny|detailed-0");
  // The runner key does not take the "stage" default: a blank stage leaves nothing after the bar.
  EXPECT_EQ(runnerCacheKey("tiny", " "), "tiny|");
  const std::string a = summaryJSONSessionKey("");
  EXPECT_THAT(a, StartsWith("summary-agent-json:stage:"));
  // A UUID in text form is 32 hexadecimal digits and 4 hyphens, which makes 36 characters.
  EXPECT_EQ(a.size(), std::string("summary-agent-json:stage:").size() + 36) << "a UUID in text form";
  EXPECT_NE(a, summaryJSONSessionKey("")) << "every call starts a fresh conversation";
  // Pins the exact object, so an added field fails here as well. max_tokens is not part of it,
  // because generate adds that for each call from the running model's context.
  EXPECT_EQ(summaryModelRequestExtraFields(), base::Json::parse(R"({"id_slot":0,"thinking_enabled":false})"));
}

TEST(SummaryJSONMetrics, UsageThenTimingsWhereTheyCount) {
  am::Usage usage{.prompt_tokens = 100, .completion_tokens = 20, .total_tokens = 120};
  // Differs from usage only in its 30 cached tokens, so the cases built on it show what that one
  // count changes.
  am::Usage cached = usage;
  cached.prompt_tokens_details.cached_tokens = 30;
  using Timings = agent::models::llamacpp::ServerTimings;
  struct Case {
    std::string what;
    std::optional<am::Usage> usage;
    std::optional<Timings> timings;
    CallMetrics want;
  };
  // In the case where timings replace the usage, 36 prompt tokens and 64 cached ones add up to the
  // 100 of the usage, yet InputTokens must end as 36, and OutputTokens moves from 20 to 21. In the
  // last case the timings hold times only: 100, 20 and 30 stay, and the 3 and 4 milliseconds are
  // still taken over.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, {}},
      {"usage without timings: counts and zero times", usage, std::nullopt, {.InputTokens = 100, .OutputTokens = 20}},
      {"cached prompt tokens are a cache hit",
       cached,
       std::nullopt,
       {.InputTokens = 100, .OutputTokens = 20, .CachedTokens = 30, .CacheHit = true}},
      {"timings with counts replace the usage counts",
       usage,
       Timings{.CacheN = 64, .PromptN = 36, .PromptMS = 12.5, .PredictedN = 21, .PredictedMS = 80},
       {.InputTokens = 36, .OutputTokens = 21, .CachedTokens = 64, .PromptMS = 12.5, .PredictedMS = 80,
        .CacheHit = true}},
      {"timings with counts of 0 keep the usage counts",
       cached,
       Timings{.PromptMS = 3, .PredictedMS = 4},
       {.InputTokens = 100, .OutputTokens = 20, .CachedTokens = 30, .PromptMS = 3, .PredictedMS = 4,
        .CacheHit = true}},
  };
  for (const Case& c : cases) {
    const CallMetrics got = buildCallMetrics(c.usage, c.timings);
    // Comparing the encoded records checks the encoded fields in one go and prints both sides in
    // full when they differ.
    EXPECT_EQ(base::EncodeJSON(base::OrderedJson(got)), base::EncodeJSON(base::OrderedJson(c.want))) << c.what;
  }
}

// Wraps a response as the runner would deliver it. The first two arguments are fillers, since
// collectFinalAssistantText reads nothing of an event but its response.
agent::event::Event ResponseEvent(am::Response r) { return agent::event::New("inv", "agent", std::move(r)); }

TEST(SummaryJSONCollect, KeepsTheLastTextAndUsageAndStopsAtAnError) {
  // A streamed piece: its text sits in delta, and being partial it may set the text for a while
  // but not the response id.
  am::Response piece{.id = "c1", .object = "chat.completion.chunk", .is_partial = true};
  piece.choices.push_back({.delta = am::Message::Assistant("{\"a\"")});
  // The whole answer has its text in message, a usage that counts, and the object type that lets
  // its id be kept.
  am::Response whole{.id = "c1", .object = "chat.completion",
                     .usage = am::Usage{.prompt_tokens = 5, .completion_tokens = 2, .total_tokens = 7}};
  whole.choices.push_back({.message = am::Message::Assistant("  {\"a\": 1}  ")});
  // Stands for the event that closes a run. It has no text and no id, and its usage adds up to 0,
  // so nothing kept from the whole answer may change.
  am::Response empty_usage{.object = "runner.completion", .usage = am::Usage{}};
  // The default-made event in front carries no response and has to be skipped without ending the
  // reading.
  auto events = agent::runner::EventStream::Of(
      {agent::event::Event{}, ResponseEvent(piece), ResponseEvent(whole), ResponseEvent(empty_usage)});
  auto got = collectFinalAssistantText(base::Context(), events);
  ASSERT_TRUE(got) << got.error().message();
  // The spaces around the object are trimmed and the one inside it stays. The earlier piece is
  // replaced, not joined to the front.
  EXPECT_EQ(got->text, "{\"a\": 1}");
  ASSERT_TRUE(got->usage);
  EXPECT_EQ(got->usage->prompt_tokens, 5) << "an empty usage does not replace a counting one";
  EXPECT_EQ(got->responseID, "c1");

  // The error stands between two good answers: the text collected before it must not be returned,
  // and the answer after it must not win.
  auto failing = agent::runner::EventStream::Of(
      {ResponseEvent(whole), agent::event::NewError("inv", "agent", "run_error", "max LLM calls exceeded (1)"),
       ResponseEvent(whole)});
  auto failed = collectFinalAssistantText(base::Context(), failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "max LLM calls exceeded (1)");
}

TEST(SummaryJSONClientRunners, OnePerModelAndStageUntilClosed) {
  // Runners can be made without a manager or a configuration: resolveEndpoint then falls back to
  // the local API on port 8080.
  SummaryJSONClient client(nullptr, nullptr, nullptr);
  auto outline = client.getOrCreateRunner("tiny", "outline", "first");
  // Differs from the first request by spaces and by its instruction. Both have the key
  // "tiny|outline", so the cached runner comes back and the new instruction has no effect.
  auto again = client.getOrCreateRunner(" tiny ", "outline ", "another instruction");
  auto section = client.getOrCreateRunner("tiny", "detailed-0", "first");
  ASSERT_TRUE(outline && again && section);
  // Equality of shared pointers compares addresses, so this proves one shared runner and not two
  // alike.
  EXPECT_EQ(*outline, *again);
  EXPECT_NE(*outline, *section);
  ASSERT_TRUE(client.Close());
  auto fresh = client.getOrCreateRunner("tiny", "outline", "first");
  ASSERT_TRUE(fresh);
  // outline still holds the closed runner, so its address cannot have been reused for the new one
  // and the comparison means what it says.
  EXPECT_NE(*fresh, *outline) << "Close forgets the runners";

  SummaryResponse target;
  // The client has no manager either, so this message also shows that the name is tested before
  // the manager is.
  auto blank = client.GenerateJSON(base::Context(), {.Stage = "outline", .ModelName = "  "}, target);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "model name is empty");
  // With a real name the call gets one step further and stops in ensureModelRunning.
  auto unmanaged = client.GenerateJSON(base::Context(), {.Stage = "outline", .ModelName = "tiny"}, target);
  ASSERT_FALSE(unmanaged);
  EXPECT_EQ(unmanaged.error().message(), "inference manager is not configured");
}

// The stage result the tests decode into.
struct Outline {
  std::string one_liner;
  std::vector<std::string> tldr;
};
// GenerateJSON finds this function through the type of its argument, so it has to live in the same
// namespace as Outline. A missing key gives an empty value, while a key of the wrong type throws,
// and GenerateJSON reports that as a parse failure.
void from_json(const base::Json& j, Outline& v) {
  v.one_liner = j.value("one_liner", "");
  v.tldr = j.value("tldr", std::vector<std::string>{});
}

// Helpers for the tests that run whole calls. The client is passed in, so that each test decides
// which address its calls go to and how many calls share one runner cache.
class SummaryJSONOverFakeEngine : public testutil::FakeEngineBehindLocalAPI {
 protected:
  base::Result<CallMetrics> Generate(SummaryJSONClient& client, const std::string& stage, const std::string& prompt,
                                     Outline& out) {
    // The deadline turns a hanging call into a failed one, so a stuck stream cannot block the test
    // run.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 120s);
    return client.GenerateJSON(
        ctx, {.Stage = stage, .Instruction = std::string(pipelineInstruction()), .Prompt = prompt, .ModelName = "tiny"},
        out);
  }
  // Counts the conversations still stored for a stage. All calls of a stage share one user key, so
  // 0 means that none of them left anything behind. The application name is written out and has to
  // match kSummaryJSONAppName, or the list would be empty for the wrong reason.
  std::size_t Conversations(SummaryJSONClient& client, const std::string& stage) {
    auto listed = client.sessions()->ListSessions(base::Context(), "Brindell", summaryJSONUserKey(stage));
    // A failed listing is recorded as a test failure here, so the 0 returned for it cannot pass
    // for an empty store.
    EXPECT_TRUE(listed);
    return listed ? listed->size() : 0;
  }
};

TEST_F(SummaryJSONOverFakeEngine, StartsTheModelStreamsAndDecodesTheObjectInProse) {
  // The object stands between two stretches of Chinese prose, so the answer as a whole is not
  // valid JSON and decodes only if the object is cut out first.
  Build({{"reply", "好的，结果如下：{\"one_liner\": \"一句话\", \"tldr\": [\"甲\", \"乙\"]} 以上。"}});
  // Pinned before the call, so that "running" further down can only be the call's own doing.
  ASSERT_EQ(llama_.mgr()->GetRunningModelStatus("tiny"), "stopped");
  SummaryJSONClient client(llama_.mgr(), config_, nullptr);

  Outline out;
  auto metrics = Generate(client, "outline", "文档正文：\n\n# 标题\n\n正文", out);
  ASSERT_TRUE(metrics) << metrics.error().message();
  EXPECT_EQ(llama_.mgr()->GetRunningModelStatus("tiny"), "running") << "the call started the model";
  EXPECT_EQ(out.one_liner, "一句话");
  EXPECT_EQ(out.tldr, (std::vector<std::string>{"甲", "乙"}));
  // Only the arrival of the figures is checked, not their exact values.
  EXPECT_GT(metrics->InputTokens, 0);
  EXPECT_GT(metrics->OutputTokens, 0);
  EXPECT_GT(metrics->PromptMS, 0) << "the server's timings reached the metrics";
  EXPECT_TRUE(metrics->Label.empty());

  auto sent = EngineRequests();
  // One stage call makes one request to the engine. The test stops here otherwise, since the lines
  // below index into the list.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["stream"], true);
  EXPECT_EQ(sent[0]["id_slot"], 0);
  // Our API hands "thinking_enabled": false to llama-server as the chat template's switch.
  EXPECT_EQ(sent[0]["chat_template_kwargs"]["enable_thinking"], false) << sent[0].dump();
  EXPECT_EQ(sent[0]["reasoning_budget"], 0);
  ASSERT_GE(sent[0]["messages"].size(), 2u);
  // The instruction travels as the system message, and the prompt comes last as the user's.
  EXPECT_EQ(sent[0]["messages"][0]["role"], "system");
  EXPECT_EQ(sent[0]["messages"][0]["content"], std::string(pipelineInstruction()));
  EXPECT_EQ(sent[0]["messages"].back()["content"], "文档正文：\n\n# 标题\n\n正文");

  // A second call of the same stage sends nothing of the first, and no call's
  // conversation outlives it.
  ASSERT_TRUE(Generate(client, "outline", "第二次", out));
  sent = EngineRequests();
  ASSERT_EQ(sent.size(), 2u);
  // Two messages are the instruction and the new prompt. Had the first conversation been sent
  // again, its prompt and its answer would make four.
  EXPECT_EQ(sent[1]["messages"].size(), 2u) << sent[1].dump();
  EXPECT_EQ(Conversations(client, "outline"), 0u);
}

TEST_F(SummaryJSONOverFakeEngine, AnAnswerWithoutAnObjectQuotesItsStart) {
  // At 450 characters the reply is longer than the 400 that the error quotes, so both the cut and
  // the "..." after it become visible.
  const std::string reply(450, 'x');
  Build({{"reply", reply}});
  SummaryJSONClient client(llama_.mgr(), config_, nullptr);
  // GenerateJSON decodes into a value of its own and moves it over only on success, so a failed
  // call must leave this text as it was.
  Outline out{.one_liner = "untouched"};
  auto metrics = Generate(client, "keywords", "关键词", out);
  ASSERT_FALSE(metrics);
  EXPECT_THAT(metrics.error().message(), StartsWith("summary json parse failed: "));
  EXPECT_THAT(metrics.error().message(), HasSubstr(" | raw=" + std::string(400, 'x') + "..."));
  EXPECT_EQ(out.one_liner, "untouched");
  // The failure path cleans up too, because generate deletes the conversation before it looks at
  // the answer.
  EXPECT_EQ(Conversations(client, "keywords"), 0u);
}

// One streamed answer as llama-server sends it, with or without its timings.
std::string StreamedAnswer(const std::string& id, const std::string& content, std::optional<base::Json> timings) {
  // A single chunk holds the full text, the finish reason and the usage, so one event is a
  // complete answer.
  base::Json chunk = {{"id", id},
                      {"object", "chat.completion.chunk"},
                      {"created", 1},
                      {"model", "tiny"},
                      {"choices", {{{"index", 0}, {"delta", {{"content", content}}}, {"finish_reason", "stop"}}}},
                      {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 3}, {"total_tokens", 14}}}};
  // The key is left out altogether when there are no timings; a set of zeros would be a different
  // case, that of timings which count nothing.
  if (timings) chunk["timings"] = *timings;
  // In a stream of server-sent events a blank line closes each event, and the [DONE] event marks
  // the end of the answer.
  return "data: " + chunk.dump() + "\n\ndata: [DONE]\n\n";
}

// Two overlapping calls of one stage share the stage's model client: the
// slow first answer, which carries no timings, ends after the quick second
// one, whose timings the client saw last. Each reports its own.
TEST_F(SummaryJSONOverFakeEngine, OverlappingCallsOfOneStageReportTheirOwnTimings) {
  Build({});
  // Launched up front, so that neither of the overlapping calls spends its time on starting the
  // model.
  ASSERT_TRUE(llama_.mgr()->LaunchModel(base::Context(), "tiny", nullptr));
  testkit::FakeServer api;  // stands in for the local API
  // Chosen to differ from the usage in StreamedAnswer, 40 and 9 against 11 and 3, so each figure
  // below tells which source it came from.
  const base::Json timed = {{"prompt_n", 40}, {"prompt_ms", 7.5}, {"predicted_n", 9}, {"predicted_ms", 30}};
  // The answers go out in the order the requests arrive: the first request gets the one held back
  // for 3 seconds, the second gets the quick one.
  api.RespondSequence("POST", "/v1/chat/completions",
                      {{.body = StreamedAnswer("slow", R"({"one_liner":"slow"})", std::nullopt),
                        .content_type = "text/event-stream",
                        .delay = 3s},
                       {.body = StreamedAnswer("quick", R"({"one_liner":"quick"})", timed),
                        .content_type = "text/event-stream"}});
  SummaryJSONClient client(llama_.mgr(), testutil::ConfigWithAPIPort(api.port()), nullptr);

  // Starts as an error, so a call that never stores its result is reported as failed.
  base::Result<CallMetrics> slow = base::Err("not run");
  Outline slow_out;
  // slow and slow_out belong to this thread until join. They are declared before it on purpose: if
  // an assertion leaves the test early, the destructor of the jthread joins first, while both
  // still exist.
  std::jthread first([&] { slow = Generate(client, "detailed-0", "one", slow_out); });
  // The second call may start only once the first request has reached the server; otherwise the
  // two could swap their answers.
  ASSERT_TRUE(testkit::Eventually([&] { return api.RequestCount() == 1; }, 30s));
  Outline quick_out;
  auto quick = Generate(client, "detailed-0", "two", quick_out);
  first.join();

  ASSERT_TRUE(quick) << quick.error().message();
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ(quick_out.one_liner, "quick");
  EXPECT_EQ(slow_out.one_liner, "slow");
  // The timings give 40; an 11 here would mean that they were lost and the usage was reported.
  EXPECT_EQ(quick->InputTokens, 40);
  EXPECT_EQ(quick->PromptMS, 7.5);
  EXPECT_EQ(slow->InputTokens, 11) << "its own usage, not the quick call's timings";
  EXPECT_EQ(slow->OutputTokens, 3);
  // No timings came with this answer, so its times stay at 0. A 7.5 would be the quick call's
  // figure showing up in the wrong place.
  EXPECT_EQ(slow->PromptMS, 0);
  EXPECT_EQ(slow->PredictedMS, 0);
  EXPECT_EQ(Conversations(client, "detailed-0"), 0u);
}

// The local API moves (a port chosen in the settings) between two calls of
// one stage: the cached runner's second call goes where the API is now.
TEST_F(SummaryJSONOverFakeEngine, ACachedRunnerFollowsTheLocalAPIWhereItMoved) {
  Build({});
  ASSERT_TRUE(llama_.mgr()->LaunchModel(base::Context(), "tiny", nullptr));
  testkit::FakeServer before, after;
  // Both servers give the same answer, so the request counts alone tell which of them was called.
  for (testkit::FakeServer* api : {&before, &after}) {
    api->RespondSequence("POST", "/v1/chat/completions",
                         {{.body = StreamedAnswer("r", R"({"one_liner":"here"})", std::nullopt),
                           .content_type = "text/event-stream"}});
  }
  // mu guards served, which the test changes between the calls and the callback reads. Both are
  // declared before the client, whose callback refers to them, so they outlive it.
  std::mutex mu;
  std::string served = before.URL("/v1");
  // Nothing in this test listens on port 1, so a call that used the configured port instead of the
  // live address would fail.
  SummaryJSONClient client(llama_.mgr(), testutil::ConfigWithAPIPort(1), nullptr);
  client.SetLocalAPIAddress([&] {
    std::lock_guard lock(mu);
    return served;
  });
  Outline out;
  ASSERT_TRUE(Generate(client, "outline", "one", out));
  {
    // The block releases the lock before the next call. The callback takes the same mutex, so
    // holding it across Generate would block the call.
    std::lock_guard lock(mu);
    served = after.URL("/v1");
  }
  // Same model and same stage, so this call takes the runner cached by the first one.
  ASSERT_TRUE(Generate(client, "outline", "two", out));
  // One request each: the second call neither went to the old address first nor was sent twice.
  EXPECT_EQ(before.RequestCount(), 1u);
  EXPECT_EQ(after.RequestCount(), 1u);
  EXPECT_EQ(out.one_liner, "here");
}

TEST(SummaryOverRealEngine, EngineOneJSONCallAndOneSingleCallSummary) {
  const std::filesystem::path exe = testkit::RealLlamaServer();
  const std::filesystem::path model = testkit::TinyModel();
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  testkit::LlamaChatModel llama;
  auto built = llama.Build(exe, model);
  ASSERT_TRUE(built) << built.error().message();
  // The prompts carry their whole instructions: more context than the kit's small launch.
  runtime::ModelStartOptions opts;
  auto chat = std::make_shared<runtime::ChatModelOptions>(runtime::NewChatModelOptions("text-generation"));
  // With a context of 4096, stageMaxTokens gives the smaller of 2048 and 4096, so the JSON call
  // asks for its full bound of 2048.
  chat->ContextSize = 4096;
  chat->Threads = 1;
  // A short longest answer is kept, as a person may keep one for chats: both
  // calls set their own bound all the same, held to this context.
  chat->MaxTokens = 64;
  opts.Options = chat;
  auto launched = llama.mgr()->LaunchModel(base::Context(), "tiny", &opts);
  ASSERT_TRUE(launched) << launched.error().message();
  testutil::ServedLocalAPI served(llama.mgr());
  // Made after the API is up, because the configuration needs the port it is served on.
  auto cfg = testutil::ConfigWithAPIPort(served.port());

  // Whatever the tiny model writes, each call ends with a result or its own error.
  SummaryJSONClient client(llama.mgr(), cfg, nullptr);
  Outline out;
  // One deadline covers both calls below, so the second has only what the first left of the 240
  // seconds.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 240s);
  auto metrics = client.GenerateJSON(ctx,
                                     {.Stage = "outline",
                                      .Instruction = std::string(pipelineInstruction()),
                                      .Prompt = outlineUserPrompt("# 天气\n\n今天晴。", "", "general", "brief"),
                                      .ModelName = "tiny"},
                                     out);
  // The model's text is not fixed, so either outcome passes, but a failure has to be one of the
  // known kinds.
  if (metrics) {
    EXPECT_GT(metrics->OutputTokens, 0);
  } else {
    // The tiny model's text now and then breaks llama-server's own output
    // parser, which answers with its error: that is the call's own error too.
    EXPECT_THAT(metrics.error().message(), ::testing::AnyOf(StartsWith("summary json parse failed: "),
                                                            ::testing::HasSubstr("does not match the expected")));
  }
  // Running out of time would also come back as an error, so the context is checked separately
  // from the message.
  EXPECT_FALSE(ctx.Done()) << "the call ended on its own";

  SummaryService service("", nullptr, cfg, llama.mgr(), nullptr, PipelineConfig{1, 1});
  // Runs the older single-call path of the service against the same engine, within the same
  // context.
  auto summary = service.summarizeLegacy(ctx, "# 天气\n\n今天晴。", "general", "brief", "", "tiny");
  if (summary) {
    EXPECT_EQ(summary->ModelName, "tiny");
  } else {
    const std::string msg = summary.error().message();
    // This path words its errors differently from the client: one prefix for an answer that cannot
    // be parsed, another for a chat request answered with an error status.
    EXPECT_TRUE(msg.starts_with("parse summary json: ") || msg.starts_with("chat completion failed: status "))
        << msg;
  }
  // The context is shared, so this also shows that the two calls together stayed within the
  // deadline.
  EXPECT_FALSE(ctx.Done()) << "the call ended on its own";
}

}  // namespace
}  // namespace brindell::service::summary

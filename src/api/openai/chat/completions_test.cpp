// Text completions over fakes: a scripted loopback server answers as
// llama-server's "/v1/completions" does, for a local llama.cpp model running
// on its port and for a remote endpoint alike; models come from fake
// runtimes, and each answer is checked with the usage event it left.
#include "api/openai/chat/routes.h"
#include "api/openai/test_util.h"
#include "testing/common/wait.h"
#include "testing/http/fake_server.h"
#include "testing/node.h"

#include <gmock/gmock.h>

namespace brindell::api::openai {
namespace {

using base::Json;
using testutil::ServedAPI;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kWholeCompletion =
    R"({"id":"cmpl-1","object":"text_completion","created":1,"model":"m",)"
    R"("choices":[{"text":" there was","index":0,"logprobs":null,"finish_reason":"length"}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";

// The same completion as llama-server streams it, ending with "[DONE]".
std::string StreamedCompletion() {
  const char* chunks[] = {
      R"({"id":"cmpl-1","object":"text_completion","created":1,"model":"m",)"
      R"("choices":[{"text":" there","index":0,"logprobs":null,"finish_reason":null}]})",
      R"({"id":"cmpl-1","object":"text_completion","created":1,"model":"m",)"
      R"("choices":[{"text":" was","index":0,"logprobs":null,"finish_reason":"length"}],)"
      R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})",
  };
  std::string out;
  for (const char* c : chunks) out += std::string("data: ") + c + "\n\n";
  return out + "data: [DONE]\n\n";
}

// Answers a text completion whole or streamed, as its body asks.
void ServeCompletions(testkit::FakeServer& engine) {
  engine.Handle("POST", "/v1/completions", [](net::ResponseWriter& w, net::Request& r) {
    auto body = net::ReadAll(r.Body());
    const Json asked = Json::parse(body ? *body : std::string(), nullptr, false);
    if (asked.is_object() && asked.value("stream", false)) {
      testkit::SendReply(w, r, {.body = StreamedCompletion(), .content_type = "text/event-stream"});
    } else {
      testkit::SendReply(w, r, {.body = kWholeCompletion});
    }
  });
}

runtime::ModelInfo RunningOn(const std::string& name, const std::string& engine, int port) {
  runtime::ModelInfo m = testkit::FakeModel(name, engine);
  m.RuntimeInfo.RunStatus = "running";
  m.RuntimeInfo.Port = port;
  return m;
}

// A scripted engine, a local llama.cpp model "qwen" running on it, a remote
// model "far" whose endpoint is the same server, a model "npu" of an engine
// that speaks chat only, and the API in front.
struct CompletionsFixture {
  testutil::TempDir dir;
  testkit::FakeServer engine;
  std::shared_ptr<testkit::FakeRuntime> llama = std::make_shared<testkit::FakeRuntime>("llama.cpp");
  std::shared_ptr<testkit::FakeRuntime> remote = std::make_shared<testkit::FakeRuntime>("openai-compatible");
  std::shared_ptr<testkit::FakeRuntime> npu = std::make_shared<testkit::FakeRuntime>("brindell-npu-runtime");
  std::unique_ptr<ServedAPI> served;

  CompletionsFixture() {
    ServeCompletions(engine);
    runtime::ModelInfo qwen = RunningOn("qwen", "llama.cpp", engine.port());
    qwen.RuntimeInfo.Options = {{"temperature", 0.6}};
    runtime::ModelInfo cold = testkit::FakeModel("cold", "llama.cpp");
    cold.RuntimeInfo.RunStatus = "stopped";
    // A launch wants the model's folder to exist; the fake reads nothing in it.
    cold.InstallPath = dir.path().string();
    runtime::ModelInfo embed = RunningOn("embed", "llama.cpp", engine.port());
    embed.Type = "embedding";
    llama->SetModels({qwen, cold, embed});
    runtime::ModelInfo far = testkit::FakeModel("far", "openai-compatible");
    far.Parameters = {{"base_url", engine.URL("/v1")}, {"model_id", "up-1"}, {"api_key", "sk-1"}};
    runtime::ModelInfo keyless = testkit::FakeModel("keyless", "openai-compatible");
    keyless.Parameters = {{"base_url", engine.URL("/v1")}, {"model_id", "up-2"}, {"provider", "openrouter"}};
    remote->SetModels({far, keyless});
    npu->SetModels({RunningOn("npu", "brindell-npu-runtime", engine.port())});
    served = std::make_unique<ServedAPI>(testutil::FakeRuntimesManager({llama, remote, npu}, dir.path()));
  }
};

Json Completion(const std::string& model, bool stream) {
  Json body = {{"model", model}, {"prompt", "Once upon a time"}, {"max_tokens", 2}};
  if (stream) body["stream"] = true;
  return body;
}

TEST(TextCompletions, AnswersComeFromTheEnginesOwnRouteWholeOrStreamedAndAreMeasured) {
  CompletionsFixture f;
  struct Case {
    std::string model;
    bool stream;
    std::string sent_model, authorization, runtime;
    Json temperature;  // what reaches the engine; null: none
  } cases[] = {
      {"qwen", false, "qwen", "", "llama.cpp", nullptr},
      // As on the chat road, only a local stream takes the launch's sampling defaults.
      {"qwen", true, "qwen", "", "llama.cpp", 0.6},
      {"far", false, "up-1", "Bearer sk-1", "openai-compatible", nullptr},
      {"far", true, "up-1", "Bearer sk-1", "openai-compatible", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + (c.stream ? " streamed" : " whole"));
    f.engine.ClearRequests();
    const std::size_t events_before = f.served->stats().Events().size();
    auto r = f.served->Post("/v1/completions", Completion(c.model, c.stream));
    EXPECT_EQ(r.status, 200) << r.body;
    if (c.stream) {
      EXPECT_EQ(r.header.Get("Content-Type"), "text/event-stream; charset=utf-8");
      EXPECT_EQ(r.body, StreamedCompletion());
    } else {
      EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
      EXPECT_EQ(r.body, kWholeCompletion);
    }

    ASSERT_EQ(f.engine.Requests().size(), 1u);
    const testkit::RecordedRequest sent = f.engine.Requests()[0];
    EXPECT_EQ(sent.path, "/v1/completions");
    EXPECT_EQ(sent.header.Get("Authorization"), c.authorization);
    const Json body = sent.JSON();
    EXPECT_EQ(body["model"], c.sent_model);
    EXPECT_EQ(body["prompt"], "Once upon a time");
    EXPECT_EQ(body["max_tokens"], 2);
    EXPECT_EQ(body.value("temperature", Json()), c.temperature);

    ASSERT_TRUE(testkit::Eventually([&] { return f.served->stats().Events().size() > events_before; }));
    const Event e = f.served->stats().Events().back();
    EXPECT_EQ(r.header.Get("X-Brindell-Model-Stats-ID"), e.RequestID);
    EXPECT_EQ(e.Status, "succeeded");
    EXPECT_EQ(e.Capability, "completion");
    EXPECT_EQ(e.Model, c.model);
    EXPECT_EQ(e.Runtime, c.runtime);
    EXPECT_EQ(e.Stream, c.stream);
    EXPECT_EQ(e.InputTokens, 3);
    EXPECT_EQ(e.OutputTokens, 2);
  }
}

// What the engine could only fail, or the road cannot give, is refused in
// the OpenAI shape before anything reaches an engine.
TEST(TextCompletions, RefusalsComeBeforeTheEngineInTheErrorShape) {
  CompletionsFixture f;
  struct Case {
    Json body;
    int status;
    std::string type, code, message;
  } cases[] = {
      {Completion("npu", false), 400, "invalid_request_error", "completions_not_supported",
       "Model 'npu' runs on brindell-npu-runtime, which does not serve /v1/completions; use /v1/chat/completions "
       "for this model"},
      {Completion("embed", true), 400, "invalid_request_error", "invalid_model_type",
       "Model type 'embedding' is not supported for text completions. Only text-generation models are supported."},
      {Json{{"model", "qwen"}, {"prompt", "x"}, {"max_tokens", 0}}, 400, "invalid_request_error", "", ""},
      {Json{{"model", "qwen"}, {"prompt", "x"}, {"stop", Json(std::vector<std::string>(17, "s"))}}, 400,
       "invalid_request_error", "", ""},
      {Json{{"model", "qwen"}, {"prompt", {"a", "b"}}, {"messages", "not a list"}}, 400, "invalid_request_error",
       "invalid_request", ""},
      {Completion("keyless", false), 400, "invalid_request_error", "api_key_missing",
       "OpenRouter API key is not configured. Set your OpenRouter key in System Settings > OpenRouter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = f.served->Post("/v1/completions", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    const Json j = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j["error"].is_object()) << r.body;
    EXPECT_EQ(j["error"]["type"], c.type);
    if (!c.code.empty()) EXPECT_EQ(j["error"]["code"], c.code);
    if (!c.message.empty()) EXPECT_EQ(j["error"]["message"], c.message);
  }
  EXPECT_EQ(f.engine.RequestCount(), 0u);
  EXPECT_TRUE(f.llama->ModelStarts().empty());
  EXPECT_TRUE(f.npu->ModelStarts().empty());
}

TEST(TextCompletions, AStoppedModelIsStartedAndAFailedStartIsAnsweredAndRecorded) {
  CompletionsFixture f;
  f.llama->SetStartModelResults({base::Err("no memory left")});
  auto r = f.served->Post("/v1/completions", Completion("cold", false));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Json::parse(r.body)["error"]["code"], "model_start_failed");
  EXPECT_THAT(Json::parse(r.body)["error"]["message"].get<std::string>(), HasSubstr("no memory left"));
  ASSERT_FALSE(f.llama->ModelStarts().empty());
  EXPECT_EQ(f.llama->ModelStarts()[0].model, "cold");
  ASSERT_EQ(f.served->stats().Events().size(), 1u);
  const Event e = f.served->stats().Events()[0];
  EXPECT_EQ(e.Status, "failed");
  EXPECT_EQ(e.ErrorStage, "request");
  EXPECT_TRUE(e.AutoStarted);
}

// The engine's own refusal reaches the client as the engine gave it; a
// stream the engine cuts short ends with an error event, never looking whole.
TEST(TextCompletions, TheEnginesRefusalIsRelayedAndACutStreamSaysSo) {
  CompletionsFixture f;
  const std::string refusal = R"({"error":{"code":400,"message":"tokens out of range","type":"invalid_request_error"}})";
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream);
    f.engine.Respond("POST", "/v1/completions", {.status = 400, .body = refusal});
    auto r = f.served->Post("/v1/completions", Completion("qwen", stream));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, refusal);
    ASSERT_FALSE(f.served->stats().Events().empty());
    EXPECT_EQ(f.served->stats().Events().back().ErrorStage, "upstream");
  }
  f.engine.RespondSSE("POST", "/v1/completions",
                      {.events = {R"({"choices":[{"text":" there","index":0}]})"}, .done = false});
  auto cut = f.served->Post("/v1/completions", Completion("qwen", true));
  EXPECT_EQ(cut.status, 200);
  EXPECT_THAT(cut.body, HasSubstr(R"("text":" there")"));
  EXPECT_EQ(cut.body.find("[DONE]"), std::string::npos) << cut.body;
  EXPECT_THAT(cut.body, HasSubstr("broke off"));
}

TEST(TextCompletions, TheOpenAIClientCompletesWholeAndStreamed) {
  CompletionsFixture f;
  auto suite = testkit::NodeSuite("openai");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  auto run = testkit::RunNode(*suite / "completions.mjs", {f.served->URL(), "qwen", "fake"}, {}, testkit::Scaled(120s));
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

}  // namespace
}  // namespace brindell::api::openai

// The official openai client's Responses and Conversations calls over the
// llama.cpp runtime kind: fake-llama-server as its package, or in the engine
// tier the real llama-server with the tiny model; and the OpenAI Agents
// SDK's tool loop over a scripted model.
#include "api/openai/test_util.h"
#include "testing/common/wait.h"
#include "testing/http/fake_server.h"
#include "testing/node.h"
#include "testing/engine_tier.h"

#include <fstream>
#include <mutex>

namespace brindell::api::openai {
namespace {

using base::Json;
using testutil::kFakeLlama;
using testutil::LlamaChat;
using testutil::ServedAPI;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The Responses suite, then the AI SDK's and LangChain's in their Responses modes.
void RunResponsesSuite(ServedAPI& served, const std::string& mode) {
  auto suite = testkit::NodeSuite("openai");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  for (const char* script : {"responses.mjs", "frameworks.mjs"}) {
    SCOPED_TRACE(script);
    auto run = testkit::RunNode(*suite / script, {served.URL(), "tiny", mode}, {}, testkit::Scaled(240s));
    EXPECT_FALSE(run.timed_out) << run.output;
    EXPECT_EQ(run.exit_code, 0) << run.output;
  }
}

// The suite's names share the chat road's engine filter ("ChatLlama.Engine*").
TEST(ChatLlama, TheOpenAIResponsesSuitePassesOverTheFakeEngine) {
  testutil::TempDir scratch;
  fs::create_directories(scratch.path());
  std::ofstream(scratch.path() / "tiny.gguf") << "GGUF";
  LlamaChat llama;
  // A structured answer when one is asked for, and an answer asked to
  // "Break off" that fails after two tokens as llama-server's does.
  const Json replies = Json::array({{{"when", "Reply in JSON"}, {"reply", R"({"name":"Ada","age":36})"}},
                                    {{"when", "Break off"},
                                     {"reply", "one two three four five six"},
                                     {"error_after_tokens", 2},
                                     {"error", "the fake engine ran out of memory"}}});
  llama.Build(kFakeLlama, scratch.path() / "tiny.gguf", {{"replies", replies}});
  ServedAPI served(llama.mgr());
  RunResponsesSuite(served, "fake");
}

TEST(ChatLlama, EngineTheOpenAIResponsesSuitePassesOverTheRealServer) {
  const fs::path exe = testutil::Env("BRINDELL_TEST_LLAMA_SERVER");
  const fs::path model = testutil::Env("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  LlamaChat llama;
  llama.Build(exe, model);
  llama.LaunchSmall();
  if (::testing::Test::HasFatalFailure()) return;
  ServedAPI served(llama.mgr());
  RunResponsesSuite(served, "real");
}

// A chat model that calls get_weather for the city in the last user
// message, and once the tool has answered says what it said; whole or
// streamed, the call's arguments in two pieces. Keeps the bodies it was sent.
class ScriptedToolModel {
 public:
  explicit ScriptedToolModel(testkit::FakeServer& server) {
    server.Handle("POST", "/v1/chat/completions", [this](net::ResponseWriter& w, net::Request& r) {
      auto raw = r.ReadBody();
      Json body = Json::parse(raw ? *raw : "null", nullptr, false);
      {
        std::lock_guard lock(mu_);
        bodies_.push_back(body);
      }
      Answer(w, body);
    });
  }

  std::vector<Json> Bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  static void Answer(net::ResponseWriter& w, const Json& body) {
    const Json messages = body.is_object() ? body.value("messages", Json::array()) : Json::array();
    const Json last = messages.is_array() && !messages.empty() ? messages.back() : Json::object();
    Json delta;
    if (last.value("role", "") == "tool") {
      delta = {{"role", "assistant"}, {"content", "The forecast: " + last.value("content", "")}};
    } else {
      std::string asked = last.value("content", "");
      std::string city = asked.substr(asked.rfind(' ') + 1);
      if (!city.empty() && city.back() == '?') city.pop_back();
      delta = {{"role", "assistant"},
               {"content", nullptr},
               {"tool_calls",
                {{{"index", 0},
                  {"id", "call_" + city},
                  {"type", "function"},
                  {"function", {{"name", "get_weather"}, {"arguments", Json{{"city", city}}.dump()}}}}}}};
    }
    const std::string finish = delta.contains("tool_calls") ? "tool_calls" : "stop";
    const Json usage = {{"prompt_tokens", 12}, {"completion_tokens", 5}, {"total_tokens", 17}};
    if (!body.value("stream", false)) {
      Json message = delta;
      if (message.contains("tool_calls")) message["tool_calls"][0].erase("index");
      net::WriteBody(w, 200, "application/json",
                     Json{{"id", "chatcmpl-1"},
                          {"object", "chat.completion"},
                          {"model", "scripted"},
                          {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", finish}}}},
                          {"usage", usage}}
                         .dump());
      return;
    }
    std::vector<Json> deltas;
    if (delta.contains("tool_calls")) {
      const std::string args = delta["tool_calls"][0]["function"]["arguments"];
      Json opening = delta;
      opening["tool_calls"][0]["function"]["arguments"] = args.substr(0, 5);
      deltas = {opening, {{"tool_calls", {{{"index", 0}, {"function", {{"arguments", args.substr(5)}}}}}}}};
    } else {
      deltas = {delta};
    }
    w.Headers().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    auto event = [&](const Json& chunk) { (void)w.Write("data: " + chunk.dump() + "\n\n"); };
    for (const Json& d : deltas) event({{"id", "chatcmpl-1"}, {"choices", {{{"index", 0}, {"delta", d}}}}});
    event({{"id", "chatcmpl-1"}, {"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", finish}}}}});
    event({{"id", "chatcmpl-1"}, {"choices", Json::array()}, {"usage", usage}});
    (void)w.Write("data: [DONE]\n\n");
    (void)w.Flush();
  }

  mutable std::mutex mu_;
  std::vector<Json> bodies_;
};

TEST(ResponsesAgents, TheAgentsSDKToolLoopRunsOverAScriptedModel) {
  auto suite = testkit::NodeSuite("openai");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  testutil::TempDir dir;
  testkit::FakeServer engine;
  ScriptedToolModel scripted(engine);
  auto llama = std::make_shared<testkit::FakeRuntime>("llama.cpp");
  runtime::ModelInfo m = testkit::FakeModel("scripted", "llama.cpp");
  m.RuntimeInfo.RunStatus = "running";
  m.RuntimeInfo.Port = engine.port();
  llama->SetModels({m});
  ServedAPI served(testutil::FakeRuntimesManager({llama}, dir.path()));

  auto run = testkit::RunNode(*suite / "agents.mjs", {served.URL(), "scripted"}, {}, testkit::Scaled(120s));
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;

  // What the model was sent: the tool in the chat form, and after each call
  // the call and the tool's answer as the chat carries them.
  const std::vector<Json> bodies = scripted.Bodies();
  ASSERT_EQ(bodies.size(), 4u) << run.output;
  for (const Json& b : bodies) {
    ASSERT_TRUE(b.contains("tools")) << b;
    EXPECT_EQ(b["tools"].size(), 1u) << b;
    EXPECT_EQ(b["tools"][0]["type"], "function") << b;
    EXPECT_EQ(b["tools"][0]["function"]["name"], "get_weather") << b;
    EXPECT_EQ(b["tools"][0]["function"]["parameters"]["required"], Json::array({"city"})) << b;
  }
  for (const auto& [at, city] : std::vector<std::pair<std::size_t, std::string>>{{1, "Paris"}, {3, "Oslo"}}) {
    const Json& messages = bodies[at]["messages"];
    ASSERT_GE(messages.size(), 3u) << messages;
    const Json& call = messages[messages.size() - 2];
    EXPECT_EQ(call["role"], "assistant") << messages;
    EXPECT_EQ(call["tool_calls"],
              Json::array({{{"id", "call_" + city},
                            {"type", "function"},
                            {"function", {{"name", "get_weather"}, {"arguments", Json{{"city", city}}.dump()}}}}}))
        << messages;
    EXPECT_EQ(messages.back(),
              Json({{"role", "tool"}, {"tool_call_id", "call_" + city}, {"content", "sunny in " + city}}))
        << messages;
    for (const Json& msg : messages) EXPECT_TRUE(msg.contains("role")) << messages;
  }
}

}  // namespace
}  // namespace brindell::api::openai

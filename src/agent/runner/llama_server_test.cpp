// An LLM agent on the OpenAI-compatible client against llama-server's wire
// protocol: fake-llama-server everywhere, the real llama-server built by
// scripts/engines (BRINDELL_TEST_LLAMA_SERVER, BRINDELL_TEST_TINY_MODEL) in
// the engine tier.
#include "agent/model/openai/openai.h"
#include "agent/runner/test_util.h"
#include "net/client/client.h"
#include "platform/process/process.h"
#include "testing/common/port.h"
#include "testing/http/fake_server.h"
#include "testing/engine_tier.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace brindell::agent::runner {
namespace {

namespace fs = std::filesystem;

// A std::string must not be built from a null pointer, so an unset variable is turned into an
// empty string; callers cannot tell unset from empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// A llama-server (or the fake) on a free loopback port, stopped at the end.
class LlamaServer {
 public:
  // The constructor does not report failure itself. If the process cannot start or does not become
  // healthy, ready() stays false and Log() tells why, so a test must check ready() before it uses
  // the URL.
  LlamaServer(const fs::path& exe, std::vector<std::string> args) : port_(testkit::FreeLoopbackPort()) {
    platform::StartOptions opts;
    opts.executable = exe;
    opts.args = std::move(args);
    // Host and port go after the caller's own arguments, so callers must not pass them. The port
    // is the one that BaseURL() and the health check use.
    for (std::string a : {"--host", "127.0.0.1", "--port"}) opts.args.push_back(a);
    opts.args.push_back(std::to_string(port_));
    // The writer keeps a pointer to this object and can run while the test reads the log, hence
    // the lock. The object must stay at its address for as long as the process writes.
    opts.std_out = platform::Stdio::Writer([this](std::string_view d) {
      std::lock_guard lock(log_mu_);
      log_.append(d);
    });
    // Errors and normal output end up in one text, in the log that failed assertions print.
    opts.std_err = platform::Stdio::SameAsStdout();
    auto proc = platform::StartProcess(std::move(opts));
    if (!proc) {
      // No process was started, so nothing else writes to log_ and the lock is not needed.
      log_ = proc.error().message();
      return;
    }
    proc_ = std::move(*proc);
    ready_ = WaitReady();
  }
  // The server is first asked to end with SIGTERM and gets ten seconds; only then is its job
  // closed by force. Without a process, after a failed start, there is nothing to stop.
  ~LlamaServer() {
    if (!proc_) return;
    (void)proc_->Signal(SIGTERM);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
    if (!proc_->Wait(ctx)) proc_->CloseJob();
  }

  bool ready() const { return ready_; }
  std::string BaseURL() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

 private:
  // Polls the health endpoint for up to 60 seconds, with at most 2 seconds for each request and 20
  // ms between tries. It needs proc_ to be set, so the constructor stores the process first.
  bool WaitReady() {
    net::Client client(net::ClientOptions{.connect_timeout = std::chrono::milliseconds(500)});
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      // A server that has already exited, for instance over a bad argument, fails at once instead
      // of using up the 60 seconds.
      if (proc_->TryWait()) return false;
      auto [ctx, cancel] = base::WithTimeout(base::Context(), 2s);
      auto r = client.Get(ctx, fmt::format("http://127.0.0.1:{}/health", port_));
      // A refused connection or a status other than 200 just means another try, since the server
      // may still be starting.
      if (r && r->status == 200) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  int port_;
  bool ready_ = false;
  std::shared_ptr<platform::Process> proc_;
  std::mutex log_mu_;  // guards log_
  std::string log_;
};

// Keeps every request it passes on, so a test can read what went on the wire.
class Recording : public model::Model {
 public:
  explicit Recording(std::shared_ptr<model::Model> inner) : inner_(std::move(inner)) {}
  model::Info Info() const override { return inner_->Info(); }
  base::Result<model::ResponseStream> GenerateContent(const base::Context& ctx, const model::Request& req) override {
    {
      // The request is copied before it is passed on, so a call that fails is recorded too. The
      // lock is released before the inner call, so a slow answer does not block Requests().
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    return inner_->GenerateContent(ctx, req);
  }
  std::vector<model::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::shared_ptr<model::Model> inner_;
  std::mutex mu_;  // guards requests_
  std::vector<model::Request> requests_;
};

// The first answer comes from the script, the later ones from the server.
class ScriptedThenServer : public model::Model {
 public:
  ScriptedThenServer(std::shared_ptr<model::Model> first, std::shared_ptr<model::Model> rest)
      : first_(std::move(first)), rest_(std::move(rest)) {}
  // The agent is told about the server's model from the start, even though the first answer comes
  // from the script.
  model::Info Info() const override { return rest_->Info(); }
  base::Result<model::ResponseStream> GenerateContent(const base::Context& ctx, const model::Request& req) override {
    // The old value of the counter decides: call 0 goes to the script, calls 1, 2 and so on to the
    // server. The increment is atomic, so two calls at once cannot both take the script.
    return (calls_++ == 0 ? first_ : rest_)->GenerateContent(ctx, req);
  }

 private:
  std::shared_ptr<model::Model> first_, rest_;
  std::atomic<int> calls_{0};
};

TEST(FakeLlamaServerAgentTest, AToolCallRoundTripsOverTheWireStreamedAndWhole) {
  fs::path dir = fs::path(::testing::TempDir()) / "agent-fake-llama";
  fs::create_directories(dir);
  std::ofstream(dir / "tiny.gguf") << "GGUF";
  // The arguments use the key "text" because that is the field the tool reads through EchoArgs.
  std::ofstream(dir / "behaviour.json")
      << R"({"reply": "It is sunny.", "tool_call": {"name": "weather", "arguments": {"text": "Oslo"}}})";
  LlamaServer server(fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server",
                     {"-m", (dir / "tiny.gguf").string(), "--fake-config", (dir / "behaviour.json").string()});
  ASSERT_TRUE(server.ready()) << server.Log();

  // Both passes use the same server process, so the fake must give the tool call and then the
  // reply for a second run as well.
  for (bool stream : {true, false}) {
    std::vector<std::string> asked;
    auto weather = EchoTool("weather", [&](const base::Context& ctx, const EchoArgs& a) -> base::Result<Json> {
      // A tool can reach the invocation it runs in through its context, also when the call came
      // over the wire.
      EXPECT_NE(agent::InvocationFromContext(ctx), nullptr);
      asked.push_back(a.text);
      return Json{{"forecast", "sun"}};
    });
    // One tool iteration is just enough: the model asks for the weather, the tool answers, and the
    // next reply must be text.
    auto runner = NewRunner("app", agent::NewLLMAgent({.name = "assistant",
                                                       .model = model::openai::New("tiny", {.base_url = server.BaseURL()}),
                                                       .tools = {weather},
                                                       .max_tool_iterations = 1}));
    auto evs = RunAll(*runner, "Weather in Oslo?", {agent::WithStream(stream)});
    ASSERT_EQ(RunError(evs), "") << server.Log();
    EXPECT_EQ(asked, (std::vector<std::string>{"Oslo"}));
    auto finals = WithObject(evs, "chat.completion");
    // The whole message with the call and the whole answer both arrive in either mode; streaming
    // only adds the chunk events checked at the end.
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_EQ(finals[0].response->choices[0].message.tool_calls.at(0).function.name, "weather");
    EXPECT_EQ(finals[1].response->choices[0].message.content, "It is sunny.");
    auto results = WithObject(evs, "tool.response");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].response->choices[0].message.content, R"({"forecast":"sun"})");
    EXPECT_EQ(WithObject(evs, "chat.completion.chunk").empty(), !stream);
  }
}

TEST(FakeServerAgentTest, RunOptionsReachTheRequestBody) {
  testkit::FakeServer fake;
  fake.RespondJSON("POST", "/v1/chat/completions", 200,
                   {{"id", "r"}, {"choices", {{{"message", {{"content", "ok"}}}, {"finish_reason", "stop"}}}}});
  auto runner = NewRunner("app", agent::NewLLMAgent({.name = "assistant",
                                                     .global_instruction = "sys",
                                                     .generation_config = {.stop = {"A", "B"}},
                                                     .model = model::openai::New("m", {.base_url = fake.URL("/v1")})}));
  // The option is given twice on purpose: the second one must add its field to the first, not
  // replace it.
  auto evs = RunAll(*runner, "hi",
                    {agent::WithExtraFields({{"chat_template_kwargs", {{"enable_thinking", false}}}}),
                     agent::WithExtraFields({{"cache_prompt", true}})});
  ASSERT_EQ(RunError(evs), "");
  // The extra fields sit at the top level of the body, beside the standard ones such as stop and
  // messages.
  Json body = fake.Requests().at(0).JSON();
  EXPECT_EQ(body["chat_template_kwargs"], (Json{{"enable_thinking", false}}));
  EXPECT_EQ(body["cache_prompt"], true);
  EXPECT_EQ(body["stop"], Json::array({"A", "B"}));
  EXPECT_EQ(body["messages"][0], (Json{{"role", "system"}, {"content", "sys"}}));
}

TEST(EngineAgentTest, OneFunctionToolCompletesARunOnTheRealServer) {
  std::string exe = Env("BRINDELL_TEST_LLAMA_SERVER");
  std::string model_path = Env("BRINDELL_TEST_TINY_MODEL");
  // This has to come before the server is built, because either path may be empty.
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model_path);
  // A context of 1,024 tokens, one slot and one thread keep the load small. With --jinja the
  // server uses Jinja chat templates, which its tool support relies on.
  LlamaServer server(exe, {"--jinja", "-m", model_path, "-c", "1024", "-np", "1", "--threads", "1"});
  ASSERT_TRUE(server.ready()) << server.Log();

  // The tiny model's words are nonsense, so the script makes the call; the
  // server then answers a request that carries the call and its result.
  auto scripted = std::make_shared<testkit::ScriptedModel>();
  scripted->ThenToolCalls({testkit::Call("call_1", "weather", R"({"text":"Oslo"})")});
  auto client = model::openai::New("tiny", {.base_url = server.BaseURL()});
  // The recorder wraps just the server's client, not the script, which is why exactly one request
  // is expected below although the agent asks its model twice.
  auto wire = std::make_shared<Recording>(client);
  std::vector<std::string> asked;
  auto weather = EchoTool("weather", [&](const base::Context&, const EchoArgs& a) -> base::Result<Json> {
    asked.push_back(a.text);
    return Json{{"forecast", "sun"}};
  });
  // Eight tokens are enough to prove that the server answered, and keep the run short.
  auto runner = NewRunner(
      "app", agent::NewLLMAgent({.name = "assistant",
                                 .instruction = "Answer in one short sentence.",
                                 .generation_config = {.max_tokens = 8, .temperature = 0, .stream = true},
                                 .model = std::make_shared<ScriptedThenServer>(scripted, wire),
                                 .tools = {weather},
                                 .max_tool_iterations = 1}));
  std::vector<event::Event> evs;
  {
    // The run is driven directly here so that it can have 120 seconds. The events are collected
    // inside the block because the context ends with it.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 120s);
    auto stream = runner->Run(ctx, "u1", "s1", model::Message::User("What is the weather in Oslo?"));
    ASSERT_TRUE(stream) << stream.error().message();
    evs = stream->Collect(ctx);
  }
  ASSERT_EQ(RunError(evs), "") << server.Log();
  EXPECT_EQ(asked, (std::vector<std::string>{"Oslo"}));
  EXPECT_EQ(evs.back().Object(), "runner.completion");

  auto sent = wire->Requests();
  ASSERT_EQ(sent.size(), 1u);
  // The body is built again from the recorded request by the same client. Its four messages are
  // the system text, the question, the assistant's call and the tool's result.
  Json body = client->BuildRequestBody(sent[0]);
  const Json& msgs = body["messages"];
  ASSERT_EQ(msgs.size(), 4u) << body.dump(2);
  EXPECT_EQ(msgs[0]["role"], "system");
  EXPECT_EQ(msgs[2]["tool_calls"][0]["id"], "call_1");
  // The result must carry the id of the call it answers, since that is how the protocol pairs the
  // two.
  EXPECT_EQ(msgs[3], (Json{{"role", "tool"}, {"content", R"({"forecast":"sun"})"}, {"tool_call_id", "call_1"}}));
  EXPECT_FALSE(body.contains("tools")) << "past the tool-iteration cap the server is offered none";

  auto finals = WithObject(evs, "chat.completion");
  // The first is the scripted call and the second the server's answer. Its wording cannot be
  // predicted, so the id, the done flag, the token count and the chunks are checked instead.
  ASSERT_EQ(finals.size(), 2u);
  const auto& answer = *finals[1].response;
  EXPECT_FALSE(answer.id.empty());
  EXPECT_TRUE(answer.done);
  ASSERT_TRUE(answer.usage);
  EXPECT_GT(answer.usage->completion_tokens, 0);
  EXPECT_FALSE(WithObject(evs, "chat.completion.chunk").empty());
}

}  // namespace
}  // namespace brindell::agent::runner

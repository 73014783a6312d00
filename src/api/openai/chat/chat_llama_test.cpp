// The chat road over the llama.cpp runtime kind itself: its package is
// fake-llama-server (or, in the engine tier, the real llama-server with the
// tiny model), so a request really launches a child server on demand and
// talks to it over loopback. The official openai client runs here too.
#include "api/openai/test_util.h"
#include "net/client/sse.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/node.h"
#include "testing/tiny_model.h"
#include "testing/engine_tier.h"

#include <gmock/gmock.h>

#include <signal.h>

#include <fstream>
#include <functional>

namespace brindell::api::openai {
namespace {

using base::Json;
using testutil::kFakeLlama;
using testutil::LlamaChat;
using testutil::ServedAPI;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in model file for the fake engine, which reads nothing of it.
std::int64_t NowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json Chat(bool stream) {
  return {{"model", "tiny"}, {"stream", stream}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
}

TEST(ChatLlama, AStoppedModelIsLaunchedOnDemandAndAnswersStreamedAndWhole) {
  testutil::TempDir scratch;
  LlamaChat llama;
  llama.Build(kFakeLlama, testutil::FakeModelFile(scratch.path()), {{"reply", "Hello from the fake engine"}});
  ServedAPI served(llama.mgr());
  ASSERT_EQ(llama.mgr()->GetRunningModelStatus("tiny"), "stopped");

  auto streamed = served.Post("/v1/chat/completions", Chat(true));
  EXPECT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(streamed.header.Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_THAT(streamed.body, HasSubstr("data: [DONE]"));
  EXPECT_EQ(llama.mgr()->GetRunningModelStatus("tiny"), "running");
  // Every chunk names the model asked for, not the file the engine read.
  auto stream_body = net::StringBody(streamed.body);
  net::SseReader chunks(*stream_body);
  int named = 0;
  for (auto e = chunks.Next(); e && *e; e = chunks.Next()) {
    if ((*e)->done) continue;
    EXPECT_EQ(Json::parse((*e)->data)["model"], "tiny") << (*e)->data;
    ++named;
  }
  EXPECT_GT(named, 0) << streamed.body;

  auto whole = served.Post("/v1/chat/completions", Chat(false));
  EXPECT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(Json::parse(whole.body)["choices"][0]["message"]["content"], "Hello from the fake engine");
  EXPECT_EQ(Json::parse(whole.body)["model"], "tiny");

  auto events = served.stats().Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].AutoStarted);
  EXPECT_EQ(events[0].Runtime, "llama.cpp");
  EXPECT_EQ(events[0].Status, "succeeded");
  EXPECT_GT(events[0].TTFTMS, 0);
  EXPECT_GT(events[0].OutputTokens, 0);
  EXPECT_FALSE(events[1].AutoStarted);
  EXPECT_GT(events[1].OutputTokens, 0);
}

TEST(ChatLlama, AClientThatLeavesMidStreamEndsTheEnginesStreamAtOnce) {
  testutil::TempDir scratch;
  const fs::path closed_log = scratch.path() / "closed.log";
  // The reply takes far longer to stream than the wait below, so only a
  // close passed on at once is seen within it.
  std::string reply;
  for (int i = 0; i < 3000; ++i) reply += "word ";
  LlamaChat llama;
  llama.Build(kFakeLlama, testutil::FakeModelFile(scratch.path()),
              {{"reply", reply}, {"tokens_per_second", 100}, {"closed_log", closed_log.string()}});
  ServedAPI served(llama.mgr());
  ASSERT_TRUE(llama.mgr()->LaunchModel(base::Context(), "tiny"));

  net::Client client;
  net::ClientRequest req;
  req.method = "POST";
  req.url = served.URL("/v1/chat/completions");
  req.header.Set("Content-Type", "application/json");
  req.body = Chat(true).dump();
  std::string got;
  std::int64_t left_at = 0;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::Deadline(testkit::Slow::kEngineAnswer));
  auto st = client.Stream(ctx, req, [&](std::string_view piece) -> base::Status {
    got.append(piece);
    if (got.find("word") == std::string::npos) return base::Ok();
    left_at = NowUnixMillis();
    return base::Err("leaving");
  });
  ASSERT_FALSE(st);
  ASSERT_GT(left_at, 0);

  std::string line;
  ASSERT_TRUE(testkit::Eventually([&] {
    std::ifstream in(closed_log);
    return static_cast<bool>(std::getline(in, line));
  }, 5s)) << "the engine did not see the client leave";
  EXPECT_GE(std::stoll(line), left_at);

  ASSERT_TRUE(testkit::Eventually([&] { return !served.stats().Events().empty(); }, 5s));
  const Event e = served.stats().Events()[0];
  EXPECT_EQ(e.Status, "canceled");
  EXPECT_EQ(e.ErrorType, "stream_closed");
  EXPECT_EQ(e.ErrorStage, "client");
  EXPECT_EQ(e.HTTPStatus, 200);
}

// The pid of the engine that serves "tiny" now; 0 when none.
pid_t TinyEnginePid(manager::InferenceManager& mgr) {
  auto rt = mgr.GetModelRuntimeInfo("tiny");
  return rt && rt->cmd ? rt->cmd->pid() : 0;
}

// Streams a chat; on_piece sees the body so far after each piece. The whole body comes back.
std::string StreamChatBody(ServedAPI& served, const Json& body,
                           const std::function<void(const std::string&)>& on_piece = {}) {
  net::Client client;
  net::ClientRequest req;
  req.method = "POST";
  req.url = served.URL("/v1/chat/completions");
  req.header.Set("Content-Type", "application/json");
  req.body = body.dump();
  std::string got;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::Deadline(testkit::Slow::kModelStart));
  auto st = client.Stream(ctx, req, [&](std::string_view piece) -> base::Status {
    got.append(piece);
    if (on_piece) on_piece(got);
    return base::Ok();
  });
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  return got;
}

// A stream the engine broke off ends with an error chunk, never "[DONE]";
// then the next request finds the dead engine replaced, and the dead child
// does not linger as a zombie.
void ExpectBrokenStreamThenRelaunch(ServedAPI& served, manager::InferenceManager& mgr, const std::string& body,
                                    pid_t dead) {
  EXPECT_EQ(body.find("[DONE]"), std::string::npos) << body;
  auto events = net::StringBody(body);
  net::SseReader reader(*events);
  std::vector<std::string> data;
  for (auto e = reader.Next(); e && *e; e = reader.Next()) data.push_back((*e)->data);
  ASSERT_FALSE(data.empty()) << body;
  EXPECT_GT(data.size(), 1u) << "the chunks before the break reach the client: " << body;
  const Json last = Json::parse(data.back());
  ASSERT_TRUE(last.contains("error")) << body;
  EXPECT_EQ(last["error"]["type"], "server_error");
  EXPECT_THAT(last["error"]["message"].get<std::string>(), HasSubstr("broke off"));

  // A dying engine's sockets close before the kernel has ended the process,
  // so the break can reach the client before the exit can be seen; once the
  // exit is seen the child is collected.
  EXPECT_TRUE(testkit::Eventually([&] { return !fs::exists("/proc/" + std::to_string(dead)); }, 5s))
      << "the dead engine " << dead << " was not collected";
  Json short_answer = Chat(false);
  short_answer["max_tokens"] = 8;
  auto next = served.Post("/v1/chat/completions", short_answer);
  // The real engine's own chat-output parser now and then refuses what the
  // tiny model writes (a 500 naming "does not match the expected"): the
  // engine that answered is the new one all the same, so the answer is asked for again.
  for (int attempt = 0; attempt < 4 && next.status == 500 &&
                        next.body.find("does not match the expected") != std::string::npos;
       ++attempt) {
    next = served.Post("/v1/chat/completions", short_answer);
  }
  EXPECT_EQ(next.status, 200) << next.body;
  const pid_t now = TinyEnginePid(mgr);
  EXPECT_NE(now, 0);
  EXPECT_NE(now, dead);
}

TEST(ChatLlama, AnEngineThatDiesMidStreamEndsTheStreamWithAnErrorAndIsLaunchedAgain) {
  testutil::TempDir scratch;
  std::string reply;
  for (int i = 0; i < 50; ++i) reply += "word ";
  LlamaChat llama;
  llama.Build(kFakeLlama, testutil::FakeModelFile(scratch.path()), {{"reply", reply}, {"crash_after_tokens", 3}});
  ServedAPI served(llama.mgr());
  ASSERT_TRUE(llama.mgr()->LaunchModel(base::Context(), "tiny"));
  const pid_t dead = TinyEnginePid(*llama.mgr());
  ASSERT_NE(dead, 0);
  // The engine that comes back behaves.
  llama.Behave({{"reply", "back again"}});

  const std::string body = StreamChatBody(served, Chat(true));
  ExpectBrokenStreamThenRelaunch(served, *llama.mgr(), body, dead);
  ASSERT_TRUE(testkit::Eventually([&] { return served.stats().Events().size() >= 2; }, 5s));
  const Event e = served.stats().Events()[0];
  EXPECT_EQ(e.Status, "failed");
  EXPECT_EQ(e.ErrorStage, "stream_read");
}

TEST(ChatLlama, EngineAServerKilledMidStreamEndsTheStreamWithAnErrorAndIsLaunchedAgain) {
  const fs::path exe = testutil::Env("BRINDELL_TEST_LLAMA_SERVER");
  const fs::path model = testutil::Env("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  LlamaChat llama;
  llama.Build(exe, model);
  llama.LaunchSmall();
  if (::testing::Test::HasFatalFailure()) return;
  ServedAPI served(llama.mgr());
  const pid_t pid = TinyEnginePid(*llama.mgr());
  ASSERT_NE(pid, 0);

  Json long_answer = Chat(true);
  long_answer["max_tokens"] = 400;
  long_answer["ignore_eos"] = true;
  bool killed = false;
  const std::string body = StreamChatBody(served, long_answer, [&](const std::string& so_far) {
    if (killed || so_far.find("\"content\"") == std::string::npos) return;
    ::kill(pid, SIGKILL);
    killed = true;
  });
  ASSERT_TRUE(killed) << body;
  ExpectBrokenStreamThenRelaunch(served, *llama.mgr(), body, pid);
}

// Sends a whole-answer request and leaves (closes the connection) after
// wait, long before the answer can come.
void LeaveBeforeTheWholeAnswer(ServedAPI& served, const std::string& path, const Json& body,
                               std::chrono::milliseconds wait) {
  net::Client client;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), wait);
  auto r = client.Post(ctx, served.URL(path), "application/json", body.dump());
  EXPECT_FALSE(r) << "the answer came before the client left: " << r->body;
}

TEST(ChatLlama, AWholeAnswerWhoseClientLeftStopsTheEnginesGeneration) {
  testutil::TempDir scratch;
  const fs::path closed_log = scratch.path() / "closed.log";
  // Thirty seconds of generation: only a close passed on at once is seen
  // within the wait below.
  std::string reply;
  for (int i = 0; i < 3000; ++i) reply += "word ";
  LlamaChat llama;
  llama.Build(kFakeLlama, testutil::FakeModelFile(scratch.path()),
              {{"reply", reply}, {"tokens_per_second", 100}, {"closed_log", closed_log.string()}});
  ServedAPI served(llama.mgr());
  ASSERT_TRUE(llama.mgr()->LaunchModel(base::Context(), "tiny"));

  const std::pair<const char*, Json> routes[] = {
      {"/v1/chat/completions", Chat(false)},
      {"/v1/responses", {{"model", "tiny"}, {"input", "hi"}}},
  };
  for (const auto& [path, body] : routes) {
    SCOPED_TRACE(path);
    fs::remove(closed_log);
    const std::int64_t sent_at = NowUnixMillis();
    // Long enough for the request to reach the engine on a loaded machine,
    // and still far from the thirty seconds of the whole answer.
    LeaveBeforeTheWholeAnswer(served, path, body, 1500ms);
    std::string line;
    ASSERT_TRUE(testkit::Eventually([&] {
      std::ifstream in(closed_log);
      return static_cast<bool>(std::getline(in, line));
    }, 15s)) << "the engine went on generating for the client that left";
    EXPECT_GE(std::stoll(line), sent_at);
  }
}

// Whether llama-server on port is generating in any slot (its /slots list).
bool EngineBusy(int port) {
  net::Client client;
  auto r = client.Get(base::Context(), "http://127.0.0.1:" + std::to_string(port) + "/slots");
  if (!r || r->status != 200) return true;
  for (const Json& slot : Json::parse(r->body)) {
    if (slot.value("is_processing", false)) return true;
  }
  return false;
}

TEST(ChatLlama, EngineAWholeAnswerWhoseClientLeftFreesTheEnginesSlot) {
  const fs::path exe = testutil::Env("BRINDELL_TEST_LLAMA_SERVER");
  const fs::path model = testutil::Env("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  LlamaChat llama;
  llama.Build(exe, model);
  // The answer may fill the context: a long one keeps the tiny model busy
  // well past the wait below, even on a quiet machine (it writes about two
  // thousand tokens a second).
  llama.LaunchSmall(32768);
  if (::testing::Test::HasFatalFailure()) return;
  ServedAPI served(llama.mgr());
  const auto running = llama.mgr()->GetModelRuntimeInfo("tiny");
  const int port = running->Port;
  ASSERT_FALSE(EngineBusy(port));

  Json long_answer = Chat(false);
  // The whole context the engine runs at (the tiny model's own 2048, asked
  // for more): more is refused.
  ASSERT_GT(running->ContextSize, 0);
  long_answer["max_tokens"] = running->ContextSize;
  long_answer["ignore_eos"] = true;
  // The tiny model's text now and then breaks llama-server's own chat-output
  // parser, which then ends the answer at once with a 500: such a try shows
  // nothing about a client that left, and is made again.
  std::chrono::steady_clock::time_point sent;
  bool left = false;
  for (int attempt = 0; attempt < 5 && !left; ++attempt) {
    net::Client client;
    sent = std::chrono::steady_clock::now();
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
    auto r = client.Post(ctx, served.URL("/v1/chat/completions"), "application/json", long_answer.dump());
    left = !r;
    if (!left) {
      ASSERT_NE(r->body.find("does not match the expected"), std::string::npos) << r->body;
      ASSERT_TRUE(testkit::Eventually([&] { return !EngineBusy(port); }, 10s));
    }
  }
  ASSERT_TRUE(left) << "every answer came before the client left";
  ASSERT_TRUE(testkit::Eventually([&] { return EngineBusy(port); }, 1s) ||
              std::chrono::steady_clock::now() - sent < 2s);
  // llama-server looks at a waiting client's connection only after a second
  // in which no task of its queue has ended, and every /slots read is such a
  // task: read it too often and the engine never notices the close.
  EXPECT_TRUE(testkit::Eventually([&] { return !EngineBusy(port); }, 20s, 2s))
      << "the engine went on generating for the client that left";
}

// Launches "tiny" as the launch form keeps it: a small context and a
// longest answer of 48 tokens.
void LaunchWithLongestAnswer(LlamaChat& llama, std::int64_t max_tokens) {
  runtime::ModelStartOptions opts;
  auto chat = std::make_shared<runtime::ChatModelOptions>(runtime::NewChatModelOptions("text-generation"));
  chat->ContextSize = 512;
  chat->Threads = platform::ProcessorLimit() == 1 ? 1 : 2;
  chat->MaxTokens = max_tokens;
  opts.Options = chat;
  auto info = llama.mgr()->LaunchModel(base::Context(), "tiny", &opts);
  ASSERT_TRUE(info) << info.error().message();
}

TEST(ChatLlama, TheLaunchSettingsLongestAnswerBoundsAnswersThatSetNone) {
  testutil::TempDir scratch;
  const fs::path request_log = scratch.path() / "requests.log";
  std::string reply;
  for (int i = 0; i < 200; ++i) reply += "word ";
  LlamaChat llama;
  llama.Build(kFakeLlama, testutil::FakeModelFile(scratch.path()),
              {{"reply", reply}, {"request_log", request_log.string()}});
  LaunchWithLongestAnswer(llama, 48);
  if (::testing::Test::HasFatalFailure()) return;
  ServedAPI served(llama.mgr());

  auto whole = served.Post("/v1/chat/completions", Chat(false));
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_LE(Json::parse(whole.body)["usage"]["completion_tokens"].get<int>(), 48) << whole.body;
  Json asked = Chat(false);
  asked["max_tokens"] = 5;
  auto own = served.Post("/v1/chat/completions", asked);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_LE(Json::parse(own.body)["usage"]["completion_tokens"].get<int>(), 5) << own.body;

  std::ifstream in(request_log);
  std::vector<Json> sent;
  for (std::string line; std::getline(in, line);) sent.push_back(Json::parse(line));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["max_tokens"], 48) << sent[0].dump();
  EXPECT_EQ(sent[1]["max_tokens"], 5) << sent[1].dump();
}

TEST(ChatLlama, EngineTheLaunchSettingsLongestAnswerBoundsTheRealServersAnswer) {
  const fs::path exe = testutil::Env("BRINDELL_TEST_LLAMA_SERVER");
  const fs::path model = testutil::Env("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  LlamaChat llama;
  llama.Build(exe, model);
  LaunchWithLongestAnswer(llama, 48);
  if (::testing::Test::HasFatalFailure()) return;
  ServedAPI served(llama.mgr());
  const int port = llama.mgr()->GetModelRuntimeInfo("tiny")->Port;
  // Without a limit the tiny model writes to the end of its context. The
  // answer is asked for through the API and of the engine itself, which
  // holds the limit as its own default for callers that come to it direct.
  Json body = Chat(false);
  body["ignore_eos"] = true;
  const std::string urls[] = {served.URL("/v1/chat/completions"),
                              "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions"};
  for (const std::string& url : urls) {
    // The tiny model's text now and then breaks llama-server's own
    // chat-output parser, which answers 500; such a try says nothing of the limit.
    base::Result<net::FullResponse> r;
    for (int attempt = 0; attempt < 5; ++attempt) {
      net::Client client;
      r = client.Post(base::Context(), url, "application/json", body.dump());
      if (!r || r->status != 500) break;
    }
    ASSERT_TRUE(r) << url << ": " << r.error().message();
    ASSERT_EQ(r->status, 200) << url << ": " << r->body;
    const int tokens = Json::parse(r->body)["usage"]["completion_tokens"].get<int>();
    EXPECT_GT(tokens, 0) << r->body;
    EXPECT_LE(tokens, 48) << url << ": " << r->body;
  }
}

// Runs the official client's script against the API over the engine.
void RunOpenAISuite(ServedAPI& served, const std::string& mode) {
  auto suite = testkit::NodeSuite("openai");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  // The catalogue refresh that follows the manager's start may still be on its way.
  ASSERT_TRUE(testkit::Eventually([&] {
    net::Client client;
    auto r = client.Get(base::Context(), served.URL("/v1/models"));
    return r && r->body.find("\"tiny\"") != std::string::npos;
  }));
  auto run = testkit::RunNode(*suite / "chat.mjs", {served.URL(), "tiny", mode}, {}, testkit::Scaled(180s));
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

TEST(ChatLlama, TheOpenAIClientSuitePassesOverTheFakeEngine) {
  testutil::TempDir scratch;
  LlamaChat llama;
  llama.Build(kFakeLlama, testutil::FakeModelFile(scratch.path()),
              {{"tool_call", {{"name", "get_weather"}, {"arguments", {{"city", "Paris"}}}}}});
  ServedAPI served(llama.mgr());
  RunOpenAISuite(served, "fake");
}

TEST(ChatLlama, EngineTheOpenAIClientSuitePassesOverTheRealServer) {
  const fs::path exe = testutil::Env("BRINDELL_TEST_LLAMA_SERVER");
  const fs::path model = testutil::Env("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  LlamaChat llama;
  llama.Build(exe, model);
  llama.LaunchSmall();
  if (::testing::Test::HasFatalFailure()) return;
  ServedAPI served(llama.mgr());
  RunOpenAISuite(served, "real");
}

// llama-server's own text completions: the model is launched by the first
// of them, whole and streamed answers come from the engine, and the
// official client completes a prompt both ways.
TEST(ChatLlama, EngineTextCompletionsLaunchTheRealServerAndTheClientSuitePasses) {
  const fs::path exe = testutil::Env("BRINDELL_TEST_LLAMA_SERVER");
  const fs::path model = testutil::Env("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  LlamaChat llama;
  llama.Build(exe, model);
  ServedAPI served(llama.mgr());
  ASSERT_EQ(llama.mgr()->GetRunningModelStatus("tiny"), "stopped");

  Json body = {{"model", "tiny"}, {"prompt", "Once upon a time"}, {"max_tokens", 8}, {"temperature", 0}};
  auto whole = served.Post("/v1/completions", body);
  ASSERT_EQ(whole.status, 200) << whole.body;
  const Json got = Json::parse(whole.body);
  EXPECT_EQ(got["object"], "text_completion") << whole.body;
  EXPECT_TRUE(got["choices"][0]["text"].is_string()) << whole.body;
  EXPECT_GT(got["usage"]["completion_tokens"].get<int>(), 0) << whole.body;
  EXPECT_EQ(llama.mgr()->GetRunningModelStatus("tiny"), "running");

  body["stream"] = true;
  auto streamed = served.Post("/v1/completions", body);
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(streamed.header.Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_THAT(streamed.body, HasSubstr(R"("text":)"));
  EXPECT_THAT(streamed.body, HasSubstr("data: [DONE]"));

  auto events = served.stats().Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].AutoStarted);
  EXPECT_EQ(events[0].Capability, "completion");
  EXPECT_GT(events[0].OutputTokens, 0);
  EXPECT_EQ(events[1].Status, "succeeded");
  EXPECT_TRUE(events[1].Stream);

  auto suite = testkit::NodeSuite("openai");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  auto run = testkit::RunNode(*suite / "completions.mjs", {served.URL(), "tiny", "real"}, {}, testkit::Scaled(180s));
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

// The real engine fails an image for a model without a projector as a
// server error; the client is told it sent what the model cannot take.
TEST(ChatLlama, EngineAnImageForTheTextOnlyTinyModelIsA400) {
  const fs::path exe = testutil::Env("BRINDELL_TEST_LLAMA_SERVER");
  const fs::path model = testutil::Env("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  // The plain answer at the end goes through llama-server's output parser,
  // which refuses the raw tiny model's broken bytes: the copy that writes
  // whole characters.
  testkit::TempDir scratch;
  const fs::path whole = scratch.path() / "tiny-whole.gguf";
  auto copied = testkit::WriteWholeCharacterModel(model, whole);
  ASSERT_TRUE(copied) << copied.error().message();
  LlamaChat llama;
  llama.Build(exe, whole);
  llama.LaunchSmall();
  if (::testing::Test::HasFatalFailure()) return;
  ServedAPI served(llama.mgr());
  const Json parts = {{{"type", "text"}, {"text", "What is this?"}},
                      {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBORw0KGgo="}}}}};
  for (bool stream : {false, true}) {
    Json body = Chat(stream);
    body["messages"][0]["content"] = parts;
    auto r = served.Post("/v1/chat/completions", body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Json::parse(r.body, nullptr, false)["error"]["code"], "image_input_not_supported") << r.body;
  }
  Json plain = Chat(false);
  plain["max_tokens"] = 4;
  auto answered = served.Post("/v1/chat/completions", plain);
  EXPECT_EQ(answered.status, 200) << answered.body;
}

}  // namespace
}  // namespace brindell::api::openai

// The chat road over the llama.cpp runtime kind itself: its package is
// fake-llama-server (or, in the engine tier, the real llama-server with the
// tiny model), so a request really launches a child server on demand and
// talks to it over loopback. The official openai client runs here too.
#include "api/openai/chat_test_util.h"
#include "net/sse.h"
#include "testing/node.h"
#include "testing/wait.h"
#include "testing/engine_tier.h"

#include <gmock/gmock.h>

#include <fstream>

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
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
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
  auto run = testkit::RunNode(*suite / "chat.mjs", {served.URL(), "tiny", mode}, {}, 180s);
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

// The real engine fails an image for a model without a projector as a
// server error; the client is told it sent what the model cannot take.
TEST(ChatLlama, EngineAnImageForTheTextOnlyTinyModelIsA400) {
  const fs::path exe = testutil::Env("BRINDELL_TEST_LLAMA_SERVER");
  const fs::path model = testutil::Env("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  LlamaChat llama;
  llama.Build(exe, model);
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

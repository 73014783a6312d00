#include "agent/model/openai/openai.h"

#include "testing/http/fake_server.h"

#include <gtest/gtest.h>
#include <future>
#include <nlohmann/json.hpp>

namespace brindell::agent::model::openai {
namespace {

using base::Json;
using namespace std::chrono_literals;

struct StubTool : model::Tool {
  explicit StubTool(ToolDeclaration d) : d(std::move(d)) {}
  ToolDeclaration Declaration() const override { return d; }
  ToolDeclaration d;
};

std::vector<Response> Generate(Model& m, const Request& req) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  auto stream = m.GenerateContent(ctx, req);
  EXPECT_TRUE(stream) << (stream ? "" : stream.error().message());
  if (!stream) return {};
  return stream->Collect(ctx);
}

TEST(OpenAIClientTest, SendsThePlainBodyWithEveryStopAndTheExtraFieldsMerged) {
  testkit::FakeServer fake;
  fake.RespondJSON("POST", "/v1/chat/completions", 200,
                   {{"id", "r1"}, {"choices", {{{"index", 0}, {"message", {{"content", "hi"}}}, {"finish_reason", "stop"}}}}});
  auto m = New("gpt-x", {.base_url = fake.URL("/v1/"), .api_key = " sk-1 "});
  Request req;
  req.messages = {Message::System("be brief"), Message::User("hello")};
  Message assistant = Message::Assistant("");
  assistant.tool_calls.push_back({.type = "function", .function = {.name = "add", .arguments = R"({"a":1})"}, .id = "c1"});
  req.messages.push_back(assistant);
  req.messages.push_back({.role = "tool", .content = "2", .tool_id = "c1", .tool_name = "add"});
  req.generation_config.stop = {"END", "STOP"};
  req.generation_config.temperature = 0.5;
  req.generation_config.thinking_enabled = true;  // no plain OpenAI member
  req.extra_fields = {{"temperature", 0.1}, {"user", "u1"}};
  req.headers = {{"X-Secret", "never sent"}};
  req.tools["add"] = std::make_shared<StubTool>(ToolDeclaration{
      .name = "add", .description = "adds", .input_schema = {{"type", "object"}, {"properties", Json::object()}}});

  auto out = Generate(*m, req);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].done);
  EXPECT_EQ(out[0].choices[0].message.content, "hi");

  auto sent = fake.Requests().at(0);
  EXPECT_EQ(sent.header.Get("Authorization"), "Bearer sk-1");
  EXPECT_FALSE(sent.header.Has("X-Secret"));
  Json body = sent.JSON();
  EXPECT_EQ(body["model"], "gpt-x");
  EXPECT_EQ(body["stop"], Json::array({"END", "STOP"}));
  EXPECT_EQ(body["temperature"], 0.1);  // the extra field wins
  EXPECT_EQ(body["user"], "u1");
  EXPECT_FALSE(body.contains("thinking_enabled"));
  EXPECT_FALSE(body.contains("stream_options"));
  EXPECT_EQ(body["tools"][0]["function"]["name"], "add");
  EXPECT_EQ(body["messages"][2]["tool_calls"][0]["function"]["arguments"], R"({"a":1})");
  EXPECT_EQ(body["messages"][3], (Json{{"role", "tool"}, {"content", "2"}, {"tool_call_id", "c1"}}));
}

// The sent bytes are the built body encoded, whatever the extra fields do to
// the tools' place, and they follow a tool whose declaration changes.
TEST(OpenAIClientTest, TheSentBytesAreTheBuiltBodyAsDeclarationsChange) {
  auto m = New("gpt-x", {.base_url = "http://127.0.0.1:1/v1"});
  auto add = std::make_shared<StubTool>(ToolDeclaration{
      .name = "add", .description = "adds", .input_schema = {{"type", "object"}, {"properties", {{"a", {{"minimum", 1}}}}}}});
  auto bare = std::make_shared<StubTool>(ToolDeclaration{.name = "bare", .description = "no schema"});
  struct Case {
    const char* name;
    Json extra;
  } cases[] = {
      {"no extra fields", Json()},
      {"extra fields on both sides of the tools", {{"temperature", 0.1}, {"top_k", 5}, {"user", "u1"}}},
      {"an extra field that replaces the tools", {{"tools", Json::array()}, {"user", "u1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.messages = {Message::System("be brief <b>"), Message::User("hello & bye")};
    req.generation_config.stream = true;
    req.generation_config.stop = {"END"};
    req.extra_fields = c.extra;
    req.tools["add"] = add;
    req.tools["bare"] = bare;
    req.tools["gone"] = nullptr;
    auto expect_built = [&] {
      EXPECT_EQ(m->EncodeRequestBody(req), base::EncodeJSON(m->BuildRequestBody(req), {.escape_html = false}));
    };
    expect_built();
    expect_built();  // the kept texts now
    add->d.description = "adds two numbers";
    expect_built();
    add->d.input_schema["properties"]["a"]["minimum"] = 1.0;  // equal as a value, written differently
    expect_built();
    add->d.name = "plus";  // listed under its old key
    expect_built();
    add->d = {.name = "add", .description = "adds", .input_schema = {{"type", "object"}, {"properties", {{"a", {{"minimum", 1}}}}}}};
  }
}

TEST(OpenAIClientTest, StreamMergesTextAndToolCallDeltasIntoTheFinalRecord) {
  testkit::FakeServer fake;
  fake.RespondSSE("POST", "/v1/chat/completions",
                  {.events = {
                       R"({"id":"s1","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"Let "}}]})",
                       R"({"id":"s1","choices":[{"index":0,"delta":{"content":"me.","reasoning_content":"think"}}]})",
                       R"({"id":"s1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"a","type":"function","function":{"name":"get","arguments":"{\"k\":"}},{"index":1,"id":"b","function":{"name":"put","arguments":""},"thought_signature":"sig"}]}}]})",
                       R"({"id":"s1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]},"finish_reason":"tool_calls"}]})",
                       R"({"id":"s1","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})"}});
  auto m = New("m", {.base_url = fake.URL("/v1")});
  Request req;
  req.messages = {Message::User("go")};
  req.generation_config.stream = true;
  auto out = Generate(*m, req);
  ASSERT_EQ(out.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(out[i].is_partial);
    EXPECT_EQ(out[i].object, "chat.completion.chunk");
  }
  const Response& fin = out.back();
  EXPECT_FALSE(fin.is_partial);
  EXPECT_FALSE(fin.done);  // tool calls wait for their results
  EXPECT_EQ(fin.object, "chat.completion");
  EXPECT_EQ(fin.id, "s1");
  const Message& msg = fin.choices[0].message;
  EXPECT_EQ(msg.content, "Let me.");
  EXPECT_EQ(msg.reasoning_content, "think");
  ASSERT_EQ(msg.tool_calls.size(), 2u);
  EXPECT_EQ(msg.tool_calls[0].function.arguments, R"({"k":1})");
  EXPECT_EQ(msg.tool_calls[1].id, "b");
  EXPECT_EQ(msg.tool_calls[1].type, "function");
  EXPECT_EQ(msg.tool_calls[1].extra_fields["thought_signature"], "sig");
  EXPECT_EQ(fin.choices[0].finish_reason, "tool_calls");
  ASSERT_TRUE(fin.usage);
  EXPECT_EQ(fin.usage->total_tokens, 8);
  EXPECT_TRUE(fake.Requests().at(0).JSON()["stream_options"]["include_usage"]);
}

TEST(OpenAIClientTest, FailuresArriveAsErrorRecordsOrAsTheCallsError) {
  testkit::FakeServer fake;
  fake.RespondJSON("POST", "/v1/chat/completions", 429, {{"error", {{"message", "slow down"}}}});
  fake.RespondSSE("POST", "/cut/chat/completions",
                  {.events = {R"({"choices":[{"delta":{"content":"par"}}]})"}, .done = false, .reset_after_events = 1});
  Request req;
  req.messages = {Message::User("x")};

  auto refused = Generate(*New("m", {.base_url = fake.URL("/v1")}), req);
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_TRUE(refused[0].error);
  EXPECT_EQ(refused[0].error->message, "slow down");
  EXPECT_EQ(refused[0].error->type, "api_error");
  EXPECT_EQ(refused[0].error->code, "429");

  req.generation_config.stream = true;
  auto cut = Generate(*New("m", {.base_url = fake.URL("/cut")}), req);
  ASSERT_FALSE(cut.empty());
  EXPECT_TRUE(cut.back().error) << "a stream cut short is no answer";

  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  EXPECT_FALSE(New("m", {.base_url = " "})->GenerateContent(ctx, req));
  int closed_port = fake.port();
  fake.Stop();
  EXPECT_FALSE(New("m", {.base_url = fmt::format("http://127.0.0.1:{}/v1", closed_port)})->GenerateContent(ctx, req));
}

TEST(OpenAIClientTest, DroppingAStreamEndsTheReadOfASilentServer) {
  testkit::FakeServer fake;
  fake.RespondSSE("POST", "/v1/chat/completions",
                  {.events = {R"({"choices":[{"delta":{"content":"a"}}]})", R"({"choices":[{"delta":{"content":"b"}}]})"},
                   .interval = 60s});
  auto m = New("m", {.base_url = fake.URL("/v1")});
  Request req;
  req.messages = {Message::User("x")};
  req.generation_config.stream = true;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  auto dropped = std::async(std::launch::async, [&] {
    auto stream = m->GenerateContent(ctx, req);
    ASSERT_TRUE(stream);
    auto first = stream->Recv(ctx);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->choices[0].delta.content, "a");
  });  // the reader goes away while the server says nothing
  EXPECT_EQ(dropped.wait_for(15s), std::future_status::ready);
}

}  // namespace
}  // namespace brindell::agent::model::openai

/*
 * Runs the client against a fake HTTP server on loopback and checks both ends: what the server
 * received and what records came back. Most tests have one shape: script a reply for the chat
 * path, build a client on the server's address, generate, then inspect the records. The streaming
 * path is not exercised here; the requests are sent with stream false and each answered call
 * yields a single record. Failures split in two: an error before a response arrives is the
 * returned error value, while an error in the answer itself is a record with its error set.
 */
#include "agent/models/llamacpp/model.h"

#include "agent/models/llamacpp/test_util.h"

#include <gmock/gmock.h>

#include "net/client/client.h"
#include "net/http/hijack.h"
#include "testing/common/port.h"

#include <cstdlib>
#include <mutex>
#include <thread>

namespace brindell::agent::models::llamacpp {
namespace {

using base::Json;
using ::testing::HasSubstr;

// Three members of the body test how empties are read: the empty system_fingerprint must come out
// as absent, the empty reasoning_content must give way to "reasoning", and a body without usage
// must give a record without usage.
TEST(WholeAnswerTest, AnswerWithContentAndStop) {
  testkit::FakeServer fake;
  fake.RespondJSON("POST", "/v1/chat/completions", 200,
                   Json::parse(R"({"id":"r1","object":"chat.completion","created":7,"model":"m","system_fingerprint":"",
                     "choices":[{"index":0,"message":{"role":"assistant","content":"hi","reasoning_content":"",
                     "reasoning":"thought"},"finish_reason":"stop"}]})"));
  auto m = ClientFor(fake);
  auto out = Generate(*m, UserRequest("hello"));
  ASSERT_EQ(out.size(), 1u);
  const auto& r = out[0];
  EXPECT_EQ(r.id, "r1");
  EXPECT_EQ(r.object, "chat.completion");
  EXPECT_EQ(r.created, 7);
  EXPECT_TRUE(r.done);
  EXPECT_FALSE(r.is_partial);
  EXPECT_FALSE(r.system_fingerprint);
  EXPECT_FALSE(r.usage);
  ASSERT_EQ(r.choices.size(), 1u);
  EXPECT_EQ(r.choices[0].message.role, "assistant");
  EXPECT_EQ(r.choices[0].message.content, "hi");
  EXPECT_EQ(r.choices[0].message.reasoning_content, "thought");
  EXPECT_EQ(r.choices[0].finish_reason, "stop");
}

// The first call lacks an id and a type and gives its arguments as an object; the last is
// complete. Together they cover both the filled-in defaults and the values that must pass through
// untouched.
TEST(WholeAnswerTest, ToolCallsAreReadAndClearDone) {
  testkit::FakeServer fake;
  fake.RespondJSON("POST", "/v1/chat/completions", 200, Json::parse(R"({"id":"r","choices":[{"message":{
      "tool_calls":[{"index":2,"function":{"name":"lookup","arguments":{"q":"x"}}},
                    {"type":"function"},
                    {"id":"c9","type":"custom","function":{"name":"other","arguments":"{}"}}]}}]})"));
  auto out = Generate(*ClientFor(fake), UserRequest("x"));
  ASSERT_EQ(out.size(), 1u);
  // Tool calls mean the turn goes on, so the record is not done although the answer is whole. The
  // answer without choices in the next test is done.
  EXPECT_FALSE(out[0].done);
  const auto& calls = out[0].choices[0].message.tool_calls;
  ASSERT_EQ(calls.size(), 2u);  // the element holding only "type" is skipped
  // The made-up id takes the call's own index, 2, not its position in the list, 0.
  EXPECT_EQ(calls[0].id, "auto_call_2");
  EXPECT_EQ(calls[0].type, "function");
  EXPECT_EQ(calls[0].index, 2);
  EXPECT_EQ(calls[0].function.name, "lookup");
  // Arguments sent as an object are handed on as their JSON text, so callers always see a string
  // here.
  EXPECT_EQ(calls[0].function.arguments, R"({"q":"x"})");
  EXPECT_EQ(calls[1].id, "c9");
  EXPECT_EQ(calls[1].type, "custom");
}

// A body without choices is still an answer and not an error. The creation time arrives as the
// text "12" and must be read as the number 12.
TEST(WholeAnswerTest, AnswerWithoutChoices) {
  testkit::FakeServer fake;
  fake.RespondJSON("POST", "/v1/chat/completions", 200,
                   Json::parse(R"({"id":"r2","model":"mm","created":"12","system_fingerprint":"fp"})"));
  auto out = Generate(*ClientFor(fake), UserRequest("x"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, "r2");
  EXPECT_EQ(out[0].model, "mm");
  EXPECT_EQ(out[0].created, 12);
  EXPECT_TRUE(out[0].choices.empty());
  EXPECT_TRUE(out[0].done);
}

TEST(WholeAnswerTest, ErrorsBecomeOneErrorRecord) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;
    std::optional<std::string> code;
  };
  std::string long_text(600, 'x');
  // The code is the HTTP status as text and is absent when the status was 200. Plain text is cut
  // to 512 characters with an ellipsis, so 600 characters arrive as 512 and the mark, and an empty
  // body falls back to "http 404".
  std::vector<Case> cases = {
      {"error object in a 200", 200, R"({"error":{"message":"bad model"}})", "bad model", std::nullopt},
      {"long plain text", 500, long_text, std::string(512, 'x') + "…", "500"},
      {"empty 404", 404, "", "http 404", "404"},
      {"error body with status", 503, R"({"error":{"message":"M","type":"x"}})", "M", "503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeServer fake;
    fake.Respond("POST", "/v1/chat/completions", {.status = c.status, .body = c.body});
    auto out = Generate(*ClientFor(fake), UserRequest("x"));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].error);
    EXPECT_EQ(out[0].error->message, c.message);
    // The type is fixed: the last case sends "x" as its own type and still yields api_error.
    EXPECT_EQ(out[0].error->type, "api_error");
    EXPECT_EQ(out[0].error->code, c.code);
    EXPECT_TRUE(out[0].done);
  }
}

// Only an object under "error" marks a failure. Some text there must not hide the choices beside
// it.
TEST(WholeAnswerTest, PlainStringErrorMemberIsAnOrdinaryAnswer) {
  testkit::FakeServer fake;
  fake.RespondJSON("POST", "/v1/chat/completions", 200,
                   Json::parse(R"({"error":"none","choices":[{"message":{"content":"ok"}}]})"));
  auto out = Generate(*ClientFor(fake), UserRequest("x"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].error);
  EXPECT_EQ(out[0].choices[0].message.content, "ok");
}

// The bytes sent are complete, valid JSON, so parsing alone would accept them. Only the announced
// length of 5000 shows that the body was cut short.
TEST(WholeAnswerTest, TruncatedBodyIsAnErrorNotAnAnswer) {
  testkit::FakeServer fake;
  fake.Handle("POST", "/v1/chat/completions", [](net::ResponseWriter& w, net::Request& r) {
    w.Headers().Set("Content-Type", "application/json");
    w.Headers().Set("Content-Length", "5000");
    w.WriteHeader(200);
    (void)w.Write(R"({"choices":[{"message":{"content":"the whole answer"}}]})");
    (void)w.Flush();
    // Gives the headers and the first bytes time to reach the client, so the break is met while
    // reading the body and not while waiting for a response.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    net::AbortConnection(r);
  });
  auto out = Generate(*ClientFor(fake), UserRequest("x"));
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].error);
  EXPECT_EQ(out[0].error->type, "stream_error");
  EXPECT_THAT(out[0].error->message, HasSubstr("read response body"));
  EXPECT_TRUE(out[0].choices.empty());
}

TEST(PostingTest, SendsTheBodyWithItsHeadersOnly) {
  testkit::FakeServer fake;
  fake.RespondJSON("POST", "/v1/chat/completions", 200, Json::parse(R"({"choices":[]})"));
  // The base URL ends in a slash on purpose; the path seen by the server must still have just one
  // before "chat".
  auto m = New("qwen", {WithBaseURL(fake.URL("/v1/")), WithAPIKey("sk-1")});
  auto req = UserRequest("x");
  req.headers["X-Trace"] = "t";
  Generate(*m, req);
  ASSERT_EQ(fake.RequestCount(), 1u);
  auto got = fake.Requests()[0];
  EXPECT_EQ(got.path, "/v1/chat/completions");
  EXPECT_EQ(got.header.Get("Authorization"), "Bearer sk-1");
  EXPECT_EQ(got.header.Get("Accept"), "application/json");
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
  // Headers set on the framework request stay with the caller and are not passed on to the server.
  EXPECT_FALSE(got.header.Has("X-Trace"));
  EXPECT_EQ(got.JSON()["model"], "qwen");
  EXPECT_EQ(got.JSON()["stream"], false);
}

// A key of blanks counts as no key. Sending it would produce a Bearer header with nothing in it.
TEST(PostingTest, NoKeyNoAuthorization) {
  testkit::FakeServer fake;
  fake.RespondJSON("POST", "/v1/chat/completions", 200, Json::object());
  Generate(*New("m", {WithBaseURL(fake.URL("/v1")), WithAPIKey("  ")}), UserRequest("x"));
  ASSERT_EQ(fake.RequestCount(), 1u);
  EXPECT_FALSE(fake.Requests()[0].header.Has("Authorization"));
}

TEST(GenerateTest, FailuresBeforeAnAnswerAreErrorValues) {
  struct Case {
    std::string base_url;
    std::string message;
  };
  // The second case has a bad percent escape and the third an unclosed bracket around the IPv6
  // host; both must fail at parsing. The empty message of the last case matches every text, so
  // there only the failure itself is checked.
  std::vector<Case> cases = {
      {"   ", "llamacpp: base url is required (use WithBaseURL)"},
      {"http://127.0.0.1:1/v1%zz", "llamacpp: base url: parse"},
      {"http://[::1/v1", "llamacpp: base url: parse"},
      {"http://127.0.0.1:1/v1", ""},  // nothing listens: the transport's error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    auto m = New("m", {WithBaseURL(c.base_url)});
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kTestDeadline);
    auto r = m->GenerateContent(ctx, UserRequest("x"));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.message));
  }
}

// One client of the program's own API, the API moved between its calls:
// each call goes where the API is then, and a call where nothing listens
// says it is our own API, not the network, that could not be reached.
TEST(LocalAPITest, EachCallGoesWhereTheAPIIsServedNow) {
  const Json answer = Json::parse(R"({"id":"r","choices":[{"message":{"content":"hi"}}]})");
  testkit::FakeServer first, second;
  first.RespondJSON("POST", "/v1/chat/completions", 200, answer);
  second.RespondJSON("POST", "/v1/chat/completions", 200, answer);
  // Guards served, which the callback reads during a call and the test rewrites between calls.
  std::mutex mu;
  std::string served = first.URL("/v1");
  // Nothing listens at the base URL, so a call that ignored the callback would fail instead of
  // reaching either server.
  auto m = New("m", {WithBaseURL("http://127.0.0.1:1/v1"), WithLocalAPI([&] {
                       std::lock_guard lock(mu);
                       return served;
                     })});
  ASSERT_EQ(Generate(*m, UserRequest("one")).size(), 1u);
  {
    std::lock_guard lock(mu);
    served = second.URL("/v1");
  }
  ASSERT_EQ(Generate(*m, UserRequest("two")).size(), 1u);
  EXPECT_EQ(first.RequestCount(), 1u);
  EXPECT_EQ(second.RequestCount(), 1u);

  // An empty answer (the server not known yet) falls back to the base URL.
  {
    std::lock_guard lock(mu);
    served = "";
  }
  EXPECT_EQ(*m->endpointURL(), "http://127.0.0.1:1/v1/chat/completions");
  {
    std::lock_guard lock(mu);
    // A port just found free has no listener, so the connection is refused.
    served = "http://127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort()) + "/v1";
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kTestDeadline);
  auto refused = m->GenerateContent(ctx, UserRequest("three"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), kLocalAPIUnreachableCode);
  EXPECT_THAT(refused.error().message(), HasSubstr("the program's own API could not be reached at " + served));
  // The new code wraps the transport's error and does not replace it: a caller testing for the
  // connect failure still finds it further down.
  EXPECT_TRUE(base::Is(refused.error(), net::kConnectFailedCode));

  // A client of any other server keeps the transport's code.
  auto other = New("m", {WithBaseURL(served)});
  auto failed = other->GenerateContent(ctx, UserRequest("four"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), net::kConnectFailedCode);
}

TEST(EndpointTest, JoinsTheChatPathOntoTheBase) {
  struct Case {
    std::string base;
    std::string want;
  };
  // Blanks around the base and its trailing slash are dropped, dot segments are resolved
  // (/a/./b/../v1 becomes /a/v1), and the query stays behind the joined path.
  std::vector<Case> cases = {
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1/chat/completions"},
      {" http://127.0.0.1:8080/v1/ ", "http://127.0.0.1:8080/v1/chat/completions"},
      {"http://h", "http://h/chat/completions"},
      {"http://h/a/./b/../v1?k=1", "http://h/a/v1/chat/completions?k=1"},
  };
  for (const auto& c : cases) {
    auto url = New("m", {WithBaseURL(c.base)})->endpointURL();
    ASSERT_TRUE(url) << c.base;
    EXPECT_EQ(*url, c.want);
  }
  EXPECT_EQ(New("m")->endpointURL().error().message(), "llamacpp: base url is required");
}

TEST(ModelTest, InfoAndOptions) {
  // Options run in the order given, which is why the second base URL is the one that stays.
  auto m = New("Qwen3-8B", {WithBaseURL("a"), WithBaseURL("b"), WithShowToolCallDelta(true)});
  EXPECT_EQ(m->Info().name, "Qwen3-8B");
  EXPECT_EQ(m->Info().context_window, 0);
  EXPECT_EQ(m->opts().baseURL, "b");  // a later option wins
  EXPECT_TRUE(m->opts().showToolCallDelta);
  EXPECT_EQ(m->opts().chatPath, "chat/completions");
  EXPECT_EQ(m->opts().channelBufferSize, 256);
}

TEST(ModelTest, StaticDocumentCacheFromTheEnvironment) {
  struct Case {
    const char* value;
    bool want;
  };
  // Blanks around the value are trimmed and short forms such as "1" and "T" count as true, but
  // "yes" does not.
  for (const auto& c : {Case{" true ", true}, Case{"1", true}, Case{"T", true}, Case{"yes", false},
                        Case{"", false}, Case{"False", false}}) {
    ::setenv("BRINDELL_VIZARIZO_STATIC_DOCUMENT_CACHE", c.value, 1);
    // The variable is read when a client is built, so each pass needs a new one to see the changed
    // value.
    EXPECT_EQ(New("m")->opts().staticDocumentCache, c.want) << c.value;
  }
  ::unsetenv("BRINDELL_VIZARIZO_STATIC_DOCUMENT_CACHE");
  EXPECT_FALSE(New("m")->opts().staticDocumentCache);
}

}  // namespace
}  // namespace brindell::agent::models::llamacpp

// POST "/v1/anthropic/messages" served on loopback over the real chat road:
// the llama.cpp runtime runs fake-llama-server (or, in the engine tier, the
// real llama-server with the tiny model), launched on the first request.
// Whole and streamed answers, tools, errors in the Anthropic shape, and the
// official Anthropic client.
#include "api/anthropic/anthropic.h"

#include "api/anthropic/convert.h"
#include "api/openai/api.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/shared/chat_checks.h"
#include "api/openai/shared/chat_road.h"
#include "api/server_manager.h"
#include "manager/manager.h"
#include "net/client/client.h"
#include "net/test_util.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"
#include "testing/llama_chat/llama_chat.h"
#include "testing/node.h"
#include "testing/engine_tier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <fstream>
#include <optional>
#include <unistd.h>

namespace brindell::api::anthropic {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Counts the usage events the chat road records.
class CountingRecorder : public openai::Recorder {
 public:
  // Reports success for each event, so the road under test never meets a recording failure, and
  // keeps nothing of the event but the count.
  base::Status Record(const base::Context&, const openai::Event&) override {
    ++events;
    return base::Ok();
  }
  // The server side may record while the test's own thread reads the count, hence an atomic.
  std::atomic<int> events{0};
};

// The OpenAI-compatible API and the adapter over it, served on a loopback port.
class Served {
 public:
  // Members are set up in the order they are declared: the recorder, the API that shares it, then
  // the adapter over that API's chat road. The body mounts the routes and only then starts the
  // server.
  explicit Served(std::shared_ptr<manager::InferenceManager> mgr)
      : stats_(std::make_shared<CountingRecorder>()),
        openai_(openai::NewOpenAICompatibleAPI(std::move(mgr), stats_)),
        anthropic_(NewAnthropicAPI(openai::ChatRoadOf(openai_))) {
    // Behind the cross-site guard, as start-up mounts them.
    const net::BodyRouteGuard cross_site = net::CrossSiteRouteGuard({});
    // Both families share one router, so these tests also cover the Anthropic catch-all routes
    // standing beside the OpenAI ones. All routes are mounted before the router is turned into the
    // server's handler.
    openai_->SetupRoutes(router_, cross_site);
    anthropic_->SetupRoutes(router_, cross_site);
    const int wanted = testkit::FreeLoopbackPort();
    server_ = std::make_unique<api::Manager>([wanted] { return std::pair<std::string, int>{"127.0.0.1", wanted}; },
                                             router_.AsHandler(), nullptr, nullptr);
    server_->Start();
  }
  // The destructor's body runs before any member is destroyed, so the server is stopped while the
  // router and the objects its routes call are still there.
  ~Served() { (void)server_->Stop(base::Context()); }

  // Takes the port from the running server rather than from the port first wished for, so the URL
  // follows what the server reports as its address.
  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(server_->Addr().second) + path;
  }
  int UsageEvents() const { return stats_->events.load(); }
  int port() const { return server_->Addr().second; }

  // Sends one request and waits for the full answer, streamed answers included. A transport
  // failure is noted as a test failure and a default response is returned, so the caller's own
  // checks run on an empty answer.
  net::FullResponse Post(const std::string& body, const net::Header& header = {},
                         const std::string& path = "/v1/anthropic/messages") {
    net::Client client;
    net::ClientRequest req;
    req.method = "POST";
    req.url = URL(path);
    req.body = body;
    req.header = header;
    // Fills in the type only when the caller gave none: the refusal cases below send "text/plain"
    // on purpose and must not have it replaced.
    if (!req.header.Has("Content-Type")) req.header.Set("Content-Type", "application/json");
    // The limit is long because the first request to a model also launches its engine, and the
    // answer comes only after that.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 120s);
    auto r = client.Do(ctx, req);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : net::FullResponse{};
  }
  net::FullResponse Post(const Json& body) { return Post(body.dump()); }

 private:
  std::shared_ptr<CountingRecorder> stats_;
  std::shared_ptr<openai::OpenAICompatibleAPI> openai_;
  std::shared_ptr<AnthropicAPI> anthropic_;
  net::Router router_;
  // Declared last and therefore destroyed first: its handler comes from router_, whose routes in
  // turn hold a plain pointer to the adapter.
  std::unique_ptr<api::Manager> server_;
};

struct SSEEvent {
  std::string name;
  Json data;
};

// Splits a finished event stream into its frames, which must each be an "event: " line followed by
// a "data: " line. With "event: message_stop" the line break is at 19, so the name is the 19 - 7 =
// 12 characters from 7 on, and the JSON starts at 19 + 7 = 26, past the break and the six
// characters of "data: ".
std::vector<SSEEvent> ParseEvents(const std::string& body) {
  std::vector<SSEEvent> out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t end = body.find("\n\n", pos);
    // A last frame with no blank line after it is still read. The position then lands past the end
    // of the body, which ends the loop.
    if (end == std::string::npos) end = body.size();
    const std::string frame = body.substr(pos, end - pos);
    pos = end + 2;
    const std::size_t nl = frame.find('\n');
    // A frame of another form fails the test but does not stop the parsing, so the events after it
    // can still be compared.
    if (frame.rfind("event: ", 0) != 0 || nl == std::string::npos || frame.compare(nl + 1, 6, "data: ") != 0) {
      ADD_FAILURE() << "not a named event: " << frame;
      continue;
    }
    out.push_back({frame.substr(7, nl - 7), Json::parse(frame.substr(nl + 7))});
  }
  return out;
}

// Builds a minimal valid Messages request. Members of extra replace those of the same name whole:
// {"max_tokens": 2} takes the place of 64, and a "messages" list takes the place of the greeting
// rather than being added to it.
Json Ask(const std::string& model, bool stream, Json extra = Json::object()) {
  Json body = {{"model", model},
               {"max_tokens", 64},
               {"stream", stream},
               {"messages", {{{"role", "user"}, {"content", "Say hello."}}}}};
  body.update(extra);
  return body;
}

// One tool in the Anthropic form, whose parameters stand under "input_schema". Tests send it to
// show what becomes of offered tools.
const Json kTools = Json::parse(
    R"([{"name":"get_weather","description":"The weather in a city",)"
    R"("input_schema":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}])");

// Gives each test its own model and server. A test calls Build first, with the settings that
// script the fake engine's behaviour; until then served_ is null.
class AnthropicOverFakeEngine : public ::testing::Test {
 protected:
  void Build(const Json& sidecar) {
    auto built = llama_.Build(testkit::FakeLlamaServer(), testkit::FakeModelFile(llama_.root() / "src"), sidecar);
    ASSERT_TRUE(built) << built.error().message();
    served_ = std::make_unique<Served>(llama_.mgr());
  }

  // Declared before served_ so that it is destroyed after it: the server stops before the model
  // set-up it draws on goes away.
  testkit::LlamaChatModel llama_;
  std::unique_ptr<Served> served_;
};

TEST_F(AnthropicOverFakeEngine, AnswersWholeAndStreamedWithTheEventOrder) {
  Build({{"reply", "Hello from the fake engine"}});
  // Taken before any request, so that the "running" status seen after the first answer can only
  // come from that request.
  ASSERT_EQ(llama_.mgr()->GetRunningModelStatus("tiny"), "stopped");

  auto whole = served_->Post(Ask("tiny", false));
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.header.Get("Content-Type"), "application/json; charset=utf-8");
  Json msg = Json::parse(whole.body);
  EXPECT_THAT(msg["id"].get<std::string>(), ::testing::StartsWith("msg_chatcmpl-"));
  EXPECT_EQ(msg["type"], "message");
  EXPECT_EQ(msg["role"], "assistant");
  EXPECT_EQ(msg["content"], Json::parse(R"([{"type":"text","text":"Hello from the fake engine"}])"));
  EXPECT_EQ(msg["model"], "tiny");
  EXPECT_EQ(msg["stop_reason"], "end_turn");
  EXPECT_TRUE(msg["stop_sequence"].is_null());
  EXPECT_GT(msg["usage"]["input_tokens"].get<int>(), 0);
  // The reply has five words and the fake engine counts one token for each. The same count shows
  // again below as five deltas, and a limit of 2 leaves "Hello from".
  EXPECT_EQ(msg["usage"]["output_tokens"], 5);
  EXPECT_EQ(llama_.mgr()->GetRunningModelStatus("tiny"), "running") << "the first request launched the model";

  auto streamed = served_->Post(Ask("tiny", true));
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(streamed.header.Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(streamed.header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(streamed.header.Get("X-Accel-Buffering"), "no");
  auto events = ParseEvents(streamed.body);
  // Five events frame a stream and at least one delta carries text. The check also guards the
  // unsigned subtraction of 5 below, which would wrap round to a huge number on a shorter list.
  ASSERT_GE(events.size(), 6u) << streamed.body;
  std::vector<std::string> names;
  std::string text;
  for (const auto& e : events) {
    names.push_back(e.name);
    // The event's name is told twice, on the "event: " line and as "type" in the data, and the two
    // must agree.
    EXPECT_EQ(e.data["type"], e.name);
    if (e.name == "content_block_delta") text += e.data["delta"]["text"].get<std::string>();
  }
  std::vector<std::string> want = {"message_start", "content_block_start"};
  // Everything that is not one of the five framing events has to be a delta between the block's
  // start and stop. For the five-token reply that makes 2 + 5 + 3 = 10 events.
  want.insert(want.end(), events.size() - 5, "content_block_delta");
  for (const char* tail : {"content_block_stop", "message_delta", "message_stop"}) want.push_back(tail);
  EXPECT_EQ(names, want);
  EXPECT_EQ(events.size() - 5, 5u) << "one delta per engine token";
  EXPECT_EQ(text, "Hello from the fake engine");
  EXPECT_THAT(events[0].data["message"]["id"].get<std::string>(), ::testing::StartsWith("msg_chatcmpl-"));
  // The stream names the model asked for, as the engine's chunks do.
  EXPECT_EQ(events[0].data["message"]["model"], "tiny");
  // The event before the last is "message_delta", as the order check above has shown. It carries
  // the stop reason and the final counts, so the later tests look for them at this place too.
  EXPECT_EQ(events[events.size() - 2].data["delta"]["stop_reason"], "end_turn");
  // The counts come in the engine's last chunk, which the stream asks for.
  EXPECT_EQ(events[events.size() - 2].data["usage"],
            Json({{"input_tokens", msg["usage"]["input_tokens"]}, {"output_tokens", 5}}));

  // Running out of tokens is "max_tokens", whole and streamed.
  auto cut = Json::parse(served_->Post(Ask("tiny", false, {{"max_tokens", 2}})).body);
  EXPECT_EQ(cut["stop_reason"], "max_tokens");
  EXPECT_EQ(cut["content"][0]["text"], "Hello from");
  auto cut_events = ParseEvents(served_->Post(Ask("tiny", true, {{"max_tokens", 2}})).body);
  ASSERT_FALSE(cut_events.empty());
  EXPECT_EQ(cut_events[cut_events.size() - 2].data["delta"]["stop_reason"], "max_tokens");

  // Four requests have been answered by now, and the recorder handed to the OpenAI-compatible API
  // has still counted nothing.
  EXPECT_EQ(served_->UsageEvents(), 0) << "the adapter records no usage";
}

// Stock clients append "/v1/messages" to their base URL: the base URLs
// ".../v1/anthropic" and the server root reach the same handler.
TEST_F(AnthropicOverFakeEngine, StockClientPathsReachTheSameHandler) {
  // One server takes all three paths in turn, each with a whole answer, a streamed one and a
  // refusal, so a path mounted on another handler would show up in one of them.
  Build({{"reply", "Hello from the fake engine"}});
  for (const char* path : {"/v1/anthropic/messages", "/v1/anthropic/v1/messages", "/v1/messages"}) {
    SCOPED_TRACE(path);
    auto whole = served_->Post(Ask("tiny", false).dump(), {}, path);
    ASSERT_EQ(whole.status, 200) << whole.body;
    Json msg = Json::parse(whole.body);
    EXPECT_EQ(msg["type"], "message");
    EXPECT_EQ(msg["content"][0]["text"], "Hello from the fake engine");
    auto streamed = served_->Post(Ask("tiny", true).dump(), {}, path);
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    auto events = ParseEvents(streamed.body);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().name, "message_start");
    EXPECT_EQ(events.back().name, "message_stop");
    // Refusals come in the Anthropic shape on every path.
    auto refused = served_->Post(Ask("no-such-model", false).dump(), {}, path);
    // The adapter itself accepts this request. The refusal comes from the chat road and is turned
    // into the Anthropic shape on the way back.
    EXPECT_EQ(refused.status, 404) << refused.body;
    EXPECT_EQ(Json::parse(refused.body)["type"], "error");
  }
}

TEST_F(AnthropicOverFakeEngine, TheStopSequenceThatEndedAnAnswerIsNamed) {
  // The engine ends the answer at the first of the stop sequences its text
  // reaches, leaves it out of the text and, asked for its report, names it.
  Build({{"reply", "Hello from the fake engine"}});
  // In the first case "engine" is listed first, but "fake" comes first in the reply: the text is
  // cut before it, keeping the space in "Hello from the ", and "fake" is the one named. In the
  // second case nothing matches, so the sequence is null and the answer ends as usual.
  struct Case {
    Json stops;
    std::string text;
    Json sequence;
    std::string reason;
  } cases[] = {
      {Json::array({"engine", "fake"}), "Hello from the ", "fake", "stop_sequence"},
      {Json::array({"absent"}), "Hello from the fake engine", nullptr, "end_turn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stops.dump());
    Json whole = Json::parse(served_->Post(Ask("tiny", false, {{"stop_sequences", c.stops}})).body);
    EXPECT_EQ(whole["content"][0]["text"], c.text) << whole;
    EXPECT_EQ(whole["stop_sequence"], c.sequence) << whole;
    EXPECT_EQ(whole["stop_reason"], c.reason) << whole;
    auto events = ParseEvents(served_->Post(Ask("tiny", true, {{"stop_sequences", c.stops}})).body);
    ASSERT_GE(events.size(), 2u);
    std::string streamed;
    for (const auto& e : events) {
      if (e.name == "content_block_delta") streamed += e.data["delta"]["text"].get<std::string>();
    }
    // The joined deltas must equal the whole answer's text, so no piece of the stop sequence may
    // slip out in a delta.
    EXPECT_EQ(streamed, c.text);
    // The stop report travels in the next to last event, whichever way the answer ended.
    const Json& delta = events[events.size() - 2].data["delta"];
    EXPECT_EQ(delta["stop_sequence"], c.sequence);
    EXPECT_EQ(delta["stop_reason"], c.reason);
  }
}

TEST_F(AnthropicOverFakeEngine, TheDialectsOtherRoutesAnswerWhatIsNotOffered) {
  Build({{"reply", "hi"}});
  // The cases cover token counting under each base path, a route with no special answer, other
  // methods on the Messages paths, and a trailing slash. The last counts as another path, so a
  // POST there gets 404 and not 405.
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string type;
    std::string message;  // a part of the message
  } cases[] = {
      {"POST", "/v1/messages/count_tokens", 404, "not_found_error", "token counting"},
      {"POST", "/v1/anthropic/v1/messages/count_tokens", 404, "not_found_error", "token counting"},
      {"POST", "/v1/anthropic/messages/count_tokens", 404, "not_found_error", "token counting"},
      {"POST", "/v1/messages/batches", 404, "not_found_error", "/v1/messages/batches is not offered"},
      {"GET", "/v1/anthropic/v1/models", 404, "not_found_error", "no tools"},
      {"GET", "/v1/messages", 405, "invalid_request_error", "takes POST only"},
      {"DELETE", "/v1/anthropic/messages", 405, "invalid_request_error", "takes POST only"},
      {"POST", "/v1/messages/", 404, "not_found_error", "POST /v1/messages alone"},
      // The path is quoted as valid text, and cut short.
      {"GET", "/v1/messages/%FF%FE" + std::string(5000, 'a'), 404, "not_found_error", "/v1/messages/\ufffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    net::Client client;
    net::ClientRequest req;
    req.method = c.method;
    req.url = served_->URL(c.path);
    // The POST cases carry a body that the real route would answer, so their refusal is due to the
    // path alone. GET and DELETE go without a body or type.
    if (c.method == "POST") {
      req.body = Ask("tiny", false).dump();
      req.header.Set("Content-Type", "application/json");
    }
    auto r = client.Do(base::Context(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->header.Get("Content-Type"), "application/json; charset=utf-8");
    Json j = Json::parse(r->body, nullptr, false);
    EXPECT_EQ(j["type"], "error") << r->body;
    EXPECT_EQ(j["error"]["type"], c.type) << r->body;
    EXPECT_THAT(j["error"]["message"].dump(), HasSubstr(c.message));
    // The case with 5000 letters makes this matter: the answer quotes no more than the first 200
    // bytes of a path and then "...", so its size does not grow with the path.
    EXPECT_LT(r->body.size(), 1000u);
    // A 405 answer has to name the methods that are allowed, and here that is POST alone.
    if (c.status == 405) EXPECT_EQ(r->header.Get("Allow"), "POST");
  }
  // The Messages routes themselves still answer.
  EXPECT_EQ(served_->Post(Ask("tiny", false)).status, 200);
}

// A chat road standing for an upstream that is no llama-server: it refuses
// members it does not know, as OpenAI's own API does.
class StrictRoad : public openai::ChatRoad {
 public:
  // Answers with a fixed completion unless the body is refused. The status and body of a refusal
  // are what the adapter looks at when it decides whether to ask again.
  openai::ChatForwardResult ForwardOpenAIChatCompletion(const base::Context&, std::string body,
                                                        runtime::MediaCaller) override {
    if (auto refused = Refusal(body)) return {400, *refused};
    return {200, R"({"id":"chatcmpl-1","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},)"
                 R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"};
  }
  // A refusal carries no stream, only the status and the error body, as a failure before the first
  // event does. An accepted request gets the text chunk, then a chunk with empty "choices" for the
  // counts, then the end mark.
  openai::ChatStreamResult OpenAIChatStream(const base::Context&, std::string body, runtime::MediaCaller) override {
    if (auto refused = Refusal(body)) return {400, nullptr, *refused};
    return {200,
            std::make_unique<Stream>(
                R"(data: {"id":"chatcmpl-2","choices":[{"index":0,"delta":{"content":"ok"},)"
                R"("finish_reason":"stop"}]})"
                "\n\n"
                R"(data: {"id":"chatcmpl-2","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})"
                "\n\ndata: [DONE]\n\n"),
            ""};
  }
  // The adapter asks for no embeddings; this only completes the interface.
  openai::ChatForwardResult ForwardOpenAIEmbedding(const base::Context&, std::string) override { return {404, ""}; }

  // Holds each request body in the order received, refused ones included, so a test can tell the
  // first attempt from the second.
  std::vector<Json> bodies;

 private:
  class Stream : public openai::ReadCloser {
   public:
    explicit Stream(std::string text) : body_(net::StringBody(std::move(text))) {}
    // Hands out the prepared text through the body reader, which keeps the position between calls
    // and ends when the text is used up.
    base::Result<std::size_t> Read(char* buf, std::size_t n) override { return body_->Read(buf, n); }
    base::Status Close() override { return base::Ok(); }

   private:
    std::unique_ptr<net::BodyReader> body_;
  };
  // Notes the body first and judges it afterwards, so a refused attempt is counted too. The member
  // it objects to, "verbose", is part of what the adapter adds when a request has stop sequences.
  std::optional<std::string> Refusal(const std::string& body) {
    bodies.push_back(Json::parse(body));
    if (!bodies.back().contains("verbose")) return std::nullopt;
    return R"({"error":{"message":"Unrecognized request argument supplied: verbose","type":"invalid_request_error"}})";
  }
};

// Each round should take two calls on the road: the first asks for the stop report and gets 400,
// the second leaves it out and gets 200. The client sees only the second answer.
TEST(AnthropicOverAStrictUpstream, AnUpstreamThatRefusesTheStopReportIsAskedAgainWithoutIt) {
  auto road = std::make_shared<StrictRoad>();
  auto adapter = NewAnthropicAPI(road);
  net::Router router;
  // Mounted without a guard, which SetupRoutes allows; this test is about the road behind the
  // routes and not about who may call them.
  adapter->SetupRoutes(router);
  const int wanted = testkit::FreeLoopbackPort();
  api::Manager server([wanted] { return std::pair<std::string, int>{"127.0.0.1", wanted}; }, router.AsHandler(),
                      nullptr, nullptr);
  server.Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Addr().second) + "/v1/messages";
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    // The road serves both rounds, so its record is emptied to let the count and the index below
    // stand for one round.
    road->bodies.clear();
    net::Client client;
    auto r = client.Post(base::Context(), url, "application/json",
                         Ask("m", stream, {{"stop_sequences", {"STOP"}}}).dump());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200) << r->body;
    // One body would mean that the refusal was passed on or the report never asked for; three
    // would mean a repeated retry.
    ASSERT_EQ(road->bodies.size(), 2u);
    EXPECT_FALSE(road->bodies[1].contains("verbose"));
    EXPECT_FALSE(road->bodies[1].contains("response_fields"));
    // The retry drops the report but must keep the client's stop sequence. A single one reaches
    // the road as a plain string, not as a list of one.
    EXPECT_EQ(road->bodies[1]["stop"], "STOP");
    // Such an upstream cuts the stop sequence from its text and tells none.
    Json end = Json::parse(r->body, nullptr, false);
    // A stream's body is event text and not JSON, so the parse above gives a discarded value
    // instead of throwing. The delta of the next to last event takes its place, and the checks
    // below then serve both rounds.
    if (stream) {
      auto events = ParseEvents(r->body);
      ASSERT_GE(events.size(), 2u);
      end = events[events.size() - 2].data["delta"];
    }
    // Without a report the adapter cannot know that "STOP" ended the answer, so it names none and
    // gives the ordinary end as the reason.
    EXPECT_EQ(end["stop_sequence"], nullptr) << r->body;
    EXPECT_EQ(end["stop_reason"], "end_turn") << r->body;
  }
  (void)server.Stop(base::Context());
}

TEST(AnthropicLimits, ADeclaredLengthOverTheLimitIsRefusedBeforeTheBodyIsSent) {
  // No manager is needed, since these requests are refused on their declared length before any
  // model is looked up.
  Served served(nullptr);
  for (const char* path : {"/v1/anthropic/messages", "/v1/anthropic/v1/messages", "/v1/messages"}) {
    // A raw connection lets the test announce a length one byte over the limit and send no body at
    // all. A server that waited for the body before refusing would leave ReadResponse without an
    // answer.
    net::testraw::Raw raw(served.port());
    raw.Send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Content-Length: {}\r\n\r\n",
                         path, openai::kInlineMediaBodyLimit + 1));
    auto [head, body] = raw.ReadResponse();
    // The 13 characters take in the blank after the status, so exactly 413 is matched.
    EXPECT_EQ(head.substr(0, 13), "HTTP/1.1 413 ") << path << "\n" << head;
    Json err = Json::parse(body, nullptr, false);
    EXPECT_EQ(err["type"], "error") << body;
    EXPECT_EQ(err["error"]["type"], "request_too_large") << body;
  }
}

TEST_F(AnthropicOverFakeEngine, ToolsAreNotOfferedToTheEngineAndToolBlocksAreRefused) {
  // The fake engine calls a tool whenever a request offers one.
  Build({{"reply", "No tools here"}, {"tool_call", {{"name", "get_weather"}, {"arguments", {{"city", "Paris"}}}}}});
  // The engine would answer with a tool call if the tools reached it. Plain text and "end_turn"
  // therefore show that the adapter accepted the members but did not pass them on.
  auto whole = served_->Post(Ask("tiny", false, {{"tools", kTools}, {"tool_choice", {{"type", "auto"}}}}));
  ASSERT_EQ(whole.status, 200) << whole.body;
  Json msg = Json::parse(whole.body);
  EXPECT_EQ(msg["stop_reason"], "end_turn");
  EXPECT_EQ(msg["content"], Json::parse(R"([{"type":"text","text":"No tools here"}])"));

  auto streamed = served_->Post(Ask("tiny", true, {{"tools", kTools}}));
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  auto events = ParseEvents(streamed.body);
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events.back().name, "message_stop");
  EXPECT_EQ(events[events.size() - 2].data["delta"]["stop_reason"], "end_turn");

  // A history that carries a tool round trip cannot be put on the chat road.
  Json history = {
      {{"role", "user"}, {"content", "Weather in Paris?"}},
      {{"role", "assistant"},
       {"content", {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "get_weather"}, {"input", {{"city", "Paris"}}}}}}},
      {{"role", "user"}, {"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "sunny"}}}}}};
  // The conversion fails before any event is written, so a client that asked for a stream still
  // gets status 400 and a JSON body.
  for (bool stream : {false, true}) {
    auto refused = served_->Post(Ask("tiny", stream, {{"tools", kTools}, {"messages", history}}));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.header.Get("Content-Type"), "application/json; charset=utf-8");
    // Compared as text, which also fixes the order of the members. The history is refused at its
    // first tool block, the assistant's "tool_use", so the later "tool_result" is not what the
    // message names.
    EXPECT_EQ(refused.body,
              R"({"type":"error","error":{"type":"invalid_request_error","message":"unsupported content block type \"tool_use\""}})");
  }
}

TEST_F(AnthropicOverFakeEngine, ErrorsComeInTheAnthropicShape) {
  Build({{"reply", "hi"}});
  // Builds 100,000 objects inside one another, the innermost holding 1. The JSON is well formed,
  // so its refusal rests on the depth, which a decoder calling itself for each level could not
  // bear.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(100000, '}');
  // The expected content type tells who answered: errors relayed from the chat road go out as
  // plain "application/json", while those the adapter writes itself carry the charset.
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string type;
    std::string message_start;
    std::string content_type;
  } cases[] = {
      // The dialect's own answer to an unknown model.
      {"unknown model, whole", Ask("nope", false).dump(), 404, "not_found_error", "Model not found: nope",
       "application/json"},
      {"unknown model, streamed", Ask("nope", true).dump(), 404, "not_found_error", "Model not found: nope",
       "application/json"},
      {"no max_tokens, whole", R"({"model":"tiny","messages":[{"role":"user","content":"x"}]})", 400,
       "invalid_request_error", "max_tokens: Field required", "application/json; charset=utf-8"},
      {"no max_tokens, streamed", R"({"model":"tiny","stream":true,"messages":[{"role":"user","content":"x"}]})", 400,
       "invalid_request_error", "max_tokens: Field required", "application/json; charset=utf-8"},
      {"no JSON", "{\"model\":", 400, "invalid_request_error", "Invalid JSON: ", "application/json; charset=utf-8"},
      {"a member of the wrong kind", R"({"model":"tiny","messages":"hi"})", 400, "invalid_request_error",
       "Invalid JSON: ", "application/json; charset=utf-8"},
      {"a content nested 100,000 deep", R"({"model":"tiny","messages":[{"role":"user","content":)" + deep + "}]}", 400,
       "invalid_request_error", "Invalid JSON: ", "application/json; charset=utf-8"},
      {"no messages", R"({"model":"tiny"})", 400, "invalid_request_error", "messages is required",
       "application/json; charset=utf-8"},
      {"system role", R"({"model":"tiny","max_tokens":8,"messages":[{"role":"system","content":"x"}]})", 400,
       "invalid_request_error", "unsupported message role: \"system\"", "application/json; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = served_->Post(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header.Get("Content-Type"), c.content_type);
    auto j = base::ParseJSON(r.body);
    ASSERT_TRUE(j) << r.body;
    // The two members are "type" and "error"; a third would be something the adapter added.
    EXPECT_EQ(j->size(), 2u) << "no request_id is set: " << r.body;
    EXPECT_EQ((*j)["type"], "error");
    EXPECT_EQ((*j)["error"]["type"], c.type);
    // Only the start is compared, because the parser's own words follow "Invalid JSON: ".
    EXPECT_THAT((*j)["error"]["message"].get<std::string>(), ::testing::StartsWith(c.message_start));
  }

  // Other sites' pages, and bodies a page could send without asking first.
  struct Refusal {
    // An empty origin means that no Origin header is sent, as with a client that is not a browser.
    // From the foreign origin even "text/plain" gives 403 and not 415, so the origin is judged
    // before the type.
    const char* origin;
    const char* content_type;
    int status;
    const char* type;
  } refusals[] = {{"http://evil.example", "text/plain", 403, "permission_error"},
                  {"http://evil.example", "application/json", 403, "permission_error"},
                  {"", "text/plain", 415, "invalid_request_error"}};
  const int events = served_->UsageEvents();
  for (const auto& c : refusals) {
    SCOPED_TRACE(std::string(c.origin) + " " + c.content_type);
    net::Header header;
    if (*c.origin != '\0') header.Set("Origin", c.origin);
    // Set in each case, so that Post does not put its JSON default in place of the type under
    // test.
    header.Set("Content-Type", c.content_type);
    auto r = served_->Post(Ask("tiny", false).dump(), header);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto j = base::ParseJSON(r.body);
    ASSERT_TRUE(j) << r.body;
    EXPECT_EQ((*j)["type"], "error");
    EXPECT_EQ((*j)["error"]["type"], c.type);
  }
  EXPECT_EQ(served_->UsageEvents(), events) << "a refused request ran";
}

// The chat bodies the engine logged to path, in order.
std::vector<Json> LoggedChats(const fs::path& path) {
  // Each line of the log is one JSON body. A log file that does not exist yet reads as an empty
  // list, so callers may ask before the engine has written anything.
  std::vector<Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

TEST_F(AnthropicOverFakeEngine, AnImageForAModelThatTakesNoneIsRefusedBeforeTheEngine) {
  // The path is handed to the fake engine through its settings, and the test reads the same file
  // to see which requests got that far.
  const fs::path log = llama_.root() / "requests.log";
  Build({{"request_log", log.string()}});
  const Json image = {{"type", "image"},
                      {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw0KGgo="}}}};
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    Json body = Ask("tiny", stream);
    // Replaces the plain string content with two blocks, text and image, so the request is valid
    // in the dialect and only the model's lack of image input stands against it.
    body["messages"][0]["content"] = {{{"type", "text"}, {"text", "What is this?"}}, image};
    auto r = served_->Post(body);
    EXPECT_EQ(r.status, 400) << r.body;
    Json j = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(j["type"], "error") << r.body;
    EXPECT_EQ(j["error"]["type"], "invalid_request_error") << r.body;
    EXPECT_THAT(j["error"]["message"].dump(), HasSubstr("does not support image input"));
  }
  // Covers both rounds: had either request reached the engine, its body would be in the log.
  EXPECT_TRUE(LoggedChats(log).empty());
}

TEST_F(AnthropicOverFakeEngine, TokenCountsAreCheckedAsEveryDialectChecksThem) {
  const fs::path log = llama_.root() / "requests.log";
  Build({{"request_log", log.string()}});
  ASSERT_EQ(served_->Post(Ask("tiny", false)).status, 200);  // launches the model
  // The context size is known once the model runs, which is why a plain request goes first. The
  // limits in the table are built from it.
  auto rt = llama_.mgr()->GetModelRuntimeInfo("tiny");
  ASSERT_TRUE(rt);
  const std::int64_t context = rt->ContextSize;
  // The table expects 64 tokens to be accepted, so the context has to leave room for more than
  // that.
  ASSERT_GT(context, 64);
  // The edge lies at the context size: that very count is sent on, one more is refused. The huge
  // values are the largest signed and unsigned 64-bit integers and a float above both, which must
  // be refused and not wrap into a small or negative count. A null replaces the 64 that Ask puts
  // in.
  struct Case {
    Json fields;
    Json sent;  // the engine's "max_tokens"; null: refused with 400 naming field
    std::string field;
  } cases[] = {
      {{{"max_tokens", 64}}, 64, ""},
      {{{"max_tokens", 8.0}}, 8, ""},
      {{{"max_tokens", context}}, context, ""},
      // The dialect requires a count: none would generate to the end of the context.
      {{{"max_tokens", nullptr}}, nullptr, "max_tokens: Field required"},
      {{{"max_tokens", 0}}, nullptr, "max_tokens"},
      {{{"max_tokens", context + 1}}, nullptr, "max_tokens"},
      {{{"max_tokens", 100000}}, nullptr, "max_tokens"},
      {{{"max_tokens", Json(std::int64_t{9223372036854775807})}}, nullptr, "max_tokens"},
      {{{"max_tokens", Json(std::uint64_t{18446744073709551615u})}}, nullptr, "max_tokens"},
      {{{"max_tokens", 1e20}}, nullptr, "max_tokens"},
      {{{"max_tokens", -5}}, nullptr, "max_tokens"},
      {{{"max_tokens", 1.5}}, nullptr, "max_tokens"},
      {{{"max_tokens", "8"}}, nullptr, "max_tokens"},
      {{{"n", 1000000}}, nullptr, "n must be 1"},
      {{{"stop_sequences", Json::array({std::string(300, 'x')})}}, nullptr, "stop_sequences"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    // The log keeps growing through the loop, so each case is measured against the count just
    // before it: one more line for an accepted request, none for a refused one.
    const std::size_t before = LoggedChats(log).size();
    auto r = served_->Post(Ask("tiny", false, c.fields));
    auto sent = LoggedChats(log);
    if (c.sent.is_null()) {
      EXPECT_EQ(r.status, 400) << r.body;
      Json j = Json::parse(r.body, nullptr, false);
      EXPECT_EQ(j["type"], "error") << r.body;
      EXPECT_EQ(j["error"]["type"], "invalid_request_error") << r.body;
      EXPECT_THAT(j["error"]["message"].dump(), HasSubstr(c.field)) << r.body;
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    EXPECT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(sent.size(), before + 1);
    // Compared as JSON numbers, so the client's 8.0 has to arrive with the value 8.
    EXPECT_EQ(sent.back()["max_tokens"], c.sent);
    // This key belongs to the chat road and must not reach the engine when the client has set its
    // own count.
    EXPECT_FALSE(sent.back().contains(openai::kDefaultMaxTokensKey));
  }
}

TEST_F(AnthropicOverFakeEngine, AnUndecodableEngineAnswerIsAnAPIError) {
  // The body is valid JSON, but "choices" is an object where a list is expected. The engine's call
  // thus succeeds and the failure arises only when the answer is converted.
  Build({{"whole_chat_body", R"({"id":"x","choices":{"broken":true}})"}});
  auto r = served_->Post(Ask("tiny", false));
  // The client's request was in order, so the status is 500 and not one of the 4xx range.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json; charset=utf-8");
  Json j = Json::parse(r.body);
  EXPECT_EQ(j["error"]["type"], "api_error");
  EXPECT_THAT(j["error"]["message"].get<std::string>(), ::testing::StartsWith("convert upstream response: "));
}

// Runs the official client's script against the adapter over the engine.
void RunAnthropicSuite(Served& served, const std::string& mode) {
  // When the script's set-up is absent the test is skipped, unless the environment demands it, in
  // which case it fails. Both macros leave only this function, so callers make it their last step.
  auto suite = testkit::NodeSuite("anthropic");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  // The catalogue refresh that follows the manager's start may still be on its way.
  ASSERT_TRUE(testkit::Eventually([&] {
    // Asks the served model list until it names "tiny"; a failed request counts as not yet there
    // and is tried again.
    net::Client client;
    auto r = client.Get(base::Context(), served.URL("/v1/models"));
    return r && r->body.find("\"tiny\"") != std::string::npos;
  }));
  // The script gets the base URL, the model's name and the mode, which tells it which of the two
  // engines it is talking to. Its output is attached to the checks below, as it alone says which
  // step went wrong.
  auto run = testkit::RunNode(*suite / "messages.mjs", {served.URL(), "tiny", mode}, {}, 180s);
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

TEST_F(AnthropicOverFakeEngine, TheAnthropicClientSuitePasses) {
  // An answer asked to "Break off" fails after two tokens as llama-server's does.
  const Json breaking = {{"when", "Break off"},
                         {"reply", "one two three four five six"},
                         {"error_after_tokens", 2},
                         {"error", "the fake engine ran out of memory"}};
  // The general reply and tool call serve most requests, while the entry in "replies" applies only
  // to the one that says "Break off". That lets a single engine show both good answers and one
  // that fails midway.
  Build({{"reply", "Hello from the fake engine"},
         {"tool_call", {{"name", "get_weather"}, {"arguments", "{}"}}},
         {"replies", Json::array({breaking})}});
  RunAnthropicSuite(*served_, "fake");
}

TEST(AnthropicOverRealEngine, EngineTheAnthropicClientSuitePasses) {
  const fs::path exe = testkit::RealLlamaServer();
  const fs::path model = testkit::TinyModel();
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  testkit::LlamaChatModel llama;
  auto built = llama.Build(exe, model);
  ASSERT_TRUE(built) << built.error().message();
  // Launches the model ahead of the script, so a launch that fails is reported here with its own
  // message and not as a failed client step.
  auto launched = llama.LaunchSmall();
  ASSERT_TRUE(launched) << launched.error().message();
  Served served(llama.mgr());
  RunAnthropicSuite(served, "real");
}

// llama-server says which stop string ended its answer when asked: a word
// from the middle of a greedy answer, given as a stop sequence, is named, and
// the answer ends before it.
TEST(AnthropicOverRealEngine, EngineTheStopSequenceLlamaServerStoppedOnIsNamed) {
  const fs::path exe = testkit::RealLlamaServer();
  const fs::path model = testkit::TinyModel();
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  testkit::LlamaChatModel llama;
  auto built = llama.Build(exe, model);
  ASSERT_TRUE(built) << built.error().message();
  auto launched = llama.LaunchSmall();
  ASSERT_TRUE(launched) << launched.error().message();
  Served served(llama.mgr());
  // With temperature 0 the model picks its likeliest token each time, so a repeated request should
  // give the same text. The test relies on this when it takes a stop word from the first answer
  // and expects it in the next ones.
  const Json greedy = {{"temperature", 0}, {"max_tokens", 32}};
  Json first = Json::parse(served.Post(Ask("tiny", false, greedy)).body);
  const std::string text = first["content"][0].value("text", "");
  // A run of four ASCII letters past the answer's start: whole characters
  // of the nonsense the tiny model says.
  std::string stop;
  // Starts a third of the way in, so that some text is left before the stop word. For an answer of
  // 30 bytes, i runs from 10 to 26 at most, and the first run of four letters ends the search. An
  // answer shorter than four bytes never enters the loop.
  for (std::size_t i = text.size() / 3; i + 4 <= text.size() && stop.empty(); ++i) {
    // The cast is needed because the text may hold bytes above 127, which can be negative as char,
    // and isalpha is undefined for negative values other than EOF.
    const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    if (std::all_of(text.begin() + i, text.begin() + i + 4, letter)) stop = text.substr(i, 4);
  }
  if (stop.empty()) GTEST_SKIP() << "no ASCII word in the answer: " << text;
  Json with_stop = greedy;
  // The second sequence starts with a control character and is not expected in the text. It is
  // there so that the engine has to name the right one of two.
  with_stop["stop_sequences"] = {stop, "\u0001never"};
  Json whole = Json::parse(served.Post(Ask("tiny", false, with_stop)).body);
  EXPECT_EQ(whole["stop_sequence"], stop) << whole;
  EXPECT_EQ(whole["stop_reason"], "stop_sequence") << whole;
  // The expected text ends at the first place the four letters occur, which may lie before the
  // place they were taken from, since the search began a third of the way in.
  EXPECT_EQ(whole["content"][0].value("text", ""), text.substr(0, text.find(stop))) << whole;
  auto events = ParseEvents(served.Post(Ask("tiny", true, with_stop)).body);
  ASSERT_GE(events.size(), 2u);
  // The streamed request must name the same sequence as the whole one.
  EXPECT_EQ(events[events.size() - 2].data["delta"]["stop_sequence"], stop);
  EXPECT_EQ(events[events.size() - 2].data["delta"]["stop_reason"], "stop_sequence");
  // The counts must still arrive when a stop sequence cuts the answer short.
  EXPECT_GT(events[events.size() - 2].data["usage"]["output_tokens"].get<int>(), 0);
}

}  // namespace
}  // namespace brindell::api::anthropic

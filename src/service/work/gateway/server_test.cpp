#include "service/work/gateway/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <condition_variable>
#include <thread>

#include "base/text/json.h"
#include "service/work/gateway/test_util.h"
#include "testing/common/wait.h"

namespace brindell::service::work::gateway {
namespace {

namespace am = agent::model;
using testutil::Gateway;
using testutil::Whole;

am::Usage Tokens(std::int64_t prompt, std::int64_t completion) {
  return {.prompt_tokens = prompt, .completion_tokens = completion, .total_tokens = prompt + completion};
}

base::Json Body(const net::FullResponse& r) {
  auto j = base::ParseJSON(r.body);
  EXPECT_TRUE(j) << r.body;
  return j ? *j : base::Json();
}

std::string ErrorMessage(const net::FullResponse& r) {
  auto j = Body(r);
  return j.contains("error") ? j["error"].value("message", "") : "";
}

const std::string kMessages = "/v1/gateway/messages";

TEST(GatewayServer, ReplyAndUsageMergeOverModelCalls) {
  struct Case {
    std::int64_t first, second;
    std::int64_t lastPrompt, prompt;
  };
  for (const auto& tc : {Case{100, 0, 100, 100}, Case{100, 150, 150, 250}}) {
    auto model = std::make_shared<testkit::ScriptedModel>();
    std::optional<am::Usage> second;
    if (tc.second > 0) second = Tokens(tc.second, 5);
    model->Then({Whole("", {testkit::Call("c1", "lookup", "{}")}, "", Tokens(tc.first, 5))}).Then({Whole("Done.", {}, "", second)});
    Gateway gw(model);
    auto resp = gw.Post(kMessages, R"({"channel":"telegram","from":"alice","text":"hi","request_id":"r-1"})");
    ASSERT_EQ(resp.status, 200) << resp.body;
    auto j = Body(resp);
    EXPECT_EQ(j["reply"], "Done.");
    EXPECT_EQ(j["session_id"], "telegram:dm:alice");
    EXPECT_EQ(j["request_id"], "r-1");
    EXPECT_EQ(j["usage"]["last_prompt_tokens"], tc.lastPrompt) << tc.second;
    EXPECT_EQ(j["usage"]["prompt_tokens"], tc.prompt) << tc.second;
    EXPECT_EQ(resp.header.Get("Content-Type"), "application/json");
    EXPECT_TRUE(resp.body.ends_with("\n"));
  }
}

TEST(GatewayServer, CommentaryBesideAToolCallIsNotTheReply) {
  auto model = std::make_shared<testkit::ScriptedModel>();
  model->Then({Whole("Let me look that up.", {testkit::Call("c1", "lookup", "{}")})}).Then({Whole("")});
  Gateway gw(model);
  auto resp = gw.Post(kMessages, R"({"from":"bob","text":"hi"})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(Body(resp)["reply"], "I didn't produce a visible reply. Please try again.");
}

TEST(GatewayServer, SessionIDs) {
  struct Case {
    std::string body;
    int status;
    std::string sessionOrError;
  };
  const std::vector<Case> cases{
      {R"({"channel":"telegram","from":"alice","text":"x"})", 200, "telegram:dm:alice"},
      {R"({"channel":"telegram","from":"alice","thread":"g7","text":"x"})", 200, "telegram:thread:g7"},
      {R"({"from":"bob","text":"x"})", 200, "http:dm:bob"},
      {R"({"user_id":"u1","text":"x","session_id":" mine "})", 200, "mine"},
      {R"({"user_id":"u1","text":"x"})", 400, "gateway: missing from for dm session id"},
      {R"({"text":"x"})", 400, "missing user_id or from"},
  };
  auto model = std::make_shared<testkit::ScriptedModel>();
  Gateway gw(model);
  for (const auto& tc : cases) {
    auto resp = gw.Post(kMessages, tc.body);
    EXPECT_EQ(resp.status, tc.status) << tc.body << " " << resp.body;
    if (tc.status == 200) {
      EXPECT_EQ(Body(resp)["session_id"], tc.sessionOrError) << tc.body;
    } else {
      EXPECT_EQ(Body(resp)["error"]["type"], "invalid_request");
      EXPECT_EQ(ErrorMessage(resp), tc.sessionOrError) << tc.body;
    }
  }
}

TEST(GatewayServer, BodyOverTheLimitIsCutJSON) {
  Gateway gw(std::make_shared<testkit::ScriptedModel>());
  const std::string big = R"({"from":"bob","text":")" + std::string(1 << 20, 'a') + R"("})";
  auto resp = gw.Post(kMessages, big);
  EXPECT_EQ(resp.status, 400);
  EXPECT_TRUE(ErrorMessage(resp).starts_with("decode json: ")) << resp.body;
  EXPECT_NE(ErrorMessage(resp).find("unexpected end"), std::string::npos) << resp.body;
  EXPECT_TRUE(ErrorMessage(gw.Post(kMessages, "{nope")).starts_with("decode json: "));
}

TEST(GatewayServer, MentionRuleIgnoresOnlyThreadMessages) {
  auto model = std::make_shared<testkit::ScriptedModel>();
  model->ThenText("Hi there");
  Gateway gw(model, {WithRequireMention({"@bot"})});
  auto ignored = gw.Post(kMessages, R"({"from":"alice","thread":"g1","text":"hello all"})");
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body, "{\"ignored\":true}\n");
  EXPECT_EQ(gw.Post(kMessages, R"({"from":"alice","thread":"g1","text":"hey @bot"})").status, 200);
  auto direct = gw.Post(kMessages, R"({"from":"alice","text":"hello all"})");
  EXPECT_EQ(direct.status, 200);
  EXPECT_FALSE(Body(direct)["reply"].get<std::string>().empty());
  EXPECT_EQ(model->Requests().size(), 2u);
  // Only the body's first value is read: what follows it is not looked at.
  auto trailed = gw.Post(kMessages, R"({"from":"alice","thread":"g1","text":"hello all"} {"not": read)");
  EXPECT_EQ(trailed.status, 200) << trailed.body;
  EXPECT_EQ(trailed.body, "{\"ignored\":true}\n");
}

TEST(GatewayServer, ConstructionRefusals) {
  EXPECT_EQ(New(nullptr).error().message(), "gateway: runner must not be nil");
  auto runner = agent::runner::NewRunner("work", agent::agent::NewLLMAgent({.name = "work"}));
  auto noPatterns = New(runner, {[](options& o) { o.requireMention = true; }});
  ASSERT_FALSE(noPatterns);
  EXPECT_EQ(noPatterns.error().message(), "gateway: require mention enabled without patterns");
  auto s = New(runner, {[](options& o) {
                 o.basePath = "/api/";
                 o.messagesPath = "./in//box/../msgs";
               }});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->MessagesPath(), "/api/in/msgs");
  EXPECT_EQ((*s)->MessagesStreamPath(), "/api/in/msgs:stream");
  EXPECT_EQ((*s)->HealthPath(), "/healthz");
}

TEST(GatewayServer, RoutesMethodsAndTokens) {
  Gateway gw(std::make_shared<testkit::ScriptedModel>());
  auto below = gw.Do("GET", kMessages + "/x");
  EXPECT_EQ(below.status, 405);
  EXPECT_EQ(below.header.Get("Allow"), "POST");
  EXPECT_EQ(below.body, "method not allowed\n");
  for (const char* path : {"/healthz", "/healthz/x"}) {
    auto health = gw.Do("GET", path, "", "");
    EXPECT_EQ(health.status, 200) << path;
    EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  }
  // The work runner can neither cancel nor report status.
  auto status = gw.Do("GET", "/v1/gateway/status?request_id=r1");
  EXPECT_EQ(status.status, 501);
  EXPECT_EQ(ErrorMessage(status), "runner does not support status");
  auto cancel = gw.Post("/v1/gateway/cancel", R"({"request_id":"r1"})");
  EXPECT_EQ(cancel.status, 501);
  EXPECT_EQ(ErrorMessage(cancel), "runner does not support cancel");

  struct Case {
    std::string header;
    std::string message;
  };
  for (const auto& tc : {Case{"", "invalid gateway token"}, Case{"Bearer wrong", "invalid gateway token"},
                         Case{"Bearer gw-secret2", "invalid gateway token"}, Case{"gw-secret", "invalid gateway token"},
                         Case{"Basic gw-secret", "invalid gateway token"}}) {
    net::ClientRequest req{.method = "POST", .url = gw.base + kMessages, .body = R"({"from":"a","text":"x"})"};
    if (!tc.header.empty()) req.header.Set("Authorization", tc.header);
    net::Client client;
    auto got = client.Do(base::Context(), req);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 403) << tc.header;
    EXPECT_EQ(ErrorMessage(*got), tc.message) << tc.header;
  }

  // Without a token configured, every guarded route is refused.
  auto runner = agent::runner::NewRunner("work", agent::agent::NewLLMAgent({.name = "work"}));
  auto open = New(runner);
  ASSERT_TRUE(open);
  net::Server http((*open)->Handler());
  auto ep = http.Listen("127.0.0.1", 0);
  ASSERT_TRUE(ep);
  net::Client client;
  for (const std::string& path : {kMessages, kMessages + ":stream", std::string("/v1/gateway/cancel")}) {
    net::ClientRequest req{.method = "POST", .url = "http://" + ep->String() + path, .body = "{}"};
    req.header.Set("Authorization", "Bearer ");
    auto got = client.Do(base::Context(), req);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 403) << path;
    EXPECT_EQ(got->body,
              "{\"error\":{\"type\":\"unauthorized\",\"message\":\"gateway token is not configured\"}}\n");
  }
  // In-process calls need no token.
  EXPECT_EQ((*open)->CancelRequest(base::Context(), "r1").status, 501);
  auto [ctx, cancel2] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
  (void)http.Stop(ctx);
}

// The statuses of the closed traces under root, sorted.
std::vector<std::string> TraceStatuses(const std::filesystem::path& root) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.path().filename() != "result.json") continue;
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto j = base::ParseJSON(text);
    out.push_back(j ? j->value("status", "") : "?");
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(GatewayServer, TracesOfWholeRunsCloseWithTheirOutcome) {
  testkit::TempDir dir;
  auto recorder = std::make_shared<debugrecorder::Recorder>((dir.path() / "traces").string(), "safe");
  auto model = std::make_shared<testkit::ScriptedModel>();
  model->ThenText("Hi").ThenError("model down");
  Gateway gw(model, {WithDebugRecorder(recorder), WithRequireMention({"@bot"})});
  EXPECT_EQ(gw.server->ProcessMessage(base::Context(), {.From = "alice", .Text = "x"}).status, 200);
  EXPECT_TRUE(gw.server->ProcessMessage(base::Context(), {.From = "a", .Thread = "t", .Text = "x"}).response.Ignored);
  EXPECT_EQ(gw.server->ProcessMessage(base::Context(), {.Text = "x"}).status, 400);
  auto failed = gw.server->ProcessMessage(base::Context(), {.From = "alice", .Text = "x"});
  EXPECT_EQ(failed.status, 500);
  ASSERT_TRUE(failed.response.Error);
  EXPECT_EQ(failed.response.Error->Message, "model down");
  EXPECT_EQ(TraceStatuses(dir.path() / "traces"), (std::vector<std::string>{"error", "error", "ignored", "ok"}));
}

TEST(GatewayLanes, EntriesAndMarksGoAwayOnEveryWayOut) {
  laneLocker lanes;
  EXPECT_THROW(lanes.withLane("s", []() -> int { throw std::runtime_error("abrupt"); }), std::runtime_error);
  EXPECT_EQ(lanes.size(), 0u);
  lanes.withLane("s", [&] { EXPECT_EQ(lanes.size(), 1u); });
  EXPECT_EQ(lanes.size(), 0u);

  cancelTracker marks;
  marks.add("  ");
  EXPECT_FALSE(marks.take(""));
  marks.add(" r1 ");
  EXPECT_TRUE(marks.take("r1 "));
  EXPECT_FALSE(marks.take("r1"));
  EXPECT_FALSE(*marks.addIf("r2", [] { return base::Result<bool>(false); }));
  EXPECT_FALSE(marks.take("r2"));
}

// A model whose answers wait at a gate, counting how many are in flight.
class GateModel : public am::Model {
 public:
  am::Info Info() const override { return {.name = "gate"}; }
  base::Result<am::ResponseStream> GenerateContent(const base::Context& ctx, const am::Request&) override {
    {
      std::unique_lock lock(mu_);
      ++active_;
      peak_ = std::max(peak_, active_);
      cv_.wait(lock, [&] { return open_ || ctx.Done(); });
      --active_;
    }
    return am::ResponseStream::Of({Whole("ok")});
  }
  int active() {
    std::lock_guard lock(mu_);
    return active_;
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0, peak_ = 0;
  bool open_ = false;
};

TEST(GatewayServer, LanesKeepOneSessionsRunsApart) {
  for (const bool sameSession : {true, false}) {
    auto model = std::make_shared<GateModel>();
    Gateway gw(model);
    std::vector<std::jthread> clients;
    std::atomic<int> ok{0};
    for (const char* from : {"alice", "bob"}) {
      const std::string who = sameSession ? "alice" : from;
      clients.emplace_back([&, who] {
        if (gw.Post(kMessages, R"({"from":")" + who + R"(","text":"x"})").status == 200) ++ok;
      });
    }
    if (sameSession) {
      ASSERT_TRUE(testkit::Eventually([&] { return model->active() == 1; }, std::chrono::seconds(20)));
      // The second run waits on its lane, not in the model.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(model->active(), 1);
    } else {
      EXPECT_TRUE(testkit::Eventually([&] { return model->active() == 2; }, std::chrono::seconds(20)));
    }
    model->open();
    clients.clear();
    EXPECT_EQ(ok, 2);
    EXPECT_EQ(model->peak(), sameSession ? 1 : 2);
  }
}

}  // namespace
}  // namespace brindell::service::work::gateway

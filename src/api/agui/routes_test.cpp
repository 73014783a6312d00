// The assistant's AG-UI routes on a local server, over the persistent stores
// in a temporary data folder and an OpenAI-compatible fake of ours that
// classifies (whole answers) and chats (streamed answers).
#include "api/agui/routes.h"

#include "agent/agui/recorder.h"
#include "agent/user/user.h"
#include "api/agui/agents/workflow.h"
#include "api/agui/tools/builtin/stores.h"
#include "api/server_manager.h"
#include "base/text/json.h"
#include "net/client/client.h"
#include "net/client/sse.h"
#include "net/http/middleware.h"
#include "net/server.h"
#include "testing/common/port.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/http/fake_server.h"
#include "testing/node.h"
#include "testing/http/recorder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace brindell::api::agui {
namespace {

using base::Json;
using namespace std::chrono_literals;

// A chat model server: a whole answer is the classification it is told to
// give; a streamed one says "You said: <text>", or stalls on "stall" (and on
// the first "stall once") until the caller goes, and ends at the token limit
// ("length") when the text asks to be cut. Every streamed answer carries the
// same id.
class FakeModelServer {
 public:
  FakeModelServer() {
    fake_.Handle("POST", "/v1/chat/completions", [this](net::ResponseWriter& w, net::Request& r) {
      Json body = Json::parse(r.ReadBody().value_or("{}"), nullptr, false);
      if (!body.value("stream", false)) {
        // Counts whole-answer requests only. The tests read it to tell a turn routed by its task
        // from one the model had to classify.
        ++classified;
        // Classify runs on the test's thread while this handler runs for the server, so the answer
        // is read under the lock.
        std::lock_guard lock(mu_);
        net::WriteJSON(w, 200,
                       {{"id", "c1"},
                        {"object", "chat.completion"},
                        {"choices", {{{"index", 0},
                                      {"message", {{"role", "assistant"}, {"content", classification_}}},
                                      {"finish_reason", "stop"}}}}});
        return;
      }
      // Only the last message is answered; earlier turns sent along with it do not change the
      // reply.
      const std::string said = body["messages"].back().value("content", "");
      w.Headers().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      // Writes one server-sent event and flushes it, so the text leaves at once even when the
      // handler then stalls.
      auto chunk = [&](const std::string& text) {
        Json c = {{"id", "c2"},
                  {"object", "chat.completion.chunk"},
                  {"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}};
        (void)w.Write("data: " + c.dump() + "\n\n");
        (void)w.Flush();
      };
      // exchange returns the old value: the first "stall once" gets false and stalls, the second
      // gets true and is answered. The text is compared first, so other messages leave the flag
      // alone.
      if (said == "stall" || (said == "stall once" && !stalled_once.exchange(true))) {
        // Some text goes out before the stall, so a run stopped here can already have begun its
        // answer.
        chunk("thinking");
        // The wait ends when the request's context does, or after a minute at the latest. The
        // stream then stops with no finish reason and no [DONE].
        r.ctx.WaitFor(60s);
        return;
      }
      chunk("You said: " + said);
      // The closing chunk has an empty delta and carries just the reason. "cut me short" contains
      // "cut" and ends with "length"; "hello" ends with "stop".
      Json end = {{"id", "c2"},
                  {"object", "chat.completion.chunk"},
                  {"choices", {{{"index", 0},
                                {"delta", Json::object()},
                                {"finish_reason", said.find("cut") != std::string::npos ? "length" : "stop"}}}}};
      (void)w.Write("data: " + end.dump() + "\n\ndata: [DONE]\n\n");
    });
  }

  void Classify(std::string answer) {
    std::lock_guard lock(mu_);
    classification_ = std::move(answer);
  }
  std::string BaseURL() const { return fake_.URL("/v1"); }

  // Both are atomic because the handler changes them while the test's thread may read them.
  // Nothing resets them, so the tests check running totals.
  std::atomic<int> classified{0};
  std::atomic<bool> stalled_once{false};

 private:
  testkit::FakeServer fake_;
  std::mutex mu_;  // guards classification_
  std::string classification_ = R"({"intent": "chat"})";
};

// The routes mounted on an engine served on loopback.
class AGUIRoutesTest : public ::testing::Test {
 protected:
  // The one model in the list points at the fake server. The list belongs to the fixture, so it
  // outlasts a restart of the routes.
  void SetUp() override {
    models_ = std::make_shared<agent::models::AgentModelList>();
    ASSERT_TRUE(models_->AddOrReplaceBrindellModel({.Name = "tiny", .Provider = "brindell", .BaseURL = fake_.BaseURL()}));
  }
  // Serving stops before the stores close, because requests still in progress may use them.
  // stores_ is null when the test never served.
  void TearDown() override {
    StopServing();
    if (stores_) (void)stores_->Close();
  }

  // Opens the stores in the data folder unless they are open.
  void Serve(RouteOptions options = {}) {
    // Stores that are still open are used again. A test that wants a true restart from disk must
    // close and reset them first.
    if (!stores_) {
      auto opened = tools::builtin::PersistentStores::Open(base::Context(), data_.path().string());
      // A failed ASSERT leaves only this method, not the test, so callers wrap Serve in
      // ASSERT_NO_FATAL_FAILURE.
      ASSERT_TRUE(opened) << opened.error().message();
      stores_ = *opened;
    }
    // A new router for each call, so the three paths are never mounted twice on the same one.
    engine_ = std::make_unique<net::Router>();
    auto st = SetupRoutes(*engine_, nullptr, models_, stores_, std::move(options));
    ASSERT_TRUE(st) << st.error().message();
    http_ = std::make_unique<net::Server>(engine_->AsHandler());
    // Port 0 lets the system choose a free port; the real one is read back from the endpoint.
    auto ep = http_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(ep) << ep.error().message();
    base_ = "http://" + ep->String();
  }
  void StopServing() {
    // A test may stop the server itself before TearDown does so again; the second call finds http_
    // null and returns.
    if (!http_) return;
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
    (void)http_->Stop(ctx);
    http_.reset();
  }

  // Returns once the whole answer has arrived, so a run's events are all there together. A failed
  // request is recorded as a test failure and gives an empty response, since ASSERT cannot be used
  // in a method that returns a value.
  net::FullResponse Post(const std::string& path, const Json& body) {
    net::ClientRequest req{.method = "POST", .url = base_ + path, .body = body.dump()};
    req.header.Set("Content-Type", "application/json");
    auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::kWaitLimit);
    auto resp = client_.Do(ctx, req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : net::FullResponse{};
  }

  // A POST as a browser page or another program may send it.
  net::FullResponse PostRaw(const std::string& path, const std::string& body, const std::string& content_type,
                            const std::string& origin = "") {
    net::ClientRequest req{.method = "POST", .url = base_ + path, .body = body};
    req.header.Set("Content-Type", content_type);
    // An empty origin sends no Origin header at all, as a program that is no browser would.
    if (!origin.empty()) req.header.Set("Origin", origin);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::kWaitLimit);
    auto resp = client_.Do(ctx, req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : net::FullResponse{};
  }

  // Ids are derived from the thread: "t-stall" gives the run "t-stall-run" and the message
  // "t-stall-m". Tests that cancel must name that same run id. The forwarded userId is a false
  // claim that the routes must ignore.
  static Json RunInput(const std::string& thread, const std::string& text, const std::string& task = "",
                       const std::string& message_id = "") {
    return {{"threadId", thread},
            {"runId", thread + "-run"},
            {"state", {{"model", "tiny"}, {"task_type", task}}},
            {"messages",
             {{{"id", message_id.empty() ? thread + "-m" : message_id}, {"role", "user"}, {"content", text}}}},
            {"tools", Json::array()},
            {"context", Json::array()},
            {"forwardedProps", {{"userId", "someone-else"}}}};
  }

  // The local user's session of thread, or null.
  std::shared_ptr<agent::session::Session> Stored(const std::string& thread) const {
    // The session key is made of the application name, the local user's id and the thread. A
    // lookup that fails gives null, just like a missing session.
    auto me = agent::user::GetCurrent();
    auto sessions = stores_->Sessions();
    if (!me || !sessions) return nullptr;
    auto got = (*sessions)->GetSession(base::Context(), {"Brindell", me->ID, thread});
    return got ? *got : nullptr;
  }
  // Reads the AG-UI events recorded for the thread from the store, not those the client received.
  std::vector<agent::agui::Event> StoredTrack(const std::string& thread) const {
    auto me = agent::user::GetCurrent();
    auto sessions = stores_->Sessions();
    if (!me || !sessions) return {};
    return agent::agui::ReadTrack(base::Context(), sessions->get(), {"Brindell", me->ID, thread});
  }

  // The AG-UI events an answer streamed.
  static std::vector<Json> Events(const net::FullResponse& resp) {
    std::vector<Json> out;
    auto reader = net::StringBody(resp.body);
    net::SseReader sse(*reader);
    // The loop ends on a read error (ev is false) and at the end of the stream (ev holds nothing).
    // Events whose data is not JSON are skipped.
    while (auto ev = sse.Next()) {
      if (!*ev) break;
      if (auto doc = base::ParseJSON((*ev)->data)) out.push_back(*doc);
    }
    return out;
  }

  // Blocks until the run is over, so a run that stalls has to be started on another thread. An
  // empty task leaves the routing to the model.
  std::vector<Json> Run(const std::string& thread, const std::string& text, const std::string& task = "") {
    auto resp = Post("/agui", RunInput(thread, text, task));
    EXPECT_EQ(resp.status, 200) << resp.body;
    return Events(resp);
  }

  // The server may join several deltas into one event, so the tests compare the joined text and
  // not the number of pieces.
  static std::string Text(const std::vector<Json>& events) {
    std::string text;
    for (const auto& e : events) {
      if (e.value("type", "") == "TEXT_MESSAGE_CONTENT") text += e.value("delta", "");
    }
    return text;
  }
  static std::string Dump(const std::vector<Json>& events) {
    std::string out;
    for (const auto& e : events) out += e.dump() + "\n";
    return out;
  }

  // Members are destroyed in reverse order, so the server goes before the router, and the stores
  // before their data folder.
  FakeModelServer fake_;
  testkit::TempDir data_;
  std::shared_ptr<agent::models::AgentModelList> models_;
  std::shared_ptr<tools::builtin::PersistentStores> stores_;
  std::unique_ptr<net::Router> engine_;
  std::unique_ptr<net::Server> http_;
  net::Client client_;
  std::string base_;
};

// The count of classifications shows how each turn was routed: it grows only when the task is
// empty.
TEST_F(AGUIRoutesTest, RunsAreRoutedByTaskOrByTheModelAndReplayAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(Serve());

  auto chat = Run("t-chat", "hello");
  ASSERT_FALSE(chat.empty());
  EXPECT_EQ(chat.back()["type"], "RUN_FINISHED") << Dump(chat);
  EXPECT_EQ(Text(chat), "You said: hello");
  EXPECT_EQ(fake_.classified.load(), 1) << "an empty task is classified by the model";
  // Filed under the local user, whoever the request says it is.
  auto me = agent::user::GetCurrent();
  ASSERT_TRUE(me) << me.error().message();
  auto sessions = stores_->Sessions();
  ASSERT_TRUE(sessions);
  auto mine = (*sessions)->GetSession(base::Context(), {"Brindell", me->ID, "t-chat"});
  EXPECT_TRUE(mine && *mine) << "the turn is not filed under the local user";
  auto theirs = (*sessions)->GetSession(base::Context(), {"Brindell", "someone-else", "t-chat"});
  EXPECT_FALSE(theirs && *theirs);

  // A translation turn reaches the translation agent, which refuses a
  // model that is no translation model; so does a turn the model classifies.
  for (auto [task, answer] : {std::pair{"translate", ""}, std::pair{"", R"({"intent": "translation"})"}}) {
    // With the task "translate" the classifier is not asked, so its answer can be empty. Only the
    // second round, with no task, relies on it.
    fake_.Classify(answer);
    auto events = Run(std::string("t-translate-") + task, "bonjour", task);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "RUN_ERROR") << Dump(events);
    EXPECT_NE(events.back().value("message", "").find("dedicated MT model"), std::string::npos) << Dump(events);
  }
  // One for the greeting and one for the translation without a task; the turn with the task
  // "translate" added none.
  EXPECT_EQ(fake_.classified.load(), 2);

  // An image turn runs the image agent's own graph: its instruction streams.
  auto image = Run("t-image", "a cat in the rain", " Image ");
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(image.back()["type"], "RUN_FINISHED") << Dump(image);
  EXPECT_FALSE(Text(image).empty());
  EXPECT_NE(Dump(image).find(R"("stepName":"imgtool")"), std::string::npos) << Dump(image);
  // Still 2: " Image " was recognised in spite of its spaces and capital letter, so the model was
  // not asked.
  EXPECT_EQ(fake_.classified.load(), 2);

  // Only POST is routed.
  for (const char* path : {"/agui", "/cancel", "/history"}) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::kWaitLimit);
    auto got = client_.Get(ctx, base_ + path);
    ASSERT_TRUE(got);
    // 405 and not 404: the path is known, but not with this method.
    EXPECT_EQ(got->status, 405) << path;
  }

  // After a restart the thread's messages come back from the data folder,
  // also once the thread's model is gone, and for a request naming none.
  StopServing();
  // The same folder is opened again below, so the old stores must be closed first. Resetting the
  // pointer makes Serve open them anew.
  ASSERT_TRUE(stores_->Close());
  stores_.reset();
  models_->DeleteBrindellModelByName("tiny");
  ASSERT_NO_FATAL_FAILURE(Serve());
  // The null entry stands for a request without a state; the key is then left out, not sent as
  // null.
  for (const Json& state : {Json{{"model", "tiny"}}, Json(nullptr)}) {
    SCOPED_TRACE(state.dump());
    Json ask = {{"threadId", "t-chat"}, {"runId", "h1"}};
    if (!state.is_null()) ask["state"] = state;
    auto answer = Post("/history", ask);
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto history = Events(answer);
    std::string snapshot;
    for (const auto& e : history) {
      if (e.value("type", "") == "MESSAGES_SNAPSHOT") snapshot = e["messages"].dump();
    }
    EXPECT_NE(snapshot.find("You said: hello"), std::string::npos) << Dump(history);
  }
}

// The mark of an answer the token limit ended reaches the page with the
// run, after that answer's text and naming its message; a whole answer gets none.
TEST_F(AGUIRoutesTest, AnAnswerCutByTheTokenLimitIsMarkedInItsRun) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  // Collects the value of each finish_reason event, so both the number of marks and their content
  // can be checked.
  auto marks = [](const std::vector<Json>& events) {
    std::vector<Json> out;
    for (const auto& e : events) {
      if (e.value("type", "") == "CUSTOM" && e.value("name", "") == "finish_reason") out.push_back(e["value"]);
    }
    return out;
  };
  auto cut = Run("t-cut", "cut me short", "chat");
  ASSERT_FALSE(cut.empty());
  EXPECT_EQ(cut.back()["type"], "RUN_FINISHED") << Dump(cut);
  EXPECT_EQ(Text(cut), "You said: cut me short");
  std::string streamed;
  // Both positions start at 0, so if no mark is found the check that it comes after the end of the
  // text fails.
  std::size_t ended = 0, marked = 0;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    const std::string type = cut[i].value("type", "");
    if (type == "TEXT_MESSAGE_START") streamed = cut[i].value("messageId", "");
    if (type == "TEXT_MESSAGE_END") ended = i;
    if (type == "CUSTOM" && cut[i].value("name", "") == "finish_reason") marked = i;
  }
  // A fatal check, because the next line reads the first mark.
  ASSERT_EQ(marks(cut).size(), 1u) << Dump(cut);
  EXPECT_EQ(marks(cut)[0], (Json{{"messageId", streamed}, {"finishReason", "length"}})) << Dump(cut);
  EXPECT_GT(marked, ended) << Dump(cut);

  auto whole = Run("t-whole", "hello", "chat");
  EXPECT_EQ(whole.back()["type"], "RUN_FINISHED") << Dump(whole);
  EXPECT_TRUE(marks(whole).empty()) << Dump(whole);

  // A thread read back from its history keeps the mark on the answer's message.
  auto answers = [&](const std::string& thread) {
    // The request carries no state, so the history is read without naming a model.
    auto answer = Post("/history", {{"threadId", thread}, {"runId", "h-" + thread}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    Json out = Json::array();
    for (const auto& e : Events(answer)) {
      if (e.value("type", "") != "MESSAGES_SNAPSHOT") continue;
      for (const auto& m : e["messages"]) {
        if (m.value("role", "") == "assistant") out.push_back(m);
      }
    }
    return out;
  };
  Json kept = answers("t-cut");
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  // The stored answer has the id that was streamed, so a page can match the two after a reload.
  EXPECT_EQ(kept[0].value("id", ""), streamed);
  EXPECT_EQ(kept[0].value("finishReason", ""), "length") << kept.dump();
  Json plain = answers("t-whole");
  ASSERT_EQ(plain.size(), 1u) << plain.dump();
  // An answer that ended normally has no such key at all, not an empty value.
  EXPECT_FALSE(plain[0].contains("finishReason")) << plain.dump();
}

// The fake model server answers every streamed chat under one id, as some
// proxies and servers do. A thread asked three questions, the second stopped
// and then asked again (the panel's Regenerate: the same message id), keeps
// three answers, each under its question, after a reload.
TEST_F(AGUIRoutesTest, AnswersUnderARepeatedUpstreamIDStayApartAfterAReload) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  const std::string thread = "t-one-id";
  std::vector<std::string> streamed_ids;
  // streamed_ids has no lock: the calls never overlap, since the one on another thread is waited
  // for before the next begins.
  auto ask = [&](const std::string& text, const std::string& message_id) {
    auto resp = Post("/agui", RunInput(thread, text, "chat", message_id));
    EXPECT_EQ(resp.status, 200) << resp.body;
    for (const auto& e : Events(resp)) {
      if (e.value("type", "") == "TEXT_MESSAGE_START") streamed_ids.push_back(e.value("messageId", ""));
    }
  };
  ask("hello", "u1");
  // This question stalls and keeps its caller waiting, so it runs on its own thread while the test
  // cancels it.
  auto stopped = std::async(std::launch::async, [&] { ask("stall once", "u2"); });
  // The cancel is repeated because the run may not have started yet; until it has, the reply does
  // not report it as canceled.
  EXPECT_TRUE(testkit::Eventually([&] {
    auto reply = Post("/cancel", {{"threadId", thread}, {"runId", thread + "-run"}});
    return Json::parse(reply.body, nullptr, false).value("canceled", false);
  }));
  // Waits for the stopped run's stream to end before the same message id is sent again.
  stopped.get();
  ask("stall once", "u2");
  ask("bye", "u3");
  // The stopped run streamed its answer's start, unless the cancel came first
  // on a busy machine.
  ASSERT_GE(streamed_ids.size(), 3u);
  ASSERT_LE(streamed_ids.size(), 4u);

  StopServing();
  ASSERT_TRUE(stores_->Close());
  stores_.reset();
  ASSERT_NO_FATAL_FAILURE(Serve());
  auto answer = Post("/history", {{"threadId", thread}, {"runId", "h1"}, {"state", {{"model", "tiny"}}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  Json snapshot = Json::array();
  for (const auto& e : Events(answer)) {
    if (e.value("type", "") == "MESSAGES_SNAPSHOT") snapshot = e["messages"];
  }
  // Role and text are joined in order, so one comparison checks the content, the sequence and that
  // nothing is there twice.
  std::vector<std::string> said;
  std::set<std::string> answer_ids;
  for (const auto& m : snapshot) {
    said.push_back(m.value("role", "") + ": " + m.value("content", ""));
    // User messages carry ids the client chose, such as "u1", so only the answers' ids are
    // checked.
    if (m.value("role", "") != "assistant") continue;
    const std::string id = m.value("id", "");
    answer_ids.insert(id);
    EXPECT_NE(id, "c2") << "a stored message carries the upstream's id";
    EXPECT_EQ(id.size(), 36u) << id;  // "msg_" and 32 hex digits: 128 random bits
  }
  // "stall once" was sent twice under the id "u2" but appears once, and the stopped answer's
  // "thinking" is gone.
  EXPECT_EQ(said, (std::vector<std::string>{"user: hello", "assistant: You said: hello", "user: stall once",
                                            "assistant: You said: stall once", "user: bye", "assistant: You said: bye"}))
      << snapshot.dump();
  EXPECT_EQ(answer_ids.size(), 3u) << snapshot.dump();
  // Each streamed answer, the stopped one too, had an id of its own.
  EXPECT_EQ(std::set<std::string>(streamed_ids.begin(), streamed_ids.end()).size(), streamed_ids.size());
}

TEST_F(AGUIRoutesTest, TheImageAgentsArtifactReachesThePanelAndIsStoredInTheTrack) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  auto image = Run("t-image", "a cat in the rain", "Image");
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(image.back()["type"], "RUN_FINISHED") << Dump(image);
  // Points into image, which must not change while the pointer is in use.
  const Json* announced = nullptr;
  for (const auto& e : image) {
    if (e.value("type", "") == "CUSTOM" && e.value("name", "") == "artifact-start") announced = &e;
  }
  ASSERT_TRUE(announced) << Dump(image);
  EXPECT_EQ((*announced)["value"]["type"], "image");
  EXPECT_EQ((*announced)["value"]["meta"]["name"], "AI Image");
  EXPECT_EQ((*announced)["value"]["meta"]["type"], "png");

  // The stream showed that the event reached the client; this looks for it in the recorded track
  // as well.
  bool stored = false;
  for (const auto& ev : StoredTrack("t-image")) {
    stored = stored || (ev.type == "CUSTOM" && ev.Text("name") == "artifact-start");
  }
  EXPECT_TRUE(stored);
}

TEST_F(AGUIRoutesTest, OtherSitesPagesReachNoRouteAndAnOversizedRunStoresNothing) {
  ASSERT_NO_FATAL_FAILURE(Serve({.cross_site = net::CrossSiteRouteGuard({.allowed_origins = {"brindell://app"}})}));
  // Both bodies are well formed, so the refusals below can only come from the headers.
  const std::string run = RunInput("t-cross", "hello").dump();
  const std::string control = Json{{"threadId", "t-cross"}, {"runId", "t-cross-run"}}.dump();
  // A foreign origin gives 403 and a type other than JSON gives 415. The first row breaks both
  // rules and expects 403, so the origin decides first.
  struct Case {
    const char* name;
    std::string content_type, origin;
    int status;
  };
  const Case refused[] = {
      {"a foreign page's simple POST", "text/plain", "https://evil.example", 403},
      {"a foreign page's JSON", "application/json", "https://evil.example", 403},
      {"text/plain without an origin", "text/plain;charset=UTF-8", "", 415},
      {"a form", "application/x-www-form-urlencoded", "", 415},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/agui", "/cancel", "/history"}) {
      auto got = PostRaw(path, std::string(path) == "/agui" ? run : control, c.content_type, c.origin);
      EXPECT_EQ(got.status, c.status) << path << " " << got.body;
    }
  }
  EXPECT_FALSE(Stored("t-cross")) << "a refused run stores nothing";
  // No refused request got as far as the model.
  EXPECT_EQ(fake_.classified.load(), 0);

  // A run over the run limit: refused before anything of it is kept.
  // The client waits for "100 Continue", so the refusal needs no upload.
  net::ClientRequest big{.method = "POST",
                         .url = base_ + "/agui",
                         .body = RunInput("t-big", std::string(agents::kRunBodyLimit, 'x')).dump()};
  // The message text alone is 33,554,432 bytes, exactly kRunBodyLimit, so the JSON around it takes
  // the body over the limit.
  big.header.Set("Content-Type", "application/json");
  big.header.Set("Expect", "100-continue");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::kWaitLimit);
  auto too_big = client_.Do(ctx, big);
  // The refusal must arrive as a normal response with a status, not as a broken connection.
  ASSERT_TRUE(too_big) << too_big.error().message();
  EXPECT_EQ(too_big->status, 413) << too_big->body;
  EXPECT_FALSE(Stored("t-big"));
  EXPECT_TRUE(StoredTrack("t-big").empty());

  // The panel, local pages and programs pass.
  for (const char* origin : {"brindell://app", "http://127.0.0.1:5173", ""}) {
    // This is the same body that was refused above, so only the origin and the content type make
    // the difference.
    auto got = PostRaw("/agui", run, "application/json", origin);
    EXPECT_EQ(got.status, 200) << origin << " " << got.body;
  }
  EXPECT_TRUE(Stored("t-cross"));
}

TEST_F(AGUIRoutesTest, ThePublicClientChatsThroughTheRunRoute) {
  auto suite = testkit::NodeSuite("agui");
  if (!suite) {
    // A missing Node suite skips the test, unless the environment requires the suite; then it
    // fails.
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  ASSERT_NO_FATAL_FAILURE(Serve());
  // The script gets the address, the model, the question and the answer to expect.
  auto run = testkit::RunNode(*suite / "chat.mjs", {base_, "tiny", "hello", "You said: hello"}, {});
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

TEST_F(AGUIRoutesTest, CancelStopsARunningRun) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  // The model stalls on this text, so the run stays open until it is canceled and needs a thread
  // of its own.
  auto run = std::async(std::launch::async, [&] { return Run("t-stall", "stall", "chat"); });
  bool canceled = false;
  EXPECT_TRUE(testkit::Eventually([&] {
    auto reply = Post("/cancel", {{"threadId", "t-stall"}, {"runId", "t-stall-run"}});
    canceled = Json::parse(reply.body, nullptr, false).value("canceled", false);
    return canceled;
  }));
  // The cancel ends the stream with an error event, so the waiting thread returns with the events
  // sent until then.
  auto events = run.get();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "RUN_ERROR") << Dump(events);
  EXPECT_EQ(events.back().value("code", ""), "canceled");
}

TEST_F(AGUIRoutesTest, WithoutStoresNothingIsMounted) {
  // A router of the test's own, so that its routes can be inspected after the failed call.
  net::Router engine;
  auto st = SetupRoutes(engine, nullptr, models_, nullptr);
  ASSERT_FALSE(st);
  for (std::string_view path : {kRunPath, kCancelPath, kHistoryPath}) EXPECT_FALSE(engine.HasRoute("POST", path));
}

TEST_F(AGUIRoutesTest, WithLANAccessOnOnlyLoopbackPeersReachTheRoutes) {
  const int port = testkit::FreeLoopbackPort();
  api::Manager server([port] { return std::pair<std::string, int>{"0.0.0.0", port}; },
                      [](net::ResponseWriter& w, net::Request&) { net::WriteText(w, 200, "ok"); }, nullptr, nullptr);
  server.Start();
  ASSERT_FALSE(server.LoopbackOnly());
  ASSERT_NO_FATAL_FAILURE(Serve({.loopback_only = [&server] { return server.LoopbackOnly(); },
                                 .local_only = api::LocalManagementMiddleware(server)}));
  // Hands the request straight to the router, without a socket, so that the peer's address can be
  // chosen freely.
  auto call = [&](const char* path, const char* peer) {
    testkit::ResponseRecorder w;
    net::Request r = testkit::NewRequest("POST", path, R"({"threadId":"t","runId":"r"})");
    r.header.Set("Content-Type", "application/json");
    r.remote_ip = peer;
    r.remote_addr = std::string(peer) + ":40000";
    engine_->ServeHTTP(w, r);
    return w.StatusCode();
  };
  for (const char* path : {"/agui", "/cancel", "/history"}) {
    for (const char* peer : {"192.168.1.20", "::ffff:10.0.0.7"}) EXPECT_EQ(call(path, peer), 403) << path << peer;
  }
  // "/cancel" shows that a local peer gets through without starting a run; it answers 200 even
  // though no such run exists.
  EXPECT_EQ(call("/cancel", "127.0.0.1"), 200);
  ASSERT_TRUE(server.Stop(base::Context()));
}

}  // namespace
}  // namespace brindell::api::agui

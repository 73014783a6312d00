#include "agent/agui/server.h"

#include "agent/agent/llm_agent.h"
#include "agent/agui/recorder.h"
#include "agent/session/sqlite/sqlite.h"
#include "agent/tool/function_tool.h"
#include "db/db.h"
#include "net/client/client.h"
#include "net/client/sse.h"
#include "net/server.h"
#include "testing/agent/scripted_model.h"
#include "testing/common/wait.h"
#include "testing/node.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <unistd.h>

namespace brindell::agent::agui {
namespace {

namespace am = brindell::agent::model;
using base::Json;
using namespace std::chrono_literals;

// One streamed fragment: the text travels in the delta, and the fixed id "stall-1" is also Final's
// default, so fragments and their closing response belong to one message. A test that needs
// another id has to set it on the pieces and on the final response alike.
am::Response Piece(const std::string& text) {
  am::Response r{.id = "stall-1", .object = std::string(am::kObjectChatCompletionChunk), .is_partial = true};
  r.choices.push_back({.delta = am::Message::Assistant(text)});
  return r;
}

// The closing response of an answer. It carries the whole text in message, not the last fragment
// in delta, so after pieces "first" and " second" it repeats "first second". Give each answer its
// own id where a thread holds several answers.
am::Response Final(const std::string& text, const std::string& id = "stall-1") {
  am::Response r{.id = id, .object = std::string(am::kObjectChatCompletion), .done = true};
  r.choices.push_back({.message = am::Message::Assistant(text)});
  return r;
}

// Answers "You said: <text>" in pieces; for the text "stall" it sends
// "first" and then waits, until Release() (then " second" and the end) or
// until its run is stopped; for "hush" it waits before it says anything.
class StallModel : public am::Model {
 public:
  am::Info Info() const override { return {.name = "stall"}; }
  // The newest message picks the behaviour, and the answer is produced inside the stream's own
  // function. The counter goes up here, before that function starts, and down as its last step, so
  // Running() covers the whole life of the producer.
  base::Result<am::ResponseStream> GenerateContent(const base::Context& ctx, const am::Request& req) override {
    std::string text = req.messages.empty() ? "" : req.messages.back().content;
    ++*running_;
    // The flags are captured as shared pointers and not through this, so a producer that is still
    // winding down does not depend on the model object being alive.
    return am::ResponseStream::Start(
        ctx, 1, [text, running = running_, released = released_](const base::Context& ctx, am::ResponseStream::Sender& out) {
          // Both waits poll every 5 ms and end on release or on a finished context. The released
          // flag is tested again afterwards, so that a run that was stopped sends no late answer.
          if (text == "hush") {
            while (!released->load() && !ctx.Done()) (void)base::SleepFor(ctx, 5ms);
            // No piece comes before this response, so a "hush" run has nothing from the model to
            // stream until it is released.
            if (released->load()) (void)out.Send(ctx, Final("at last"));
          } else if (text != "stall") {
            (void)(out.Send(ctx, Piece("You said: ")) && out.Send(ctx, Piece(text)) &&
                   out.Send(ctx, Final("You said: " + text)));
          } else if (out.Send(ctx, Piece("first"))) {
            while (!released->load() && !ctx.Done()) (void)base::SleepFor(ctx, 5ms);
            // The sends are chained with &&, so the first one that fails skips the rest and the
            // producer goes straight to its countdown.
            if (released->load()) (void)(out.Send(ctx, Piece(" second")) && out.Send(ctx, Final("first second")));
          }
          --*running;
        });
  }
  // Release is one way: the flag is not reset, so a later "stall" or "hush" request to the same
  // model runs through without waiting.
  void Release() { *released_ = true; }
  int Running() const { return running_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

struct AddArgs {
  std::int64_t a = 0;
  std::int64_t b = 0;
};
// Ties the JSON argument names to the members: {"a":1,"b":2} fills a with 1 and b with 2, and the
// add tool then answers 3.
template <class V>
void Fields(V& v, AddArgs& x) {
  v("a", x.a);
  v("b", x.b);
}

std::shared_ptr<tool::Tool> AddTool() {
  return tool::NewFunctionTool<AddArgs>("add", "Adds.", [](const base::Context&, const AddArgs& x) -> base::Result<Json> {
    return Json(x.a + x.b);
  });
}

// The user message's id is derived from the run, so run "r1" asks under "r1-user" and two runs
// with different ids ask different questions. Tests of a repeated question overwrite that id.
std::string RunBody(const std::string& thread, const std::string& run, const std::string& text, Json extra = {}) {
  Json body = {{"threadId", thread},
               {"runId", run},
               {"state", Json::object()},
               {"messages", {{{"id", run + "-user"}, {"role", "user"}, {"content", text}}}},
               {"tools", Json::array()},
               {"context", Json::array()}};
  // The default extra is JSON null, not an object, and is skipped. Otherwise its top-level keys
  // replace those above whole: {"state":{"model":"m"}} takes the place of the empty state.
  if (extra.is_object()) body.update(extra);
  return body.dump();
}

// Serves cancel and history alike, but the run id means different things: for cancel it names the
// run to stop, for history it is the id the snapshot's own RUN_STARTED and RUN_FINISHED carry.
std::string Body(const std::string& thread, const std::string& run) {
  return Json{{"threadId", thread}, {"runId", run}}.dump();
}

std::vector<std::string> Types(const std::vector<Json>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.value("type", ""));
  return out;
}

// An event stream read as it arrives.
class EventReader {
 public:
  // The SSE reader is built on the response's body, so resp_ has to be declared before sse_:
  // members are initialised in declaration order and destroyed in reverse.
  EventReader(std::unique_ptr<net::ClientResponse> resp) : resp_(std::move(resp)), sse_(resp_->Body()) {}
  int status() const { return resp_->status; }
  // The next event, or none at the end of the stream.
  std::optional<Json> Next() {
    auto ev = sse_.Next();
    // A failed read and a clean end of the stream look the same to the caller. Data that is not
    // JSON fails the test and also yields none, which ends the loops in Until and Rest.
    if (!ev || !*ev) return std::nullopt;
    auto doc = base::ParseJSON((*ev)->data);
    EXPECT_TRUE(doc) << (*ev)->data;
    return doc ? std::optional<Json>(*doc) : std::nullopt;
  }
  // Events up to and including the first of this type.
  std::vector<Json> Until(std::string_view type) {
    // Reading stops right after the wanted event, so what follows is left for the next call. If
    // the stream ends first, the test is marked failed and the events so far are returned, which
    // may be none.
    std::vector<Json> out;
    while (auto ev = Next()) {
      out.push_back(*ev);
      if ((*ev)["type"] == type) return out;
    }
    ADD_FAILURE() << "stream ended before " << type;
    return out;
  }
  // Blocks until the server closes the stream, so a stalled run has to be released or cancelled
  // before this is called.
  std::vector<Json> Rest() {
    std::vector<Json> out;
    while (auto ev = Next()) out.push_back(*ev);
    return out;
  }

 private:
  std::unique_ptr<net::ClientResponse> resp_;
  net::SseReader sse_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run side by side off each other's file;
    // the removal below clears what an earlier process with the same id may have left.
    path_ = std::filesystem::temp_directory_path() /
            ("agui-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
    std::filesystem::remove(path_);
    // One deadline covers the whole test, not each request: requests, track reads and direct
    // session reads share this context, so a run that hangs ends in a failure and does not block
    // for good.
    std::tie(ctx_, cancel_) = base::WithTimeout(base::Context(), testkit::kWaitLimit);
  }
  void TearDown() override {
    Stop();
    // With write-ahead logging SQLite keeps "-wal" and "-shm" files beside the database. Stop
    // comes first so that the connection is closed by then; removing a file that does not exist is
    // no error.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_.string() + suffix);
  }

  // runner_app: the application the runner files runs under on its own.
  void Start(std::shared_ptr<am::Model> model, const std::function<void(ServerOptions&)>& tweak = {},
             const std::string& runner_app = "Brindell") {
    db_ = *db::Database::Open(path_.string(), {.busy_timeout = db::kFrameworkBusyTimeout, .wal = wal_});
    sessions_ = *session::NewSQLiteService(db_, store_);
    auto agent = agent::NewLLMAgent({.name = "chat", .model = std::move(model), .tools = {AddTool()}});
    runner_ = runner::NewRunner(runner_app, agent, {.session_service = sessions_});
    // The defaults most tests lean on. The heartbeat is cut to 50 ms so that quiet spells and
    // clients that left show up quickly, and reasoning_content is on because one case expects
    // reasoning events.
    ServerOptions o{.app_name = "Brindell",
                    .session_service = sessions_,
                    .run_path = "agui",
                    .cancel_enabled = true,
                    .snapshot_enabled = true,
                    .snapshot_follow = true,
                    .aggregate_deltas = true,
                    .cancel_on_request_end = true,
                    .heartbeat_interval = 50ms,
                    .translator = {.reasoning_content = true}};
    // Applied after the defaults and before NewServer, so a tweak can override any of them, for
    // instance switch cancel_on_request_end off again.
    if (tweak) tweak(o);
    auto made = NewServer(runner_, o);
    ASSERT_TRUE(made) << made.error().message();
    agui_ = *made;
    http_ = std::make_unique<net::Server>(agui_->Handler());
    // Port 0 lets the system pick a free port, so the base URL has to come from the endpoint
    // Listen returns. The ASSERTs here only leave Start, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    auto ep = http_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(ep) << ep.error().message();
    base_ = "http://" + ep->String();
  }

  // Takes things down in the reverse of their use: first the HTTP server, with up to 5 s to stop,
  // then the server and runner that write to the sessions, then the session service, and the
  // database last. The null checks and resets allow a second call, as when a test stops by itself
  // and TearDown follows.
  void Stop() {
    if (http_) {
      auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
      (void)http_->Stop(ctx);
    }
    http_.reset();
    agui_.reset();
    runner_.reset();
    if (sessions_) (void)sessions_->Close();
    sessions_.reset();
    db_.reset();
  }

  // Waits for the complete response, so it suits runs that end on their own; a run of the text
  // "stall" would hold it until the test's deadline. A host, when given, replaces the one from the
  // URL, which is how the Host check is exercised.
  net::FullResponse Post(const std::string& path, const std::string& body, const std::string& host = "") {
    net::ClientRequest req{.method = "POST", .url = base_ + path, .body = body};
    req.header.Set("Content-Type", "application/json");
    if (!host.empty()) req.header.Set("Host", host);
    auto got = client_.Do(ctx_, req);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : net::FullResponse{};
  }

  std::vector<Json> Events(const net::FullResponse& resp) {
    std::vector<Json> out;
    auto body = net::StringBody(resp.body);
    net::SseReader sse(*body);
    while (auto ev = sse.Next()) {
      if (!*ev) break;
      auto doc = base::ParseJSON((*ev)->data);
      EXPECT_TRUE(doc) << (*ev)->data;
      if (doc) out.push_back(*doc);
    }
    return out;
  }

  // Hands the response back with its body still streaming. Letting the returned reader go out of
  // scope drops the connection, and that is how tests play a client that leaves.
  EventReader Open(const std::string& path, const std::string& body) {
    net::ClientRequest req{.method = "POST", .url = base_ + path, .body = body};
    req.header.Set("Content-Type", "application/json");
    auto resp = client_.Send(ctx_, req);
    EXPECT_TRUE(resp) << resp.error().message();
    return EventReader(std::move(*resp));
  }

  // Reads the stored track directly and not over HTTP, so it shows what was really written. The
  // default user matches kDefaultUserID, which applies when a request names no user and no
  // resolver is set.
  std::vector<Event> Track(const std::string& thread, const std::string& user = "user") {
    return ReadTrack(ctx_, sessions_.get(), {.app_name = "Brindell", .user_id = user, .session_id = thread});
  }

  std::filesystem::path path_;
  // The store Start opens: by default on a file without write-ahead logging, written inside each call.
  bool wal_ = false;
  session::SQLiteOptions store_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  net::Client client_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<session::SQLiteService> sessions_;
  std::shared_ptr<runner::Runner> runner_;
  std::shared_ptr<Server> agui_;
  std::unique_ptr<net::Server> http_;
  std::string base_;
};

// A translator wrapper as the panel's and the work page's are: it marks the
// end of the run it saw in the inner translator's output.
class MarkingTranslator : public Translator {
 public:
  explicit MarkingTranslator(std::unique_ptr<Translator> inner) : inner_(std::move(inner)) {}
  base::Result<std::vector<Event>> Translate(const base::Context& ctx, const event::Event& ev) override {
    auto got = inner_->Translate(ctx, ev);
    if (!got) return got;
    std::vector<Event> out;
    for (auto& e : *got) {
      // The mark goes in ahead of the terminal event, so that event stays last in the stream; its
      // type is copied before the event is moved out on the next line.
      if (e.Terminal()) out.push_back(NewCustom("wrapper-saw", e.type));
      out.push_back(std::move(e));
    }
    return out;
  }

 private:
  std::unique_ptr<Translator> inner_;
};

// The cases share one server and one model but use a thread each, named after the case, so no case
// sees the messages of another. The scripted steps are used up in order; the tool case takes two
// of them, the call and the text that follows its result.
TEST_F(ServerTest, RunStreamsTextToolCallsAndErrorsInOrder) {
  struct Case {
    std::string name;
    std::function<void(testkit::ScriptedModel&)> script;
    std::vector<std::string> want;  // the types after RUN_STARTED
  };
  std::vector<Case> cases = {
      {"tool call, then text",
       [](auto& m) { m.ThenToolCalls({testkit::Call("c1", "add", R"({"a":1,"b":2})")}).ThenText("three"); },
       {"TOOL_CALL_START", "TOOL_CALL_ARGS", "TOOL_CALL_END", "TOOL_CALL_RESULT", "TEXT_MESSAGE_START",
        "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END", "CUSTOM", "RUN_FINISHED"}},
      {"reasoning, then text",
       [](auto& m) {
         // The reasoning and the answer come only in the complete message, with no fragments
         // before it, and must still be turned into full start, content and end sequences.
         am::Response fin = Final("ok");
         fin.choices[0].message.reasoning_content = "hmm";
         m.Then({fin});
       },
       {"REASONING_START", "REASONING_MESSAGE_START", "REASONING_MESSAGE_CONTENT", "REASONING_MESSAGE_END",
        "REASONING_END", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END", "CUSTOM", "RUN_FINISHED"}},
      {"model error", [](auto& m) { m.ThenError("model exploded"); }, {"CUSTOM", "RUN_ERROR"}},
  };
  auto model = std::make_shared<testkit::ScriptedModel>();
  ASSERT_NO_FATAL_FAILURE(Start(model, [](ServerOptions& o) {
    o.translator_factory = [](const base::Context&, const RunAgentInput& in,
                              const TranslatorOptions& options) -> base::Result<std::unique_ptr<Translator>> {
      return std::make_unique<MarkingTranslator>(NewTranslator(in.thread_id, in.run_id, options));
    };
  }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(*model);
    auto resp = Post("/agui", RunBody("t-" + c.name, "r1", "1+2?"));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.header.Get("Content-Type"), "text/event-stream");
    auto evs = Events(resp);
    ASSERT_FALSE(evs.empty());
    for (const auto& e : evs) {
      EXPECT_TRUE(e["type"].is_string()) << e;
      EXPECT_TRUE(e["timestamp"].is_number_integer()) << e;
    }
    EXPECT_EQ(evs.front()["type"], "RUN_STARTED");
    EXPECT_EQ(evs.front()["threadId"], "t-" + c.name);
    EXPECT_EQ(evs.front()["runId"], "r1");
    auto types = Types(evs);
    EXPECT_EQ(std::vector<std::string>(types.begin() + 1, types.end()), c.want);
    // The wrapper saw the terminal event the default translator made.
    const Json& mark = evs[evs.size() - 2];
    EXPECT_EQ(mark["name"], "wrapper-saw");
    EXPECT_EQ(mark["value"], evs.back()["type"]);
  }
  // The four scripted steps are used up by now and the last run ended in an error; a new run on a
  // fresh thread still has to finish normally.
  auto evs = Events(Post("/agui", RunBody("t-result", "r1", "x")));
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs.back()["type"], "RUN_FINISHED");
}

// The tool returns the number 3, and the event carries it as the text "3". The call's name is read
// from index 1 because TOOL_CALL_START directly follows RUN_STARTED.
TEST_F(ServerTest, ToolResultsCarryTheCallAndItsAnswer) {
  auto model = std::make_shared<testkit::ScriptedModel>();
  model->ThenToolCalls({testkit::Call("c1", "add", R"({"a":1,"b":2})")}).ThenText("three");
  ASSERT_NO_FATAL_FAILURE(Start(model));
  auto evs = Events(Post("/agui", RunBody("t1", "r1", "1+2?")));
  auto result = std::find_if(evs.begin(), evs.end(), [](const Json& e) { return e["type"] == "TOOL_CALL_RESULT"; });
  ASSERT_NE(result, evs.end());
  EXPECT_EQ((*result)["toolCallId"], "c1");
  EXPECT_EQ((*result)["content"], "3");
  EXPECT_EQ(evs[1]["toolCallName"], "add");
}

// Each refusal must be a plain HTTP error: 400 for run options, 500 for the user lookup, 403 for
// the host. A body without "data:" shows that no event went out, and the empty request list that
// the model was not asked.
TEST_F(ServerTest, RefusalsAnswerBeforeAnyEvent) {
  struct Case {
    std::string name;
    std::function<void(ServerOptions&)> tweak;
    std::string host;
    int status;
    std::string text;
  };
  std::vector<Case> cases = {
      {"run options",
       [](ServerOptions& o) {
         o.run_option_resolver = [](const base::Context&, const RunAgentInput&)
             -> base::Result<std::vector<runner::RunOption>> { return base::Err("state.model must be a string"); };
       },
       "", 400, "state.model must be a string"},
      {"user lookup",
       [](ServerOptions& o) {
         o.user_id_resolver = [](const base::Context&, const RunAgentInput&) -> base::Result<std::string> {
           return base::Err("no local user");
         };
       },
       "", 500, "no local user"},
      {"foreign host", [](ServerOptions& o) { o.loopback_only = [] { return true; }; }, "evil.example:80", 403,
       "host not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<testkit::ScriptedModel>();
    ASSERT_NO_FATAL_FAILURE(Start(model, c.tweak));
    auto resp = Post("/agui", RunBody("t1", "r1", "hi"), c.host);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_NE(resp.body.find(c.text), std::string::npos) << resp.body;
    EXPECT_EQ(resp.body.find("data:"), std::string::npos) << resp.body;
    EXPECT_TRUE(model->Requests().empty());
    Stop();
  }
}

// Without a resolver, forwardedProps.userId would choose the user. Here both are present and the
// resolver wins, so the session exists under "local-user" alone. A lookup of a missing session
// succeeds and holds null, hence the separate checks on result and pointer.
TEST_F(ServerTest, TheUserIDResolverOverridesTheRequest) {
  ASSERT_NO_FATAL_FAILURE(Start(std::make_shared<StallModel>(), [](ServerOptions& o) {
    o.user_id_resolver = [](const base::Context&, const RunAgentInput&) -> base::Result<std::string> {
      return std::string("local-user");
    };
  }));
  auto evs = Events(Post("/agui", RunBody("t1", "r1", "hi", {{"forwardedProps", {{"userId", "intruder"}}}})));
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back()["type"], "RUN_FINISHED");
  auto mine = sessions_->GetSession(ctx_, {.app_name = "Brindell", .user_id = "local-user", .session_id = "t1"});
  auto theirs = sessions_->GetSession(ctx_, {.app_name = "Brindell", .user_id = "intruder", .session_id = "t1"});
  ASSERT_TRUE(mine && theirs);
  EXPECT_NE(*mine, nullptr);
  EXPECT_EQ(*theirs, nullptr);
}

TEST_F(ServerTest, CancelByThreadAndRunStopsTheRunAndJoinsIt) {
  auto model = std::make_shared<StallModel>();
  ASSERT_NO_FATAL_FAILURE(Start(model));
  EventReader run = Open("/agui", RunBody("t1", "r1", "stall"));
  ASSERT_EQ(run.status(), 200);
  // Waiting for the first text makes sure the run is live and the model is in its wait; a cancel
  // sent earlier could race with the run's start.
  run.Until("TEXT_MESSAGE_CONTENT");
  // The flusher writes the live run's track while it runs.
  EXPECT_TRUE(testkit::Eventually([&] {
    for (const auto& ev : Track("t1")) {
      if (ev.type == kTextMessageContent && ev.Text("delta") == "first") return true;
    }
    return false;
  }));

  // Thread and run must both match: the right thread with another run id stops nothing, which the
  // following successful cancel confirms.
  EXPECT_EQ(Json::parse(Post("/cancel", Body("t1", "other-run")).body), (Json{{"canceled", false}}));
  EXPECT_EQ(Json::parse(Post("/cancel", Body("t1", "r1")).body), (Json{{"canceled", true}}));
  auto rest = run.Rest();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back()["type"], "RUN_ERROR");
  EXPECT_EQ(rest.back()["code"], "canceled");
  // Checked at once, without polling: when the stream has ended the producer must already be gone.
  EXPECT_EQ(model->Running(), 0) << "the run's producer outlived its request";
  EXPECT_EQ(Json::parse(Post("/cancel", Body("t1", "r1")).body), (Json{{"canceled", false}}));
}

TEST_F(ServerTest, AClientThatLeavesCancelsItsRun) {
  auto model = std::make_shared<StallModel>();
  ASSERT_NO_FATAL_FAILURE(Start(model));
  {
    EventReader run = Open("/agui", RunBody("t1", "r1", "stall"));
    run.Until("TEXT_MESSAGE_CONTENT");
  }
  // Running() is tested first on purpose. Cancel on a run that is still stalled would stop it, and
  // the test would then pass without the server having noticed that the client left.
  EXPECT_TRUE(testkit::Eventually([&] { return model->Running() == 0 && !agui_->Cancel("user", "t1", "r1"); }));
  // The end of the abandoned run is still recorded.
  auto track = Track("t1");
  ASSERT_FALSE(track.empty());
  EXPECT_EQ(track.back().type, kRunError);
  EXPECT_EQ(track.back().Text("code"), "canceled");
}

TEST_F(ServerTest, WithoutCancelOnRequestEndARunOutlivesItsClient) {
  auto model = std::make_shared<StallModel>();
  ASSERT_NO_FATAL_FAILURE(Start(model, [](ServerOptions& o) { o.cancel_on_request_end = false; }));
  {
    EventReader run = Open("/agui", RunBody("t1", "r1", "stall"));
    run.Until("TEXT_MESSAGE_CONTENT");
  }
  // Released only after the client has gone. Had its leaving cancelled the run, the track would
  // end in RUN_ERROR and not in the RUN_FINISHED expected below.
  model->Release();
  ASSERT_TRUE(testkit::Eventually([&] {
    auto t = Track("t1");
    return !t.empty() && t.back().Terminal();
  }));
  EXPECT_EQ(model->Running(), 0);
  auto track = Track("t1");
  ASSERT_FALSE(track.empty());
  EXPECT_EQ(track.back().type, kRunFinished) << EventToJSON(track.back());
}

TEST_F(ServerTest, ASnapshotAfterARestartReplaysTheTrack) {
  auto model = std::make_shared<testkit::ScriptedModel>();
  am::Response first = Piece("thr"), second = Piece("ee");
  // Both pieces and the final response need one id to count as a single message, and it must
  // differ from the id Piece sets by default.
  first.id = second.id = "answer-2";
  model->ThenToolCalls({testkit::Call("c1", "add", R"({"a":1,"b":2})")}).Then({first, second, Final("three", "answer-2")});
  ASSERT_NO_FATAL_FAILURE(Start(model));
  auto run = Events(Post("/agui", RunBody("t1", "r1", "1+2?")));
  ASSERT_EQ(run.back()["type"], "RUN_FINISHED");
  // The two streamed pieces of the answer went into the track as one delta.
  std::vector<std::string> contents;
  for (const auto& ev : Track("t1")) {
    if (ev.type == kTextMessageContent) contents.push_back(ev.Text("delta"));
  }
  // aggregate_deltas merges "thr" and "ee" before they are recorded, so the track holds the single
  // delta "three".
  EXPECT_EQ(contents, std::vector<std::string>{"three"});
  // The same file is opened again by a new server whose model has no script, so the snapshot can
  // only come from what was stored.
  Stop();

  ASSERT_NO_FATAL_FAILURE(Start(std::make_shared<testkit::ScriptedModel>()));
  auto evs = Events(Post("/history", Body("t1", "h1")));
  ASSERT_EQ(Types(evs), (std::vector<std::string>{"RUN_STARTED", "MESSAGES_SNAPSHOT", "RUN_FINISHED"}));
  EXPECT_EQ(evs[0]["runId"], "h1");
  const Json& messages = evs[1]["messages"];
  // The run r1 rebuilds to four messages: the question, the assistant's tool call, the tool's
  // result and the final answer.
  ASSERT_EQ(messages.size(), 4u) << messages;
  EXPECT_EQ(messages[0], (Json{{"id", "r1-user"}, {"role", "user"}, {"content", "1+2?"}}));
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["toolCalls"][0]["id"], "c1");
  EXPECT_EQ(messages[1]["toolCalls"][0]["function"], (Json{{"name", "add"}, {"arguments", R"({"a":1,"b":2})"}}));
  EXPECT_EQ(messages[2]["role"], "tool");
  EXPECT_EQ(messages[2]["toolCallId"], "c1");
  EXPECT_EQ(messages[2]["content"], "3");
  EXPECT_EQ(messages[3]["role"], "assistant");
  EXPECT_EQ(messages[3]["content"], "three");

  // A thread nobody has written to is no error: the snapshot has the usual three events with an
  // empty message list.
  auto unknown = Events(Post("/history", Body("nobody", "h2")));
  ASSERT_EQ(unknown.size(), 3u);
  EXPECT_EQ(unknown[1]["messages"], Json::array());
}

// A client that has heard a run end finds it stored, also when the store
// writes in the background and defers its syncs: another connection on the
// file, which sees only what was committed, reads the answer and the track's
// end the moment RUN_FINISHED or RUN_ERROR arrives.
TEST_F(ServerTest, ARunsEndIsToldOnlyOnceTheRunIsStored) {
  struct Case {
    const char* name;
    std::string text;  // the question; "fail" makes the model fail
    const char* end;
  };
  const Case cases[] = {{"finished", "hello", "RUN_FINISHED"}, {"failed", "fail", "RUN_ERROR"}};
  // Both settings are read by Start, so they are set before it. Write-ahead logging lets the
  // second connection below read while the server's connection writes.
  wal_ = true;
  store_ = {.event_limit = 0, .async_persist = true, .async_writers = 1, .defer_sync = true};
  auto model = std::make_shared<testkit::ScriptedModel>();
  // The steps follow the order of the cases: the first request is answered with "Hi", the second
  // fails.
  model->Then({Piece("Hi"), Final("Hi")}).ThenError("the engine fell over");
  ASSERT_NO_FATAL_FAILURE(Start(model));
  auto other = *db::Database::Open(path_.string(), {.busy_timeout = db::kFrameworkBusyTimeout});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string thread = std::string("told-") + c.name;
    auto reader = Open("/agui", RunBody(thread, "r1", c.text));
    // Reading stops at the end event and the queries run before the rest of the stream is drained,
    // so rows written only after the end was told could be missed and fail the test.
    auto seen = reader.Until(c.end);
    ASSERT_EQ(seen.back()["type"], c.end);
    // Sorted by seq downwards with a limit of one, this fetches the newest entry of the track,
    // which must be the very event the client has just seen.
    auto track = *other->Query(
        "SELECT t.payload FROM session_tracks t JOIN sessions s ON s.id = t.session_row WHERE s.session_id = ? "
        "ORDER BY t.seq DESC LIMIT 1",
        {thread});
    ASSERT_EQ(track.size(), 1u) << "nothing of the track is stored";
    EXPECT_EQ((*base::ParseJSON(track[0].Text(0)))["type"], c.end);
    auto events = *other->Query(
        "SELECT e.event FROM session_events e JOIN sessions s ON s.id = e.session_row WHERE s.session_id = ? "
        "ORDER BY e.seq",
        {thread});
    ASSERT_FALSE(events.empty()) << "the session's events are not stored";
    EXPECT_NE(events.front().Text(0).find(c.text), std::string::npos) << "the question comes first";
    // Only the finished run has an answer to look for; for the failed one the stored question is
    // enough.
    if (std::string(c.end) == "RUN_FINISHED") {
      EXPECT_NE(events.back().Text(0).find("\"Hi\""), std::string::npos) << "the answer is stored";
    }
    (void)reader.Rest();
  }
}

TEST_F(ServerTest, ARunsEventsItsTrackAndItsSnapshotShareTheServersApplication) {
  // The runner's own application is another, and the resolver names a third:
  // the server's application keys the run all the same.
  auto model = std::make_shared<testkit::ScriptedModel>();
  model->ThenText("hello from work");
  std::atomic<int> resolved{0};
  ASSERT_NO_FATAL_FAILURE(Start(
      model,
      [&](ServerOptions& o) {
        o.run_option_resolver = [&](const base::Context&,
                                    const RunAgentInput& in) -> base::Result<std::vector<runner::RunOption>> {
          ++resolved;
          // The panel's state names a model; a thread read back may name none.
          if (!in.state.is_object() || !in.state.contains("model")) return base::Err("state.model must be a string");
          return std::vector<runner::RunOption>{agent::WithAppName("elsewhere")};
        };
      },
      "work"));

  auto run = Events(Post("/agui", RunBody("t1", "r1", "hi", {{"state", {{"model", "m"}}}})));
  ASSERT_FALSE(run.empty());
  ASSERT_EQ(run.back()["type"], "RUN_FINISHED");
  // The resolver is asked once for the run, and the counter must still be 1 after the snapshot.
  // The snapshot's body has no state, so asking the resolver would also have refused it.
  EXPECT_EQ(resolved.load(), 1);
  auto session = sessions_->GetSession(ctx_, {.app_name = "Brindell", .user_id = "user", .session_id = "t1"});
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->Events().size(), 2u) << "the user message and the answer, beside the track";
  EXPECT_FALSE(Track("t1").empty());
  // Neither the runner's own application nor the one named by the resolver may have received a
  // session.
  for (const char* app : {"work", "elsewhere"}) {
    auto stray = sessions_->GetSession(ctx_, {.app_name = app, .user_id = "user", .session_id = "t1"});
    ASSERT_TRUE(stray);
    EXPECT_FALSE(*stray) << app;
  }

  // A snapshot asks no resolver: a request without a model reads the thread.
  auto evs = Events(Post("/history", Body("t1", "h1")));
  ASSERT_EQ(Types(evs), (std::vector<std::string>{"RUN_STARTED", "MESSAGES_SNAPSHOT", "RUN_FINISHED"}));
  const Json& messages = evs[1]["messages"];
  ASSERT_EQ(messages.size(), 2u) << messages;
  EXPECT_EQ(messages[0]["content"], "hi");
  EXPECT_EQ(messages[1]["content"], "hello from work");
  EXPECT_EQ(resolved.load(), 1);
}

TEST_F(ServerTest, ARunOverItsBodyLimitIsRefusedAndStoresNothing) {
  auto model = std::make_shared<testkit::ScriptedModel>();
  model->ThenText("fits");
  std::atomic<int> resolved{0};
  ASSERT_NO_FATAL_FAILURE(Start(model, [&](ServerOptions& o) {
    o.max_run_body = 4096;
    o.run_option_resolver = [&](const base::Context&,
                                const RunAgentInput&) -> base::Result<std::vector<runner::RunOption>> {
      ++resolved;
      return std::vector<runner::RunOption>{};
    };
  }));
  // 5000 characters of text alone exceed the 4096 bytes allowed, whatever the JSON around them
  // adds.
  const std::string big = RunBody("t-big", "r1", std::string(5000, 'x'));
  // Declared, and streamed without a declared length.
  auto declared = Post("/agui", big);
  EXPECT_EQ(declared.status, 413) << declared.body;
  {
    net::ClientRequest req{.method = "POST", .url = base_ + "/agui"};
    req.header.Set("Content-Type", "application/json");
    auto reader = net::StringBody(big);
    // The request holds only a raw pointer, so reader must outlive the call to Do. No length is
    // known up front on this path, so the limit has to be enforced while the body is read.
    req.body_reader = reader.get();
    auto got = client_.Do(ctx_, req);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 413) << got->body;
  }
  // The refusal must come before any effect: no resolver call, no model request, no track and no
  // session.
  EXPECT_EQ(resolved.load(), 0);
  EXPECT_TRUE(model->Requests().empty());
  EXPECT_TRUE(Track("t-big").empty());
  auto session = sessions_->GetSession(ctx_, {.app_name = "Brindell", .user_id = "user", .session_id = "t-big"});
  ASSERT_TRUE(session);
  EXPECT_FALSE(*session);

  // A cancel is held to its own small bound, a snapshot to the run's.
  const std::string padded = Json{{"threadId", "t-big"}, {"runId", "r1"}, {"pad", std::string(kMaxControlBody, 'p')}}.dump();
  EXPECT_EQ(Post("/cancel", padded).status, 413);
  EXPECT_EQ(Post("/history", padded).status, 413);

  auto fits = Events(Post("/agui", RunBody("t-small", "r2", "hi")));
  ASSERT_FALSE(fits.empty());
  EXPECT_EQ(fits.back()["type"], "RUN_FINISHED");
}

TEST_F(ServerTest, FollowStreamsALiveRunToItsEnd) {
  auto model = std::make_shared<StallModel>();
  ASSERT_NO_FATAL_FAILURE(Start(model));
  EventReader run = Open("/agui", RunBody("t1", "r1", "stall"));
  // The run has to be live and "first" streamed before history is asked, or there would be nothing
  // to follow.
  run.Until("TEXT_MESSAGE_CONTENT");

  EventReader follow = Open("/history", Body("t1", "h1"));
  auto head = follow.Until("MESSAGES_SNAPSHOT");
  ASSERT_EQ(Types(head), (std::vector<std::string>{"RUN_STARTED", "MESSAGES_SNAPSHOT"}));
  const Json& messages = head[1]["messages"];
  ASSERT_EQ(messages.size(), 2u) << messages;
  EXPECT_EQ(messages[0]["content"], "stall");
  // The snapshot shows the unfinished answer as far as it has come, under the id of the model's
  // message.
  EXPECT_EQ(messages[1], (Json{{"id", "stall-1"}, {"role", "assistant"}, {"content", "first"}}));

  model->Release();
  auto live = follow.Rest();
  // The open message is started again so the deltas after it continue it.
  EXPECT_EQ(Types(live), (std::vector<std::string>{"TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END",
                                                   "RUN_FINISHED"}));
  ASSERT_EQ(live.size(), 4u);
  // Only the new text follows: the client already has "first" from the snapshot, so " second"
  // completes it, and the final response's full text must not be sent again as a delta.
  EXPECT_EQ(live[1]["delta"], " second");
  // The snapshot's stream ends under its own id h1, although the run it followed was r1.
  EXPECT_EQ(live[3]["runId"], "h1");
  EXPECT_EQ(run.Rest().back()["type"], "RUN_FINISHED");
}

// A response body read as raw text, comments included.
class RawReader {
 public:
  explicit RawReader(std::unique_ptr<net::ClientResponse> resp) : resp_(std::move(resp)) {}
  // The text up to and including the first needle; the rest of the body
  // when it ends first.
  std::string Until(std::string_view needle) {
    // The search covers all text kept so far, so a needle split across two reads is still found.
    while (seen_.find(needle) == std::string::npos) {
      char buf[4096];
      auto n = resp_->Body().Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      seen_.append(buf, *n);
    }
    auto at = seen_.find(needle);
    // Cuts just behind the needle and keeps the remainder for the next call: with "xxENDyy" and
    // needle "END", at is 2, cut is 5, "xxEND" is returned and "yy" stays.
    std::size_t cut = at == std::string::npos ? seen_.size() : at + needle.size();
    std::string out = seen_.substr(0, cut);
    seen_.erase(0, cut);
    return out;
  }

 private:
  std::unique_ptr<net::ClientResponse> resp_;
  std::string seen_;
};

TEST_F(ServerTest, AQuietRunSendsHeartbeatsUntilItsEndIsWritten) {
  auto model = std::make_shared<StallModel>();
  ASSERT_NO_FATAL_FAILURE(Start(model));
  net::ClientRequest req{.method = "POST", .url = base_ + "/agui", .body = RunBody("t1", "r1", "stall")};
  req.header.Set("Content-Type", "application/json");
  auto resp = client_.Send(ctx_, req);
  ASSERT_TRUE(resp) << resp.error().message();
  RawReader body(std::move(*resp));
  ASSERT_NE(body.Until("TEXT_MESSAGE_CONTENT").find("TEXT_MESSAGE_CONTENT"), std::string::npos);
  for (int beat = 0; beat < 2; ++beat) {
    // Heartbeats are SSE comments and not events, so they are looked for in the raw text. The
    // first stretch still holds the tail of the line that carried "first", but its "data:" was
    // consumed by the previous Until, so any "data:" here would be a new event.
    std::string quiet = body.Until(": heartbeat\n\n");
    ASSERT_NE(quiet.find(": heartbeat"), std::string::npos) << "no heartbeat in the quiet spell: " << quiet;
    EXPECT_EQ(quiet.find("data:"), std::string::npos) << "the stalled run wrote: " << quiet;
  }
  model->Release();
  // This needle is not expected in the stream, so the call reads to the end of the body and
  // returns all that is left.
  std::string rest = body.Until("the end of the body");
  auto end = rest.find("RUN_FINISHED");
  ASSERT_NE(end, std::string::npos) << rest;
  EXPECT_EQ(rest.find("heartbeat", end), std::string::npos) << "a heartbeat after the run's end: " << rest;
}

TEST_F(ServerTest, ARunsStartReachesTheClientWhileTheModelIsSilent) {
  auto model = std::make_shared<StallModel>();
  ASSERT_NO_FATAL_FAILURE(Start(model));
  EventReader run = Open("/agui", RunBody("t1", "r1", "hush"));
  ASSERT_EQ(run.status(), 200);
  // Waits until the model has been called and is silent. RUN_STARTED must then arrive before
  // Release, so it cannot have been held back until the first model output.
  ASSERT_TRUE(testkit::Eventually([&] { return model->Running() == 1; }));
  EXPECT_EQ(Types(run.Until("RUN_STARTED")), std::vector<std::string>{"RUN_STARTED"});
  EXPECT_EQ(model->Running(), 1) << "the run's start waited for the model";
  model->Release();
  auto rest = run.Rest();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back()["type"], "RUN_FINISHED");
}

TEST_F(ServerTest, ARegeneratedAnswerAsksTheStoredQuestionAgainWithoutStoringItTwice) {
  auto model = std::make_shared<testkit::ScriptedModel>();
  model->Then({Final("first answer", "a1")}).Then({Final("second answer", "a2")}).Then({Final("third answer", "a3")});
  ASSERT_NO_FATAL_FAILURE(Start(model));
  auto ask = [&](const std::string& run, const std::string& id, const std::string& text) {
    Json body = Json::parse(RunBody("t1", run, text));
    // Replaces the id RunBody derives from the run, so that different runs can ask under the same
    // question id.
    body["messages"][0]["id"] = id;
    auto evs = Events(Post("/agui", body.dump()));
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back()["type"], "RUN_FINISHED") << run;
  };
  auto user_texts = [&] {
    std::vector<std::string> out;
    auto s = sessions_->GetSession(ctx_, {.app_name = "Brindell", .user_id = "user", .session_id = "t1"});
    EXPECT_TRUE(s && *s);
    if (!s || !*s) return out;
    for (const auto& ev : (*s)->Events()) {
      if (ev.author == am::kRoleUser) out.push_back(ev.response->choices[0].message.content);
    }
    return out;
  };
  auto contents = [](const am::Request& req) {
    std::vector<std::string> out;
    for (const auto& m : req.messages) out.push_back(m.role + ":" + m.content);
    return out;
  };

  ASSERT_NO_FATAL_FAILURE(ask("r1", "q1", "hello"));
  ASSERT_NO_FATAL_FAILURE(ask("r2", "q1", "hello"));
  EXPECT_EQ(user_texts(), std::vector<std::string>{"hello"});
  auto requests = model->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The model is asked the question afresh, not shown the answer it replaces.
  EXPECT_EQ(contents(requests[1]), std::vector<std::string>{"user:hello"});
  auto evs = Events(Post("/history", Body("t1", "h1")));
  ASSERT_EQ(evs.size(), 3u);
  Json messages = evs[1]["messages"];
  ASSERT_EQ(messages.size(), 2u) << messages;
  EXPECT_EQ(messages[0], (Json{{"id", "q1"}, {"role", "user"}, {"content", "hello"}}));
  EXPECT_EQ(messages[1]["content"], "second answer");

  // The same words under a new id are a new question.
  ASSERT_NO_FATAL_FAILURE(ask("r3", "q2", "hello"));
  // The id decides and not the text: "hello" under q2 is stored as a second question, and the
  // snapshot grows to four messages, q1 with its newest answer and q2 with the third.
  EXPECT_EQ(user_texts(), (std::vector<std::string>{"hello", "hello"}));
  messages = Events(Post("/history", Body("t1", "h2")))[1]["messages"];
  ASSERT_EQ(messages.size(), 4u) << messages;
  EXPECT_EQ(messages[2]["id"], "q2");
  EXPECT_EQ(messages[3]["content"], "third answer");
}

TEST_F(ServerTest, AQuestionAskedAgainIsFoundBehindALongTrack) {
  auto model = std::make_shared<testkit::ScriptedModel>();
  model->Then({Final("first answer", "a1")}).Then({Final("second answer", "a2")});
  ASSERT_NO_FATAL_FAILURE(Start(model));
  const session::Key key{.app_name = "Brindell", .user_id = "user", .session_id = "t1"};
  auto ask = [&](const std::string& run) {
    Json body = Json::parse(RunBody("t1", run, "hello"));
    body["messages"][0]["id"] = "q1";
    auto evs = Events(Post("/agui", body.dump()));
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back()["type"], "RUN_FINISHED") << run;
  };
  ASSERT_NO_FATAL_FAILURE(ask("r1"));
  // More events after the question than one read of the track's end holds.
  std::vector<session::TrackEvent> tail(
      300, {.track = std::string(kTrackName), .payload = EventToJSON(NewCustom("filler", Json::object()))});
  // The fillers go straight into the session service under the server's own track name and session
  // key, so they lie between the question q1 and the end of the track.
  ASSERT_TRUE(sessions_->AppendTrackEvents(ctx_, key, tail));
  ASSERT_NO_FATAL_FAILURE(ask("r2"));
  auto s = sessions_->GetSession(ctx_, key);
  ASSERT_TRUE(s && *s);
  int asked = 0;
  // Counts the user's events in the session: one means the second run recognised q1 behind the 300
  // fillers, two would mean it was stored again.
  for (const auto& ev : (*s)->Events()) asked += ev.author == am::kRoleUser ? 1 : 0;
  EXPECT_EQ(asked, 1) << "the question asked again was stored as a new one";
}

TEST_F(ServerTest, OnlyPostReachesTheOperations) {
  ASSERT_NO_FATAL_FAILURE(Start(std::make_shared<testkit::ScriptedModel>()));
  for (const char* path : {"/agui", "/cancel", "/history"}) {
    // A known path with the wrong method answers 405, while the POST to an unknown path further
    // down answers 404.
    auto got = client_.Get(ctx_, base_ + path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 405) << path;
  }
  EXPECT_EQ(Post("/elsewhere", Body("t", "r")).status, 404);
  // A body without a threadId is refused with 400.
  EXPECT_EQ(Post("/agui", R"({"runId":"r"})").status, 400);
}

TEST_F(ServerTest, NodeClientRunsStreamsAndCancels) {
  auto suite = testkit::NodeSuite("agui");
  if (!suite) {
    // A missing Node suite fails the test only where the suite is required; elsewhere the test is
    // skipped with the reason.
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  auto model = std::make_shared<StallModel>();
  ASSERT_NO_FATAL_FAILURE(Start(model));
  auto run = testkit::RunNode(*suite / "run.mjs", {base_}, {});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // The aborted run was stopped and its producer joined.
  EXPECT_TRUE(testkit::Eventually([&] { return model->Running() == 0 && !agui_->Cancel("user", "node-abort", "run-3"); }));
  // The script's aborted run must be recorded to its end, with the same "canceled" code as an
  // explicit cancel.
  auto track = Track("node-abort");
  ASSERT_FALSE(track.empty());
  EXPECT_EQ(track.back().Text("code"), "canceled");
}

}  // namespace
}  // namespace brindell::agent::agui

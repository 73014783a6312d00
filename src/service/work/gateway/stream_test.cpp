/*
 * Runs the gateway's streaming entry points end to end, either by calling the server's stream
 * methods directly or by posting to the HTTP route, and checks the events that come out. The
 * answers come from a scripted model behind a framework runner, or from ScriptedRunner when a test
 * needs exact runner events, a run held at a gate, or a cancel. Drain reads a stream to its end,
 * and OfType and Types cut the result down to what an assertion compares. Requests built by Req
 * share one sender and so one session, which is what makes a second request wait for the first.
 */
#include "service/work/gateway/stream.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "service/work/gateway/server.h"
#include "service/work/gateway/test_util.h"
#include "testing/common/sse_events.h"
#include "testing/common/wait.h"

namespace brindell::service::work::gateway {
namespace {

namespace am = agent::model;
namespace ev = agent::event;
using gwproto::StreamEvent;
using testutil::Chunk;
using testutil::Gateway;
using testutil::Whole;
using namespace std::chrono_literals;

// The default id differs from the ids the tests send, so an assertion can tell an id taken from
// the runner's event from one taken from the request.
ev::Event Of(am::Response r, std::string requestID = "rid-9") {
  ev::Event e;
  e.request_id = std::move(requestID);
  e.response = std::move(r);
  return e;
}

// A managed runner that plays scripted events; a run with a gate waits
// there (before its events) until the gate opens or the run is cancelled.
class ScriptedRunner : public agent::runner::ManagedRunner {
 public:
  // Tests write events and gated without taking mu_, so both must be set before the gateway can
  // start a run.
  std::vector<ev::Event> events;
  bool gated = false;

  // Records the request id and purpose before the stream starts, so Running and Cancel know the
  // run even while it waits at the gate. The stream's function captures this, so the runner must
  // outlive the stream.
  base::Result<agent::runner::EventStream> Run(const base::Context& ctx, const std::string&, const std::string&,
                                               am::Message, const std::vector<agent::agent::RunOption>& options) override {
    auto opts = agent::agent::ApplyRunOptions(options);
    {
      std::lock_guard lock(mu_);
      running_ = opts.request_id;
      // dump gives JSON text, so a string value keeps its quotes: the state gateway is stored as
      // "gateway" with the quotes, and a missing key as empty text.
      purpose_ = opts.runtime_state.count("work.run_purpose") ? opts.runtime_state.at("work.run_purpose").dump() : "";
    }
    return agent::runner::EventStream::Start(ctx, 0, [this](const base::Context& c, base::Channel<ev::Event>& out) {
      {
        std::unique_lock lock(mu_);
        // An ungated run passes at once. The lock is given up before the events are sent, so a
        // slow reader does not block Cancel, Running or Open.
        cv_.wait(lock, [&] { return !gated || open_ || canceled_ || c.Done(); });
        // Tested before open_ matters, so a run both opened and cancelled still ends without
        // sending an event.
        if (canceled_) {
          running_.clear();
          return;
        }
      }
      for (const auto& e : events) {
        if (!out.Send(c, e)) return;
      }
      std::lock_guard lock(mu_);
      running_.clear();
    });
  }
  base::Status Close() override { return base::Ok(); }
  // Only the id of the current run matches. canceled_ is never reset, so later runs of the same
  // runner end at the gate check too; a run already past the gate plays its events out.
  base::Result<bool> Cancel(const std::string& id) override {
    std::lock_guard lock(mu_);
    // running_ is empty between runs, so without the empty check a blank id would match an idle
    // runner.
    if (id.empty() || id != running_) return false;
    canceled_ = true;
    cv_.notify_all();
    return true;
  }
  bool Running(const std::string& id) const override {
    std::lock_guard lock(mu_);
    return !id.empty() && id == running_;
  }
  std::optional<agent::runner::RunStatus> Status(const std::string& id) const override {
    // Running takes mu_ itself, and std::mutex is not recursive, so mu_ must not be held here.
    if (!Running(id)) return std::nullopt;
    return agent::runner::RunStatus{.request_id = id, .agent_name = "work", .event_count = 2};
  }
  void Open() {
    std::lock_guard lock(mu_);
    // Stays set, so one Open lets later runs through as well.
    open_ = true;
    cv_.notify_all();
  }
  std::string Purpose() {
    std::lock_guard lock(mu_);
    return purpose_;
  }

 private:
  // Mutable because the const methods Running and Status need the lock too.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string running_, purpose_;
  bool open_ = false, canceled_ = false;
};

// Reads until Recv gives nothing, which happens at the end of the stream or after 30 seconds. The
// Closed check tells the two apart, so a stream that hangs fails the test instead of passing as a
// short one.
std::vector<StreamEvent> Drain(const StreamResult& s) {
  std::vector<StreamEvent> out;
  // ASSERT macros return void and cannot be used in a function that returns a value, so the
  // failure is recorded here and the next line leaves by hand.
  EXPECT_TRUE(s.events) << (s.error ? s.error->Message : "");
  if (!s.events) return out;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
  while (auto e = s.events->Recv(ctx)) out.push_back(*e);
  EXPECT_TRUE(s.events->Closed()) << out.size() << " " << (out.empty() ? "" : out.back().Type) << " "
                                  << (out.empty() ? "" : out.back().Reply + out.back().Delta) << " " << ctx.Done();
  return out;
}

std::vector<std::string> Types(const std::vector<StreamEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.Type);
  return out;
}

std::vector<StreamEvent> OfType(const std::vector<StreamEvent>& evs, std::string_view type) {
  std::vector<StreamEvent> out;
  for (const auto& e : evs) {
    if (e.Type == type) out.push_back(e);
  }
  return out;
}

// No thread and a fixed sender, so two calls with different request ids land in the same session.
gwproto::MessageRequest Req(std::string requestID = "r1", std::string from = "alice") {
  return {.From = std::move(from), .Text = "hello", .RequestID = std::move(requestID)};
}

// Covers the whole path over HTTP: a tool call, then a text answer, read back as named events,
// followed by the refusals of the same route.
TEST(GatewayStream, RouteRelaysAToolRunAsServerSentEvents) {
  auto model = std::make_shared<testkit::ScriptedModel>();
  model->ThenToolCalls({testkit::Call("c1", "exec_command", R"({"command":"cd repo && FOO=1 pytest -k smoke"})")})
      .ThenText("All green");
  Gateway gw(model);
  auto resp = gw.Post("/v1/gateway/messages:stream", R"({"from":"alice","text":"run tests","request_id":"r-7"})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(resp.header.Get("Cache-Control"), "no-cache");
  auto events = testkit::ParseNamedEvents(resp.body);
  ASSERT_TRUE(events) << events.error().message();
  std::vector<std::string> names = testkit::EventNames(*events);
  // Seven is the smallest full run: run.started, three progress notes (preparing, running_tool,
  // summarizing), at least one message.delta, message.completed and run.completed.
  ASSERT_GE(names.size(), 7u) << resp.body;
  EXPECT_EQ(names[0], "run.started");
  EXPECT_EQ((*events)[1].data["stage"], "preparing");
  EXPECT_EQ((*events)[1].data["summary"], "Preparing request");
  // ToJSON leaves elapsed_ms out when it is 0.
  EXPECT_FALSE((*events)[1].data.contains("elapsed_ms"));
  const auto& tool = (*events)[2].data;
  EXPECT_EQ(tool["stage"], "running_tool");
  // The summary names just the program. From cd repo && FOO=1 pytest -k smoke the detail drops the
  // directory change and the variable assignment and keeps pytest -k smoke.
  EXPECT_EQ(tool["summary"], "Running pytest");
  EXPECT_EQ(tool["tool_detail"], "pytest -k smoke");
  EXPECT_EQ(tool["tool_call_id"], "c1");
  EXPECT_EQ(tool["tool_status"], "running");
  EXPECT_EQ((*events)[3].data["stage"], "summarizing");
  EXPECT_EQ((*events)[3].data["tool_status"], "completed");
  // Counted from the end because the number of deltas before it is not fixed.
  EXPECT_EQ(names[names.size() - 2], "message.completed");
  EXPECT_EQ(names.back(), "run.completed");
  EXPECT_EQ((*events)[names.size() - 2].data["reply"], "All green");
  std::string text;
  for (const auto& e : *events) {
    EXPECT_EQ(e.data["session_id"], "http:dm:alice") << e.raw;
    EXPECT_EQ(e.data["request_id"], "r-7") << e.raw;
    // The answer may be cut anywhere, so the pieces are joined and compared as one text after the
    // loop.
    if (e.name == "message.delta") text += e.data["delta"].get<std::string>();
  }
  EXPECT_EQ(text, "All green");

  // Refusals answer as JSON before any event.
  auto refused = gw.Post("/v1/gateway/messages:stream", R"({"text":"x"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":{\"type\":\"invalid_request\",\"message\":\"missing user_id or from\"}}\n");
  auto get = gw.Do("GET", "/v1/gateway/messages:stream");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header.Get("Allow"), "POST");
}

// Streamed pieces followed by the same whole answer must not send the text twice: Hel, lo, Hello
// gives two deltas and the reply Hello. A whole answer with no pieces before it still gives one
// delta, so a reader that follows deltas alone misses nothing.
TEST(GatewayStream, TextRules) {
  struct Case {
    std::string name;
    std::vector<am::Response> records;
    std::vector<std::string> deltas;
    std::string reply;
  };
  const std::vector<Case> cases{
      {"pieces then whole", {Chunk("Hel"), Chunk("lo"), Whole("Hello")}, {"Hel", "lo"}, "Hello"},
      {"one whole answer", {Whole("Whole answer")}, {"Whole answer"}, "Whole answer"},
  };
  for (const auto& tc : cases) {
    auto model = std::make_shared<testkit::ScriptedModel>();
    model->Then(tc.records);
    // A new gateway for each case keeps one case's session history out of the next.
    Gateway gw(model);
    auto evs = Drain(gw.server->StreamMessage(base::Context(), Req()));
    std::vector<std::string> deltas;
    for (const auto& e : OfType(evs, gwproto::kEventMessageDelta)) deltas.push_back(e.Delta);
    EXPECT_EQ(deltas, tc.deltas) << tc.name;
    auto done = OfType(evs, gwproto::kEventMessageCompleted);
    ASSERT_EQ(done.size(), 1u) << tc.name;
    EXPECT_EQ(done[0].Reply, tc.reply);
    EXPECT_EQ(evs.back().Type, gwproto::kEventRunCompleted);
  }
}

TEST(GatewayStream, ProgressAfterTextOnlyWithTheOption) {
  for (const bool option : {false, true}) {
    auto model = std::make_shared<testkit::ScriptedModel>();
    // The text piece comes before the tool call, so the tool's notes fall after the first delta,
    // which is the moment the option governs.
    model->Then({Chunk("Working"), Whole("", {testkit::Call("c1", "fs_read_file", R"({"path":"a.txt"})")})})
        .ThenText("Done");
    Gateway gw(model);
    // Left empty rather than set to false in the first round, so that round also covers a caller
    // that passes no options.
    std::optional<gwproto::MessageStreamOptions> opts;
    if (option) opts = gwproto::MessageStreamOptions{.ProgressAfterTextDelta = true};
    auto evs = Drain(gw.server->StreamMessageWithOptions(base::Context(), opts, Req()));
    auto notes = OfType(evs, gwproto::kEventRunProgress);
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.size(), option ? 3u : 1u) << option;  // preparing, then running_tool and summarizing
  }
}

// Feeds exact runner events to the gateway and compares the full list of event types, which
// catches a repeated or missing event as well as a wrong order.
TEST(GatewayStream, ScriptedRunnerCases) {
  auto call = testkit::Call("c1", "fs_read_file", R"({"path":"a.txt"})");
  // A tool call arriving as a streamed piece. In the first case the same call c1 comes again in a
  // whole answer, and the two must give a single run.progress.
  am::Response callChunk;
  callChunk.object = std::string(am::kObjectChatCompletionChunk);
  callChunk.choices.push_back({.delta = {.role = "assistant", .tool_calls = {call}}});
  // The same call with text beside it: text that comes with a tool call is expected as
  // public.delta, not as part of the final answer.
  am::Response publicChunk = callChunk;
  publicChunk.choices[0].delta.content = "Let me see";
  // The runner's closing event repeats the answer and the thought already sent. The expected list
  // holds one message.completed and one thought.completed, so the repeat must add nothing.
  am::Response closing;
  closing.object = std::string(ev::kObjectRunnerCompletion);
  closing.done = true;
  closing.choices.push_back({.message = {.role = "assistant", .content = "Hi", .reasoning_content = "Think"}});
  am::Response failed;
  // The type is blanks, not empty, so the internal_error expected below shows that blanks count as
  // no type.
  failed.error = am::ResponseError{.message = "boom", .type = "  "};

  struct Case {
    std::string name;
    std::vector<ev::Event> events;
    std::vector<std::string> types;  // after run.started and the preparing note
  };
  // In the repeated thought case Thi and nk already add up to Think, so the whole answer carrying
  // Think completes the thought without a third thought.delta.
  const std::vector<Case> cases{
      {"repeated note",
       {Of(callChunk), Of(Whole("", {call})), Of(Whole("Hi"))},
       {"run.progress", "message.delta", "message.completed", "run.completed"}},
      {"public text",
       {Of(Whole("Checking now.", {call})), Of(Whole("Final"))},
       {"run.progress", "public.completed", "message.delta", "message.completed", "run.completed"}},
      {"public chunk",
       {Of(publicChunk), Of(Whole("Final"))},
       {"run.progress", "public.delta", "message.delta", "message.completed", "run.completed"}},
      {"repeated thought",
       {Of(Chunk("", "Thi")), Of(Chunk("", "nk")), Of(Whole("Hi", {}, "Think")), Of(closing)},
       {"thought.delta", "thought.delta", "thought.completed", "message.delta", "message.completed", "run.completed"}},
      {"blank error type", {Of(Chunk("Hi")), Of(failed)}, {"message.delta", "run.error"}},
  };
  for (const auto& tc : cases) {
    auto runner = std::make_shared<ScriptedRunner>();
    runner->events = tc.events;
    // The model may be null because Gateway uses it only when it gets no runner.
    Gateway gw(nullptr, {}, runner);
    auto evs = Drain(gw.server->StreamMessage(base::Context(), Req("")));
    // Also keeps types.begin() + 2 below within the list.
    ASSERT_GE(evs.size(), 2u) << tc.name;
    EXPECT_EQ(evs[0].Type, "run.started");
    EXPECT_EQ(evs[1].Stage, "preparing");
    const auto types = Types(evs);
    EXPECT_EQ(std::vector<std::string>(types.begin() + 2, types.end()), tc.types) << tc.name;
    // Without a request id, the caller's blank one goes on the start and the
    // notes; the runner's comes after its first event.
    EXPECT_EQ(evs[0].RequestID, "");
    for (const auto& e : evs) {
      if (e.Type == "run.progress") {
        EXPECT_EQ(e.RequestID, "") << tc.name;
      }
      if (e.Type == "message.completed" || e.Type == "run.completed" || e.Type == "run.error") {
        EXPECT_EQ(e.RequestID, "rid-9") << tc.name;
      }
    }
    // The quotes are part of the value, as the runner stores the state as JSON text.
    EXPECT_EQ(runner->Purpose(), "\"gateway\"");
    if (tc.name == "blank error type") {
      EXPECT_EQ(evs.back().Error, (gwproto::APIError{.Type = "internal_error", .Message = "boom"}));
    }
    if (tc.name == "public text") {
      EXPECT_EQ(OfType(evs, "public.completed")[0].Reply, "Checking now.");
      EXPECT_EQ(OfType(evs, "message.completed")[0].Reply, "Final");
    }
    if (tc.name == "public chunk") {
      EXPECT_EQ(OfType(evs, "public.delta")[0].Delta, "Let me see");
      EXPECT_EQ(OfType(evs, "message.completed")[0].Reply, "Final");
    }
  }
}

// With a mention required and a thread set, the text hello does not address the bot, so the
// message is answered with status 200 and two events and no run.
TEST(GatewayStream, IgnoredMessageIsAClosedPair) {
  Gateway gw(std::make_shared<testkit::ScriptedModel>(), {WithRequireMention({"@bot"})});
  auto req = Req();
  req.Thread = "g1";
  auto s = gw.server->StreamMessage(base::Context(), req);
  EXPECT_EQ(s.status, 200);
  // The stream is closed before anything is read, yet Drain still receives both events: closing
  // stops writing, and what is queued stays readable.
  ASSERT_TRUE(s.events && s.events->Closed());
  auto evs = Drain(s);
  ASSERT_EQ(evs.size(), 2u);
  // The exact text shows that neither event carries a session or request id, although the request
  // had r1.
  EXPECT_EQ(gwproto::Encode(gwproto::ToJSON(evs[0])), R"({"type":"run.ignored","ignored":true})");
  EXPECT_EQ(gwproto::Encode(gwproto::ToJSON(evs[1])), R"({"type":"run.completed"})");
}

// Two messages of one session run one after the other: the second gets its stream at once, but
// nothing comes on it until the first run is over.
TEST(GatewayStream, ASecondMessageOfTheSessionWaitsWithItsQueue) {
  auto runner = std::make_shared<ScriptedRunner>();
  runner->gated = true;
  runner->events = {Of(Whole("Hi"))};
  Gateway gw(nullptr, {}, runner);
  auto first = gw.server->StreamMessage(base::Context(), Req("r1"));
  ASSERT_TRUE(first.events);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
  // Arrives while the runner is still held at the gate, so the start does not wait for the
  // runner's first event.
  auto started = first.events->Recv(ctx);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->RequestID, "r1");
  auto second = gw.server->StreamMessage(base::Context(), Req("r2"));
  ASSERT_TRUE(second.events);
  // Nothing of the second run comes while the first holds the lane.
  auto [shortCtx, cancelShort] = base::WithTimeout(base::Context(), 200ms);
  // Nothing received within 200 ms is the pass here. The short context ends only this read, and
  // the stream is drained further down.
  EXPECT_FALSE(second.events->Recv(shortCtx));
  // The gate stays open, so the second run goes straight through it.
  runner->Open();
  EXPECT_EQ(Drain(first).back().Type, "run.completed");
  auto rest = Drain(second);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.front().Type, "run.started");
  EXPECT_EQ(rest.front().RequestID, "r2");
}

TEST(GatewayStream, AReaderThatStopsEndsTheRunAndFreesTheLane) {
  auto model = std::make_shared<testkit::ScriptedModel>();
  // The script is used in order: the endless answer serves r1, and Next is left for r2.
  model->ThenEndless().ThenText("Next");
  Gateway gw(model);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto s = gw.server->StreamMessage(ctx, Req("r1"));
  ASSERT_TRUE(s.events);
  // Five reads get past the start and the preparing note and into the endless answer, so the
  // cancel hits a run in full flow.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.events->Recv(ctx));
  cancel();
  ASSERT_TRUE(testkit::Eventually([&] { return s.events->Closed(); }, 20s));
  // This request is of the same session. If the first run still held the lane, Drain would time
  // out and its Closed check would fail.
  auto next = Drain(gw.server->StreamMessage(base::Context(), Req("r2")));
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(OfType(next, gwproto::kEventMessageCompleted)[0].Reply, "Next");
  EXPECT_TRUE(testkit::Eventually([&] { return model->Running() == 0; }, 20s));

  // Over the route: a client that goes away mid-stream also ends the run.
  model->ThenEndless().ThenText("Again");
  // Built by hand because Post returns only once it has the full body, and this answer has no end.
  // The token header must therefore be set here too.
  net::ClientRequest req{.method = "POST", .url = gw.base + "/v1/gateway/messages:stream",
                         .body = R"({"from":"alice","text":"x"})"};
  req.header.Set("Authorization", "Bearer " + std::string(testutil::kToken));
  {
    // Client and response live in this block, so they are gone before the next message is sent.
    net::Client client;
    auto [rctx, rcancel] = base::WithCancel(base::Context());
    auto resp = client.Send(rctx, req);
    ASSERT_TRUE(resp);
    // Go away once the model is streaming.
    std::string seen;
    char buf[256];
    // Searches all the text so far, since the event name may be split between two reads of at most
    // 256 bytes.
    while (seen.find("message.delta") == std::string::npos) {
      auto n = (*resp)->Body().Read(buf, sizeof buf);
      ASSERT_TRUE(n && *n > 0);
      seen.append(buf, *n);
    }
    rcancel();
  }
  auto again = Drain(gw.server->StreamMessage(base::Context(), Req("r3")));
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(OfType(again, gwproto::kEventMessageCompleted)[0].Reply, "Again");
}

// A cancel must reach the runner and end the stream with run.canceled, while a cancel for an id
// that is not running must leave nothing behind.
TEST(GatewayStream, CancelMarksEndTheStreamAsCanceled) {
  auto runner = std::make_shared<ScriptedRunner>();
  runner->gated = true;
  runner->events = {Of(Whole("Hi"), "r1")};
  Gateway gw(nullptr, {}, runner);
  auto unknown = gw.Post("/v1/gateway/cancel", R"({"request_id":"nope"})");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "{\"canceled\":false}\n");
  // A blank id is refused as a bad request, whereas an unknown one is a normal answer of false.
  EXPECT_EQ(gw.Post("/v1/gateway/cancel", R"({"request_id":"  "})").status, 400);

  auto s = gw.server->StreamMessage(base::Context(), Req("r1"));
  ASSERT_TRUE(s.events);
  // The runner learns the id only when Run is called, and its Cancel returns false before that, so
  // the test waits for it.
  ASSERT_TRUE(testkit::Eventually([&] { return runner->Running("r1"); }, 20s));
  auto status = gw.Do("GET", "/v1/gateway/status?request_id=r1");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("\"RequestID\":\"r1\""), std::string::npos) << status.body;
  EXPECT_EQ(gw.Do("GET", "/v1/gateway/status?request_id=zz").status, 404);

  auto canceled = gw.Post("/v1/gateway/cancel", R"({"request_id":"r1"})");
  EXPECT_EQ(canceled.body, "{\"canceled\":true}\n");
  // The gate was never opened, so the cancel alone ends this run, and no scripted event was sent.
  auto evs = Drain(s);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Type, gwproto::kEventRunCanceled);
  EXPECT_EQ(evs.back().RequestID, "r1");

  // No mark was left for the unknown id: its stream completes.
  auto plain = std::make_shared<ScriptedRunner>();
  plain->events = {Of(Whole("Hi"), "nope")};
  Gateway gw2(nullptr, {}, plain);
  // The cancel comes before the run with the same id starts, so a remembered cancel would turn the
  // next line's run.completed into run.canceled.
  EXPECT_FALSE(gw2.server->CancelRequest(base::Context(), "nope").canceled);
  EXPECT_EQ(Drain(gw2.server->StreamMessage(base::Context(), Req("nope"))).back().Type, gwproto::kEventRunCompleted);
}

}  // namespace
}  // namespace brindell::service::work::gateway

/*
 * Checks both outlets of a search event: the exact audit lines and the graph events a run
 * delivers. The forwarding tests run a real one-node graph, which supplies the emitter, with a
 * sink as its reader; the others only put an invocation into a context. Log lines are gathered by
 * a capture object that has to exist before the code under test logs. The last test sets up the
 * process-wide logger with real files and has to unset it again.
 */
#include "api/agui/agents/chat/search_events.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>

#include "api/agui/agents/chat/test_util.h"
#include "base/file.h"
#include "config/config.h"
#include "logger/setup/setup.h"
#include "testing/common/temp_dir.h"

namespace brindell::api::agui::agents::chat {
namespace {

using namespace std::chrono_literals;
using agent::agent::Invocation;
using gorsel::SearchEvent;

// The child shares ownership of its parent, so a parent lives as long as a child refers to it.
// Without a parent the invocation stands at the top.
std::shared_ptr<Invocation> NewInvocation(std::string id, std::shared_ptr<Invocation> parent = nullptr) {
  auto inv = std::make_shared<Invocation>();
  inv->id = std::move(id);
  inv->parent = std::move(parent);
  return inv;
}

// Keeps the "gorsel.search" events of a graph run; can hold the run's
// stream up on the first of them until released.
class SearchEventSink : public agent::agent::EventSink {
 public:
  bool Emit(const base::Context&, agent::event::Event ev) override {
    // Other events pass before the lock is taken, so a hold stalls the stream on search events
    // only.
    if (ev.Object() != kGorselSearchObject) return true;
    std::unique_lock lock(mu_);
    // Kept before the wait, so an event that stalls the reader still counts as received.
    events_.push_back(std::move(ev));
    // The wait gives up the lock, which lets Release and Events in while the reader is stalled.
    // The condition is checked again on each wake-up, and 30 s bounds a test that never releases.
    if (hold_) cv_.wait_for(lock, 30s, [&] { return !hold_; });
    return true;
  }
  // Takes effect for search events that arrive afterwards, so a test calls it before starting the
  // run.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Wakes a stalled Emit and lets later events through without waiting.
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  std::vector<agent::event::Event> Events() {
    // Copies the list under the lock, so the caller's copy is unaffected by events that arrive
    // later.
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;  // guards everything below
  // Signalled when hold_ is cleared.
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<agent::event::Event> events_;
};

// Runs a one-node graph whose node stores its emitter on graph_inv (as the
// routing graph does) and then runs body as the chat sub-agent.
void RunAsChatNode(const std::shared_ptr<Invocation>& graph_inv, SearchEventSink& sink,
                   const std::function<void(const base::Context& chat_ctx)>& body) {
  agent::graph::StateGraph g;
  g.AddNode("chat",
            [&](const base::Context& ctx, const agent::graph::State& s) -> base::Result<agent::graph::State> {
              // The emitter goes on the graph's invocation, not on the chat's, and has to be there
              // before body runs. An emit from body therefore finds nothing on "chat-inv" and
              // takes the parent's.
              graph_inv->SetState(std::string(kEventEmitterStateKey), agent::graph::EventEmitterFor(ctx, s));
              auto chat = NewInvocation("chat-inv", graph_inv);
              body(agent::agent::WithInvocation(ctx, chat));
              // An empty object: the node adds nothing to the graph's state.
              return agent::graph::State::object();
            })
      .AddEdge("chat", "__end__")
      .SetEntryPoint("chat");
  auto compiled = g.Compile();
  // A failed ASSERT leaves only this helper. The calling test goes on without body having run, and
  // its own checks then fail as well.
  ASSERT_TRUE(compiled) << compiled.error().message();
  // Bounds the whole run, so a stuck graph fails the test instead of hanging it.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
  auto done = (*compiled)->Run(ctx, agent::graph::State::object(), {.invocation = graph_inv, .out = &sink});
  ASSERT_TRUE(done) << done.error().message();
}

TEST(SearchEventsTest, ForwardedThroughTheParentsEmitter) {
  LogCapture logs;
  auto graph_inv = NewInvocation("graph-inv");
  // These fields are set on the graph's invocation only, so finding them on the event shows which
  // invocation stamped it.
  graph_inv->request_id = "req-1";
  graph_inv->branch = "Brindell";
  graph_inv->filter_key = "fk";
  graph_inv->parent_metadata = {{"agent", "router"}};
  SearchEventSink sink;
  RunAsChatNode(graph_inv, sink, [](const base::Context& ctx) {
    emitGorselSearchEvent(ctx, {.Type = "query", .Mode = "speed", .Query = "GPT4 <price>", .QueryIndex = 1, .QueryTotal = 2});
    emitGorselSearchEvent(ctx, {.Type = "custom_progress"});  // forwarded, never logged
  });

  auto events = sink.Events();
  ASSERT_EQ(events.size(), 2u);
  const auto& ev = events[0];
  // The identity is that of the invocation holding the emitter, although the event was sent from
  // "chat-inv".
  EXPECT_EQ(ev.invocation_id, "graph-inv");
  EXPECT_EQ(ev.author, "");
  EXPECT_EQ(ev.request_id, "req-1");
  EXPECT_EQ(ev.branch, "Brindell");
  EXPECT_EQ(ev.filter_key, "fk");
  // Empty because the graph's invocation has no parent; the link from chat to graph does not show
  // up here.
  EXPECT_EQ(ev.parent_invocation_id, "");
  EXPECT_EQ(ev.parent_metadata, (std::map<std::string, std::string>{{"agent", "router"}}));
  ASSERT_EQ(ev.state_delta.size(), 1u);
  // Angle brackets are escaped in the JSON, fields keep their written order, and fields that were
  // not set are left out.
  EXPECT_EQ(ev.state_delta.at("event"),
            R"({"type":"query","mode":"speed","query":"GPT4 \u003cprice\u003e","query_index":1,"query_total":2})");
  EXPECT_EQ(events[1].state_delta.at("event"), R"({"type":"custom_progress"})");

  // The log names "chat-inv" where the event names "graph-inv", and the query keeps its plain
  // angle brackets. A single line also shows that the custom type was not logged.
  EXPECT_EQ(logs.Matching("[GORSEL_SEARCH]"),
            (std::vector<std::string>{
                "INFO [GORSEL_SEARCH] event=query invocation=chat-inv mode=speed index=1/2 query=\"GPT4 <price>\""}));
}

TEST(SearchEventsTest, AStalledReaderCostsAtMostTheWait) {
  LogCapture logs;
  auto graph_inv = NewInvocation("graph-inv");
  SearchEventSink sink;
  // Set before the run, so that the very first search event stalls the reader.
  sink.Hold();
  RunAsChatNode(graph_inv, sink, [&](const base::Context& ctx) {
    emitGorselSearchEvent(ctx, {.Type = "writer_start"});  // taken, then the reader stalls on it
    emitGorselSearchEvent(ctx, {.Type = "writer_end"});    // nobody takes it
    // Still stalled, and the research goes on.
    EXPECT_EQ(logs.Matching("event emit timed out; dropping progress event").size(), 1u);
    // Has to happen inside body: without it the reader would stay stalled until its own 30 s wait
    // ran out.
    sink.Release();
  });
  auto events = sink.Events();
  // The second event is gone for good; releasing the reader does not bring it back.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].state_delta.at("event"), R"({"type":"writer_start"})");
  EXPECT_EQ(logs.Matching("event emit timed out")[0],
            "WARN [GORSEL_SEARCH] event emit timed out; dropping progress event");
}

TEST(SearchEventsTest, RunsWithoutAUsableEmitterOnlyLog) {
  LogCapture logs;
  // One event for all the calls, so the expected lines differ only in the invocation id.
  const SearchEvent ev{.Type = "writer_end", .Mode = "balanced", .Query = "q"};

  // No invocation at all.
  emitGorselSearchEvent({}, ev);
  // An invocation and a parent without "eventEmitter".
  auto parent = NewInvocation("graph-inv");
  // Neither level holds an emitter, so the event is logged under the chat's own id and goes no
  // further.
  emitGorselSearchEvent(agent::agent::WithInvocation({}, NewInvocation("chat-inv", parent)), ev);
  // An invocation without id: its parent's id.
  emitGorselSearchEvent(agent::agent::WithInvocation({}, NewInvocation("", parent)), ev);
  // Compares everything that was logged, so a warning about the missing emitter would fail here:
  // having none is a normal case. The first line's id is empty because its context has no
  // invocation.
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "INFO [GORSEL_SEARCH] event=writer_end invocation= mode=balanced query=\"q\"",
                              "INFO [GORSEL_SEARCH] event=writer_end invocation=chat-inv mode=balanced query=\"q\"",
                              "INFO [GORSEL_SEARCH] event=writer_end invocation=graph-inv mode=balanced query=\"q\"",
                          }));

  // An entry of another type, on the invocation or on its parent.
  logs.Clear();
  auto own = NewInvocation("chat-inv", parent);
  // A std::string under the emitter's key, so the lookup finds an entry but cannot read it as an
  // emitter.
  own->SetState("eventEmitter", std::string("not an emitter"));
  emitGorselSearchEvent(agent::agent::WithInvocation({}, own), ev);
  // Set only now, so that the first warning can come only from the entry on the invocation itself.
  parent->SetState("eventEmitter", 42);
  // This invocation has no entry of its own, which sends the lookup on to the parent's int.
  emitGorselSearchEvent(agent::agent::WithInvocation({}, NewInvocation("other", parent)), ev);
  // Picks out the warnings; each of the two emits also wrote its normal audit line first.
  auto warnings = logs.Matching("WARN");
  ASSERT_EQ(warnings.size(), 2u);
  // The full name of std::string differs between standard libraries, so only its start is
  // compared. The int below has one spelling and is compared whole.
  EXPECT_TRUE(base::HasPrefix(
      warnings[0], "WARN [GORSEL_SEARCH] event skipped: invocation state \"eventEmitter\" holds std::"))
      << warnings[0];
  EXPECT_EQ(warnings[1],
            "WARN [GORSEL_SEARCH] event skipped: parent invocation state \"eventEmitter\" holds int, not a graph "
            "event emitter");
}

// Results that differ by number only. The content is 4 bytes long, hence content_len=4, and the
// stage is left unset, hence "stage=" with nothing after it.
gorsel::SearchResult Result(int i) {
  return {.Title = "T" + std::to_string(i), .URL = "https://r.example/" + std::to_string(i), .Content = "abcd",
          .Source = "web", .Query = "q"};
}

TEST(SearchEventsTest, AuditLineOfEveryEventType) {
  // Shared by the query_plan case and by the check on the plan's JSON at the end.
  gorsel::SearchPlan plan{.Topic = "GPT4", .Queries = {{.Query = "GPT4 price", .Priority = 1}}};
  // Stock, calc and skip_search are left unset, so their defaults have to be logged as false.
  gorsel::Classification classification{.ShouldSearch = true, .Intent = "factual", .Sources = {"web", "academic"},
                                        .NeedWeather = true};
  // One event with every line it must produce, in order. Some cases aim at the edges: a failed
  // tool_result carries a result that must not be listed, and a successful one without an action
  // takes the tool's name. Metadata given as z, a is logged as a, z because its keys are sorted,
  // and the two Chinese characters of a writer_delta count as 6 bytes.
  struct Case {
    SearchEvent event;
    // Level and text of each line; an empty list means that nothing may be logged.
    std::vector<std::string> lines;
  } cases[] = {
      {{.Type = "classification", .Mode = "speed", .Query = "q", .Classification = classification},
       {"INFO [GORSEL_SEARCH] event=classification invocation=inv mode=speed query=\"q\" should_search=true "
        "skip_search=false intent=factual sources=web,academic widgets=weather:true,stock:false,calc:false"}},
      {{.Type = "classification", .Mode = "speed", .Query = "q"},
       {"INFO [GORSEL_SEARCH] event=classification invocation=inv mode=speed query=\"q\""}},
      {{.Type = "query_plan", .Mode = "quality", .Query = "q", .Queries = {"a", "b"}, .QueryTotal = 2, .SearchPlan = plan},
       {"INFO [GORSEL_SEARCH] event=query_plan invocation=inv mode=quality query=\"q\" query_total=2 queries=a | b "
        "plan=" + gorselSearchPlanForLog(plan)}},
      {{.Type = "start", .Mode = "speed", .Query = "q", .Queries = {"a", "b"}, .QueryTotal = 2},
       {"INFO [GORSEL_SEARCH] event=start invocation=inv mode=speed query=\"q\" query_total=2 queries=a | b"}},
      {{.Type = "results", .Mode = "speed", .Query = "北京", .Queries = {}, .QueryIndex = 2, .QueryTotal = 3,
        .ResultCount = 12, .Results = {Result(1), Result(2), Result(3), Result(4)}},
       {"INFO [GORSEL_SEARCH] event=results invocation=inv mode=speed index=2/3 query=\"北京\" new_results=4 "
        "total_results=12",
        "INFO [GORSEL_SEARCH] result invocation=inv index=1 query=\"q\" title=\"T1\" url=\"https://r.example/1\" "
        "source=web stage= content_len=4",
        "INFO [GORSEL_SEARCH] result invocation=inv index=2 query=\"q\" title=\"T2\" url=\"https://r.example/2\" "
        "source=web stage= content_len=4",
        "INFO [GORSEL_SEARCH] result invocation=inv index=3 query=\"q\" title=\"T3\" url=\"https://r.example/3\" "
        "source=web stage= content_len=4",
        "INFO [GORSEL_SEARCH] result invocation=inv index=4 query=\"q\" title=\"T4\" url=\"https://r.example/4\" "
        "source=web stage= content_len=4"}},
      {{.Type = "research_start", .Mode = "speed", .Query = "q", .StepTotal = 6},
       {"INFO [GORSEL_SEARCH] event=research_start invocation=inv mode=speed query=\"q\" step_total=6"}},
      {{.Type = "research_step", .Mode = "quality", .Query = "q", .Step = 2, .StepTotal = 6, .Action = "deep_read",
        .Message = "reading \"a\"", .Metadata = {{"z", 1}, {"a", "<b>&"}}},
       {"INFO [GORSEL_SEARCH] event=research_step invocation=inv mode=quality action=deep_read step=2/6 query=\"q\" "
        "message=\"reading \\\"a\\\"\" metadata={\"a\":\"\\u003cb\\u003e\\u0026\",\"z\":1}"}},
      {{.Type = "tool_call", .Mode = "speed", .Query = "q", .Step = 1, .Action = "web_search",
        .ToolCall = gorsel::ToolCallEvent{.Name = "web_search", .Args = {{"queries", base::Json::array({"a"})}}}},
       {"INFO [GORSEL_SEARCH] event=tool_call invocation=inv mode=speed action=web_search step=1 query=\"q\" "
        "args={\"queries\":[\"a\"]}"}},
      {{.Type = "tool_call", .Mode = "speed", .Query = "q", .Step = 1, .Action = "done"},
       {"INFO [GORSEL_SEARCH] event=tool_call invocation=inv mode=speed action=done step=1 query=\"q\" args="}},
      {{.Type = "tool_result", .Mode = "speed", .Query = "q", .Action = "web_search",
        .ToolResult = gorsel::ToolResultEvent{.ResultCount = 0, .Results = {Result(1)}, .Error = "timeout", .Step = 3}},
       {"WARN [GORSEL_SEARCH] event=tool_result_failed invocation=inv mode=speed action=web_search query=\"q\" step=3 "
        "results=0 error=timeout"}},
      {{.Type = "tool_result", .Mode = "speed", .Query = "q", .ResultCount = 1, .Step = 3,
        .ToolResult = gorsel::ToolResultEvent{.Name = "web_search", .Results = {Result(1)}}},
       {"INFO [GORSEL_SEARCH] event=tool_result invocation=inv mode=speed action=web_search step=3 query=\"q\" "
        "results=1",
        "INFO [GORSEL_SEARCH] tool_result invocation=inv index=1 query=\"q\" title=\"T1\" url=\"https://r.example/1\" "
        "source=web stage= content_len=4"}},
      {{.Type = "source_block", .Mode = "speed", .Query = "q",
        .SourceBlock = gorsel::SourceBlock{.Results = {Result(5)}, .Widgets = {{.Kind = "weather"}}}},
       {"INFO [GORSEL_SEARCH] event=source_block invocation=inv mode=speed query=\"q\" results=1 widgets=1",
        "INFO [GORSEL_SEARCH] source invocation=inv index=1 query=\"q\" title=\"T5\" url=\"https://r.example/5\" "
        "source=web stage= content_len=4"}},
      {{.Type = "source_block", .Mode = "speed", .Query = "q"},
       {"INFO [GORSEL_SEARCH] event=source_block invocation=inv mode=speed query=\"q\" results=0 widgets=0"}},
      {{.Type = "widget", .Mode = "speed", .Query = "q",
        .Widget = gorsel::WidgetResult{.Kind = "weather", .Query = "北京天气", .Title = "Beijing"}},
       {"INFO [GORSEL_SEARCH] event=widget invocation=inv kind=weather query=\"北京天气\" title=\"Beijing\" error=\"\""}},
      {{.Type = "widget", .Mode = "speed", .Query = "q"},
       {"INFO [GORSEL_SEARCH] event=widget invocation=inv mode=speed query=\"q\""}},
      {{.Type = "writer_start", .Mode = "speed", .Query = "q", .ResultCount = 7},
       {"INFO [GORSEL_SEARCH] event=writer_start invocation=inv mode=speed query=\"q\" results=7"}},
      {{.Type = "writer_delta", .Mode = "speed", .Query = "q", .Message = "北京"},
       {"DEBUG [GORSEL_SEARCH] event=writer_delta invocation=inv mode=speed query=\"q\" chars=6"}},
      {{.Type = "end", .Mode = "speed", .Query = "q", .ResultCount = 7},
       {"INFO [GORSEL_SEARCH] event=end invocation=inv mode=speed query=\"q\" results=7 metadata={}"}},
      {{.Type = "error", .Mode = "speed", .Query = "q", .Error = "all Gorsel search backends are circuit-open",
        .Action = "web_search"},
       {"WARN [GORSEL_SEARCH] event=error invocation=inv mode=speed action=web_search query=\"q\" "
        "error=all Gorsel search backends are circuit-open"}},
      {{.Type = "something_else", .Query = "q"}, {}},
  };
  auto ctx = agent::agent::WithInvocation({}, NewInvocation("inv"));
  for (const auto& c : cases) {
    // A fresh capture for each case, so lines from one case cannot be counted in the next.
    LogCapture logs;
    logGorselSearchEvent(ctx, c.event);
    EXPECT_EQ(logs.Lines(), c.lines) << c.event.Type;
  }
  // The query_plan case builds its expected line with this same function, so it would not notice a
  // change of format; this literal does. The plan's fields keep their written order, topic before
  // queries.
  EXPECT_EQ(gorselSearchPlanForLog(plan),
            R"({"topic":"GPT4","queries":[{"query":"GPT4 price","priority":1}]})");
  EXPECT_EQ(gorselSearchPlanForLog(std::nullopt), "{}");
}

TEST(SearchEventsTest, AuditLinesReachTheSearchLog) {
  testkit::TempDir dir;
  config::LogConfig log;
  // The directory is temporary, so the files hold only what this test logs.
  log.Dir = dir / "logs";
  logger::InitLoggerWithConfig(&log);
  auto ctx = agent::agent::WithInvocation({}, NewInvocation("inv"));
  emitGorselSearchEvent(ctx, {.Type = "query", .Mode = "speed", .Query = "GPT4", .QueryIndex = 1, .QueryTotal = 1});
  emitGorselSearchEvent(ctx, {.Type = "writer_delta", .Mode = "speed", .Query = "GPT4", .Message = "abc"});
  // The logger and the mirror belong to the whole process. Both are unset before the files are
  // read, so that later tests do not log into this directory.
  logger::SetProcessLogger(nullptr);
  logger::SetMessageMirror(nullptr);

  const std::string query_line = "[GORSEL_SEARCH] event=query invocation=inv mode=speed index=1/1 query=\"GPT4\"";
  // A file that cannot be read counts as empty, so the test fails on the missing line below and
  // goes on.
  auto main_log = base::ReadFile(dir / "logs/Brindell.log").value_or("");
  // The message is quoted a second time as the value of msg, so the quotes around GPT4 appear
  // escaped in the file.
  EXPECT_TRUE(base::Contains(main_log, "level=INFO msg=" + base::Quote(query_line))) << main_log;
  EXPECT_FALSE(base::Contains(main_log, "writer_delta"));  // debug stays out of the main log at info

  auto lines = base::Split(base::ReadFile(dir / "logs/gorsel-search.log").value_or(""), "\n");
  // Splitting "a\nb\n" gives "a", "b" and an empty last piece, hence 3. This has to be an ASSERT
  // because the entries are indexed below.
  ASSERT_EQ(lines.size(), 3u);  // two lines and the last newline
  // The line starts with a time that changes from run to run, so its end and its start are checked
  // separately.
  EXPECT_TRUE(base::HasSuffix(lines[0], " level=INFO msg=" + base::Quote(query_line))) << lines[0];
  EXPECT_TRUE(base::HasPrefix(lines[0], "time="));
  // The debug line that the main log left out is kept here, with chars=3 for "abc".
  EXPECT_TRUE(base::HasSuffix(
      lines[1], " level=DEBUG msg=" + base::Quote("[GORSEL_SEARCH] event=writer_delta invocation=inv mode=speed "
                                                   "query=\"GPT4\" chars=3")))
      << lines[1];
}

}  // namespace
}  // namespace brindell::api::agui::agents::chat

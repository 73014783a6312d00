// The completion runner over a stand-in framework runner: which runs queue
// memory extraction, and that the foreground mark ends on every path.
#include "service/work/scheduling/completion_runner.h"

#include "service/work/scheduling/test_util.h"
#include "testing/agent/scripted_model.h"
#include "testing/common/fake_clock.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>

#include <atomic>

namespace brindell::service::work {
namespace {

namespace am = agent::model;
namespace ev = agent::event;
namespace session = agent::session;
using testkit::Eventually;

constexpr const char* kRunnerUser = "local-1";

// With done left true this is the kind of event that workEventHasFinalAssistant accepts: not
// partial, no error, no tool call and an assistant message. Passing false yields the same text as
// an unfinished answer.
ev::Event Answer(std::string text, bool done = true) {
  am::Response r;
  r.object = std::string(am::kObjectChatCompletion);
  r.done = done;
  r.choices.push_back({.message = am::Message::Assistant(std::move(text))});
  return ev::New("inv", "work", r);
}

// The text sits in the delta of a partial response, so it never counts as a final answer, however
// complete it reads.
ev::Event Piece(std::string text) {
  am::Response r;
  r.object = std::string(am::kObjectChatCompletionChunk);
  r.is_partial = true;
  r.choices.push_back({.delta = am::Message::Assistant(std::move(text))});
  return ev::New("inv", "work", r);
}

// Carries no choices and so is not an answer itself. Its object name is what tells the completion
// runner that the run went through.
ev::Event Completion() {
  am::Response r;
  r.object = std::string(ev::kObjectRunnerCompletion);
  r.done = true;
  return ev::New("inv", "work", r);
}

// Plays set events, or pieces without end until its context ends.
class FakeRunner : public agent::runner::Runner {
 public:
  std::vector<ev::Event> events;
  bool endless = false;
  std::optional<base::Error> refuse;
  // Atomic because the stream's task clears it while the test polls it.
  std::atomic<bool> producing{false};

  base::Result<agent::runner::EventStream> Run(const base::Context& ctx, const std::string&, const std::string&,
                                               am::Message, const std::vector<agent::runner::RunOption>&) override {
    if (refuse) return tl::unexpected(*refuse);
    if (!endless) return agent::runner::EventStream::Of(events);
    // Set before the task starts, so a test cannot mistake a task that has not begun for one that
    // has ended.
    producing = true;
    return agent::runner::EventStream::Start(ctx, 0, [this](const base::Context& c, base::Channel<ev::Event>& out) {
      // Send fails once the context ends, which is the way out of this loop.
      while (out.Send(c, Piece("more "))) {
      }
      producing = false;
    });
  }
  base::Status Close() override { return base::Ok(); }
};

class CompletionRunnerTest : public ::testing::Test {
 protected:
  // The worker ends once its coordinator is closed; workers_ then joins it.
  ~CompletionRunnerTest() override {
    // Null if SetUp stopped before creating the coordinator.
    if (coordinator_) (void)coordinator_->Close();
  }
  void SetUp() override {
    auto store = newWorkMemoryStore(dir_.str(), kRunnerUser, std::make_shared<testutil::JournalExtractorModel>(journal_), true);
    ASSERT_TRUE(store) << store.error().message();
    // The clock never moves, so a queued local memory job waits for its lease and stays countable.
    coordinator_ = newWorkBackgroundCoordinator(scheduler_, sessions_, *store, {}, workers_, clock_);
    // MemoryLocal answers true so that queued jobs need a lease; a remote job would not be held
    // back by the still clock, and the pending counts below would depend on timing.
    runner_ = std::make_shared<workCompletionRunner>(workCompletionRunnerOptions{.Runner = inner_,
                                                                                 .Sessions = sessions_,
                                                                                 .Background = coordinator_,
                                                                                 .Scheduler = scheduler_,
                                                                                 .UserID = kRunnerUser,
                                                                                 .MemoryLocal = [] { return true; },
                                                                                 .MemoryModelName = "tiny"});
  }
  void StoreTurn(const std::string& app, const std::string& thread) {
    auto created = sessions_->CreateSession(base::Context(), {app, kRunnerUser, thread}, {});
    ASSERT_TRUE(created);
    for (auto e : testutil::Turn(app, kRunnerUser, thread, "I like tea", "Noted")->Events()) {
      ASSERT_TRUE(sessions_->AppendEvent(base::Context(), **created, e));
    }
  }

  // Declared first, so it is destroyed after the coordinator that was given it.
  base::TaskGroup workers_;
  testkit::TempDir dir_;
  std::shared_ptr<testkit::FakeClock> clock_ = std::make_shared<testkit::FakeClock>();
  std::shared_ptr<testutil::Journal> journal_ = std::make_shared<testutil::Journal>();
  std::shared_ptr<session::Service> sessions_ = session::NewInMemoryService();
  std::shared_ptr<workModelScheduler> scheduler_ = newWorkModelScheduler(1, std::chrono::seconds(8),
                                                                         std::chrono::seconds(2), clock_);
  std::shared_ptr<FakeRunner> inner_ = std::make_shared<FakeRunner>();
  std::shared_ptr<workBackgroundCoordinator> coordinator_;
  std::shared_ptr<workCompletionRunner> runner_;
};

TEST_F(CompletionRunnerTest, QueuesMemoryOnlyAfterACompleteAnswerWithoutError) {
  // Two answers that ask for a tool, one in the message and one in the delta next to ordinary
  // text. Either place is enough to make the answer not final.
  auto tool_answer = Answer("");
  tool_answer.response->choices[0].message.tool_calls.push_back(testkit::Call("c1", "exec_command", "{}"));
  auto delta_tool_answer = Answer("I will look");
  delta_tool_answer.response->choices[0].delta.tool_calls.push_back(testkit::Call("c1", "exec_command", "{}"));
  // The second case covers both fallbacks: no session exists under "Brindell", so "work" is tried
  // next, and the empty user is replaced by the configured one. The case with an error after the
  // answer has no completion event, yet a stream that ends under a live context counts as
  // complete, so it is the remembered error that keeps memory from being queued.
  struct Case {
    std::string name;
    std::vector<ev::Event> events;
    bool queued;
    std::string app = "Brindell";
    std::string user = kRunnerUser;
  } cases[] = {
      {"answer", {Piece("No"), Answer("Noted"), Completion()}, true},
      {"answer under the runner's app, run without a user", {Answer("Noted"), Completion()}, true, "work", ""},
      {"error after the answer", {Answer("Noted"), ev::NewError("inv", "work", "run_error", "boom")}, false},
      {"error record", {[] { auto e = Answer("Noted"); e.response->error = am::ResponseError{.message = "x"}; return e; }()},
       false},
      {"tool calls", {tool_answer, Completion()}, false},
      {"tool calls in the delta", {delta_tool_answer, Completion()}, false},
      {"not done", {Answer("Noted", false), Completion()}, false},
      {"pieces only", {Piece("Noted"), Completion()}, false},
  };
  int thread = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A thread of its own for each case, because memory jobs of one thread merge and a second one
    // would not raise the count.
    const std::string id = "t" + std::to_string(++thread);
    StoreTurn(c.app, id);
    inner_->events = c.events;
    // Jobs from earlier cases stay queued, so the check compares the difference and not the total.
    const auto before = coordinator_->Snapshot().pendingMemories;
    {
      auto stream = runner_->Run(base::Context(), c.user, id, am::Message::User("I like tea"));
      ASSERT_TRUE(stream);
      EXPECT_EQ(scheduler_->Snapshot().foregroundRuns, 1);
      EXPECT_EQ(stream->Collect().size(), c.events.size());  // every event, unchanged
    }  // dropping the stream waits for its forwarder
    // The forwarder ends the mark and queues memory after it has closed the output, so reading the
    // stream to its end is not enough; both checks have to wait until the stream is dropped.
    EXPECT_EQ(scheduler_->Snapshot().foregroundRuns, 0);
    EXPECT_EQ(coordinator_->Snapshot().pendingMemories - before, c.queued ? 1 : 0);
  }
}

TEST_F(CompletionRunnerTest, AReaderThatLeavesAtTheRunsEndStillHasItLearnedFrom) {
  // An HTTP handler ends its request, and so the run's context, as soon as
  // it has the runner's completion, without waiting for the stream's end.
  inner_->events = {Answer("Noted"), Completion()};
  // As many rounds as the coordinator keeps threads (8), less one.
  for (int i = 0; i < 7; ++i) {
    const std::string id = "r" + std::to_string(i);
    StoreTurn("Brindell", id);
    const auto before = coordinator_->Snapshot().pendingMemories;
    auto [ctx, cancel] = base::WithCancel(base::Context());
    {
      auto stream = runner_->Run(ctx, kRunnerUser, id, am::Message::User("I like tea"));
      ASSERT_TRUE(stream);
      // Stops at the completion event without asking for the end of the stream, as such a handler
      // would.
      while (auto e = stream->Recv()) {
        if (e->response && e->response->object == ev::kObjectRunnerCompletion) break;
      }
      // The cancellation races with the forwarder, which may already have seen the inner stream
      // end or may find its context gone and abandon the run. Both ways lead to the same decision,
      // since an answer and the completion were delivered without error. Repeating the round gives
      // different timings a chance.
      cancel();
    }  // dropped before its end
    ASSERT_EQ(coordinator_->Snapshot().pendingMemories - before, 1) << "round " << i;
  }
}

TEST_F(CompletionRunnerTest, CancelledRunDrainsTheInnerRunAndQueuesNothing) {
  StoreTurn("Brindell", "t");
  inner_->endless = true;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  {
    auto stream = runner_->Run(ctx, kRunnerUser, "t", am::Message::User("I like tea"));
    ASSERT_TRUE(stream);
    // One event has to arrive first, so that the run is known to be under way when it is
    // cancelled.
    ASSERT_TRUE(stream->Recv());
    EXPECT_EQ(scheduler_->Snapshot().foregroundRuns, 1);
    cancel();  // while the next event waits for its reader
    // Reads whatever was still on its way until the forwarder closes the stream.
    while (stream->Recv()) {
    }
  }
  EXPECT_EQ(scheduler_->Snapshot().foregroundRuns, 0);
  // The rest of the inner run is read by a separate task that may outlast the stream, so its end
  // is waited for and not expected at once.
  EXPECT_TRUE(Eventually([&] { return !inner_->producing; }));
  // Two conditions fail here: the run gave pieces but no final answer, and its completion never
  // reached the reader.
  EXPECT_EQ(coordinator_->Snapshot().pendingMemories, 0);
}

// Sessions whose reads fail with a coded error that quotes the user.
class FailingSessions : public session::Service {
 public:
  base::Result<std::shared_ptr<session::Session>> CreateSession(const base::Context&, const session::Key&,
                                                                session::StateMap) override {
    return Fail();
  }
  base::Result<std::shared_ptr<session::Session>> GetSession(const base::Context&, const session::Key&) override {
    return Fail();
  }
  base::Result<std::vector<std::shared_ptr<session::Session>>> ListSessions(const base::Context&, const std::string&,
                                                                            const std::string&) override {
    return Fail();
  }
  base::Status DeleteSession(const base::Context&, const session::Key&) override { return Fail(); }
  base::Status AppendEvent(const base::Context&, session::Session&, ev::Event) override { return Fail(); }
  base::Status Close() override { return base::Ok(); }

 private:
  // The message quotes what the user said and the code does not, so a log line shows which of the
  // two was used.
  static tl::unexpected<base::Error> Fail() { return base::Err(base::Error("disk full near \"I like tea\"", "db_io")); }
};

TEST_F(CompletionRunnerTest, SessionThatCannotBeLoadedIsLoggedByErrorCodeOnly) {
  testutil::LogCapture logs;
  // A runner of its own, since the fixture's one reads from working sessions. MemoryLocal is left
  // empty, and the failed load returns before it would be asked.
  workCompletionRunner runner({.Runner = inner_, .Sessions = std::make_shared<FailingSessions>(),
                               .Background = coordinator_, .Scheduler = scheduler_, .UserID = kRunnerUser});
  inner_->events = {Answer("Noted"), Completion()};
  {
    auto stream = runner.Run(base::Context(), kRunnerUser, "t", am::Message::User("I like tea"));
    ASSERT_TRUE(stream);
    stream->Collect();
  }
  // The lookup fails under both application names, and the last error is logged once, after the
  // loop. Dropping the stream above has waited for the forwarder, so the line is already there.
  EXPECT_TRUE(logs.Has("work: load completed session failed thread=t error_type=db_io")) << logs.All();
  EXPECT_FALSE(logs.Has("I like tea")) << logs.All();
  EXPECT_EQ(coordinator_->Snapshot().pendingMemories, 0);
}

// The mark is set before the inner runner is called, so a refusal has to take it back; otherwise
// the scheduler would go on counting a run that never began. The caller gets the inner error
// unchanged.
TEST_F(CompletionRunnerTest, RunThatFailsToStartEndsTheForegroundMark) {
  inner_->refuse = base::Error("agent \"x\" not found");
  auto stream = runner_->Run(base::Context(), kRunnerUser, "t", am::Message::User("hi"));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "agent \"x\" not found");
  EXPECT_EQ(scheduler_->Snapshot().foregroundRuns, 0);
}

}  // namespace
}  // namespace brindell::service::work

// The background coordinator: merging and ordering of jobs, the thread
// limit, run ids, expiry, the memory trim, superseded jobs and closing; the
// scheduled session service; and a summary on the real SQLite session
// service preempted by a chat through the scheduled model.
#include "service/work/scheduling/background.h"

#include "agent/agent/invocation.h"
#include "agent/session/sqlite/sqlite.h"
#include "agent/session/summary/summary.h"
#include "base/text/text.h"
#include "db/db.h"
#include "service/work/scheduling/test_util.h"
#include "testing/agent/scripted_model.h"
#include "testing/common/fake_clock.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>

namespace brindell::service::work {
namespace {

namespace am = agent::model;
namespace session = agent::session;
using namespace std::chrono_literals;
using testkit::Eventually;
using testutil::Turn;

constexpr const char* kApp = "Brindell";
constexpr const char* kUser = "local-1";

// The tests queue work behind a held job, release it and read the journal to see what ran and in
// which order. Members are destroyed in reverse order, so workers_, declared first, goes last,
// after the destructor body has closed the coordinator.
class CoordinatorTest : public ::testing::Test {
 protected:
  // The worker ends once its coordinator is closed; workers_ then joins it.
  ~CoordinatorTest() override {
    // Null when Start was never called or its store failed to open, and also after a test has
    // reset the coordinator itself.
    if (coordinator_) (void)coordinator_->Close();
  }
  // A coordinator without scheduler whose summary for thread "gate" waits
  // for the test, so that requests pile up behind it.
  void Start(std::int64_t max_threads = 0, std::shared_ptr<workModelScheduler> scheduler = nullptr,
             bool ignore_cancel = false) {
    // The journal is handed out here to the summaries and the extractor, so a test that wants a
    // fresh journal has to replace journal_ before it calls Start.
    summaries_ = std::make_shared<testutil::JournalSummaries>(journal_, "gate", ignore_cancel);
    auto store = newWorkMemoryStore(dir_.str(), kUser, std::make_shared<testutil::JournalExtractorModel>(journal_), true);
    ASSERT_TRUE(store) << store.error().message();
    memory_ = *store;
    // The fake clock goes into the coordinator, which lets a test age queued jobs by advancing it.
    // A failed assertion above leaves this function early, with coordinator_ still unset.
    coordinator_ = newWorkBackgroundCoordinator(std::move(scheduler), summaries_, memory_,
                                                {.MaxPendingThreads = max_threads}, workers_, clock_);
  }
  // Waiting until the job has reached the gate matters: requests made afterwards are then certain
  // to queue behind a running job, where otherwise their order would depend on thread timing. The
  // held job still counts as a pending summary, and its entry comes first in the journal once the
  // gate opens.
  void HoldWorker() {
    ASSERT_TRUE(Summary("gate"));
    ASSERT_TRUE(Eventually([&] { return summaries_->gate.Waiting() == 1; }));
  }
  base::Status Summary(const std::string& thread, const std::string& filter = "", bool force = false,
                       bool local = false) {
    return coordinator_->EnqueueSummary(base::Context(), session::Session({kApp, kUser, thread}), filter, force, local,
                                        "tiny");
  }
  // Texts are built from thread and n, so Memory("a", "1") shows up in the journal as "memory
  // user: a-q1|assistant: a-a1". An empty run leaves the turn without a run id to recognise it by.
  base::Status Memory(const std::string& thread, const std::string& n, const std::string& run = "") {
    return coordinator_->EnqueueMemory(*Turn(kApp, kUser, thread, thread + "-q" + n, thread + "-a" + n, run), false,
                                       "tiny");
  }
  // Opens the gate and waits until every queued job has run.
  std::vector<std::string> Drain() {
    // A running job stays in the counters, so zero in both means finished and not merely taken
    // from the queue. The wait is an expectation and not an assertion, so after a timeout the
    // caller still gets the journal to compare.
    summaries_->gate.Open();
    EXPECT_TRUE(Eventually([&] {
      auto s = coordinator_->Snapshot();
      return s.pendingSummaries == 0 && s.pendingMemories == 0;
    }));
    return journal_->Entries();
  }

  base::TaskGroup workers_;
  testkit::TempDir dir_;
  std::shared_ptr<testkit::FakeClock> clock_ = std::make_shared<testkit::FakeClock>();
  std::shared_ptr<testutil::Journal> journal_ = std::make_shared<testutil::Journal>();
  std::shared_ptr<testutil::JournalSummaries> summaries_;
  std::shared_ptr<workMemoryStore> memory_;
  std::shared_ptr<workBackgroundCoordinator> coordinator_;
};

using Entries = std::vector<std::string>;

// The later filter replaces the earlier one, while force sticks once it has been asked for:
// "first" with force and then "second" without give a single job for "second" with force=1. An
// entry without a filter shows two spaces after the thread name.
TEST_F(CoordinatorTest, SummaryRequestsOfOneThreadMerge) {
  Start();
  HoldWorker();
  ASSERT_TRUE(Summary("t", "first", true));
  ASSERT_TRUE(Summary("t", "second", false));
  // One is the held job of thread "gate", the other the merged job of "t"; without merging this
  // would be 3.
  EXPECT_EQ(coordinator_->Snapshot().pendingSummaries, 2);
  EXPECT_EQ(Drain(), (Entries{"summary gate  force=0", "summary t second force=1"}));
}

// The summary for c is requested last and still runs before both memory jobs, which then keep
// their own order, a before b.
TEST_F(CoordinatorTest, SummariesRunFirstThenMemoryOldestFirst) {
  Start();
  HoldWorker();
  ASSERT_TRUE(Memory("a", "1"));
  ASSERT_TRUE(Memory("b", "1"));
  ASSERT_TRUE(Summary("c"));
  EXPECT_EQ(Drain(), (Entries{"summary gate  force=0", "summary c  force=0", "memory user: a-q1|assistant: a-a1",
                              "memory user: b-q1|assistant: b-a1"}));
}

TEST_F(CoordinatorTest, ThreadLimitEvictsOldestMemoryJobsThenOldestSummaries) {
  Start(0);  // the default limit: 8 threads
  HoldWorker();
  ASSERT_TRUE(Memory("a", "1"));
  ASSERT_TRUE(Memory("b", "1"));
  for (std::string t : {"s1", "s2", "s3", "s4", "s5"}) ASSERT_TRUE(Summary(t));
  // Eight threads: gate, a, b, s1..s5. A thread that has work already evicts nothing.
  ASSERT_TRUE(Memory("b", "2"));
  EXPECT_EQ(coordinator_->Snapshot().pendingMemories, 2);
  ASSERT_TRUE(Summary("n"));  // a ninth: the oldest memory job (a's) goes
  EXPECT_EQ(coordinator_->Snapshot().pendingMemories, 1);
  ASSERT_TRUE(Summary("m"));  // b's memory job goes
  EXPECT_EQ(coordinator_->Snapshot().pendingMemories, 0);
  ASSERT_TRUE(Summary("p"));  // no memory left: the oldest summary, gate's (running), goes
  // There were eight summaries before this request: gate, s1 to s5, n and m. Adding p and evicting
  // gate leaves eight again.
  EXPECT_EQ(coordinator_->Snapshot().pendingSummaries, 8);
  // Eviction takes the gate job out of the count but does not stop it: it was already running, so
  // its entry still comes first. The memory jobs of a and b leave no entry.
  EXPECT_EQ(Drain(), (Entries{"summary gate  force=0", "summary s1  force=0", "summary s2  force=0",
                              "summary s3  force=0", "summary s4  force=0", "summary s5  force=0",
                              "summary n  force=0", "summary m  force=0",
                              "summary p  force=0"}));
}

TEST_F(CoordinatorTest, RunIDsAlreadyFoldedInAreSkippedAndOnlyTheLastFourKept) {
  Start();
  HoldWorker();
  // The fifth turn pushes out the first, both from the messages and from the remembered run ids,
  // leaving turns 2 to 5 and r2 to r5.
  for (std::string n : {"1", "2", "3", "4", "5"}) ASSERT_TRUE(Memory("t", n, "r" + n));
  ASSERT_TRUE(Memory("t", "5", "r5"));  // the same run again: unchanged
  ASSERT_TRUE(Memory("t", "2", "r2"));  // still among the last four
  ASSERT_TRUE(Memory("t", "1", "r1"));  // forgotten: folded in again
  // Folding r1 in again makes it the newest turn and pushes out turn 2, hence the order 3, 4, 5,
  // 1. Had r2 or r5 been folded in again, their texts would appear at the end as well.
  EXPECT_EQ(Drain(), (Entries{"summary gate  force=0",
                              "memory user: t-q3|assistant: t-a3|user: t-q4|assistant: t-a4|user: t-q5|assistant: "
                              "t-a5|user: t-q1|assistant: t-a1"}));
}

TEST_F(CoordinatorTest, MemoryJobsExpireAfterThirtyMinutes) {
  // The limit is inclusive: a job that has waited exactly 30 minutes still runs, and one
  // nanosecond more drops it.
  struct Case {
    std::chrono::nanoseconds waited;
    bool runs;
  } cases[] = {{30min, true}, {30min + 1ns, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.waited.count());
    // A new capture for each case keeps the log lines of one case from answering for the other.
    testutil::LogCapture logs;
    journal_ = std::make_shared<testutil::Journal>();
    Start();
    HoldWorker();
    ASSERT_TRUE(Memory("t", "1"));
    // The clock has to move while the job is queued and the gate is still shut: earlier would not
    // age the job, later might find it already done.
    clock_->Advance(c.waited);
    auto entries = Drain();
    // The held summary accounts for one entry, the memory job for the second if it ran.
    EXPECT_EQ(entries.size(), c.runs ? 2u : 1u);
    EXPECT_EQ(logs.Has("work: dropped expired background memory thread=t"), !c.runs) << logs.All();
  }
}

TEST(MemoryMessagesTest, MergeKeepsTheNewestTurnsWithinTheCharacterBudget) {
  // Builds alternating user and assistant messages of the given lengths, starting with a user
  // message, so that two neighbours form a turn.
  auto messages = [](std::vector<std::size_t> sizes) {
    std::vector<am::Message> out;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // Two-byte characters: the budget counts code points, not bytes.
      std::string text;
      for (std::size_t k = 0; k < sizes[i]; ++k) text += "é";
      out.push_back(i % 2 == 0 ? am::Message::User(text) : am::Message::Assistant(text));
      // The index takes the place of the first two-byte character, so a message of size n is one
      // digit plus n-1 letters and still n code points. This holds for indexes below 10. The
      // minimum keeps substr in range for a size of 0, where an offset of 2 would throw.
      out.back().content = std::to_string(i) + out.back().content.substr(std::min<std::size_t>(2, sizes[i] * 2));
    }
    return out;
  };
  // Reduces a message to its leading digit and its length, which shows both which input survived
  // and how far it was cut. Numbering restarts with each call of messages, so after a merge '0'
  // and '1' may belong to the newer list.
  auto sizes = [](const std::vector<am::Message>& ms) {
    std::vector<std::pair<char, std::size_t>> out;
    for (const auto& m : ms) out.emplace_back(m.content[0], base::RuneCount(m.content));
    return out;
  };
  using Sizes = std::vector<std::pair<char, std::size_t>>;
  // Four turns (8 messages) and one more: the oldest turn goes.
  EXPECT_EQ(sizes(mergeWorkMemoryMessages(messages({1, 1, 1, 1, 1, 1, 1, 1}), messages({1, 1}))),
            (Sizes{{'2', 1}, {'3', 1}, {'4', 1}, {'5', 1}, {'6', 1}, {'7', 1}, {'0', 1}, {'1', 1}}));
  // Three messages of 20000 characters: the newest alone, cut to 12000.
  EXPECT_EQ(sizes(mergeWorkMemoryMessages(messages({4000, 3000}), messages({13000}))), (Sizes{{'0', 12000}}));
  // The 7000 and the 4000 would fit into 12000 together, yet the new message is expected alone:
  // the old question and its answer leave as a pair, and no answer stays behind without its
  // question.
  EXPECT_EQ(sizes(mergeWorkMemoryMessages(messages({9000, 7000}), messages({4000}))), (Sizes{{'0', 4000}}));
  // Two left are trimmed together: the first's share is 6000, the second needs only 5000.
  EXPECT_EQ(sizes(trimWorkMemoryMessages(messages({10000, 5000}))), (Sizes{{'0', 6000}, {'1', 5000}}));
  // The numbers follow from sharing what is left among the messages left. 12000 / 3 = 4000, of
  // which the first needs 3000; 9000 / 2 = 4500 goes to the second, which is cut to it; the last
  // has 4500 and needs 2000. What the last one leaves over is not given back to the second.
  EXPECT_EQ(sizes(trimWorkMemoryMessages(messages({3000, 12000, 2000}))), (Sizes{{'0', 3000}, {'1', 4500}, {'2', 2000}}));
  // A total of exactly 12000 is within the budget, so nothing is cut.
  EXPECT_EQ(sizes(trimWorkMemoryMessages(messages({6000, 6000}))), (Sizes{{'0', 6000}, {'1', 6000}}));
}

TEST_F(CoordinatorTest, JobReplacedWhileWaitingForTheModelIsSuperseded) {
  testutil::LogCapture logs;
  // The idle delay runs on the fake clock, so the job stays in its wait for the lease until the
  // test advances time.
  auto scheduler = newWorkModelScheduler(1, 1s, 1s, clock_);
  Start(0, scheduler);
  // The last argument marks the job as local, which is what makes it wait for the scheduler at
  // all.
  ASSERT_TRUE(Summary("t", "old", false, true));
  ASSERT_TRUE(Eventually([&] { return clock_->Waiters() == 1; }));  // waits out the idle delay
  ASSERT_TRUE(Summary("t", "new", false, true));
  // Advancing is safe to do at this point because the first job is known to be waiting; moving the
  // clock before that would not release a wait that starts later.
  clock_->Advance(1s);
  EXPECT_EQ(Drain(), (Entries{"summary t new force=0"}));
  EXPECT_FALSE(logs.Has("background task failed")) << logs.All();
  // The replaced job counts neither as failed nor as started: the single start line belongs to
  // "new".
  EXPECT_EQ(logs.Count("background task started task=summary thread=t model=tiny"), 1) << logs.All();
}

TEST_F(CoordinatorTest, ModelOfTheRunDecidesLocalAndName) {
  auto scheduler = newWorkModelScheduler(1, 1s, 1s, clock_);
  Start(0, scheduler);
  auto inv = std::make_shared<agent::agent::Invocation>();
  // The spaces around the name are deliberate: the log line below expects the name without them.
  // It also has to win over the name "given" passed with the request.
  inv->run_options.model = scheduler->WrapLocal(std::make_shared<testkit::ScriptedModel>("  local-model "));
  // Given as remote, the run's scheduled model makes the job local: it waits for a lease.
  ASSERT_TRUE(coordinator_->EnqueueSummary(agent::agent::WithInvocation(base::Context(), inv),
                                           session::Session({kApp, kUser, "t"}), "", false, false, "given"));
  // A waiter on the clock shows that the job is waiting out the idle delay, and therefore that it
  // was treated as local although the request said false.
  ASSERT_TRUE(Eventually([&] { return clock_->Waiters() == 1; }));
  testutil::LogCapture logs;
  clock_->Advance(1s);
  EXPECT_EQ(Drain(), (Entries{"summary t  force=0"}));
  // The trailing space in the expected text pins the end of the name, so a longer name or one with
  // extra characters would not match.
  EXPECT_TRUE(logs.Has("task=summary thread=t model=local-model ")) << logs.All();
}

// A bad key is reported to the caller at once with its error code, while a session that has
// nothing to extract is a success that leaves the queue as it was.
TEST_F(CoordinatorTest, RefusesInvalidKeysAndNothingToExtract) {
  Start();
  auto st = coordinator_->EnqueueSummary(base::Context(), session::Session({kApp, "", "t"}), "", false, false, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), session::kInvalidKeyCode);
  // A session without a complete turn queues nothing.
  EXPECT_TRUE(coordinator_->EnqueueMemory(session::Session({kApp, kUser, "t"}), false, ""));
  EXPECT_EQ(coordinator_->Snapshot().pendingMemories, 0);
}

TEST_F(CoordinatorTest, CloseCancelsTheRunningJobQuietlyAndRefusesLaterRequests) {
  testutil::LogCapture logs;
  // This scheduler runs on real time. The long last argument gives the cancelled job ample time to
  // react, so the absence of the timeout line below means something; the next test passes 50ms and
  // expects that line.
  auto scheduler = newWorkModelScheduler(1, 1ms, 20s);
  Start(0, scheduler);
  ASSERT_TRUE(Summary("gate", "", false, true));
  ASSERT_TRUE(Eventually([&] { return summaries_->gate.Waiting() == 1; }));
  EXPECT_EQ(coordinator_->Snapshot().scheduler.activeTask, "summary");
  ASSERT_TRUE(Memory("t", "1"));
  ASSERT_TRUE(coordinator_->Close());
  // Close has waited for the cancelled job to leave the gate, and the memory job queued behind it
  // is dropped without having run.
  EXPECT_EQ(summaries_->gate.Waiting(), 0);
  EXPECT_EQ(coordinator_->Snapshot().pendingMemories, 0);
  EXPECT_TRUE(coordinator_->Close());
  // A closed coordinator refuses both kinds of request with the scheduler's message. Closing it
  // twice, as above, is no error.
  EXPECT_EQ(Summary("x").error().message(), "Work model scheduler is closed");
  EXPECT_EQ(Memory("x", "1").error().message(), "Work model scheduler is closed");
  EXPECT_FALSE(logs.Has("background task failed")) << logs.All();
  EXPECT_FALSE(logs.Has("close timed out")) << logs.All();
  // The summary was cancelled at the gate, before the point where it writes its entry.
  EXPECT_EQ(journal_->Size(), 0u);
}

TEST_F(CoordinatorTest, JobThatIgnoresCancellationOutlivesCloseAndTheCoordinatorButNotItsOwner) {
  testutil::LogCapture logs;
  auto scheduler = newWorkModelScheduler(1, 1ms, 50ms);
  Start(0, scheduler, true);
  ASSERT_TRUE(Summary("gate", "", false, true));
  ASSERT_TRUE(Eventually([&] { return summaries_->gate.Waiting() == 1; }));
  // Close reports success even though the job is still at the gate; the timeout shows up in the
  // log alone.
  ASSERT_TRUE(coordinator_->Close());
  EXPECT_TRUE(logs.Has("work: background coordinator close timed out")) << logs.All();
  // The worker keeps what it uses alive after the coordinator is gone.
  coordinator_.reset();
  memory_.reset();
  std::weak_ptr<testutil::JournalSummaries> held = summaries_;
  // Moving the fixture's pointer out leaves one strong reference in the test, needed to open the
  // gate. Once that is reset, whatever the worker holds is all that can keep the object alive, and
  // the weak pointer tells when it lets go.
  auto summaries = std::move(summaries_);
  summaries->gate.Open();
  summaries.reset();
  // Its owner joins it: once that returns the job is done and the worker
  // has let go of everything.
  workers_.Join();
  EXPECT_EQ(journal_->Size(), 1u);
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(workers_.Size(), 0u);
}

// Adds nothing to the fixture: it gives these tests a suite name of their own. A test that does
// not call Start runs without a coordinator.
class ScheduledSessionsTest : public CoordinatorTest {};

TEST_F(ScheduledSessionsTest, SummaryRequestsGoToTheCoordinatorAndCloseRunsOnce) {
  Start();
  workScheduledSessionService sessions(summaries_, coordinator_, [] { return false; }, "tiny");
  HoldWorker();
  session::Session s({kApp, kUser, "t"});
  ASSERT_TRUE(sessions.EnqueueSummaryJob(base::Context(), s, "k", true));
  // The held job and the request for "t", which shows that the wrapper passed it to the
  // coordinator instead of the inner service.
  EXPECT_EQ(coordinator_->Snapshot().pendingSummaries, 2);
  summaries_->gate.Open();
  ASSERT_TRUE(Eventually([&] { return journal_->Size() == 2; }));
  ASSERT_TRUE(sessions.Close());
  ASSERT_TRUE(sessions.Close());
  // The second Close succeeds without reaching the inner service again.
  EXPECT_EQ(summaries_->closes, 1);
  EXPECT_FALSE(Summary("x"));  // the coordinator was closed first

  // Without a coordinator the inner service queues the summary itself.
  workScheduledSessionService plain(summaries_, nullptr, [] { return false; }, "");
  ASSERT_TRUE(plain.EnqueueSummaryJob(base::Context(), s, "k", false));
  // The journal tells the two routes apart: a job run by the coordinator is written as "summary
  // ...", a request handed straight to the inner service as "inner enqueue ...".
  EXPECT_EQ(journal_->Entries().back(), "inner enqueue t k force=0");
}

TEST_F(ScheduledSessionsTest, PassesThroughAndSaysWhatTheInnerServiceLacks) {
  workScheduledSessionService lacking(session::NewInMemoryService(), nullptr, [] { return false; }, "");
  base::Context ctx;
  session::Key key{kApp, kUser, "t"};
  ASSERT_TRUE(lacking.CreateSession(ctx, key, {}));
  auto got = lacking.GetSession(ctx, key);
  // Two checks, because a lookup can succeed and still return a null session.
  ASSERT_TRUE(got && *got);
  // The in-memory service handles plain sessions but not these extra operations, so the wrapper
  // answers with an error of its own in place of forwarding.
  EXPECT_EQ(lacking.AppendTrackEvent(ctx, key, {}).error().message(), "work session service does not support tracks");
  EXPECT_EQ(lacking.GetEventWindow(ctx, key, {}).error().message(),
            "work session service does not support event windows");

  // Over the SQLite service every mixin reaches it.
  testkit::TempDir dir;
  auto database = db::Database::Open((dir.path() / "s.sqlite3").string());
  ASSERT_TRUE(database);
  auto sqlite = session::NewSQLiteService(*database);
  ASSERT_TRUE(sqlite);
  workScheduledSessionService full(*sqlite, nullptr, [] { return false; }, "");
  ASSERT_TRUE(full.CreateSession(ctx, key, {}));
  ASSERT_TRUE(full.AppendTrackEvent(ctx, key, {.track = "agui", .payload = {{"type", "RUN_STARTED"}}}));
  auto track = full.GetTrackEvents(ctx, key, "agui", 0);
  ASSERT_TRUE(track);
  ASSERT_EQ(track->size(), 1u);
  ASSERT_TRUE(full.UpdateSessionState(ctx, key, {{"work.title", "T"}}));
  // Reads the session afresh through the wrapper, so the value has to have reached the store.
  EXPECT_EQ((*full.GetSession(ctx, key))->StateValue("work.title"), "T");
  ASSERT_TRUE(full.Close());
}

// A model that remembers the contexts it was called with.
class ContextRecordingModel : public am::Model {
 public:
  explicit ContextRecordingModel(std::shared_ptr<am::Model> inner) : inner_(std::move(inner)) {}
  am::Info Info() const override { return inner_->Info(); }
  base::Result<am::ResponseStream> GenerateContent(const base::Context& ctx, const am::Request& req) override {
    {
      // The lock covers the recording alone and is released before the inner call, so a slow model
      // does not block a test that asks for the contexts. Recording comes first, which makes a
      // call visible as soon as it begins.
      std::lock_guard lock(mu_);
      contexts_.push_back(ctx);
    }
    return inner_->GenerateContent(ctx, req);
  }
  // Returns a copy, since the worker may add another context while the test is still looking at
  // the result.
  std::vector<base::Context> Contexts() const {
    std::lock_guard lock(mu_);
    return contexts_;
  }

 private:
  const std::shared_ptr<am::Model> inner_;
  mutable std::mutex mu_;  // guards contexts_
  std::vector<base::Context> contexts_;
};

TEST(BackgroundContentionTest, ChatPreemptsARunningSummaryWhichRunsAgainAfterTheIdleDelay) {
  testutil::LogCapture logs;
  testkit::TempDir dir;
  auto database = db::Database::Open((dir.path() / "work_session_v2.sqlite3").string());
  ASSERT_TRUE(database);
  auto scripted = std::make_shared<testkit::ScriptedModel>("summarizer");
  // The first call streams without end, so it can finish only by being cancelled; the second one
  // delivers the summary.
  scripted->ThenEndless().ThenText("The user greeted twice.");
  auto summarizer_model = std::make_shared<ContextRecordingModel>(scripted);
  // With one recent user message kept and two turns stored below, the older turn remains as
  // material for the summary.
  auto sqlite = session::NewSQLiteService(
      *database, {.summarizer = session::NewModelSummarizer({.model = summarizer_model, .keep_recent_user_messages = 1})});
  ASSERT_TRUE(sqlite);
  base::Context ctx;
  session::Key key{kApp, kUser, "thread-1"};
  auto s = (*sqlite)->CreateSession(ctx, key, {});
  ASSERT_TRUE(s);
  for (auto e : Turn(kApp, kUser, "thread-1", "hello", "hi")->Events()) ASSERT_TRUE((*sqlite)->AppendEvent(ctx, **s, e));
  for (auto e : Turn(kApp, kUser, "thread-1", "hello again", "hi again")->Events()) {
    ASSERT_TRUE((*sqlite)->AppendEvent(ctx, **s, e));
  }

  base::TaskGroup workers;  // joins the worker before the database goes
  auto scheduler = newWorkModelScheduler(1, 100ms, 10s);
  auto coordinator = newWorkBackgroundCoordinator(scheduler, *sqlite, nullptr, {}, workers);
  // Answering true makes the summary local, so it shares the scheduler with the chat and can be
  // preempted by it.
  workScheduledSessionService sessions(*sqlite, coordinator, [] { return true; }, "summarizer");
  ASSERT_TRUE(sessions.EnqueueSummaryJob(ctx, **s, "", true));
  // The chat may start only once the summary is inside the model; otherwise it could simply go
  // first and nothing would be preempted.
  ASSERT_TRUE(Eventually([&] { return summarizer_model->Contexts().size() == 1; }));

  auto chat_model = std::make_shared<testkit::ScriptedModel>("chat");
  chat_model->ThenText("Hello there.");
  auto chat = scheduler->WrapLocal(chat_model);
  auto [chat_ctx, cancel] = base::WithTimeout(ctx, 20s);
  auto answer = chat->GenerateContent(chat_ctx, {});
  ASSERT_TRUE(answer) << answer.error().message();
  auto records = answer->Collect(chat_ctx);
  // Rules out that the answer ended because of the 20 second limit.
  ASSERT_FALSE(chat_ctx.Done());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().choices[0].message.content, "Hello there.");

  // Kept from the first call, this context still tells after the fact that it was cancelled and
  // why.
  base::Context preempted = summarizer_model->Contexts()[0];
  ASSERT_TRUE(preempted.Done());
  EXPECT_EQ(base::Cause(preempted).error().message(), "Work background model task was preempted");
  EXPECT_TRUE(Eventually([&] {
    return logs.Has("work: background task preempted task=summary thread=thread-1 reason=foreground");
  })) << logs.All();

  // A failed lookup and a summary not yet written both read as empty text, so the wait below just
  // tries again.
  auto summary = [&] {
    auto got = (*sqlite)->GetSessionSummary(ctx, **s, "");
    return got && *got ? (*got)->text : "";
  };
  ASSERT_TRUE(Eventually([&] { return summary() == "The user greeted twice."; })) << logs.All();
  // One call was preempted and one completed; a third would mean that the job had been repeated
  // needlessly.
  EXPECT_EQ(summarizer_model->Contexts().size(), 2u);
  EXPECT_FALSE(logs.Has("background task failed")) << logs.All();
  // Closes the coordinator too, so its worker can end before workers joins it at the end of the
  // scope.
  ASSERT_TRUE(sessions.Close());
}

TEST(BackgroundContentionTest, StepThatIgnoresCancellationIsDroppedAndTheChatProceeds) {
  testutil::LogCapture logs;
  auto scheduler = newWorkModelScheduler(1, 1ms, 200ms);
  testutil::Gate gate;
  // Declared after the scheduler and the gate it uses, so its destructor joins the thread while
  // both still exist.
  std::jthread background([&] {
    auto st = scheduler->RunBackground(base::Context(), kWorkModelTaskMemory, [&](const base::Context& ctx) {
      gate.Wait(ctx, false);
      return base::Ok();
    });
    // The step itself returns Ok, but the caller is told of the preemption, not of that result.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Work background model task was preempted");
  });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  auto chat_model = std::make_shared<testkit::ScriptedModel>("chat");
  chat_model->ThenText("Still here.");
  auto [chat_ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  auto answer = scheduler->WrapLocal(chat_model)->GenerateContent(chat_ctx, {});
  ASSERT_TRUE(answer);
  auto records = answer->Collect(chat_ctx);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().choices[0].message.content, "Still here.");
  // The 200 is the last argument given to the scheduler above: after that long the chat no longer
  // waits for the step, which is still standing at the gate.
  EXPECT_TRUE(logs.Has("work: background cancellation grace exceeded tasks=1 grace_ms=200")) << logs.All();
  // Has to happen before the scope ends, since joining the background thread waits for the step to
  // return.
  gate.Open();
}

TEST(BackgroundSnapshotTest, JSONFollowsTheSchedulerFields) {
  workBackgroundSnapshot s{.scheduler = {.active = 1, .activeTask = "memory"}, .pendingSummaries = 2,
                           .pendingMemories = 3};
  // The scheduler's fields stand beside the two counters and not in an object of their own, and
  // fields left at zero are written too.
  EXPECT_EQ(base::Json(s).dump(), R"({"active":1,"activeTask":"memory","foregroundRuns":0,"foregroundWaiting":0,)"
                                  R"("pendingMemories":3,"pendingSummaries":2})");
}

}  // namespace
}  // namespace brindell::service::work

/*
 * Checks scheduled runs at two levels. The first tests call the run context, the reply accumulator
 * and the output cutter directly with hand-made values. The others start jobs by hand through a
 * Service whose model replies are scripted, wait for the outcome, and compare the stored job with
 * what the runner, the channel or the trace recorded. Scripted replies are used up in order, one
 * per run, so the order of runs in a test must match its script.
 */
#include "service/work/cron/run.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "service/work/cron/service_test_util.h"
#include "service/work/debugrecorder/recorder.h"

namespace brindell::service::work::cron {
namespace {

namespace am = agent::model;
using base::Json;

// A channel that keeps what it was asked to send.
class FakeChannel : public channel::MessageSender {
 public:
  std::string ID() const override { return "fake"; }
  base::Status Run(const base::Context&) override { return base::Ok(); }
  base::Status SendMessage(const base::Context&, const std::string& target,
                           const channel::OutboundMessage& message) override {
    // The service may send from another thread while the test reads, so both sides take the lock
    // and Sent returns a copy.
    std::lock_guard lock(mu_);
    sent_.emplace_back(target, message.Text);
    return base::Ok();
  }
  std::vector<std::pair<std::string, std::string>> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

// The object name is what the accumulator goes by: this one makes the text a streamed piece, to be
// appended.
am::Response Chunk(std::string text) {
  am::Response r;
  r.object = "chat.completion.chunk";
  r.is_partial = true;
  am::Choice c;
  c.delta.content = std::move(text);
  r.choices.push_back(std::move(c));
  return r;
}

// A complete answer, with its text in message rather than delta; the accumulator lets it replace
// the streamed pieces.
am::Response Whole(std::string text) {
  am::Response r;
  r.object = "chat.completion";
  r.done = true;
  am::Choice c;
  c.message = am::Message::Assistant(std::move(text));
  c.finish_reason = "stop";
  r.choices.push_back(std::move(c));
  return r;
}

agent::event::Event Ev(am::Response r) { return agent::event::New("inv", "assistant", std::move(r)); }

TEST(CronRunTest, RunContextOverMaxRuns) {
  Job job;
  job.Policy.MaxRuns = 3;
  struct Case {
    std::int64_t run;
    std::int64_t remaining;
    bool final;
  } cases[] = {{1, 2, false}, {2, 1, false}, {3, 0, true}};
  // RunCount is set to the run being described, since a run is counted when it starts: run 1 of 3
  // leaves 2, run 3 leaves 0 and is final.
  for (const Case& c : cases) {
    job.Stats.RunCount = c.run;
    CronRunContext got = scheduledRunContext(job);
    EXPECT_EQ(got.RunIndex, c.run);
    EXPECT_TRUE(got.HasMaxRuns);
    EXPECT_EQ(got.MaxRuns, 3);
    EXPECT_EQ(got.RemainingRuns, c.remaining) << c.run;
    EXPECT_EQ(got.IsFinalRun, c.final) << c.run;
  }
  // Without a limit the remaining count is 0 as well, yet the run must not be called final.
  job.Policy.MaxRuns = 0;
  CronRunContext unlimited = scheduledRunContext(job);
  EXPECT_FALSE(unlimited.HasMaxRuns);
  EXPECT_EQ(unlimited.MaxRuns, 0);
  EXPECT_EQ(unlimited.RemainingRuns, 0);
  EXPECT_FALSE(unlimited.IsFinalRun);
}

TEST(CronRunTest, AccumulatorKeepsWholeAnswersAndTheLastError) {
  CronReplyAccumulator streamed;
  streamed.consume(Ev(Chunk("Hel")));
  streamed.consume(Ev(Chunk("lo")));
  EXPECT_EQ(streamed.reply(), "Hello");
  streamed.consume(Ev(Whole("Hello there")));
  // A chunk arriving after the whole answer must not be appended to it.
  streamed.consume(Ev(Chunk("ignored")));
  EXPECT_EQ(streamed.reply(), "Hello there");
  EXPECT_FALSE(streamed.error());

  CronReplyAccumulator failed;
  failed.consume(Ev(Chunk("partial")));
  am::Response err;
  err.error = am::ResponseError{.message = "model broke", .type = "api_error"};
  failed.consume(Ev(err));
  // The text from before the error survives, which is what lets a failed run store its partial
  // output.
  EXPECT_EQ(failed.reply(), "partial");
  ASSERT_TRUE(failed.error());
  EXPECT_EQ(failed.error()->message(), "model broke");
}

TEST(CronRunTest, StoredOutputIsTrimmedAndCutToCodePoints) {
  std::string long_reply;
  // Each letter takes two bytes, so the 2500 letters are 5000 bytes and the 2000 kept are 4000.
  // The two leading spaces are trimmed first and do not count toward the limit.
  for (int i = 0; i < 2500; ++i) long_reply += "é";
  std::string stored = sanitizeStoredOutput("  " + long_reply + "\n");
  EXPECT_EQ(stored.size(), 4000u);
  EXPECT_EQ(stored, long_reply.substr(0, 4000));
  EXPECT_EQ(sanitizeStoredOutput(" \n\t "), "");
  EXPECT_EQ(sanitizeStoredOutput(" short "), "short");
}

// Runs a job once by hand and waits for its outcome.
Job RunOnce(Service& svc, const Job& input) {
  // Adds a new job on each call, so the counters in the returned job cover this single run.
  auto job = svc.Add(input);
  EXPECT_TRUE(job) << (job ? "" : job.error().message());
  if (!job) return {};
  auto started = svc.RunNow(job->ID);
  EXPECT_TRUE(started) << (started ? "" : started.error().message());
  // Waits for the status to leave "running", which relies on RunNow having marked the job as
  // running by the time it returns.
  EXPECT_TRUE(WaitJob(svc, job->ID, [](const Job& j) { return j.LastStatus != kStatusRunning; }));
  return *svc.Get(job->ID);
}

// Runs one job twice and inspects the second run, where index 2 of 3 with 1 remaining differs from
// both the defaults and the first run.
TEST(CronRunTest, ARunSeesItsContextStateAndInstruction) {
  ServiceFixture f;
  f.model->ThenText("one").ThenText("two");
  auto svc = f.Make();
  Job input = ServiceFixture::EveryJob("1h", "  report run {{.Cron.RunIndex}} of {{.Cron.MaxRuns}}  ");
  input.Policy.MaxRuns = 3;
  auto job = svc->Add(input);
  for (int run = 1; run <= 2; ++run) {
    ASSERT_TRUE(svc->RunNow(job->ID));
    // Waits for the success count to reach this run's number before the clock moves, so the runs
    // do not overlap.
    ASSERT_TRUE(WaitJob(*svc, job->ID, [&](const Job& j) { return j.Stats.SuccessCount == run; }));
    // The session id contains the start time, so the clock must move between the runs for the ids
    // to differ. One second stays far below the job's hourly schedule.
    f.Advance(1s);
  }
  std::vector<TestRunner::Seen> runs = f.runner->Runs();
  ASSERT_EQ(runs.size(), 2u);
  const TestRunner::Seen& second = runs[1];
  // Pins the whole message: the two template fields are filled in, the outer blanks of the task
  // are gone and the flags read as true and false.
  EXPECT_EQ(second.message,
            "Execute the following existing scheduled job once now. Ignore any wording about future scheduling or "
            "sending to the current chat, because scheduling and delivery are already handled.\n\n"
            "Scheduled run context:\n- run_index: 2\n- has_max_runs: true\n- max_runs: 3\n- remaining_runs: 1\n"
            "- is_final_run: false\n\nTask:\nreport run 2 of 3");
  EXPECT_EQ(second.options.request_id, second.session_id);
  // The second run starts one second after the first, hence 10:00:01 in the expected id.
  EXPECT_EQ(second.session_id, fmt::format("cron:{}:{}", job->ID, T("2026-03-01T10:00:01Z").UnixNano()));
  EXPECT_NE(runs[0].session_id, second.session_id);
  const agent::session::StateMap& state = second.options.runtime_state;
  EXPECT_EQ(state.at("work.run_purpose"), "scheduled");
  EXPECT_EQ(state.at("zuduvozu.cron.scheduled_run"), true);
  EXPECT_EQ(state.at("zuduvozu.cron.job_id"), job->ID);
  EXPECT_EQ(state.at("zuduvozu.cron.run_index"), 2);
  EXPECT_EQ(state.at("zuduvozu.cron.has_max_runs"), true);
  EXPECT_EQ(state.at("zuduvozu.cron.max_runs"), 3);
  EXPECT_EQ(state.at("zuduvozu.cron.remaining_runs"), 1);
  EXPECT_EQ(state.at("zuduvozu.cron.is_final_run"), false);
  EXPECT_FALSE(state.contains("zuduvozu.delivery.channel"));  // headless
  // The instruction reaches the model as a system message of its own.
  std::vector<am::Request> requests = f.model->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Looks for an exact match in the second run's request, so the instruction has to arrive
  // unchanged and not merged into another system message.
  bool instructed = false;
  for (const am::Message& m : requests[1].messages) {
    if (m.role == "system" && m.content == kScheduledRunInstruction) instructed = true;
  }
  EXPECT_TRUE(instructed);
  // The run may be offered no command tool at all (no sandbox, or a profile
  // without one), and where it is, its commands do not run on the host.
  EXPECT_EQ(kScheduledRunInstruction.find("host command"), std::string_view::npos);
  EXPECT_EQ(kScheduledRunInstruction.find("Use exec_command"), std::string_view::npos);
  EXPECT_NE(kScheduledRunInstruction.find("If exec_command is offered, it runs commands in the sandbox of the workspace"),
            std::string_view::npos);
  ASSERT_TRUE(svc->Close());
}

TEST(CronRunTest, TemplateErrorsSendTheRawTask) {
  ServiceFixture f;
  auto svc = f.Make();
  // The template names a field the run context does not have. The run still succeeds, and the task
  // reaches the agent with its braces as written.
  Job done = RunOnce(*svc, ServiceFixture::EveryJob("1h", "count {{.Cron.Missing}}"));
  EXPECT_EQ(done.LastStatus, kStatusSucceeded);
  ASSERT_EQ(f.runner->Runs().size(), 1u);
  EXPECT_TRUE(f.runner->Runs()[0].message.ends_with("\nTask:\ncount {{.Cron.Missing}}"));
  ASSERT_TRUE(svc->Close());
}

TEST(CronRunTest, Outcomes) {
  ServiceFixture f;
  auto fake = std::make_shared<FakeChannel>();
  f.router->RegisterMessageSender(fake);
  std::string long_reply;
  for (int i = 0; i < 2500; ++i) long_reply += "ж";
  f.model->ThenText(long_reply)
      .ThenText("  \n ")
      .Then({Chunk("half an answer"),
             [] {
               am::Response r;
               r.error = am::ResponseError{.message = "upstream failed", .type = "api_error"};
               r.done = true;
               return r;
             }()})
      .ThenText("to nowhere")
      .ThenText("hidden");
  auto svc = f.Make();

  Job delivered = ServiceFixture::EveryJob("1h");
  delivered.Delivery = {"fake", "room1"};
  Job j = RunOnce(*svc, delivered);
  EXPECT_EQ(j.LastStatus, kStatusSucceeded);
  // The stored copy is cut to 2000 two-byte letters, 4000 bytes, while the channel below receives
  // all 2500.
  EXPECT_EQ(j.LastOutput, long_reply.substr(0, 4000));
  ASSERT_EQ(fake->Sent().size(), 1u);
  EXPECT_EQ(fake->Sent()[0], std::make_pair(std::string("room1"), long_reply));

  j = RunOnce(*svc, delivered);  // a blank reply: stored empty, never sent
  EXPECT_EQ(j.LastStatus, kStatusSucceeded);
  EXPECT_EQ(j.LastOutput, "");
  // Still the one message from the first run; the same holds after the failed run below.
  EXPECT_EQ(fake->Sent().size(), 1u);

  j = RunOnce(*svc, delivered);  // an error after text
  EXPECT_EQ(j.LastStatus, kStatusFailed);
  EXPECT_EQ(j.LastError, "upstream failed");
  EXPECT_EQ(j.LastOutput, "half an answer");
  EXPECT_EQ(j.Stats.FailureCount, 1);
  EXPECT_EQ(fake->Sent().size(), 1u);

  Job unsupported = ServiceFixture::EveryJob("1h");
  // No sender is registered under "x", so the turn itself succeeds and the router refuses the
  // delivery.
  unsupported.Delivery = {"x", "t1"};
  j = RunOnce(*svc, unsupported);
  EXPECT_EQ(j.LastStatus, kStatusDeliveryFailed);
  EXPECT_EQ(j.LastError, "outbound: unsupported channel: x");
  EXPECT_EQ(j.Stats.DeliveryFailureCount, 1);
  // The reply is stored even though it could not be delivered, so the result of the run is not
  // lost.
  EXPECT_EQ(j.LastOutput, "to nowhere");
  ASSERT_TRUE(svc->Close());
}

// The model never finishes, so the job's own limit of one second has to end the turn. A deadline
// counts as a failed run, not as a success with partial text.
TEST(CronRunTest, TimeoutStopsAnEndlessAnswer) {
  ServiceFixture f;
  f.model->ThenEndless();
  auto svc = f.Make();
  Job input = ServiceFixture::EveryJob("1h");
  input.TimeoutSec = 1;
  Job j = RunOnce(*svc, input);
  EXPECT_EQ(j.LastStatus, kStatusFailed);
  // The wording is left open because the error can come from the runner's event or from the
  // context itself.
  EXPECT_FALSE(j.LastError.empty());
  ASSERT_TRUE(svc->Close());
}

TEST(CronRunTest, ARecorderTracesTheRun) {
  ServiceFixture f;
  testkit::TempDir traces;
  f.model->ThenText("traced");
  ServiceOptions o;
  // The clock borrows the fixture by reference; f is declared before svc and so outlives it.
  o.clock = [&f] { return f.Now(); };
  o.recorder = std::make_shared<debugrecorder::Recorder>(traces.str(), "safe");
  // Made directly instead of through the fixture's Make, since the recorder has to be in the
  // options.
  auto svc = Service::New(f.dir.str(), f.runner, f.router, std::move(o));
  ASSERT_TRUE(svc);
  Job input = ServiceFixture::EveryJob("1h");
  // An undeliverable target gives the trace a delivery error to record, although the agent turn
  // succeeds.
  input.Delivery = {"x", "t1"};
  Job j = RunOnce(**svc, input);
  EXPECT_EQ(j.LastStatus, kStatusDeliveryFailed);
  std::vector<std::string> results;
  // Searches the whole tree, so the test does not depend on how the recorder names its folders.
  // One run must leave one result.
  for (const auto& e : std::filesystem::recursive_directory_iterator(traces.path())) {
    if (e.path().filename() == "result.json") results.push_back(e.path().string());
  }
  ASSERT_EQ(results.size(), 1u);
  base::Result<std::string> text = base::ReadFile(results[0]);
  ASSERT_TRUE(text);
  Json result = Json::parse(*text);
  // The trace must tell the same outcome as the stored job: executeJob hands the same two errors
  // to trace.close and finishRun.
  EXPECT_EQ(result["status"], "delivery_failed");
  EXPECT_EQ(result["error"], "outbound: unsupported channel: x");
  ASSERT_TRUE((*svc)->Close());
}

}  // namespace
}  // namespace brindell::service::work::cron

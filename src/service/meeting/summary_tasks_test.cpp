/*
 * Tests the life of a meeting notes generation on a real MeetingService over a SQLite file in a
 * temporary directory, with fake models and either scripted summarizers or scripted chat answers.
 * Start builds the service around the summarizer a test hands it and has to come before the other
 * helpers, which reach the store through svc_. A generation passes its input to the summarizer,
 * whose pieces come back through the callback, become the draft and are announced to the panel.
 * The tests then compare three views of that run: the stored row (Summary), the panel's events
 * (Events) and the inputs the summarizer received (Inputs). SummaryGate holds a run open while a
 * test looks at it.
 */
#include "service/meeting/service.h"

#include "base/error/invalid_request.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/meeting/notes/notes_summarizer.h"
#include "service/meeting/notes/notes_validation.h"
#include "service/meeting/store/errors.h"
#include "service/meeting/test_util.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>

#include <condition_variable>

namespace brindell::service::meeting {
namespace {

// Notes that pass validation: the Chinese document of a model that wrote nothing.
constexpr std::string_view kSummaryValidTitle = "# 会议纪要\n\n";
// Separate from the title so that valid notes arrive as two pieces; the committed content must
// equal the title followed directly by this body.
constexpr std::string_view kSummaryValidBody =
    "## 会议概览\n未提及\n\n## 核心内容\n未提及\n\n## 讨论要点\n- 未提及\n\n## 决议事项\n暂无明确决议\n\n"
    "## 待办任务\n暂无明确待办\n\n## 备注\n未提及\n";

// Holds the attempts that wait on it until it opens or their generation is cancelled.
class SummaryGate {
 public:
  // Polls every 10 ms because cancelling the context does not notify cv_; with a plain wait, a
  // cancelled generation would stay blocked until Open. The wait releases mu_, so Open and Entered
  // can run meanwhile.
  void Wait(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    // Counted before waiting, so Entered() includes the attempts that are still held.
    ++entered_;
    while (!open_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
  // The gate stays open: an attempt that arrives later passes without waiting.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  // Guards open_ and entered_, which the test and the generations touch from different threads.
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
};

// Runs each attempt from its script (the last one repeats) and keeps the inputs.
class ScriptedSummarizer : public IncrementalSummarizer {
 public:
  using Attempt = std::function<base::Status(const base::Context&, const SummaryInput&, const SummaryCallback&)>;
  // Needs at least one attempt, since the index is the smaller of calls and attempts, minus one.
  explicit ScriptedSummarizer(std::vector<Attempt> attempts) : attempts_(std::move(attempts)) {}

  // The call is recorded before the index is taken, so it counts itself: with two attempts, calls
  // 1, 2 and 3 run indexes 0, 1 and 1.
  base::Status SummarizeIncremental(const base::Context& ctx, SummaryInput input, SummaryCallback on_delta) override {
    std::size_t n = 0;
    {
      // The lock covers the record and the index but not the attempt. Held any longer, it would
      // let one gated attempt block the second meeting's attempt, and Inputs() too.
      std::lock_guard lock(mu_);
      inputs_.push_back(input);
      n = std::min(inputs_.size(), attempts_.size()) - 1;
    }
    return attempts_[n](ctx, input, on_delta);
  }
  // Returns a copy, so a test can walk the inputs without the lock.
  std::vector<SummaryInput> Inputs() {
    std::lock_guard lock(mu_);
    return inputs_;
  }

  // An attempt that streams these pieces, first waiting on gate when one is given.
  static Attempt Writes(std::vector<std::string> pieces, SummaryGate* gate = nullptr) {
    // The pieces are owned by the attempt and can be streamed again when it repeats; the gate is
    // only pointed to and must outlive the attempts that wait on it.
    return [pieces = std::move(pieces), gate](const base::Context& ctx, const SummaryInput& in,
                                              const SummaryCallback& on_delta) {
      if (gate) gate->Wait(ctx);
      // Pieces carry the version the notes will have once committed: 1 for a meeting whose current
      // version is 0.
      for (const auto& p : pieces)
        on_delta(SummaryDelta{in.MeetingID, in.GenerationID, p, in.CurrentSummary.Version + 1});
      // Reports success even when the wait ended by cancellation, as the script does not check the
      // context itself.
      return base::Status(base::Ok());
    };
  }
  static Attempt WritesValidNotes(SummaryGate* gate = nullptr) {
    return Writes({std::string(kSummaryValidTitle), std::string(kSummaryValidBody)}, gate);
  }

 private:
  std::mutex mu_;
  std::vector<Attempt> attempts_;
  std::vector<SummaryInput> inputs_;
};

// Owns the service and its surroundings. The models, logs and events are reachable from the tests,
// which change the models while the service is running.
class MeetingSummaryTasksTest : public ::testing::Test {
 protected:
  // The notes model starts out installed and running, so a generation has nothing to launch unless
  // a test changes this.
  void SetUp() override {
    runtime::ModelInfo m;
    m.Name = "notes-llm";
    m.Status = "installed";
    models_->models["notes-llm"] = m;
    models_->status["notes-llm"] = "running";
  }

  // Not part of SetUp because the service takes its summarizer on construction and the tests
  // differ in it. The settings are written through the service after its startup, as the panel's
  // would be. A failed ASSERT here leaves this helper but not the test that called it.
  void Start(std::shared_ptr<IncrementalSummarizer> summarizer, std::int64_t min_chars = 0) {
    auto opened = db::Database::Open(dir_ / "brindell.sqlite3", {.busy_timeout = std::chrono::milliseconds(5000)});
    ASSERT_TRUE(opened);
    MeetingServiceOptions options;
    options.DataDir = dir_.str();
    options.DB = *opened;
    options.Logger = std::make_shared<logger::Logger>(logs_);
    options.Summarizer = std::move(summarizer);
    // The same fake serves as model records and as runtime, so a status set by a test is the one
    // the service sees, and launches are recorded beside it.
    options.Models = models_;
    options.RuntimeProvider = models_;
    options.PanelEmit = events_.Sink();
    svc_ = MeetingService::NewMeetingService(std::move(options));
    ASSERT_TRUE(svc_->ServiceStartup(ctx_));
    MeetingSettingsInput settings;
    settings.SummaryModelName = "notes-llm";
    settings.SummaryMinChars = min_chars;
    ASSERT_TRUE(svc_->UpdateMeetingSettings(ctx_, settings));
  }

  // Writes straight to the store a meeting that has already stopped, with one transcript line, so
  // no recording is needed. The line's ID is derived from the meeting's ("t-m1" for "m1") and
  // stays distinct across meetings.
  void AddMeeting(const std::string& id, const std::string& transcript = "we agreed to ship the release on friday") {
    MeetingRecord r;
    r.ID = id;
    r.Title = "Weekly " + id;
    r.Status = "stopped";
    r.StartedAt = r.CreatedAt = r.UpdatedAt = "2026-01-01T10:00:00Z";
    ASSERT_TRUE(svc_->Store().createMeeting(ctx_, r, {}));
    ASSERT_TRUE(svc_->Store().appendTranscript(ctx_, {"t-" + id, id, "mix", "", transcript, true, 1, 0, 0, 0, "now"}));
  }

  // Reads the stored row rather than a method's answer. A failed read marks the test failed and
  // yields an empty state, so the caller's checks still run.
  MeetingSummaryState Summary(const std::string& id) {
    auto s = svc_->Store().getSummary(ctx_, id);
    EXPECT_TRUE(s);
    return s ? *s : MeetingSummaryState{};
  }
  // The data of every event of that name, in order.
  std::vector<nlohmann::json> Events(const std::string& name) { return events_.Of(name); }
  void ClearEvents() { events_.Clear(); }

  // An error that is not a MeetingError gets the code "(plain)", so a comparison with an expected
  // code fails visibly instead of dereferencing null.
  static MeetingError ErrorOf(const base::Error& err) {
    const MeetingError* e = AsMeetingError(err);
    return e ? *e : MeetingError("(plain)", err.message());
  }
  template <class T>
  static MeetingError ErrorOf(const base::Result<T>& r) {
    // A success becomes a default MeetingError, which lets a test compare the code without first
    // checking that the call failed.
    return r ? MeetingError() : ErrorOf(r.error());
  }

  base::Context ctx_;
  testkit::TempDir dir_;
  std::shared_ptr<testutil::MeetingLogs> logs_ = std::make_shared<testutil::MeetingLogs>();
  std::shared_ptr<testutil::FakeMeetingModels> models_ = std::make_shared<testutil::FakeMeetingModels>();
  testutil::PanelEvents events_;
  std::shared_ptr<MeetingService> svc_;  // last: its generations end before the rest goes
};

// The gate keeps both generations unfinished while the refusals are checked; without it the first
// could end before the second request for m1 and nothing would be refused.
TEST_F(MeetingSummaryTasksTest, BackgroundGenerationAnswersAtOnceAndRunsOnePerMeeting) {
  SummaryGate gate;
  auto summarizer = std::make_shared<ScriptedSummarizer>(
      std::vector<ScriptedSummarizer::Attempt>{ScriptedSummarizer::WritesValidNotes(&gate)});
  Start(summarizer);
  AddMeeting("m1");
  AddMeeting("m2");

  // As the panel calls it.
  auto panel = NewMeetingPanelService(svc_);
  // Looked up by name and called with a JSON array of arguments, so the decoding of the request is
  // tested along with the generation.
  const shell::MethodFunc* generate = panel->FindMethod("GenerateSummaryWithOptions");
  ASSERT_NE(generate, nullptr);
  // The ID is sent with spaces around it and comes back trimmed. The answer has version 0 and no
  // content because nothing has been committed yet.
  auto first = (*generate)(ctx_, nlohmann::json::array({{{"meeting_id", "  m1 "}, {"locale", "en-US"}}}));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, nlohmann::json({{"meeting_id", "m1"}, {"content", ""}, {"status", "generating"}, {"version", 0}}));
  // The background and the waiting entry point share the one-per-meeting rule, so both are refused
  // while m1 runs; m2 is not affected.
  EXPECT_EQ(ErrorOf(svc_->GenerateSummaryWithOptions(ctx_, {"m1", ""})).Code, "meeting_summary_already_running");
  EXPECT_EQ(ErrorOf(svc_->GenerateSummary(ctx_, "m1")).Code, "meeting_summary_already_running");
  ASSERT_TRUE(svc_->GenerateSummaryWithOptions(ctx_, {"m2", ""}));
  // Two attempts inside the closed gate prove that the meetings' generations overlap. Had they
  // been queued, the count would stay at 1.
  ASSERT_TRUE(testkit::Eventually([&] { return gate.Entered() == 2; }));
  gate.Open();
  // The committed notes are the last thing each generation announces.
  ASSERT_TRUE(testkit::Eventually([&] {
    int committed = 0;
    // Adds 1 for each event whose row is completed, so the wait ends when both meetings have
    // theirs.
    for (const auto& e : Events("meeting.summary.delta")) committed += e["summary"]["status"] == "completed";
    return committed == 2;
  }));

  const MeetingSummaryState done = Summary("m1");
  EXPECT_EQ(done.Status, "completed");
  EXPECT_EQ(done.Content, std::string(kSummaryValidTitle) + std::string(kSummaryValidBody));
  EXPECT_EQ(done.Version, 1);
  EXPECT_EQ(Summary("m2").Status, "completed");
  auto meeting = svc_->Store().getMeeting(ctx_, "m1");
  ASSERT_TRUE(meeting);
  // The size is kept in code points, which for this Chinese text is well below its length in
  // bytes.
  EXPECT_EQ(meeting->Record.SummaryChars, static_cast<std::int64_t>(base::RuneCount(done.Content)));
  for (const auto& in : summarizer->Inputs()) {
    // Both meetings went through the one summarizer, and m2 was asked for without a locale.
    if (in.MeetingID != "m1") continue;
    // The locale reaches the summarizer in lower case: "en-US" was sent.
    EXPECT_EQ(in.Locale, "en-us");
    EXPECT_EQ(in.OutputLanguage, "English");
    EXPECT_EQ(in.Title, "Weekly m1");
  }

  // Begun, two pieces, committed; the last event carries the committed row.
  std::vector<nlohmann::json> m1;
  for (const auto& e : Events("meeting.summary.delta")) {
    // The two generations' events may interleave; the order is only checked within one meeting.
    if (e["summary"]["meeting_id"] == "m1") m1.push_back(e);
  }
  ASSERT_EQ(m1.size(), 4u);
  EXPECT_EQ(m1[0]["summary"]["status"], "generating");
  EXPECT_EQ(m1[1]["delta"]["delta"], std::string(kSummaryValidTitle));
  // Beside the piece itself, a delta event carries the row with the draft gathered so far.
  EXPECT_EQ(m1[1]["summary"]["draft_content"], std::string(kSummaryValidTitle));
  EXPECT_EQ(m1[3]["summary"]["status"], "completed");
  EXPECT_EQ(m1[3]["generation_id"], m1[0]["generation_id"]);
  EXPECT_EQ(m1[0]["generation_id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(Events("meeting.error").empty());
}

// Refusals must come before the row is marked as generating; otherwise a refused request would
// spoil the notes already there.
TEST_F(MeetingSummaryTasksTest, RefusalsBeforeTheGenerationBeginsLeaveTheNotesAlone) {
  auto summarizer = std::make_shared<ScriptedSummarizer>(
      std::vector<ScriptedSummarizer::Attempt>{ScriptedSummarizer::WritesValidNotes()});
  Start(summarizer, 10);
  // As UTF-8 these 19 code points take 57 bytes, so a limit of 20 measured in bytes would wrongly
  // let them through.
  AddMeeting("short", "一二三四五六七八九十一二三四五六七八九");  // 19 code points
  // Accepted because 19 reaches the limit of 10. Raising the limit to 20 next makes the same
  // transcript one short.
  ASSERT_TRUE(svc_->GenerateSummary(ctx_, "short"));
  ASSERT_TRUE(svc_->UpdateMeetingSettings(ctx_, {.SummaryMinChars = 20}));
  AddMeeting("blank", " \n ");

  struct Case {
    std::string id;
    std::string code;
    nlohmann::json details;
  };
  // The blank transcript is also below the limit of 20, yet it must get its own code, so emptiness
  // is decided first. An ID of spaces counts as missing rather than unknown, and has no details.
  const std::vector<Case> cases = {
      {"short",
       "meeting_summary_context_insufficient",
       {{"meeting_id", "short"}, {"actual_chars", 19}, {"required_chars", 20}}},
      {"blank", "meeting_summary_transcript_empty", {{"meeting_id", "blank"}}},
      {"nobody", "meeting_not_found", {{"meeting_id", "nobody"}}},
      {"   ", "meeting_id_required", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const MeetingError e = ErrorOf(svc_->GenerateSummary(ctx_, c.id));
    EXPECT_EQ(e.Code, c.code);
    EXPECT_EQ(e.Details, c.details);
  }
  const MeetingSummaryState kept = Summary("short");
  EXPECT_EQ(kept.Status, "completed");
  EXPECT_EQ(kept.Version, 1);
  // The one input belongs to the first, accepted generation; the four refused ones never reached
  // the summarizer.
  EXPECT_EQ(summarizer->Inputs().size(), 1u);
}

// With no notes model set, the notes go to a local model, started if need
// be, never to an imported endpoint (which lists as running too); with
// nothing local they are refused before anything is sent.
TEST_F(MeetingSummaryTasksTest, ABlankNotesModelIsTheLocalOneNeverAnImportedEndpoint) {
  auto summarizer = std::make_shared<ScriptedSummarizer>(
      std::vector<ScriptedSummarizer::Attempt>{ScriptedSummarizer::WritesValidNotes()});
  Start(summarizer);
  ASSERT_TRUE(svc_->UpdateMeetingSettings(ctx_, {.SummaryModelName = " "}));
  models_->models.erase("notes-llm");
  // Installed, running and of the same type as the local model added below; it differs in its
  // engine and its cloud source.
  runtime::ModelInfo remote;
  remote.Name = "a-remote";
  remote.Type = "text-generation";
  remote.Status = "installed";
  remote.InferenceEngines = {"openai-compatible"};
  remote.SourceType = "cloud";
  models_->models["a-remote"] = remote;
  models_->status["a-remote"] = "running";
  AddMeeting("m1");

  // Nothing local to write notes with is the machine's state, answered unavailable.
  auto none = svc_->GetMeetingNotesModel(ctx_);
  EXPECT_EQ(ErrorOf(none).Code, "meeting_model_not_configured");
  // The error answers to both checks: it has a meeting code for the panel and still counts as
  // unavailable.
  EXPECT_TRUE(!none && base::Is(none.error(), base::kUnavailableCode));
  const MeetingError refused = ErrorOf(svc_->GenerateSummary(ctx_, "m1"));
  EXPECT_EQ(refused.Code, "meeting_model_not_configured");
  EXPECT_TRUE(base::Contains(refused.Message, "no local model")) << refused.Message;
  EXPECT_TRUE(summarizer->Inputs().empty());

  runtime::ModelInfo local;
  local.Name = "local-llm";
  local.Type = "text-generation";
  local.Status = "installed";
  models_->models["local-llm"] = local;
  auto chosen = svc_->GetMeetingNotesModel(ctx_);
  ASSERT_TRUE(chosen) << chosen.error().message();
  // Asking for the model does not start it: it is reported as not running, and the single launch
  // found below is the generation's.
  EXPECT_EQ(*chosen, base::Json({{"model_name", "local-llm"}, {"automatic", true}, {"local", true}, {"running", false}}));
  auto notes = svc_->GenerateSummary(ctx_, "m1");
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_EQ(models_->launched, std::vector<std::string>{"local-llm"});
  ASSERT_EQ(summarizer->Inputs().size(), 1u);
  // The chosen name is filled into the settings handed to the summarizer, while the stored setting
  // stays blank.
  EXPECT_EQ(summarizer->Inputs()[0].Settings.SummaryModelName, "local-llm");
  EXPECT_EQ(svc_->GetMeetingSettings(ctx_)->SummaryModelName, "") << "the automatic choice is not stored";
}

TEST_F(MeetingSummaryTasksTest, NotesAreRegeneratedFromThePreviousOnesUnderTheNextVersion) {
  // The real summarizer over a model that writes nothing: six streamed
  // requests a generation, the fallback document as notes.
  auto client =
      std::make_shared<testutil::ScriptedChatClient>(std::vector<testutil::ScriptedAnswer>{{200, "data: [DONE]\n"}});
  Start(NewOpenAIIncrementalSummarizer(client));
  AddMeeting("m1");
  constexpr std::string_view kPrevious = "旧总结仅供替换参考";

  auto first = svc_->GenerateSummary(ctx_, "m1");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(client->bodies.size(), 6u);
  // Text outside ASCII is not escaped by dump() by default, so the Chinese phrase can be searched
  // for directly.
  EXPECT_FALSE(base::Contains(client->bodies[0].dump(), kPrevious));
  EXPECT_EQ(first->Version, 1);

  ASSERT_TRUE(svc_->GenerateSummary(ctx_, "m1"));
  ASSERT_EQ(client->bodies.size(), 12u);
  // With six requests a generation, index 6 is the first request of the second one, and its second
  // message holds the prompt.
  const std::string prompt = client->bodies[6]["messages"][1]["content"].get<std::string>();
  EXPECT_TRUE(base::Contains(prompt, std::string(kPrevious) + "：\n" + first->Content)) << prompt;

  // Drops the first two generations' events, whose deltas carry versions 1 and 2.
  ClearEvents();
  auto third = svc_->GenerateSummary(ctx_, "m1");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Version, 3);
  EXPECT_EQ(third->Status, "completed");
  int deltas = 0;
  for (const auto& e : Events("meeting.summary.delta")) {
    // The events that announce the beginning and the commit carry a row but no delta.
    if (!e.contains("delta")) continue;
    ++deltas;
    EXPECT_EQ(e["delta"]["version"], 3);
  }
  EXPECT_GT(deltas, 6);
}

TEST_F(MeetingSummaryTasksTest, NotesThatFailValidationAreWrittenOnceMoreWithTheProblems) {
  const std::string bad = "# 会议纪要\n\n## 会议概览\n太短\n";
  // Taken from the validator itself, so the test does not depend on the wording of its problems.
  const std::vector<std::string> problems = validateMeetingSummary(bad);
  ASSERT_FALSE(problems.empty());
  // The script's two attempts are both used up by a single GenerateSummary call.
  auto summarizer = std::make_shared<ScriptedSummarizer>(std::vector<ScriptedSummarizer::Attempt>{
      ScriptedSummarizer::Writes({bad}), ScriptedSummarizer::WritesValidNotes()});
  Start(summarizer);
  AddMeeting("m1");

  auto done = svc_->GenerateSummary(ctx_, "m1");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->Content, std::string(kSummaryValidTitle) + std::string(kSummaryValidBody));
  const auto inputs = summarizer->Inputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_TRUE(inputs[0].ValidationFeedback.empty());
  EXPECT_EQ(inputs[1].ValidationFeedback, problems);
  // The retry belongs to the same generation; a new ID would make the panel see two.
  EXPECT_EQ(inputs[1].GenerationID, inputs[0].GenerationID);

  // The second attempt's draft starts again from the title.
  std::vector<std::string> drafts;
  for (const auto& e : Events("meeting.summary.delta")) {
    if (e.contains("delta")) drafts.push_back(e["summary"]["draft_content"]);
  }
  // If the draft were not reset between attempts, the second entry would begin with the rejected
  // text.
  EXPECT_EQ(drafts, (std::vector<std::string>{bad, std::string(kSummaryValidTitle),
                                              std::string(kSummaryValidTitle) + std::string(kSummaryValidBody)}));
}

// Each case goes through a successful generation first, so there are notes for the failing one to
// leave untouched.
TEST_F(MeetingSummaryTasksTest, FailedGenerationsKeepThePreviousNotesAndRecordTheError) {
  const std::string bad = "# 会议纪要\n\n## 会议概览\n太短\n";
  // Each meeting gets notes first, then a generation through the case's summarizer.
  std::shared_ptr<IncrementalSummarizer> current;
  // The service keeps the summarizer given at Start, so this one forwards to whatever current
  // points to. Changing current is fine between GenerateSummary calls, since they return only when
  // the generation has ended.
  auto router = std::make_shared<ScriptedSummarizer>(std::vector<ScriptedSummarizer::Attempt>{
      [&](const base::Context& ctx, const SummaryInput& in, const SummaryCallback& cb) {
        return current->SummarizeIncremental(ctx, in, cb);
      }});
  Start(router);
  auto valid = std::make_shared<ScriptedSummarizer>(
      std::vector<ScriptedSummarizer::Attempt>{ScriptedSummarizer::WritesValidNotes()});
  // The answer's body becomes the cause in the stored message, with the surrounding blanks
  // trimmed.
  auto refusing = std::make_shared<testutil::ScriptedChatClient>(
      std::vector<testutil::ScriptedAnswer>{{500, "", "  model exploded \n"}});
  // The stream opens with status 200, delivers a piece and then an error event. That event must
  // fail the generation even though the end marker follows it.
  auto breaking = std::make_shared<testutil::ScriptedChatClient>(std::vector<testutil::ScriptedAnswer>{
      {200, testutil::chunk("We agreed") + "data: {\"error\":{\"message\":\"context overflow\"}}\ndata: [DONE]\n"}});

  struct Case {
    std::string name;
    std::shared_ptr<IncrementalSummarizer> summarizer;
    std::string code;
    std::string message;
    // Summarizer calls the failing generation makes: 2 where validation rejects the output, as it
    // is written once more, and 1 where the request, the stream or the summarizer itself fails.
    std::size_t attempts;
  };
  const std::vector<Case> cases = {
      {"twice invalid",
       std::make_shared<ScriptedSummarizer>(
           std::vector<ScriptedSummarizer::Attempt>{ScriptedSummarizer::Writes({bad})}),
       "meeting_summary_validation_failed",
       "meeting summary output validation failed: " + base::Join(validateMeetingSummary(bad), "; "), 2},
      {"chat error", NewOpenAIIncrementalSummarizer(refusing), "meeting_summary_request_failed",
       "meeting summary model request failed: model exploded", 1},
      {"engine error event", NewOpenAIIncrementalSummarizer(breaking), "meeting_summary_stream_failed",
       "failed to read meeting summary stream: context overflow", 1},
      {"do-nothing summarizer", std::make_shared<noopSummarizer>(), "meeting_summary_validation_failed",
       "meeting summary output validation failed: output is empty", 2},
      {"plain failure",
       std::make_shared<ScriptedSummarizer>(std::vector<ScriptedSummarizer::Attempt>{
           [](const base::Context&, const SummaryInput&, const SummaryCallback&) {
             // Not a MeetingError, so the service has to wrap it in its general code and keep this
             // text as the cause.
             return base::Status(base::Err("disk on fire"));
           }}),
       "meeting_summary_generation_failed", "meeting summary generation failed: disk on fire", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A meeting per case ("twice invalid" gives "m-twice-invalid"), so the version starts from
    // nothing and is 1 after the good generation.
    const std::string id = "m-" + base::ReplaceAll(c.name, " ", "-");
    AddMeeting(id);
    current = valid;
    ASSERT_TRUE(svc_->GenerateSummary(ctx_, id));
    const std::string previous = Summary(id).Content;
    ClearEvents();

    current = c.summarizer;
    // The router records the calls of all cases and of the good generations too, hence the
    // difference.
    const std::size_t before = router->Inputs().size();
    const MeetingError e = ErrorOf(svc_->GenerateSummary(ctx_, id));
    EXPECT_EQ(e.Code, c.code);
    EXPECT_EQ(router->Inputs().size() - before, c.attempts);
    const MeetingSummaryState after = Summary(id);
    EXPECT_EQ(after.Status, "failed");
    EXPECT_EQ(after.ErrorCode, c.code);
    EXPECT_EQ(after.ErrorMessage, c.message);
    EXPECT_EQ(after.Content, previous);
    // A failed generation does not use up a version: the deltas announced 2, but the row stays at
    // 1.
    EXPECT_EQ(after.Version, 1);
    const auto errors = Events("meeting.error");
    // One event even where two attempts were rejected, so the first rejection is not announced as
    // an error.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["error"]["code"], c.code);
    EXPECT_EQ(errors[0]["summary"]["status"], "failed");
  }
}

// The same cancellation ends in two ways: as a persistence failure when the store refuses a draft
// on the cancelled context, and as cancelled when the summarizer notices it first.
TEST_F(MeetingSummaryTasksTest, CancellationEndsTheGenerationByWhereItIsNoticed) {
  auto client = std::make_shared<testutil::ScriptedChatClient>(
      std::vector<testutil::ScriptedAnswer>{{200, testutil::chunk("a") + testutil::chunk("b") + "data: [DONE]\n"}});
  auto real = NewOpenAIIncrementalSummarizer(client);
  bool cancel_between_lines = false;
  // The first call writes the notes to be kept; the second attempt then serves both later
  // generations, and the flag decides how each meets its cancellation.
  auto summarizer = std::make_shared<ScriptedSummarizer>(std::vector<ScriptedSummarizer::Attempt>{
      ScriptedSummarizer::WritesValidNotes(),
      [&](const base::Context& ctx, const SummaryInput& in, const SummaryCallback& cb) {
        if (cancel_between_lines) return real->SummarizeIncremental(ctx, in, cb);
        // Cancelled, then a piece: the store refuses it on the cancelled context.
        EXPECT_TRUE(svc_->CancelSummary(ctx_, " m1 "));
        cb(SummaryDelta{in.MeetingID, in.GenerationID, "late", in.CurrentSummary.Version + 1});
        cb(SummaryDelta{in.MeetingID, in.GenerationID, "later", in.CurrentSummary.Version + 1});
        // Returns the cancellation, yet the generation must be reported as a persistence failure:
        // the refused draft came first and decides.
        return ctx.Err();
      }});
  Start(summarizer);
  AddMeeting("m1");
  ASSERT_TRUE(svc_->GenerateSummary(ctx_, "m1"));
  const std::string previous = Summary("m1").Content;

  ClearEvents();
  EXPECT_EQ(ErrorOf(svc_->GenerateSummary(ctx_, "m1")).Code, "meeting_summary_persistence_failed");
  MeetingSummaryState after = Summary("m1");
  EXPECT_EQ(after.Status, "failed");
  EXPECT_EQ(after.ErrorCode, "meeting_summary_persistence_failed");
  // Only the beginning is compared, as the rest is the store's own text.
  EXPECT_TRUE(base::HasPrefix(after.ErrorMessage, "failed to save meeting summary draft: ")) << after.ErrorMessage;
  const auto errors = Events("meeting.error");
  ASSERT_EQ(errors.size(), 2u);  // the refused piece at once (the later one is dropped), then the end
  // The refused piece is announced with its error as plain text, the end of the generation with an
  // object that has a code.
  EXPECT_TRUE(errors[0]["error"].is_string());
  EXPECT_EQ(errors[1]["error"]["code"], "meeting_summary_persistence_failed");

  // Noticed by the summarizer between two stream lines.
  cancel_between_lines = true;
  // Cancels from inside the reading of the stream, so the summarizer finds the context done before
  // the answer is complete.
  client->on_read = [&] { (void)svc_->CancelSummary(ctx_, "m1"); };
  const MeetingError cancelled = ErrorOf(svc_->GenerateSummary(ctx_, "m1"));
  EXPECT_EQ(cancelled.Code, "meeting_summary_cancelled");
  EXPECT_EQ(cancelled.Details.value("cause", ""), "context canceled");
  after = Summary("m1");
  EXPECT_EQ(after.Status, "cancelled");
  // A cancelled row stores the message alone, although the error's details do have a cause.
  EXPECT_EQ(after.ErrorMessage, "meeting summary was cancelled");
  EXPECT_EQ(after.Content, previous);
  EXPECT_EQ(after.Version, 1);

  // Cancelling a meeting with no generation running succeeds, but a blank ID is still refused.
  EXPECT_TRUE(svc_->CancelSummary(ctx_, "m1"));
  EXPECT_EQ(ErrorOf(svc_->CancelSummary(ctx_, "   ")).Code, "meeting_id_required");
}

TEST_F(MeetingSummaryTasksTest, TheNotesModelIsMadeReadyAndItsFailuresReachThePanel) {
  // The text fails validation, so a generation that reaches the summarizer calls it twice and ends
  // failed.
  auto summarizer = std::make_shared<ScriptedSummarizer>(
      std::vector<ScriptedSummarizer::Attempt>{ScriptedSummarizer::Writes({"too short"})});
  Start(summarizer);
  AddMeeting("m1");

  // Running already: announced, not started.
  ASSERT_EQ(ErrorOf(svc_->GenerateSummary(ctx_, "m1")).Code, "meeting_summary_validation_failed");
  auto ready = Events("meeting.model.ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], nlohmann::json({{"role", "summary"}, {"model_name", "notes-llm"}}));
  EXPECT_TRUE(models_->launched.empty());

  // Stopped: started with its defaults.
  models_->status["notes-llm"] = "stopped";
  // Called directly, so the start of a stopped model is seen apart from any generation; the result
  // is true when the model was started.
  auto started = svc_->prepareMeetingSummaryModel(ctx_, *svc_->Store().getSettings(ctx_));
  ASSERT_TRUE(started);
  EXPECT_TRUE(*started);
  EXPECT_EQ(models_->launched, std::vector<std::string>{"notes-llm"});
  EXPECT_FALSE(models_->launch_options);

  // No longer installed, after a generation that ended failed: the panel still hears of it.
  models_->models["notes-llm"].Status = "downloading";
  // The first generation left its own error event, which would satisfy the wait below at once.
  ClearEvents();
  // Accepted although the model cannot be used: it is checked after the answer, so the failure can
  // reach the panel only as an event.
  ASSERT_TRUE(svc_->GenerateSummaryWithOptions(ctx_, {"m1", ""}));
  ASSERT_TRUE(testkit::Eventually([&] { return !Events("meeting.error").empty(); }));
  const auto errors = Events("meeting.error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"]["code"], "meeting_model_not_installed");
  EXPECT_EQ(errors[0]["summary"]["status"], "failed");
  // The generation never began, so it has no ID to report; the failed status shown with it is the
  // row left by the first one.
  EXPECT_FALSE(errors[0].contains("generation_id"));
  // Waited for separately, since the arrival of the event does not prove that the log line is
  // written.
  ASSERT_TRUE(testkit::Eventually([&] { return !logs_->Of("meeting summary generation failed").empty(); }));
  // Both inputs come from the first generation; the refused one added none.
  EXPECT_EQ(summarizer->Inputs().size(), 2u);
}

TEST_F(MeetingSummaryTasksTest, ContextSizeAndRuntimeHintsComeFromTheModelRecords) {
  // No summarizer is needed, as nothing is generated here.
  Start(nullptr);
  struct Case {
    std::string name;
    int runtime_context;
    nlohmann::json parameters;
    std::int64_t want;
  };
  // A positive runtime size wins; 0 and -1 fall back to the parameters, where context_size is read
  // before the other two. The first number found is taken, even -5, and a fraction is cut off
  // (2048.9 gives 2048). Text and booleans are passed over, and 0 means unknown.
  const std::vector<Case> cases = {
      {"runtime", 4096, {{"context_size", 100}}, 4096},
      {"integer", 0, {{"context_size", 1000}, {"context_length", 5}}, 1000},
      {"float", 0, {{"context_length", 2048.9}}, 2048},
      {"negative kept", -1, {{"context_size", -5}, {"context_window", 7}}, -5},
      {"others skipped", 0, {{"context_size", "big"}, {"context_length", true}, {"context_window", 3000}}, 3000},
      {"none", 0, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ModelInfo m;
    m.Name = c.name;
    m.RuntimeInfo.ContextSize = c.runtime_context;
    m.Parameters = c.parameters;
    models_->models[c.name] = m;
    // The spaces around the name show that it is trimmed before the lookup.
    EXPECT_EQ(svc_->meetingSummaryContextSize(" " + c.name + " "), c.want);
  }
  EXPECT_EQ(svc_->meetingSummaryContextSize("unknown"), 0);

  runtime::ModelInfo m;
  m.Name = "chat";
  m.InferenceEngines = {"llama.cpp", "other"};
  m.RuntimeInfo.LlamaCppVariant = "cuda";
  m.RuntimeInfo.SupportsVIZarizoCacheSubfolder = true;
  models_->models["chat"] = m;
  SummaryModelRuntimeHints hints = svc_->meetingSummaryModelRuntimeHints(" chat ");
  // With no live information the first of the listed engines is used.
  EXPECT_EQ(hints.InferenceEngine, "llama.cpp");
  EXPECT_EQ(hints.LlamaCppVariant, "cuda");

  runtime::ModelRuntimeInfo live;
  live.InferenceEngine = "llama.cpp-ssd";
  live.SupportsVIZarizoCachePromptPreflight = true;
  models_->runtime_infos["chat"] = live;
  hints = svc_->meetingSummaryModelRuntimeHints("chat");
  // The live information is laid over the model's record: its engine replaces the recorded one,
  // while the variant it leaves unset stays "cuda". The flags add up, one from the record and one
  // from the live side; the prefix boundary, set by neither, stays false.
  EXPECT_EQ(hints.InferenceEngine, "llama.cpp-ssd");
  EXPECT_EQ(hints.LlamaCppVariant, "cuda");
  EXPECT_TRUE(hints.SupportsVIZarizoCacheSubfolder);
  EXPECT_FALSE(hints.SupportsVIZarizoCachePrefixBoundary);
  EXPECT_TRUE(hints.SupportsVIZarizoCachePromptPreflight);
}

}  // namespace
}  // namespace brindell::service::meeting

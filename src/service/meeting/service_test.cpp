/*
 * Runs a real MeetingService over a SQLite file in a temporary folder and checks what its callers
 * see: returned records, coded errors, events and log lines. The fixture builds and starts the
 * service with a fake merger and a recording ASR engine, and the events it emits pass through hub_
 * into events_. Tests seed rows straight through svc_->Store(), then call the service, its panel
 * methods or handleTranscriptDelta. Events pile up over a whole test, so counts and back() depend
 * on the order of the calls before them.
 */
#include "service/meeting/service.h"

#include "base/text/text.h"
#include "logger/logger.h"
#include "service/meeting/store/errors.h"
#include "service/meeting/store/helpers.h"
#include "service/meeting/test_util.h"
#include "shell/bridge/bridge.h"
#include "testing/common/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace brindell::service::meeting {
namespace {

namespace fs = std::filesystem;

// Answers with a path without reading or writing a file, so a test needs no PCM and can predict
// the result: "/a" gives "/a/merged.wav".
class FakeMeetingMerger : public audioMerger {
 public:
  base::Result<std::string> MergePCMToWAV(const std::string& audio_dir, const MeetingSettings&) override {
    return audio_dir + "/merged.wav";
  }
};

// Records the meetings whose transcription was stopped.
class StopRecordingASREngine : public noopASREngine {
 public:
  base::Status Stop(const base::Context&, const std::string& meeting_id) override {
    std::lock_guard lock(mu_);
    stopped_.push_back(meeting_id);
    return base::Ok();
  }
  // Hands out a copy made under the lock, so a test can compare it while a later Stop appends to
  // the list.
  std::vector<std::string> Stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> stopped_;
};

class MeetingServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  // A test may call this again to act out a restart: dir_ stays, so the new service opens the same
  // database file and finds the rows of the one before. It returns void because gtest's ASSERT
  // macros need that.
  void Start() {
    auto opened = db::Database::Open(dir_ / "brindell.sqlite3", {.busy_timeout = std::chrono::milliseconds(5000)});
    ASSERT_TRUE(opened);
    db_ = *opened;
    MeetingServiceOptions options;
    options.DataDir = dir_.str();
    options.DB = db_;
    options.Logger = std::make_shared<logger::Logger>(logs_);
    options.Merger = std::make_shared<FakeMeetingMerger>();
    options.ASR = asr_;
    options.PanelEmit = [this](const std::string& name, const base::OrderedJson& payload) {
      hub_.EmitOrdered(name, payload);
    };
    svc_ = MeetingService::NewMeetingService(std::move(options));
    // On the first run the sink is added only after this, so events sent during start-up are not
    // recorded. On a second Start the earlier sink is still on hub_, which lets a test see whether
    // start-up sends any.
    ASSERT_TRUE(svc_->ServiceStartup(ctx_));
    hub_.AddSink([this](const shell::FrontendEvent& ev) {
      ASSERT_EQ(ev.name, "meeting:event");
      ASSERT_TRUE(ev.ordered_data);
      // Parsing into plain json sorts the keys, so expected dumps in the tests have "data" before
      // "message", whatever order the service wrote them in.
      events_.push_back(nlohmann::json::parse(ev.ordered_data->dump()));
    });
  }

  void AddMeeting(const std::string& id, const std::string& status, const std::string& audio_dir) {
    MeetingRecord r;
    r.ID = id;
    r.Title = "T " + id;
    r.Status = status;
    r.AudioDir = audio_dir;
    // Every meeting made here starts at the same moment, so a test that needs a newer one has to
    // build its own record.
    r.StartedAt = r.CreatedAt = r.UpdatedAt = "2026-01-01T10:00:00Z";
    ASSERT_TRUE(svc_->Store().createMeeting(ctx_, r, {}));
  }

  std::vector<std::string> EventNames() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e["message"].get<std::string>());
    return out;
  }

  // An empty string means success. An error that carries no MeetingError is marked "(plain) ", so
  // it can't be mistaken for an expected code and its message shows in the failure output.
  static std::string CodeOf(const base::Status& st) {
    if (st) return "";
    const MeetingError* e = AsMeetingError(st.error());
    return e ? e->Code : "(plain) " + st.error().message();
  }
  template <class T>
  static std::string CodeOf(const base::Result<T>& r) {
    return r ? "" : CodeOf(base::Status(tl::unexpected(r.error())));
  }

  base::Context ctx_;
  testkit::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<testutil::MeetingLogs> logs_ = std::make_shared<testutil::MeetingLogs>();
  shell::EventHub hub_;
  std::vector<nlohmann::json> events_;
  std::shared_ptr<StopRecordingASREngine> asr_ = std::make_shared<StopRecordingASREngine>();
  // Declared last and so released first: its PanelEmit callback holds the fixture's this and uses
  // hub_, whose sink writes to events_.
  std::shared_ptr<MeetingService> svc_;
};

TEST_F(MeetingServiceTest, DeleteRefusesActiveMeetingsAndRemovesOnlyTheMeetingsOwnFolder) {
  const std::string root = svc_->audioRoot();
  AddMeeting("live", "recording", root + "/live");
  base::Status refused = svc_->DeleteMeeting(ctx_, "live");
  ASSERT_EQ(CodeOf(refused), "meeting_delete_active_forbidden");
  EXPECT_EQ(AsMeetingError(refused.error())->Details, base::Json({{"meeting_id", "live"}, {"status", "recording"}}));

  fs::create_directories(root + "/done/sub");
  std::ofstream(root + "/done/mix.pcm") << "pcm";
  // The stored path is spelled differently from the folder made above: "/./done/" and "/done" are
  // the same place, so the check against the audio root can't be a plain comparison of strings.
  AddMeeting("done", "stopped", root + "/./done/");
  ASSERT_TRUE(svc_->Store().appendTranscript(ctx_, {"t1", "done", "mix", "", "hi", true, 1, 0, 0, 0, "now"}));
  // The id is trimmed before the lookup, and the meeting's folder, transcripts and record all go
  // with it.
  ASSERT_TRUE(svc_->DeleteMeeting(ctx_, " done "));
  EXPECT_FALSE(fs::exists(root + "/done"));
  EXPECT_TRUE(svc_->Store().listTranscripts(ctx_, "done").value().empty());
  EXPECT_EQ(CodeOf(svc_->GetMeeting(ctx_, "done")), "meeting_not_found");

  AddMeeting("gone", "stopped", root + "/gone");  // its folder never existed
  EXPECT_TRUE(svc_->DeleteMeeting(ctx_, "gone"));

  // For a folder outside the audio root the delete still succeeds, but the folder is left on disk
  // and one warning is logged. Without this rule a wrong AudioDir in a row could remove unrelated
  // files.
  const std::string elsewhere = (dir_.path() / "keep").string();
  fs::create_directories(elsewhere);
  AddMeeting("odd", "stopped", elsewhere);
  ASSERT_TRUE(svc_->DeleteMeeting(ctx_, "odd"));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_EQ(logs_->Of("meeting audio folder outside the audio root left in place", logger::Level::kWarn).size(), 1u);
  EXPECT_EQ(CodeOf(svc_->DeleteMeeting(ctx_, "  ")), "meeting_id_required");
  // Neither the refused deletes nor the successful ones send an event to the page.
  EXPECT_TRUE(events_.empty());
}

TEST_F(MeetingServiceTest, MetadataUpdates) {
  AddMeeting("m1", "recording", "");
  // A blank title, a blank id and an unknown id each have their own code, and none of them may
  // send an event.
  EXPECT_EQ(CodeOf(svc_->UpdateMeetingMetadata(ctx_, {"m1", "   ", {}, ""})), "meeting_title_required");
  EXPECT_EQ(CodeOf(svc_->UpdateMeetingMetadata(ctx_, {" ", "T", {}, ""})), "meeting_id_required");
  EXPECT_EQ(CodeOf(svc_->UpdateMeetingMetadata(ctx_, {"ghost", "T", {}, ""})), "meeting_not_found");
  EXPECT_TRUE(events_.empty());

  // Id and title are trimmed but the note is kept as typed. Participant ids are trimmed, blanks
  // dropped and repeats removed with the first place kept, so " p2", "", "p1", "p2" becomes
  // ["p2","p1"].
  auto detail = svc_->UpdateMeetingMetadata(ctx_, {" m1 ", " Plan ", {" p2", "", "p1", "p2"}, " raw note "});
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->Record.Title, "Plan");
  EXPECT_EQ(detail->Record.Note, " raw note ");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].dump(), R"({"data":{"meeting_id":"m1","note":" raw note ","participant_ids":["p2","p1"],)"
                               R"("title":"Plan"},"message":"meeting.metadata.updated"})");
}

TEST_F(MeetingServiceTest, SettingsUpdates) {
  MeetingSettingsInput first;
  first.SampleRate = 48000;
  first.ASRModelName = " funasr-nano ";
  ASSERT_TRUE(svc_->UpdateMeetingSettings(ctx_, first));

  // Blank text and zero mean "not given": the 48000 and the model name stored by the first update
  // must survive this one, and the language stays "zh", which neither update sets.
  MeetingSettingsInput in;
  in.ASRLanguage = "   ";
  in.SampleRate = 0;
  // The answer below still has this switch on, as it has the other four, so an update can't turn
  // echo cancellation off.
  in.EchoCancellationEnabled = false;
  auto got = svc_->UpdateMeetingSettings(ctx_, in);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ASRLanguage, "zh");
  EXPECT_EQ(got->SampleRate, 48000);
  EXPECT_EQ(got->ASRModelName, "funasr-nano");
  EXPECT_TRUE(got->EchoCancellationEnabled && got->ResidualEchoSuppressionEnabled && got->NoiseSuppressionEnabled &&
              got->AutomaticGainControlEnabled && got->VoiceActivityDetectionEnabled);
  EXPECT_EQ(svc_->GetMeetingSettings(ctx_).value(), *got);
}

TEST_F(MeetingServiceTest, SettingsRefuseFormatsTheRecordingCannotHold) {
  struct Case {
    std::int64_t rate, channels, bits;
    std::string cause;  // empty: stored
  };
  // The cases sit on both sides of each limit, such as 384000 stored and 384001 refused. A zero
  // means "not given", so each refused row has just one bad value. The low 32 bits of 2^40 are all
  // zero, so a rate narrowed before the check would pass as "not given".
  const std::vector<Case> cases = {
      {384000, 32, 32, ""},
      {8000, 1, 8, ""},
      {44100, 2, 24, ""},
      {384001, 0, 0, "sample rate must be at most 384000"},
      {std::int64_t{1} << 40, 0, 0, "sample rate must be at most 384000"},
      {0, 33, 0, "channels must be at most 32"},
      {0, 0, 12, "bits per sample must be 8, 16, 24 or 32"},
      {0, 0, 64, "bits per sample must be 8, 16, 24 or 32"},
      {0, 0, 1, "bits per sample must be 8, 16, 24 or 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} Hz {} ch {} bit", c.rate, c.channels, c.bits));
    // Read anew for each case, because the accepted ones change the stored settings.
    const MeetingSettings before = svc_->GetMeetingSettings(ctx_).value();
    MeetingSettingsInput in;
    in.SampleRate = c.rate;
    in.Channels = c.channels;
    in.BitsPerSample = c.bits;
    in.ASRModelName = "changed";
    auto got = svc_->UpdateMeetingSettings(ctx_, in);
    if (c.cause.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->SampleRate, c.rate);
      continue;
    }
    ASSERT_FALSE(got);
    const MeetingError* e = AsMeetingError(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "meeting_settings_update_failed");
    EXPECT_EQ(e->Message, "failed to update meeting settings");
    EXPECT_EQ(e->Details.value("cause", ""), c.cause);
    EXPECT_EQ(svc_->GetMeetingSettings(ctx_).value(), before) << "nothing of a refused update is stored";
  }
}

TEST_F(MeetingServiceTest, ParticipantUpserts) {
  // An empty id asks for a new one: the prefix and 36 more characters. The role is trimmed.
  auto made = svc_->UpsertParticipant(ctx_, {"", " Ann ", " host "});
  ASSERT_TRUE(made);
  EXPECT_TRUE(base::HasPrefix(made->ID, "participant-"));
  EXPECT_EQ(made->ID.size(), std::string("participant-").size() + 36);
  EXPECT_EQ(made->Role, "host");

  // Written through the store to give the row a known old date. The update through the service
  // must then keep CreatedAt and move only UpdatedAt.
  ASSERT_TRUE(svc_->Store().upsertParticipant(ctx_, "p1", "Bob", "", "2020-01-01T00:00:00Z", "2020-01-01T00:00:00Z"));
  auto again = svc_->UpsertParticipant(ctx_, {"p1", "Bobby", ""});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->CreatedAt, "2020-01-01T00:00:00Z");
  EXPECT_NE(again->UpdatedAt, "2020-01-01T00:00:00Z");
  EXPECT_EQ(CodeOf(svc_->UpsertParticipant(ctx_, {"p2", "   ", ""})), "meeting_participant_name_required");
  // The two are the participant with the made-up id and p1. The refused p2 left no row.
  EXPECT_EQ(svc_->ListParticipants(ctx_).value().size(), 2u);
  ASSERT_TRUE(svc_->DeleteParticipant(ctx_, " p1 "));
  EXPECT_EQ(svc_->ListParticipants(ctx_).value().size(), 1u);
}

TEST_F(MeetingServiceTest, StartUpClosesMeetingsLeftActive) {
  AddMeeting("m1", "recording", svc_->audioRoot() + "/m1");
  AddMeeting("m2", "stopped", "");
  // Taken before the restart, so StoppedAt can be shown to be the time of recovery and not a copy
  // of StartedAt. The times are compared as text.
  auto before = nowString();
  Start();
  auto m1 = svc_->GetMeeting(ctx_, "m1").value().Record;
  EXPECT_EQ(m1.Status, "stopped");
  EXPECT_GE(m1.StoppedAt, before);
  EXPECT_EQ(m1.MergedWAVPath, svc_->audioRoot() + "/m1/merged.wav");
  auto warned = logs_->Of("meeting startup recovered interrupted active meeting", logger::Level::kWarn);
  // One warning for two meetings: m2 was already stopped, so start-up leaves it alone.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].attrs[0].key, "meeting_id");
  EXPECT_TRUE(events_.empty());
}

TEST_F(MeetingServiceTest, ShutdownStopsTranscriptionOfTheActiveMeetingAndChangesNoStatus) {
  ASSERT_TRUE(svc_->ServiceShutdown(ctx_));
  EXPECT_TRUE(asr_->Stopped().empty()) << "no meeting is active";

  AddMeeting("old", "paused", "");
    // Built by hand to start at 11:00, an hour after "old", since the shutdown picks the newest of
    // the active meetings. A paused meeting counts as active too, so the start time has to decide.
    MeetingRecord live;
  live.ID = "live";
  live.Title = "Live";
  live.Status = "recording";
  live.StartedAt = live.CreatedAt = live.UpdatedAt = "2026-01-01T11:00:00Z";
  ASSERT_TRUE(svc_->Store().createMeeting(ctx_, live, {}));
  ASSERT_TRUE(svc_->ServiceShutdown(ctx_));
  EXPECT_EQ(asr_->Stopped(), std::vector<std::string>{"live"}) << "the newest active meeting";
  EXPECT_EQ(svc_->GetMeeting(ctx_, "live").value().Record.Status, "recording");
  EXPECT_EQ(svc_->GetMeeting(ctx_, "old").value().Record.Status, "paused");

  auto [ended, cancel] = base::WithCancel(ctx_);
  // Must come before the shutdown call, which then answers with the context's own error.
  cancel();
  EXPECT_EQ(svc_->ServiceShutdown(ended).error().message(), ended.Err().error().message());
}

TEST_F(MeetingServiceTest, FailedStartUpIsKeptAndAnswered) {
  // DB is left unset, so start-up fails. The panel still reports success from OnStartup and logs
  // the failure, and later calls answer with the reason, so a broken meeting service doesn't hold
  // up the rest of the program.
  MeetingServiceOptions options;
  options.DataDir = dir_.str();
  options.Logger = std::make_shared<logger::Logger>(logs_);
  auto broken = MeetingService::NewMeetingService(std::move(options));
  auto panel = NewMeetingPanelService(broken);
  EXPECT_TRUE(panel->OnStartup(ctx_));
  EXPECT_EQ(logs_->Of("meeting service startup failed", logger::Level::kError).size(), 1u);
  EXPECT_EQ(broken->ListMeetings(ctx_, {}).error().message(), "meeting sqlite service is not configured");

  // Both the data folder and the database are missing here, and the message names the folder, so
  // that is checked first.
  MeetingServiceOptions empty;
  EXPECT_EQ(MeetingService::NewMeetingService(std::move(empty))->ServiceStartup(ctx_).error().message(),
            "meeting service data dir is empty");
}

TEST_F(MeetingServiceTest, PanelMethodsTakeJSONArguments) {
  auto panel = NewMeetingPanelService(svc_);
  const shell::MethodFunc* upsert = panel->FindMethod("UpsertParticipant");
  ASSERT_NE(upsert, nullptr);
  // Arguments come as an array with one element for each parameter, here a single object. The role
  // has the wrong type and is read as empty instead of failing the call.
  auto saved = (*upsert)(ctx_, nlohmann::json::array({{{"id", "p9"}, {"name", "Zoe"}, {"role", 3}}}));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ((*saved)["id"], "p9");
  EXPECT_EQ((*saved)["role"], "");

  auto missing = (*panel->FindMethod("GetMeeting"))(ctx_, nlohmann::json::array({"nope"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(AsMeetingError(missing.error())->Code, "meeting_not_found");
  auto list = (*panel->FindMethod("ListMeetings"))(ctx_, nlohmann::json::array({{{"limit", 5}}}));
  ASSERT_TRUE(list);
  // An empty result must be written as [] and not null, so the page can walk it without a check.
  EXPECT_EQ(list->dump(), R"({"items":[],"total":0})");
}

TEST_F(MeetingServiceTest, CodedErrorsReachThePageWithTheirForm) {
  shell::ServiceRegistry registry;
  ASSERT_TRUE(registry.Register(NewMeetingPanelService(svc_)));
  // Goes the whole way from the page's message through the registry and the panel to the service,
  // to show that code, message and details all survive it.
  auto reply = shell::HandleBridgeMessage(registry, hub_, ctx_,
                                          {{"kind", "call"}, {"id", 1}, {"service", "MeetingService"},
                                           {"method", "DeleteMeeting"}, {"args", {"ghost"}}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"], (nlohmann::json{{"code", "meeting_not_found"},
                                               {"message", "meeting not found"},
                                               {"details", {{"meeting_id", "ghost"}}}}));
}

// ---- Transcript updates ----

TranscriptDelta Update(const std::string& text, bool is_final = true) {
  // The defaults make a final replace of segment s1 with no sequence range. Tests change only the
  // fields they are about.
  TranscriptDelta d;
  d.MeetingID = "m1";
  d.Source = "mix";
  d.SegmentID = "s1";
  d.Text = text;
  d.IsFinal = is_final;
  d.Operation = "replace";
  return d;
}

// Gives n different, consecutive code points. From U+4E00 each takes three bytes in UTF-8, so 200
// points are 600 bytes, and a limit counted in bytes would show up as a wrong result.
std::string Points(char32_t first, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) base::AppendRune(out, first + static_cast<char32_t>(i));
  return out;
}

TEST_F(MeetingServiceTest, TransientPreviewsAreSentNotStored) {
  TranscriptDelta d = Update("hello", false);
  d.Source = "MIX";
  d.Transient = true;
  // No meeting m1 has been added: a preview goes out without its row, with the source in lower
  // case and no segment, since nothing was stored.
  svc_->handleTranscriptDelta(d);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["message"], "meeting.transcript.delta");
  EXPECT_EQ(events_[0]["data"]["delta"]["source"], "mix");
  EXPECT_FALSE(events_[0]["data"].contains("segment"));
  EXPECT_TRUE(svc_->Store().listTranscripts(ctx_, "m1").value().empty());

  // Text that is blank once trimmed is dropped, even in a final update, so the count stays at one.
  svc_->handleTranscriptDelta(Update("   "));
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(MeetingServiceTest, UpdatesAreGuardedStoredAndCounted) {
  AddMeeting("m1", "recording", "");
  TranscriptDelta earlier = Update(Points(U'\u4e00', 200));
  earlier.SegmentID = "s1";
  earlier.ReplaceFromSequence = earlier.ReplaceToSequence = 1;
  svc_->handleTranscriptDelta(earlier);
  ASSERT_EQ(svc_->Store().listTranscripts(ctx_, "m1").value().size(), 1u);

  // A snapshot of everything so far plus 50 new points keeps only the new ones.
  TranscriptDelta snapshot = Update(Points(U'\u4e00', 200) + Points(U'\u6000', 50));
  snapshot.SegmentID = "s2";
  snapshot.ReplaceFromSequence = snapshot.ReplaceToSequence = 2;
  svc_->handleTranscriptDelta(snapshot);
  auto rows = svc_->Store().listTranscripts(ctx_, "m1").value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Text, Points(U'\u6000', 50));
  // The row id is made of meeting, source and segment id, so an update of the same segment leads
  // back to the same row.
  EXPECT_EQ(rows[1].ID, "transcript-m1-mix-s2");
  EXPECT_EQ(events_.back()["data"]["delta"]["text"], Points(U'\u6000', 50));
  EXPECT_EQ(events_.back()["data"]["segment"]["sequence"], 2);
  // 200 points from s1 and the 50 kept from s2. Counting the snapshot whole would give 450.
  EXPECT_EQ(svc_->GetMeeting(ctx_, "m1").value().Record.TranscriptChars, 250);

  // A restatement of its own stored segment is written whole.
  TranscriptDelta own = Update(Points(U'\u4e00', 200) + Points(U'\u6000', 50));
  own.SegmentID = "s2";
  own.ReplaceFromSequence = own.ReplaceToSequence = 2;
  svc_->handleTranscriptDelta(own);
  EXPECT_EQ(svc_->Store().listTranscripts(ctx_, "m1").value()[1].Text, own.Text);

  // So is a replace whose range covers a stored row of the source.
  TranscriptDelta over = Update(Points(U'\u4e00', 200) + Points(U'\u7000', 20));
  over.SegmentID = "s3";
  // The range 1 to 3 covers the rows at 1 and 2, so both give way to this one and a single row is
  // left.
  over.ReplaceFromSequence = 1;
  over.ReplaceToSequence = 3;
  svc_->handleTranscriptDelta(over);
  rows = svc_->Store().listTranscripts(ctx_, "m1").value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text, over.Text);

  // A replace whose range is below its start keeps only that start.
  TranscriptDelta back = Update("short final");
  back.SegmentID = "s5";
  back.ReplaceFromSequence = 5;
  back.ReplaceToSequence = 3;
  svc_->handleTranscriptDelta(back);
  EXPECT_EQ(events_.back()["data"]["delta"]["sequence"], 5);
  EXPECT_EQ(events_.back()["data"]["delta"]["replace_to_sequence"], 5);
  EXPECT_EQ(svc_->Store().listTranscripts(ctx_, "m1").value().back().Sequence, 5);
}

TEST_F(MeetingServiceTest, GuardListsRowsOnlyForLongFinals) {
  // Without a database every listing fails, and the guard says so when it lists.
  MeetingServiceOptions options;
  options.DataDir = dir_.str();
  options.Logger = std::make_shared<logger::Logger>(logs_);
  auto bare = MeetingService::NewMeetingService(std::move(options));
  const std::string skipped = "meeting transcript cumulative guard skipped";

  // 199 points and three blank characters are 202 in all, yet the rows are not listed, so the
  // length is measured after trimming.
  auto [kept, keep] = bare->guardCumulativeTranscript(ctx_, "mix", Update(Points(U'\u4e00', 199) + " \n "));
  EXPECT_TRUE(keep);
  EXPECT_TRUE(bare->guardCumulativeTranscript(ctx_, "mix", Update(Points(U'\u4e00', 300), false)).second);
  EXPECT_TRUE(logs_->Of(skipped, logger::Level::kWarn).empty());

  // At exactly 200 points the guard does list the rows. When that fails it logs a warning and
  // keeps the text whole, so a database error can't lose a transcript.
  auto [long_final, kept_long] = bare->guardCumulativeTranscript(ctx_, "mix", Update(Points(U'\u4e00', 200)));
  EXPECT_TRUE(kept_long);
  EXPECT_EQ(long_final.Text, Points(U'\u4e00', 200));
  EXPECT_EQ(logs_->Of(skipped, logger::Level::kWarn).size(), 1u);
}

TEST_F(MeetingServiceTest, FailedWriteSendsAnError) {
  ASSERT_TRUE(svc_->Store().appendTranscript(ctx_, {"transcript-m1-mix-s9", "m1", "mix", "s9", "x", true, 1, 0, 0, 0,
                                                    "now"}));
  TranscriptDelta d = Update("again");
  d.SegmentID = "s9";
  d.ReplaceFromSequence = d.ReplaceToSequence = 7;  // the row of s9 stays, so the insert collides with it
  svc_->handleTranscriptDelta(d);
  // The error is the only event: a delta for a row that was not written must not reach the page.
  ASSERT_EQ(EventNames(), std::vector<std::string>{"meeting.error"});
  EXPECT_EQ(events_[0]["data"]["meeting_id"], "m1");
  EXPECT_TRUE(base::Contains(events_[0]["data"]["error"].get<std::string>(), "UNIQUE"));
}

}  // namespace
}  // namespace brindell::service::meeting

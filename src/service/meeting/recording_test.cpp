/*
 * Drives a MeetingService through starting, pausing, switching devices, stopping and destruction,
 * and checks the stored record, the panel events, the PCM files and the error codes. RecordingTest
 * builds the service over a database file in a temporary directory, with scripted capture, models
 * and transcription held as fixture members, so they outlive a service that a test resets and
 * builds again. Frames go in through PushPair on the queue of the current capture and come out as
 * files, whose sizes the tests count in units of 320 bytes. StalledTranscriptionTest puts
 * liveASREngine over a runtime that stops reading, to check that stops and switches still end.
 */
#include "service/meeting/recording.h"

#include "base/crypto.h"
#include "base/error/invalid_request.h"
#include "logger/logger.h"
#include "runtime/contract/capabilities.h"
#include "service/meeting/live/live_asr_engine.h"
#include "service/meeting/service.h"
#include "service/meeting/store/errors.h"
#include "service/meeting/test_util.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/runtime/fake_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <thread>

namespace brindell::service::meeting {
namespace {

namespace fs = std::filesystem;

// Records what the service asks of live transcription; Start fails when told to.
class FakeASR : public ASREngine {
 public:
  // A failing start returns before it is recorded, so a meeting whose transcription was refused
  // leaves no "start" entry. AFailedStartLeavesAStoppedMeeting relies on that when it expects an
  // empty list.
  base::Status Start(const base::Context&, const MeetingRecord& meeting, const MeetingSettings&,
                     TranscriptCallback) override {
    std::lock_guard lock(mu);
    if (start_error) return tl::unexpected(*start_error);
    calls.push_back("start " + meeting.ID);
    return base::Ok();
  }
  // Takes audio without recording it, so Calls() holds starts and stops alone and can be compared
  // as a whole list, however many frames a test pushed.
  base::Status AppendPCM(const base::Context&, const PCMChunkInput&) override { return base::Ok(); }
  base::Status Stop(const base::Context&, const std::string& meeting_id) override {
    std::lock_guard lock(mu);
    calls.push_back("stop " + meeting_id);
    return base::Ok();
  }
  // Returns a copy made under the lock, so a test can inspect it while the service goes on calling
  // the engine.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Guards the two fields below inside the engine's methods. The tests set start_error and clear
  // calls directly, without the lock, so they must do so only between service calls.
  std::mutex mu;
  std::optional<base::Error> start_error;
  std::vector<std::string> calls;
};

// Names a merged file without creating one. A test can therefore check MergedWAVPath as the audio
// folder plus "/merged.wav", but must not look for the file on disk.
class FakeMerger : public audioMerger {
 public:
  base::Result<std::string> MergePCMToWAV(const std::string& audio_dir, const MeetingSettings&) override {
    return audio_dir + "/merged.wav";
  }
};

// Turns an outcome into a MeetingError that can always be compared: "(none)" for success,
// "(plain)" with the message for an error that carries no meeting code. A wrong outcome then shows
// up as a readable code mismatch and needs no check for null in the test.
MeetingError RecordingErrorOf(const base::Status& st) {
  if (st) return MeetingError("(none)", "");
  const MeetingError* e = AsMeetingError(st.error());
  return e ? *e : MeetingError("(plain)", st.error().message());
}
// The error is rewrapped as a Status, so the inner call picks the plain overload above, which C++
// prefers over a template on an equal match.
template <class T>
MeetingError RecordingErrorOf(const base::Result<T>& r) {
  return r ? MeetingError("(none)", "") : RecordingErrorOf(base::Status(tl::unexpected(r.error())));
}

class RecordingTest : public ::testing::Test {
 protected:
  // Builds the default service, which does not ask for an audio preflight. Tests that need another
  // one reset svc_ and call NewService themselves.
  void SetUp() override { svc_ = NewService(false); }

  // Builds and starts a service over the same database file each time, so a second service in one
  // test sees the meetings stored by the first. The model entry and its status are written afresh,
  // which undoes what a test changed in them; other fields of the fakes, such as refusedMics, stay
  // as they were.
  std::shared_ptr<MeetingService> NewService(bool require_preflight, std::shared_ptr<ASREngine> asr = nullptr) {
    // More than one connection can be open on this file within a test. With the busy timeout a
    // connection waits up to 5000 ms for a lock before it gives up.
    auto opened = db::Database::Open(dir_.path() / "brindell.sqlite3", {.busy_timeout = std::chrono::milliseconds(5000)});
    EXPECT_TRUE(opened);
    runtime::ModelInfo model;
    model.Name = "funasr-nano";
    model.Type = "asr";
    model.InferenceEngines = {"funasr-native"};
    model.Status = "installed";
    models_->models[model.Name] = model;
    // A model that is already running needs no launch at the start of a meeting. Tests that want
    // the launch path set this to "stopped" after the service is built.
    models_->status[model.Name] = "running";
    MeetingServiceOptions options;
    options.DataDir = dir_.path().string();
    options.DB = *opened;
    options.Logger = std::make_shared<logger::Logger>(logs_);
    options.ASR = asr ? std::move(asr) : asr_;
    options.Merger = std::make_shared<FakeMerger>();
    options.Capture = capture_;
    // One fake serves as both the catalogue and the runtime provider, so an edit to its maps
    // changes what the service finds and what it can run.
    options.Models = models_;
    options.RuntimeProvider = models_;
    options.RequireAudioPreflight = require_preflight;
    options.PanelEmit = events_.Sink();
    auto svc = MeetingService::NewMeetingService(std::move(options));
    // Start-up also closes the meetings the store still reports as active, so AddMeeting must come
    // after this call for a row that has to stay recording or paused.
    EXPECT_TRUE(svc->ServiceStartup(ctx_));
    MeetingSettings s;
    // A start with a blank model name is refused as not configured, so without this line the tests
    // would fail before they reached the recording itself. It is written through the store, past
    // the checks of UpdateMeetingSettings.
    s.ASRModelName = "funasr-nano";
    EXPECT_TRUE(svc->Store().updateSettings(ctx_, s));
    return svc;
  }

  // A start request with capture enabled and both devices named. The device ids matter to the
  // tests: refusedMics is matched against the microphone, and a switch to the same two ids
  // restarts nothing.
  StartMeetingRequest WithCapture(std::string mic = "mic-a", std::string speaker = "spk-a") {
    StartMeetingRequest req;
    req.Title = "Weekly";
    req.Capture = {.Enabled = true, .Sources = {"mic", "speaker", "mix"}, .MicDeviceID = std::move(mic),
                   .SpeakerDeviceID = std::move(speaker), .SampleRate = 16000, .Channels = 1,
                   .BitsPerSample = 16, .FrameDurationMS = 100};
    return req;
  }

  // Writes the row straight to the store, so the meeting has a status but no capture session, no
  // transcription and no events. The folder follows the audio root plus id, which PushedChunks
  // reads back.
  void AddMeeting(const std::string& id, const std::string& status) {
    MeetingRecord r;
    r.ID = id;
    r.Title = "T";
    r.Status = status;
    r.AudioDir = svc_->audioRoot() + "/" + id;
    r.StartedAt = r.CreatedAt = r.UpdatedAt = "2026-01-01T10:00:00Z";
    ASSERT_TRUE(svc_->Store().createMeeting(ctx_, r, {}));
  }

  // One 10 ms microphone frame and its speaker partner on the running capture.
  void PushPair(std::int64_t seq) {
    // Both frames carry the same sequence number, which makes them a pair. After a device switch
    // the queue is that of the newest capture, so the same call then feeds the new one.
    for (const char* source : {"mic", "speaker"}) {
      capture::PCMFrame f;
      f.Source = source;
      // 320 bytes are 160 samples of 2 bytes, or 10 ms of mono at 16000 Hz. Each pair thus adds
      // 320 bytes to mic.pcm, to speaker.pcm and to mix.pcm.
      f.Data = std::string(320, '\x02');
      f.SampleRate = 16000;
      f.Channels = 1;
      f.BitsPerSample = 16;
      f.Sequence = seq;
      ASSERT_TRUE(capture_->queue->Send(ctx_, std::move(f)));
    }
  }

  std::vector<std::string> EventNames() { return events_.Names(); }
  std::vector<nlohmann::json> Events(const std::string& name) { return events_.Of(name); }
  // Dereferences the lookup without checking it, so the id must belong to a stored meeting.
  MeetingRecord Record(const std::string& id) { return *svc_->Store().getMeetingRecord(ctx_, id); }

  base::Context ctx_;
  testkit::TempDir dir_;
  std::shared_ptr<testutil::MeetingLogs> logs_ = std::make_shared<testutil::MeetingLogs>();
  std::shared_ptr<FakeASR> asr_ = std::make_shared<FakeASR>();
  std::shared_ptr<testutil::ScriptedCapture> capture_ = std::make_shared<testutil::ScriptedCapture>();
  std::shared_ptr<testutil::FakeMeetingModels> models_ = std::make_shared<testutil::FakeMeetingModels>();
  testutil::PanelEvents events_;
  // Declared last and so destroyed first among these members: the service's destructor still uses
  // the fakes, the event sink and the files in dir_.
  std::shared_ptr<MeetingService> svc_;
};

// Follows one meeting without capture from a request full of stray blanks to a second stop, and
// checks that the second stop repeats nothing.
TEST_F(RecordingTest, StartStoresTheRequestAndStopClosesTheMeetingOnce) {
  ASSERT_TRUE(svc_->UpsertParticipant(ctx_, {"p-a", "Ann", ""}));
  ASSERT_TRUE(svc_->UpsertParticipant(ctx_, {"p-b", "Bo", ""}));
  StartMeetingRequest req;
  // A title of blanks counts as none and is replaced by one made from the date and time, which the
  // pattern below matches.
  req.Title = "  ";
  // Ids are trimmed, blanks dropped and repeats removed, with the first place kept: the five
  // entries come out as p-b, p-a. The order is that of the request, not that of the names or of
  // the earlier upserts.
  req.ParticipantIDs = {" p-b", "", "p-a", "p-b ", "  "};
  req.Note = "  keep my blanks ";
  auto started = svc_->StartMeeting(ctx_, req);
  ASSERT_TRUE(started) << started.error().message();
  const MeetingRecord& r = started->Record;
  EXPECT_TRUE(std::regex_match(r.Title, std::regex(R"(Meeting \d{4}-\d{2}-\d{2} \d{2}:\d{2})"))) << r.Title;
  EXPECT_EQ(r.Note, "  keep my blanks ");
  EXPECT_EQ(r.Status, "recording");
  EXPECT_TRUE(fs::is_directory(r.AudioDir));
  ASSERT_TRUE(started->Participants);
  ASSERT_EQ(started->Participants->size(), 2u);
  EXPECT_EQ((*started->Participants)[0].ID, "p-b");
  EXPECT_EQ((*started->Participants)[1].ID, "p-a");
  EXPECT_TRUE(capture_->requests.empty()) << "no capture was asked for";

  // The padded id must still find the meeting, so the stop trims it before the lookup.
  auto stopped = svc_->StopMeeting(ctx_, " " + r.ID + " ");
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->Record.Status, "stopped");
  EXPECT_EQ(stopped->Record.MergedWAVPath, r.AudioDir + "/merged.wav");
  EXPECT_FALSE(stopped->Record.StoppedAt.empty());
  EXPECT_EQ(asr_->Calls(), (std::vector<std::string>{"start " + r.ID, "stop " + r.ID}));

  auto again = svc_->StopMeeting(ctx_, r.ID);
  ASSERT_TRUE(again);
  // Comparing the whole record shows that the second stop kept the first StoppedAt. The call lists
  // before and after it hold a single stop as well: one engine stop above, one "meeting.stopped"
  // below.
  EXPECT_EQ(again->Record, stopped->Record);
  // The order is part of the check: the model is reported ready before the meeting is announced as
  // started.
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"meeting.model.ready", "meeting.started", "meeting.stopped"}));
  EXPECT_EQ(Events("meeting.started")[0]["meeting"]["record"]["id"], r.ID);
}

// Checks which refusal wins when several apply, and that each answers 409. The first half uses a
// service without a required preflight, the second one that demands it.
TEST_F(RecordingTest, StartRefusals) {
  // A paused meeting holds the place just as a recording one does, so a new start is refused and
  // the answer names the holder.
  AddMeeting("meeting-held", "paused");
  auto busy = svc_->StartMeeting(ctx_, {});
  EXPECT_EQ(RecordingErrorOf(busy).Code, "meeting_already_active");
  EXPECT_EQ(RecordingErrorOf(busy).Details, base::Json({{"meeting_id", "meeting-held"}}));
  // A conflict with the meeting held, the caller's to resolve (409).
  ASSERT_FALSE(busy);
  EXPECT_EQ(base::ClientFaultStatus(busy.error()), 409);

  // The preflight is looked at before the meeting that is already active.
  ASSERT_TRUE(svc_->StartAudioPreflight(ctx_, {}));
  auto preflight = svc_->StartMeeting(ctx_, {});
  EXPECT_EQ(RecordingErrorOf(preflight).Code, "meeting_audio_preflight_active");
  EXPECT_EQ(RecordingErrorOf(preflight).Message, "audio preflight is still active");
  // A conflict with the check in progress, the caller's to wait out (409),
  // not a failure of ours; the page still hears the meeting's code.
  ASSERT_FALSE(preflight);
  EXPECT_EQ(base::ClientFaultStatus(preflight.error()), 409);
  EXPECT_EQ(shell::PanelErrorValue(preflight.error()),
            (nlohmann::json{{"code", "meeting_audio_preflight_active"}, {"message", "audio preflight is still active"}}));
  ASSERT_TRUE(svc_->StopAudioPreflight(ctx_));
  ASSERT_TRUE(svc_->StopMeeting(ctx_, "meeting-held"));

  // The old service is destroyed before the new one is built. In a plain assignment NewService
  // would run first, and two started services would share the database and the fakes for a while.
  svc_.reset();
  svc_ = NewService(true);
  // The preflight earlier in this test may have asked for captures of its own, so the last check
  // compares with this count and not with zero.
  const std::size_t preflight_requests = capture_->requests.size();
  auto untested = svc_->StartMeeting(ctx_, WithCapture());
  EXPECT_EQ(RecordingErrorOf(untested).Code, "meeting_audio_preflight_required");
  EXPECT_EQ(RecordingErrorOf(untested).Message, "audio preflight is required for the selected devices");
  ASSERT_FALSE(untested);
  EXPECT_EQ(base::ClientFaultStatus(untested.error()), 409);
  StartMeetingRequest without = WithCapture();
  // The preflight is tied to the devices that would be captured. With capture off there are none,
  // so the same request passes although nothing was tested.
  without.Capture.Enabled = false;
  auto plain = svc_->StartMeeting(ctx_, without);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(capture_->requests.size(), preflight_requests);
}

// A home without a speech model it can start is the machine's state: the
// start answers unavailable (not a failure of ours), the meeting's code kept
// for the page's words, and no meeting is recorded.
TEST_F(RecordingTest, AStartWithoutASpeechModelIsTheMachinesState) {
  // Each case spoils one precondition of the speech model, either in the settings or in the
  // catalogue, and names the code expected for it. The first one stores a single blank as the
  // name, which counts as no choice.
  struct Case {
    const char* what;
    std::function<void(MeetingSettings&, testutil::FakeMeetingModels&)> edit;
    std::string_view code;
  };
  const Case cases[] = {
      {"none chosen", [](MeetingSettings& s, auto&) { s.ASRModelName = " "; }, kMeetingModelNotConfigured},
      {"not in the catalogue", [](MeetingSettings& s, auto&) { s.ASRModelName = "gone"; }, kMeetingModelNotFound},
      {"not installed", [](MeetingSettings&, auto& m) { m.models["funasr-nano"].Status = "downloading"; },
       kMeetingModelNotInstalled},
      {"no engine for it", [](MeetingSettings&, auto& m) { m.models["funasr-nano"].InferenceEngines = {"vllm"}; },
       kMeetingASRModelUnsupported},
  };
  for (const Case& c : cases) {
    svc_.reset();
    // Building the service again puts the model entry and the settings back, so an edit such as
    // "downloading" from one case does not leak into the next.
    svc_ = NewService(false);
    MeetingSettings s = *svc_->Store().getSettings(ctx_);
    c.edit(s, *models_);
    ASSERT_TRUE(svc_->Store().updateSettings(ctx_, s));
    auto started = svc_->StartMeeting(ctx_, {});
    ASSERT_FALSE(started) << c.what;
    EXPECT_TRUE(base::Is(started.error(), base::kUnavailableCode)) << c.what;
    // Zero stands beside the unavailable code here: the refusal is not blamed on the caller,
    // unlike the 409 answers in StartRefusals.
    EXPECT_EQ(base::ClientFaultStatus(started.error()), 0) << c.what;
    EXPECT_EQ(RecordingErrorOf(started).Code, c.code) << c.what;
    // The model is checked before a record is made, so a refused start leaves nothing behind that
    // could block the next one.
    EXPECT_FALSE(svc_->Store().activeMeeting(ctx_).value().has_value()) << c.what;
  }

  // A model that is there but fails to start is a failure, not the machine's state.
  svc_.reset();
  svc_ = NewService(false);
  // Not running means that the start has to launch the model, and launch_error makes that launch
  // fail. The model itself is installed and supported, which sets this apart from the cases above.
  models_->status["funasr-nano"] = "stopped";
  models_->launch_error = base::Error("llama-server exited");
  auto failed = svc_->StartMeeting(ctx_, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(RecordingErrorOf(failed).Code, kMeetingModelStartFailed);
  EXPECT_FALSE(base::Is(failed.error(), base::kUnavailableCode));
}

// A start that fails after the record exists must not leave the meeting active. Both cases expect
// a stopped record with its folder kept and no merged file.
TEST_F(RecordingTest, AFailedStartLeavesAStoppedMeeting) {
  struct Case {
    std::string name;
    bool asr_fails;
    std::string stage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"asr", true, "asr", "failed to start meeting transcription"},
      {"capture", false, "capture", "failed to start meeting audio capture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine is shared by both cases, so its list is emptied to let each compare only its own
    // calls.
    asr_->calls.clear();
    if (c.asr_fails) asr_->start_error = base::Error("engine down");
    else asr_->start_error.reset();
    // The microphone is refused in both cases, but the first fails at transcription and never gets
    // as far as the capture. The single capture request counted after the loop belongs to the
    // second.
    capture_->refusedMics = {"mic-a"};
    auto st = svc_->StartMeeting(ctx_, WithCapture());
    const MeetingError e = RecordingErrorOf(st);
    ASSERT_EQ(e.Code, "meeting_start_failed");
    EXPECT_EQ(e.Message, c.message);
    EXPECT_EQ(e.Details["stage"], c.stage);
    // A failed start returns no record, so the id has to come from the details of the error.
    const std::string id = e.Details["meeting_id"];
    MeetingRecord r = Record(id);
    EXPECT_EQ(r.Status, "stopped");
    EXPECT_FALSE(r.StoppedAt.empty());
    EXPECT_TRUE(r.MergedWAVPath.empty());
    EXPECT_TRUE(fs::is_directory(r.AudioDir));
    // Transcription starts before capture and is stopped when capture fails.
    const std::vector<std::string> expected =
        c.asr_fails ? std::vector<std::string>{} : std::vector<std::string>{"start " + id, "stop " + id};
    EXPECT_EQ(asr_->Calls(), expected);
  }
  EXPECT_EQ(capture_->requests.size(), 1u);
  EXPECT_TRUE(Events("meeting.started").empty());
}

// Each call here breaks a rule on id or status. Besides the code, the details are compared in
// full, so that the panel can tell which meeting and which status stood in the way.
TEST_F(RecordingTest, StatusRefusals) {
  AddMeeting("meeting-r", "recording");
  AddMeeting("meeting-p", "paused");
  struct Case {
    std::string name;
    base::Status st;
    std::string code;
    base::Json details;
  };
  // StopMeeting answers with a detail and the other calls with a plain status; this drops the
  // detail so that all fit one table.
  auto stop = [&](const std::string& id) {
    auto r = svc_->StopMeeting(ctx_, id);
    return r ? base::Ok() : base::Status(tl::unexpected(r.error()));
  };
  // The calls run while the table is filled, not in the loop below. They can share two meetings
  // because a refused call changes no status. A null in the details column means that the error
  // carries none.
  std::vector<Case> cases;
  cases.push_back({"stop unknown", stop("meeting-none"), "meeting_not_found", {{"meeting_id", "meeting-none"}}});
  cases.push_back({"stop blank", stop(" "), "meeting_id_required", nullptr});
  cases.push_back({"pause paused", svc_->PauseRecording(ctx_, "meeting-p"), "meeting_not_recording",
                   {{"meeting_id", "meeting-p"}, {"status", "paused"}}});
  cases.push_back({"resume recording", svc_->ResumeRecording(ctx_, "meeting-r"), "meeting_not_paused",
                   {{"meeting_id", "meeting-r"}, {"status", "recording"}}});
  cases.push_back({"pause unknown", svc_->PauseRecording(ctx_, "meeting-none"), "meeting_not_found",
                   {{"meeting_id", "meeting-none"}}});
  cases.push_back({"switch blank", svc_->SwitchAudioDevices(ctx_, {" "}), "meeting_id_required", nullptr});
  cases.push_back({"switch unknown", svc_->SwitchAudioDevices(ctx_, {"meeting-none"}), "meeting_not_found",
                   {{"meeting_id", "meeting-none"}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RecordingErrorOf(c.st).Code, c.code);
    EXPECT_EQ(RecordingErrorOf(c.st).Details, c.details);
  }
  // A refusal is the caller's answer alone, and the panel gets no event for it.
  EXPECT_TRUE(EventNames().empty());
}

// Pause and resume work on a meeting whose audio does not come from an internal capture, while a
// device switch has nothing to act on and is refused.
TEST_F(RecordingTest, AMeetingWithoutCaptureChangesOnlyItsStatus) {
  auto started = svc_->StartMeeting(ctx_, {});
  ASSERT_TRUE(started);
  const std::string id = started->Record.ID;
  ASSERT_TRUE(svc_->PauseRecording(ctx_, id));
  EXPECT_EQ(Record(id).Status, "paused");
  ASSERT_TRUE(svc_->ResumeRecording(ctx_, id));
  EXPECT_EQ(Record(id).Status, "recording");
  auto sw = svc_->SwitchAudioDevices(ctx_, {id, "mic-b"});
  EXPECT_EQ(RecordingErrorOf(sw).Code, "meeting_audio_switch_unavailable");
  EXPECT_EQ(RecordingErrorOf(sw).Message, "meeting does not have an active internal capture session");
  EXPECT_EQ(Events("meeting.paused"), (std::vector<nlohmann::json>{{{"meeting_id", id}}}));
  EXPECT_EQ(Events("meeting.resumed").size(), 1u);
  EXPECT_TRUE(capture_->requests.empty());
}

// Walks one meeting through an unchanged switch, a good one, a failed one and one made while
// paused. It pushes five pairs over four captures that each count from 0, and the final sizes show
// that none was lost or taken for a repeat.
TEST_F(RecordingTest, SwitchingDevicesRestartsTheCaptureAndKeepsItsNumbering) {
  auto started = svc_->StartMeeting(ctx_, WithCapture());
  ASSERT_TRUE(started) << started.error().message();
  const std::string id = started->Record.ID;
  PushPair(0);
  PushPair(1);

  // The same devices, padded: nothing restarts.
  ASSERT_TRUE(svc_->SwitchAudioDevices(ctx_, {" " + id, " mic-a ", "spk-a "}));
  EXPECT_EQ(capture_->requests.size(), 1u);
  EXPECT_TRUE(Events("meeting.audio.devices.switched").empty());

  // No microphone named: the default one.
  ASSERT_TRUE(svc_->SwitchAudioDevices(ctx_, {id, "", "spk-a"}));
  ASSERT_EQ(capture_->requests.size(), 2u);
  EXPECT_EQ(capture_->requests.back().MicDeviceID, "");
  EXPECT_EQ(capture_->requests.back().SpeakerID, "spk-a");
  EXPECT_EQ(capture_->requests.back().SampleRate, 16000);
  EXPECT_EQ(Events("meeting.audio.devices.switched").back(),
            nlohmann::json({{"meeting_id", id}, {"mic_device_id", ""}, {"speaker_device_id", "spk-a"},
                            {"paused", false}}));
  // The new capture begins at sequence 0 again, a number the meeting has already stored. The
  // service has to carry its own numbering on, or this pair would look like an old one.
  PushPair(0);

  // A new pair that fails: the old one comes back.
  capture_->refusedMics = {"mic-bad"};
  auto failed = svc_->SwitchAudioDevices(ctx_, {id, "mic-bad", "spk-a"});
  const MeetingError e = RecordingErrorOf(failed);
  EXPECT_EQ(e.Code, "meeting_audio_device_switch_failed");
  EXPECT_EQ(e.Message, "switch audio devices: audio device not found: mic-bad");
  EXPECT_EQ(e.Details["restored"], true);
  EXPECT_EQ(Events("meeting.audio.warning").back(),
            nlohmann::json({{"meeting_id", id}, {"error", "audio device not found: mic-bad"},
                            {"device_switch", true}, {"restored", true}}));
  // The refused request is counted too: the first start, the default microphone, mic-bad, and the
  // default again as it is restored make four.
  ASSERT_EQ(capture_->requests.size(), 4u);
  EXPECT_EQ(capture_->requests.back().MicDeviceID, "");
  PushPair(0);

  // A paused meeting restarts paused (what is still queued at the pause is dropped).
  const fs::path folder = started->Record.AudioDir;
  // Four pairs have been pushed so far, so the mix must reach 4 * 320 = 1280 bytes before the
  // pause, or a late pair would be dropped and the last totals would fall short. The error_code
  // overload returns a value that never equals 1280 while the file is missing, where the other
  // would throw.
  ASSERT_TRUE(testkit::Eventually([&] {
    std::error_code ec;
    return fs::file_size(folder / "mix.pcm", ec) == 4u * 320;
  }));
  ASSERT_TRUE(svc_->PauseRecording(ctx_, id));
  ASSERT_TRUE(svc_->SwitchAudioDevices(ctx_, {id, "mic-c", "spk-a"}));
  // The new session has to take over the pause, or a meeting marked as paused would record.
  EXPECT_TRUE(capture_->session->paused);
  EXPECT_EQ(Events("meeting.audio.devices.switched").back()["paused"], true);
  ASSERT_TRUE(svc_->ResumeRecording(ctx_, id));
  EXPECT_FALSE(capture_->session->paused);
  PushPair(0);

  // Every capture numbered its frames from 0; the files still got all five pairs.
  auto stopped = svc_->StopMeeting(ctx_, id);
  ASSERT_TRUE(stopped) << stopped.error().message();
  // Two pairs from the first capture and one each from the second, the restored and the last make
  // five: 5 * 320 = 1600 bytes in each file.
  EXPECT_EQ(fs::file_size(folder / "mic.pcm"), 5u * 320);
  EXPECT_EQ(fs::file_size(folder / "speaker.pcm"), 5u * 320);
  EXPECT_EQ(fs::file_size(folder / "mix.pcm"), 5u * 320);
}

// When the new devices and the old ones both fail, the meeting stays open without a capture. It
// can still be stopped, but not switched again.
TEST_F(RecordingTest, NeitherPairStartingLeavesTheMeetingWithoutCapture) {
  auto started = svc_->StartMeeting(ctx_, WithCapture());
  ASSERT_TRUE(started);
  const std::string id = started->Record.ID;
  // mic-a is refused only now, after the meeting has started on it, so the attempt to go back to
  // it fails as well.
  capture_->refusedMics = {"mic-a", "mic-bad"};
  auto st = svc_->SwitchAudioDevices(ctx_, {id, "mic-bad", "spk-a"});
  const MeetingError e = RecordingErrorOf(st);
  // The message joins both failures in the order they happened, and the warning to the panel
  // repeats it. Unlike the warning for a restored pair, that event has no "restored" key.
  const std::string text =
      "switch audio devices: audio device not found: mic-bad; restore previous devices: audio device not found: mic-a";
  EXPECT_EQ(e.Code, "meeting_audio_device_restore_failed");
  EXPECT_EQ(e.Message, text);
  EXPECT_EQ(e.Details["meeting_id"], id);
  EXPECT_EQ(Events("meeting.audio.warning").back(),
            nlohmann::json({{"meeting_id", id}, {"error", text}, {"device_switch", true}}));
  EXPECT_EQ(Record(id).Status, "recording");
  EXPECT_EQ(RecordingErrorOf(svc_->SwitchAudioDevices(ctx_, {id, "mic-c"})).Code, "meeting_audio_switch_unavailable");
  EXPECT_TRUE(svc_->StopMeeting(ctx_, id));
}

// Feeds chunks as an outside caller would, without a capture session, and checks that refused ones
// leave no bytes in the files.
TEST_F(RecordingTest, PushedChunks) {
  AddMeeting("meeting-r", "recording");
  auto chunk = [](std::string source, std::string data, std::int64_t seq) {
    return PCMChunkInput{.MeetingID = "meeting-r", .Source = std::move(source), .DataBase64 = std::move(data),
                         .SampleRate = 16000, .Channels = 1, .BitsPerSample = 16, .Sequence = seq};
  };
  const std::string pcm = base::Base64Encode(std::string(320, '\x03'));
  struct Case {
    PCMChunkInput in;
    std::string error;  // its start; "" for success
  };
  PCMChunkInput no_channels = chunk("mic", pcm, 0);
  no_channels.Channels = 0;
  // The source is trimmed and put in lower case before it is judged: " CLEAN_MIC" is accepted and
  // written to clean_mic.pcm. The last case uses sequence 0 on "mic" again, which passes because
  // the refused chunks before it did not use the number up.
  const std::vector<Case> cases = {
      {chunk(" CLEAN_MIC", pcm, 0), ""},
      {chunk("system", pcm, 0), "pcm source must be mic, speaker, or mix"},
      {chunk("mic", pcm, -1), "sequence must be non-negative"},
      {chunk("mic", "  ", 0), "pcm data is required"},
      {no_channels, "channels must be positive"},
      {chunk("mic", "no*base64", 0), "invalid pcm base64: "},
      {chunk("mic", pcm, 0), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.Source + " " + c.in.DataBase64);
    auto st = svc_->AppendPCMChunk(ctx_, c.in);
    const std::string got = st ? "" : st.error().message();
    EXPECT_EQ(got.substr(0, c.error.size()), c.error);
    // Comparing only the start of the message would let any error pass where "" is expected, as an
    // empty prefix matches everything. This line tells success from failure.
    EXPECT_EQ(got.empty(), c.error.empty()) << got;
  }
  const std::string folder = svc_->audioRoot() + "/meeting-r";
  EXPECT_EQ(fs::file_size(folder + "/clean_mic.pcm"), 320u);
  EXPECT_EQ(fs::file_size(folder + "/mic.pcm"), 320u);
}

// Destruction is not a stop: it drains and closes the capture but leaves the meeting as recording.
// The next start-up finds such a meeting and closes it in recoverInterruptedMeetings.
TEST_F(RecordingTest, DestroyingTheServiceEndsTheCaptureAndChangesNoStatus) {
  auto started = svc_->StartMeeting(ctx_, WithCapture());
  ASSERT_TRUE(started);
  const std::string id = started->Record.ID;
  PushPair(0);
  // Holds the session so that its queue can be examined once the service has let go of it.
  auto session = capture_->session;
  // A separate connection, so that the record can be read after the service and its own handle are
  // gone.
  auto store_db = db::Database::Open(dir_.path() / "brindell.sqlite3", {});
  svc_.reset();
  EXPECT_TRUE(session->errors->Closed()) << "the capture session was stopped";
  EXPECT_EQ(asr_->Calls().back(), "stop " + id);
  EXPECT_EQ(fs::file_size(fs::path(started->Record.AudioDir) / "mic.pcm"), 320u) << "the queued frame was stored";
  ASSERT_TRUE(store_db);
  store after(*store_db);
  EXPECT_EQ(after.getMeetingRecord(ctx_, id)->Status, "recording");
}

// Holds a start inside its model launch and checks that calls on meetings, participants and
// settings still answer. They would hang here if the start kept a lock that they need while it
// waits.
TEST_F(RecordingTest, TheOtherCallsAnswerWhileAStartWaitsForItsModel) {
  models_->status["funasr-nano"] = "stopped";
  // The first promise tells the test that the launch has begun, the second lets it go on. The hook
  // sets the first one, which can be done only once, so the launch must run a single time.
  std::promise<void> launching;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  models_->on_launch = [&] {
    launching.set_value();
    released.wait();
  };
  AddMeeting("meeting-old", "stopped");
  std::thread start([&] { EXPECT_TRUE(svc_->StartMeeting(ctx_, {})); });
  // Without this wait the other calls could finish before the start had reached the launch, and
  // the test would prove nothing.
  launching.get_future().wait();

  // Every call the panel makes beside the recording ones, while the launch runs.
  std::atomic<bool> answered{false};
  std::thread others([&] {
    EXPECT_TRUE(svc_->ListMeetings(ctx_, {}));
    EXPECT_TRUE(svc_->GetMeeting(ctx_, "meeting-old"));
    EXPECT_TRUE(svc_->UpdateMeetingMetadata(ctx_, {"meeting-old", "Renamed", {}, ""}));
    EXPECT_TRUE(svc_->UpsertParticipant(ctx_, {"p1", "Ann", ""}));
    EXPECT_TRUE(svc_->ListParticipants(ctx_));
    EXPECT_TRUE(svc_->DeleteParticipant(ctx_, "p1"));
    EXPECT_TRUE(svc_->GetMeetingSettings(ctx_));
    EXPECT_TRUE(svc_->UpdateMeetingSettings(ctx_, {}));
    EXPECT_TRUE(svc_->DeleteMeeting(ctx_, "meeting-old"));
    answered = true;
  });
  // The result is kept and judged at the end. An assertion that left the test here would destroy
  // threads that are still joinable, which ends the whole program.
  const bool in_time = testkit::Eventually([&] { return answered.load(); });
  // Comes before the joins: a call stuck behind the start can end only when the launch does, so
  // joining first would turn a failure into a hang.
  release.set_value();
  others.join();
  start.join();
  EXPECT_TRUE(in_time) << "a call waited for the start";
}

// A live runtime that takes a few bytes of the first chunk and then reads no
// more, its answer open, until its request is cancelled.
class StalledLiveRuntime : public testkit::FakeRuntime, public runtime::LiveTranscriptionServicer {
 public:
  using FakeRuntime::FakeRuntime;
  base::Result<std::string> StreamTranscribe(const base::Context& ctx, int, const runtime::ASRParams&,
                                             runtime::ByteReader& pcm, runtime::ByteWriter&) override {
    // Reading a little first shows that the stream is really open. With stalled set only after
    // that, StartStalled knows that the request has reached the runtime.
    char buf[64];
    (void)pcm.Read(buf, sizeof buf);
    stalled = true;
    // Holds the request open until its context is cancelled, so the stall ends only when somebody
    // stops the stream.
    ctx.Wait();
    return tl::unexpected(ctx.Err().error());
  }
  std::atomic<bool> stalled{false};
};

// The service over the live engine, whose runtime stops reading the audio.
class StalledTranscriptionTest : public RecordingTest {
 protected:
  // Does not call the base SetUp, which would build a service over FakeASR first. The wait limits
  // are set before a meeting starts, and so before a stop can use them.
  void SetUp() override {
    models_running_->runtime = live_;
    engine_->stopWait = std::chrono::milliseconds(100);
    svc_ = NewService(false, engine_);
    // Above the engine's stop wait by a margin that grows with the load: the
    // capture's stop waits for the engine's first, and a busy machine
    // stretches both.
    svc_->captureStopWait = testkit::Scaled(std::chrono::milliseconds(200));
  }

  // A started meeting whose consumer sits in a write the runtime never takes.
  std::string StartStalled() {
    auto started = svc_->StartMeeting(ctx_, WithCapture());
    EXPECT_TRUE(started) << started.error().message();
    // A function that returns a value cannot use the ASSERT macros, so failure is reported as an
    // empty id, which each caller asserts against.
    if (!started) return "";
    for (int i = 0; i < 3; ++i) PushPair(i);
    EXPECT_TRUE(testkit::Eventually([&] { return live_->stalled.load(); }));
    return started->Record.ID;
  }

  // Runs call on a thread of its own; false when it has not returned in the
  // wait limit, after the engine's stop has been called to free it.
  bool ReturnsInTime(const std::string& id, const std::function<void()>& call) {
    std::atomic<bool> returned{false};
    std::thread t([&] {
      call();
      returned = true;
    });
    const bool in_time = testkit::Eventually([&] { return returned.load(); });
    // Without this a hanging call would block the join below for good. The engine's stop frees it,
    // and the test fails with a message instead of never ending.
    if (!in_time) (void)engine_->Stop(ctx_, id);
    t.join();
    return in_time;
  }

  std::shared_ptr<testutil::RunningASRModels> models_running_ = std::make_shared<testutil::RunningASRModels>();
  std::shared_ptr<StalledLiveRuntime> live_ = std::make_shared<StalledLiveRuntime>("funasr-native");
  // Must stay below models_running_, since members are initialised in the order of declaration and
  // this one is built from it.
  std::shared_ptr<liveASREngine> engine_ =
      std::make_shared<liveASREngine>(models_running_, std::make_shared<logger::Logger>(logs_));
};

// Transcription may fall behind, but the recording may not: all three pairs reach the files
// although the runtime took at most 64 bytes. The gap is logged once and not reported as a failure
// of the mixed source.
TEST_F(StalledTranscriptionTest, StopEndsAndKeepsEveryFrameInTheFiles) {
  const std::string id = StartStalled();
  ASSERT_FALSE(id.empty());
  // Starts out as an error, so a call that never assigned its result reads as "not called" and not
  // as a success.
  base::Result<MeetingDetail> stopped = tl::unexpected(base::Error("not called"));
  ASSERT_TRUE(ReturnsInTime(id, [&] { stopped = svc_->StopMeeting(ctx_, id); })) << "the stop hung";
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->Record.Status, "stopped");
  const fs::path folder = stopped->Record.AudioDir;
  EXPECT_EQ(fs::file_size(folder / "mic.pcm"), 3u * 320);
  EXPECT_EQ(fs::file_size(folder / "mix.pcm"), 3u * 320);
  EXPECT_EQ(logs_->Of("meeting ASR input closed before the last captured frames", logger::Level::kWarn).size(), 1u);
  for (const auto& warning : Events("meeting.audio.warning")) {
    EXPECT_NE(warning.value("source", ""), "mix") << "the frames not transcribed are no capture failure: " << warning;
  }
}

TEST_F(StalledTranscriptionTest, AStopTheCallerGivesUpOnLeavesNoWaitBehind) {
  // Far beyond the wait limit of the test, so only the cancelled context can end the stop in time.
  svc_->captureStopWait = std::chrono::hours(1);
  const std::string id = StartStalled();
  ASSERT_FALSE(id.empty());
  // The caller goes away once the stop has begun.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // The session runs this hook when it is stopped, which places the cancellation inside the stop.
  // Cancelling beforehand would only test a call refused at the door.
  capture_->session->on_stop = cancel;
  base::Result<MeetingDetail> given_up = tl::unexpected(base::Error("not called"));
  // The context comes from a structured binding, which C++17 does not let a lambda capture by
  // reference, so it is copied in under the same name.
  ASSERT_TRUE(ReturnsInTime(id, [&, ctx = ctx] { given_up = svc_->StopMeeting(ctx, id); })) << "the cancelled stop hung";
  ASSERT_FALSE(given_up);
  EXPECT_EQ(RecordingErrorOf(given_up).Code, "meeting_stop_failed");
  EXPECT_EQ(RecordingErrorOf(given_up).Details["stage"], "capture");
  // A stop that was given up leaves the status alone, which is what allows the second stop below
  // to finish the work.
  EXPECT_EQ(Record(id).Status, "recording");

  // The lifecycle lock is free again: the next stop closes the meeting.
  base::Result<MeetingDetail> stopped = tl::unexpected(base::Error("not called"));
  ASSERT_TRUE(ReturnsInTime(id, [&] { stopped = svc_->StopMeeting(ctx_, id); }));
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->Record.Status, "stopped");
}

// A stalled stream must not hold up the change of devices, nor the consumer of the capture that
// follows.
TEST_F(StalledTranscriptionTest, ADeviceSwitchEndsAndTheNewCaptureStillRecords) {
  const std::string id = StartStalled();
  ASSERT_FALSE(id.empty());
  base::Status switched = base::Err("not called");
  ASSERT_TRUE(ReturnsInTime(id, [&] { switched = svc_->SwitchAudioDevices(ctx_, {id, "mic-b", "spk-a"}); }))
      << "the switch hung";
  ASSERT_TRUE(switched) << switched.error().message();
  ASSERT_EQ(capture_->requests.size(), 2u);
  PushPair(0);
  const fs::path folder = svc_->audioRoot() + "/" + id;
  EXPECT_TRUE(testkit::Eventually([&] {
    std::error_code ec;
    // Three pairs from the old capture and one from the new: 4 * 320 = 1280 bytes. Reaching it
    // shows that the old frames were written out and that the new consumer runs.
    return fs::file_size(folder / "mix.pcm", ec) == 4u * 320;
  })) << "the new consumer does not wait on the stalled transcription";
  base::Result<MeetingDetail> stopped = tl::unexpected(base::Error("not called"));
  ASSERT_TRUE(ReturnsInTime(id, [&] { stopped = svc_->StopMeeting(ctx_, id); }));
  EXPECT_TRUE(stopped) << stopped.error().message();
}

}  // namespace
}  // namespace brindell::service::meeting

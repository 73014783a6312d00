// MeetingService: the front-end service through which the web panel keeps
// meetings — the list and detail, deletion, the participant address book, a
// meeting's title, note and participants, and the settings — and the path
// by which transcript updates reach the store and the panel. Everything the
// panel hears unprompted goes out as the event "meeting:event"
// {"message", "data"}. Start-up builds it once and registers it with the shell.
#pragma once

#include "audio/capture/capture.h"
#include "base/error/error.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/task_group.h"
#include "base/text/json.h"
#include "db/db.h"
#include "service/meeting/audio_devices.h"
#include "service/meeting/audio_preflight.h"
#include "service/meeting/capture_pipeline.h"
#include "service/meeting/capture_session.h"
#include "service/meeting/store/collaborators.h"
#include "service/meeting/store/errors.h"
#include "service/meeting/live/readiness.h"
#include "runtime/local_choice.h"
#include "service/meeting/store/records.h"
#include "service/meeting/recording.h"
#include "service/meeting/store/store.h"
#include "service/meeting/summary_tasks.h"
#include "shell/bridge/services.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace brindell::logger {
class Logger;
}  // namespace brindell::logger

namespace brindell::service::meeting {

namespace capture = ::brindell::audio::capture;

struct UpdateMeetingMetadataRequest {
  std::string MeetingID;
  std::string Title;
  std::vector<std::string> ParticipantIDs;
  std::string Note;
};

struct MeetingParticipantInput {
  std::string ID;
  std::string Name;
  std::string Role;
};

// A partial MeetingSettings; unset or empty values keep the stored ones.
struct MeetingSettingsInput {
  std::string ASRModelName;
  std::string SummaryModelName;
  std::string ASRLanguage;
  std::int64_t SampleRate = 0;
  std::int64_t Channels = 0;
  std::int64_t BitsPerSample = 0;
  std::int64_t SummaryMinChars = 0;
  std::optional<bool> EchoCancellationEnabled;
  std::optional<bool> ResidualEchoSuppressionEnabled;
  std::optional<bool> NoiseSuppressionEnabled;
  std::optional<bool> AutomaticGainControlEnabled;
  std::optional<bool> VoiceActivityDetectionEnabled;
};

// The panel's arguments, read leniently: a value of another type is left unset.
void from_json(const nlohmann::json& j, MeetingListRequest& r);
void from_json(const nlohmann::json& j, UpdateMeetingMetadataRequest& r);
void from_json(const nlohmann::json& j, MeetingParticipantInput& r);
void from_json(const nlohmann::json& j, MeetingSettingsInput& r);

struct MeetingServiceOptions {
  std::string DataDir;
  std::shared_ptr<db::Database> DB;
  std::shared_ptr<logger::Logger> Logger;  // null: the process logger
  std::shared_ptr<ASREngine> ASR;  // null: the live engine over RuntimeProvider, else nothing is transcribed
  std::shared_ptr<IncrementalSummarizer> Summarizer;  // null: notes stream nothing
  std::shared_ptr<audioMerger> Merger;     // null: wavMerger
  std::shared_ptr<capture::Manager> Capture;  // null: meetings record no audio in the process
  std::shared_ptr<ModelInfoProvider> Models;  // null: RuntimeProvider serves
  std::shared_ptr<ASRRuntimeProvider> RuntimeProvider;
  bool RequireAudioPreflight = false;
  // The time the capture sessions read; null: base::SteadyClock().
  std::shared_ptr<const base::Clock> Clock;
  // Sends one event to the panel (the application's hub while it exists);
  // null drops the events.
  std::function<void(const std::string& name, const base::OrderedJson& payload)> PanelEmit;
};

class MeetingService {
 public:
  // Never fails; the collaborators that are missing are filled in or left out.
  static std::shared_ptr<MeetingService> NewMeetingService(MeetingServiceOptions options);
  // Changes no status, but ends and waits for every task that reaches the
  // service: the notes generations, the preflight and the capture with its
  // frame consumer, and the live transcription (the service's own engine is
  // joined; a shared one hands it no update from here on).
  ~MeetingService();

  // The audio root, the store's tables and migration, then the recovery of
  // meetings a previous run left active. Plain errors.
  base::Status ServiceStartup(const base::Context& ctx);
  // The shell's start hook: a failed start-up is logged and kept, the rest
  // of the application starts, and the meeting methods answer with it.
  base::Status OnStartup(const base::Context& ctx);
  // Ends the running notes generations, the capture and the transcription;
  // changes no status. The shell never calls it: at exit the process simply
  // ends and the next start-up closes what was left active.
  base::Status ServiceShutdown(const base::Context& ctx);

  // ---- Bound methods ----
  base::Result<MeetingListResponse> ListMeetings(const base::Context& ctx, MeetingListRequest req);
  base::Result<MeetingDetail> GetMeeting(const base::Context& ctx, std::string meeting_id);
  // Refuses an active meeting; removes its rows and its own audio folder.
  base::Status DeleteMeeting(const base::Context& ctx, std::string meeting_id);
  base::Result<std::vector<MeetingParticipant>> ListParticipants(const base::Context& ctx);
  base::Result<MeetingParticipant> UpsertParticipant(const base::Context& ctx, MeetingParticipantInput input);
  base::Status DeleteParticipant(const base::Context& ctx, std::string participant_id);
  base::Result<MeetingDetail> UpdateMeetingMetadata(const base::Context& ctx, UpdateMeetingMetadataRequest req);
  base::Result<MeetingSettings> GetMeetingSettings(const base::Context& ctx);
  base::Result<MeetingSettings> UpdateMeetingSettings(const base::Context& ctx, MeetingSettingsInput input);
  // The model the notes will use, started or not: {"model_name", "automatic",
  // "local", "running"}. Automatic, and then always local, when the settings
  // name none; fails as meeting_model_not_configured when nothing local can
  // take the notes.
  base::Result<base::Json> GetMeetingNotesModel(const base::Context& ctx);

  // ---- Recording (recording.cpp) ----
  // Both locks for the whole call: checks, the ASR model made ready, the
  // record and its folder, then transcription and capture; a failed start
  // of either leaves the meeting "stopped".
  base::Result<MeetingDetail> StartMeeting(const base::Context& ctx, StartMeetingRequest req);
  // Capture, transcription, merged recording, status; a stopped meeting is
  // returned as it is. A failure half-way leaves it active to be stopped again.
  base::Result<MeetingDetail> StopMeeting(const base::Context& ctx, std::string meeting_id);
  base::Status PauseRecording(const base::Context& ctx, std::string meeting_id);
  base::Status ResumeRecording(const base::Context& ctx, std::string meeting_id);
  // Restarts the running capture on other devices, the old ones again when
  // the new ones fail to start; a request without a device means its default.
  base::Status SwitchAudioDevices(const base::Context& ctx, SwitchAudioDevicesRequest req);
  // PCM from outside the process, stored like captured audio.
  base::Status AppendPCMChunk(const base::Context& ctx, PCMChunkInput input);

  // ---- Meeting notes (summary_tasks.cpp) ----
  // Starts the meeting's notes generation on a task of the service's own and
  // answers at once with the meeting id and "generating"; the panel follows
  // the "meeting.summary.delta" and "meeting.error" events. One generation
  // runs per meeting: another request meanwhile is refused.
  base::Result<MeetingSummaryState> GenerateSummaryWithOptions(const base::Context& ctx,
                                                               MeetingGenerateSummaryRequest req);
  // The same on the caller's task, in Chinese; returns the committed notes.
  // Cancelling ctx cancels the generation.
  base::Result<MeetingSummaryState> GenerateSummary(const base::Context& ctx, std::string meeting_id);
  // Asks the meeting's running generation to end; none running is no error.
  base::Status CancelSummary(const base::Context& ctx, std::string meeting_id);

  // The settings' notes model, or when they name none the automatic local
  // choice (runtime::ChooseLocalModel): a transcript goes to a remote
  // endpoint only when the person named it.
  base::Result<runtime::LocalModelChoice> meetingNotesModel(const MeetingSettings& settings);
  // The settings' notes model is installed and running, started if need be;
  // true when it had to be started.
  base::Result<bool> prepareMeetingSummaryModel(const base::Context& ctx, const MeetingSettings& settings);
  // The model's context in tokens: the runtime's, else its parameters'; 0 when none is known.
  std::int64_t meetingSummaryContextSize(const std::string& model);
  SummaryModelRuntimeHints meetingSummaryModelRuntimeHints(const std::string& model);

  // ---- Shared with the other parts of the feature ----
  // Sends "meeting:event" {"message": name, "data": data or {}}.
  void emit(const std::string& name, const base::OrderedJson& data = nullptr);
  // <data>/meeting/audio with forward slashes.
  std::string audioRoot() const;
  // The participant of exactly that id; nullopt when none is (or the list fails).
  std::optional<MeetingParticipant> findParticipant(const base::Context& ctx, const std::string& id);
  store& Store() { return store_; }
  ModelReadiness& Readiness() { return readiness_; }

  // The engine's callback for one transcript update: previews go to the
  // panel, everything else is guarded, stored, counted and announced.
  void handleTranscriptDelta(const TranscriptDelta& delta);
  // Whether a long final that restates the stored rows of its source is
  // kept, and with which text.
  std::pair<TranscriptDelta, bool> guardCumulativeTranscript(const base::Context& ctx, const std::string& source,
                                                             TranscriptDelta delta);

  // ---- Audio devices and the preflight (audio_devices.cpp, audio_preflight.cpp) ----
  base::Result<AudioDeviceList> ListAudioDevices(const base::Context& ctx);
  // Captures both devices and starts recording the microphone sample.
  base::Result<AudioPreflightState> StartAudioPreflight(const base::Context& ctx, AudioPreflightRequest req);
  // The running preflight's state, or the empty one.
  AudioPreflightState GetAudioPreflightState(const base::Context& ctx);
  base::Status PlayAudioPreflightTone(const base::Context& ctx);
  // Plays what the microphone sample holds so far, with the capture paused.
  base::Status PlayAudioPreflightMicSample(const base::Context& ctx);
  // Marks the device pair as tested once every step has happened; a refusal
  // carries the state (AudioPreflightStateDetail).
  base::Result<AudioPreflightState> ConfirmAudioPreflight(const base::Context& ctx);
  // Succeeds without a running preflight.
  base::Status StopAudioPreflight(const base::Context& ctx);
  // Whether a confirmed preflight tested exactly this pair of device IDs.
  bool audioPreflightPassed(const std::string& mic_device_id, const std::string& speaker_device_id) const;

  // ---- The capture pipeline (capture_pipeline.cpp, pcm_append.cpp) ----
  // Starts the meeting's capture session (capture_session.h); paused starts
  // it paused. One runs at a time.
  base::Status startCapture(const base::Context& ctx, const std::string& meeting_id, bool paused,
                            MeetingCaptureOptions options);
  // Stops a capture the caller has already taken out of activeCapture_:
  // activeCaptureSession::Stop, with captureStopWait as it was at the start.
  base::Status stopCaptureSession(const base::Context& ctx, activeCaptureSession& capture);
  // Takes the running capture out of activeCapture_ (null when none runs).
  std::shared_ptr<activeCaptureSession> takeActiveCapture();
  // Validates, stores and, for the mix, transcribes one piece of PCM.
  // feed, when given, is what the hand-over to live transcription waits on
  // instead of ctx; once it has ended, the audio is stored only.
  base::Status appendPCMData(const base::Context& ctx, std::string_view data, const PCMChunkInput& input,
                             const base::Context* feed = nullptr);
  base::Status appendPCMFrame(const base::Context& ctx, const std::string& meeting_id, const capture::PCMFrame& frame,
                              const base::Context* feed = nullptr);
  base::Status appendPCMFrameAs(const base::Context& ctx, const std::string& meeting_id,
                                std::string_view asr_source, const capture::PCMFrame& frame,
                                const base::Context* feed = nullptr);

  // How long a stop waits for the capture workers to end, and then for the
  // frame consumer, before the consumer's transcription is let go and then
  // the stop gives up. Each capture session takes it as it starts; set it
  // before the first capture starts.
  std::chrono::milliseconds captureStopWait{std::chrono::seconds(30)};

 private:
  explicit MeetingService(MeetingServiceOptions options);
  base::Status recoverInterruptedMeetings(const base::Context& ctx);
  // The undo of a start that failed after the insert (its outcome is not reported).
  void markStartFailed(const std::string& meeting_id);
  // PauseRecording (pause) and ResumeRecording (!pause).
  base::Status changeRecordingState(const base::Context& ctx, const std::string& meeting_id, bool pause);
  // What the live engine calls back with: the service while it lives, nothing after.
  TranscriptCallback transcriptCallback();
  // The context's error or the kept start-up failure, if either.
  base::Status callAllowed(const base::Context& ctx) const;
  // startCapture with mu_ held.
  base::Status startCaptureLocked(const base::Context& ctx, const std::string& meeting_id, bool paused,
                                  MeetingCaptureOptions options);
  base::Result<std::shared_ptr<activeAudioPreflight>> currentPreflight() const;
  base::Status stopAudioPreflightSession(const base::Context& ctx, activeAudioPreflight& preflight);
  void consumeAudioPreflight(const base::Context& ctx, activeAudioPreflight& preflight);

  // The notes generations (summary_tasks.cpp). reported, when given, is set
  // once the generation has told the panel of its failure itself.
  base::Result<MeetingSummaryState> generateSummaryWithOptionsSync(const base::Context& ctx,
                                                                   const MeetingGenerateSummaryRequest& req);
  base::Result<MeetingSummaryState> generateSummaryWithRegisteredTask(const base::Context& task,
                                                                      const std::string& locale,
                                                                      const std::string& meeting_id, bool* reported);
  // The attempts and the commit of a begun generation; every failure is
  // recorded and announced before it is returned.
  base::Result<MeetingSummaryState> runSummaryAttempts(const base::Context& task, SummaryInput input);
  base::Result<std::pair<base::Context, base::CancelFunc>> registerSummaryTask(const base::Context& parent,
                                                                               const std::string& meeting_id);
  void unregisterSummaryTask(const std::string& meeting_id, const base::CancelFunc& cancel);
  base::Error failSummary(const std::string& meeting_id, const std::string& generation_id, std::string_view code,
                          std::string_view message, const std::optional<base::Error>& cause);
  base::Error cancelSummaryGeneration(const std::string& meeting_id, const std::string& generation_id,
                                      const std::optional<base::Error>& cause);
  // Records the end of a generation with status and error and announces it.
  void endSummaryGeneration(const std::string& meeting_id, const std::string& generation_id,
                            const std::string& status, const MeetingError& error, const std::string& stored_message);
  void emitSummaryAsyncError(const std::string& meeting_id, const base::Error& err);

  std::string dataDir_;
  std::shared_ptr<db::Database> db_;
  store store_;
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<ASREngine> asr_;
  std::shared_ptr<IncrementalSummarizer> summarizer_;
  std::shared_ptr<audioMerger> merger_;
  std::shared_ptr<capture::Manager> capture_;
  std::shared_ptr<const base::Clock> clock_;  // the capture sessions'
  ModelReadiness readiness_;
  bool requireAudioPreflight_;
  std::function<void(const std::string&, const base::OrderedJson&)> panelEmit_;

  // Lock order: captureLifecycleMu_ before mu_.
  std::mutex captureLifecycleMu_;  // serialises starting and stopping captures
  mutable std::mutex mu_;  // guards activeCapture_, sequences_, activePreflight_, preflightPassed_
  std::shared_ptr<activeCaptureSession> activeCapture_;
  std::shared_ptr<activeAudioPreflight> activePreflight_;
  std::set<std::string> preflightPassed_;  // mic ID, a zero byte, speaker ID
  std::map<std::string, std::map<std::string, std::int64_t>> sequences_;  // meeting -> source -> last PCM sequence
  // The start hook's outcome, read by every call without a lock: StartMeeting
  // holds mu_ across the speech model's launch, which must not hold up the
  // reads, deletes and settings of the panel. Null while start-up succeeded.
  std::atomic<std::shared_ptr<const base::Error>> startupError_;
  std::mutex summaryTaskMu_;  // guards summaryCancels_
  std::map<std::string, base::CancelFunc> summaryCancels_;  // one running notes generation per meeting
  std::shared_ptr<ModelInfoProvider> models_;     // null: notes models cannot be checked
  std::shared_ptr<ASRRuntimeProvider> runtime_;   // null: notes models cannot be started
  // Held shared by every transcript update the engine delivers; closed for
  // good by the destructor, which waits for the update under way.
  struct deltaGate {
    std::shared_mutex mu;
    bool open = true;
  };
  std::shared_ptr<deltaGate> deltaGate_ = std::make_shared<deltaGate>();
  base::TaskGroup captureConsumers_;  // the frame consumers, each holding its capture session
  base::TaskGroup summaryTasks_;  // last: the generations end before the rest goes
};

// The service as the panel reaches it, "MeetingService": its bound methods,
// and the shell's start hook running OnStartup.
std::shared_ptr<shell::FrontendService> NewMeetingPanelService(std::shared_ptr<MeetingService> service);

}  // namespace brindell::service::meeting

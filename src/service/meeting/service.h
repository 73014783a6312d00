// MeetingService: the front-end service through which the web panel keeps
// meetings — the list and detail, deletion, the participant address book, a
// meeting's title, note and participants, and the settings — and the path
// by which transcript updates reach the store and the panel. Everything the
// panel hears unprompted goes out as the event "meeting:event"
// {"message", "data"}. Start-up builds it once and registers it with the shell.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "audio/capture/capture.h"
#include "db/db.h"
#include "service/meeting/audio_devices.h"
#include "service/meeting/audio_preflight.h"
#include "service/meeting/collaborators.h"
#include "service/meeting/readiness.h"
#include "service/meeting/records.h"
#include "service/meeting/store.h"
#include "shell/services.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace brindell::logger {
class Logger;
}  // namespace brindell::logger

namespace brindell::service::meeting {

namespace capture = ::brindell::audio::capture;

// The one running internal capture of a meeting.
struct activeCaptureSession {
  std::string meetingID;
  MeetingCaptureOptions options;
  std::shared_ptr<capture::Session> session;
};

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
  std::shared_ptr<audioMerger> Merger;     // null: interrupted meetings keep their stored WAV path
  std::shared_ptr<capture::Manager> Capture;  // null: meetings record no audio in the process
  std::shared_ptr<ModelInfoProvider> Models;  // null: RuntimeProvider serves
  std::shared_ptr<ASRRuntimeProvider> RuntimeProvider;
  bool RequireAudioPreflight = false;
  // Sends one event to the panel (the application's hub while it exists);
  // null drops the events.
  std::function<void(const std::string& name, const base::OrderedJson& payload)> PanelEmit;
};

class MeetingService {
 public:
  // Never fails; the collaborators that are missing are filled in or left out.
  static std::shared_ptr<MeetingService> NewMeetingService(MeetingServiceOptions options);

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

 private:
  explicit MeetingService(MeetingServiceOptions options);
  base::Status recoverInterruptedMeetings(const base::Context& ctx);
  // The context's error or the kept start-up failure, if either.
  base::Status callAllowed(const base::Context& ctx) const;
  // Stops a capture the caller has already taken out of activeCapture_.
  base::Status stopCaptureSession(const base::Context& ctx, activeCaptureSession& capture);
  base::Result<std::shared_ptr<activeAudioPreflight>> currentPreflight() const;
  base::Status stopAudioPreflightSession(const base::Context& ctx, activeAudioPreflight& preflight);
  void consumeAudioPreflight(const base::Context& ctx, activeAudioPreflight& preflight);

  std::string dataDir_;
  std::shared_ptr<db::Database> db_;
  store store_;
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<ASREngine> asr_;
  std::shared_ptr<IncrementalSummarizer> summarizer_;
  std::shared_ptr<audioMerger> merger_;
  std::shared_ptr<capture::Manager> capture_;
  ModelReadiness readiness_;
  bool requireAudioPreflight_;
  std::function<void(const std::string&, const base::OrderedJson&)> panelEmit_;

  // Lock order: captureLifecycleMu_ before mu_.
  std::mutex captureLifecycleMu_;  // serialises starting and stopping captures
  mutable std::mutex mu_;  // guards activeCapture_, sequences_, startupError_, activePreflight_, preflightPassed_
  std::shared_ptr<activeCaptureSession> activeCapture_;
  std::shared_ptr<activeAudioPreflight> activePreflight_;
  std::set<std::string> preflightPassed_;  // mic ID, a zero byte, speaker ID
  std::map<std::string, std::map<std::string, std::int64_t>> sequences_;  // meeting -> source -> last PCM sequence
  std::optional<base::Error> startupError_;
  std::mutex summaryTaskMu_;  // guards summaryCancels_
  std::map<std::string, base::CancelFunc> summaryCancels_;  // one running notes generation per meeting
};

// The service as the panel reaches it, "MeetingService": its bound methods,
// and the shell's start hook running OnStartup.
std::shared_ptr<shell::FrontendService> NewMeetingPanelService(std::shared_ptr<MeetingService> service);

}  // namespace brindell::service::meeting

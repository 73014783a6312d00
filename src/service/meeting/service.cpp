/*
 * Builds, starts and tears down a MeetingService, binds its methods for the panel, and carries out
 * the calls on stored meetings, participants and settings. Those calls pass callAllowed first,
 * then go to the store, and turn a store error into one with a meeting code. A failed start-up
 * does not stop the host: OnStartup keeps the error in startupError_, and callAllowed answers with
 * it from then on. Both ways of ending take the running capture and preflight out of their fields
 * under mu_ and stop them after releasing it.
 */
#include "service/meeting/service.h"

#include "base/crypto.h"
#include "base/error/invalid_request.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/meeting/audio/wav_merger.h"
#include "service/meeting/live/live_asr_engine.h"
#include "service/meeting/store/errors.h"
#include "service/meeting/store/helpers.h"
#include "shell/bridge/binding.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <system_error>

namespace brindell::service::meeting {
namespace {

namespace fs = std::filesystem;

// A path compared as the file system would resolve it lexically, with
// forward slashes and no trailing separator.
std::string meetingCleanPath(const std::string& p) {
  // Works on the text alone, without touching the disk: "/d/audio//m1/" and "/d/audio/x/../m1"
  // both become "/d/audio/m1". The loop below stops at one character, so a bare "/" survives.
  std::string s = fs::path(p).lexically_normal().generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Both limits are inclusive: a rate of 384000 or 32 channels passes, one more is refused.
constexpr std::int64_t kMaxSettingsSampleRate = 384000;
constexpr std::int64_t kMaxSettingsChannels = 32;

// Why the audio format of a settings update cannot be stored, if it cannot.
std::optional<base::Error> settingsFormatError(const MeetingSettingsInput& in) {
  if (in.SampleRate > kMaxSettingsSampleRate) {
    return base::Error(fmt::format("sample rate must be at most {}", kMaxSettingsSampleRate));
  }
  if (in.Channels > kMaxSettingsChannels) {
    return base::Error(fmt::format("channels must be at most {}", kMaxSettingsChannels));
  }
  // Zero and negative values pass all three checks, because UpdateMeetingSettings reads them as
  // "keep the old value". Only a positive depth has to be one of the four.
  if (in.BitsPerSample > 0 && in.BitsPerSample != 8 && in.BitsPerSample != 16 && in.BitsPerSample != 24 &&
      in.BitsPerSample != 32) {
    return base::Error("bits per sample must be 8, 16, 24 or 32");
  }
  return std::nullopt;
}

}  // namespace

// Pairs each JSON key with its member for the lenient reader below. The keys are what callers
// send, so renaming one breaks them while the code still compiles.
template <class V>
void Fields(V& v, UpdateMeetingMetadataRequest& r) {
  v("meeting_id", r.MeetingID);
  v("title", r.Title);
  v("participant_ids", r.ParticipantIDs);
  v("note", r.Note);
}

// An empty id is a normal input here: UpsertParticipant then makes a new one.
template <class V>
void Fields(V& v, MeetingParticipantInput& r) {
  v("id", r.ID, base::kOmitEmpty);
  v("name", r.Name);
  v("role", r.Role);
}

// The five switches at the end are read from the request, but UpdateMeetingSettings does not copy
// them into what it stores.
template <class V>
void Fields(V& v, MeetingSettingsInput& s) {
  v("asr_model_name", s.ASRModelName, base::kOmitEmpty);
  v("summary_model_name", s.SummaryModelName, base::kOmitEmpty);
  v("asr_language", s.ASRLanguage, base::kOmitEmpty);
  v("sample_rate", s.SampleRate, base::kOmitEmpty);
  v("channels", s.Channels, base::kOmitEmpty);
  v("bits_per_sample", s.BitsPerSample, base::kOmitEmpty);
  v("summary_min_chars", s.SummaryMinChars, base::kOmitEmpty);
  v("echo_cancellation_enabled", s.EchoCancellationEnabled, base::kOmitEmpty);
  v("residual_echo_suppression_enabled", s.ResidualEchoSuppressionEnabled, base::kOmitEmpty);
  v("noise_suppression_enabled", s.NoiseSuppressionEnabled, base::kOmitEmpty);
  v("automatic_gain_control_enabled", s.AutomaticGainControlEnabled, base::kOmitEmpty);
  v("voice_activity_detection_enabled", s.VoiceActivityDetectionEnabled, base::kOmitEmpty);
}

// nlohmann::json finds these by the type of their second argument, so they must stay in the
// namespace of the request types for a conversion from JSON to work.
void from_json(const nlohmann::json& j, MeetingListRequest& r) { base::ReadJSONLenient(j, r); }
void from_json(const nlohmann::json& j, UpdateMeetingMetadataRequest& r) { base::ReadJSONLenient(j, r); }
void from_json(const nlohmann::json& j, MeetingParticipantInput& r) { base::ReadJSONLenient(j, r); }
void from_json(const nlohmann::json& j, MeetingSettingsInput& r) { base::ReadJSONLenient(j, r); }

MeetingService::MeetingService(MeetingServiceOptions options)
    : dataDir_(std::move(options.DataDir)),
      db_(options.DB),
      store_(std::move(options.DB)),
      logger_(options.Logger ? std::move(options.Logger) : logger::ProcessLogger()),
      asr_(options.ASR ? std::move(options.ASR)
           : options.RuntimeProvider
               ? std::shared_ptr<ASREngine>(std::make_shared<liveASREngine>(options.RuntimeProvider, logger_))
               : std::make_shared<noopASREngine>()),
      summarizer_(options.Summarizer ? std::move(options.Summarizer) : std::make_shared<noopSummarizer>()),
      merger_(options.Merger ? std::move(options.Merger) : std::make_shared<wavMerger>()),
      capture_(std::move(options.Capture)),
      clock_(options.Clock ? std::move(options.Clock) : base::SteadyClock()),
      readiness_(options.Models ? options.Models : options.RuntimeProvider, options.RuntimeProvider,
                 [this](const std::string& name, const base::Json& data) { emit(name, base::OrderedJson(data)); }),
      requireAudioPreflight_(options.RequireAudioPreflight),
      panelEmit_(std::move(options.PanelEmit)),
      models_(options.Models ? std::move(options.Models) : options.RuntimeProvider),
      runtime_(std::move(options.RuntimeProvider)) {}

// Ends the background work from the outside in: summaries, preflight, capture, then the leftover
// consumers, and the engine last. Each of these may still use the service, so none may outlive
// this body. No meeting status is changed, so an active meeting is left for the next start-up to
// close.
MeetingService::~MeetingService() {
  {
    std::lock_guard lock(summaryTaskMu_);
    for (const auto& [id, cancel] : summaryCancels_) cancel();
  }
  // Joined after the lock is released. A task that needed summaryTaskMu_ to finish could otherwise
  // never end.
  summaryTasks_.Join();
  std::shared_ptr<activeCaptureSession> running;
  std::shared_ptr<activeAudioPreflight> preflight;
  {
    // Taking the pointers out under the lock leaves other code with empty fields, and the stops,
    // which can take long, then run without holding mu_.
    std::lock_guard lock(mu_);
    running = std::exchange(activeCapture_, nullptr);
    preflight = std::exchange(activePreflight_, nullptr);
  }
  // A fresh context is used since there is no caller whose cancellation could apply, and the
  // result is dropped because a destructor has nobody to report it to.
  if (preflight) (void)stopAudioPreflightSession(base::Context(), *preflight);
  preflight.reset();
  if (running) {
    // The meeting's streams are cancelled first, so that the consumer is not
    // left waiting on a runtime; the engine joins them when it goes, which
    // for the service's own engine is below.
    (void)asr_->Stop(endedContext(), running->meetingID());
    (void)stopCaptureSession(base::Context(), *running);
    running.reset();
  }
  // Consumers of stops that gave up end with their cancelled contexts.
  captureConsumers_.Join();
  {
    // The exclusive lock waits for callbacks that are inside the gate at this moment. Any that
    // come later find it closed and return without touching the service.
    std::unique_lock gate(deltaGate_->mu);
    deltaGate_->open = false;
  }
  // Released only once the gate is shut, so a delta delivered while the engine winds down is
  // dropped and does not reach a service that is half destroyed.
  asr_.reset();
}

TranscriptCallback MeetingService::transcriptCallback() {
  // The callback shares ownership of the gate but holds only a bare pointer to the service. It may
  // therefore be called after the service is gone: the gate still exists, and being closed it
  // keeps the pointer from being used.
  return [this, gate = deltaGate_](const TranscriptDelta& delta) {
    // A shared lock lets several deltas be handled at once. It is held through the handler, which
    // is what makes the destructor wait for one in progress.
    std::shared_lock lock(gate->mu);
    if (gate->open) handleTranscriptDelta(delta);
  };
}

// Only builds the object. The audio folder, the tables and the recovery of old meetings wait for
// ServiceStartup.
std::shared_ptr<MeetingService> MeetingService::NewMeetingService(MeetingServiceOptions options) {
  return std::shared_ptr<MeetingService>(new MeetingService(std::move(options)));
}

std::shared_ptr<shell::FrontendService> NewMeetingPanelService(std::shared_ptr<MeetingService> svc) {
  // Inside this function fs is the panel service and hides the filesystem alias of the same name.
  // The start-up hook holds a shared pointer, so the meeting service lives at least as long as the
  // hook.
  auto fs = std::make_shared<shell::HookedService>(
      "MeetingService", [svc](const base::Context& ctx) { return svc->OnStartup(ctx); });
  // The strings are the names callers use, so they have to stay the same even if a method is
  // renamed. A method without a line here is not offered to the panel by this function.
  shell::Bind(*fs, "ListMeetings", svc, &MeetingService::ListMeetings);
  shell::Bind(*fs, "GetMeeting", svc, &MeetingService::GetMeeting);
  shell::Bind(*fs, "DeleteMeeting", svc, &MeetingService::DeleteMeeting);
  shell::Bind(*fs, "ListParticipants", svc, &MeetingService::ListParticipants);
  shell::Bind(*fs, "UpsertParticipant", svc, &MeetingService::UpsertParticipant);
  shell::Bind(*fs, "DeleteParticipant", svc, &MeetingService::DeleteParticipant);
  shell::Bind(*fs, "StartMeeting", svc, &MeetingService::StartMeeting);
  shell::Bind(*fs, "StopMeeting", svc, &MeetingService::StopMeeting);
  shell::Bind(*fs, "PauseRecording", svc, &MeetingService::PauseRecording);
  shell::Bind(*fs, "ResumeRecording", svc, &MeetingService::ResumeRecording);
  shell::Bind(*fs, "SwitchAudioDevices", svc, &MeetingService::SwitchAudioDevices);
  shell::Bind(*fs, "UpdateMeetingMetadata", svc, &MeetingService::UpdateMeetingMetadata);
  shell::Bind(*fs, "ListAudioDevices", svc, &MeetingService::ListAudioDevices);
  shell::Bind(*fs, "StartAudioPreflight", svc, &MeetingService::StartAudioPreflight);
  shell::Bind(*fs, "GetAudioPreflightState", svc, &MeetingService::GetAudioPreflightState);
  shell::Bind(*fs, "PlayAudioPreflightTone", svc, &MeetingService::PlayAudioPreflightTone);
  shell::Bind(*fs, "PlayAudioPreflightMicSample", svc, &MeetingService::PlayAudioPreflightMicSample);
  shell::Bind(*fs, "ConfirmAudioPreflight", svc, &MeetingService::ConfirmAudioPreflight);
  shell::Bind(*fs, "StopAudioPreflight", svc, &MeetingService::StopAudioPreflight);
  shell::Bind(*fs, "GetMeetingSettings", svc, &MeetingService::GetMeetingSettings);
  shell::Bind(*fs, "UpdateMeetingSettings", svc, &MeetingService::UpdateMeetingSettings);
  shell::Bind(*fs, "GetMeetingNotesModel", svc, &MeetingService::GetMeetingNotesModel);
  shell::Bind(*fs, "GenerateSummaryWithOptions", svc, &MeetingService::GenerateSummaryWithOptions);
  shell::Bind(*fs, "GenerateSummary", svc, &MeetingService::GenerateSummary);
  shell::Bind(*fs, "CancelSummary", svc, &MeetingService::CancelSummary);
  shell::Bind(*fs, "AppendPCMChunk", svc, &MeetingService::AppendPCMChunk);
  return fs;
}

// ---- Shared helpers ----

void MeetingService::emit(const std::string& name, const base::OrderedJson& data) {
  // A service without a panel sink runs as usual and its events go nowhere, so callers need no
  // check of their own.
  if (!panelEmit_) return;
  // The receiver can count on an object under "data": a null or a list is replaced by {}. All
  // meeting events share one channel, and the name under "message" tells them apart.
  base::OrderedJson payload = {{"message", name}, {"data", data.is_object() ? data : base::OrderedJson::object()}};
  panelEmit_("meeting:event", payload);
}

std::string MeetingService::audioRoot() const {
  // Built with forward slashes on every platform, since the path is compared with the one stored
  // in a meeting: a data folder "C:\data" gives "C:/data/meeting/audio".
  return base::ReplaceAll((fs::path(dataDir_) / "meeting" / "audio").string(), "\\", "/");
}

// Looks through the full list. A failed load and an unknown id both give an empty result, so a
// caller that must tell them apart has to ask the store itself.
std::optional<MeetingParticipant> MeetingService::findParticipant(const base::Context& ctx, const std::string& id) {
  auto all = store_.listParticipants(ctx);
  if (!all) return std::nullopt;
  for (const auto& p : *all) {
    if (p.ID == id) return p;
  }
  return std::nullopt;
}

base::Status MeetingService::callAllowed(const base::Context& ctx) const {
  // A cancelled caller hears about the cancellation first, even when start-up has failed as well.
  if (ctx.Done()) return ctx.Err();
  // Null means that no start-up failure is on record, which is also the state before OnStartup has
  // run. The error is copied out, so every later call gets the same one until a start-up succeeds.
  if (auto err = startupError_.load()) return tl::unexpected(*err);
  return base::Ok();
}

// ---- Start-up ----

base::Status MeetingService::ServiceStartup(const base::Context& ctx) {
  // With an empty folder name the audio root would become the relative path "meeting/audio" and
  // land wherever the process happened to run.
  if (base::IsBlank(dataDir_)) return base::Err("meeting service data dir is empty");
  std::error_code ec;
  // A folder that is already there is no error, so repeated starts pass.
  fs::create_directories(audioRoot(), ec);
  if (ec) return base::Err("create {}: {}", audioRoot(), ec.message());
  fs::permissions(audioRoot(), fs::perms(0700), ec);
  // The tables must be in place before the recovery, which reads meetings and settings and writes
  // status.
  if (auto st = store_.init(ctx); !st) return st;
  return recoverInterruptedMeetings(ctx);
}

base::Status MeetingService::OnStartup(const base::Context& ctx) {
  // The outcome is kept, not returned: the host always gets Ok, and the failure reaches callers
  // through callAllowed.
  auto st = ServiceStartup(ctx);
  if (st) {
    // Clears an earlier failure, so that a repeated start-up that works opens the calls again.
    startupError_.store(nullptr);
  } else {
    // One broken table must not keep the rest of the desktop from starting.
    logger_->Error("meeting service startup failed", {{"error", st.error().message()}});
    startupError_.store(std::make_shared<const base::Error>(st.error()));
  }
  return base::Ok();
}

// The orderly end under a caller's context, which can run out. Unlike the destructor, it reports
// an error from stopping the preflight or the capture.
base::Status MeetingService::ServiceShutdown(const base::Context& ctx) {
  // Held until the call returns and taken before summaryTaskMu_ and mu_. Code that needs several
  // of these locks must keep that order, or two threads can block each other.
  std::lock_guard lifecycle(captureLifecycleMu_);
  {
    std::lock_guard lock(summaryTaskMu_);
    for (const auto& [id, cancel] : summaryCancels_) cancel();
  }
  std::shared_ptr<activeCaptureSession> running;
  std::shared_ptr<activeAudioPreflight> preflight;
  {
    std::lock_guard lock(mu_);
    running = std::move(activeCapture_);
    activeCapture_.reset();
    preflight = std::move(activePreflight_);
    activePreflight_.reset();
  }
  if (preflight) {
    if (auto st = stopAudioPreflightSession(ctx, *preflight); !st) return st;
  }
  // The capture stops before transcription here, so the engine is still open for frames being
  // drained; the destructor does it the other way round. Without a session there may still be an
  // active meeting fed by AppendPCMChunk, whose transcription is stopped by the id from the store.
  if (running) {
    if (auto st = stopCaptureSession(ctx, *running); !st) return st;
    (void)asr_->Stop(base::Context(), running->meetingID());
  } else if (auto active = store_.activeMeeting(ctx); active && *active) {
    (void)asr_->Stop(ctx, (*active)->ID);
  }
  // Ok unless the context was cancelled along the way, so a shutdown that was cut short does not
  // pass for a complete one.
  return ctx.Err();
}

// Closes meetings that were still active when the service last ended. They are not resumed: each
// is marked stopped, with the audio it had merged where that works.
base::Status MeetingService::recoverInterruptedMeetings(const base::Context& ctx) {
  auto active = store_.activeMeetings(ctx);
  if (!active) return tl::unexpected(active.error());
  if (active->empty()) return base::Ok();
  auto settings = store_.getSettings(ctx);
  if (!settings) return tl::unexpected(settings.error());
  for (const auto& m : *active) {
    // The time of the recovery, not that of the interruption, so the span from start to stop can
    // be much longer than the recording.
    std::string stopped_at = nowString();
    // Begins with the path already stored, which stays in place if there is no folder to merge or
    // the merge fails.
    std::string merged = m.MergedWAVPath;
    if (!base::IsBlank(m.AudioDir) && merger_) {
      auto path = merger_->MergePCMToWAV(m.AudioDir, *settings);
      if (path) {
        merged = *path;
      } else {
        // A failed merge is only logged and the loop goes on to close the meeting. Left active, it
        // would make later starts fail with "meeting_already_active".
        logger_->Warn("meeting startup recovery failed to merge interrupted meeting audio",
                      {{"meeting_id", m.ID}, {"audio_dir", m.AudioDir}, {"status", m.Status},
                       {"error", path.error().message()}});
      }
    }
    // A store that cannot write ends the recovery and with it the start-up. Meetings closed
    // earlier in the loop stay closed, so a new attempt deals only with the rest.
    if (auto st = store_.updateMeetingStatus(ctx, m.ID, "stopped", stopped_at, merged); !st) return st;
    {
      std::lock_guard lock(mu_);
      // The numbering of a closed meeting is no longer needed. The map is shared with the
      // recording calls, hence the lock, held just for this one step.
      sequences_.erase(m.ID);
    }
    logger_->Warn("meeting startup recovered interrupted active meeting",
                  {{"meeting_id", m.ID}, {"previous_status", m.Status}, {"stopped_at", stopped_at},
                   {"merged_wav_path", merged}});
  }
  return base::Ok();
}

// ---- Meetings ----

base::Result<MeetingListResponse> MeetingService::ListMeetings(const base::Context& ctx, MeetingListRequest req) {
  if (auto st = callAllowed(ctx); !st) return tl::unexpected(st.error());
  auto list = store_.listMeetings(ctx, req);
  if (!list) return tl::unexpected(wrapMeetingError(list.error(), kMeetingListFailed, "failed to list meetings"));
  return list;
}

base::Result<MeetingDetail> MeetingService::GetMeeting(const base::Context& ctx, std::string meeting_id) {
  if (auto st = callAllowed(ctx); !st) return tl::unexpected(st.error());
  // The store gets the id as it came, while the error names the trimmed one.
  auto detail = store_.getMeeting(ctx, meeting_id);
  if (!detail) {
    return tl::unexpected(wrapMeetingLookupError(detail.error(), kMeetingLoadFailed, "failed to load meeting",
                                                 base::TrimmedCopy(meeting_id)));
  }
  return detail;
}

base::Status MeetingService::DeleteMeeting(const base::Context& ctx, std::string meeting_id) {
  if (auto st = callAllowed(ctx); !st) return st;
  std::string id = base::TrimmedCopy(meeting_id);
  // Loaded before anything is deleted, because the status decides whether deletion is allowed and
  // the folder path is gone once the row is.
  auto detail = store_.getMeeting(ctx, id);
  if (!detail) {
    return tl::unexpected(wrapMeetingLookupError(detail.error(), kMeetingDeleteFailed, "failed to delete meeting", id));
  }
  const MeetingRecord& r = detail->Record;
  // A capture may still be writing into the folder of such a meeting, so it has to be stopped
  // first.
  if (r.Status == "recording" || r.Status == "paused") {
    return tl::unexpected(meetingServiceError(kMeetingDeleteActiveForbidden, "cannot delete active meeting",
                                              {{"meeting_id", id}, {"status", r.Status}}));
  }
  // The row goes before the files. If this fails, the meeting is still listed and its audio is
  // untouched.
  if (auto st = store_.deleteMeeting(ctx, id); !st) {
    return tl::unexpected(
        wrapMeetingError(st.error(), kMeetingDeleteFailed, "failed to delete meeting", {{"meeting_id", id}}));
  }
  if (!r.AudioDir.empty()) {
    // Only the meeting's own folder under the audio root is removed, so a
    // wrong stored path can never take another folder with it.
    std::string own = meetingCleanPath(audioRoot() + "/" + r.ID);
    // With the root "/d/meeting/audio" and the id "m1", a stored "/d/meeting/audio/m1/" matches,
    // while "/d/meeting/audio" or a folder of another meeting does not.
    if (meetingCleanPath(r.AudioDir) == own) {
      std::error_code ec;
      // An error while removing is not passed on: the record is already gone, so the call succeeds
      // even if some files remain.
      fs::remove_all(own, ec);
    } else {
      logger_->Warn("meeting audio folder outside the audio root left in place",
                    {{"meeting_id", id}, {"audio_dir", r.AudioDir}});
    }
  }
  return base::Ok();
}

// ---- Participants ----

base::Result<std::vector<MeetingParticipant>> MeetingService::ListParticipants(const base::Context& ctx) {
  if (auto st = callAllowed(ctx); !st) return tl::unexpected(st.error());
  auto list = store_.listParticipants(ctx);
  if (!list) {
    return tl::unexpected(
        wrapMeetingError(list.error(), kMeetingParticipantListFailed, "failed to list meeting participants"));
  }
  return list;
}

base::Result<MeetingParticipant> MeetingService::UpsertParticipant(const base::Context& ctx,
                                                                   MeetingParticipantInput input) {
  if (auto st = callAllowed(ctx); !st) return tl::unexpected(st.error());
  std::string name = base::TrimmedCopy(input.Name);
  if (name.empty()) {
    // Marked as the caller's fault, so a missing name does not count as a failure of the service.
    return base::Err(
        base::AsClientFault(meetingServiceError(kMeetingParticipantNameRequired, "participant name is required")));
  }
  std::string id = base::TrimmedCopy(input.ID);
  // A blank id means a new participant. Any other is used as given, so an unknown id creates a
  // participant under that id.
  if (id.empty()) id = "participant-" + base::NewUUID();
  std::string now = nowString();
  // Looked up so that an update keeps the time of creation. For a new participant, or one stored
  // without that time, CreatedAt and UpdatedAt are both now.
  auto found = findParticipant(ctx, id);
  MeetingParticipant p{id, name, base::TrimmedCopy(input.Role), found && !found->CreatedAt.empty() ? found->CreatedAt : now,
                       now};
  if (auto st = store_.upsertParticipant(ctx, p.ID, p.Name, p.Role, p.CreatedAt, p.UpdatedAt); !st) {
    return tl::unexpected(wrapMeetingError(st.error(), kMeetingParticipantSaveFailed,
                                           "failed to save meeting participant", {{"participant_id", id}}));
  }
  return p;
}

base::Status MeetingService::DeleteParticipant(const base::Context& ctx, std::string participant_id) {
  if (auto st = callAllowed(ctx); !st) return st;
  if (auto st = store_.deleteParticipant(ctx, participant_id); !st) {
    return tl::unexpected(wrapMeetingError(st.error(), kMeetingParticipantDeleteFailed,
                                           "failed to delete meeting participant",
                                           {{"participant_id", participant_id}}));
  }
  return base::Ok();
}

// ---- Metadata and settings ----

base::Result<MeetingDetail> MeetingService::UpdateMeetingMetadata(const base::Context& ctx,
                                                                  UpdateMeetingMetadataRequest req) {
  if (auto st = callAllowed(ctx); !st) return tl::unexpected(st.error());
  std::string id = base::TrimmedCopy(req.MeetingID);
  if (id.empty()) return tl::unexpected(meetingServiceError(kMeetingIDRequired, "meeting id is required"));
  std::string title = base::TrimmedCopy(req.Title);
  if (title.empty()) {
    return tl::unexpected(meetingServiceError(kMeetingTitleRequired, "meeting title is required", {{"meeting_id", id}}));
  }
  std::vector<std::string> ids = cleanStringSlice(req.ParticipantIDs);
  // The trimmed title and the cleaned ids are stored, but the note goes in exactly as sent, blanks
  // included.
  if (auto st = store_.updateMeetingMetadata(ctx, id, title, req.Note, ids); !st) {
    return tl::unexpected(
        wrapMeetingLookupError(st.error(), kMeetingMetadataUpdateFailed, "failed to update meeting metadata", id));
  }
  // Read back so that the reply shows what the store holds. An error from here on does not undo
  // the update, which has already been written.
  auto detail = store_.getMeeting(ctx, id);
  if (!detail) {
    return tl::unexpected(wrapMeetingLookupError(detail.error(), kMeetingMetadataUpdateFailed,
                                                 "failed to load updated meeting metadata", id));
  }
  // Sent only after both the write and the read have worked, and with the cleaned values, so the
  // panel does not hear of an update that the caller sees fail.
  emit("meeting.metadata.updated", {{"meeting_id", id}, {"title", title}, {"participant_ids", ids}, {"note", req.Note}});
  return detail;
}

base::Result<MeetingSettings> MeetingService::GetMeetingSettings(const base::Context& ctx) {
  if (auto st = callAllowed(ctx); !st) return tl::unexpected(st.error());
  auto settings = store_.getSettings(ctx);
  if (!settings) {
    return tl::unexpected(
        wrapMeetingError(settings.error(), kMeetingSettingsLoadFailed, "failed to load meeting settings"));
  }
  return settings;
}

base::Result<MeetingSettings> MeetingService::UpdateMeetingSettings(const base::Context& ctx,
                                                                    MeetingSettingsInput input) {
  if (auto st = callAllowed(ctx); !st) return tl::unexpected(st.error());
  // The input is partial, so the stored settings are the base for whatever it leaves out.
  auto current = store_.getSettings(ctx);
  if (!current) {
    return tl::unexpected(
        wrapMeetingError(current.error(), kMeetingSettingsLoadFailed, "failed to load meeting settings"));
  }
  // The WAV header and the capture take these as they are: bound them before
  // anything is stored, where a value of 0 or less still keeps the old one.
  if (auto bad = settingsFormatError(input)) {
    return tl::unexpected(wrapMeetingError(*bad, kMeetingSettingsUpdateFailed, "failed to update meeting settings"));
  }
  MeetingSettings s = *current;
  // A value of blanks clears the text; the switches are always stored on.
  if (!input.ASRModelName.empty()) s.ASRModelName = base::TrimmedCopy(input.ASRModelName);
  if (!input.SummaryModelName.empty()) s.SummaryModelName = base::TrimmedCopy(input.SummaryModelName);
  if (!input.ASRLanguage.empty()) s.ASRLanguage = base::TrimmedCopy(input.ASRLanguage);
  // From here on zero or less means "not given". With 16000 Hz and 1 channel stored, an input of 0
  // and 2 gives 16000 Hz and 2 channels.
  if (input.SampleRate > 0) s.SampleRate = input.SampleRate;
  if (input.Channels > 0) s.Channels = input.Channels;
  if (input.BitsPerSample > 0) s.BitsPerSample = input.BitsPerSample;
  if (input.SummaryMinChars > 0) s.SummaryMinChars = input.SummaryMinChars;
  // Writes the complete merged settings. Two updates at the same time can each start from the same
  // old values, and the one that writes last then decides every field.
  if (auto st = store_.updateSettings(ctx, s); !st) {
    return tl::unexpected(
        wrapMeetingError(st.error(), kMeetingSettingsUpdateFailed, "failed to update meeting settings"));
  }
  // The reply is read from the store and not taken from s, so it shows the settings as later calls
  // will see them.
  auto stored = store_.getSettings(ctx);
  if (!stored) {
    return tl::unexpected(
        wrapMeetingError(stored.error(), kMeetingSettingsLoadFailed, "failed to load updated meeting settings"));
  }
  return stored;
}

}  // namespace brindell::service::meeting

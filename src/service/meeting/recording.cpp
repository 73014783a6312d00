// A meeting's recording from start to stop: the checks and the record of a
// start, transcription before capture and the undo of either, pausing and
// resuming, the stop with its merged recording, and PCM pushed from outside.
#include "service/meeting/recording.h"

#include "base/crypto.h"
#include "base/error/invalid_request.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "logger/logger.h"
#include "service/meeting/audio/wav_merger.h"
#include "service/meeting/capture_pipeline.h"
#include "service/meeting/service.h"
#include "service/meeting/store/errors.h"
#include "service/meeting/store/helpers.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace brindell::service::meeting {
namespace {

namespace fs = std::filesystem;

// A paused meeting counts as active because it can still hold its capture session.
// SwitchAudioDevices therefore accepts either status and carries the difference over as its paused
// flag.
bool isActiveStatus(const std::string& status) { return status == "recording" || status == "paused"; }

// A speech model that is not set, not installed or has no engine here is the
// machine's state, not the page's mistake nor a fault of ours: answered
// unavailable, the meeting's own code kept for the page's words. A model that
// failed to start stays a failure.
base::Error speechModelRefusal(const base::Error& err) {
  if (base::Is(err, kMeetingModelStartFailed)) return err;
  return base::AsUnavailable(err);
}

}  // namespace

void from_json(const nlohmann::json& j, StartMeetingRequest& r) { base::ReadJSONLenient(j, r); }
void from_json(const nlohmann::json& j, SwitchAudioDevicesRequest& r) { base::ReadJSONLenient(j, r); }

// Called once the record is already stored as "recording", so that a start that failed does not
// leave it standing as a running meeting. The merged path is empty because no recording was
// merged, and the result is dropped because the caller is already returning the error that ended
// the start.
void MeetingService::markStartFailed(const std::string& meeting_id) {
  // A background context: the undo is owed even when the call was cancelled.
  (void)store_.updateMeetingStatus(base::Context(), meeting_id, "stopped", nowString(), "");
}

// The refusals come first and nothing is written until the speech model runs. After that the order
// is directory, record, sequences, transcription, capture. If transcription or capture fails, the
// stored record is marked stopped before the error goes back.
base::Result<MeetingDetail> MeetingService::StartMeeting(const base::Context& ctx, StartMeetingRequest req) {
  if (auto st = callAllowed(ctx); !st) return tl::unexpected(st.error());
  // This mutex lets one start, stop, pause, resume or device switch run at a time. Where a method
  // here takes both, it is locked before mu_; taking them the other way round could deadlock
  // against these methods.
  std::lock_guard lifecycle(captureLifecycleMu_);
  // Held until the method returns, which is why capture is started through startCaptureLocked
  // here, while SwitchAudioDevices calls startCapture after letting mu_ go.
  std::lock_guard lock(mu_);
  // The audio check holds the devices until it ends: a conflict with the
  // machine's state the page can wait out (409), the meeting's code kept.
  if (activePreflight_) {
    return tl::unexpected(base::AsClientFault(
        meetingServiceError(kMeetingAudioPreflightActive, "audio preflight is still active"),
        base::kRequestConflictCode));
  }
  const MeetingCaptureOptions& capture = req.Capture;
  // The check is looked up by microphone and speaker together, so each pairing needs its own pass.
  // A meeting started without capture opens no devices here and skips this.
  if (capture.Enabled && requireAudioPreflight_ &&
      !preflightPassed_.count(audioDevicePairKey(capture.MicDeviceID, capture.SpeakerDeviceID))) {
    // The devices were never checked: the caller runs the check first (409).
    return tl::unexpected(base::AsClientFault(meetingServiceError(kMeetingAudioPreflightRequired,
                                                                  "audio preflight is required for the selected devices"),
                                              base::kRequestConflictCode));
  }
  // The store is asked rather than activeCapture_, because a meeting started without capture has
  // no session and still counts. The result has two layers: the outer one fails when the lookup
  // fails, the inner one is empty when no meeting is held.
  auto active = store_.activeMeeting(ctx);
  if (!active) {
    return tl::unexpected(wrapMeetingError(active.error(), kMeetingStartFailed, "failed to check active meeting",
                                           {{"stage", "active_meeting"}}));
  }
  // One meeting at a time: a second start conflicts with the one held, and
  // keeps the meeting's code and the held id for the page.
  if (*active) {
    return tl::unexpected(base::AsClientFault(
        meetingServiceError(kMeetingAlreadyActive, "meeting is already active", {{"meeting_id", (*active)->ID}}),
        base::kRequestConflictCode));
  }
  // This one copy of the settings serves the model checks, the log and the transcription start, so
  // all of them speak of the same model.
  auto settings = store_.getSettings(ctx);
  if (!settings) {
    return tl::unexpected(
        wrapMeetingError(settings.error(), kMeetingSettingsLoadFailed, "failed to load meeting settings"));
  }
  // Both model steps run before the directory and the record are made, so a refusal here leaves no
  // meeting behind.
  if (auto st = readiness_.validateMeetingASRModelInstalled(*settings); !st) {
    return tl::unexpected(speechModelRefusal(st.error()));
  }
  if (auto st = readiness_.ensureMeetingASRModelRunning(ctx, *settings); !st) {
    return tl::unexpected(speechModelRefusal(st.error()));
  }
  logger_->Info("meeting start creating record after ASR model ready",
                {{"asr_model", settings->ASRModelName},
                 {"summary_model", settings->SummaryModelName},
                 {"capture_enabled", capture.Enabled},
                 {"capture_sources", base::Join(capture.Sources, ",")}});

  // The id also names the meeting's folder under the audio root, so it has to be unique on disk as
  // well as in the store.
  const std::string id = "meeting-" + base::NewUUID();
  std::string title = base::TrimmedCopy(req.Title);
  if (title.empty()) title = "Meeting " + base::Time::Now().Format("%Y-%m-%d %H:%M");
  // Read once, so that the start, creation and update times of a new record are equal.
  const std::string now = nowString();
  MeetingRecord record;
  record.ID = id;
  record.Title = title;
  record.Status = "recording";
  record.Note = req.Note;
  record.AudioDir = audioRoot() + "/" + id;
  record.StartedAt = record.CreatedAt = record.UpdatedAt = now;

  std::error_code ec;
  fs::create_directories(record.AudioDir, ec);
  // Narrows the folder to its owner. It runs only if the creation succeeded, since a successful
  // call would clear ec and hide the earlier failure. A folder that already exists is no error for
  // create_directories.
  if (!ec) fs::permissions(record.AudioDir, fs::perms(0700), ec);
  if (ec) {
    return tl::unexpected(wrapMeetingError(base::Error(fmt::format("create {}: {}", record.AudioDir, ec.message())),
                                           kMeetingStartFailed, "failed to create meeting audio directory",
                                           {{"stage", "audio_directory"}}));
  }
  if (auto st = store_.createMeeting(ctx, record, cleanStringSlice(req.ParticipantIDs)); !st) {
    return tl::unexpected(wrapMeetingError(st.error(), kMeetingStartFailed, "failed to save meeting",
                                           {{"meeting_id", id}, {"stage", "create"}}));
  }
  // The entry is in place before transcription or capture begins, so it is there when the first
  // audio arrives.
  sequences_[id] = {{"mic", -1}, {"speaker", -1}, {"clean_mic", -1}, {"mix", -1}};

  // Transcription has to be up before capture, whose audio would otherwise arrive with nothing
  // ready to transcribe it.
  if (auto st = asr_->Start(ctx, record, *settings, transcriptCallback()); !st) {
    markStartFailed(id);
    return tl::unexpected(wrapMeetingError(st.error(), kMeetingStartFailed, "failed to start meeting transcription",
                                           {{"meeting_id", id}, {"stage", "asr"}}));
  }
  if (capture.Enabled) {
    // The false is the paused flag: a new meeting begins by recording, whereas a device switch
    // passes on the state it found.
    if (auto st = startCaptureLocked(ctx, id, false, capture); !st) {
      (void)asr_->Stop(base::Context(), id);
      markStartFailed(id);
      sequences_.erase(id);
      return tl::unexpected(wrapMeetingError(st.error(), kMeetingStartFailed, "failed to start meeting audio capture",
                                             {{"meeting_id", id}, {"stage", "capture"}}));
    }
  }
  // Read back from the store, so the reply and the event carry what was saved and not the local
  // record.
  auto detail = store_.getMeeting(ctx, id);
  if (!detail) {
    return tl::unexpected(wrapMeetingError(detail.error(), kMeetingStartFailed, "failed to load started meeting",
                                           {{"meeting_id", id}, {"stage", "load"}}));
  }
  logger_->Info("meeting started", {{"meeting_id", id},
                                    {"title", title},
                                    {"audio_dir", record.AudioDir},
                                    {"capture_enabled", capture.Enabled}});
  // Sent after the last step that can fail, so a start that returns an error is never announced as
  // started.
  emit("meeting.started", {{"meeting", ToJSON(*detail)}});
  return detail;
}

// The order is capture, transcription, merge, then status. The record turns "stopped" only in the
// update near the end, so a failure before it leaves the meeting active and the caller can stop it
// again.
base::Result<MeetingDetail> MeetingService::StopMeeting(const base::Context& ctx, std::string meeting_id) {
  if (auto st = callAllowed(ctx); !st) return tl::unexpected(st.error());
  std::lock_guard lifecycle(captureLifecycleMu_);
  const std::string id = base::TrimmedCopy(meeting_id);
  std::shared_ptr<activeCaptureSession> taken;
  MeetingRecord record;
  {
    // mu_ covers only the lookup and the taking of the session. The slow steps below run without
    // it, while the lifecycle mutex keeps another start, pause or switch out until this method
    // returns.
    std::lock_guard lock(mu_);
    auto detail = store_.getMeeting(ctx, id);
    if (!detail) {
      return tl::unexpected(wrapMeetingLookupError(detail.error(), kMeetingStopFailed, "failed to stop meeting", id));
    }
    // Stopping a stopped meeting succeeds with the stored detail: no second merge, no new stop
    // time and no second event.
    if (detail->Record.Status == "stopped") return detail;
    record = detail->Record;
    // The member is emptied before the stop is tried. If the capture then fails to end, the next
    // call finds no session, skips that stage and goes on to transcription and merge. A session of
    // some other meeting is left in place.
    if (activeCapture_ && activeCapture_->meetingID() == id) taken = std::exchange(activeCapture_, nullptr);
  }
  if (taken) {
    if (auto st = stopCaptureSession(ctx, *taken); !st) {
      return tl::unexpected(wrapMeetingError(st.error(), kMeetingStopFailed, "failed to stop meeting audio capture",
                                             {{"meeting_id", id}, {"stage", "capture"}}));
    }
  }
  // Capture has ended by now, so its last audio is not cut off by closing the transcription first.
  if (auto st = asr_->Stop(ctx, id); !st) {
    return tl::unexpected(wrapMeetingError(st.error(), kMeetingStopFailed, "failed to stop meeting transcription",
                                           {{"meeting_id", id}, {"stage", "asr"}}));
  }
  // The merge below needs these settings and also the session's request if this call took one. The
  // pointer is null for a meeting without its own capture, and on a repeated stop after a failed
  // capture stage.
  auto settings = store_.getSettings(ctx);
  if (!settings) {
    return tl::unexpected(wrapMeetingError(settings.error(), kMeetingStopFailed,
                                           "failed to load meeting settings while stopping",
                                           {{"meeting_id", id}, {"stage", "settings"}}));
  }
  // The files are in the capture's format, which the header must state.
  auto merged =
      merger_->MergePCMToWAV(record.AudioDir, mergeSettingsForCapture(*settings, taken ? &taken->request() : nullptr));
  // The failure is both sent as an event and returned. The status is not touched, so the merge can
  // be tried again by another stop.
  if (!merged) {
    emit("meeting.error", {{"meeting_id", id}, {"error", merged.error().message()}});
    return tl::unexpected(wrapMeetingError(merged.error(), kMeetingStopFailed, "failed to merge meeting audio",
                                           {{"meeting_id", id}, {"stage", "merge_audio"}}));
  }
  // Status, stop time and merged path are saved in one call, so a stop through this method does
  // not show as finished without its recording.
  if (auto st = store_.updateMeetingStatus(ctx, id, "stopped", nowString(), *merged); !st) {
    return tl::unexpected(wrapMeetingError(st.error(), kMeetingStopFailed, "failed to save stopped meeting",
                                           {{"meeting_id", id}, {"stage", "status"}}));
  }
  {
    // mu_ is taken again because StartMeeting changes sequences_ under it. The entry goes only
    // after the status is saved, so a stop that failed earlier keeps it for the next try.
    std::lock_guard lock(mu_);
    sequences_.erase(id);
  }
  auto detail = store_.getMeeting(ctx, id);
  if (!detail) {
    return tl::unexpected(wrapMeetingError(detail.error(), kMeetingStopFailed, "failed to load stopped meeting",
                                           {{"meeting_id", id}, {"stage", "load"}}));
  }
  emit("meeting.stopped", {{"meeting", ToJSON(*detail)}});
  return detail;
}

base::Status MeetingService::PauseRecording(const base::Context& ctx, std::string meeting_id) {
  return changeRecordingState(ctx, meeting_id, true);
}

base::Status MeetingService::ResumeRecording(const base::Context& ctx, std::string meeting_id) {
  return changeRecordingState(ctx, meeting_id, false);
}

// One body serves both directions, with pause choosing the status required, the status written and
// the error codes. With pause true the record must be "recording" and becomes "paused"; a second
// pause then finds "paused" and is refused, not ignored.
base::Status MeetingService::changeRecordingState(const base::Context& ctx, const std::string& meeting_id,
                                                  bool pause) {
  if (auto st = callAllowed(ctx); !st) return st;
  const std::string_view failed = pause ? kMeetingPauseFailed : kMeetingResumeFailed;
  std::lock_guard lifecycle(captureLifecycleMu_);
  const std::string id = base::TrimmedCopy(meeting_id);
  auto record = store_.getMeetingRecord(ctx, id);
  if (!record) {
    return tl::unexpected(wrapMeetingLookupError(
        record.error(), failed, pause ? "failed to pause meeting" : "failed to resume meeting", id));
  }
  if (record->Status != (pause ? "recording" : "paused")) {
    return tl::unexpected(meetingServiceError(pause ? kMeetingNotRecording : kMeetingNotPaused,
                                              pause ? "meeting is not recording" : "meeting is not paused",
                                              {{"meeting_id", id}, {"status", record->Status}}));
  }
  // The update also takes the stop time and the merged path, so the record's own values are handed
  // back to keep them unchanged.
  if (auto st = store_.updateMeetingStatus(ctx, id, pause ? "paused" : "recording", record->StoppedAt,
                                           record->MergedWAVPath);
      !st) {
    return tl::unexpected(wrapMeetingError(st.error(), failed,
                                           pause ? "failed to save paused meeting" : "failed to save resumed meeting",
                                           {{"meeting_id", id}, {"stage", "status"}}));
  }
  // The pointer is copied under mu_ and used after its release, so the lock is not held while the
  // devices respond. The copy keeps the session alive, and the lifecycle mutex keeps a stop or
  // switch from taking it meanwhile.
  std::shared_ptr<activeCaptureSession> running;
  {
    std::lock_guard lock(mu_);
    running = activeCapture_;
  }
  // A meeting without its own capture has no session to act on: its pause or resume is the status
  // change and the event.
  if (running && running->meetingID() == id) {
    auto st = pause ? running->Pause(ctx) : running->Resume(ctx);
    if (!st) {
      return tl::unexpected(wrapMeetingError(
          st.error(), failed, pause ? "failed to pause meeting audio capture" : "failed to resume meeting audio capture",
          {{"meeting_id", id}, {"stage", "capture"}}));
    }
  }
  emit(pause ? "meeting.paused" : "meeting.resumed", {{"meeting_id", id}});
  return base::Ok();
}

// The old session is stopped before the new one starts. If the new devices fail, the old options
// are started again and the call still returns an error, with details telling whether the restore
// worked.
base::Status MeetingService::SwitchAudioDevices(const base::Context& ctx, SwitchAudioDevicesRequest req) {
  if (auto st = callAllowed(ctx); !st) return st;
  const std::string id = base::TrimmedCopy(req.MeetingID);
  if (id.empty()) return tl::unexpected(meetingServiceError(kMeetingIDRequired, "meeting id is required"));
  std::lock_guard lifecycle(captureLifecycleMu_);
  auto record = store_.getMeetingRecord(ctx, id);
  if (!record) {
    // The message text is what tells a missing meeting from a failed read, so these words must
    // stay in step with the store's.
    if (base::Contains(record.error().message(), "meeting not found")) {
      return tl::unexpected(meetingServiceError(kMeetingNotFound, "meeting not found", {{"meeting_id", id}}));
    }
    return tl::unexpected(wrapMeetingError(record.error(), kMeetingAudioSwitchUnavailable,
                                           "failed to load meeting for audio device switch", {{"meeting_id", id}}));
  }
  if (!isActiveStatus(record->Status)) {
    return tl::unexpected(meetingServiceError(kMeetingAudioSwitchUnavailable, "meeting is not recording or paused",
                                              {{"meeting_id", id}, {"status", record->Status}}));
  }
  // Passed to the new capture and to the restored one alike, so that changing devices does not set
  // a paused meeting recording again.
  const bool paused = record->Status == "paused";
  std::shared_ptr<activeCaptureSession> old;
  MeetingCaptureOptions next;
  {
    std::lock_guard lock(mu_);
    // Only a session held by this service can be moved. A meeting that gets its PCM from outside
    // has none and is refused.
    if (!activeCapture_ || activeCapture_->meetingID() != id) {
      return tl::unexpected(meetingServiceError(kMeetingAudioSwitchUnavailable,
                                                "meeting does not have an active internal capture session",
                                                {{"meeting_id", id}}));
    }
    // A copy of the running options, of which only the two devices change. A device left out of
    // the request does not keep its current value: with speaker "usb" running, a request naming
    // only a microphone moves the speaker to the default.
    next = activeCapture_->options();
    next.MicDeviceID = base::TrimmedCopy(req.MicDeviceID);
    next.SpeakerDeviceID = base::TrimmedCopy(req.SpeakerDeviceID);
    // Compared after trimming, so " a " matches a running "a". Nothing is restarted and no event
    // is sent when both match.
    if (next.MicDeviceID == activeCapture_->options().MicDeviceID &&
        next.SpeakerDeviceID == activeCapture_->options().SpeakerDeviceID) {
      return base::Ok();
    }
    old = std::exchange(activeCapture_, nullptr);
  }
  if (auto st = stopCaptureSession(ctx, *old); !st) {
    return tl::unexpected(newMeetingErrorWithCause(kMeetingAudioDeviceSwitchFailed, "failed to stop current audio capture",
                                                   st.error(), {{"meeting_id", id}})
                              .ToError());
  }
  if (auto started = startCapture(ctx, id, paused, next); !started) {
    const base::Error& e1 = started.error();
    // The old session's options still name the previous devices, because the new IDs went into a
    // copy.
    if (auto restored = startCapture(ctx, id, paused, old->options()); !restored) {
      // The text joins both failures, while the cause attached to the error is the restore's, the
      // one that left the previous devices unrestored.
      const std::string text = fmt::format("switch audio devices: {}; restore previous devices: {}", e1.message(),
                                           restored.error().message());
      logger_->Warn("meeting audio device restore failed", {{"meeting_id", id}, {"error", text}});
      emit("meeting.audio.warning", {{"meeting_id", id}, {"error", text}, {"device_switch", true}});
      return tl::unexpected(
          newMeetingErrorWithCause(kMeetingAudioDeviceRestoreFailed, text, restored.error(), {{"meeting_id", id}})
              .ToError());
    }
    logger_->Warn("meeting audio device switch failed; previous devices restored",
                  {{"meeting_id", id}, {"error", e1.message()}});
    // The restored flag tells listeners that capture runs again on the previous devices, which the
    // same event without it does not say.
    emit("meeting.audio.warning",
         {{"meeting_id", id}, {"error", e1.message()}, {"device_switch", true}, {"restored", true}});
    return tl::unexpected(newMeetingErrorWithCause(kMeetingAudioDeviceSwitchFailed,
                                                   "switch audio devices: " + e1.message(), e1,
                                                   {{"meeting_id", id}, {"restored", true}})
                              .ToError());
  }
  logger_->Info("meeting audio devices switched", {{"meeting_id", id},
                                                  {"mic_device_id", next.MicDeviceID},
                                                  {"speaker_device_id", next.SpeakerDeviceID},
                                                  {"paused", paused}});
  emit("meeting.audio.devices.switched", {{"meeting_id", id},
                                          {"mic_device_id", next.MicDeviceID},
                                          {"speaker_device_id", next.SpeakerDeviceID},
                                          {"paused", paused}});
  return base::Ok();
}

// The checks run on the encoded input, so a bad chunk is refused before any decoding. The input
// goes along with the decoded bytes because its other fields, such as the source and sequence, are
// still needed.
base::Status MeetingService::AppendPCMChunk(const base::Context& ctx, PCMChunkInput input) {
  if (auto st = callAllowed(ctx); !st) return st;
  if (auto st = validatePCMChunk(input); !st) return st;
  auto data = base::Base64Decode(input.DataBase64);
  if (!data) return base::WrapErr(data.error(), "invalid pcm base64: {}");
  return appendPCMData(ctx, *data, input);
}

}  // namespace brindell::service::meeting

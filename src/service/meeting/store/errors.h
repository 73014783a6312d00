// MeetingError: the coded failures the meeting feature reports to the web
// panel, which words its own message from the code and the details. A
// MeetingError travels as the detail of a base::Error whose message is the
// error's text and whose code is its code, and passes unchanged through every
// layer that wraps it. The codes below are the only ones the feature uses.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"
#include "shell/bridge/services.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brindell::service::meeting {

// ---- Codes ----
inline constexpr std::string_view kMeetingIDRequired = "meeting_id_required";
inline constexpr std::string_view kMeetingNotFound = "meeting_not_found";
inline constexpr std::string_view kMeetingListFailed = "meeting_list_failed";
inline constexpr std::string_view kMeetingLoadFailed = "meeting_load_failed";
inline constexpr std::string_view kMeetingDeleteFailed = "meeting_delete_failed";
inline constexpr std::string_view kMeetingDeleteActiveForbidden = "meeting_delete_active_forbidden";
inline constexpr std::string_view kMeetingParticipantListFailed = "meeting_participant_list_failed";
inline constexpr std::string_view kMeetingParticipantNameRequired = "meeting_participant_name_required";
inline constexpr std::string_view kMeetingParticipantSaveFailed = "meeting_participant_save_failed";
inline constexpr std::string_view kMeetingParticipantDeleteFailed = "meeting_participant_delete_failed";
inline constexpr std::string_view kMeetingAudioPreflightActive = "meeting_audio_preflight_active";
inline constexpr std::string_view kMeetingAudioPreflightRequired = "meeting_audio_preflight_required";
inline constexpr std::string_view kMeetingAlreadyActive = "meeting_already_active";
inline constexpr std::string_view kMeetingStartFailed = "meeting_start_failed";
inline constexpr std::string_view kMeetingSettingsLoadFailed = "meeting_settings_load_failed";
inline constexpr std::string_view kMeetingSettingsUpdateFailed = "meeting_settings_update_failed";
inline constexpr std::string_view kMeetingStopFailed = "meeting_stop_failed";
inline constexpr std::string_view kMeetingNotRecording = "meeting_not_recording";
inline constexpr std::string_view kMeetingNotPaused = "meeting_not_paused";
inline constexpr std::string_view kMeetingPauseFailed = "meeting_pause_failed";
inline constexpr std::string_view kMeetingResumeFailed = "meeting_resume_failed";
inline constexpr std::string_view kMeetingAudioSwitchUnavailable = "meeting_audio_switch_unavailable";
inline constexpr std::string_view kMeetingAudioDeviceSwitchFailed = "meeting_audio_device_switch_failed";
inline constexpr std::string_view kMeetingAudioDeviceRestoreFailed = "meeting_audio_device_restore_failed";
inline constexpr std::string_view kMeetingTitleRequired = "meeting_title_required";
inline constexpr std::string_view kMeetingMetadataUpdateFailed = "meeting_metadata_update_failed";
inline constexpr std::string_view kMeetingModelNotConfigured = "meeting_model_not_configured";
inline constexpr std::string_view kMeetingModelNotFound = "meeting_model_not_found";
inline constexpr std::string_view kMeetingModelNotInstalled = "meeting_model_not_installed";
inline constexpr std::string_view kMeetingASRModelUnsupported = "meeting_asr_model_unsupported";
inline constexpr std::string_view kMeetingModelStatusUnavailable = "meeting_model_status_unavailable";
inline constexpr std::string_view kMeetingModelRuntimeUnavailable = "meeting_model_runtime_unavailable";
inline constexpr std::string_view kMeetingModelStartFailed = "meeting_model_start_failed";
inline constexpr std::string_view kMeetingAudioDevicesUnavailable = "meeting_audio_devices_unavailable";
inline constexpr std::string_view kMeetingSummaryAlreadyRunning = "meeting_summary_already_running";
inline constexpr std::string_view kMeetingSummaryTranscriptEmpty = "meeting_summary_transcript_empty";
inline constexpr std::string_view kMeetingSummaryContextInsufficient = "meeting_summary_context_insufficient";
inline constexpr std::string_view kMeetingSummaryPersistenceFailed = "meeting_summary_persistence_failed";
inline constexpr std::string_view kMeetingSummaryValidationFailed = "meeting_summary_validation_failed";
inline constexpr std::string_view kMeetingSummaryGenerationFailed = "meeting_summary_generation_failed";
inline constexpr std::string_view kMeetingSummaryCancelled = "meeting_summary_cancelled";
inline constexpr std::string_view kMeetingSummaryRequestFailed = "meeting_summary_request_failed";
inline constexpr std::string_view kMeetingSummaryStreamFailed = "meeting_summary_stream_failed";

// Model roles.
inline constexpr std::string_view kMeetingRoleASR = "asr";
inline constexpr std::string_view kMeetingRoleSummary = "summary";

class MeetingError : public shell::PanelErrorForm {
 public:
  MeetingError() = default;
  // details is an object, or null for none (an empty object is kept as none).
  MeetingError(std::string code, std::string message, base::Json details = nullptr);

  std::string Code;
  std::string Message;
  base::Json Details;  // null when there are none

  // The message, or the code when the message is empty.
  std::string Text() const;
  // {"code", "message", "details"} in that order, details left out when there are none.
  base::OrderedJson ToJSON() const;
  // A base::Error carrying this as its detail, with Text() and Code.
  base::Error ToError() const;
  // What the page receives for a failed call: ToJSON().
  nlohmann::json PanelErrorJSON() const override { return nlohmann::json(ToJSON()); }
};

// A base::Error carrying a new MeetingError without a cause.
base::Error meetingServiceError(std::string_view code, std::string_view message, base::Json details = nullptr);

// The MeetingError err is or wraps, if any.
const MeetingError* AsMeetingError(const base::Error& err);

// details (or a new dictionary) with "cause" set to cause's text when there is a cause.
MeetingError newMeetingErrorWithCause(std::string_view code, std::string_view message,
                                      const std::optional<base::Error>& cause, base::Json details = nullptr);
// A MeetingError inside err is returned unchanged (its code, message and
// details win); any other error becomes code and message with err as cause.
base::Error wrapMeetingError(const base::Error& err, std::string_view code, std::string_view message,
                             base::Json details = nullptr);
base::Status wrapMeetingError(const base::Status& err, std::string_view code, std::string_view message,
                              base::Json details = nullptr);
// A store lookup's failure by its text: a blank id is meeting_id_required,
// an unknown meeting meeting_not_found, anything else wrapped as code and message.
base::Error wrapMeetingLookupError(const base::Error& err, std::string_view code, std::string_view message,
                                   const std::string& meeting_id);
base::Status wrapMeetingLookupError(const base::Status& err, std::string_view code, std::string_view message,
                                    const std::string& meeting_id);

// A model error: details role, model_name and status when not empty, cause when given.
MeetingError newMeetingModelErrorWithCause(std::string_view code, std::string_view role,
                                           std::string_view model_name, std::string_view model_status,
                                           const std::optional<base::Error>& cause);
// The message of one of the seven model codes; "meeting model check failed" for any other.
std::string meetingModelErrorMessage(std::string_view code, std::string_view role, std::string_view model_name,
                                     std::string_view model_status);

}  // namespace brindell::service::meeting

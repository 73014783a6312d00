// The panel's requests that drive a meeting's recording: starting one, with
// or without the process's own capture, and moving a running capture to
// other devices; and the checks of a piece of PCM pushed from outside.
#pragma once

#include "base/error/error.h"
#include "base/text/fields.h"
#include "service/meeting/store/collaborators.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace brindell::service::meeting {

struct StartMeetingRequest {
  std::string Title;  // blank: "Meeting" and the local date and time
  std::vector<std::string> ParticipantIDs;
  std::string Note;  // stored as given
  MeetingCaptureOptions Capture;
};

template <class V>
void Fields(V& v, StartMeetingRequest& r) {
  v("title", r.Title, base::kOmitEmpty);
  v("participant_ids", r.ParticipantIDs, base::kOmitEmpty);
  v("note", r.Note, base::kOmitEmpty);
  v("capture", r.Capture);
}

// An empty device ID stands for the system default device.
struct SwitchAudioDevicesRequest {
  std::string MeetingID;
  std::string MicDeviceID;
  std::string SpeakerDeviceID;
};

template <class V>
void Fields(V& v, SwitchAudioDevicesRequest& r) {
  v("meeting_id", r.MeetingID);
  v("mic_device_id", r.MicDeviceID, base::kOmitEmpty);
  v("speaker_device_id", r.SpeakerDeviceID, base::kOmitEmpty);
}

void from_json(const nlohmann::json& j, StartMeetingRequest& r);
void from_json(const nlohmann::json& j, SwitchAudioDevicesRequest& r);

// The first failing check of a pushed chunk as a plain error, before its
// data is decoded: meeting id, source, data, format, sequence.
base::Status validatePCMChunk(const PCMChunkInput& input);

}  // namespace brindell::service::meeting

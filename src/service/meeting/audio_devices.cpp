#include "service/meeting/audio_devices.h"

#include "base/error/invalid_request.h"
#include "base/text/record_json.h"
#include "service/meeting/service.h"
#include "service/meeting/store/errors.h"
#include "service/meeting/store/helpers.h"

#include <fmt/format.h>

#include <algorithm>

namespace brindell::service::meeting {

base::OrderedJson ToJSON(const AudioDeviceList& l) { return base::RecordToJSON(l); }

std::vector<std::string> normalizeMeetingSources(const std::vector<std::string>& sources) {
  if (sources.empty()) return {"mic", "speaker", "mix"};
  std::vector<std::string> out;
  for (const auto& s : sources) {
    std::string name = normalizeSource(s);
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> captureSourcesFromMeetingOptions(const MeetingCaptureOptions& options) {
  bool mic = false;
  bool speaker = false;
  for (const auto& s : normalizeMeetingSources(options.Sources)) {
    mic = mic || s == "mic" || s == "mix";
    speaker = speaker || s == "speaker" || s == "mix";
  }
  std::vector<std::string> out;
  if (mic) out.push_back("mic");
  if (speaker) out.push_back("speaker");
  return out;
}

capture::Request captureRequestFromMeetingOptions(const MeetingCaptureOptions& options) {
  capture::Request r;
  r.Sources = captureSourcesFromMeetingOptions(options);
  r.MicDeviceID = options.MicDeviceID;
  r.SpeakerID = options.SpeakerDeviceID;
  r.SampleRate = options.SampleRate;
  r.Channels = options.Channels;
  r.BitsPerSample = options.BitsPerSample;
  r.FrameDurationMS = 10;
  return capture::NormalizeRequest(std::move(r));
}

std::string defaultAudioDeviceLogValue(const std::vector<capture::Device>& devices) {
  for (const auto& d : devices) {
    if (d.IsDefault) return fmt::format("{}|{}|{}", d.Name, d.ID, d.State);
  }
  if (devices.empty()) return "";
  const auto& d = devices.front();
  return fmt::format("no-default:{}|{}|{}", d.Name, d.ID, d.State);
}

base::Result<AudioDeviceList> MeetingService::ListAudioDevices(const base::Context& ctx) {
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  base::Result<capture::DeviceList> list = base::Err("audio capture is not available");
  if (capture_) list = capture_->ListDevices(ctx);
  // No sound server (or none that answers) is the machine's state: the page
  // says what to check, and the call is answered unavailable.
  if (!list) {
    return tl::unexpected(base::AsUnavailable(
        wrapMeetingError(list.error(), kMeetingAudioDevicesUnavailable, "failed to list audio devices")));
  }
  return AudioDeviceList{std::move(list->Microphones), std::move(list->Speakers)};
}

}  // namespace brindell::service::meeting

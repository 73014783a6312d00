// The meeting's side of the audio devices: the device records the panel
// chooses from, the capture request that a meeting's capture options ask
// for, and the one-line form of a flow's default device that capture logs.
#pragma once

#include "audio/capture/capture.h"
#include "base/text/fields.h"
#include "base/text/json.h"
#include "service/meeting/store/collaborators.h"
#include "service/meeting/store/records.h"

#include <string>
#include <vector>

namespace brindell::service::meeting {

namespace capture = ::brindell::audio::capture;

// One microphone or speaker, as the capture layer lists it.
using AudioDevice = capture::Device;

// Both lists are written as [] when empty.
struct AudioDeviceList {
  ArrayList<AudioDevice> Microphones;
  ArrayList<AudioDevice> Speakers;
};

template <class V>
void Fields(V& v, AudioDeviceList& l) {
  v("microphones", l.Microphones);
  v("speakers", l.Speakers);
}

base::OrderedJson ToJSON(const AudioDeviceList& l);

// The capture request of a meeting: its sources, devices and format, always
// with 10 ms packets, normalised.
capture::Request captureRequestFromMeetingOptions(const MeetingCaptureOptions& options);
// "mic" then "speaker", each when a source of the options asks for it ("mix" asks for both).
std::vector<std::string> captureSourcesFromMeetingOptions(const MeetingCaptureOptions& options);
// Known source names, trimmed and lower-cased, once each in their order;
// an empty list is "mic", "speaker", "mix".
std::vector<std::string> normalizeMeetingSources(const std::vector<std::string>& sources);
// "name|id|state" of the first default device; "no-default:" and the first
// device's when none is the default; "" for no devices.
std::string defaultAudioDeviceLogValue(const std::vector<capture::Device>& devices);

}  // namespace brindell::service::meeting

// Capture: the records a meeting's audio capture is asked with and delivers,
// and the contracts of the manager that lists devices and starts sessions,
// of a running session and of playback. The consumer of a session receives
// one PCMFrame per packet read from a device, about every 10 ms.
#pragma once

#include "base/error/error.h"
#include "base/sync/channel.h"
#include "base/sync/context.h"
#include "base/text/fields.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::audio::capture {

// What to record and in which format. Keys are left out of JSON when empty.
struct Request {
  std::vector<std::string> Sources;  // "mic", "speaker"
  std::string MicDeviceID;           // blank: the default microphone
  std::string SpeakerID;             // blank: the default speaker
  std::int64_t SampleRate = 0;
  std::int64_t Channels = 0;
  std::int64_t BitsPerSample = 0;  // 16, 24 or 32
  std::int64_t FrameDurationMS = 0;
};

template <class V>
void Fields(V& v, Request& r) {
  v("sources", r.Sources, base::kOmitEmpty);
  v("mic_device_id", r.MicDeviceID, base::kOmitEmpty);
  v("speaker_device_id", r.SpeakerID, base::kOmitEmpty);
  v("sample_rate", r.SampleRate, base::kOmitEmpty);
  v("channels", r.Channels, base::kOmitEmpty);
  v("bits_per_sample", r.BitsPerSample, base::kOmitEmpty);
  v("frame_duration_ms", r.FrameDurationMS, base::kOmitEmpty);
}

// One piece of audio. Capture fills the first seven fields; the meeting
// mixer adds the processed microphone and the voice and fallback flags.
struct PCMFrame {
  std::string Source;  // "mic", "speaker"; "mix" and "clean_mic" further down
  std::string Data;    // interleaved little-endian PCM in the frame's format
  std::int64_t SampleRate = 0;
  std::int64_t Channels = 0;
  std::int64_t BitsPerSample = 0;
  std::int64_t Sequence = 0;     // per source, from 0
  std::int64_t TimestampMS = 0;  // wall clock when the packet was read
  double LevelPeak = 0;          // 1 is full scale
  double LevelRMS = 0;
  std::string CleanData;  // the processed microphone of a mixed frame
  bool VoiceActive = false;
  bool VoiceKnown = false;   // VoiceActive was decided
  bool DSPFallback = false;  // the raw microphone replaced over-suppressed output
};

// Data and CleanData never travel in JSON.
template <class V>
void Fields(V& v, PCMFrame& f) {
  v("source", f.Source);
  v("sample_rate", f.SampleRate);
  v("channels", f.Channels);
  v("bits_per_sample", f.BitsPerSample);
  v("sequence", f.Sequence);
  v("timestamp_ms", f.TimestampMS);
  v("level_peak", f.LevelPeak);
  v("level_rms", f.LevelRMS);
}

struct Device {
  std::string ID;
  std::string Name;
  std::string Kind;  // "mic", "speaker"
  bool IsDefault = false;
  std::string State;  // "active", ...
};

template <class V>
void Fields(V& v, Device& d) {
  v("id", d.ID);
  v("name", d.Name);
  v("kind", d.Kind);
  v("is_default", d.IsDefault);
  v("state", d.State);
}

struct DeviceList {
  std::vector<Device> Microphones;
  std::vector<Device> Speakers;
};

template <class V>
void Fields(V& v, DeviceList& l) {
  v("microphones", l.Microphones);
  v("speakers", l.Speakers);
}

// The failure of one source after its session was running.
struct SourceError {
  std::string Source;
  std::optional<base::Error> Err;
  // The cause's text, or "" without one.
  std::string Text() const;
};

// PCM to play on a speaker (blank SpeakerID: the default one).
struct RenderRequest {
  std::string SpeakerID;
  std::string Data;
  std::int64_t SampleRate = 0;
  std::int64_t Channels = 0;
  std::int64_t BitsPerSample = 0;
};

// "recording", "paused", "stopped".
using CaptureState = std::string;

// A running capture. It only sends on the consumer's queue and never closes it.
class Session {
 public:
  virtual ~Session() = default;
  // The sources' failures after start; closed once Stop has seen every worker end.
  virtual std::shared_ptr<base::Channel<SourceError>> Errors() = 0;
  virtual base::Status Pause(const base::Context& ctx) = 0;
  virtual base::Status Resume(const base::Context& ctx) = 0;
  virtual CaptureState State() = 0;
  // Final; a second call returns at once.
  virtual base::Status Stop(const base::Context& ctx) = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Result<DeviceList> ListDevices(const base::Context& ctx) = 0;
  // Returns once every requested source records; frames go to out.
  virtual base::Result<std::shared_ptr<Session>> Start(const base::Context& ctx, const Request& req,
                                                       std::shared_ptr<base::Channel<PCMFrame>> out) = 0;
};

// A manager that can also play sound (asked at run time).
class Renderer {
 public:
  virtual ~Renderer() = default;
  // Returns when the audio has been played out, or when ctx ends.
  virtual base::Status PlayPCM(const base::Context& ctx, const RenderRequest& req) = 0;
};

// Defaults filled in: both sources for an empty list, 16000 Hz, 1 channel,
// 16 bits, 100 ms. Sources are trimmed, lower-cased and kept once each, in
// their order; names other than "mic" and "speaker" are dropped. Device IDs
// stay as given.
Request NormalizeRequest(Request req);
// Checks the normalised copy: at least one source, a width of 16, 24 or 32.
base::Status ValidateRequest(const Request& req);

struct Level {
  double Peak = 0;
  double RMS = 0;
};
// The peak and RMS of little-endian signed samples of bits width (16, 24 or
// 32), 1 meaning full scale; a trailing partial sample is ignored, and less
// than one sample measures 0.
Level pcmLevel(std::string_view data, std::int64_t bits);

// Trimmed IDs and names; devices without either or not "active" dropped, and
// IDs that repeat another regardless of case; the default device first.
std::vector<Device> normalizeDeviceList(std::vector<Device> devices);

}  // namespace brindell::audio::capture

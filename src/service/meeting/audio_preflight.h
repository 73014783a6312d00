// The audio preflight: a test of one microphone and one speaker while both
// are captured. The service plays a 660 Hz tone that the speaker loopback
// must hear, records five seconds of the microphone and plays them back;
// once every step has happened the user confirms and the device pair counts
// as tested. MeetingService runs it (audio_preflight.cpp).
#pragma once

#include "audio/capture/capture.h"
#include "base/error/error.h"
#include "base/sync/channel.h"
#include "base/sync/context.h"
#include "base/text/fields.h"
#include "base/text/json.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace brindell::service::meeting {

namespace capture = ::brindell::audio::capture;

// The devices under test; blank IDs are the defaults.
struct AudioPreflightRequest {
  std::string MicDeviceID;
  std::string SpeakerDeviceID;
};

template <class V>
void Fields(V& v, AudioPreflightRequest& r) {
  v("mic_device_id", r.MicDeviceID, base::kOmitEmpty);
  v("speaker_device_id", r.SpeakerDeviceID, base::kOmitEmpty);
}

void from_json(const nlohmann::json& j, AudioPreflightRequest& r);

struct AudioPreflightState {
  bool Active = false;
  bool Passed = false;
  std::string MicDeviceID;
  std::string SpeakerDeviceID;
  double MicPeak = 0;  // levels of the latest frame of each source
  double MicRMS = 0;
  double SpeakerPeak = 0;
  double SpeakerRMS = 0;
  bool SampleReady = false;  // the microphone sample is complete
  bool DSPAvailable = false;
  std::string Message;
};

template <class V>
void Fields(V& v, AudioPreflightState& s) {
  v("active", s.Active);
  v("passed", s.Passed);
  v("mic_device_id", s.MicDeviceID, base::kOmitEmpty);
  v("speaker_device_id", s.SpeakerDeviceID, base::kOmitEmpty);
  v("mic_peak", s.MicPeak);
  v("mic_rms", s.MicRMS);
  v("speaker_peak", s.SpeakerPeak);
  v("speaker_rms", s.SpeakerRMS);
  v("sample_ready", s.SampleReady);
  v("dsp_available", s.DSPAvailable);
  v("message", s.Message, base::kOmitEmpty);
}

base::OrderedJson ToJSON(const AudioPreflightState& s);

// Carried by a refused confirmation: the state it was refused on, so a
// caller can show the levels that failed.
struct AudioPreflightStateDetail : base::ErrorDetail {
  explicit AudioPreflightStateDetail(AudioPreflightState s) : state(std::move(s)) {}
  AudioPreflightState state;
};

// Five seconds of 16 kHz mono 16-bit sound.
inline constexpr std::size_t kPreflightMicSampleBytes = 160000;

// A 660 Hz sine of amplitude 8000 as 16-bit mono PCM, faded in and out over
// 20 ms: the preflight plays it at 16000 Hz for 800 ms.
std::string preflightTonePCM(int sample_rate, std::chrono::milliseconds duration);

// The key of a tested device pair: the microphone ID, a zero byte, the
// speaker ID, each as given.
std::string audioDevicePairKey(const std::string& mic_device_id, const std::string& speaker_device_id);

// The running preflight. The record's own lock is never held while the
// service's is taken.
struct activeAudioPreflight {
  AudioPreflightRequest request;
  std::shared_ptr<capture::Session> session;  // set once the capture runs; guarded by mu
  std::shared_ptr<base::Channel<capture::PCMFrame>> frames = std::make_shared<base::Channel<capture::PCMFrame>>(64);
  base::CancelFunc cancel;                                           // ends the consumer
  std::shared_ptr<base::Channel<bool>> done = std::make_shared<base::Channel<bool>>(1);  // closed when it has ended

  std::mutex mu;  // guards the fields below and session
  AudioPreflightState state;
  std::string micSample;
  bool micSignal = false;
  bool speakerSignal = false;
  bool tonePlayed = false;
  bool samplePlayed = false;

  std::jthread consumer;

  ~activeAudioPreflight() { cancel(); }
  // A copy of the state.
  AudioPreflightState snapshot();
};

}  // namespace brindell::service::meeting

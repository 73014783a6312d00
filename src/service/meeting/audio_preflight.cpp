#include "service/meeting/audio_preflight.h"

#include "base/error/invalid_request.h"
#include "base/text/record_json.h"
#include "service/meeting/audio/audio_processor.h"
#include "service/meeting/service.h"

#include <cmath>
#include <numbers>

namespace brindell::service::meeting {
namespace {

constexpr int kPreflightRate = 16000;
constexpr auto kPreflightToneLength = std::chrono::milliseconds(800);
constexpr double kMicSignalPeak = 0.0005;
constexpr double kSpeakerSignalPeak = 0.001;

capture::RenderRequest preflightPlayback(const AudioPreflightRequest& req, std::string pcm) {
  return capture::RenderRequest{req.SpeakerDeviceID, std::move(pcm), kPreflightRate, 1, 16};
}

}  // namespace

std::string audioDevicePairKey(const std::string& mic, const std::string& speaker) {
  std::string key = mic;
  key.push_back('\0');
  key += speaker;
  return key;
}

void from_json(const nlohmann::json& j, AudioPreflightRequest& r) { base::ReadJSONLenient(j, r); }
base::OrderedJson ToJSON(const AudioPreflightState& s) { return base::RecordToJSON(s); }

AudioPreflightState activeAudioPreflight::snapshot() {
  std::lock_guard lock(mu);
  return state;
}

std::string preflightTonePCM(int sample_rate, std::chrono::milliseconds duration) {
  const std::int64_t n = duration.count() * sample_rate / 1000;
  const std::int64_t fade = sample_rate / 50;
  std::string out;
  out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)) * 2);
  for (std::int64_t i = 0; i < n; ++i) {
    double gain = 1;
    if (fade > 0 && i < fade) gain = static_cast<double>(i) / static_cast<double>(fade);
    if (fade > 0 && n - i < fade) gain = std::min(gain, static_cast<double>(n - i) / static_cast<double>(fade));
    double v = gain * 8000 * std::sin(2 * std::numbers::pi * 660 * static_cast<double>(i) / sample_rate);
    auto s = static_cast<std::int16_t>(std::trunc(v));
    out.push_back(static_cast<char>(s & 0xff));
    out.push_back(static_cast<char>((s >> 8) & 0xff));
  }
  return out;
}

bool MeetingService::audioPreflightPassed(const std::string& mic_device_id,
                                          const std::string& speaker_device_id) const {
  std::lock_guard lock(mu_);
  return preflightPassed_.count(audioDevicePairKey(mic_device_id, speaker_device_id)) > 0;
}

base::Result<std::shared_ptr<activeAudioPreflight>> MeetingService::currentPreflight() const {
  std::lock_guard lock(mu_);
  if (!activePreflight_)
    return base::Err(base::Error("audio preflight is not active", std::string(base::kRequestConflictCode)));
  return activePreflight_;
}

base::Result<AudioPreflightState> MeetingService::StartAudioPreflight(const base::Context& ctx,
                                                                      AudioPreflightRequest req) {
  std::lock_guard lifecycle(captureLifecycleMu_);
  auto preflight = std::make_shared<activeAudioPreflight>();
  {
    std::lock_guard lock(mu_);
    if (activeCapture_ || activePreflight_) return base::Err("audio capture is already active");
    preflight->request = req;
    preflight->state.Active = true;
    preflight->state.MicDeviceID = req.MicDeviceID;
    preflight->state.SpeakerDeviceID = req.SpeakerDeviceID;
    preflight->state.DSPAvailable = speexDSPAvailable();
    activePreflight_ = preflight;
  }
  auto [consumer_ctx, cancel] = base::WithCancel(base::Context());
  preflight->cancel = cancel;

  capture::Request creq{{"mic", "speaker"}, req.MicDeviceID, req.SpeakerDeviceID, kPreflightRate, 1, 16, 10};
  base::Result<std::shared_ptr<capture::Session>> session = base::Err("audio capture is not available");
  if (capture_) session = capture_->Start(ctx, creq, preflight->frames);
  if (!session) {
    {
      std::lock_guard lock(mu_);
      if (activePreflight_ == preflight) activePreflight_.reset();
    }
    preflight->cancel();
    // Coded like a device listing that failed, so that the panel can say
    // what to check, and answered unavailable as the machine's state; the
    // capture's own text stays as the cause.
    return tl::unexpected(base::AsUnavailable(
        wrapMeetingError(session.error(), kMeetingAudioDevicesUnavailable, "failed to start the audio check")));
  }
  {
    std::lock_guard lock(preflight->mu);
    preflight->session = *session;
  }
  preflight->consumer = std::jthread(
      [this, p = preflight.get(), consumer_ctx = consumer_ctx] { consumeAudioPreflight(consumer_ctx, *p); });
  return preflight->snapshot();
}

void MeetingService::consumeAudioPreflight(const base::Context& ctx, activeAudioPreflight& p) {
  while (auto frame = p.frames->Recv(ctx)) {
    AudioPreflightState state;
    {
      std::lock_guard lock(p.mu);
      if (frame->Source == "mic") {
        p.state.MicPeak = frame->LevelPeak;
        p.state.MicRMS = frame->LevelRMS;
        p.micSignal = p.micSignal || frame->LevelPeak >= kMicSignalPeak;
        if (p.micSample.size() < kPreflightMicSampleBytes) {
          p.micSample.append(frame->Data, 0, kPreflightMicSampleBytes - p.micSample.size());
        }
        p.state.SampleReady = p.micSample.size() >= kPreflightMicSampleBytes;
      } else if (frame->Source == "speaker") {
        p.state.SpeakerPeak = frame->LevelPeak;
        p.state.SpeakerRMS = frame->LevelRMS;
        p.speakerSignal = p.speakerSignal || frame->LevelPeak >= kSpeakerSignalPeak;
      }
      state = p.state;
    }
    emit("meeting.audio.preflight", {{"state", ToJSON(state)}});
  }
  p.done->Close();
}

AudioPreflightState MeetingService::GetAudioPreflightState(const base::Context&) {
  auto p = currentPreflight();
  if (p) return (*p)->snapshot();
  AudioPreflightState empty;
  empty.DSPAvailable = speexDSPAvailable();
  return empty;
}

base::Status MeetingService::PlayAudioPreflightTone(const base::Context& ctx) {
  auto p = currentPreflight();
  if (!p) return tl::unexpected(p.error());
  auto* renderer = dynamic_cast<capture::Renderer*>(capture_.get());
  if (renderer == nullptr) return base::Err("selected audio backend does not support playback");
  auto tone = preflightTonePCM(kPreflightRate, kPreflightToneLength);
  if (auto st = renderer->PlayPCM(ctx, preflightPlayback((*p)->request, std::move(tone))); !st) return st;
  std::lock_guard lock((*p)->mu);
  (*p)->tonePlayed = true;
  return base::Ok();
}

base::Status MeetingService::PlayAudioPreflightMicSample(const base::Context& ctx) {
  auto p = currentPreflight();
  if (!p) return tl::unexpected(p.error());
  std::string sample;
  std::shared_ptr<capture::Session> session;
  {
    std::lock_guard lock((*p)->mu);
    sample = (*p)->micSample;
    session = (*p)->session;
  }
  if (sample.empty()) return base::Err("microphone sample is not ready");
  auto* renderer = dynamic_cast<capture::Renderer*>(capture_.get());
  if (renderer == nullptr) return base::Err("selected audio backend does not support playback");
  // Paused, so the speaker playing the sample is not recorded into it again.
  if (auto st = session->Pause(ctx); !st) return st;
  auto st = renderer->PlayPCM(ctx, preflightPlayback((*p)->request, std::move(sample)));
  (void)session->Resume(base::Context());
  if (!st) return st;
  std::lock_guard lock((*p)->mu);
  (*p)->samplePlayed = true;
  return base::Ok();
}

base::Result<AudioPreflightState> MeetingService::ConfirmAudioPreflight(const base::Context& ctx) {
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  auto p = currentPreflight();
  if (!p) return tl::unexpected(p.error());
  AudioPreflightState state;
  bool mic_signal, speaker_signal, tone_played, sample_played;
  {
    std::lock_guard lock((*p)->mu);
    state = (*p)->state;
    mic_signal = (*p)->micSignal;
    speaker_signal = (*p)->speakerSignal;
    tone_played = (*p)->tonePlayed;
    sample_played = (*p)->samplePlayed;
  }
  const char* refusal = !state.SampleReady ? "audio preflight is still recording the microphone sample"
                        : !tone_played     ? "play the speaker test tone before starting the meeting"
                        : !speaker_signal  ? "speaker loopback did not detect the test tone"
                        : !mic_signal      ? "microphone input level is too low"
                        : !sample_played   ? "play the microphone sample before starting the meeting"
                                           : nullptr;
  if (refusal != nullptr) {
    return tl::unexpected(base::Error(refusal).WithDetail(std::make_shared<AudioPreflightStateDetail>(state)));
  }
  {
    std::lock_guard lock((*p)->mu);
    (*p)->state.Passed = true;
  }
  state.Passed = true;
  std::lock_guard lock(mu_);
  preflightPassed_.insert(audioDevicePairKey((*p)->request.MicDeviceID, (*p)->request.SpeakerDeviceID));
  return state;
}

base::Status MeetingService::StopAudioPreflight(const base::Context& ctx) {
  std::lock_guard lifecycle(captureLifecycleMu_);
  std::shared_ptr<activeAudioPreflight> running;
  {
    std::lock_guard lock(mu_);
    running = std::move(activePreflight_);
    activePreflight_.reset();
  }
  if (!running) return base::Ok();
  return stopAudioPreflightSession(ctx, *running);
}

base::Status MeetingService::stopAudioPreflightSession(const base::Context& ctx, activeAudioPreflight& p) {
  std::shared_ptr<capture::Session> session;
  {
    std::lock_guard lock(p.mu);
    session = p.session;
  }
  if (session) {
    auto st = session->Stop(ctx);
    if (!st && !ctx.Done()) {
      // The consumer has nothing left to wait for either way.
      p.cancel();
      return st;
    }
  }
  p.cancel();
  p.done->Recv(ctx);
  if (p.done->Closed()) {
    std::lock_guard lock(p.mu);
    p.state.Active = false;
  }
  return ctx.Err();
}

}  // namespace brindell::service::meeting

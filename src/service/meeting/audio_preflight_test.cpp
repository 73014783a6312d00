/*
 * Checks the audio preflight at three depths: the tone generator sample by sample, a service with
 * no capture to run on, and the full walk against a PulseAudio daemon. The walk reads its progress
 * from two sides, the refusal that a confirmation attempt returns and the speaker level collected
 * from emitted events. Its steps must keep their order, since a refusal names one unmet condition
 * and the next message appears once that one is met.
 */
#include "service/meeting/audio_preflight.h"

#include "base/error/invalid_request.h"
#include "audio/capture/manager.h"
#include "service/meeting/service.h"
#include "testing/common/wait.h"
#include "testing/pulse/pulse_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace brindell::service::meeting {
namespace {

using testkit::Eventually;
using testkit::PulseDaemon;

// Reads little-endian sample i, so 2 * i + 1 must lie inside the string. The casts to unsigned
// char stop a low byte of 0x80 or more from being sign-extended over the high byte: C0 E0 becomes
// 0xE0C0, which as int16_t is -8000.
std::int16_t SampleAt(const std::string& pcm, std::size_t i) {
  return static_cast<std::int16_t>(static_cast<unsigned char>(pcm[2 * i]) |
                                   (static_cast<unsigned char>(pcm[2 * i + 1]) << 8));
}

TEST(AudioPreflightToneTest, IsAFadedSixHundredSixtyHertzSine) {
  std::string pcm = preflightTonePCM(16000, std::chrono::milliseconds(800));
  // 800 ms at 16000 Hz is 12800 samples of two bytes each.
  ASSERT_EQ(pcm.size(), 25600u);
  EXPECT_EQ(SampleAt(pcm, 0), 0);
  int loudest = 0;
  for (std::size_t i = 0; i < 12800; ++i) {
    int s = std::abs(SampleAt(pcm, i));
    // A 20 ms fade covers 320 samples, so the ceiling rises by 8000 / 320 = 25 per sample: sample
    // 100 may reach 2500, plus one of slack. The end mirrors this, and sample 12700 has the same
    // ceiling.
    if (i < 320) {
      ASSERT_LE(s, 8000 * static_cast<int>(i) / 320 + 1) << i;
    } else if (i > 12480) {
      ASSERT_LE(s, 8000 * static_cast<int>(12800 - i) / 320 + 1) << i;
    }
    if (i >= 320 && i < 12480) loudest = std::max(loudest, s);
  }
  EXPECT_GE(loudest, 7990);
  EXPECT_LE(loudest, 8000);
  // Sample 100 of the fade-in: gain 100/320 of 8000·sin(2π·660·100/16000), truncated.
  EXPECT_EQ(SampleAt(pcm, 100), static_cast<std::int16_t>(100.0 / 320 * 8000 * std::sin(2 * M_PI * 660 * 100 / 16000.0)));
}

TEST(AudioPreflightStateTest, WithoutAPreflightOrCapture) {
  auto svc = MeetingService::NewMeetingService(MeetingServiceOptions{});
  auto start = svc->StartAudioPreflight(base::Context(), {});
  ASSERT_FALSE(start);
  // The machine's state, answered unavailable; the page words the meeting's code.
  EXPECT_EQ(start.error().code(), base::kUnavailableCode);
  EXPECT_TRUE(base::Is(start.error(), kMeetingAudioDevicesUnavailable));
  auto me = AsMeetingError(start.error());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Details.value("cause", ""), "audio capture is not available");
  AudioPreflightState state = svc->GetAudioPreflightState(base::Context());
  base::OrderedJson json = ToJSON(state);
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "passed", "mic_peak", "mic_rms", "speaker_peak", "speaker_rms",
                                            "sample_ready", "dsp_available"}));
  // Parsing both sides into plain nlohmann::json drops the key order, already checked above, and
  // lets 0.0 equal 0, so this compares values alone.
  EXPECT_EQ(nlohmann::json::parse(json.dump()),
            nlohmann::json::parse(R"({"active":false,"passed":false,"mic_peak":0,"mic_rms":0,"speaker_peak":0,)"
                                  R"("speaker_rms":0,"sample_ready":false,"dsp_available":true})"));
  EXPECT_TRUE(svc->StopAudioPreflight(base::Context()));
  // Confirm yields a state where the two play calls yield a bare status; map drops it so that the
  // three results fit one initializer list.
  for (auto st : {svc->PlayAudioPreflightTone(base::Context()), svc->PlayAudioPreflightMicSample(base::Context()),
                  svc->ConfirmAudioPreflight(base::Context()).map([](auto&&) {})}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "audio preflight is not active");
  }
}

class AudioPreflightPulseTest : public testkit::PulseTest {
 protected:
  void SetUp() override {
    PulseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked before a service is built here.
    if (IsSkipped() || HasFatalFailure()) return;
    MeetingServiceOptions options;
    options.Capture = ::brindell::audio::capture::NewManager();
    options.PanelEmit = [this](const std::string& name, const base::OrderedJson& payload) {
      if (name != "meeting:event" || payload.value("message", "") != "meeting.audio.preflight") return;
      std::lock_guard lock(mu_);
      // A state holds the level of the latest frame, so a short tone could come and go between two
      // polls. The maximum over the events catches it. It is not reset, so a check for silence
      // must come before the first audible tone.
      loudestSpeaker_ = std::max(loudestSpeaker_, payload["data"]["state"]["speaker_peak"].get<double>());
      ++events_;
    };
    svc_ = MeetingService::NewMeetingService(std::move(options));
  }

  // Tries to confirm and returns the reason for the refusal, or an empty string if the
  // confirmation went through. This is no dry run: an accepted attempt marks the device pair as
  // tested.
  std::string Refusal() {
    auto r = svc_->ConfirmAudioPreflight(base::Context());
    if (r) return "";
    EXPECT_NE(base::As<AudioPreflightStateDetail>(r.error()), nullptr);
    return r.error().message();
  }
  double LoudestSpeaker() {
    std::lock_guard lock(mu_);
    return loudestSpeaker_;
  }

  std::shared_ptr<MeetingService> svc_;
  std::mutex mu_;  // guards the two below
  double loudestSpeaker_ = 0;
  int events_ = 0;
};

TEST_F(AudioPreflightPulseTest, WalksEveryStepToAConfirmedDevicePair) {
  AudioPreflightRequest req{PulseDaemon::kMicSource, PulseDaemon::kSpeakerSink};
  auto started = svc_->StartAudioPreflight(base::Context(), req);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(started->Active);
  EXPECT_EQ(started->MicDeviceID, PulseDaemon::kMicSource);
  auto again = svc_->StartAudioPreflight(base::Context(), req);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "audio capture is already active");
  EXPECT_EQ(Refusal(), "audio preflight is still recording the microphone sample");

  // A signal too quiet to count as speech fills the five-second sample.
  auto quiet = pulse_->ToneFile("quiet.wav", 440, 5.5, 0.0002);
  ASSERT_TRUE(quiet) << quiet.error().message();
  ASSERT_TRUE(pulse_->PlayFile(PulseDaemon::kMicFeedSink, *quiet));
  ASSERT_TRUE(Eventually([&] { return svc_->GetAudioPreflightState(base::Context()).SampleReady; },
                         std::chrono::seconds(30)));
  EXPECT_EQ(Refusal(), "play the speaker test tone before starting the meeting");

  // Played on a muted speaker, the tone never reaches the loopback.
  ASSERT_TRUE(pulse_->Run("pactl", {"set-sink-mute", PulseDaemon::kSpeakerSink, "1"}));
  // The call succeeds although nothing is heard. Playing the tone and detecting it are separate
  // conditions, and the refusal moves from the first to the second.
  ASSERT_TRUE(svc_->PlayAudioPreflightTone(base::Context()));
  EXPECT_EQ(Refusal(), "speaker loopback did not detect the test tone");
  EXPECT_LT(LoudestSpeaker(), 0.001);

  ASSERT_TRUE(pulse_->Run("pactl", {"set-sink-mute", PulseDaemon::kSpeakerSink, "0"}));
  ASSERT_TRUE(svc_->PlayAudioPreflightTone(base::Context()));
  ASSERT_TRUE(Eventually([&] { return LoudestSpeaker() > 0.1; })) << LoudestSpeaker();
  EXPECT_EQ(Refusal(), "microphone input level is too low");

  // The five-second sample is already complete, so this sound comes too late to be in it. That the
  // refusal still changes shows that the microphone level is judged on later frames too.
  auto voice = pulse_->ToneFile("voice.wav", 300, 0.5, 0.3);
  ASSERT_TRUE(voice) << voice.error().message();
  ASSERT_TRUE(pulse_->PlayFile(PulseDaemon::kMicFeedSink, *voice));
  ASSERT_TRUE(Eventually([&] { return Refusal() == "play the microphone sample before starting the meeting"; }))
      << Refusal();

  ASSERT_TRUE(svc_->PlayAudioPreflightMicSample(base::Context()));
  EXPECT_EQ(svc_->GetAudioPreflightState(base::Context()).Active, true);
  auto confirmed = svc_->ConfirmAudioPreflight(base::Context());
  ASSERT_TRUE(confirmed) << confirmed.error().message();
  EXPECT_TRUE(confirmed->Passed);
  EXPECT_TRUE(svc_->GetAudioPreflightState(base::Context()).Passed);
  EXPECT_TRUE(svc_->audioPreflightPassed(PulseDaemon::kMicSource, PulseDaemon::kSpeakerSink));
  // Same microphone, other speaker: the key holds both IDs, so testing one pair does not cover
  // another.
  EXPECT_FALSE(svc_->audioPreflightPassed(PulseDaemon::kMicSource, PulseDaemon::kMicFeedSink));

  ASSERT_TRUE(svc_->StopAudioPreflight(base::Context()));
  EXPECT_FALSE(svc_->GetAudioPreflightState(base::Context()).Active);
  EXPECT_FALSE(svc_->GetAudioPreflightState(base::Context()).Passed);
  ASSERT_TRUE(svc_->StopAudioPreflight(base::Context()));
  EXPECT_FALSE(svc_->GetAudioPreflightState(base::Context()).Active);
  // Confirmed pairs outlive the preflight.
  EXPECT_TRUE(svc_->audioPreflightPassed(PulseDaemon::kMicSource, PulseDaemon::kSpeakerSink));

  // A new one may start on the defaults; the service's shutdown ends it.
  auto second = svc_->StartAudioPreflight(base::Context(), {});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->Passed);
  EXPECT_EQ(ToJSON(*second).count("mic_device_id"), 0u);
  ASSERT_TRUE(svc_->ServiceShutdown(base::Context()));
  EXPECT_FALSE(svc_->GetAudioPreflightState(base::Context()).Active);
  std::lock_guard lock(mu_);
  EXPECT_GT(events_, 100);
}

}  // namespace
}  // namespace brindell::service::meeting

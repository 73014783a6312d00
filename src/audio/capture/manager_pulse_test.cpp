// The capture manager against a real PulseAudio daemon with null sinks.
#include "audio/capture/manager.h"

#include "audio/capture/test_util.h"
#include "testing/common/wait.h"
#include "testing/pulse/pulse_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace brindell::audio::capture {
namespace {

using testkit::Eventually;
using testkit::PulseDaemon;
using testutil::FrameCollector;

// Gives 0 for an empty list too, so a test for silence must first make sure that frames arrived.
double MaxPeak(const std::vector<PCMFrame>& frames) {
  double peak = 0;
  for (const auto& f : frames) peak = std::max(peak, f.LevelPeak);
  return peak;
}

class CapturePulseTest : public testkit::PulseTest {
 protected:
  // Without a backend argument NewManager uses the PulseAudio client, so these tests cover the
  // real path to the daemon.
  std::shared_ptr<Manager> manager_ = NewManager();
};

TEST_F(CapturePulseTest, ListsTheServersDevicesDefaultsFirst) {
  auto list = manager_->ListDevices(base::Context());
  ASSERT_TRUE(list) << list.error().message();
  // PulseAudio gives each sink a monitor source; ListDevices skips those, which leaves the one
  // real microphone source.
  ASSERT_EQ(list->Microphones.size(), 1u);
  EXPECT_EQ(list->Microphones[0].ID, PulseDaemon::kMicSource);
  EXPECT_EQ(list->Microphones[0].Name, PulseDaemon::kMicDescription);
  EXPECT_TRUE(list->Microphones[0].IsDefault);
  ASSERT_EQ(list->Speakers.size(), 2u);
  // The server lists the microphone's feed first; the default comes first here.
  EXPECT_EQ(list->Speakers[0].ID, PulseDaemon::kSpeakerSink);
  EXPECT_TRUE(list->Speakers[0].IsDefault);
  // The sink that feeds the microphone is an ordinary sink to the server, so it is listed as a
  // speaker as well.
  EXPECT_EQ(list->Speakers[1].ID, PulseDaemon::kMicFeedSink);
  EXPECT_EQ(list->Speakers[1].Name, PulseDaemon::kMicFeedDescription);
  EXPECT_EQ(list->Speakers[1].State, "active");
}

TEST_F(CapturePulseTest, HearsEachToneOnlyWhereItIsPlayed) {
  auto tone = pulse_->ToneFile("tone.wav", 1000, 0.6, 0.5);
  ASSERT_TRUE(tone) << tone.error().message();
  struct Case {
    const char* sink;
    const char* loud;
    const char* quiet;
  };
  // The two cases mirror each other: a tone on the speaker must not reach the microphone, and one
  // on the microphone's feed must not reach the speaker's monitor. Mixed-up sources would fail
  // both.
  for (const auto& c : {Case{PulseDaemon::kSpeakerSink, "speaker", "mic"},
                        Case{PulseDaemon::kMicFeedSink, "mic", "speaker"}}) {
    // A new collector for each case keeps the loud frames of the first out of the second's peaks.
    FrameCollector frames;
    // The defaults: the microphone source and the default sink's monitor.
    auto session = manager_->Start(base::Context(), Request{{"mic", "speaker"}, "", "", 0, 0, 0, 10}, frames.queue());
    ASSERT_TRUE(session) << session.error().message();
    ASSERT_TRUE(pulse_->PlayFile(c.sink, *tone));
    ASSERT_TRUE(Eventually([&] { return MaxPeak(frames.Of(c.loud)) > 0.1; })) << c.sink;
    // An idle null sink's monitor can take a moment to deliver its first packet.
    ASSERT_TRUE(Eventually([&] { return frames.Count(c.quiet) > 10; })) << c.sink;
    // With a context that never ends, Stop returns after both workers have ended, so no more
    // frames are sent while the quiet source is measured.
    ASSERT_TRUE((*session)->Stop(base::Context()));
    EXPECT_LT(MaxPeak(frames.Of(c.quiet)), 0.01) << c.sink;
  }
}

TEST_F(CapturePulseTest, FramesAreTenMillisecondPacketsInOrder) {
  FrameCollector frames;
  // Read from the system clock, as the frames' timestamps are, so that the two can be compared.
  std::int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  // Names both devices instead of relying on the defaults. Rate, channels and width stay 0 and
  // become 16000 Hz, 1 channel and 16 bits.
  Request req{{"mic", "speaker"}, PulseDaemon::kMicSource, PulseDaemon::kSpeakerSink};
  auto session = manager_->Start(base::Context(), req, frames.queue());
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(Eventually([&] { return frames.Count("mic") >= 20 && frames.Count("speaker") >= 20; }));
  ASSERT_TRUE((*session)->Stop(base::Context()));
  std::int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  for (const char* source : {"mic", "speaker"}) {
    auto got = frames.Of(source);
    for (std::size_t i = 0; i < got.size(); ++i) {
      // 10 ms at 16000 Hz is 160 samples of 2 bytes on one channel, hence 320 bytes.
      ASSERT_EQ(got[i].Data.size(), 320u) << source;
      // Each worker counts its own frames from 0, so the number must equal the index; a lost or
      // swapped frame would break this.
      ASSERT_EQ(got[i].Sequence, static_cast<std::int64_t>(i)) << source;
      // Equal timestamps are allowed, as two packets can be read within the same millisecond.
      ASSERT_GE(got[i].TimestampMS, i == 0 ? before : got[i - 1].TimestampMS) << source;
      ASSERT_LE(got[i].TimestampMS, after) << source;
    }
  }
}

}  // namespace
}  // namespace brindell::audio::capture

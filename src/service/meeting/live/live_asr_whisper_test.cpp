// The live engine on the whisper.cpp runtime, which cuts the meeting's PCM
// into utterances itself: the transcript writer takes its events as it takes
// a streaming recogniser's. Over the engine fake as whisper-server, and in
// the engine tier over the real whisper-server with the tiny model hearing
// the spoken clip.
#include "base/crypto.h"
#include "base/file.h"
#include "logger/logger.h"
#include "service/meeting/live/live_asr_engine.h"
#include "service/meeting/live/test_util.h"
#include "testing/common/temp_dir.h"
#include "testing/engine_tier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace brindell::service::meeting {
namespace live_whisper {

namespace fs = std::filesystem;
using base::Json;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// ms of 16 kHz mono 16-bit PCM: a square wave at -20 dBFS, or silence.
std::string Signal(bool loud, int ms) {
  const std::int16_t amp = loud ? 3277 : 0;
  std::string out;
  for (int i = 0; i < 16 * ms; ++i) {
    const auto u = static_cast<std::uint16_t>(i % 2 == 0 ? amp : static_cast<std::int16_t>(-amp));
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// The samples of a 16 kHz mono 16-bit WAV file.
std::string WavSamples(const std::string& wav) {
  std::size_t at = 12;
  while (at + 8 <= wav.size()) {
    const std::uint32_t size = static_cast<std::uint8_t>(wav[at + 4]) | (static_cast<std::uint8_t>(wav[at + 5]) << 8) |
                               (static_cast<std::uint8_t>(wav[at + 6]) << 16) |
                               (static_cast<std::uint32_t>(static_cast<std::uint8_t>(wav[at + 7])) << 24);
    if (wav.compare(at, 4, "data") == 0) return wav.substr(at + 8, size);
    at += 8 + size + (size & 1);
  }
  return "";
}

class NullLogs : public logger::Handler {
 public:
  bool Enabled(logger::Level) const override { return false; }
  void Handle(const logger::Record&) override {}
};

// One meeting's session on the live engine, fed 100 ms chunks of "mix".
class WhisperMeeting {
 public:
  explicit WhisperMeeting(std::shared_ptr<ASRRuntimeProvider> models)
      : engine_(std::move(models), std::make_shared<logger::Logger>(std::make_shared<NullLogs>())) {}

  ::testing::AssertionResult Run(const std::string& pcm) {
    MeetingRecord meeting;
    meeting.ID = "meeting-whisper";
    MeetingSettings settings;
    settings.ASRModelName = testutil::FakeWhisper::kModel;
    auto started = engine_.Start(base::Context(), meeting, settings, [&](const TranscriptDelta& d) {
      std::lock_guard lock(mu_);
      deltas_.push_back(d);
    });
    if (!started) return ::testing::AssertionFailure() << started.error().message();
    PCMChunkInput chunk;
    chunk.MeetingID = meeting.ID;
    chunk.Source = "mix";
    chunk.SampleRate = 16000;
    chunk.Channels = 1;
    chunk.BitsPerSample = 16;
    for (std::size_t at = 0; at < pcm.size(); at += 3200) {
      chunk.DataBase64 = base::Base64Encode(pcm.substr(at, 3200));
      if (auto st = engine_.AppendPCM(base::Context(), chunk); !st) {
        return ::testing::AssertionFailure() << st.error().message();
      }
      ++chunk.Sequence;
    }
    if (auto st = engine_.Stop(base::Context(), meeting.ID); !st) {
      return ::testing::AssertionFailure() << st.error().message();
    }
    return ::testing::AssertionSuccess();
  }
  std::vector<TranscriptDelta> Finals() {
    std::lock_guard lock(mu_);
    std::vector<TranscriptDelta> out;
    for (const auto& d : deltas_) {
      if (d.IsFinal) out.push_back(d);
    }
    return out;
  }

 private:
  liveASREngine engine_;
  std::mutex mu_;
  std::vector<TranscriptDelta> deltas_;
};

TEST(LiveWhisperTest, EachUtteranceBecomesOneFinalSegmentAtItsPlaceInTheAudio) {
  testkit::TempDir dir;
  testutil::FakeWhisper whisper;
  auto st = whisper.StartFake(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", dir.path(),
                              Json::array({{{"json", {{"text", " we agreed\n"}}}},
                                           {{"status", 400}, {"body", "Invalid request"}, {"content_type", "text/plain"}},
                                           {{"json", {{"text", " ship it on friday\n"}}}}}));
  ASSERT_TRUE(st) << st.error().message();
  WhisperMeeting meeting(whisper.models);
  // Three utterances; the engine fails on the second, and the third is
  // still open when the audio ends.
  ASSERT_TRUE(meeting.Run(Signal(false, 1000) + Signal(true, 1000) + Signal(false, 1000) + Signal(true, 500) +
                          Signal(false, 1000) + Signal(true, 1500)));
  auto finals = meeting.Finals();
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[0].Text, "we agreed");
  EXPECT_EQ(finals[0].SegmentID, "utt-0");
  EXPECT_DOUBLE_EQ(finals[0].StartTimeSeconds, 0.8);
  EXPECT_DOUBLE_EQ(finals[0].DurationSeconds, 1.4);
  EXPECT_EQ(finals[1].Text, "ship it on friday");
  EXPECT_EQ(finals[1].SegmentID, "utt-2");
  EXPECT_DOUBLE_EQ(finals[1].StartTimeSeconds, 4.3);
  EXPECT_DOUBLE_EQ(finals[1].DurationSeconds, 1.7);
  EXPECT_LT(finals[0].Sequence, finals[1].Sequence);
  EXPECT_EQ(whisper.Inferences().size(), 3u);
}

TEST(LiveWhisperEngineTest, TheSpokenClipBecomesAFinalSegmentInsideTheClip) {
  const std::string exe = Env("BRINDELL_TEST_WHISPER_SERVER");
  const std::string model = Env("BRINDELL_TEST_TINY_WHISPER");
  const std::string wav = Env("BRINDELL_TEST_HELLO_WAV");
  BRINDELL_SKIP_UNLESS_REAL_WHISPER(exe, model, wav);
  auto clip = base::ReadFile(wav);
  ASSERT_TRUE(clip);
  const std::string samples = WavSamples(*clip);
  ASSERT_FALSE(samples.empty());
  const double clip_end = 1.0 + static_cast<double>(samples.size()) / 32000;

  testkit::TempDir dir;
  testutil::FakeWhisper whisper;
  auto st = whisper.StartReal(exe, model, dir.path());
  ASSERT_TRUE(st) << st.error().message();
  WhisperMeeting meeting(whisper.models);
  ASSERT_TRUE(meeting.Run(Signal(false, 1000) + samples + Signal(false, 1500)));
  // The tiny model's words are noise; where they sit is not.
  auto finals = meeting.Finals();
  ASSERT_FALSE(finals.empty());
  for (const auto& f : finals) {
    EXPECT_FALSE(f.Text.empty());
    EXPECT_GE(f.StartTimeSeconds, 0.7);
    EXPECT_LE(f.StartTimeSeconds + f.DurationSeconds, clip_end + 0.25);
  }
}

}  // namespace live_whisper
}  // namespace brindell::service::meeting

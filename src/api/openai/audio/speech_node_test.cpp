// The official openai client's text-to-speech call against the API, over a
// speech model that is stopped until the first request launches it; the
// MP3 answer is converted by the real ffmpeg.
#include "api/openai/test_util.h"
#include "base/crypto.h"
#include "testing/node.h"
#include "testing/runtime/fake_speech_runtime.h"
#include "testing/common/wait.h"

#include <gmock/gmock.h>

namespace brindell::api::openai {
namespace {

using namespace std::chrono_literals;

TEST(SpeechNode, TheOpenAIClientGetsTheAudioBytes) {
  auto suite = testkit::NodeSuite("openai");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  testutil::TempDir dir;
  auto voice = std::make_shared<testkit::FakeSpeechRuntime>("qwen-voice-ov");
  voice->SetModels({testutil::MediaModel("qwen3-tts", "qwen-voice-ov", "tts")});
  const std::string wav = testutil::TinyWAV();
  voice->SetSynthesis(runtime::TTSResult{.AudioURL = "data:audio/wav;base64," + base::Base64Encode(wav)});
  testutil::ServedAPI served(testutil::FakeRuntimesManager({voice}, dir.path()));

  auto run = testkit::RunNode(*suite / "speech.mjs", {served.URL(), "qwen3-tts", base::Base64Encode(wav)}, {}, testkit::Scaled(120s));
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(voice->ModelStarts().size(), 1u);
  auto calls = voice->Syntheses();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params.Text, "hello");
  EXPECT_EQ(calls[0].params.Speaker, "");  // "alloy" is the runtime's default voice
}

}  // namespace
}  // namespace brindell::api::openai

// The official openai client's speech-to-text call against the API, over a
// speech model that is stopped until the first upload launches it.
#include "api/openai/test_util.h"
#include "testing/node.h"
#include "testing/common/wait.h"

#include <gmock/gmock.h>

namespace brindell::api::openai {
namespace {

using namespace std::chrono_literals;

// The sentence given to the fake runtime is also passed to the script as the text to expect, so
// both must change together. Without the Node suite the test is skipped, or fails where the suite
// is required.
TEST(TranscriptionNode, TheOpenAIClientTranscribesThroughTheAPI) {
  auto suite = testkit::NodeSuite("openai");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  testutil::TempDir dir;
  auto whisper = std::make_shared<testkit::FakeAudioRuntime>("whisper-cpp");
  whisper->SetModels({testutil::MediaModel("whisper-small", "whisper-cpp", "asr")});
  whisper->SetTranscription(runtime::ASRResult{"hello from brindell", "en", 0.1, 0.01});
  testutil::ServedAPI served(testutil::FakeRuntimesManager({whisper}, dir.path()));

  auto run = testkit::RunNode(*suite / "transcriptions.mjs", {served.URL(), "whisper-small", "hello from brindell"},
                              {}, testkit::Scaled(120s));
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // Four transcriptions but a single start: the first upload launches the model and the later ones
  // reuse it.
  EXPECT_EQ(whisper->ModelStarts().size(), 1u);
  auto calls = whisper->Transcriptions();
  // The count and the indexes below follow the order of calls in transcriptions.mjs, where the
  // third one names a language. Only the start of the audio is compared, so the clip need not be
  // repeated here.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].params.AudioFilename, "hello.wav");
  EXPECT_THAT(calls[0].params.Audio, ::testing::StartsWith("data:audio/wav;base64,UklGR"));
  EXPECT_EQ(calls[2].params.Language, "en");
}

}  // namespace
}  // namespace brindell::api::openai

/*
 * Runs the transcriber against a fake whisper placed first on PATH, with TMPDIR pointed at a
 * private folder. After the calls it looks there for leftover transcription folders.
 */
#include "service/work/gateway/audio.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "service/work/gateway/test_util.h"

namespace brindell::service::work::gateway {
namespace {

// The prefix must stay the same as in the template Transcribe gives to mkdtemp, or the count would
// be 0 whatever was left behind.
int TranscriptionDirs(const std::filesystem::path& tmp) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) {
    n += e.path().filename().string().rfind("zuduvozu-audio-transcription-", 0) == 0;
  }
  return n;
}

TEST(GatewayAudio, WhisperCLITranscriber) {
  testkit::TempDir bin;
  testkit::TempDir tmp;
  testutil::WriteFakeWhisper(bin.path());
  testkit::ScopedEnv path("PATH", bin.str() + ":/usr/bin:/bin");
  testkit::ScopedEnv tmpdir("TMPDIR", tmp.str());
  auto t = newDefaultAudioTranscriber();
  ASSERT_TRUE(t);
  const base::Context ctx;

  // 1023 bytes is one below the limit. The two spaces before "ogg" in the message are right: one
  // belongs to the text, one to the format quoted untrimmed.
  const struct {
    std::optional<audioClip> clip;
    std::string want;  // the transcript, or the error
    bool ok;
  } cases[] = {
      {audioClip{std::string(1023, 'a'), "mp3"}, "audio too small to transcribe", false},
      {std::nullopt, "missing audio", false},
      {audioClip{testutil::Clip("hello there"), " MP3 "}, "hello there", true},
      {audioClip{testutil::Clip("hi"), "wav"}, "hi", true},
      {audioClip{testutil::Clip("x"), " ogg"}, "unsupported audio transcription format:  ogg", false},
      {audioClip{testutil::Clip(""), "mp3"}, "empty audio transcript", false},
  };
  for (const auto& c : cases) {
    auto got = t->Transcribe(ctx, c.clip);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
    EXPECT_EQ(TranscriptionDirs(tmp.path()), 0) << c.want;
  }

  EXPECT_EQ(whisperCLITranscriber("").Transcribe(ctx, audioClip{testutil::Clip("x"), "mp3"}).error().message(),
            "missing whisper binary");
  // /bin/false exits with 1 and prints nothing, hence the empty brackets.
  auto failing = whisperCLITranscriber("/bin/false").Transcribe(ctx, audioClip{testutil::Clip("x"), "mp3"});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "transcribe audio with whisper: exit status 1 ()");
  EXPECT_EQ(TranscriptionDirs(tmp.path()), 0);

  // PATH now names only a folder without a whisper, so the lookup must yield nullptr.
  testkit::ScopedEnv nowhere("PATH", tmp.str());
  EXPECT_FALSE(newDefaultAudioTranscriber());
}

}  // namespace
}  // namespace brindell::service::work::gateway

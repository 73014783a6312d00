// The audio input of a transcription: the reader closes its file at the
// end, a missing file is the system's error, and only a regular temporary
// input file directly in the temporary folder counts as one to remove.
#include "skillcontrol/audio_input.h"

#include "base/error/errno_detail.h"
#include "base/file.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace brindell::skillcontrol {
namespace {

namespace fs = std::filesystem;

TEST(SkillAudioInput, TheReaderPassesTheBytesAndClosesAtTheEnd) {
  testkit::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "in.pcm", "0123456789"));
  auto reader = openAudioInput(dir / "in.pcm");
  ASSERT_TRUE(reader) << reader.error().message();
  std::string got;
  char buf[4];
  for (;;) {
    auto n = (*reader)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    EXPECT_FALSE((*reader)->closed());
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "0123456789");
  EXPECT_TRUE((*reader)->closed());
  auto again = (*reader)->Read(buf, sizeof buf);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);

  auto missing = openAudioInput(dir / "none.pcm");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "none.pcm") + ": No such file or directory");
  EXPECT_TRUE(base::HasErrno(missing.error(), ENOENT));
}

TEST(SkillAudioInput, OnlyARegularTemporaryInputDirectlyInTheFolderCounts) {
  testkit::TempDir tmp;
  const fs::path t = tmp.path();
  ASSERT_TRUE(base::WriteFileAtomic(t / "brindell-audio-input-123.pcm", "pcm"));
  ASSERT_TRUE(base::WriteFileAtomic(t / "notes.txt", "keep"));
  ASSERT_TRUE(base::WriteFileAtomic(t / "brindell-audio-input-9.wav", "keep"));
  fs::create_directories(t / "sub");
  ASSERT_TRUE(base::WriteFileAtomic(t / "sub" / "brindell-audio-input-1.pcm", "keep"));
  fs::create_directories(t / "brindell-audio-input-dir.pcm");
  fs::create_symlink(t / "notes.txt", t / "brindell-audio-input-link.pcm");
  struct Case {
    fs::path path;
    bool counts;
  } cases[] = {
      {t / "brindell-audio-input-123.pcm", true},
      {t / "sub" / ".." / "brindell-audio-input-123.pcm", false},
      {t / "." / "brindell-audio-input-123.pcm", false},
      {t / "notes.txt", false},
      {t / "brindell-audio-input-9.wav", false},
      {t / "brindell-audio-input-.pcm.txt", false},
      {t / "sub" / "brindell-audio-input-1.pcm", false},
      {t / "brindell-audio-input-dir.pcm", false},
      {t / "brindell-audio-input-link.pcm", false},
      {t / "brindell-audio-input-gone.pcm", false},
      {"brindell-audio-input-123.pcm", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isTemporaryAudioInput(c.path, t), c.counts) << c.path;
  // The folder may be given with a trailing separator.
  EXPECT_TRUE(isTemporaryAudioInput(t / "brindell-audio-input-123.pcm", t.string() + "/"));
}

}  // namespace
}  // namespace brindell::skillcontrol

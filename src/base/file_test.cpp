/*
 * Runs the file helpers against a real folder under /tmp that each test gets fresh and loses at
 * the end. The write tests check content, mode and what is left beside the target, including after
 * a child process is killed just before the rename. That same leftover then feeds the sweep, set
 * among near-miss names that must survive. The remaining tests cover folder creation, error texts
 * that name the path, and the bounded read's refusals.
 */
#include "base/file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace brindell::base {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brindell-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileTest, AtomicWriteKeepsToTheProcessMask) {
  // The mask belongs to the whole process, so it is put back before the first ASSERT, which would
  // leave the test on failure. The default mode 0644 less 077 gives 0600.
  const mode_t ours = ::umask(077);
  fs::path p = dir_ / "chats.json";
  auto st = WriteFileAtomic(p, "private");
  ::umask(ours);
  ASSERT_TRUE(st);
  struct stat info;
  ASSERT_EQ(::stat(p.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "a private program's files are private";
}

TEST_F(FileTest, AtomicWriteReplacesContentWithMode) {
  fs::path p = dir_ / "config.json";
  ASSERT_TRUE(WriteFileAtomic(p, "one", 0600));
  ASSERT_TRUE(WriteFileAtomic(p, "two", 0600));
  EXPECT_EQ(*ReadFile(p), "two");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileTest, ProcessDyingBeforeRenameLeavesOldFileWhole) {
  fs::path p = dir_ / "state.json";
  // Old and new content differ in both letter and length, so a target that was partly overwritten
  // could not compare equal.
  std::string old_content(1 << 16, 'o');
  ASSERT_TRUE(WriteFileAtomic(p, old_content));
  // The abort has to kill a whole process to stand for a crash; in a child it leaves the parent
  // alive to inspect the folder.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string next(1 << 20, 'n');
    (void)detail::WriteFileAtomicWithHook(p, next, 0644, [] { std::abort(); });
    std::_Exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by signal shows that the hook was reached; a write that failed earlier would have run on
  // to _Exit(0).
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(*ReadFile(p), old_content);

  // The death left its temporary file; the sweep removes it and nothing else:
  // names that only look alike, folders and links stay.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path() != p) left.push_back(e.path());
  }
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(IsAtomicWriteTempName(left[0].filename().string())) << left[0];
  // In order: five random characters instead of six, an underscore among them, no leading dot, no
  // target name, seven random characters, and no marker at all. With seven, the last six are
  // "bcdefg" and the five before them "tmp-a", which is not the marker.
  const char* kept[] = {".state.json.tmp-12345", ".state.json.tmp-abc_ef", "state.json.tmp-abcdef", ".tmp-abcdef",
                        ".state.json.tmp-abcdefg", "notes.txt"};
  for (const char* name : kept) ASSERT_TRUE(WriteFileAtomic(dir_ / name, "keep"));
  // This folder and the link below have names that match the pattern, so only the sweep's type
  // check keeps them.
  fs::create_directory(dir_ / ".sub.tmp-AbC123");
  fs::create_symlink(p, dir_ / ".link.tmp-Zz9Zz9");
  // Both lists take their paths from iterating dir_, so they compare equal only if the one
  // leftover was removed and nothing more.
  EXPECT_EQ(RemoveAtomicWriteLeftovers(dir_), left);
  EXPECT_FALSE(fs::exists(left[0]));
  EXPECT_EQ(*ReadFile(p), old_content);
  for (const char* name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir_ / ".sub.tmp-AbC123"));
  EXPECT_TRUE(fs::is_symlink(dir_ / ".link.tmp-Zz9Zz9"));
  EXPECT_TRUE(RemoveAtomicWriteLeftovers(dir_ / "missing").empty());
}

TEST_F(FileTest, WriteIntoMissingFolderFailsAndTouchesNothing) {
  auto s = WriteFileAtomic(dir_ / "missing" / "x.json", "data");
  ASSERT_FALSE(s);
  // The error names the target the caller asked for, not just the temporary file.
  EXPECT_NE(s.error().message().find("x.json"), std::string::npos);
  EXPECT_FALSE(Exists(dir_ / "missing"));
}

TEST_F(FileTest, MakeDirsCreatesTreesWithModeAndRefusesFiles) {
  fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirs(deep, 0700));
  ASSERT_TRUE(MakeDirs(deep, 0700));  // existing is fine
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  // umask() only reveals the mask by replacing it, so the lambda sets 0 and puts the old value
  // straight back. With a mask of 022 the expected mode stays 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  ASSERT_TRUE(WriteFileAtomic(dir_ / "plain", "x"));
  // The parent exists but is a plain file, so the recursive call refuses it before any mkdir is
  // tried.
  EXPECT_FALSE(MakeDirs(dir_ / "plain" / "sub"));
}

TEST_F(FileTest, ReadMissingFileNamesIt) {
  auto r = ReadFile(dir_ / "nope");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("nope"), std::string::npos);
}

// What a caller names as input is read only when it is a regular file within
// the bound: a FIFO with no writer, an endless device or a folder is refused
// at once, never read, so nothing waits and memory stays bounded.
TEST_F(FileTest, BoundedReadTakesOnlyRegularFilesWithinTheBound) {
  // Four bytes long, so a limit of 4 is just enough and a limit of 3 refuses it.
  ASSERT_TRUE(WriteFileAtomic(dir_ / "take.wav", "RIFF"));
  ASSERT_EQ(::symlink((dir_ / "take.wav").c_str(), (dir_ / "link.wav").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::uint64_t limit;
    std::string want;   // the content, when read
    std::string error;  // a part of the refusal, when refused
  } cases[] = {
      {dir_ / "take.wav", 4, "RIFF", ""},
      {dir_ / "link.wav", 4, "RIFF", ""},
      {dir_ / "take.wav", 3, "", "is larger than 3 bytes"},
      {dir_ / "fifo", 1 << 20, "", "is not a regular file"},
      {"/dev/zero", 1 << 20, "", "is not a regular file"},
      {dir_, 1 << 20, "", "is not a regular file"},
      {dir_ / "nope", 1 << 20, "", "open " + (dir_ / "nope").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = ReadFile(c.path, c.limit);
    // An empty error field marks a row whose file must be read in full.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace brindell::base

/*
 * Checks the path rules with literal inputs, mostly as tables of input and expected text. No
 * folders are created, because the functions under test only compute strings. The tests that
 * depend on the home folder set HOME through a scoped guard, so their results do not vary with the
 * account that runs them and later tests see the old value again.
 */
#include "config/paths.h"

#include "base/text/text.h"
#include "config/internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace brindell::config {
namespace {

// Sets HOME for one test and puts the old value back.
class ScopedHome {
 public:
  explicit ScopedHome(std::optional<std::string> home) {
    // The old value is copied at once because the pointer from getenv may go stale when HOME is
    // changed below.
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (home) {
      ::setenv("HOME", home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty means HOME was not set at all, which must be restored by unsetting it rather than by
  // setting an empty string.
  std::optional<std::string> old_;
};

// The pairs to compare are "../a/../..", which keeps its leading ".." and gains another, and
// "/../x", where the root swallows it.
TEST(Paths, CleanAndJoin) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},          {"a/b/", "a/b"},      {"/a//b/./c/..", "/a/b"},
      {"../a/../..", "../.."}, {"/../x", "/x"}, {"./", "."},          {"a/../..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath("/h/", ".brindell"), "/h/.brindell");
  // An empty first part must not turn the relative "x" into the rooted "/x".
  EXPECT_EQ(JoinPath("", "x"), "x");
}

TEST(Paths, FolderNamesForHome) {
  EXPECT_EQ(defaultDataDirForHome("/home/u"), "/home/u/.brindell");
  EXPECT_EQ(defaultCacheDirForHome("/home/u"), "/home/u/.cache/brindell");
  EXPECT_EQ(DefaultDataDirForHome("/home/u"), "/home/u/.brindell");
  EXPECT_EQ(defaultDataDirForHome(""), "~/.brindell");
  EXPECT_EQ(defaultCacheDirForHome(""), "~/.cache/brindell");
  EXPECT_EQ(defaultLogDirForCacheDir("  "), "logs");
  EXPECT_EQ(defaultLogDirForCacheDir("/c"), "/c/logs");
}

// Covers the ending matched without regard to case, a path without ".log" taken as the folder
// itself, a bare file name giving ".", and a Dir that wins over the file path. Only surrounding
// blanks may change in FilePath.
TEST(Paths, LegacyFilePathNamesTheFolder) {
  struct {
    const char* dir;
    const char* file_path;
    const char* want_dir;
  } cases[] = {
      {"", "/x/app.LOG", "/x"},
      {"", " /x/logs ", "/x/logs"},
      {"", "app.log", "."},
      {" /kept ", "/x/app.log", "/kept"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    LogConfig log;
    log.Dir = c.dir;
    log.FilePath = c.file_path;
    NormalizeLegacyLogConfig(&log);
    EXPECT_EQ(log.Dir, c.want_dir) << c.file_path;
    EXPECT_EQ(log.FilePath, std::string(base::TrimSpace(c.file_path)));
  }
  NormalizeLegacyLogConfig(nullptr);
}

TEST(Paths, ResolveLogDir) {
  // Must be in place before the first call that falls back to the home folder.
  ScopedHome home("/home/tester");
  LogConfig log;
  log.Dir = " /var/x/../logs/ ";
  EXPECT_EQ(ResolveLogDir(&log), "/var/logs");
  EXPECT_EQ(log.Dir, "/var/x/../logs/");  // trimmed in place, cleaned only in the answer

  EXPECT_EQ(ResolveLogDir(nullptr), "/home/tester/.cache/brindell/logs");
  LogConfig empty;
  EXPECT_EQ(ResolveLogDir(empty), "/home/tester/.cache/brindell/logs");

  LogConfig legacy;
  legacy.FilePath = "/old/brindell.log";
  // The section is not const, so the cast spells out which form is meant; it derives "/old" from
  // the file path in its own copy.
  EXPECT_EQ(ResolveLogDir(static_cast<const LogConfig&>(legacy)), "/old");
  EXPECT_TRUE(legacy.Dir.empty());  // the const form leaves the section alone
}

TEST(Paths, ShouldUseCacheLogDir) {
  using internal::shouldUseCacheLogDir;
  const std::string h = "/home/u";
  EXPECT_TRUE(shouldUseCacheLogDir("", "", "", h));
  // Dir was blank, so "/x" came from the file path and counts as the user's choice.
  EXPECT_FALSE(shouldUseCacheLogDir("/x", "", "/x/app.log", h));
  EXPECT_TRUE(shouldUseCacheLogDir("/home/u/.brindell/logs", "/home/u/.brindell/logs", "", h));
  // Matches only after "~" is replaced by the home and the trailing slash is cleaned away.
  EXPECT_TRUE(shouldUseCacheLogDir("~/.brindell/log/", "~/.brindell/log/", "", h));
  EXPECT_TRUE(shouldUseCacheLogDir("/home/u/.cache/brindell/logs", "x", "", h));
  EXPECT_FALSE(shouldUseCacheLogDir("/data/logs", "/data/logs", "", h));
  EXPECT_FALSE(shouldUseCacheLogDir("/HOME/u/.brindell/logs", "x", "", h));  // case matters
  // Without a home the old relative locations count too.
  EXPECT_TRUE(shouldUseCacheLogDir(".brindell/logs", ".brindell/logs", "", ""));
}

TEST(Paths, ReplaceFirstOnlyTouchesTheFirstOccurrence) {
  // The first "~" sits in the middle of a name and is still the one replaced; the later one, at
  // the start of a part, stays.
  EXPECT_EQ(internal::ReplaceFirst("/d/x~y/~data", "~", "/home/u"), "/d/x/home/uy/~data");
  EXPECT_EQ(internal::ReplaceFirst("none", "~", "/h"), "none");
}

TEST(Paths, UserHomeDirPrefersHome) {
  {
    ScopedHome home("/tmp/some-home");
    auto got = UserHomeDir();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "/tmp/some-home");
  }
  {
    ScopedHome home(std::nullopt);
    auto got = UserHomeDir();  // falls back to the password database
    // The running account may have no entry in the password database, so an error is accepted; a
    // success must not carry an empty path.
    if (got) {
      EXPECT_FALSE(got->empty());
    }
  }
}

}  // namespace
}  // namespace brindell::config

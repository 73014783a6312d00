/*
 * Checks what reaches the desktop opener and how it is started. The first two tests use a
 * recording launcher and start no process, so they can compare arguments exactly. The last two use
 * the default launcher with a changed PATH: one finds a script named xdg-open, the other finds
 * nothing. The script and the test signal each other through files in a temporary folder.
 */
#include "platform/fs/file_browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "platform/process/test_util.h"
#include "testing/common/wait.h"

namespace brindell::platform {
namespace {

namespace fs = std::filesystem;

// Keeps a copy of each call and reports success. The launcher captures this, so the Recorder must
// outlive the FileBrowser that holds it.
struct Recorder {
  std::vector<DesktopOpenCall> calls;
  DesktopOpenLauncher launcher() {
    return [this](const DesktopOpenCall& c) {
      calls.push_back(c);
      return base::Ok();
    };
  }
};

TEST(FileBrowserTest, TargetsAreOneAbsoluteArgument) {
  Recorder rec;
  FileBrowser browser(rec.launcher());
  const fs::path cwd = fs::current_path();

  // The space stays inside one argument and the "." element disappears, giving "/srv/models/a
  // b/c".
  ASSERT_TRUE(browser.OpenFolder("/srv/models/a b/./c", "/srv/models"));
  ASSERT_TRUE(browser.OpenFolder("rel/dir"));
  ASSERT_TRUE(browser.ShowFile("/srv/models/q.gguf"));
  // A relative name that starts with "-" becomes an absolute path, never an option.
  ASSERT_TRUE(browser.OpenFolder("-rf"));
  ASSERT_TRUE(browser.Open("http://127.0.0.1:8000/"));

  ASSERT_EQ(rec.calls.size(), 5u);
  EXPECT_EQ(rec.calls[0].args, std::vector<std::string>{"/srv/models/a b/c"});
  EXPECT_EQ(rec.calls[0].dir, fs::path("/srv/models"));
  EXPECT_EQ(rec.calls[1].args, std::vector<std::string>{(cwd / "rel/dir").string()});
  EXPECT_EQ(rec.calls[2].args, std::vector<std::string>{"/srv/models"});
  EXPECT_EQ(rec.calls[3].args, std::vector<std::string>{(cwd / "-rf").string()});
  EXPECT_EQ(rec.calls[4].args, std::vector<std::string>{"http://127.0.0.1:8000/"});
}

TEST(FileBrowserTest, RefusesWhatTheOpenerWouldMisread) {
  Recorder rec;
  FileBrowser browser(rec.launcher());
  // The three targets fail for different reasons: "--help" starts with a dash, the blanks are
  // empty once trimmed, and the empty folder is refused before it could be made absolute.
  EXPECT_FALSE(browser.Open("--help"));
  EXPECT_FALSE(browser.Open("  "));
  EXPECT_FALSE(browser.OpenFolder(""));
  // Shows that the refusals come before the launcher, not from it.
  EXPECT_TRUE(rec.calls.empty());
}

TEST(FileBrowserTest, StartsTheOpenerFoundOnPathWithoutWaiting) {
  testkit::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path out = dir.path() / "argv";
  const fs::path release = dir.path() / "release";
  const fs::path done = dir.path() / "done";
  const fs::path script = bin / "xdg-open";
  // Records its arguments one per line and its working folder, then stays
  // until the test releases it (at most 20 s), so a launcher that waited for
  // it would only return once "done" exists.
  ASSERT_TRUE(base::WriteFileAtomic(
      script, "#!/bin/sh\n{ for a in \"$@\"; do echo \"$a\"; done; pwd; } > '" + out.string() + ".tmp'\n" +
                  "mv '" + out.string() + ".tmp' '" + out.string() + "'\n" + "i=0\nwhile [ ! -e '" +
                  release.string() + "' ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done\ntouch '" +
                  done.string() + "'\n"));
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  // The script's folder comes first so that its xdg-open wins over an installed one; the system
  // folders stay for the sleep, mv and touch it runs.
  testkit::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

  const fs::path target = dir.path() / "folder with space";
  fs::create_directories(target);
  ASSERT_TRUE(FileBrowser().OpenFolder(target, dir.path()));
  // The script touches "done" only after "release" appears or 200 rounds of 0.1 s pass, so a
  // launch that returned at once finds no such file.
  EXPECT_FALSE(fs::exists(done));
  // The script writes to "argv.tmp" and renames it, so once "argv" exists it is complete and can
  // be read without a further wait.
  ASSERT_TRUE(brindell::testkit::Eventually([&] { return fs::exists(out); }));
  EXPECT_EQ(*base::ReadFile(out), target.string() + "\n" + dir.path().string() + "\n");
  ASSERT_TRUE(base::WriteFileAtomic(release, ""));
  // Waiting for "done" also lets the script finish its work before the temporary folder goes out
  // of scope.
  EXPECT_TRUE(brindell::testkit::Eventually([&] { return fs::exists(done); }));
}

// PATH holds just an empty folder, so the lookup fails; the folder to open does exist, which
// leaves the missing opener as the cause.
TEST(FileBrowserTest, MissingOpenerIsAnError) {
  testkit::TempDir dir;
  testkit::ScopedEnv path("PATH", dir.path().string());
  auto st = FileBrowser().OpenFolder(dir.path());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("no desktop opener"), std::string::npos);
}

}  // namespace
}  // namespace brindell::platform

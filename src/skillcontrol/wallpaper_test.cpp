// The wallpaper: the path checks (nothing runs when one fails), the file
// URI and argument vectors handed to gsettings, a failing setter, other
// desktops, and the real gsettings over a keyfile back end in a temporary
// configuration folder.
#include "skillcontrol/wallpaper.h"

#include "base/file.h"
#include "platform/process/process.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace brindell::skillcontrol {
namespace {

namespace fs = std::filesystem;

// A stand-in for gsettings that writes each call's arguments, one per
// line, to a log beside it and ends with the given status and standard error.
fs::path FakeSetter(const testkit::TempDir& dir, int status = 0, const std::string& error = "") {
  const fs::path script = dir.path() / "gsettings";
  // The temporary stream closes at the end of this statement, so the script is whole before
  // anything runs it. The error text lands between single quotes and must hold none itself; double
  // quotes pass unchanged.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << (dir.path() / "calls").string()
                        << "'; done\nprintf '%s' '" << error << "' >&2\nexit " << status << "\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// A missing log reads as "", which the tests take to mean that the setter never ran.
std::string Calls(const testkit::TempDir& dir) {
  auto calls = base::ReadFile(dir.path() / "calls");
  return calls ? *calls : "";
}

TEST(SkillWallpaper, ABadPathFailsWithItsMessageAndRunsNothing) {
  testkit::TempDir dir;
  const fs::path setter = FakeSetter(dir);
  const fs::path missing = dir.path() / "missing.png";
  // The explicit length 8 in the last case keeps the NUL and what follows it; a plain literal
  // would end at "/a".
  struct Case {
    std::string path, message;
  } cases[] = {
      {"   \t", "wallpaper path is required"},
      {dir.str(), "wallpaper path must be a file"},
      {missing.string(), "wallpaper file is not accessible: stat " + missing.string() + ": No such file or directory"},
      {dir.str() + std::string("/a\0b.png", 8), "encode wallpaper path: invalid argument: the path holds a NUL character"},
  };
  for (const Case& c : cases) {
    auto got = setDesktopWallpaper(base::Context(), c.path, "GNOME", setter);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().message(), c.message);
  }
  // The part before the NUL names a file that exists; it is not taken for the path.
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "a", "x"));
  EXPECT_FALSE(setDesktopWallpaper(base::Context(), dir.str() + std::string("/a\0b", 4), "GNOME", setter));
  // Calls append to one log, so this single look covers all the paths tried above.
  EXPECT_EQ(Calls(dir), "");

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // The file is there and the desktop fits, so only the ended context can be the reason for the
  // refusal.
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "wall.png", "png"));
  EXPECT_FALSE(setDesktopWallpaper(ctx, dir / "wall.png", "GNOME", setter));
  EXPECT_EQ(Calls(dir), "");
}

TEST(SkillWallpaper, GNOMEGetsBothKeysAsArgumentsWithAPercentEncodedURI) {
  testkit::TempDir dir;
  const fs::path setter = FakeSetter(dir);
  fs::create_directories(dir.path() / "my walls");
  const fs::path file = dir.path() / "my walls" / "-x 100%.png";
  ASSERT_TRUE(base::WriteFileAtomic(file, "png"));
  // A relative path with a dot-dot, answered absolute.
  const std::string relative = (fs::relative(dir.path(), fs::current_path()) / "my walls" / ".." / "my walls" /
                                "-x 100%.png")
                                   .string();
  ASSERT_FALSE(fs::path(relative).is_absolute());
  auto got = setDesktopWallpaper(base::Context(), "  " + relative + " ", "ubuntu:GNOME", setter);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, file.string());
  // dir.str() goes in unencoded, so this holds only while the temporary folder's path needs no
  // escapes. The space becomes %20 and the percent sign %25, each escaped once.
  const std::string uri = "file://" + dir.str() + "/my%20walls/-x%20100%25.png";
  EXPECT_EQ(Calls(dir), "set\norg.gnome.desktop.background\npicture-uri\n" + uri +
                            "\nset\norg.gnome.desktop.background\npicture-uri-dark\n" + uri + "\n");

  // Escaping works on bytes: the last character is the two bytes C3 A9 in UTF-8 and gives two
  // escapes, %C3%A9.
  EXPECT_EQ(wallpaperFileURI("/a/b?c#d;e'f\"g\xC3\xA9"), "file:///a/b%3Fc%23d%3Be%27f%22g%C3%A9");
}

TEST(SkillWallpaper, AFailingSetterAndOtherDesktopsAreErrors) {
  testkit::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "wall.png", "png"));
  const fs::path failing = FakeSetter(dir, 1, "No such schema \"org.gnome.desktop.background\"");
  auto failed = setDesktopWallpaper(base::Context(), dir / "wall.png", "GNOME", failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "set desktop wallpaper: No such schema \"org.gnome.desktop.background\"");

  // This rewrites the same script file, so failing and silent are now one path, with status 3 and
  // nothing on standard error; the message then falls back to the exit status.
  const fs::path silent = FakeSetter(dir, 3);
  EXPECT_EQ(setDesktopWallpaper(base::Context(), dir / "wall.png", "GNOME", silent).error().message(),
            "set desktop wallpaper: exit status 3");

  // "GNOME-Flashback-not" starts with the name but is a different element, so a prefix or
  // substring match would fail here.
  for (const std::string desktop : {"KDE", "", "X-Cinnamon", "GNOME-Flashback-not"}) {
    // The failing setters above left a log, which must go before an empty one can show that
    // nothing ran.
    std::remove((dir.path() / "calls").c_str());
    auto got = setDesktopWallpaper(base::Context(), dir / "wall.png", desktop, silent);
    ASSERT_FALSE(got) << desktop;
    EXPECT_EQ(got.error().message(), "set desktop wallpaper: wallpaper is not supported on this desktop") << desktop;
    EXPECT_EQ(Calls(dir), "") << desktop;
  }
}

// The process environment for one test, put back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The value is copied because the pointer from getenv may not survive the setenv that follows.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An empty old value is set again as empty; only a variable that was unset before is removed.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SkillWallpaper, TheRealGSettingsStoresTheURIOnGNOME) {
  if (!fs::exists(kGSettingsPath)) GTEST_SKIP() << "gsettings is not installed (scripts/install-deps)";
  testkit::TempDir dir;
  const fs::path file = dir.path() / "wall paper.png";
  ASSERT_TRUE(base::WriteFileAtomic(file, "png"));
  // The keyfile back end writes below XDG_CONFIG_HOME, so all three variables must be set before
  // the call to keep the developer's own settings untouched.
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
  ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
  auto got = setDesktopWallpaper(base::Context(), file.string());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, file.string());
  for (const char* key : {"picture-uri", "picture-uri-dark"}) {
    auto read = platform::CommandOutput(base::Context(), kGSettingsPath, {"get", "org.gnome.desktop.background", key});
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, "'file://" + dir.str() + "/wall%20paper.png'\n") << key;
  }
  EXPECT_TRUE(fs::exists(dir.path() / "config" / "glib-2.0" / "settings" / "keyfile"));

  // Destroyed before desktop, in reverse order, so it puts GNOME back first and desktop then
  // restores the value from before the test.
  ScopedEnv other("XDG_CURRENT_DESKTOP", "KDE");
  EXPECT_EQ(setDesktopWallpaper(base::Context(), file.string()).error().message(),
            "set desktop wallpaper: wallpaper is not supported on this desktop");
}

}  // namespace
}  // namespace brindell::skillcontrol

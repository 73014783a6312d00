#include "service/work/workspace/work_folders.h"

#include "base/file.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;

TEST(WorkFoldersTest, TheCacheFolderComesFromTheSettingOrTheUsersCacheFolder) {
  struct Case {
    std::string name, cache_dir;
    std::optional<std::string> xdg, home;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the setting, trimmed and cleaned", " /data//cache/ ", "/xdg", "/home/u", "/data/cache/work"},
      {"XDG_CACHE_HOME", "", "/xdg/cache", "/home/u", "/xdg/cache/brindell/work"},
      {"a relative XDG_CACHE_HOME is not used", "", "rel", "/home/u", "/home/u/.cache/brindell/work"},
      {"the home's .cache", "", std::nullopt, "/home/u", "/home/u/.cache/brindell/work"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
    testkit::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(cacheDirForWork(c.cache_dir), c.want);
  }
}

TEST(WorkFoldersTest, TheStateFolderLiesInTheWorkspaceOrTheWorkRootAndIsMade) {
  testkit::TempDir dir;
  config::WorkConfig cfg;
  std::string got = dataDirForWork(cfg, " " + dir.str() + " ");
  EXPECT_EQ(got, (dir.path() / "work" / ".state").string());
  EXPECT_TRUE(fs::is_directory(got));
  EXPECT_EQ(fs::status(got).permissions() & fs::perms::others_all, fs::perms::none);

  cfg.WorkspaceRoot = " " + (dir.path() / "ws").string() + " ";
  got = dataDirForWork(cfg, dir.str());
  EXPECT_EQ(got, (dir.path() / "ws" / ".state").string());
  EXPECT_TRUE(fs::is_directory(got));

  // A folder that cannot be made is still named.
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "file", "x"));
  cfg.WorkspaceRoot = (dir.path() / "file").string();
  EXPECT_EQ(dataDirForWork(cfg, dir.str()), (dir.path() / "file" / ".state").string());

  testkit::ScopedEnv home("HOME", dir.str());
  EXPECT_EQ(defaultWorkRoot("  "), (dir.path() / ".brindell" / "work").string());
}

}  // namespace
}  // namespace brindell::service::work

#include "service/work/workspace/work_folders.h"

#include "base/file.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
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

TEST(WorkFoldersTest, TheStateFolderLiesInTheStoreFolderWhateverTheWorkspace) {
  testkit::TempDir dir;
  config::WorkConfig cfg;
  const std::string want = (dir.path() / "work-store" / "state").string();
  EXPECT_EQ(workStoreDir(" " + dir.str() + " "), (dir.path() / "work-store").string());
  std::string got = dataDirForWork(cfg, " " + dir.str() + " ");
  EXPECT_EQ(got, want);
  EXPECT_TRUE(fs::is_directory(got));
  EXPECT_EQ(fs::status(got).permissions() & fs::perms::others_all, fs::perms::none);
  EXPECT_EQ(workspaceDirForWork(cfg, dir.str()), (dir.path() / "work").string());

  fs::create_directories(dir.path() / "ws");
  cfg.WorkspaceRoot = " " + (dir.path() / "ws").string() + "/ ";
  EXPECT_EQ(dataDirForWork(cfg, dir.str()), want);
  EXPECT_TRUE(fs::is_empty(dir.path() / "ws")) << "nothing of ours in the person's folder";
  EXPECT_EQ(workspaceDirForWork(cfg, dir.str()), (dir.path() / "ws").string());

  // A state folder that cannot be made is still named.
  testkit::TempDir other;
  ASSERT_TRUE(base::WriteFileAtomic(other.path() / "work-store", "x"));
  EXPECT_EQ(dataDirForWork(cfg, other.str()), (other.path() / "work-store" / "state").string());

  testkit::ScopedEnv home("HOME", dir.str());
  EXPECT_EQ(defaultWorkRoot("  "), (dir.path() / ".brindell" / "work").string());
  EXPECT_EQ(workStoreDir("  "), (dir.path() / ".brindell" / "work-store").string());
}

TEST(WorkFoldersTest, StateAnEarlierBuildKeptInTheWorkspaceMovesOverOnce) {
  testkit::TempDir dir;
  const fs::path ws = dir.path() / "ws";
  const fs::path legacy = ws / ".state";
  const fs::path state = dir.path() / "work-store" / "state";
  auto put = [](const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(p, text));
  };
  put(legacy / "personas.json", "old personas");
  put(legacy / "cron" / "jobs.json", "old jobs");
  put(legacy / "uploads" / "s1" / "a.txt", "a");
  put(legacy / "uploads" / "s2" / "b.txt", "old b");
  // What the newer place holds already wins; only what it lacks moves in.
  put(state / "uploads" / "s2" / "b.txt", "new b");
  put(state / "uploads" / "s2" / "c.txt", "c");
  put(ws / "notes.md", "the person's");
  config::WorkConfig cfg;
  cfg.WorkspaceRoot = ws.string();

  ASSERT_EQ(dataDirForWork(cfg, dir.str()), state.string());
  EXPECT_EQ(base::ReadFile(state / "personas.json").value_or(""), "old personas");
  EXPECT_EQ(base::ReadFile(state / "cron" / "jobs.json").value_or(""), "old jobs");
  EXPECT_EQ(base::ReadFile(state / "uploads" / "s1" / "a.txt").value_or(""), "a");
  EXPECT_EQ(base::ReadFile(state / "uploads" / "s2" / "b.txt").value_or(""), "new b");
  EXPECT_EQ(base::ReadFile(state / "uploads" / "s2" / "c.txt").value_or(""), "c");
  // The one entry both held stays where it was, nothing else of ours does.
  EXPECT_EQ(base::ReadFile(legacy / "uploads" / "s2" / "b.txt").value_or(""), "old b");
  EXPECT_FALSE(fs::exists(legacy / "personas.json"));
  EXPECT_FALSE(fs::exists(legacy / "uploads" / "s1"));
  EXPECT_EQ(base::ReadFile(ws / "notes.md").value_or(""), "the person's");

  // Once moved, the folder goes; a ".state" holding what is not ours keeps that.
  fs::remove_all(legacy / "uploads");
  put(legacy / "theirs.txt", "theirs");
  put(legacy / "memory-files" / "MEMORY.md", "m");
  ASSERT_EQ(dataDirForWork(cfg, dir.str()), state.string());
  EXPECT_EQ(base::ReadFile(state / "memory-files" / "MEMORY.md").value_or(""), "m");
  EXPECT_EQ(base::ReadFile(legacy / "theirs.txt").value_or(""), "theirs");
  fs::remove(legacy / "theirs.txt");
  ASSERT_EQ(dataDirForWork(cfg, dir.str()), state.string());
  EXPECT_FALSE(fs::exists(legacy));

  // A link named .state is not followed, nor is the state folder moved into itself.
  fs::create_directories(dir.path() / "elsewhere" / "cron");
  fs::create_directory_symlink(dir.path() / "elsewhere", legacy);
  ASSERT_EQ(dataDirForWork(cfg, dir.str()), state.string());
  EXPECT_TRUE(fs::is_directory(dir.path() / "elsewhere" / "cron"));
  cfg.WorkspaceRoot = state.string();
  ASSERT_EQ(dataDirForWork(cfg, dir.str()), state.string());
  EXPECT_EQ(base::ReadFile(state / "personas.json").value_or(""), "old personas");

  // The default workspace's own .state, where the last builds kept it, moves too.
  cfg.WorkspaceRoot.clear();
  put(dir.path() / "work" / ".state" / "toolchain" / "t.json", "t");
  ASSERT_EQ(dataDirForWork(cfg, dir.str()), state.string());
  EXPECT_EQ(base::ReadFile(state / "toolchain" / "t.json").value_or(""), "t");
  EXPECT_FALSE(fs::exists(dir.path() / "work" / ".state"));
}

void Put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(p, text));
}

// Every file below folder, relative to it, with its text.
std::map<std::string, std::string> FilesOf(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out[fs::relative(it->path(), folder).string()] = base::ReadFile(it->path()).value_or("?");
  }
  return out;
}

TEST(WorkFoldersTest, TheStoresMoveOutOfTheDefaultWorkspaceWholeAndOnce) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    Files work, store;            // before: the default workspace and the store folder
    Files want_work, want_store;  // after
  };
  const Files person = {{"notes.md", "the person's"}, {"out/report.md", "r"}};
  const std::vector<Case> cases = {
      {"an earlier build's layout",
       {{"notes.md", "the person's"},
        {"out/report.md", "r"},
        {"work_session_v2.sqlite3", "sessions"},
        {"work_session_v2.sqlite3-wal", "sessions log"},
        {"work_session_v2.sqlite3-shm", "sessions shm"},
        {"work_memory_v1.sqlite3", "memory"},
        {"work_skills_v1.sqlite3", "skills db"},
        {"skills/mine/SKILL.md", "mine"},
        {"bundled-skills/b/SKILL.md", "b"},
        {"skill-trash/x/SKILL.md", "x"},
        {"toolchains/bin/python3", "shim"},
        {"skill-envs/mine/python/pyvenv.cfg", "venv"},
        {".state/cron/jobs.sqlite3", "jobs"},
        {".state/uploads/s/a.txt", "a"}},
       {},
       person,
       {{"work_session_v2.sqlite3", "sessions"},
        {"work_session_v2.sqlite3-wal", "sessions log"},
        {"work_session_v2.sqlite3-shm", "sessions shm"},
        {"work_memory_v1.sqlite3", "memory"},
        {"work_skills_v1.sqlite3", "skills db"},
        {"skills/mine/SKILL.md", "mine"},
        {"bundled-skills/b/SKILL.md", "b"},
        {"skill-trash/x/SKILL.md", "x"},
        {"toolchains/bin/python3", "shim"},
        {"skill-envs/mine/python/pyvenv.cfg", "venv"},
        {"state/cron/jobs.sqlite3", "jobs"},
        {"state/uploads/s/a.txt", "a"}}},
      // Cut after the log went: the database follows it to its log.
      {"a move cut short",
       {{"notes.md", "the person's"},
        {"out/report.md", "r"},
        {"work_session_v2.sqlite3", "sessions"},
        {"work_session_v2.sqlite3-shm", "sessions shm"},
        {"skills/mine/SKILL.md", "mine"}},
       {{"work_session_v2.sqlite3-wal", "sessions log"}, {"skills/theirs/SKILL.md", "theirs"}},
       person,
       {{"work_session_v2.sqlite3", "sessions"},
        {"work_session_v2.sqlite3-wal", "sessions log"},
        {"work_session_v2.sqlite3-shm", "sessions shm"},
        {"skills/mine/SKILL.md", "mine"},
        {"skills/theirs/SKILL.md", "theirs"}}},
      // Both places hold one: each keeps its own, the store's is used, and
      // its log is never joined to the other's database.
      {"both places hold a store",
       {{"notes.md", "the person's"},
        {"out/report.md", "r"},
        {"work_memory_v1.sqlite3", "old memory"},
        {"work_memory_v1.sqlite3-wal", "old memory log"},
        {"skills/mine/SKILL.md", "old mine"}},
       {{"work_memory_v1.sqlite3", "memory"}, {"skills/mine/SKILL.md", "mine"}},
       {{"notes.md", "the person's"},
        {"out/report.md", "r"},
        {"work_memory_v1.sqlite3", "old memory"},
        {"work_memory_v1.sqlite3-wal", "old memory log"},
        {"skills/mine/SKILL.md", "old mine"}},
       {{"work_memory_v1.sqlite3", "memory"}, {"skills/mine/SKILL.md", "mine"}}},
      {"two logs for one database",
       {{"notes.md", "the person's"},
        {"out/report.md", "r"},
        {"work_session_v2.sqlite3", "sessions"},
        {"work_session_v2.sqlite3-wal", "sessions log"}},
       {{"work_session_v2.sqlite3-wal", "another log"}},
       {{"notes.md", "the person's"},
        {"out/report.md", "r"},
        {"work_session_v2.sqlite3", "sessions"},
        {"work_session_v2.sqlite3-wal", "sessions log"}},
       {{"work_session_v2.sqlite3-wal", "another log"}}},
      {"nothing to move", person, {}, person, {}},
  };
  // Links a command may have left in the workspace in place of a store stay there.
  {
    testkit::TempDir dir;
    Put(dir.path() / "elsewhere" / "SKILL.md", "theirs");
    Put(dir.path() / "elsewhere.sqlite3", "theirs");
    fs::create_directories(dir.path() / "work" / ".state");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "work" / "skills");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "work" / ".state" / "cron");
    fs::create_symlink(dir.path() / "elsewhere.sqlite3", dir.path() / "work" / "work_session_v2.sqlite3");
    adoptWorkStores(dir.str());
    EXPECT_TRUE(FilesOf(dir.path() / "work-store").empty());
    EXPECT_TRUE(fs::is_symlink(dir.path() / "work" / "skills"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "work" / ".state" / "cron"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "work" / "work_session_v2.sqlite3"));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    for (const auto& [name, text] : c.work) Put(dir.path() / "work" / name, text);
    for (const auto& [name, text] : c.store) Put(dir.path() / "work-store" / name, text);
    adoptWorkStores(dir.str());
    EXPECT_EQ(FilesOf(dir.path() / "work"), c.want_work);
    EXPECT_EQ(FilesOf(dir.path() / "work-store"), c.want_store);
    if (c.store.empty()) {  // made here, for the owner alone
      EXPECT_EQ(fs::status(dir.path() / "work-store").permissions() & fs::perms::all, fs::perms::owner_all);
    }
    // A second start finds everything in its place and moves nothing.
    adoptWorkStores(dir.str());
    EXPECT_EQ(FilesOf(dir.path() / "work"), c.want_work);
    EXPECT_EQ(FilesOf(dir.path() / "work-store"), c.want_store);
  }
}

}  // namespace
}  // namespace brindell::service::work

/*
 * Checks where the work feature's folders lie and how adoptWorkStores moves stores out of a
 * workspace into work-store, using real files below a temporary folder. Each move test lays out
 * files with Put, calls adoptWorkStores, and compares whole folders as maps from relative path to
 * text, so a file that is lost, added or changed fails the comparison. FilesOf and Awaiting turn
 * the results on disk into values that can be compared. Several tests call adoptWorkStores a
 * second time, because a finished move must not be repeated.
 */
#include "service/work/workspace/work_folders.h"

#include "base/file.h"
#include "base/stores.h"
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
  // The setting wins over both variables and gets only "/work" appended, while the two fallbacks
  // add "brindell/work". In the first row " /data//cache/ " loses its spaces, the doubled slash
  // and the trailing one before "/work" is added.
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
  // The one expected answer for both workspace settings below: the state folder depends on the
  // root passed in, not on cfg.
  const std::string want = (dir.path() / "work-store" / "state").string();
  EXPECT_EQ(workStoreDir(" " + dir.str() + " "), (dir.path() / "work-store").string());
  // The spaces around the root must be trimmed, or the result would name a different folder. The
  // call also creates the folder, which the next checks rely on.
  std::string got = dataDirForWork(cfg, " " + dir.str() + " ");
  EXPECT_EQ(got, want);
  EXPECT_TRUE(fs::is_directory(got));
  // Only the permission bits for others are masked here; the group's bits are not checked.
  EXPECT_EQ(fs::status(got).permissions() & fs::perms::others_all, fs::perms::none);
  // With no WorkspaceRoot set, the workspace is "work" below the root, beside work-store and not
  // inside it.
  EXPECT_EQ(workspaceDirForWork(cfg, dir.str()), (dir.path() / "work").string());

  fs::create_directories(dir.path() / "ws");
  // Padding and a trailing slash on purpose: workspaceDirForWork has to return the plain path
  // without either.
  cfg.WorkspaceRoot = " " + (dir.path() / "ws").string() + "/ ";
  EXPECT_EQ(dataDirForWork(cfg, dir.str()), want);
  EXPECT_TRUE(fs::is_empty(dir.path() / "ws")) << "nothing of ours in the person's folder";
  EXPECT_EQ(workspaceDirForWork(cfg, dir.str()), (dir.path() / "ws").string());

  // A state folder that cannot be made is still named.
  testkit::TempDir other;
  // A regular file takes the name work-store, so no state folder can be created below it. The call
  // must still return the path it would have had.
  ASSERT_TRUE(base::WriteFileAtomic(other.path() / "work-store", "x"));
  EXPECT_EQ(dataDirForWork(cfg, other.str()), (other.path() / "work-store" / "state").string());

  // A blank root falls back to ".brindell" below HOME, so HOME is pointed at the temporary folder
  // before the two calls.
  testkit::ScopedEnv home("HOME", dir.str());
  EXPECT_EQ(defaultWorkRoot("  "), (dir.path() / ".brindell" / "work").string());
  EXPECT_EQ(workStoreDir("  "), (dir.path() / ".brindell" / "work-store").string());
}

// ASSERT_TRUE needs a function returning void, and on failure it leaves only Put; the calling test
// carries on and fails at its later comparisons.
void Put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(p, text));
}

// Every file below folder, relative to it, with its text; the move's own
// records left out.
std::map<std::string, std::string> FilesOf(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A folder that does not exist sets ec and yields an empty map, so callers cannot tell a missing
  // folder from an empty one. Linked directories are not descended into, which is the iterator's
  // default.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = fs::relative(it->path(), folder).string();
    // The comparison is with the path relative to folder, so the move's records are left out only
    // where they sit at exactly that path below the folder being listed.
    if (name == base::stores::kStoreMoveDone.path || name == base::stores::kSkillsAwaitingApproval.path) continue;
    // Directories get no entry, so empty ones left behind go unnoticed. An unreadable file appears
    // as "?" and fails the comparison instead of vanishing from it.
    if (it->is_regular_file()) out[name] = base::ReadFile(it->path()).value_or("?");
  }
  return out;
}

// The folders the move recorded as waiting for approval, by name.
std::vector<std::string> Awaiting(const fs::path& root) {
  // An error becomes a single "error: ..." entry, so a comparison with the expected names fails
  // and shows the message.
  auto folders = workSkillsAwaitingApproval(root.string());
  if (!folders) return {"error: " + folders.error().message()};
  std::vector<std::string> names;
  // Only the last path component is kept, which makes the result independent of the temporary
  // folder's name.
  for (const auto& f : *folders) names.push_back(fs::path(f).filename().string());
  return names;
}

// The state folder a workspace of an earlier build held: its records move
// (merged, the newer place winning), what the program would trust stays, and
// once the move is recorded as done nothing more is taken.
TEST(WorkFoldersTest, StateAnEarlierBuildKeptInTheWorkspaceMovesOverOnce) {
  testkit::TempDir dir;
  const fs::path ws = dir.path() / "ws";
  const fs::path legacy = ws / ".state";
  const fs::path state = dir.path() / "work-store" / "state";
  // personas.json, memory-files and toolchain are expected to stay behind; the cron and uploads
  // entries below are the ones that move.
  Put(legacy / "personas.json", "old personas");
  Put(legacy / "memory-files" / "app" / "MEMORY.md", "m");
  Put(legacy / "toolchain" / "python" / "bin" / "python3", "shim");
  Put(legacy / "cron" / "jobs.sqlite3", "old jobs");
  Put(legacy / "cron" / "jobs.sqlite3-wal", "old jobs log");
  Put(legacy / "uploads" / "s1" / "a.txt", "a");
  Put(legacy / "uploads" / "s2" / "b.txt", "old b");
  // What the newer place holds already wins; only what it lacks moves in.
  Put(state / "uploads" / "s2" / "b.txt", "new b");
  // Exists only in the newer place, so it shows that merging s2 does not replace the folder as a
  // whole.
  Put(state / "uploads" / "s2" / "c.txt", "c");
  Put(ws / "notes.md", "the person's");
  // The default workspace's own .state, where the last builds kept it, too.
  Put(dir.path() / "work" / ".state" / "uploads" / "s3" / "d.txt", "d");
  Put(dir.path() / "work" / ".state" / "personas.json", "planted personas");
  // The configured workspace is ws, yet the default one at "work" is also searched, which is why
  // s3 is expected to arrive as well.
  config::WorkConfig cfg;
  cfg.WorkspaceRoot = ws.string();

  adoptWorkStores(dir.str(), cfg);
  // Three sources end up merged: s1 and cron come from ws, s3 from the default workspace, and s2
  // keeps the "new b" and "c" it already had.
  EXPECT_EQ(FilesOf(state), (std::map<std::string, std::string>{{"cron/jobs.sqlite3", "old jobs"},
                                                                  {"cron/jobs.sqlite3-wal", "old jobs log"},
                                                                  {"uploads/s1/a.txt", "a"},
                                                                  {"uploads/s2/b.txt", "new b"},
                                                                  {"uploads/s2/c.txt", "c"},
                                                                  {"uploads/s3/d.txt", "d"}}));
  // s1 and cron are gone from here, so the files were moved and not copied. The losing "old b" is
  // kept where it was; a conflict deletes neither side.
  EXPECT_EQ(FilesOf(legacy), (std::map<std::string, std::string>{{"memory-files/app/MEMORY.md", "m"},
                                                                   {"personas.json", "old personas"},
                                                                   {"toolchain/python/bin/python3", "shim"},
                                                                   {"uploads/s2/b.txt", "old b"}}));
  EXPECT_EQ(FilesOf(dir.path() / "work"), (std::map<std::string, std::string>{{".state/personas.json", "planted personas"}}));
  EXPECT_EQ(base::ReadFile(ws / "notes.md").value_or(""), "the person's");
  EXPECT_EQ(dataDirForWork(cfg, dir.str()), state.string());

  // Recorded as done: what a command leaves there later stays there.
  Put(legacy / "uploads" / "s4" / "e.txt", "later");
  // No session database existed at the first call. Leaving this one alone shows that the record of
  // completion covers the whole move, not just the files seen then.
  Put(dir.path() / "work" / "work_session_v2.sqlite3", "later sessions");
  adoptWorkStores(dir.str(), cfg);
  EXPECT_TRUE(fs::exists(legacy / "uploads" / "s4" / "e.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "work" / "work_session_v2.sqlite3"));
  EXPECT_FALSE(fs::exists(state / "uploads" / "s4"));
  EXPECT_FALSE(fs::exists(dir.path() / "work-store" / "work_session_v2.sqlite3"));
}

// Links named as the state folder or in it are not followed, nor is the
// state folder moved into itself.
TEST(WorkFoldersTest, TheStateMoveFollowsNoLinkAndLeavesTheStateFolderAlone) {
  testkit::TempDir dir;
  const fs::path ws = dir.path() / "ws";
  const fs::path state = dir.path() / "work-store" / "state";
  Put(dir.path() / "elsewhere" / "uploads" / "x.txt", "theirs");
  fs::create_directories(ws);
  // Here .state itself is the link. Following it would carry x.txt out of a folder that belongs to
  // someone else, so both the link and its target must be unchanged.
  fs::create_directory_symlink(dir.path() / "elsewhere", ws / ".state");
  Put(state / "personas.json", "ours");
  config::WorkConfig cfg;
  cfg.WorkspaceRoot = ws.string();
  adoptWorkStores(dir.str(), cfg);
  EXPECT_TRUE(fs::is_symlink(ws / ".state"));
  EXPECT_EQ(FilesOf(dir.path() / "elsewhere"), (std::map<std::string, std::string>{{"uploads/x.txt", "theirs"}}));
  EXPECT_EQ(FilesOf(state), (std::map<std::string, std::string>{{"personas.json", "ours"}}));

  testkit::TempDir other;
  Put(other.path() / "work-store" / "state" / "uploads" / "s" / "a.txt", "a");
  // The configured workspace is now the state folder itself, so source and destination overlap;
  // the upload must stay at its path with its text.
  cfg.WorkspaceRoot = (other.path() / "work-store" / "state").string();
  adoptWorkStores(other.str(), cfg);
  EXPECT_EQ(FilesOf(other.path() / "work-store" / "state"), (std::map<std::string, std::string>{{"uploads/s/a.txt", "a"}}));
}

TEST(WorkFoldersTest, TheStoresMoveOutOfTheDefaultWorkspaceWholeAndOnce) {
  using Files = std::map<std::string, std::string>;
  // One row gives both folders before the move and both after it. Paths are relative to "work" and
  // to "work-store".
  struct Case {
    std::string name;
    Files work, store;            // before: the default workspace and the store folder
    Files want_work, want_store;  // after
    std::vector<std::string> want_awaiting;  // the skills that wait for approval
  };
  // The person's own files. They are in each row's workspace before the move and are expected
  // there, unchanged, after it.
  const Files person = {{"notes.md", "the person's"}, {"out/report.md", "r"}};
  // What the program would trust or run stays where a command could have written it.
  const Files left = {{"bundled-skills/b/SKILL.md", "b"},
                      {"skill-trash/x/SKILL.md", "x"},
                      {"toolchains/bin/python3", "shim"},
                      {"skill-envs/mine/python/pyvenv.cfg", "venv"},
                      {".state/memory-files/app/MEMORY.md", "memory file"},
                      {".state/personas.json", "personas"},
                      {".state/tools/audio/ffmpeg", "tool"}};
  Files earlier = person;
  earlier.insert(left.begin(), left.end());
  // Copied before the movable files are inserted, so it holds just the nine files that stay: two
  // of the person's and seven from left. Inserting first would make the test expect that nothing
  // moves.
  Files earlier_want = earlier;
  earlier.insert({{"work_session_v2.sqlite3", "sessions"},
                  {"work_session_v2.sqlite3-wal", "sessions log"},
                  {"work_session_v2.sqlite3-shm", "sessions shm"},
                  {"work_memory_v1.sqlite3", "memory"},
                  {"work_skills_v1.sqlite3", "skills db"},
                  {"skills/mine/SKILL.md", "mine"},
                  {"skills/mine/run.sh", "run"},
                  {".state/cron/jobs.sqlite3", "jobs"},
                  {".state/uploads/s/a.txt", "a"}});
  // want_awaiting names only skills that this move brought in. In the cut-short row the store
  // already holds "theirs" and receives "mine", and just "mine" waits. Where both places hold
  // "mine", nothing is moved and nothing waits. In the first row, the nine inserted files arrive
  // under the same names, except that ".state" becomes "state".
  const std::vector<Case> cases = {
      {"an earlier build's layout",
       earlier,
       {},
       earlier_want,
       {{"work_session_v2.sqlite3", "sessions"},
        {"work_session_v2.sqlite3-wal", "sessions log"},
        {"work_session_v2.sqlite3-shm", "sessions shm"},
        {"work_memory_v1.sqlite3", "memory"},
        {"work_skills_v1.sqlite3", "skills db"},
        {"skills/mine/SKILL.md", "mine"},
        {"skills/mine/run.sh", "run"},
        {"state/cron/jobs.sqlite3", "jobs"},
        {"state/uploads/s/a.txt", "a"}},
       {"mine"}},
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
        {"skills/theirs/SKILL.md", "theirs"}},
       {"mine"}},
      // Both places hold one: each keeps its own, the store's is used, its
      // log is never joined to the other's database, and nothing is added
      // to a skill the user's skills hold.
      {"both places hold a store",
       {{"notes.md", "the person's"},
        {"out/report.md", "r"},
        {"work_memory_v1.sqlite3", "old memory"},
        {"work_memory_v1.sqlite3-wal", "old memory log"},
        {"skills/mine/SKILL.md", "old mine"},
        {"skills/mine/planted.sh", "planted"}},
       {{"work_memory_v1.sqlite3", "memory"}, {"skills/mine/SKILL.md", "mine"}},
       {{"notes.md", "the person's"},
        {"out/report.md", "r"},
        {"work_memory_v1.sqlite3", "old memory"},
        {"work_memory_v1.sqlite3-wal", "old memory log"},
        {"skills/mine/SKILL.md", "old mine"},
        {"skills/mine/planted.sh", "planted"}},
       {{"work_memory_v1.sqlite3", "memory"}, {"skills/mine/SKILL.md", "mine"}},
       {}},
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
       {{"work_session_v2.sqlite3-wal", "another log"}},
       {}},
      {"nothing to move", person, {}, person, {}, {}},
  };
  // Links a command may have left in the workspace in place of a store stay there.
  {
    // A block of its own, since the table can describe only regular files and not links.
    testkit::TempDir dir;
    Put(dir.path() / "elsewhere" / "SKILL.md", "theirs");
    Put(dir.path() / "elsewhere.sqlite3", "theirs");
    // The parents are real folders, so what is tested is a link inside them: one skill folder, one
    // state subfolder and one database file.
    fs::create_directories(dir.path() / "work" / ".state");
    fs::create_directories(dir.path() / "work" / "skills");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "work" / "skills" / "linked");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "work" / ".state" / "uploads");
    fs::create_symlink(dir.path() / "elsewhere.sqlite3", dir.path() / "work" / "work_session_v2.sqlite3");
    adoptWorkStores(dir.str(), {});
    // The move's own records and empty folders do not show in FilesOf, so this says that no store
    // file arrived, not that work-store is absent.
    EXPECT_TRUE(FilesOf(dir.path() / "work-store").empty());
    EXPECT_TRUE(fs::is_symlink(dir.path() / "work" / "skills" / "linked"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "work" / ".state" / "uploads"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "work" / "work_session_v2.sqlite3"));
    EXPECT_TRUE(Awaiting(dir.path()).empty());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    // Seeding with Put creates the parent folders too, so a row with store files has work-store in
    // place before the move runs.
    for (const auto& [name, text] : c.work) Put(dir.path() / "work" / name, text);
    for (const auto& [name, text] : c.store) Put(dir.path() / "work-store" / name, text);
    adoptWorkStores(dir.str(), {});
    EXPECT_EQ(FilesOf(dir.path() / "work"), c.want_work);
    EXPECT_EQ(FilesOf(dir.path() / "work-store"), c.want_store);
    EXPECT_EQ(Awaiting(dir.path()), c.want_awaiting);
    // Only when the row seeds no store file does adoptWorkStores create the folder and choose its
    // permissions. The row with nothing to move is checked too, so the folder is made even then.
    if (c.store.empty()) {  // made here, for the owner alone
      EXPECT_EQ(fs::status(dir.path() / "work-store").permissions() & fs::perms::all, fs::perms::owner_all);
    }
    // A later start moves nothing, whatever a command left in the workspace since.
    Put(dir.path() / "work" / "skills" / "later" / "SKILL.md", "later");
    // A journal without its database. In the first row the store already holds
    // work_skills_v1.sqlite3, and SQLite could roll a journal placed beside it back into that
    // database, so it must not follow.
    Put(dir.path() / "work" / "work_skills_v1.sqlite3-journal", "later journal");
    // The expected workspace is the earlier result plus the two new files, while the store and the
    // waiting list must be exactly what the first call left.
    Files later_work = c.want_work;
    later_work["skills/later/SKILL.md"] = "later";
    later_work["work_skills_v1.sqlite3-journal"] = "later journal";
    adoptWorkStores(dir.str(), {});
    EXPECT_EQ(FilesOf(dir.path() / "work"), later_work);
    EXPECT_EQ(FilesOf(dir.path() / "work-store"), c.want_store);
    EXPECT_EQ(Awaiting(dir.path()), c.want_awaiting);
  }

  // A record of the waiting skills that cannot be read is an error, never an empty list.
  testkit::TempDir damaged;
  // The JSON breaks off inside the array, as in a file that was only partly written.
  Put(damaged.path() / "work-store" / "skills-awaiting-approval.json", "{\"skills\": [");
  EXPECT_FALSE(workSkillsAwaitingApproval(damaged.str()));
}

}  // namespace
}  // namespace brindell::service::work

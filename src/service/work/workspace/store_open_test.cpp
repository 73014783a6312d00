/*
 * Drives workOpenStore and workSetStoreAside on files in a temporary folder of each test's own,
 * then checks what the listing functions find there. OpenNotes plays a store's open: the message
 * of its error, with what lies at the path, decides between a rename followed by a second open and
 * the first error handed back. A failing lambda takes its place where the opens are counted, and
 * the listing test plants its names by hand.
 */
#include "service/work/workspace/store_open.h"

#include "base/file.h"
#include "db/db.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;

// Opens the database at path and reads its table, as a store's start does.
base::Result<std::shared_ptr<db::Database>> OpenNotes(const std::string& path) {
  auto handle = db::Database::Open(path);
  if (!handle) return handle;
  // SQLite may not read a file's header until a statement needs it, so this script makes a junk
  // file fail here even when Open let it pass.
  if (auto st = (*handle)->ExecScript("CREATE TABLE IF NOT EXISTS notes (text TEXT)"); !st) {
    (void)(*handle)->Close();
    return tl::unexpected(st.error());
  }
  return handle;
}

TEST(StoreOpenTest, AStoreThatCannotBeOpenedIsSetAsideAndAFreshOneMade) {
  testkit::TempDir dir;
  const std::string path = (dir.path() / "notes.sqlite3").string();
  // These bytes lack SQLite's file header, and the error for that matches no sign in NotDamage, so
  // the file counts as damage.
  ASSERT_TRUE(base::WriteFileAtomic(path, std::string(8192, 'j')));
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "other.sqlite3", "another store"));

  auto opened = workOpenStore<std::shared_ptr<db::Database>>(path, "the notes", [&] { return OpenNotes(path); });
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE((*opened)->Exec("INSERT INTO notes VALUES ('fresh')"));
  (void)(*opened)->Close();

  const auto aside = workStoresSetAside(dir.str());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].Store, path);
  EXPECT_TRUE(aside[0].Aside.starts_with(path + ".bad-")) << aside[0].Aside;
  EXPECT_EQ(base::ReadFile(aside[0].Aside).value_or(""), std::string(8192, 'j'));
  EXPECT_EQ(base::ReadFile(dir.path() / "other.sqlite3").value_or(""), "another store");

  // The fresh store opens as it is on the next start; nothing more is set aside.
  auto again = workOpenStore<std::shared_ptr<db::Database>>(path, "the notes", [&] { return OpenNotes(path); });
  ASSERT_TRUE(again) << again.error().message();
  auto rows = (*again)->Query("SELECT text FROM notes");
  ASSERT_TRUE(rows);
  // The row written above proves the same file was opened: a store set aside again would have come
  // back with an empty table.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(workStoresSetAside(dir.str()).size(), 1u);
}

// A folder in the store's place fails to open with "unable to open database
// file", as an unreadable folder does; it is damage all the same, set aside
// and listed as the store's.
TEST(StoreOpenTest, AFolderInTheStoresPlaceIsSetAsideAndListed) {
  testkit::TempDir dir;
  const std::string path = (dir.path() / "notes.sqlite3").string();
  fs::create_directories(path);
  ASSERT_TRUE(base::WriteFileAtomic(fs::path(path) / "inside", "kept"));
  auto opened = workOpenStore<std::shared_ptr<db::Database>>(path, "the notes", [&] { return OpenNotes(path); });
  ASSERT_TRUE(opened) << opened.error().message();
  (void)(*opened)->Close();
  // Listed by store path because workStoresSetAside takes regular files only and would skip the
  // renamed folder. The second path has nothing set aside and adds no entry.
  const auto aside = workStoresSetAsideAt({path, (dir.path() / "other.sqlite3").string()});
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].Store, path);
  EXPECT_EQ(base::ReadFile(fs::path(aside[0].Aside) / "inside").value_or(""), "kept");
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST(StoreOpenTest, WhatIsNotDamageSetsNothingAside) {
  testkit::TempDir dir;
  const std::string path = (dir.path() / "store.sqlite3").string();
  ASSERT_TRUE(base::WriteFileAtomic(path, "kept"));
  // The messages that carry a prefix match a sign by substring. The last, "unable to open", is
  // shorter than the sign "unable to open database file", so it passes NotDamage and is stopped by
  // the check that the store exists.
  const struct {
    const char* name;
    std::string store;
    base::Error why;
  } cases[] = {
      {"a busy database", path, base::Error("sqlite: exec: database is locked")},
      {"a full disk", path, base::Error("sqlite: exec: database or disk is full")},
      {"a read-only store", path, base::Error("sqlite: exec: attempt to write a readonly database")},
      {"an unreadable folder", path, base::Error("sqlite: open: unable to open database file")},
      {"a store that is not there", (dir.path() / "missing.sqlite3").string(), base::Error("unable to open")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(workSetStoreAside(c.store, "the records", c.why));
  }
  EXPECT_EQ(base::ReadFile(path).value_or(""), "kept");
  EXPECT_TRUE(workStoresSetAside(dir.str()).empty());
  // An open that keeps failing on a fresh file gives its own error after one set-aside.
  int opens = 0;
  // "disk full 1" does not contain "database or disk is full", so it counts as damage: the store
  // is set aside and the second call's "disk full 2" is returned, with no third try.
  auto failed = workOpenStore<int>(path, "the records", [&]() -> base::Result<int> {
    ++opens;
    return base::Err("disk full {}", opens);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk full 2");
  EXPECT_EQ(opens, 2);
}

TEST(StoreOpenTest, TheListingNamesEachSetAsideStoreOnceAndNothingElse) {
  testkit::TempDir dir;
  // After the marker, "-wal" fails because only digits may follow the dash, and "idea.md" is
  // shorter than the 16 characters of a stamp. Entries of state/cron have depth 2, where recursion
  // stops, so the file in "deep" is not reached.
  for (const char* name : {"a.sqlite3.bad-20261228T120000Z", "a.sqlite3.bad-20261228T120000Z-wal",
                           "a.sqlite3.bad-20261228T120000Z-1", "a.sqlite3", "notes.bad-idea.md",
                           "state/cron/jobs.sqlite3.bad-20261228T130000Z",
                           "state/cron/deep/x.sqlite3.bad-20261228T130000Z"}) {
    fs::create_directories((dir.path() / name).parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(dir.path() / name, "x"));
  }
  std::vector<std::string> got;
  for (const auto& s : workStoresSetAside(dir.str())) got.push_back(fs::relative(s.Aside, dir.path()).string());
  EXPECT_EQ(got, (std::vector<std::string>{"a.sqlite3.bad-20261228T120000Z", "a.sqlite3.bad-20261228T120000Z-1",
                                           "state/cron/jobs.sqlite3.bad-20261228T130000Z"}));
}

}  // namespace
}  // namespace brindell::service::work

/*
 * Runs SetAside and RenameNoReplace on real files in a temporary directory made anew for each
 * test. Each test lays out files with distinct contents, makes the call, and reads the contents
 * back, so a file that was lost, replaced or swapped shows up. The fixed time kAt makes the stamp
 * in the expected names predictable.
 */
#include "base/aside.h"

#include "base/file.h"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace brindell::base {
namespace {

class AsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/brindell-aside-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

const Time kAt = Time::FromUnix(1798459200);  // 2026-12-28 12:00:00 UTC
constexpr char kStamp[] = ".bad-20261228T120000Z";

TEST_F(AsideTest, TheStoreGoesWithItsCompanionsUnderOneFreeName) {
  const std::string db = Path("store.sqlite3");
  ASSERT_TRUE(WriteFileAtomic(db, "junk"));
  ASSERT_TRUE(WriteFileAtomic(db + "-wal", "log"));
  ASSERT_TRUE(WriteFileAtomic(db + "-shm", "shm"));
  // An earlier set-aside of the same second keeps its name, and so does a
  // lone companion of one.
  ASSERT_TRUE(WriteFileAtomic(db + kStamp, "older"));
  // The plain stamp is taken by a file and "-1" by its "-wal" alone, so the search has to go on to
  // "-2".
  ASSERT_TRUE(WriteFileAtomic(db + kStamp + "-1-wal", "older log"));

  auto aside = SetAside(db, kAt);
  ASSERT_TRUE(aside) << aside.error().message();
  EXPECT_EQ(*aside, db + kStamp + "-2");
  EXPECT_EQ(ReadFile(*aside).value_or(""), "junk");
  EXPECT_EQ(ReadFile(*aside + "-wal").value_or(""), "log");
  EXPECT_EQ(ReadFile(*aside + "-shm").value_or(""), "shm");
  EXPECT_FALSE(Exists(*aside + "-journal"));
  for (const char* gone : {"", "-wal", "-shm"}) EXPECT_FALSE(Exists(db + gone)) << gone;
  EXPECT_EQ(ReadFile(db + kStamp).value_or(""), "older");
  EXPECT_EQ(ReadFile(db + kStamp + "-1-wal").value_or(""), "older log");
}

TEST_F(AsideTest, AMissingStoreMovesNothing) {
  const std::string db = Path("missing.sqlite3");
  ASSERT_TRUE(WriteFileAtomic(db + "-wal", "log"));
  // The log is renamed before the missing database is tried, so its old name below also proves
  // that the failed call put it back.
  EXPECT_FALSE(SetAside(db, kAt));
  EXPECT_EQ(ReadFile(db + "-wal").value_or(""), "log");
}

TEST_F(AsideTest, RenameNoReplaceNeverReplaces) {
  ASSERT_TRUE(WriteFileAtomic(Path("a"), "a"));
  ASSERT_TRUE(WriteFileAtomic(Path("b"), "b"));
  EXPECT_FALSE(RenameNoReplace(Path("a"), Path("b")));
  EXPECT_EQ(ReadFile(Path("a")).value_or(""), "a");
  EXPECT_EQ(ReadFile(Path("b")).value_or(""), "b");
  EXPECT_TRUE(RenameNoReplace(Path("a"), Path("c")));
  EXPECT_EQ(ReadFile(Path("c")).value_or(""), "a");
}

}  // namespace
}  // namespace brindell::base

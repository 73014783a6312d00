/*
 * Covers the key file's life in a temporary folder: its content and mode, its removal, a second
 * writer and a folder that does not exist.
 */
#include "desktop/wiring/panel_key_file.h"

#include "base/file.h"
#include "testing/common/temp_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace brindell::desktop {
namespace {

TEST(PanelKeyFile, HoldsTheKeyForTheOwnerAloneUntilTheRunEnds) {
  testkit::TempDir dir;
  auto file = PanelKeyFile::Write(dir.path(), "abc123");
  ASSERT_TRUE(file) << file.error().message();
  const auto path = dir.path() / "brindell-panel-key";
  EXPECT_EQ(base::ReadFile(path).value_or(""), "abc123\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Destroys the PanelKeyFile inside the result, which is what removes the file.
  file->reset();
  EXPECT_FALSE(base::Exists(path));
}

TEST(PanelKeyFile, LeavesAnotherRunsKeyInPlace) {
  testkit::TempDir dir;
  auto first = PanelKeyFile::Write(dir.path(), "first");
  ASSERT_TRUE(first);
  auto second = PanelKeyFile::Write(dir.path(), "second");
  ASSERT_TRUE(second);
  // The first object holds "first\n" but finds "second\n" on disk, so it must not delete.
  first->reset();
  EXPECT_EQ(base::ReadFile(dir.path() / "brindell-panel-key").value_or(""), "second\n");
}

TEST(PanelKeyFile, AMissingFolderIsAnError) {
  testkit::TempDir dir;
  EXPECT_FALSE(PanelKeyFile::Write(dir.path() / "missing", "k"));
}

}  // namespace
}  // namespace brindell::desktop

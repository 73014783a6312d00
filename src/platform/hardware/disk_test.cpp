/*
 * Asks for space and volume on a temporary folder, on paths below it that do not exist yet, and on
 * /proc as a second file system.
 */
#include "platform/hardware/disk.h"

#include "platform/process/test_util.h"

#include <gtest/gtest.h>

namespace brindell::platform {
namespace {

TEST(DiskTest, SpaceAndVolumeOfExistingAndFuturePaths) {
  testkit::TempDir dir;
  auto space = GetDiskSpace(dir.path());
  ASSERT_TRUE(space) << space.error().message();
  EXPECT_GT(space->total, 0u);
  // Exact figures change while the test runs, so only bounds are checked.
  EXPECT_LE(space->available, space->total);
  auto future = FreeDiskSpace(dir.path() / "not" / "yet");
  ASSERT_TRUE(future);
  EXPECT_GT(*future, 0u);

  auto same = SameVolume(dir.path(), dir.path() / "new-folder");
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
  // /proc is a file system of its own everywhere.
  auto apart = SameVolume(dir.path(), "/proc");
  ASSERT_TRUE(apart);
  EXPECT_FALSE(*apart);
  EXPECT_FALSE(GetDiskSpace(""));
}

}  // namespace
}  // namespace brindell::platform

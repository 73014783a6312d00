/*
 * Runs a FileWatcher on real temporary folders and checks the items that Wait hands back: events
 * with their path and creation flag, wake-ups, the closed state and a queue overflow. Expected
 * events are read through Next, which turns a missing item into a test failure, while Wait is
 * called directly where a timeout, a closed watcher or a long drain is the point. Order matters in
 * the first test: each change is read back before the next is made, so that every item can be
 * matched to its cause.
 */
#include "platform/fs/fswatch.h"

#include "base/file.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace brindell::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The next event, skipping none; fails the test after a generous wait.
FileWatchItem Next(FileWatcher& w) {
  auto item = w.Wait(std::chrono::milliseconds(10000));
  EXPECT_TRUE(item.has_value());
  // A kClosed item instead of value() on an empty optional, which would throw: the caller's own
  // expectations then still run and report.
  return item.value_or(FileWatchItem{.kind = FileWatchItem::Kind::kClosed});
}

TEST(FileWatcher, ReportsChangesWithTheirPathsAndCreation) {
  testkit::TempDir dir;
  auto w = FileWatcher::New();
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE((*w)->Add(dir.path()));

  fs::create_directory(dir.path() / "made");
  FileWatchItem made = Next(**w);
  EXPECT_EQ(made.kind, FileWatchItem::Kind::kEvent);
  EXPECT_EQ(made.path, dir.path() / "made");
  EXPECT_TRUE(made.created);

  // The file is written in a folder that is not watched, so the rename is the one change the
  // watcher sees; writing it inside dir would queue other events first.
  testkit::TempDir other;
  ASSERT_TRUE(base::WriteFileAtomic(other.path() / "x", "1"));
  fs::rename(other.path() / "x", dir.path() / "moved");  // a move in counts as created
  FileWatchItem moved = Next(**w);
  EXPECT_EQ(moved.path, dir.path() / "moved");
  EXPECT_TRUE(moved.created);

  fs::remove(dir.path() / "moved");
  FileWatchItem removed = Next(**w);
  EXPECT_EQ(removed.path, dir.path() / "moved");
  EXPECT_FALSE(removed.created);

  // All three changes have been read, so a short wait must end with no item, which also shows that
  // none of them produced a second event.
  EXPECT_FALSE((*w)->Wait(std::chrono::milliseconds(50)).has_value());
  (*w)->Wake();
  EXPECT_EQ(Next(**w).kind, FileWatchItem::Kind::kWoken);
}

TEST(FileWatcher, RemovingAGoneWatchOrUsingAClosedWatcherIsNoError) {
  testkit::TempDir dir;
  const fs::path sub = dir.path() / "sub";
  fs::create_directory(sub);
  auto w = FileWatcher::New();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Add(sub));
  fs::remove(sub);  // the kernel drops the watch with the folder
  EXPECT_TRUE((*w)->Remove(sub));
  EXPECT_TRUE((*w)->Remove(dir.path() / "never-watched"));
  EXPECT_FALSE((*w)->Add(dir.path() / "missing"));

  ASSERT_TRUE((*w)->Close());
  EXPECT_TRUE((*w)->Close());
  EXPECT_TRUE((*w)->Remove(dir.path()));
  EXPECT_FALSE((*w)->Add(dir.path()));
  // A closed watcher yields a kClosed item rather than an empty optional, so a reader can tell
  // closing from a timeout.
  EXPECT_EQ((*w)->Wait(std::chrono::milliseconds(10)).value().kind, FileWatchItem::Kind::kClosed);
}

TEST(FileWatcher, AnOverflowedKernelQueueIsAnErrorItem) {
  testkit::TempDir dir;
  auto w = FileWatcher::New();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Add(dir.path()));
  // More changes than the kernel queues (fs.inotify.max_queued_events, 16384 by default) while nobody reads.
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  // If the proc file cannot be opened, the extraction leaves limit untouched and this default
  // stays in force.
  int limit = 16384;
  limit_file >> limit;
  if (limit > 200000) GTEST_SKIP() << "the kernel queue holds " << limit << " events";
  // Two events a file: with a limit of 16384, i runs from 0 to 8202, which makes 8203 files and
  // 16406 events, just over the queue.
  for (int i = 0; i <= limit / 2 + 10; ++i) {
    std::ofstream(dir.path() / ("f" + std::to_string(i))) << "x";  // a create and a close-write each
  }
  bool overflow = false;
  // The kernel puts its overflow marker behind the events already queued, so those are read and
  // dropped first. An empty Wait ends the loop with overflow still false.
  while (auto item = (*w)->Wait(std::chrono::milliseconds(2000))) {
    if (item->kind == FileWatchItem::Kind::kError) {
      overflow = item->overflow;
      break;
    }
  }
  EXPECT_TRUE(overflow);
}

}  // namespace
}  // namespace brindell::platform

/*
 * Checks that a named lock excludes both another process and a second attempt in the same one. The
 * first test lets a child hold the lock, sees both ways of taking it refused, then kills the child
 * and takes the lock itself; the second releases a lock by destroying its object. Each uses its
 * own ScopedRuntimeDir, which keeps the lock files apart from real ones.
 */
#include "platform/fs/lock.h"

#include "platform/process/test_util.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace brindell::platform {
namespace {

using namespace std::chrono_literals;
using brindell::testkit::Eventually;
using testkit::ScopedRuntimeDir;

TEST(NamedLockTest, HeldByAnotherProcessIsRefusedUntilItDies) {
  ScopedRuntimeDir runtime;
  auto ready = runtime.path() / "ready";
  StartOptions o;
  o.executable = testkit::ChildTool();
  o.args = {"lock", "com.kelpmoor.brindell.app-unique-id", ready.string()};
  auto holder = StartProcess(std::move(o));
  ASSERT_TRUE(holder) << holder.error().message();
  // Waits for the file whose path was passed to the child; an attempt made too early could get the
  // lock before the child does.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }));

  auto refused = TryAcquireNamedLock("com.kelpmoor.brindell.app-unique-id");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kLockHeldCode));
  EXPECT_EQ(refused.error().message(), "named lock \"com.kelpmoor.brindell.app-unique-id\" is held by another holder");

  // 300 ms leave room for a few of the 100 ms retries before the context ends.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
  auto waited = AcquireNamedLock(ctx, "com.kelpmoor.brindell.app-unique-id");
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::Is(waited.error(), base::kDeadlineExceededCode));

  ASSERT_TRUE((*holder)->Kill());
  // The kernel drops the lock when the dead child's descriptor is closed, so the child's end is
  // awaited before the next attempt.
  ASSERT_TRUE((*holder)->Wait(base::Context()));
  auto mine = AcquireNamedLock(base::Context(), "com.kelpmoor.brindell.app-unique-id");
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ((*mine)->path(), runtime.path() / "com.kelpmoor.brindell.app-unique-id.lock");
}

TEST(NamedLockTest, ReleasedWhenTheHolderLetsGo) {
  ScopedRuntimeDir runtime;
  auto first = TryAcquireNamedLock("Global\\repair");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->path().filename(), "Global_repair.lock");
  EXPECT_FALSE(TryAcquireNamedLock("Global\\repair"));
  // Destroying the NamedLock closes its descriptor, and that releases the lock.
  first->reset();
  EXPECT_TRUE(TryAcquireNamedLock("Global\\repair"));
  EXPECT_FALSE(TryAcquireNamedLock(""));
}

}  // namespace
}  // namespace brindell::platform

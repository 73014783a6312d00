/*
 * Checks that a FakeClock waiter on another thread wakes only once Advance has reached its
 * deadline.
 */
#include "testing/common/fake_clock.h"

#include "testing/common/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brindell::testkit {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, TimeMovesOnlyByAdvanceAndWakesTheWaiterAtItsDeadline) {
  FakeClock clock;
  const auto start = clock.Now();
  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<bool> woke{false};
  // Declared last, so it is stopped and joined before the clock, mutex and cv it uses go.
  std::jthread waiter([&](std::stop_token stop) {
    std::unique_lock lock(mu);
    EXPECT_FALSE(clock.WaitUntil(cv, lock, stop, start + 1h, [] { return false; }));
    woke = true;
  });
  ASSERT_TRUE(Eventually([&] { return clock.Waiters() == 1; }));
  clock.Advance(59min);
  EXPECT_EQ(clock.Now() - start, 59min);
  EXPECT_FALSE(woke.load());
  clock.Advance(1min);
  EXPECT_TRUE(Eventually([&] { return woke.load(); }));
  // WaitUntil counts the waiter out before woke is set, so no polling is needed.
  EXPECT_EQ(clock.Waiters(), 0);
}

}  // namespace
}  // namespace brindell::testkit

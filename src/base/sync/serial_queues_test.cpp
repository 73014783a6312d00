/*
 * Tasks posted to SerialQueues record their order, overlap or count in locals that the tests check
 * once Join or the destructor has returned. Where a test needs a key to stay busy, its task blocks
 * on a shared future until the test sets the promise. Those locals are declared before the queues,
 * so they outlive every task that refers to them.
 */
#include "base/sync/serial_queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brindell::base {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueuesTest, EachKeysWorkRunsInTheOrderPostedAndNeverTwoAtOnce) {
  constexpr int kKeys = 4;
  constexpr int kEach = 2000;
  std::mutex mu;
  std::vector<std::vector<int>> seen(kKeys);
  std::vector<std::atomic<int>> running(kKeys);
  std::atomic<bool> overlapped{false};
  {
    // A poster may run far ahead of its drain, so per_key leaves room for all 2000 tasks and no
    // Post is refused.
    SerialQueues queues({.per_key = kEach, .keys = kKeys});
    // One poster per key, all at once: each key's order is its poster's.
    std::vector<std::thread> posters;
    for (int k = 0; k < kKeys; ++k) {
      posters.emplace_back([&, k] {
        for (int i = 0; i < kEach; ++i) {
          ASSERT_TRUE(queues.Post("key-" + std::to_string(k), [&, k, i] {
            // fetch_add returns the count before this task, so anything but 0 means another task
            // of the same key is still inside.
            if (running[k].fetch_add(1) != 0) overlapped = true;
            {
              std::lock_guard lock(mu);
              seen[k].push_back(i);
            }
            running[k].fetch_sub(1);
          }));
        }
      });
    }
    for (auto& t : posters) t.join();
    // Called after the posters have ended; earlier, Join could return in a gap when the queues
    // were empty but more posts were coming.
    queues.Join();
    EXPECT_EQ(queues.Pending(), 0u);
  }
  EXPECT_FALSE(overlapped);
  for (int k = 0; k < kKeys; ++k) {
    ASSERT_EQ(seen[k].size(), static_cast<std::size_t>(kEach)) << k;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[k][i], i) << "key " << k;
  }
}

TEST(SerialQueuesTest, ABusyKeyHoldsUpOnlyItself) {
  SerialQueues queues;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> behind{false};
  std::promise<void> other;
  ASSERT_TRUE(queues.Post("slow", [released] { released.wait(); }));
  ASSERT_TRUE(queues.Post("slow", [&] { behind = true; }));
  ASSERT_TRUE(queues.Post("quick", [&] { other.set_value(); }));
  EXPECT_EQ(other.get_future().wait_for(20s), std::future_status::ready);
  // Still false for certain, because the front task of "slow" cannot return before release is set.
  EXPECT_FALSE(behind);
  release.set_value();
  queues.Join();
  EXPECT_TRUE(behind);
}

TEST(SerialQueuesTest, RefusesWorkPastItsLimitsAndOnceClosedAndRunsWhatItTook) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  auto count = [&] { ran++; };
  {
    SerialQueues queues({.per_key = 2, .keys = 2});
    ASSERT_TRUE(queues.Post("a", [released, &ran] {
      released.wait();
      ran++;
    }));
    ASSERT_TRUE(queues.Post("a", count));
    // The running task stays at the front of its queue until it returns, so it counts towards
    // per_key: one blocked and one behind it make 2.
    auto full = queues.Post("a", count);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "queue a is full (2 waiting)");
    ASSERT_TRUE(queues.Post("b", [released] { released.wait(); }));
    auto busy = queues.Post("c", count);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "too many busy queues (2)");
    EXPECT_EQ(queues.Pending(), 3u);

    queues.Close();
    auto closed = queues.Post("a", count);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "queue a is closed");
    // Has to come before the scope ends, or the destructor would wait forever on the blocked
    // tasks.
    release.set_value();
    // The destructor waits for the three it took.
  }
  // Both tasks of "a" count themselves, the one of "b" only waits, and the three refused never
  // ran.
  EXPECT_EQ(ran.load(), 2);
}

TEST(SerialQueuesTest, JoinWaitsForWorkThatWorkQueues) {
  SerialQueues queues;
  std::vector<int> order;
  ASSERT_TRUE(queues.Post("k", [&] {
    order.push_back(1);
    // The outer task is still at the front of "k", so this Post joins the existing queue and runs
    // only after 2 is pushed.
    ASSERT_TRUE(queues.Post("k", [&] {
      std::this_thread::sleep_for(5ms);
      order.push_back(3);
    }));
    order.push_back(2);
  }));
  queues.Join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(queues.Pending(), 0u);
}

}  // namespace
}  // namespace brindell::base

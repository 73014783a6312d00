#include "base/sync/keyed_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

namespace brindell::base {
namespace {

using namespace std::chrono_literals;

// Polls pred until it holds or a generous deadline passes.
bool Eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(KeyedMutexTest, AWaiterGetsTheKeyOnlyWhenTheHolderLetsGoWhileOtherKeysStayFree) {
  KeyedMutex m;
  std::optional<KeyedMutex::Guard> first = m.Lock("a");
  std::atomic<bool> second_in{false};
  std::latch second_done(1);
  std::jthread second([&] {
    auto held = m.Lock("a");
    second_in = true;
    second_done.wait();
  });
  ASSERT_TRUE(Eventually([&] { return m.Users("a") == 2; }));

  // While "a" is taken and waited for, another thread holds "b" and lets it go.
  std::atomic<bool> other_done{false};
  std::jthread other([&] {
    auto held = m.Lock("b");
    other_done = true;
  });
  ASSERT_TRUE(Eventually([&] { return other_done.load(); }));
  other.join();
  EXPECT_FALSE(second_in) << "the waiter took a key still held";
  EXPECT_EQ(m.Size(), 1u);

  first.reset();
  ASSERT_TRUE(Eventually([&] { return second_in.load(); }));
  EXPECT_EQ(m.Users("a"), 1u);
  second_done.count_down();
  second.join();
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_EQ(m.Users("a"), 0u);
}

TEST(KeyedMutexTest, ManyThreadsOverFewKeysNeverShareAKeyAndLeaveNoEntries) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  constexpr const char* kKeys[] = {"x", "y", "z"};
  KeyedMutex m;
  std::atomic<int> inside[3] = {0, 0, 0};
  int counts[3] = {0, 0, 0};  // written only under the key's lock
  std::atomic<int> overlaps{0};
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int r = 0; r < kRounds; ++r) {
          const int k = (t + r) % 3;
          auto held = m.Lock(kKeys[k]);
          if (inside[k].fetch_add(1) != 0) overlaps++;
          ++counts[k];
          std::this_thread::yield();
          inside[k].fetch_sub(1);
        }
      });
    }
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counts[0] + counts[1] + counts[2], kThreads * kRounds);
  EXPECT_EQ(m.Size(), 0u);
}

// TryLock takes a key only when nobody holds or waits for it, and a key it
// took is held as any other: a Lock waits for it.
TEST(KeyedMutexTest, TryLockTakesOnlyAFreeKey) {
  KeyedMutex m;
  auto held = m.Lock("a");
  EXPECT_FALSE(m.TryLock("a"));
  auto other = m.TryLock("b");
  ASSERT_TRUE(other);
  EXPECT_EQ(m.Users("b"), 1u);
  EXPECT_FALSE(m.TryLock("b"));
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto g = m.Lock("b");
    got = true;
  });
  while (m.Users("b") != 2) std::this_thread::yield();  // the waiter has come
  EXPECT_FALSE(got);
  other->Unlock();
  waiter.join();
  EXPECT_TRUE(got);
  held.Unlock();
  EXPECT_EQ(m.Size(), 0u);
}

TEST(KeyedMutexTest, AGuardLetsGoExactlyOnceWhereverItMoves) {
  KeyedMutex m;
  KeyedMutex::Guard a = m.Lock("a");
  KeyedMutex::Guard moved = std::move(a);
  a.Unlock();  // moved from: holds nothing
  EXPECT_EQ(m.Users("a"), 1u);

  KeyedMutex::Guard b = m.Lock("b");
  b = std::move(moved);  // lets "b" go, now holds "a"
  EXPECT_EQ(m.Users("b"), 0u);
  EXPECT_EQ(m.Users("a"), 1u);

  b.Unlock();
  b.Unlock();
  EXPECT_EQ(m.Size(), 0u);
  // The key is free again for the next caller.
  KeyedMutex::Guard again = m.Lock("a");
  EXPECT_EQ(m.Size(), 1u);
}

}  // namespace
}  // namespace brindell::base

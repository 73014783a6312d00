/*
 * Tasks that sleep briefly or block on a shared future let these tests see a TaskGroup with
 * running and finished threads. They check that the destructor, Reap, JoinFor and Join each join
 * what has finished, and that Size falls only when a thread is joined.
 */
#include "base/sync/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace brindell::base {
namespace {

using namespace std::chrono_literals;

// An upper bound for slow machines; the waits that use it end as soon as their condition holds.
constexpr auto kTaskDeadline = 10s;

// Calls Reap until it reports at most want tasks left, or the deadline passes.
bool ReapDownTo(TaskGroup& g, std::size_t want) {
  const auto until = TaskGroup::Clock::now() + kTaskDeadline;
  while (TaskGroup::Clock::now() < until) {
    if (g.Reap() <= want) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(TaskGroupTest, DestructorWaitsForEveryTask) {
  std::atomic<int> ran{0};
  {
    TaskGroup g;
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(g.Spawn([&] {
        std::this_thread::sleep_for(5ms);
        ran++;
      }));
    }
  }
  EXPECT_EQ(ran.load(), 8);
}

TEST(TaskGroupTest, ReapJoinsFinishedTasksAndLeavesRunningOnes) {
  TaskGroup g;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(g.Spawn([released] { released.wait(); }));
  ASSERT_TRUE(g.Spawn([] {}));
  ASSERT_TRUE(g.Spawn([] {}));
  // Polled because the two empty tasks may not have finished at the first Reap; the blocked one
  // keeps the count from going below 1.
  EXPECT_TRUE(ReapDownTo(g, 1));
  EXPECT_EQ(g.Size(), 1u);
  release.set_value();
  EXPECT_TRUE(ReapDownTo(g, 0));
  EXPECT_EQ(g.Size(), 0u);
}

TEST(TaskGroupTest, JoinForStopsAtItsDeadlineAndKeepsTheRunningTask) {
  TaskGroup g;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> done{false};
  ASSERT_TRUE(g.Spawn([&, released] {
    released.wait();
    done = true;
  }));
  const auto start = TaskGroup::Clock::now();
  EXPECT_FALSE(g.JoinFor(30ms));
  // JoinFor sets its deadline after start was read and returns false only once that has passed, so
  // at least 30ms have gone by.
  EXPECT_GE(TaskGroup::Clock::now() - start, 30ms);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(g.Size(), 1u);
  release.set_value();
  EXPECT_TRUE(g.JoinFor(kTaskDeadline));
  EXPECT_TRUE(done.load());
  EXPECT_EQ(g.Size(), 0u);
  EXPECT_TRUE(g.JoinFor(0s));  // nothing left: true at once
}

TEST(TaskGroupTest, JoinWaitsForTasksStartedByTasks) {
  TaskGroup g;
  std::atomic<int> ran{0};
  ASSERT_TRUE(g.Spawn([&] {
    std::this_thread::sleep_for(5ms);
    ran++;
    // Spawned before the outer task is recorded as finished, so the group is not empty in between
    // and Join goes on to wait for this one too.
    EXPECT_TRUE(g.Spawn([&] {
      std::this_thread::sleep_for(5ms);
      ran++;
    }));
  }));
  g.Join();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(g.Size(), 0u);
}

}  // namespace
}  // namespace brindell::base

/*
 * Checks RunBounded from the caller's side, through atomics that the tasks share because they may
 * run on several threads. One test counts how often each index runs and how many tasks overlap;
 * the other makes a task throw and looks at what has run and what is still running when the
 * exception arrives.
 */
#include "gorsel/records/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace brindell::gorsel {
namespace {

TEST(RunBoundedTest, EveryTaskRunsOnceAndNoMoreThanTheLimitAtOnce) {
  for (int limit : {-1, 1, 3, 50}) {
    std::vector<std::atomic<int>> runs(20);
    std::atomic<int> now{0}, most{0};
    RunBounded(runs.size(), limit, [&](std::size_t i) {
      const int n = ++now;
      // Raises most to n without overwriting a higher value from another thread: a failed exchange
      // reloads m, and the loop ends once m is at least n.
      for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
      }
      ++runs[i];
      --now;
    });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1) << "limit " << limit;
    EXPECT_LE(most.load(), std::max(limit, 1)) << "limit " << limit;
  }
}

TEST(RunBoundedTest, AThrowingTaskReachesTheCallerAfterTheOthersEnd) {
  for (int limit : {1, 4}) {
    std::atomic<int> running{0}, started{0};
    std::atomic<bool> thrown{false};
    bool caught = false;
    try {
      RunBounded(100, limit, [&](std::size_t i) {
        ++running;
        ++started;
        if (i == 2) {
          // Set before the throw because the neighbours spin on it: with limit 4, tasks 0, 1 and 3
          // hold three workers until task 2 gets here.
          thrown = true;
          --running;
          throw std::runtime_error("bad page");
        }
        // Side by side, the thrower's neighbours are still at work when it
        // throws; the tasks after them take a while, so that those handed
        // out before the failure counts are few.
        if (limit > 1 && i < 4) {
          while (!thrown) std::this_thread::yield();
        } else if (i >= 4) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        --running;
      });
    } catch (const std::runtime_error& e) {
      caught = true;
      EXPECT_STREQ(e.what(), "bad page");
      EXPECT_EQ(running.load(), 0) << "a task still ran when the call returned, limit " << limit;
    }
    EXPECT_TRUE(caught) << "limit " << limit;
    if (limit == 1) {
      // One at a time, tasks 0, 1 and 2 start and the throw from 2 ends the loop.
      EXPECT_EQ(started.load(), 3);
    } else {
      EXPECT_LT(started.load(), 100) << "tasks were handed out after the throw";
    }
  }
}

}  // namespace
}  // namespace brindell::gorsel

#include "gorsel/records/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <vector>

namespace brindell::gorsel {
namespace {

TEST(RunBoundedTest, EveryTaskRunsOnceAndNoMoreThanTheLimitAtOnce) {
  for (int limit : {-1, 1, 3, 50}) {
    std::vector<std::atomic<int>> runs(20);
    std::atomic<int> now{0}, most{0};
    RunBounded(runs.size(), limit, [&](std::size_t i) {
      const int n = ++now;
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
    std::atomic<int> running{0};
    std::atomic<bool> ended_before_return{true};
    try {
      RunBounded(100, limit, [&](std::size_t i) {
        ++running;
        if (i == 2) {
          --running;
          throw std::runtime_error("bad page");
        }
        --running;
      });
      ADD_FAILURE() << "no exception, limit " << limit;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "bad page");
      ended_before_return = running.load() == 0;
    }
    EXPECT_TRUE(ended_before_return) << "limit " << limit;
  }
}

}  // namespace
}  // namespace brindell::gorsel

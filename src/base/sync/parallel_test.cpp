#include "base/sync/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

namespace brindell::base {
namespace {

TEST(ParallelForTest, EveryIndexRunsOnceWhateverTheWorkers) {
  for (std::size_t workers : {0, 1, 3, 64}) {
    for (std::size_t n : {0, 1, 2, 100}) {
      std::vector<std::atomic<int>> runs(n);
      ParallelFor(n, workers, [&](std::size_t i) { runs[i].fetch_add(1); });
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "n=" << n << " workers=" << workers << " i=" << i;
    }
  }
}

TEST(ParallelForTest, OneWorkerIsTheCallerAndManyShareTheWork) {
  std::set<std::thread::id> alone;
  ParallelFor(5, 1, [&](std::size_t) { alone.insert(std::this_thread::get_id()); });
  EXPECT_EQ(alone, std::set<std::thread::id>{std::this_thread::get_id()});

  // Each call waits until a second thread has joined in, so the job ends
  // only if the calls really run side by side.
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> arrived{0};
  ParallelFor(2, 2, [&](std::size_t) {
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    arrived.fetch_add(1);
    while (arrived.load() < 2) std::this_thread::yield();
  });
  EXPECT_EQ(threads.size(), 2u);
}

}  // namespace
}  // namespace brindell::base

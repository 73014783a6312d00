#include "platform/hardware/perf.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace brindell::platform {
namespace {

// A thread held to one processor of its set sees a limit of one, on any
// machine with more than one; the limit is read from the calling thread.
TEST(ProcessorLimitTest, ANarrowedAffinityIsTheLimit) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &all)) ++first;
  ASSERT_LT(first, CPU_SETSIZE);
  int seen = -1;
  int usable = -1;
  std::thread narrowed([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof(one), &one) == 0) {
      seen = ProcessorLimit();
      usable = UsableProcessorCount();
    }
  });
  narrowed.join();
  EXPECT_EQ(seen, LogicalProcessorCount() > 1 ? 1 : 0);
  EXPECT_EQ(usable, 1);
  EXPECT_GE(UsableProcessorCount(), 1);
}

}  // namespace
}  // namespace brindell::platform

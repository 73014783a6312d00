#include "platform/hardware/perf.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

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

// The processor lines of /proc/stat: the aggregate line and lines that are
// not a processor's are passed over, idle is idle and iowait, total every
// field but guest time (already counted in user).
TEST(ProcessorTimesTest, ReadsEachProcessorsLine) {
  const char* stat =
      "cpu  100 0 50 800 50 0 0 0 0 0\n"
      "cpu0 10 1 5 80 4 1 2 3 7 0\n"
      "cpu1 20 0 10 60 0 0 0 0\n"
      "cpufreq 1 2 3 4 5\n"
      "cpu2 1 x 1 1 1\n"
      "cpu3 5 0 5 90\n"
      "intr 12345 0 0\n"
      "ctxt 99\n";
  std::vector<ProcessorTimes> got = ParseProcessorTimes(stat);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].cpu, 0);
  EXPECT_EQ(got[0].idle, 84u);
  EXPECT_EQ(got[0].total, 106u);
  EXPECT_EQ(got[1].cpu, 1);
  EXPECT_EQ(got[1].idle, 60u);
  EXPECT_EQ(got[1].total, 90u);
  EXPECT_EQ(got[2].cpu, 3);  // an old kernel's four fields
  EXPECT_EQ(got[2].idle, 90u);
  EXPECT_EQ(got[2].total, 100u);
  EXPECT_TRUE(ParseProcessorTimes("cpu 1 2 3 4 5\n").empty());
}

// The free processors between two readings are the idle shares of the
// allowed ones, summed.
TEST(ProcessorTimesTest, FreeProcessorsAreTheIdleSharesOfTheAllowedOnes) {
  // cpu0 all idle, cpu1 all busy, cpu2 a quarter idle, cpu3 half idle.
  const std::vector<ProcessorTimes> before = {{0, 100, 200}, {1, 100, 200}, {2, 100, 200}, {3, 100, 200}};
  const std::vector<ProcessorTimes> after = {{0, 200, 300}, {1, 100, 300}, {2, 125, 300}, {3, 150, 300}};
  struct Case {
    const char* name;
    std::vector<int> allowed;
    double want;
  };
  const Case cases[] = {
      {"every processor", {}, 1.75},
      {"a set of two", {0, 2}, 1.25},
      {"the busy one alone", {1}, 0},
      {"numbers the readings do not hold", {7, 1000}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(FreeProcessors(before, after, c.allowed), c.want) << c.name;
  }
  // A processor that came online between the readings is left out; one whose
  // counters stood still or went back is free rather than busy.
  const std::vector<ProcessorTimes> later = {{0, 100, 200}, {1, 50, 100}, {2, 125, 300}, {4, 10, 10}};
  EXPECT_DOUBLE_EQ(FreeProcessors(before, later, {}), 2.25);
}

// This process's processors over a short window: a number between none and
// all of them.
TEST(ProcessorTimesTest, MeasuresThisMachine) {
  auto free = MeasureFreeProcessors(std::chrono::milliseconds(20));
  ASSERT_TRUE(free);
  EXPECT_GE(*free, 0);
  EXPECT_LE(*free, static_cast<double>(UsableProcessorCount()) + 1e-9);
  EXPECT_EQ(static_cast<int>(AllowedProcessors().size()), UsableProcessorCount());
}

}  // namespace
}  // namespace brindell::platform

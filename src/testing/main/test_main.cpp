// gtest's main, after holding the process to the processors CTest gave the
// test, when it gave it any: the engine tier declares one "cpus" slot per
// test (scripts/test writes one slot per processor it may use), so each test
// and everything it starts — the program, its engines, a browser — share one
// processor of their own, and an engine sizes its thread pool to it. Engine
// threads wait for each other at every step by spinning; on processors that
// other tests also use, they lose their turns and a tiny model's answer takes
// minutes instead of a second.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The processor ids of CTest's "cpus" allocations: for each group i of
// CTEST_RESOURCE_GROUP_COUNT whose CTEST_RESOURCE_GROUP_<i> lists "cpus",
// CTEST_RESOURCE_GROUP_<i>_CPUS holds "id:<n>,slots:<k>" entries joined by ';'.
bool GivenProcessors(cpu_set_t* set) {
  CPU_ZERO(set);
  const char* count_text = std::getenv("CTEST_RESOURCE_GROUP_COUNT");
  if (count_text == nullptr) return false;
  const long count = std::strtol(count_text, nullptr, 10);
  bool any = false;
  for (long i = 0; i < count && i < 64; ++i) {
    const std::string group = "CTEST_RESOURCE_GROUP_" + std::to_string(i);
    const char* types = std::getenv(group.c_str());
    if (types == nullptr || std::string_view(types).find("cpus") == std::string_view::npos) continue;
    const char* given = std::getenv((group + "_CPUS").c_str());
    if (given == nullptr) continue;
    std::string_view rest(given);
    while (!rest.empty()) {
      const std::size_t end = rest.find(';');
      std::string_view entry = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (entry.substr(0, 3) != "id:") continue;
      const long id = std::strtol(std::string(entry.substr(3)).c_str(), nullptr, 10);
      if (id < 0 || id >= CPU_SETSIZE) continue;
      CPU_SET(static_cast<int>(id), set);
      any = true;
    }
  }
  return any;
}

}  // namespace

int main(int argc, char** argv) {
  cpu_set_t given;
  if (GivenProcessors(&given) && sched_setaffinity(0, sizeof(given), &given) != 0) {
    std::perror("test main: sched_setaffinity");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

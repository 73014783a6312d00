#include "platform/process/process_memory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace brindell::platform {
namespace {

// A table of pointers: relocated at load, then made read-only. Handing its
// pages back to the file's contents would leave it pointing nowhere.
const char* const kWords[] = {"alpha", "beta", "gamma"};
int g_counter = 0;  // written at run time

[[gnu::noinline]] int Sum(int n) {
  int s = 0;
  for (int i = 1; i <= n; ++i) s += i;
  return s;
}

// The resident KiB of this test program's code mapping.
long ExecutableCodeRssKiB() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = '\0';
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in_code = false;
  long rss = 0;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode >> path;
    if (range.find('-') != std::string::npos && dev.find(':') != std::string::npos) {
      in_code = perms == "r-xp" && path == exe;
    } else if (in_code && range == "Rss:") {
      rss += std::stol(perms);
    }
  }
  return rss;
}

TEST(ReleaseProgramStartupPages, DropsResidentCodeAndKeepsWhatTheProgramHolds) {
  volatile int index = 1;
  g_counter = 41;
  const long before = ExecutableCodeRssKiB();
  ASSERT_GT(before, 0);

  const std::size_t released = ReleaseProgramStartupPages();
  const long after = ExecutableCodeRssKiB();

  EXPECT_GT(released, 0u);
  EXPECT_LT(after, before);
  // Code, constants, relocated tables and written data read back as before.
  EXPECT_EQ(Sum(100), 5050);
  EXPECT_STREQ(kWords[index], "beta");
  EXPECT_EQ(std::strlen(kWords[2]), 5u);
  EXPECT_EQ(++g_counter, 42);
  // A second release is as harmless as the first.
  EXPECT_GT(ReleaseProgramStartupPages(), 0u);
  EXPECT_STREQ(kWords[0], "alpha");
}

}  // namespace
}  // namespace brindell::platform

// A stand-in companion application for tests: a real executable (so that
// process lookups by image path see it under whatever name it was copied
// to) that says it is up on both output streams and then waits to be
// killed. It ends by itself after two minutes, so a failed test leaves no
// process behind for long.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

int main() {
  std::printf("fake app up pid=%d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  std::fprintf(stderr, "warming\n");
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}

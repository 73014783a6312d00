// layering_check <source root>: prints every layering problem under the root
// and exits with status 1 when there is one (see layering.h for the rules).
#include "layering.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <source root>\n", argv[0]);
    return 2;
  }
  auto problems = brindell::layering::CheckLayering(argv[1]);
  for (const auto& p : problems) std::printf("%s\n", p.c_str());
  if (!problems.empty()) {
    std::printf("layering: %zu problem(s)\n", problems.size());
    return 1;
  }
  std::printf("layering: ok\n");
  return 0;
}

// The test process's open descriptors, counted from /proc, for tests that
// check a run of requests leaves nothing open behind it.
#pragma once

#include <cstddef>

namespace brindell::testkit {

struct OpenDescriptors {
  std::size_t all = 0;
  std::size_t unix_sockets = 0;  // Unix-domain sockets among them
};

// The descriptors this process has open now.
OpenDescriptors CountOpenDescriptors();

}  // namespace brindell::testkit

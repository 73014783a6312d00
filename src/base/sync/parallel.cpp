/*
 * The caller and its helper threads run one loop, each claiming the next index from a shared
 * counter until it reaches n.
 */
#include "base/sync/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace brindell::base {

void ParallelFor(std::size_t n, std::size_t workers, const std::function<void(std::size_t)>& fn) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      fn(i);
    }
  };
  // Declared after next and work, so the jthreads join before what they reference is destroyed.
  std::vector<std::jthread> helpers;
  // The caller fills one place: n = 100 with 3 workers gives 2 helpers, and n = 0 gives 0 without
  // wrapping below zero.
  const std::size_t extra = std::min(n, std::max<std::size_t>(workers, 1)) - (n > 0 ? 1 : 0);
  helpers.reserve(extra);
  for (std::size_t t = 0; t < extra; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
}

}  // namespace brindell::base

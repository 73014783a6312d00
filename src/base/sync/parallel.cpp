#include "base/sync/parallel.h"

#include <sched.h>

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
  std::vector<std::jthread> helpers;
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

std::size_t ParallelWorkers(std::size_t cap) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t cpus = 0;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cpus, 1, std::max<std::size_t>(cap, 1));
}

}  // namespace brindell::base

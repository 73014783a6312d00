#include "gorsel/records/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace brindell::gorsel {

void RunBounded(std::size_t n, int limit, const std::function<void(std::size_t)>& task) {
  if (n == 0) return;
  const std::size_t workers = std::min(n, static_cast<std::size_t>(std::max(limit, 1)));
  if (workers == 1) {
    for (std::size_t i = 0; i < n; ++i) task(i);
    return;
  }
  // Each worker takes the next index until none is left, so no more than
  // `workers` tasks ever run at once. A task that throws ends the handing
  // out, and its exception reaches the caller once every worker has
  // finished, as it would have from the one-at-a-time loop.
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr failure;
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        for (std::size_t i = next++; i < n; i = next++) {
          try {
            task(i);
          } catch (...) {
            std::lock_guard lock(mu);
            if (!failure) failure = std::current_exception();
            next = n;
            return;
          }
        }
      });
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brindell::gorsel

// Bounded parallelism for research steps: the tasks of one step run on
// threads the call owns and joins before it returns.
#pragma once

#include <cstddef>
#include <functional>

namespace brindell::gorsel {

// Runs task(i) for every i below n, at most limit at a time (1 when limit is
// below 1), and returns when all have finished. Tasks store their outcomes
// at their own positions. A task that throws stops the handing out of
// further tasks; the first exception is rethrown here once the running
// ones have finished.
void RunBounded(std::size_t n, int limit, const std::function<void(std::size_t)>& task);

}  // namespace brindell::gorsel

// ParallelFor: runs fn(0) … fn(n - 1) on up to `workers` threads, the
// calling thread among them, and returns when every call has returned. For
// independent pieces of one job that would otherwise run one after another
// (decoding many small documents, building objects that each read their own
// files); the calls run in no particular order, so each writes only its own
// slot of the result. fn must not throw. Where a thread cannot be started,
// the threads already running (or the caller alone) do the rest.
#pragma once

#include <cstddef>
#include <functional>

namespace brindell::base {

void ParallelFor(std::size_t n, std::size_t workers, const std::function<void(std::size_t)>& fn);

}  // namespace brindell::base

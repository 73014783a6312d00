// What a llama-server that ended before it was ready died of, read from the
// runtime's recent log: a refused KV-cache type, exhausted (video) memory,
// or a plain early exit. The standard start and the trial launches of the
// GPU-layer probe report the start error this gives.
#pragma once

#include "runtime/server/start_error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace brindell::runtime::llama_cpp {

// How much of the recent log a start error carries under recent_log_tail.
inline constexpr std::size_t kRecentLogTailBytes = 8000;

// True iff the lower-cased log holds one of the allocation-failure markers
// of the CPU, CUDA, HIP and Vulkan back ends, or ggml's buffer assertion
// together with "allocate", "device memory" or "vulkan". Empty is false.
bool recentLogIndicatesOOM(std::string_view log);

// The start error for a child that ended before it was ready: the
// unsupported cache type the log names ("INVALID_OPTIONS"), else
// "INSUFFICIENT_VRAM" when the log reports exhausted memory, else
// "PROCESS_EXITED" with message. Each carries the log's last 8000 bytes.
StartModelError llamaCppStartFailureFromRecentLog(std::string_view recent_log, std::string_view message);

// The last 8000 bytes of log (fewer when that would split a character), or all of it.
std::string RecentLogTail(std::string_view log);

}  // namespace brindell::runtime::llama_cpp

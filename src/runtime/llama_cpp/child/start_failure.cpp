/*
 * Turns the output of a llama-server that ended early into a start error by trying the most
 * specific cause first. Both searches read the whole log; only the excerpt put into the error is
 * shortened. That excerpt is cut once and attached to whichever error results.
 */
#include "runtime/llama_cpp/child/start_failure.h"

#include "base/text/text.h"
#include "runtime/llama_cpp/command_line/cache_types.h"

#include <array>

namespace brindell::runtime::llama_cpp {

namespace {

// Entries must be lower case, since they are compared with a lower-cased log. The size must match
// the number of entries: a larger one would leave empty views at the end, and an empty text is
// found in any log.
constexpr std::array<std::string_view, 24> kOOMMarkers = {
    "out of memory",
    "cuda error: out of memory",
    "failed to allocate",
    "ggml_backend_alloc_buffer",
    "ggml_backend_alloc",
    "ggml_gallocr_reserve_n_impl",
    "insufficient memory",
    "not enough memory",
    "device memory allocation",
    "vulkan: failed to allocate",
    "vk::device::allocatememory",
    "vk_out_of_device_memory",
    "vk_error_out_of_device_memory",
    "vk_error_out_of_host_memory",
    "erroroutofdevicememory",
    "erroroutofhostmemory",
    "error_out_of_device_memory",
    "error_out_of_host_memory",
    "out of device memory",
    "out of host memory",
    "hip error: out of memory",
    "buffer allocation failed",
    "alloc_tensor: failed",
    "unable to allocate vulkan",
};

}  // namespace

bool recentLogIndicatesOOM(std::string_view log) {
  if (log.empty()) return false;
  std::string lower = base::ToLowerASCII(log);
  for (std::string_view marker : kOOMMarkers) {
    if (base::Contains(lower, marker)) return true;
  }
  // The assertion alone does not prove a lack of memory, so one of three further words is
  // required. It may stand anywhere in the log, not only on the same line.
  return base::Contains(lower, "ggml_assert(buffer) failed") &&
         (base::Contains(lower, "allocate") || base::Contains(lower, "device memory") || base::Contains(lower, "vulkan"));
}

std::string RecentLogTail(std::string_view log) {
  if (log.size() <= kRecentLogTailBytes) return std::string(log);
  // The check above keeps this subtraction from wrapping. For a 20000-byte log start is 12000; if
  // bytes 12000 and 12001 continue a character, it moves to 12002 and the tail has 7998 bytes.
  std::size_t start = log.size() - kRecentLogTailBytes;
  // The tail goes into JSON details, which refuse a character cut in half:
  // start at the next character instead.
  while (start < log.size() && (static_cast<unsigned char>(log[start]) & 0xC0) == 0x80) ++start;
  return std::string(log.substr(start));
}

StartModelError llamaCppStartFailureFromRecentLog(std::string_view recent_log, std::string_view message) {
  std::string tail = RecentLogTail(recent_log);
  // This must come before the memory check, so that a log showing both causes is reported as a
  // refused cache type.
  if (auto cache = unsupportedCacheTypeErrorFromLog(recent_log)) {
    cache->WithDetail(std::string(kDetailRecentLogTail), tail);
    return *cache;
  }
  if (recentLogIndicatesOOM(recent_log)) {
    StartModelError err(std::string(kStartInsufficientVRAM), "内存/显存不足: llama-server 在就绪前退出");
    err.WithDetail(std::string(kDetailRecentLogTail), tail);
    return err;
  }
  // Only this last case uses the caller's message; an empty log ends here as well.
  StartModelError err{std::string(kStartProcessExited), std::string(message)};
  err.WithDetail(std::string(kDetailRecentLogTail), tail);
  return err;
}

}  // namespace brindell::runtime::llama_cpp

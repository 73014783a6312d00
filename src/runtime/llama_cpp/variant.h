// Whether the SSD AI-cache build of llama.cpp ("zezadi-zevevev") can run on
// this machine: the hardware layer's AI-cache partition status, detected
// once per process and cached. Whether a model admits a variant at all is
// LlamaCppVariantAllowed (runtime/types.h).
#pragma once

#include "logger/logger.h"
#include "utils/aicache_status.h"

#include <functional>

namespace brindell::runtime::llama_cpp {

// The status Exists false, DiskID and PartitionID -1.
utils::AICacheInfo EmptyAICacheInfo();

// The hardware layer's quick AI-cache partition detection (may take seconds).
utils::AICacheInfo detectPhisonAICacheQuickStatus();

using AICacheDetectFunc = std::function<utils::AICacheInfo()>;
// Replaces the detection behind the cache (tests; an empty function means no
// detection, so the status is the empty one) and empties the cache.
// Returns the previous detection.
AICacheDetectFunc SetPhisonAICacheDetectHook(AICacheDetectFunc detect);

// The cached status; the first call detects. Two first callers may both
// detect; the later result stays.
utils::AICacheInfo phisonAICacheStatus();

// Whether the AI-cache variant can run: false at once, with a warning, when
// the runtime is not enabled on this machine; otherwise the cached status's
// Exists, after logging it and storing it in *last_status (when given; it is
// replaced under the cache's lock). log may be null.
bool isPhisonVariantEnabled(bool runtime_enabled, const logger::Logger* log, utils::AICacheInfo* last_status);

}  // namespace brindell::runtime::llama_cpp

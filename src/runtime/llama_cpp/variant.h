// Whether the SSD AI-cache build of llama.cpp ("zezadi-zevevev") can run on
// this machine: the hardware layer's AI-cache partition status, detected
// once and cached. The runtime reads it through RuntimeDeps; without one
// there, the machine's status, detected once per process. Whether a model
// admits a variant at all is LlamaCppVariantAllowed (runtime/contract/types.h).
#pragma once

#include "logger/logger.h"
#include "runtime/contract/deps.h"
#include "utils/aicache_status.h"

#include <functional>
#include <mutex>
#include <optional>

namespace brindell::runtime::llama_cpp {

// The status Exists false, DiskID and PartitionID -1.
utils::AICacheInfo EmptyAICacheInfo();

// The hardware layer's quick AI-cache partition detection (may take seconds).
utils::AICacheInfo detectPhisonAICacheQuickStatus();

using AICacheDetectFunc = std::function<utils::AICacheInfo()>;

// A status detected on first use and kept: the answer to every later ask.
class PhisonAICacheStatusCache {
 public:
  // An empty detect means no detection: the status is the empty one.
  explicit PhisonAICacheStatusCache(AICacheDetectFunc detect) : detect_(std::move(detect)) {}

  // The cached status; the first call detects, without holding the lock.
  // Two first callers may both detect; the later result stays.
  utils::AICacheInfo phisonAICacheStatus();

 private:
  const AICacheDetectFunc detect_;
  std::mutex mu_;  // guards status_
  std::optional<utils::AICacheInfo> status_;
};

// The machine's status: one cache over detectPhisonAICacheQuickStatus for
// the whole process (the partition does not come and go while it runs).
utils::AICacheInfo MachinePhisonAICacheStatus();

// Whether the AI-cache variant can run: false at once, with a warning, when
// the runtime is not enabled on this machine; otherwise status's Exists
// (status empty: MachinePhisonAICacheStatus), after logging it and storing it
// in *last_status when given, under *last_status_mu when given. log may be null.
bool isPhisonVariantEnabled(bool runtime_enabled, const AICacheStatusFunc& status, const logger::Logger* log,
                            utils::AICacheInfo* last_status, std::mutex* last_status_mu = nullptr);

}  // namespace brindell::runtime::llama_cpp

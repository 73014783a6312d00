#include "runtime/llama_cpp/variant.h"

#include "aicache/machine.h"

#include <mutex>
#include <optional>

namespace brindell::runtime::llama_cpp {

namespace {

struct StatusCache {
  std::mutex mu;  // guards every field and the callers' last statuses
  AICacheDetectFunc detect = detectPhisonAICacheQuickStatus;
  std::optional<utils::AICacheInfo> status;
};

StatusCache& Cache() {
  static StatusCache cache;
  return cache;
}

}  // namespace

utils::AICacheInfo EmptyAICacheInfo() {
  utils::AICacheInfo info;
  info.Exists = false;
  info.DiskID = -1;
  info.PartitionID = -1;
  return info;
}

utils::AICacheInfo detectPhisonAICacheQuickStatus() { return aicache::DetectQuickStatus(*aicache::DefaultMachine()); }

AICacheDetectFunc SetPhisonAICacheDetectHook(AICacheDetectFunc detect) {
  StatusCache& c = Cache();
  std::lock_guard lock(c.mu);
  c.status.reset();
  return std::exchange(c.detect, std::move(detect));
}

utils::AICacheInfo phisonAICacheStatus() {
  StatusCache& c = Cache();
  AICacheDetectFunc detect;
  {
    std::lock_guard lock(c.mu);
    if (!c.detect) return EmptyAICacheInfo();
    if (c.status) return *c.status;
    detect = c.detect;
  }
  // Detection can take seconds; other callers must not wait on the lock for it.
  utils::AICacheInfo info = detect();
  std::lock_guard lock(c.mu);
  c.status = info;
  return info;
}

bool isPhisonVariantEnabled(bool runtime_enabled, const logger::Logger* log, utils::AICacheInfo* last_status) {
  if (!runtime_enabled) {
    if (log != nullptr) log->Warn("[aiCache] isPhisonVariantEnabled: BaseRuntime.IsEnabled() is false");
    return false;
  }
  utils::AICacheInfo info = phisonAICacheStatus();
  if (log != nullptr) {
    log->Info("[aiCache] detect result", {{"exists", info.Exists},
                                          {"disk_id", info.DiskID},
                                          {"partition_id", info.PartitionID},
                                          {"fw_version", info.FWVersion},
                                          {"path", info.Path}});
  }
  if (last_status != nullptr) {
    std::lock_guard lock(Cache().mu);
    *last_status = info;
  }
  if (log != nullptr) log->Info("[aiCache] isPhisonVariantEnabled returning", {{"result", info.Exists}});
  return info.Exists;
}

}  // namespace brindell::runtime::llama_cpp

/*
 * Decides whether the AI-cache variant can run, from a partition status that is detected on
 * demand. The decision takes its status from the caller's function or, without one, from a
 * process-wide cache, which in turn runs the detection at most until a first result is stored.
 */
#include "runtime/llama_cpp/variant.h"

#include "aicache/machine.h"

#include <mutex>

namespace brindell::runtime::llama_cpp {

utils::AICacheInfo EmptyAICacheInfo() {
  utils::AICacheInfo info;
  info.Exists = false;
  info.DiskID = -1;
  info.PartitionID = -1;
  return info;
}

utils::AICacheInfo detectPhisonAICacheQuickStatus() { return aicache::DetectQuickStatus(*aicache::DefaultMachine()); }

utils::AICacheInfo PhisonAICacheStatusCache::phisonAICacheStatus() {
  // An empty function would throw when called, so it is answered here, and nothing is cached.
  if (!detect_) return EmptyAICacheInfo();
  {
    std::lock_guard lock(mu_);
    if (status_) return *status_;
  }
  // Detection can take seconds; other callers must not wait on the lock for it.
  utils::AICacheInfo info = detect_();
  std::lock_guard lock(mu_);
  status_ = info;
  return info;
}

utils::AICacheInfo MachinePhisonAICacheStatus() {
  // The cache is never deleted, so it stays usable even while other static objects are destroyed
  // at exit.
  static PhisonAICacheStatusCache* cache = new PhisonAICacheStatusCache(detectPhisonAICacheQuickStatus);
  return cache->phisonAICacheStatus();
}

bool isPhisonVariantEnabled(bool runtime_enabled, const AICacheStatusFunc& status, const logger::Logger* log,
                            utils::AICacheInfo* last_status, std::mutex* last_status_mu) {
  if (!runtime_enabled) {
    if (log != nullptr) log->Warn("[aiCache] isPhisonVariantEnabled: BaseRuntime.IsEnabled() is false");
    return false;
  }
  utils::AICacheInfo info = status ? status() : MachinePhisonAICacheStatus();
  if (log != nullptr) {
    log->Info("[aiCache] detect result", {{"exists", info.Exists},
                                          {"disk_id", info.DiskID},
                                          {"partition_id", info.PartitionID},
                                          {"fw_version", info.FWVersion},
                                          {"path", info.Path}});
  }
  if (last_status != nullptr) {
    // Declared outside the if so that a lock taken there is still held during the assignment;
    // without a mutex it stays empty and does nothing.
    std::unique_lock<std::mutex> lock;
    if (last_status_mu != nullptr) lock = std::unique_lock(*last_status_mu);
    *last_status = info;
  }
  if (log != nullptr) log->Info("[aiCache] isPhisonVariantEnabled returning", {{"result", info.Exists}});
  return info.Exists;
}

}  // namespace brindell::runtime::llama_cpp

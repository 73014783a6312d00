// ManagerContext: the state that the inference manager's parts share — the
// configuration and logger, the start-up options and machine probes, the
// runtime table, the manifests, the event bus, the downloader, the hardware
// description and fit-score cache, the model catalogue, the background tasks
// and the health watch. The manager owns one and hands it to each part at
// construction; only the manager's own files include this header, which also
// brings them every part's declarations.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync/context.h"
#include "base/sync/task_group.h"
#include "base/text/time.h"
#include "config/config.h"
#include "manager/agui_sync.h"
#include "manager/catalog.h"
#include "manager/contract/lifecycle.h"
#include "manager/contract/options.h"
#include "manager/contract/shared_config.h"
#include "manager/image_weights.h"
#include "manager/launch.h"
#include "manager/local_model.h"
#include "manager/localmodel/gguf.h"
#include "manager/lookup.h"
#include "manager/manager.h"
#include "manager/modelrecord/modelrecord.h"
#include "manager/runtime_ops.h"
#include "manager/startup_state.h"
#include "manager/storage.h"
#include "manifest/loader.h"
#include "runtime/contract/deps.h"
#include "runtime/contract/runtime.h"
#include "runtime/options/options.h"
#include "score/specs.h"

namespace brindell::downloader {
class DownloadSourceSelector;
}  // namespace brindell::downloader
namespace brindell::score {
class TPSCache;
}  // namespace brindell::score

namespace brindell::manager {

struct ManagerContext {
  ManagerContext(std::shared_ptr<SharedConfig> config, std::shared_ptr<logger::Logger> log, ManagerOptions options);

  // The current shared configuration; null without one.
  std::shared_ptr<const config::Config> GetConfig() const;
  // The bus; null before SetEventManager.
  std::shared_ptr<event::EventManager> EventBus() const;
  std::string DetectVendor() const { return detect_vendor_(); }
  // "runtime not found" when absent.
  base::Result<std::shared_ptr<runtime::Runtime>> GetRuntime(const runtime::Name& name) const;
  // (name, runtime) pairs sorted by name, copied under the table's lock.
  std::vector<std::pair<runtime::Name, std::shared_ptr<runtime::Runtime>>> RuntimePairs() const;
  std::vector<runtime::Name> SortedRuntimeNames() const;
  bool IsStorageMigrating() const { return storage_migrating_.load(); }
  // The engine's own answer: its running instance of the model, if any.
  std::optional<runtime::ModelRuntimeInfo> RunningModelInfoFromRuntime(const base::Context& ctx,
                                                                       const std::string& engine,
                                                                       const std::string& name) const;
  // Drops the lookup's manifest index; the catalogue calls it after a
  // runtime's listing, which may write or remove manifests.
  void InvalidateModelManifests() const {
    if (invalidate_manifests_) invalidate_manifests_();
  }

  std::shared_ptr<SharedConfig> config_;
  std::shared_ptr<logger::Logger> log_;
  ManagerOptions options_;
  runtime::DetectVendorFunc detect_vendor_;
  runtime::DetectNPUFunc detect_npu_;

  mutable std::shared_mutex runtimes_mu_;  // guards runtimes_
  std::map<runtime::Name, std::shared_ptr<runtime::Runtime>, std::less<>> runtimes_;

  manifest::Loader manifest_loader_;

  mutable std::mutex bus_mu_;  // guards bus_
  std::shared_ptr<event::EventManager> bus_;

  std::shared_ptr<downloader::HTTPDownloader> downloader_;
  std::shared_ptr<downloader::DownloadSourceSelector> source_selector_;
  std::shared_ptr<const score::SystemSpecs> system_specs_;
  std::shared_ptr<score::TPSCache> tps_cache_;

  std::mutex health_error_mu_;  // guards health_error_seen_
  std::map<std::string, std::string> health_error_seen_;

  std::atomic<std::shared_ptr<const std::string>> mineru_default_parse_mode_;

  std::atomic<bool> storage_migrating_{false};
  // Set once by the manager before any runtime is registered.
  std::function<void()> invalidate_manifests_;

  RuntimeModelCatalog catalog_;

  std::mutex lifecycle_mu_;  // guards started_, health_cancel_ and health_thread_
  bool started_ = false;
  std::optional<base::CancelFunc> health_cancel_;
  std::jthread health_thread_;

  base::TaskGroup tasks_;  // last member: joined before the rest goes
};

}  // namespace brindell::manager

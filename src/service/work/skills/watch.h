// The skill folder watcher: watches every folder below the skill roots and,
// once relevant changes have settled for the debounce time, refreshes the
// repository, runs the owner's hook and re-aligns the watched folders.
// Package caches, virtual environments, build output and version control
// folders are never walked, watched or counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error/error.h"
#include "base/sync/clock.h"
#include "base/text/fields.h"
#include "base/text/time.h"
#include "platform/fs/fswatch.h"
#include "service/work/skills/file_repository.h"

namespace brindell::service::work::skills {

struct WatchConfig {
  bool Enabled = false;
  std::chrono::milliseconds Debounce{0};
  bool WatchBundled = false;
  std::string BundledRoot;  // dropped from the roots unless WatchBundled
  std::function<base::Status()> OnRefresh;
  // The time the debounce is measured on; null: the steady clock.
  std::shared_ptr<const base::Clock> Clock;
};

struct WatchStatus {
  bool Enabled = false;
  bool WatchBundled = false;
  std::int64_t DebounceMS = 0;
  std::vector<std::string> Roots;
  std::int64_t Generation = 0;
  std::optional<base::Time> LastRefreshAt;
  std::string LastRefreshReason;
  std::string LastChangedPath;
  std::string LastError;
};

template <class V>
void Fields(V& v, WatchStatus& s) {
  v("enabled", s.Enabled);
  v("watch_bundled", s.WatchBundled);
  v("debounce_ms", s.DebounceMS, base::kOmitEmpty);
  v("roots", s.Roots, base::kOmitEmpty);
  v("generation", s.Generation, base::kOmitEmpty);
  v("last_refresh_at", s.LastRefreshAt, base::kOmitEmpty);
  v("last_refresh_reason", s.LastRefreshReason, base::kOmitEmpty);
  v("last_changed_path", s.LastChangedPath, base::kOmitEmpty);
  v("last_error", s.LastError, base::kOmitEmpty);
}

// Trimmed, a "file" URL (host empty or "localhost") read as its path, made
// absolute, links resolved, cleaned; "" for a blank value or another URL.
std::string NormalizeWatchPath(std::string_view value);

class WatchService {
 public:
  // Null without a repository; otherwise a service, watching when enabled
  // and the notification watcher could be made.
  static std::shared_ptr<WatchService> New(std::shared_ptr<FileRepository> repo, const std::vector<std::string>& roots,
                                           WatchConfig cfg);
  ~WatchService();

  // Stops the loop (waiting for a refresh it runs) and the notification watcher.
  base::Status Close();
  base::Status Refresh();
  WatchStatus Status() const;
  // The change a refresh waits to settle for: the last relevant path seen
  // since the last refresh; empty when none is pending.
  std::string PendingChange() const;

 private:
  WatchService(std::shared_ptr<FileRepository> repo, WatchConfig cfg) : repo_(std::move(repo)), cfg_(std::move(cfg)) {}
  void Loop(const std::stop_token& stop);
  base::Status RunRefresh(const std::string& reason, const std::string& path);
  base::Status Align();
  std::vector<std::string> WantedFolders() const;
  std::optional<std::string> Relevant(const platform::FileWatchItem& ev) const;
  void SetError(const std::string& text);

  std::shared_ptr<FileRepository> repo_;
  const WatchConfig cfg_;
  mutable std::shared_mutex state_mu_;  // guards the status fields
  mutable std::shared_mutex watch_mu_;  // guards watcher_ and watched_
  std::unique_ptr<platform::FileWatcher> watcher_;
  std::vector<std::string> roots_;
  std::set<std::string> watched_;
  std::mutex refresh_mu_;
  std::int64_t generation_ = 0;
  std::optional<base::Time> last_refresh_at_;
  std::string last_refresh_reason_;
  std::string last_changed_path_;
  std::string last_error_;
  std::string pending_change_;
  std::jthread loop_;
};

}  // namespace brindell::service::work::skills

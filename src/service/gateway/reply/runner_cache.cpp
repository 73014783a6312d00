/*
 * Keeps one runner per key behind a single mutex, so replies with equal keys share it and only a
 * miss pays for a build. The mutex is held while a build or close callback runs, so such a
 * callback must not call back into the cache.
 */
#include "service/gateway/reply/runner_cache.h"

#include <utility>

namespace brindell::service::gateway {

base::Result<std::shared_ptr<agent::runner::Runner>> wechatRunnerCache::GetOrCreate(const std::string& key,
                                                                                   const std::string& localBaseURL,
                                                                                   const std::string& endpointBaseURL,
                                                                                   const Build& build) {
  std::lock_guard lock(mu_);
  if (localBaseURL != localBaseURL_) {
    // Entries on the old local address go, while those on a model's own endpoint stay. On the
    // first call the old address is empty and nothing is dropped.
    const std::string old = std::exchange(localBaseURL_, localBaseURL);
    // Not closed: a reply still streaming from one of them ends on its own,
    // and the runner goes with its last run.
    if (!old.empty()) std::erase_if(runners_, [&](const auto& e) { return e.second.baseURL == old; });
  }
  // An entry from Put has no runner, so it counts as a miss and is replaced below.
  if (auto it = runners_.find(key); it != runners_.end() && it->second.runner) return it->second.runner;
  auto built = build();
  // A failed build leaves the map without a new entry, so the next call for the key builds again.
  if (!built) return tl::unexpected(built.error());
  std::shared_ptr<agent::runner::Runner> runner = *built;
  runners_[key] = entry{[runner] { (void)runner->Close(); }, runner, endpointBaseURL};
  return runner;
}

void wechatRunnerCache::CloseAll() {
  std::lock_guard lock(mu_);
  for (auto it = runners_.begin(); it != runners_.end();) {
    if (it->second.close) it->second.close();
    it = runners_.erase(it);
  }
}

void wechatRunnerCache::Put(const std::string& key, std::function<void()> close) {
  std::lock_guard lock(mu_);
  runners_[key] = entry{std::move(close), nullptr, ""};
}

std::size_t wechatRunnerCache::Size() const {
  std::lock_guard lock(mu_);
  return runners_.size();
}

}  // namespace brindell::service::gateway

/*
 * Publishes configurations as immutable shared snapshots: writers build the next record outside
 * mu_ and swap one pointer under it, so readers wait only for a pointer copy.
 */
#include "manager/contract/shared_config.h"

namespace brindell::manager {

SharedConfig::SharedConfig(config::Config initial)
    : current_(std::make_shared<const config::Config>(std::move(initial))) {}

std::shared_ptr<const config::Config> SharedConfig::Get() const {
  std::lock_guard lock(mu_);
  return current_;
}

void SharedConfig::Replace(config::Config next) {
  auto p = std::make_shared<const config::Config>(std::move(next));
  std::lock_guard writers(writers_mu_);
  std::lock_guard lock(mu_);
  current_ = std::move(p);
}

void SharedConfig::Update(const std::function<void(config::Config&)>& change) {
  // Held across read, change and publish, so a concurrent Replace is not overwritten by an older
  // copy. The mutex is not recursive: change must not call Update or Replace on this object.
  std::lock_guard writers(writers_mu_);
  config::Config copy = *Get();
  change(copy);
  auto p = std::make_shared<const config::Config>(std::move(copy));
  std::lock_guard lock(mu_);
  current_ = std::move(p);
}

std::shared_ptr<SharedConfig> NewSharedConfig(config::Config initial) {
  return std::make_shared<SharedConfig>(std::move(initial));
}

}  // namespace brindell::manager

// SharedConfig: the one configuration record the subsystems share, replaced
// whole when the user saves new settings. Readers take a snapshot, which never
// changes under them, so no reader can see a half-replaced configuration.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "config/config.h"

namespace brindell::manager {

class SharedConfig {
 public:
  explicit SharedConfig(config::Config initial);

  // The current configuration; later replacements do not change it.
  std::shared_ptr<const config::Config> Get() const;
  // Makes next the current configuration for every holder.
  void Replace(config::Config next);
  // Applies change to a copy of the current configuration and publishes the
  // copy; concurrent updates do not lose each other's changes.
  void Update(const std::function<void(config::Config&)>& change);

 private:
  mutable std::mutex mu_;    // guards current_
  std::mutex writers_mu_;    // serialises Replace and Update
  std::shared_ptr<const config::Config> current_;
};

std::shared_ptr<SharedConfig> NewSharedConfig(config::Config initial);

}  // namespace brindell::manager

// The shared state of the manager's parts and the reads of it that every
// part makes: the configuration, the bus and the runtime table.
#include "manager/context.h"

#include <filesystem>

#include "base/error/invalid_request.h"

namespace brindell::manager {

namespace {

// Takes options by reference because a supplied loader is moved out of it; afterwards
// options.manifest_loader is still set but holds a moved-from value.
manifest::Loader MakeLoader(const std::shared_ptr<SharedConfig>& config, ManagerOptions& options) {
  if (options.manifest_loader) return std::move(*options.manifest_loader);
  if (config) {
    return manifest::NewManifestLoader({(std::filesystem::path(config->Get()->General.DataDir) / "manifest").string()});
  }
  return manifest::NewManifestLoader({});
}

}  // namespace

// Members are initialised in the order the class declares them, so config_ and options_ are ready
// when MakeLoader reads them. It must be given the members, since the parameters have already been
// moved from.
ManagerContext::ManagerContext(std::shared_ptr<SharedConfig> config, std::shared_ptr<logger::Logger> log,
                               ManagerOptions options)
    : config_(std::move(config)),
      log_(std::move(log)),
      options_(std::move(options)),
      manifest_loader_(MakeLoader(config_, options_)),
      catalog_(*this) {}

std::shared_ptr<const config::Config> ManagerContext::GetConfig() const { return config_ ? config_->Get() : nullptr; }

std::shared_ptr<event::EventManager> ManagerContext::EventBus() const {
  std::lock_guard lock(bus_mu_);
  // The copy keeps the bus alive for the caller after the lock is released.
  return bus_;
}

base::Result<std::shared_ptr<runtime::Runtime>> ManagerContext::GetRuntime(const runtime::Name& name) const {
  std::shared_lock lock(runtimes_mu_);
  auto it = runtimes_.find(name);
  // A name stored with a null pointer counts as absent, so a successful result is never null.
  if (it == runtimes_.end() || !it->second) {
    return base::Err(base::AsClientFault(base::Error("runtime not found", "runtime_not_found"), base::kRequestNotFoundCode));
  }
  return it->second;
}

std::vector<std::pair<runtime::Name, std::shared_ptr<runtime::Runtime>>> ManagerContext::RuntimePairs() const {
  std::shared_lock lock(runtimes_mu_);
  return {runtimes_.begin(), runtimes_.end()};
}

std::vector<runtime::Name> ManagerContext::SortedRuntimeNames() const {
  std::shared_lock lock(runtimes_mu_);
  std::vector<runtime::Name> names;
  names.reserve(runtimes_.size());
  // Map order makes the names sorted; a name with a null runtime is listed too, though GetRuntime
  // rejects it.
  for (const auto& [name, rt] : runtimes_) names.push_back(name);
  return names;
}

}  // namespace brindell::manager

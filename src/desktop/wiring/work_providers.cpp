/*
 * Adapts the work service's toolchain calls to the two interfaces that boot and the environment
 * view expect, converting its status records field by field. The boot adapter forwards straight to
 * the service, while the environment one first asks whether the service is enabled. Errors from
 * the service pass through unchanged in both.
 */
#include "desktop/wiring/work_providers.h"

#include <utility>

namespace brindell::desktop {

using service::work::WorkService;
using service::work::WorkToolchainStatus;
namespace {

environment::WorkRuntimeStatus runtimeStatusOf(const WorkToolchainStatus& s) {
  return {.Kind = s.Kind, .Version = s.Version, .Installed = s.Installed, .Missing = s.Missing};
}

// Needs a non-null service, since its methods use svc_ without a check. The shared pointer keeps
// the service alive as long as the provider.
class workBootToolchains : public service::boot::WorkToolchainProvider {
 public:
  explicit workBootToolchains(std::shared_ptr<WorkService> svc) : svc_(std::move(svc)) {}

  base::Result<std::vector<service::boot::WorkToolchainStatus>> ListWorkToolchains(const base::Context& ctx) override {
    auto list = svc_->ListWorkToolchains(ctx);
    if (!list) return tl::unexpected(list.error());
    std::vector<service::boot::WorkToolchainStatus> out;
    out.reserve(list->size());
    for (const auto& s : *list) out.push_back(bootStatusOf(s));
    return out;
  }
  bool ProbeWorkToolchainNetwork(const base::Context& ctx) override { return svc_->ProbeWorkToolchainNetwork(ctx); }
  base::Result<service::boot::WorkToolchainStatus> InstallWorkToolchain(const base::Context& ctx,
                                                                        const std::string& kind,
                                                                        const std::string& version) override {
    auto s = svc_->InstallWorkToolchain(ctx, kind, version);
    if (!s) return tl::unexpected(s.error());
    return bootStatusOf(*s);
  }

 private:
  // The boot record is filled with kind, version and installed state; Missing is not carried over,
  // unlike in runtimeStatusOf.
  static service::boot::WorkToolchainStatus bootStatusOf(const WorkToolchainStatus& s) {
    return {.Kind = s.Kind, .Version = s.Version, .Installed = s.Installed};
  }
  std::shared_ptr<WorkService> svc_;
};

}  // namespace

std::shared_ptr<service::boot::WorkToolchainProvider> NewWorkBootToolchainProvider(std::shared_ptr<WorkService> svc) {
  return std::make_shared<workBootToolchains>(std::move(svc));
}

// Asked again on each list or install call rather than remembered. An absent service or
// configuration counts as disabled, and the true result is what lets the callers use svc_ without
// their own null check.
bool environmentRuntimeProvider::enabled() const {
  if (!svc_) return false;
  auto cfg = svc_->workConfig();
  return cfg && cfg->Enabled;
}

base::Result<std::vector<environment::WorkRuntimeStatus>> environmentRuntimeProvider::ListWorkToolchains(
    const base::Context& ctx) {
  std::vector<environment::WorkRuntimeStatus> out;
  // Disabled is not an error when listing: the caller gets a successful, empty list.
  if (!enabled()) return out;
  auto list = svc_->ListWorkToolchains(ctx);
  if (!list) return tl::unexpected(list.error());
  out.reserve(list->size());
  for (const auto& s : *list) out.push_back(runtimeStatusOf(s));
  return out;
}

base::Result<environment::WorkRuntimeStatus> environmentRuntimeProvider::InstallWorkToolchain(
    const base::Context& ctx, const std::string& kind, const std::string& version) {
  // Installing does fail when disabled, because an empty success would look like a finished
  // installation.
  if (!enabled()) return base::Err("work service is disabled");
  auto s = svc_->InstallWorkToolchain(ctx, kind, version);
  if (!s) return tl::unexpected(s.error());
  return runtimeStatusOf(*s);
}

}  // namespace brindell::desktop

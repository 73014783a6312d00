// The work toolchains as other services reach them: the boot sequence's
// toolchain stage through the work service itself, the environment repair
// and skill control through an adapter that sees nothing while work is off.
// Start-up, where the roles meet, builds both.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "environment/work_runtime.h"
#include "service/boot/boot_service.h"
#include "service/work/service.h"

namespace brindell::desktop {

// The boot sequence's toolchain provider: the service's own toolchain
// methods, their statuses cut to kind, version and installed.
std::shared_ptr<service::boot::WorkToolchainProvider> NewWorkBootToolchainProvider(
    std::shared_ptr<service::work::WorkService> svc);

// The environment package's view: empty, and refusing installs with "work
// service is disabled", while the service is absent or work is disabled.
class environmentRuntimeProvider : public environment::WorkRuntimeProvider {
 public:
  explicit environmentRuntimeProvider(std::shared_ptr<service::work::WorkService> svc) : svc_(std::move(svc)) {}

  base::Result<std::vector<environment::WorkRuntimeStatus>> ListWorkToolchains(const base::Context& ctx) override;
  base::Result<environment::WorkRuntimeStatus> InstallWorkToolchain(const base::Context& ctx, const std::string& kind,
                                                                    const std::string& version) override;

 private:
  bool enabled() const;
  std::shared_ptr<service::work::WorkService> svc_;
};

}  // namespace brindell::desktop

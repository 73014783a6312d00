// The runtime service as the panel calls it: a front-end service of the
// shell named "RuntimeService" with the panel's methods bound by name. The
// shell's start and stop start and stop the service and its event bridge.
#pragma once

#include <memory>

#include "service/runtime/runtime_service.h"
#include "shell/bridge/services.h"

namespace brindell::service::runtimesvc {

std::shared_ptr<shell::FrontendService> NewRuntimeFrontendService(std::shared_ptr<RuntimeService> svc);

}  // namespace brindell::service::runtimesvc

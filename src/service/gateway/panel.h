// The IM gateway as the web panel reaches it: the front-end service
// "GatewayService", whose start-up hook loads the state and whose shutdown
// hook writes it.
#pragma once

#include "service/gateway/gateway_service.h"
#include "shell/bridge/services.h"

#include <memory>

namespace brindell::service::gateway {

inline constexpr const char* kPanelServiceName = "GatewayService";

// The front-end service over svc. Each call's arguments are the method's
// parameters after the context, in order, as a JSON array.
std::shared_ptr<shell::FrontendService> NewGatewayPanelService(std::shared_ptr<GatewayService> svc);

}  // namespace brindell::service::gateway

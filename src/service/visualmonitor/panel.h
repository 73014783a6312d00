// The visual monitor as the desktop shell registers it: the front-end
// service "VisualMonitorService" with the five session methods (the
// shipped panel calls none of them), whose stop hook closes the monitor.
#pragma once

#include "service/visualmonitor/service.h"
#include "shell/bridge/services.h"

#include <memory>

namespace brindell::service::visualmonitor {

// The resource monitor already holds the name "MonitorService".
inline constexpr const char* kPanelServiceName = "VisualMonitorService";

// Records are read strictly from the call's arguments (a JSON array of the
// method's parameters after the context) and answered in their JSON form.
std::shared_ptr<shell::FrontendService> NewVisualMonitorPanelService(std::shared_ptr<MonitorService> svc);

}  // namespace brindell::service::visualmonitor

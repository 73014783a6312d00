// The panel's view of services that are plain classes: each becomes a
// front-end service of the shell under its class name, with its methods
// bound by name.
#pragma once

#include "shell/services.h"

#include <memory>

namespace brindell::manager::modelrecord {
class RecordStore;
}
namespace brindell::service::envfix {
class EnvFixService;
}
namespace brindell::service::modelbenchmark {
class Service;
}
namespace brindell::service::modelrecord {
class ModelRecordService;
}
namespace brindell::service::monitor {
class MonitorService;
}
namespace brindell::skillcontrol {
class PanelService;
}

namespace brindell::desktop {

std::shared_ptr<shell::FrontendService> EnvFixPanel(std::shared_ptr<service::envfix::EnvFixService> svc);
std::shared_ptr<shell::FrontendService> MonitorPanel(std::shared_ptr<service::monitor::MonitorService> svc);
std::shared_ptr<shell::FrontendService> BenchmarkPanel(std::shared_ptr<service::modelbenchmark::Service> svc);
// Skill control's operations under "PanelService".
std::shared_ptr<shell::FrontendService> SkillOperationsPanel(std::shared_ptr<skillcontrol::PanelService> svc);
std::shared_ptr<shell::FrontendService> ModelRecordPanel(
    std::shared_ptr<service::modelrecord::ModelRecordService> svc);

}  // namespace brindell::desktop

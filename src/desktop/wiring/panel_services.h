// The panel's view of services that are plain classes: each becomes a
// front-end service of the shell under its class name, with its methods
// bound by name.
#pragma once

#include "shell/bridge/services.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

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
namespace brindell::service::modelstats {
class Service;
}
namespace brindell::service::monitor {
class MonitorService;
}
namespace brindell::service::work {
class WorkService;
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
// The usage statistics under "ModelStatsService": Record and GetSummary
// (the panel itself reads summaries over HTTP); its start-up loads the log.
std::shared_ptr<shell::FrontendService> UsageStatsPanel(std::shared_ptr<service::modelstats::Service> svc);
// The work agent's scheduled jobs under "WorkJobService": each call holds the
// work service's current runner and reaches its job service as its work user.
std::shared_ptr<shell::FrontendService> WorkJobPanel(std::shared_ptr<service::work::WorkService> work);
// The stores set aside because they could not be opened, under
// "StoreNoticeService": ListSetAsideStores answers [{store, aside}] for the
// set-aside files and folders found beside the stores at the paths given,
// now, so the page names each one and where it lies for as long as it is
// kept there. An entry of keys_store (the kept keys) also carries
// "keys_lost": what lost_keys answers then, the keys that were kept and must
// be entered again ([{kind, name}], kind "endpoint" or "binding").
std::shared_ptr<shell::FrontendService> StoreNoticePanel(std::vector<std::string> stores, std::string keys_store,
                                                         std::function<nlohmann::json()> lost_keys);

}  // namespace brindell::desktop

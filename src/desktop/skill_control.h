// Skill control in the desktop run: the skill-control service over the
// model service, the inference manager, the environment diagnoser, the work
// agent, the OpenAI-compatible API and the visual monitor (each adapted to
// the role skill control names), its socket server, and the web panel's
// operation service.
#pragma once

#include "skillcontrol/service/contract/collaborators.h"

#include <functional>
#include <memory>
#include <string>

namespace brindell::api::openai {
class OpenAICompatibleAPI;
}
namespace brindell::environment {
class Diagnoser;
class WorkRuntimeProvider;
}  // namespace brindell::environment
namespace brindell::manager {
class InferenceManager;
}
namespace brindell::service::model {
class ModelService;
}
namespace brindell::service::visualmonitor {
class MonitorService;
}
namespace brindell::service::work::octool {
class commandSandbox;
}

namespace brindell::desktop {

struct Startup;

// The roles, each over the one object start-up built.
std::shared_ptr<skillcontrol::modelController> SkillModelController(std::shared_ptr<service::model::ModelService> svc);
std::shared_ptr<skillcontrol::runtimeController> SkillRuntimeController(
    std::shared_ptr<manager::InferenceManager> inference);
std::shared_ptr<skillcontrol::environmentDiagnoser> SkillEnvironmentDiagnoser(
    std::shared_ptr<environment::Diagnoser> diagnoser);
std::shared_ptr<skillcontrol::WorkRuntimeProvider> SkillWorkRuntimeProvider(
    std::shared_ptr<environment::WorkRuntimeProvider> provider);
std::shared_ptr<skillcontrol::MediaBridge> SkillMediaBridge(std::shared_ptr<api::openai::OpenAICompatibleAPI> api);
std::shared_ptr<skillcontrol::VisualMonitorController> SkillVisualMonitor(
    std::shared_ptr<service::visualmonitor::MonitorService> monitor);
// A sandboxed caller's files as the sandbox that sandbox() gives now (the
// work agent's, null while it has none) shows them to a command in the
// workspace that workspace() names now.
std::shared_ptr<skillcontrol::SandboxFileOpener> SkillSandboxFiles(
    std::function<std::shared_ptr<const service::work::octool::commandSandbox>()> sandbox,
    std::function<std::string()> workspace);

// Builds the visual monitor over the X11 screen, the service over it and
// its panel service, and starts the socket server; a server that cannot
// start is a warning, and the run goes on without it.
void StartSkillControl(Startup& s);

}  // namespace brindell::desktop

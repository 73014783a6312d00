// The IM gateway in the services phase: built over the data folder, the
// logger, the configuration as loaded, the inference manager with its
// record and launch-settings stores, the run's credential store and the
// persona console it reports to. Its WeChat reply runners share the
// desktop assistant's persistent stores and may draw with the image tool.
#include "api/agui/tools/builtin/stores.h"
#include "config/config.h"
#include "desktop/start.h"
#include "manager/image_tool.h"
#include "manager/manager.h"
#include "manager/modelrecord/modelrecord.h"
#include "manager/shared_config.h"
#include "service/gateway/gateway_service.h"
#include "service/gateway/inference.h"

namespace brindell::desktop {

void BuildGateway(Startup& s) {
  const InferencePhase& i = s.inference;
  ServicePhase& v = s.services;
  service::gateway::GatewayServiceOptions opts;
  opts.keyring = i.keyring;
  // The stores open before the services phase and close at shutdown, after
  // which a reply fails with their "not initialized" text.
  opts.replyRunnerServices.sessions =
      [stores = s.apis.agui_stores]() -> base::Result<std::shared_ptr<agent::session::Service>> {
    if (!stores) return base::Err("agui persistent session service is not initialized");
    auto sessions = stores->Sessions();
    if (!sessions) return tl::unexpected(sessions.error());
    return std::shared_ptr<agent::session::Service>(*sessions);
  };
  opts.replyRunnerServices.memory = [stores = s.apis.agui_stores]() -> base::Result<std::shared_ptr<agent::memory::Service>> {
    if (!stores) return base::Err("agui persistent memory service is not initialized");
    return stores->Memory();
  };
  opts.replyRunnerServices.imageTool = [mgr = std::weak_ptr<manager::InferenceManager>(i.inference)](
                                           const std::string& model) {
    return manager::NewGenerateImageToolForModel(mgr, model);
  };
  v.gateway = service::gateway::NewGatewayService(
      s.config.data_dir, s.config.log, i.shared ? i.shared->Get() : nullptr,
      service::gateway::NewInferenceHost(i.inference), i.records, i.launch_configs, v.persona, std::move(opts));
}

}  // namespace brindell::desktop

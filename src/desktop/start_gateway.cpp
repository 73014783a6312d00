// The IM gateway in the services phase: built over the data folder, the
// logger, the configuration as loaded, the inference manager with its
// record and launch-settings stores, the run's credential store and the
// persona console it reports to.
#include "config/config.h"
#include "desktop/start.h"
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
  v.gateway = service::gateway::NewGatewayService(
      s.config.data_dir, s.config.log, i.shared ? i.shared->Get() : nullptr,
      service::gateway::NewInferenceHost(i.inference), i.records, i.launch_configs, v.persona, std::move(opts));
}

}  // namespace brindell::desktop

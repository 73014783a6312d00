// The IM gateway in the services phase: built over the data folder, the
// logger, the configuration as loaded, the inference manager with its
// record and launch-settings stores, the run's credential store and the
// persona console it reports to, and its three connectors: WeChat on the
// configured iLink base URL, and in-memory placeholders for QQ and Feishu
// that reach no network. Its WeChat reply runners share the desktop
// assistant's persistent stores and may draw with the image tool, and they
// reach the program's own API where the API server listens at the moment
// (the run's one LocalAPIAddress).
#include "api/agui/tools/builtin/stores.h"
#include "base/text/text.h"
#include "config/config.h"
#include "desktop/start.h"
#include "manager/contract/shared_config.h"
#include "manager/image/image_tool.h"
#include "manager/manager.h"
#include "manager/modelrecord/modelrecord.h"
#include "service/gateway/connector/fake_connector.h"
#include "service/gateway/connectors/wechat/connector.h"
#include "service/gateway/gateway_service.h"
#include "service/gateway/bridge/inference.h"


namespace brindell::desktop {

void BuildGateway(Startup& s) {
  const InferencePhase& i = s.inference;
  ServicePhase& v = s.services;
  service::gateway::GatewayServiceOptions opts;
  opts.keyring = i.keyring;
  std::shared_ptr<const config::Config> cfg = i.shared ? i.shared->Get() : nullptr;
  service::gateway::connectors::wechat::ConnectorOptions wechat;
  wechat.defaultBaseURL = cfg ? base::TrimmedCopy(cfg->Gateway.WechatBaseURL) : "";
  wechat.logger = s.config.log;
  opts.connectors = {service::gateway::connectors::wechat::NewConnector(std::move(wechat)),
                     service::gateway::NewFakeConnector("qq", service::gateway::kAllCapabilities),
                     service::gateway::NewFakeConnector("feishu", service::gateway::kAllCapabilities)};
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
  opts.localAPIBaseURL = i.LocalAPI();
  opts.localAPIServing = i.LocalAPIServing();
  v.gateway = service::gateway::NewGatewayService(
      s.config.data_dir, s.config.log, cfg,
      service::gateway::NewInferenceHost(i.inference), i.records, i.launch_configs, v.persona, std::move(opts));
}

}  // namespace brindell::desktop

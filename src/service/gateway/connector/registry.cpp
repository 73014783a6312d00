#include "service/gateway/connector/registry.h"

#include "base/text/text.h"

#include <mutex>

namespace brindell::service::gateway {

base::Status connectorRegistry::registerConnector(std::shared_ptr<Connector> c) {
  if (!c) return base::Err("connector is nil");
  std::string platform = c->Platform();
  if (base::IsBlank(platform)) return base::Err("connector platform is empty");
  std::unique_lock lock(mu_);
  connectors_[std::move(platform)] = std::move(c);
  return base::Ok();
}

std::shared_ptr<Connector> connectorRegistry::get(const std::string& platform) const {
  std::shared_lock lock(mu_);
  auto it = connectors_.find(platform);
  return it == connectors_.end() ? nullptr : it->second;
}

std::vector<ConnectorInfo> connectorRegistry::list() const {
  std::shared_lock lock(mu_);
  std::vector<ConnectorInfo> out;
  out.reserve(connectors_.size());
  for (const auto& [platform, c] : connectors_) out.push_back({platform, c->Capabilities()});
  return out;
}

}  // namespace brindell::service::gateway

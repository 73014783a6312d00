// The connectors of the gateway by platform key: registered once when the
// service is built, then only looked up and listed.
#pragma once

#include "base/error/error.h"
#include "service/gateway/connector/connector.h"

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace brindell::service::gateway {

class connectorRegistry {
 public:
  // Stores c under its Platform exactly as given, replacing one stored
  // there; fails with "connector is nil" or "connector platform is empty".
  base::Status registerConnector(std::shared_ptr<Connector> c);
  // The connector stored under exactly this key, or null.
  std::shared_ptr<Connector> get(const std::string& platform) const;
  // Every stored connector with its capabilities, in no promised order.
  std::vector<ConnectorInfo> list() const;

 private:
  mutable std::shared_mutex mu_;  // guards connectors_
  std::map<std::string, std::shared_ptr<Connector>> connectors_;
};

}  // namespace brindell::service::gateway

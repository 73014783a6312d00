// The platform binding methods of the gateway over its connectors: list
// them, start a binding through one, read a binding session (refreshed
// through its connector until it is bound) and send a message. The binding
// sessions live in memory only, apart from the QR binding sessions of the
// gateway state: they are never written, send no events and change only
// when they are read. No lock is held while a connector is called.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "service/gateway/connector/connector.h"
#include "service/gateway/connector/registry.h"

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::gateway {

// The session with a non-empty metadata "token" (the bot token of a
// confirmed login) replaced by mask, as it leaves the gateway.
BindSession MaskedBindSession(BindSession s, std::string_view mask);

class PlatformBindings {
 public:
  // The connectors are registered here once; a null one or one without a
  // platform is skipped.
  explicit PlatformBindings(const std::vector<std::shared_ptr<Connector>>& connectors);

  // Every registered connector; an empty list when there is none.
  base::Result<std::vector<ConnectorInfo>> ListConnectors(const base::Context& ctx) const;
  // Binds through the connector of the lower-cased, trimmed platform and
  // stores the session, replacing an unbound one of the same character and
  // platform.
  base::Result<BindSession> StartPlatformBinding(const base::Context& ctx, const StartPlatformBindingInput& input);
  // The stored session of the trimmed id, refreshed and stored again when
  // its connector can refresh and it is not bound (metadata in the clear).
  base::Result<BindSession> GetBindingSession(const base::Context& ctx, const std::string& id);
  // Sends through the connector stored under the message's platform exactly as written.
  base::Status SendMessage(const base::Context& ctx, const OutboundMessage& message) const;

  const connectorRegistry& registry() const { return registry_; }

 private:
  connectorRegistry registry_;
  mutable std::shared_mutex mu_;  // guards sessions_
  std::map<std::string, BindSession> sessions_;
};

}  // namespace brindell::service::gateway

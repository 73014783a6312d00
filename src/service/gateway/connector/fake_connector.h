// The in-memory connector: stands for a platform that is not connected
// yet. Binding is immediate ("bound"), sent messages are only recorded, and
// Inject hands a message to the handler that Start stored. Nothing of it
// reaches a network.
#pragma once

#include "service/gateway/connector/connector.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brindell::service::gateway {

class FakeConnector final : public Connector {
 public:
  FakeConnector(std::string platform, ConnectorCapabilities capabilities);

  base::Result<BindSession> Bind(const base::Context& ctx, const BindRequest& request) override;
  ConnectorCapabilities Capabilities() const override { return capabilities_; }
  std::string Platform() const override { return platform_; }
  // Records the message.
  base::Status Send(const base::Context& ctx, const OutboundMessage& message) override;
  base::Status Start(const base::Context& ctx, InboundHandler handler) override;
  base::Status Stop(const base::Context& ctx) override;
  // As Start and Stop; the account is not kept.
  base::Status StartAccountRuntime(const base::Context& ctx, const ConnectorAccount& account, InboundHandler handler);
  base::Status StopAccountRuntime(const base::Context& ctx, const std::string& bindingID);

  // The handler's answer for message; "connector <platform> is not started"
  // without a handler.
  base::Status Inject(const base::Context& ctx, const InboundMessage& message);
  // A copy of the messages sent, oldest first.
  std::vector<OutboundMessage> Sent() const;

 private:
  const std::string platform_;
  const ConnectorCapabilities capabilities_;
  mutable std::mutex mu_;  // guards handler_ and sent_; never held while the handler runs
  InboundHandler handler_;
  std::vector<OutboundMessage> sent_;
};

// Every capability on, as start-up gives the placeholder platforms.
inline constexpr ConnectorCapabilities kAllCapabilities{true, true, true, true};

std::shared_ptr<FakeConnector> NewFakeConnector(std::string platform, ConnectorCapabilities capabilities);

}  // namespace brindell::service::gateway

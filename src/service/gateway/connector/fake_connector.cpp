#include "service/gateway/connector/fake_connector.h"

#include "base/text/text.h"

#include <fmt/format.h>

namespace brindell::service::gateway {

namespace {

constexpr std::chrono::seconds kFakeSessionLifetime{600};

}  // namespace

FakeConnector::FakeConnector(std::string platform, ConnectorCapabilities capabilities)
    : platform_(std::move(platform)), capabilities_(capabilities) {}

base::Result<BindSession> FakeConnector::Bind(const base::Context& ctx, const BindRequest& request) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  const base::Time now = base::Time::Now();
  BindSession s;
  s.ID = base::ReplaceAll(fmt::format("bind-{}-{}", request.CharacterID, platform_), " ", "-");
  s.Platform = platform_;
  s.CharacterID = request.CharacterID;
  if (!base::IsBlank(request.BotID)) {
    s.BotID = request.BotID;
  } else if (!base::IsBlank(request.CharacterID)) {
    s.BotID = request.CharacterID;
  }
  s.AuthMode = "fake";
  s.Status = "bound";
  s.StatusLabel = "已绑定";
  s.CredentialStatus = "ready";
  s.Message = "fake connector bound";
  s.ExpiresAt = now.Add(kFakeSessionLifetime);
  s.CreatedAt = now;
  s.UpdatedAt = now;
  return s;
}

base::Status FakeConnector::Send(const base::Context& ctx, const OutboundMessage& message) {
  if (auto st = ctx.Err(); !st) return st;
  std::lock_guard lock(mu_);
  sent_.push_back(message);
  return base::Ok();
}

base::Status FakeConnector::Start(const base::Context& ctx, InboundHandler handler) {
  if (auto st = ctx.Err(); !st) return st;
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
  return base::Ok();
}

base::Status FakeConnector::Stop(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return st;
  std::lock_guard lock(mu_);
  handler_ = nullptr;
  return base::Ok();
}

base::Status FakeConnector::StartAccountRuntime(const base::Context& ctx, const ConnectorAccount&,
                                                InboundHandler handler) {
  return Start(ctx, std::move(handler));
}

base::Status FakeConnector::StopAccountRuntime(const base::Context& ctx, const std::string&) { return Stop(ctx); }

base::Status FakeConnector::Inject(const base::Context& ctx, const InboundMessage& message) {
  InboundHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  if (!handler) return base::Err("connector {} is not started", platform_);
  return handler(ctx, message);
}

std::vector<OutboundMessage> FakeConnector::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::shared_ptr<FakeConnector> NewFakeConnector(std::string platform, ConnectorCapabilities capabilities) {
  return std::make_shared<FakeConnector>(std::move(platform), capabilities);
}

}  // namespace brindell::service::gateway

#include "service/gateway/connector/platform_bindings.h"

#include "base/error/invalid_request.h"
#include "base/text/text.h"

#include <mutex>

namespace brindell::service::gateway {

BindSession MaskedBindSession(BindSession s, std::string_view mask) {
  if (auto it = s.Metadata.find("token"); it != s.Metadata.end() && !it->second.empty()) it->second = mask;
  return s;
}

PlatformBindings::PlatformBindings(const std::vector<std::shared_ptr<Connector>>& connectors) {
  for (const auto& c : connectors) (void)registry_.registerConnector(c);
}

base::Result<std::vector<ConnectorInfo>> PlatformBindings::ListConnectors(const base::Context& ctx) const {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  return registry_.list();
}

base::Result<BindSession> PlatformBindings::StartPlatformBinding(const base::Context& ctx,
                                                                 const StartPlatformBindingInput& input) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  const std::string platform = base::ToLowerASCII(base::TrimSpace(input.Platform));
  std::shared_ptr<Connector> c = registry_.get(platform);
  if (!c)
    return base::Err(
        base::Error(fmt::format("connector {} not registered", platform), std::string(base::kRequestNotFoundCode)));
  BindRequest request{base::TrimmedCopy(input.CharacterID), base::TrimmedCopy(input.BotID),
                      base::TrimmedCopy(input.CallbackURL)};
  auto session = c->Bind(ctx, request);
  if (!session) return tl::unexpected(session.error());

  std::unique_lock lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    const BindSession& stored = it->second;
    if (stored.CharacterID != session->CharacterID || stored.Platform != session->Platform) continue;
    if (base::TrimSpace(stored.Status) != "bound") sessions_.erase(it);
    break;
  }
  sessions_[session->ID] = *session;
  return session;
}

base::Result<BindSession> PlatformBindings::GetBindingSession(const base::Context& ctx, const std::string& id) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  BindSession session;
  {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(base::TrimmedCopy(id));
    if (it == sessions_.end())
      return base::Err(
          base::Error(fmt::format("binding session {} not found", id), std::string(base::kRequestNotFoundCode)));
    session = it->second;
  }
  if (base::TrimSpace(session.Status) == "bound") return session;
  const std::shared_ptr<Connector> c = registry_.get(session.Platform);
  auto* refresher = dynamic_cast<BindingSessionRefresher*>(c.get());
  if (refresher == nullptr) return session;
  auto refreshed = refresher->RefreshBindingSession(ctx, session);
  if (!refreshed) return tl::unexpected(refreshed.error());
  std::unique_lock lock(mu_);
  sessions_[refreshed->ID] = *refreshed;
  return refreshed;
}

base::Status PlatformBindings::SendMessage(const base::Context& ctx, const OutboundMessage& message) const {
  if (auto st = ctx.Err(); !st) return st;
  std::shared_ptr<Connector> c = registry_.get(message.Platform);
  if (!c)
    return base::Err(base::Error(fmt::format("connector {} not registered", message.Platform),
                                 std::string(base::kRequestNotFoundCode)));
  return c->Send(ctx, message);
}

}  // namespace brindell::service::gateway

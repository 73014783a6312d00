// The assistant chat over IM as the service runs it: the five panel methods
// over the member "assistant_chat_im", the binding a bound assistant-chat QR
// login becomes (refused while the account serves an active persona), the
// mark of a runtime failure, and the session id of a WeChat sender. The
// plain rules are in state/assistant_chat.h.
#include "base/crypto.h"
#include "base/text.h"
#include "logger/logger.h"
#include "service/gateway/gateway_service.h"
#include "service/gateway/state/assistant_chat.h"
#include "service/gateway/state/state.h"

#include <algorithm>
#include <mutex>

namespace brindell::service::gateway {

namespace {

// The first of texts that is not blank, as it stands; blank when all are.
std::string FirstFilled(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!base::IsBlank(t)) return std::string(t);
  }
  return "";
}

AssistantChatBindingRecord MaskedAssistantChatBinding(AssistantChatBindingRecord b) {
  b.Credential = MaskedCredential(std::move(b.Credential));
  return b;
}

}  // namespace

void GatewayService::syncAssistantChatSessionsLocked() { SyncAssistantChatSessions(state_); }

base::Result<AssistantChatIMState> GatewayService::GetAssistantChatIMState(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  std::unique_lock lock(mu_);
  const base::Time at = now();
  expireSessionsLocked(at);
  state_.AssistantChatIM = normalizeAssistantChatIMState(std::move(state_.AssistantChatIM), at);
  syncAssistantChatSessionsLocked();
  AssistantChatIMState copy = cloneAssistantChatIMState(state_.AssistantChatIM, at);
  if (auto st = persistLocked(ctx); !st) return tl::unexpected(st.error());
  lock.unlock();
  for (auto& b : copy.Bindings) b = MaskedAssistantChatBinding(std::move(b));
  for (auto& s : copy.Sessions) s = MaskedSession(std::move(s));
  return copy;
}

base::Result<AssistantChatIMStrategy> GatewayService::UpdateAssistantChatIMStrategy(const base::Context& ctx,
                                                                                    AssistantChatIMStrategy strategy) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  AssistantChatIMStrategy stored = normalizeAssistantChatStrategy(std::move(strategy));
  std::unique_lock lock(mu_);
  const base::Time at = now();
  stored.UpdatedAt = TimeText(at);
  state_.AssistantChatIM = normalizeAssistantChatIMState(std::move(state_.AssistantChatIM), at);
  state_.AssistantChatIM.Strategy = stored;
  state_.AssistantChatIM.UpdatedAt = stored.UpdatedAt;
  touchLocked();
  if (auto st = persistLocked(ctx); !st) return tl::unexpected(st.error());
  return stored;
}

base::Result<QRCodeSession> GatewayService::StartAssistantChatIMBinding(const base::Context& ctx,
                                                                        StartAssistantChatIMBindingInput input) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  const std::string platform = NormalizePlatform(input.Platform);
  if (platform != kPlatformWechat) {
    return base::Err("{} 当前版本暂未接入真实平台收发", platform == kPlatformQQ ? std::string("QQ") : platform);
  }
  const auto* adapter = adapterFor(platform);
  if (adapter == nullptr) return base::Err("unsupported platform {}", base::Quote(input.Platform));
  StartSessionRequest request;
  {
    std::shared_lock lock(mu_);
    request.BaseURL = credentialBaseURLLocked(platform);
  }
  auto opened = (*adapter)->StartQRCodeSession(ctx, request);
  if (!opened) return tl::unexpected(opened.error());
  QRCodeSession session = std::move(*opened);
  session.TargetType = kTargetAssistantChat;
  session.AgentID.clear();
  session.PersonaID.clear();
  {
    std::unique_lock lock(mu_);
    const base::Time at = now();
    expireSessionsLocked(at);
    state_.AssistantChatIM = normalizeAssistantChatIMState(std::move(state_.AssistantChatIM), at);
    state_.Sessions.insert(state_.Sessions.begin(), session);
    syncAssistantChatSessionsLocked();
    touchLocked();
    if (auto st = persistLocked(ctx); !st) return tl::unexpected(st.error());
  }
  emitBindingSessionEventAsync(session);
  startBindingPoller(session.ID);
  return MaskedSession(std::move(session));
}

base::Result<QRCodeSession> GatewayService::CancelAssistantChatIMBinding(const base::Context& ctx,
                                                                         const std::string& sessionID) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  auto session = GetSession(ctx, sessionID);
  if (!session) return tl::unexpected(session.error());
  if (!IsAssistantChatSession(*session)) {
    return base::Err("session {} is not an assistant chat binding session", sessionID);
  }
  return CancelBinding(ctx, sessionID);
}

base::Status GatewayService::UnbindAssistantChatIMBinding(const base::Context& ctx, const std::string& bindingID) {
  if (auto st = ctx.Err(); !st) return st;
  const std::string id = base::TrimmedCopy(bindingID);
  if (id.empty()) return base::Err("binding_id is required");
  {
    std::unique_lock lock(mu_);
    const base::Time at = now();
    AssistantChatIMState& chat = state_.AssistantChatIM;
    chat = normalizeAssistantChatIMState(std::move(chat), at);
    auto it = std::find_if(chat.Bindings.begin(), chat.Bindings.end(),
                           [&](const AssistantChatBindingRecord& b) { return b.ID == id; });
    if (it == chat.Bindings.end()) return base::Err("assistant chat binding {} not found", id);
    chat.Bindings.erase(it);
    if (chat.ActiveBindingID == id) chat.ActiveBindingID.clear();
    chat.UpdatedAt = TimeText(at);
    touchLocked();
    if (auto st = persistLocked(ctx); !st) return st;
  }
  // The sync reads the state itself, so it runs once the lock is free.
  auto spawned = syncTasks_.Spawn([this] { syncWechatRuntime(base::Context()); });
  if (!spawned) logger_->Warn("wechat runtime sync after unbind not started", {{"error", spawned.error().message()}});
  return base::Ok();
}

std::string GatewayService::assistantChatBindingCredentialConflictLocked(const QRCodeSession& session,
                                                                         const PlatformCredential& credential) const {
  return AssistantChatCredentialHolder(state_, session, credential);
}

base::Result<AssistantChatBindingRecord> GatewayService::syncAssistantChatBindingForSessionLocked(
    const QRCodeSession& session) {
  if (!IsAssistantChatSession(session)) {
    return base::Err("session {} is not an assistant chat binding session", session.ID);
  }
  PlatformCredential credential = credentialFromSession(session);
  if (isEmptyBindingCredential(credential)) {
    return base::Err("assistant chat binding session {} has no valid credential", session.ID);
  }
  if (std::string holder = assistantChatBindingCredentialConflictLocked(session, credential); !holder.empty()) {
    return base::Err("微信账号已被{}占用，请先解绑或下线对应目标", holder);
  }
  const std::string stamp = nowText();
  AssistantChatBindingRecord record;
  record.ID = std::string(kAssistantChatBindingPrefix) + base::NewUUID();
  record.Platform = session.Platform;
  record.PlatformLabel = session.PlatformLabel;
  record.Credential = std::move(credential);
  record.ExternalUserID = FirstFilled({session.ScannedUserID, session.AccountID});
  record.DisplayName = FirstFilled(
      {session.ScannedNickname, session.ScannedUserID, session.AccountID, session.PlatformLabel + "账号"});
  record.Status = "active";
  record.StatusLabel = "已绑定";
  record.ConnectionState = "online";
  record.BindingSessionID = session.ID;
  record.LastBoundAt = stamp;
  record.CreatedAt = stamp;
  record.UpdatedAt = stamp;

  AssistantChatIMState& chat = state_.AssistantChatIM;
  auto existing = std::find_if(chat.Bindings.begin(), chat.Bindings.end(),
                               [&](const AssistantChatBindingRecord& b) { return b.Platform == session.Platform; });
  if (existing != chat.Bindings.end()) {
    record.ID = existing->ID;
    record.CreatedAt = existing->CreatedAt;
    if (existing->BindingSessionID == record.BindingSessionID) record.HelpSentAt = existing->HelpSentAt;
    *existing = record;
  } else {
    chat.Bindings.insert(chat.Bindings.begin(), record);
  }
  chat.ActiveBindingID = record.ID;
  chat.UpdatedAt = stamp;
  syncAssistantChatSessionsLocked();
  touchLocked();
  return record;
}

void GatewayService::markAssistantChatBindingRuntimeError(const base::Context& ctx, const std::string& bindingID,
                                                          const std::string& label, const std::string& detail) {
  const std::string id = base::TrimmedCopy(bindingID);
  if (id.empty()) return;
  std::unique_lock lock(mu_);
  AssistantChatIMState& chat = state_.AssistantChatIM;
  auto it = std::find_if(chat.Bindings.begin(), chat.Bindings.end(),
                         [&](const AssistantChatBindingRecord& b) { return b.ID == id; });
  if (it == chat.Bindings.end()) return;
  const std::string stamp = nowText();
  it->Status = "error";
  it->StatusLabel = base::IsBlank(label) ? std::string("异常") : label;
  it->ConnectionState = detail;
  it->UpdatedAt = stamp;
  if (chat.ActiveBindingID == id) chat.ActiveBindingID.clear();
  chat.UpdatedAt = stamp;
  touchLocked();
  if (auto st = persistLocked(ctx); !st) {
    logger_->Warn("persist assistant chat binding runtime error failed",
                  {{"error", st.error().message()}, {"binding_id", id}, {"detail", detail}});
  }
}

base::Result<std::pair<std::string, std::string>> GatewayService::assistantChatWechatSessionKeys(
    const std::string& assistantChatBindingID, const std::string& personaBindingID, std::string_view fromUserID) {
  auto keys = assistantChatWechatSessionBaseKeys(assistantChatBindingID, personaBindingID, fromUserID);
  if (!keys) return tl::unexpected(keys.error());
  std::shared_lock lock(mu_);
  return std::pair{keys->UserID, AssistantChatSessionID(*keys, state_.AssistantChatIM.SessionEpochs)};
}

}  // namespace brindell::service::gateway

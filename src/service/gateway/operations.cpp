// The gateway's operations on credentials and persona agents: credentials
// entered by hand and their test, a persona agent's WeChat binding put
// online or taken offline, the steps that turn a bound QR binding session
// into a binding and a credential.
//
// A change that stays in memory after a failed write still reaches the
// WeChat runtime: every writer syncs it before it returns its error, so an
// agent taken offline is never answered for.
#include "base/crypto.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "platform/keyring.h"
#include "service/gateway/gateway_service.h"
#include "service/gateway/state/state.h"
#include "service/persona/persona_service.h"

#include <initializer_list>
#include <mutex>

namespace brindell::service::gateway {

namespace {

const std::string& FirstNonBlank(std::initializer_list<const std::string*> values) {
  static const std::string kEmpty;
  for (const std::string* v : values) {
    if (!base::IsBlank(*v)) return *v;
  }
  return kEmpty;
}

bool IsWechatSessionWithCredential(const QRCodeSession& s) {
  return s.Platform == kPlatformWechat && !base::IsBlank(s.AccountID) && !base::IsBlank(s.Token);
}

struct CheckRow {
  std::string_view status;
  std::string_view label;
  bool ok;
  std::string_view message;
};

// The first row of the credential test that matches; empty means of length
// zero here, the test does not trim.
CheckRow CheckRowFor(const std::string& platform, const PlatformCredential& c) {
  if (platform == kPlatformQQ && (c.AppID.empty() || c.ClientSecret.empty())) {
    return {"incomplete", "缺少 app_id 或 client_secret", false,
            "QQ 官方 Bot 需要 App ID 和 Client Secret，不支持二维码登录"};
  }
  if (platform == kPlatformWechat && (c.AccountID.empty() || c.Token.empty())) {
    return {"incomplete", "缺少 account_id 或 token", false, "微信需要 account_id 和 token；扫码登录成功后应写回这两个字段"};
  }
  if (platform == kPlatformQQ) {
    return {"ready", "可连接", true, "QQ Bot 凭证完整，可继续建立官方 WebSocket 网关连接"};
  }
  if (platform == kPlatformWechat) return {"ready", "可连接", true, "微信凭证完整，可继续走 iLink 长轮询接入"};
  return {"ready", "可连接", true, "凭证已就绪"};
}

}  // namespace

base::Result<PlatformCredential> GatewayService::UpsertCredential(const base::Context& ctx,
                                                                  UpsertCredentialInput input) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  const std::string platform = NormalizePlatform(input.Platform);
  if (platform.empty()) return base::Err("platform is required");
  for (auto [name, value] : {std::pair{"client_secret", &input.ClientSecret}, std::pair{"token", &input.Token}}) {
    if (base::TrimSpace(*value).size() > platform::kMaxSecretBytes) {
      return base::Err("{} is too long: at most {} bytes", name, platform::kMaxSecretBytes);
    }
  }

  PlatformCredential record;
  base::Status written;
  {
    std::unique_lock lock(mu_);
    const std::string now_text = nowText();
    record.Platform = platform;
    record.Label = platformLabel(platform);
    record.AppID = base::TrimmedCopy(input.AppID);
    record.ClientSecret = base::TrimmedCopy(input.ClientSecret);
    record.AccountID = base::TrimmedCopy(input.AccountID);
    record.Token = base::TrimmedCopy(input.Token);
    record.BaseURL = base::TrimmedCopy(input.BaseURL);
    record.HomeChannel = base::TrimmedCopy(input.HomeChannel);
    if (record.BaseURL.empty()) {
      if (platform == kPlatformQQ) record.BaseURL = defaultQQBaseURL_;
      if (platform == kPlatformWechat) record.BaseURL = defaultWechatBaseURL_;
    }
    record.Status = "configured";
    record.StatusLabel = "已配置";
    record.CreatedAt = now_text;
    record.UpdatedAt = now_text;

    bool replaced = false;
    for (auto& existing : state_.Credentials) {
      if (existing.Platform != platform) continue;
      record.ID = existing.ID;
      record.CreatedAt = existing.CreatedAt;
      record.LastCheckedAt = existing.LastCheckedAt;
      existing = record;
      replaced = true;
      break;
    }
    if (!replaced) {
      record.ID = "cred-" + base::NewUUID();
      state_.Credentials.insert(state_.Credentials.begin(), record);
    }
    touchLocked();
    written = persistLocked(ctx);
  }
  syncWechatRuntime(ctx);
  if (!written) return tl::unexpected(written.error());
  return MaskedCredential(std::move(record));
}

base::Result<CredentialCheckResult> GatewayService::CheckCredential(const base::Context& ctx,
                                                                    const std::string& platformKey) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  const std::string platform = NormalizePlatform(platformKey);
  std::unique_lock lock(mu_);
  PlatformCredential* found = nullptr;
  for (auto& c : state_.Credentials) {
    if (c.Platform == platform) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) return base::Err("credential for {} not found", platform);
  const CheckRow row = CheckRowFor(platform, *found);
  const std::string now_text = nowText();
  found->Status = row.status;
  found->StatusLabel = row.label;
  found->LastCheckedAt = now_text;
  found->UpdatedAt = now_text;
  CredentialCheckResult result{row.ok, std::string(row.message), platform, MaskedCredential(*found)};
  touchLocked();
  if (auto st = persistLocked(ctx); !st) return tl::unexpected(st.error());
  return result;
}

base::Result<BindingRecord> GatewayService::SetAgentOnline(const base::Context& ctx, const std::string& agentID) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  const std::string agent_id = base::TrimmedCopy(agentID);
  if (agent_id.empty()) return base::Err("agent_id is required");

  BindingRecord online;
  base::Status written;
  {
    std::unique_lock lock(mu_);
    BindingRecord* binding = nullptr;
    for (auto& b : state_.Bindings) {
      if (b.AgentID == agent_id && b.Platform == kPlatformWechat) {
        binding = &b;
        break;
      }
    }
    if (binding == nullptr) return base::Err("当前虚拟人物尚未完成微信扫码绑定。");
    PlatformCredential credential = credentialForBinding(state_.Credentials, *binding);
    if (isEmptyBindingCredential(credential)) return base::Err("当前虚拟人物的微信绑定缺少 token，请重新扫码绑定。");

    const std::string now_text = nowText();
    binding->Credential = std::move(credential);
    binding->Status = "active";
    binding->StatusLabel = "在线";
    binding->UpdatedAt = now_text;
    for (auto& other : state_.Bindings) {
      if (&other == binding || other.Platform != binding->Platform || other.Status != "active") continue;
      other.Status = "inactive";
      other.StatusLabel = "离线";
      other.UpdatedAt = now_text;
    }
    setActiveBindingLocked(binding->Platform, binding->ID);
    online = *binding;
    touchLocked();
    written = persistLocked(ctx);
  }
  if (!written) {
    syncWechatRuntime(ctx);
    return tl::unexpected(written.error());
  }
  applyPersonaOnline(ctx, online.AgentID, "微信绑定已切换为当前在线");
  syncWechatRuntime(ctx);
  return MaskedBinding(std::move(online));
}

base::Result<BindingRecord> GatewayService::SetAgentOffline(const base::Context& ctx, const std::string& agentID) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  const std::string agent_id = base::TrimmedCopy(agentID);
  if (agent_id.empty()) return base::Err("agent_id is required");

  BindingRecord offline;
  base::Status written;
  {
    std::unique_lock lock(mu_);
    for (auto& b : state_.Bindings) {
      if (b.AgentID != agent_id || b.Platform != kPlatformWechat) continue;
      b.Status = "inactive";
      b.StatusLabel = "离线";
      b.UpdatedAt = nowText();
      auto active = state_.ActiveBindings.find(b.Platform);
      if (active != state_.ActiveBindings.end() && active->second == b.ID) state_.ActiveBindings.erase(active);
      offline = b;
      break;
    }
    touchLocked();
    written = persistLocked(ctx);
  }
  if (!written) {
    syncWechatRuntime(ctx);
    return tl::unexpected(written.error());
  }
  if (auto agent = applyPersonaOffline(ctx, agent_id, "微信绑定已下线"); !agent) {
    syncWechatRuntime(ctx);
    return tl::unexpected(agent.error());
  }
  syncWechatRuntime(ctx);
  return MaskedBinding(std::move(offline));
}

std::string GatewayService::credentialBaseURLLocked(const std::string& platform) const {
  for (const auto& c : state_.Credentials) {
    if (c.Platform != platform) continue;
    std::string url = base::TrimmedCopy(c.BaseURL);
    if (!url.empty()) return url;
    break;
  }
  if (platform == kPlatformWechat) return defaultWechatBaseURL_;
  if (platform == kPlatformQQ) return defaultQQBaseURL_;
  return "";
}

PlatformCredential GatewayService::credentialFromSession(const QRCodeSession& s) const {
  if (!IsWechatSessionWithCredential(s)) return {};
  const std::string now_text = nowText();
  PlatformCredential c;
  c.ID = "cred-" + base::NewUUID();
  c.Platform = s.Platform;
  c.Label = s.PlatformLabel;
  c.AccountID = base::TrimmedCopy(s.AccountID);
  c.Token = base::TrimmedCopy(s.Token);
  c.BaseURL = FirstNonBlank({&s.BaseURL, &s.BridgeEndpoint, &defaultWechatBaseURL_});
  c.Status = "ready";
  c.StatusLabel = "已绑定";
  c.LastCheckedAt = now_text;
  c.CreatedAt = now_text;
  c.UpdatedAt = now_text;
  return c;
}

std::string GatewayService::syncBindingForSessionLocked(const QRCodeSession& s) {
  if (base::IsBlank(s.AgentID)) return "";
  const std::string now_text = nowText();
  const std::string bot_name = s.PlatformLabel + " Bot";
  BindingRecord b;
  b.ID = "binding-" + base::NewUUID();
  b.Platform = s.Platform;
  b.PlatformLabel = s.PlatformLabel;
  b.AgentID = s.AgentID;
  b.PersonaID = s.PersonaID;
  b.Credential = credentialFromSession(s);
  b.ExternalUserID = FirstNonBlank({&s.AccountID, &s.ScannedUserID});
  b.DisplayName = FirstNonBlank({&s.ScannedNickname, &s.AccountID, &s.ScannedUserID, &bot_name});
  b.Status = "active";
  b.StatusLabel = "已绑定";
  b.LastBoundAt = now_text;
  b.CreatedAt = now_text;
  b.UpdatedAt = now_text;
  for (auto& existing : state_.Bindings) {
    if (existing.AgentID != s.AgentID || existing.Platform != s.Platform) continue;
    b.ID = existing.ID;
    b.CreatedAt = existing.CreatedAt;
    if (isEmptyBindingCredential(b.Credential)) b.Credential = existing.Credential;
    existing = b;
    return b.ID;
  }
  state_.Bindings.insert(state_.Bindings.begin(), b);
  return b.ID;
}

void GatewayService::syncCredentialForSessionLocked(const QRCodeSession& s) {
  if (!IsWechatSessionWithCredential(s)) return;
  const std::string now_text = nowText();
  PlatformCredential c;
  c.Platform = s.Platform;
  c.Label = s.PlatformLabel;
  c.AccountID = s.AccountID;
  c.Token = s.Token;
  c.BaseURL = FirstNonBlank({&s.BaseURL, &s.BridgeEndpoint, &defaultWechatBaseURL_});
  c.Status = "ready";
  c.StatusLabel = "已绑定";
  c.LastCheckedAt = now_text;
  c.CreatedAt = now_text;
  c.UpdatedAt = now_text;
  for (auto& existing : state_.Credentials) {
    if (existing.Platform != s.Platform) continue;
    c.ID = existing.ID;
    c.CreatedAt = existing.CreatedAt;
    c.AppID = existing.AppID;
    c.ClientSecret = existing.ClientSecret;
    c.HomeChannel = existing.HomeChannel;
    if (base::IsBlank(c.BaseURL)) c.BaseURL = existing.BaseURL;
    existing = c;
    return;
  }
  c.ID = "cred-" + base::NewUUID();
  state_.Credentials.insert(state_.Credentials.begin(), c);
}

QRCodeSession GatewayService::mergeRefreshedSession(const QRCodeSession& stored, const QRCodeSession& refreshed) {
  QRCodeSession out = refreshed;
  for (auto [field, from] : {std::pair{&out.ID, &stored.ID},
                             std::pair{&out.Platform, &stored.Platform},
                             std::pair{&out.PlatformLabel, &stored.PlatformLabel},
                             std::pair{&out.TargetType, &stored.TargetType},
                             std::pair{&out.AgentID, &stored.AgentID},
                             std::pair{&out.PersonaID, &stored.PersonaID},
                             std::pair{&out.QRCodeDataURL, &stored.QRCodeDataURL},
                             std::pair{&out.QRCodePayload, &stored.QRCodePayload},
                             std::pair{&out.BridgeTicket, &stored.BridgeTicket},
                             std::pair{&out.BridgeEndpoint, &stored.BridgeEndpoint},
                             std::pair{&out.BaseURL, &stored.BaseURL},
                             std::pair{&out.ExpiresAt, &stored.ExpiresAt},
                             std::pair{&out.CreatedAt, &stored.CreatedAt}}) {
    if (base::IsBlank(*field)) *field = *from;
  }
  return out;
}

}  // namespace brindell::service::gateway

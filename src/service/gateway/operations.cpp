// The gateway's operations on credentials and persona agents: credentials
// entered by hand and their test, a persona agent's WeChat binding put
// online or taken offline, the steps that turn a bound QR binding session
// into a binding and a credential.
//
// A change that stays in memory after a failed write still reaches the
// WeChat runtime: every writer syncs it before it returns its error, so an
// agent taken offline is never answered for.
#include "base/crypto.h"
#include "base/error/invalid_request.h"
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

struct CheckRow {
  std::string_view status;
  CodedText label;
  bool ok;
  std::string_view message;
};

// The first row of the credential test that matches; empty means of length
// zero here, the test does not trim.
CheckRow CheckRowFor(const std::string& platform, const PlatformCredential& c) {
  if (platform == kPlatformQQ && (c.AppID.empty() || c.ClientSecret.empty())) {
    return {"incomplete", kLabelQQIncomplete, false,
            "QQ 官方 Bot 需要 App ID 和 Client Secret，不支持二维码登录"};
  }
  if (platform == kPlatformWechat && (c.AccountID.empty() || c.Token.empty())) {
    return {"incomplete", kLabelWechatIncomplete, false, "微信需要 account_id 和 token；扫码登录成功后应写回这两个字段"};
  }
  if (platform == kPlatformQQ) {
    return {"ready", kLabelReady, true, "QQ Bot 凭证完整，可继续建立官方 WebSocket 网关连接"};
  }
  if (platform == kPlatformWechat) return {"ready", kLabelReady, true, "微信凭证完整，可继续走 iLink 长轮询接入"};
  return {"ready", kLabelReady, true, "凭证已就绪"};
}

}  // namespace

base::Result<PlatformCredential> GatewayService::UpsertCredential(const base::Context& ctx,
                                                                  UpsertCredentialInput input) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  const std::string platform = NormalizePlatform(input.Platform);
  if (platform.empty()) return base::Err(base::Error("platform is required", std::string(base::kInvalidRequestCode)));
  for (auto [name, value] : {std::pair{"client_secret", &input.ClientSecret}, std::pair{"token", &input.Token}}) {
    if (base::TrimSpace(*value).size() > platform::kMaxSecretBytes) {
      return base::Err("{} is too long: at most {} bytes", name, platform::kMaxSecretBytes);
    }
  }

  PlatformCredential record;
  base::Status written;
  {
    auto w = store_.Write();
    const std::string now_text = store_.NowText();
    record.Platform = platform;
    record.Label = platformLabel(platform);
    record.AppID = base::TrimmedCopy(input.AppID);
    record.ClientSecret = base::TrimmedCopy(input.ClientSecret);
    record.AccountID = base::TrimmedCopy(input.AccountID);
    record.Token = base::TrimmedCopy(input.Token);
    record.BaseURL = base::TrimmedCopy(input.BaseURL);
    record.HomeChannel = base::TrimmedCopy(input.HomeChannel);
    if (record.BaseURL.empty()) {
      if (platform == kPlatformQQ) record.BaseURL = store_.DefaultQQBaseURL();
      if (platform == kPlatformWechat) record.BaseURL = store_.DefaultWechatBaseURL();
    }
    record.Status = "configured";
    SetCoded(record.StatusLabel, record.StatusCode, kLabelConfigured);
    record.CreatedAt = now_text;
    record.UpdatedAt = now_text;

    bool replaced = false;
    for (auto& existing : w->Credentials) {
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
      w->Credentials.insert(w->Credentials.begin(), record);
    }
    w.Touch();
    written = w.Persist(ctx);
  }
  runtime_.Sync(ctx);
  if (!written) return tl::unexpected(written.error());
  return MaskedCredential(std::move(record));
}

base::Result<CredentialCheckResult> GatewayService::CheckCredential(const base::Context& ctx,
                                                                    const std::string& platformKey) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  const std::string platform = NormalizePlatform(platformKey);
  auto w = store_.Write();
  PlatformCredential* found = nullptr;
  for (auto& c : w->Credentials) {
    if (c.Platform == platform) {
      found = &c;
      break;
    }
  }
  if (found == nullptr)
    return base::Err(
        base::Error(fmt::format("credential for {} not found", platform), std::string(base::kRequestNotFoundCode)));
  const CheckRow row = CheckRowFor(platform, *found);
  const std::string now_text = store_.NowText();
  found->Status = row.status;
  SetCoded(found->StatusLabel, found->StatusCode, row.label);
  found->LastCheckedAt = now_text;
  found->UpdatedAt = now_text;
  CredentialCheckResult result{row.ok, std::string(row.message), platform, MaskedCredential(*found)};
  w.Touch();
  if (auto st = w.Persist(ctx); !st) return tl::unexpected(st.error());
  return result;
}

base::Result<BindingRecord> GatewayService::SetAgentOnline(const base::Context& ctx, const std::string& agentID) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  const std::string agent_id = base::TrimmedCopy(agentID);
  if (agent_id.empty()) return base::Err("agent_id is required");

  BindingRecord online;
  base::Status written;
  {
    auto w = store_.Write();
    BindingRecord* binding = nullptr;
    for (auto& b : w->Bindings) {
      if (b.AgentID == agent_id && b.Platform == kPlatformWechat) {
        binding = &b;
        break;
      }
    }
    // Either refusal is the binding's state: a conflict the panel words by its code.
    auto refuse = [](const char* message, std::string_view code) {
      return base::Err(base::AsClientFault(base::Error(message, std::string(code)), base::kRequestConflictCode));
    };
    if (binding == nullptr) return refuse("当前虚拟人物尚未完成微信扫码绑定。", kWechatBindingMissingCode);
    PlatformCredential credential = credentialForBinding(w->Credentials, *binding);
    if (isEmptyBindingCredential(credential)) {
      return refuse("当前虚拟人物的微信绑定缺少 token，请重新扫码绑定。", kWechatBindingTokenMissingCode);
    }

    const std::string now_text = store_.NowText();
    binding->Credential = std::move(credential);
    binding->Status = "active";
    SetCoded(binding->StatusLabel, binding->LabelCode, kLabelOnline);
    binding->StatusCode.clear();
    binding->UpdatedAt = now_text;
    for (auto& other : w->Bindings) {
      if (&other == binding || other.Platform != binding->Platform || other.Status != "active") continue;
      other.Status = "inactive";
      SetCoded(other.StatusLabel, other.LabelCode, kLabelOffline);
      other.StatusCode.clear();
      other.UpdatedAt = now_text;
    }
    w.SetActiveBinding(binding->Platform, binding->ID);
    online = *binding;
    w.Touch();
    written = w.Persist(ctx);
  }
  if (!written) {
    runtime_.Sync(ctx);
    return tl::unexpected(written.error());
  }
  bridge_.ApplyOnline(ctx, online.AgentID, kReasonBindingOnline);
  runtime_.Sync(ctx);
  return MaskedBinding(std::move(online));
}

base::Result<BindingRecord> GatewayService::SetAgentOffline(const base::Context& ctx, const std::string& agentID) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  const std::string agent_id = base::TrimmedCopy(agentID);
  if (agent_id.empty()) return base::Err("agent_id is required");

  BindingRecord offline;
  base::Status written;
  {
    auto w = store_.Write();
    for (auto& b : w->Bindings) {
      if (b.AgentID != agent_id || b.Platform != kPlatformWechat) continue;
      b.Status = "inactive";
      SetCoded(b.StatusLabel, b.LabelCode, kLabelOffline);
      b.StatusCode.clear();
      b.UpdatedAt = store_.NowText();
      auto active = w->ActiveBindings.find(b.Platform);
      if (active != w->ActiveBindings.end() && active->second == b.ID) w->ActiveBindings.erase(active);
      offline = b;
      break;
    }
    w.Touch();
    written = w.Persist(ctx);
  }
  if (!written) {
    runtime_.Sync(ctx);
    return tl::unexpected(written.error());
  }
  if (auto agent = bridge_.ApplyOffline(ctx, agent_id, kReasonBindingOffline); !agent) {
    runtime_.Sync(ctx);
    return tl::unexpected(agent.error());
  }
  runtime_.Sync(ctx);
  return MaskedBinding(std::move(offline));
}

}  // namespace brindell::service::gateway

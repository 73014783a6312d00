/*
 * Builds, repairs, copies, masks and updates gateway state passed in as plain values. Seeding and
 * normalisation share the default platform rows and the time stamp format. Normalisation completes
 * each binding's credential from the credential list and only then considers that binding for
 * activation. Masking builds up from single credentials and sessions to the whole state. Expiry
 * and active-binding updates change the caller's state in place, so the caller must keep other
 * threads away meanwhile.
 */
#include "service/gateway/state/state.h"

#include "base/text/text.h"
#include "service/gateway/state/assistant_chat.h"

#include <utility>

namespace brindell::service::gateway {

namespace {

bool IsFinalSessionStatus(std::string_view status) {
  return status == "bound" || status == "failed" || status == "expired" || status == "canceled";
}

// An empty value stays empty, so a reader of the masked copy can still tell a secret that is set
// from one that is not. The mask has a fixed length and does not reveal the secret's.
void MaskSecret(std::string& value) {
  if (!value.empty()) value = kSecretMask;
}

}  // namespace

// The round trip through whole Unix seconds drops the fraction: 10:00:05.9 is written as 10:00:05.
std::string TimeText(base::Time t) { return base::Time::FromUnix(t.Unix()).Local().FormatRFC3339(); }

std::string platformLabel(std::string_view key) {
  if (key == kPlatformWechat) return "微信";
  if (key == kPlatformQQ) return "QQ";
  return std::string(key);
}

std::string NormalizePlatform(std::string_view key) { return base::ToLowerASCII(base::TrimSpace(key)); }

Array<PlatformSupport> defaultPlatformSupport() {
  return {
      PlatformSupport{std::string(kPlatformWechat), "微信", "qr", "ilink-long-polling",
                      "参照 iLink Bot 长轮询适配器设计：通过 iLink Bot API "
                      "生成二维码，扫码确认后保存 account_id/token，再以长轮询接收消息。",
                      true, true},
      PlatformSupport{std::string(kPlatformQQ), "QQ", "credentials", "official-bot-websocket",
                      "参照 QQ 官方 Bot 网关适配器设计：使用官方 QQ Bot API v2，通过 App ID / Client Secret "
                      "建立 WebSocket 网关并用 REST 回消息。",
                      false, false},
  };
}

GatewayState defaultGatewayState(base::Time now) {
  GatewayState s;
  s.PlatformSupports = defaultPlatformSupport();
  s.AssistantChatIM = defaultAssistantChatIMState(now);
  s.UpdatedAt = TimeText(now);
  return s;
}

GatewayState normalizeState(GatewayState state, base::Time now) {
  if (state.PlatformSupports.empty()) state.PlatformSupports = defaultPlatformSupport();
  for (auto& session : state.Sessions) {
    if (base::IsBlank(session.TargetType)) session.TargetType = kTargetPersona;
  }
  for (auto& binding : state.Bindings) {
    // An incomplete credential is replaced whole, not merged: an account id without a token is
    // lost when the list has no entry for the platform. This must come before the activation test
    // below, which needs the completed credential.
    if (isEmptyBindingCredential(binding.Credential)) {
      binding.Credential = credentialForBinding(state.Credentials, binding);
    }
    // Looked up again for each binding because an earlier pass may have filled the entry. With two
    // eligible bindings A and B in that order, A becomes active and B finds the place taken.
    auto active = state.ActiveBindings.find(std::string(kPlatformWechat));
    bool has_active = active != state.ActiveBindings.end() && !active->second.empty();
    if (binding.Platform == kPlatformWechat && !has_active && binding.Status == "active" &&
        !isEmptyBindingCredential(binding.Credential)) {
      state.ActiveBindings[std::string(kPlatformWechat)] = binding.ID;
    }
  }
  state.AssistantChatIM = normalizeAssistantChatIMState(std::move(state.AssistantChatIM), now);
  if (state.UpdatedAt.empty()) state.UpdatedAt = TimeText(now);
  return state;
}

GatewayState cloneState(const GatewayState& state, base::Time now) {
  // Every member is a value type: the copy owns its lists and maps.
  GatewayState copy = state;
  copy.AssistantChatIM = cloneAssistantChatIMState(state.AssistantChatIM, now);
  return copy;
}

PlatformCredential MaskedCredential(PlatformCredential c) {
  MaskSecret(c.ClientSecret);
  MaskSecret(c.Token);
  return c;
}

BindingRecord MaskedBinding(BindingRecord b) {
  b.Credential = MaskedCredential(std::move(b.Credential));
  return b;
}

QRCodeSession MaskedSession(QRCodeSession s) {
  MaskSecret(s.Token);
  return s;
}

GatewayState MaskedState(GatewayState s) {
  for (auto& c : s.Credentials) c = MaskedCredential(std::move(c));
  for (auto& b : s.Bindings) b = MaskedBinding(std::move(b));
  for (auto& x : s.Sessions) x = MaskedSession(std::move(x));
  // The assistant chat carries its own bindings and sessions, so masking the top-level lists alone
  // would let its secrets out.
  for (auto& b : s.AssistantChatIM.Bindings) b.Credential = MaskedCredential(std::move(b.Credential));
  for (auto& x : s.AssistantChatIM.Sessions) x = MaskedSession(std::move(x));
  return s;
}

bool isExpired(std::string_view stamp, base::Time now) {
  if (base::IsBlank(stamp)) return false;
  auto at = base::ParseRFC3339(stamp);
  if (!at) return false;
  return now.UnixNano() > at->UnixNano();
}

bool ExpireSessions(GatewayState& state, base::Time now) {
  bool changed = false;
  for (auto& s : state.Sessions) {
    // Final sessions keep their outcome even when their time has passed. As "expired" is itself
    // final, a second call changes nothing more and returns false.
    if (IsFinalSessionStatus(s.Status) || !isExpired(s.ExpiresAt, now)) continue;
    s.Status = "expired";
    SetCoded(s.StatusLabel, s.StatusCode, kLabelExpired);
    SetCoded(s.Message, s.MessageCode, kMessageExpiredRestart);
    s.UpdatedAt = TimeText(now);
    changed = true;
  }
  return changed;
}

// The client secret plays no part here. A credential whose token has not been filled in yet counts
// as empty.
bool isEmptyBindingCredential(const PlatformCredential& c) {
  return base::IsBlank(c.AccountID) || base::IsBlank(c.Token);
}

PlatformCredential credentialForBinding(const Array<PlatformCredential>& credentials, const BindingRecord& binding) {
  if (!isEmptyBindingCredential(binding.Credential)) return binding.Credential;
  for (const auto& c : credentials) {
    if (c.Platform != binding.Platform) continue;
    // The first match is taken even if its own account id or token is blank, so callers must test
    // the result.
    PlatformCredential out = c;
    if (out.Platform.empty()) out.Platform = binding.Platform;
    if (out.Label.empty()) out.Label = binding.PlatformLabel;
    return out;
  }
  return {};
}

void SetActiveBinding(GatewayState& state, std::string_view platform, const std::string& binding_id) {
  // Only white space is removed: " wechat " updates the "wechat" entry, while "WeChat" would make
  // a separate one.
  std::string key = base::TrimmedCopy(platform);
  if (key.empty()) return;
  if (base::IsBlank(binding_id)) {
    state.ActiveBindings.erase(key);
    return;
  }
  state.ActiveBindings[key] = binding_id;
}

}  // namespace brindell::service::gateway

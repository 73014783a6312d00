#include "service/gateway/state/assistant_chat.h"

#include "base/text/text.h"
#include "service/gateway/state/state.h"

#include <algorithm>
#include <set>
#include <utility>

namespace brindell::service::gateway {

namespace {

// The first of texts that is not blank, as it stands; blank when all are.
std::string FirstNonBlankText(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!base::IsBlank(t)) return std::string(t);
  }
  return "";
}

AssistantChatIMStrategy DefaultStrategy(base::Time now) {
  AssistantChatIMStrategy s;
  s.Mode = "auto";
  s.AutoPreference = "balanced";
  s.DisplayLabel = std::string(kDefaultStrategyLabel);
  s.UpdatedAt = TimeText(now);
  return s;
}

}  // namespace

Array<AssistantChatIMPlatformInfo> defaultAssistantChatPlatforms() {
  return {
      AssistantChatIMPlatformInfo{std::string(kPlatformWechat), "微信", true, "可扫码绑定",
                                  "使用微信扫码后，可在手机上直接与当前智能对话模型交流。", true, true},
      AssistantChatIMPlatformInfo{std::string(kPlatformQQ), "QQ", false, "暂未接入",
                                  "当前版本暂未接入 QQ 真实平台收发。", false, false},
      AssistantChatIMPlatformInfo{std::string(kPlatformFeishu), "飞书", false, "暂未接入",
                                  "当前版本暂未接入飞书真实平台收发。", false, false},
  };
}

AssistantChatIMState defaultAssistantChatIMState(base::Time now) {
  AssistantChatIMState s;
  s.Platforms = defaultAssistantChatPlatforms();
  s.Strategy = DefaultStrategy(now);
  s.UpdatedAt = TimeText(now);
  return s;
}

AssistantChatIMStrategy normalizeAssistantChatStrategy(AssistantChatIMStrategy s) {
  s.Mode = base::ToLowerASCII(base::TrimSpace(s.Mode));
  if (s.Mode != "manual") s.Mode = "auto";
  s.AutoPreference = base::ToLowerASCII(base::TrimSpace(s.AutoPreference));
  if (s.AutoPreference.empty()) s.AutoPreference = "balanced";
  for (std::string* text : {&s.ManualModelName, &s.ResolvedModelName, &s.ModelLabel, &s.DisplayLabel}) {
    *text = base::TrimmedCopy(*text);
  }
  if (s.DisplayLabel.empty()) {
    s.DisplayLabel = s.Mode == "manual" ? FirstNonBlankText({s.ModelLabel, s.ManualModelName, "Manual"})
                                        : "Auto · " + s.AutoPreference;
  }
  return s;
}

AssistantChatIMState normalizeAssistantChatIMState(AssistantChatIMState s, base::Time now) {
  if (s.Platforms.empty()) s.Platforms = defaultAssistantChatPlatforms();
  // The lists and the epoch map are never null here: a missing one reads empty.
  s.Strategy = normalizeAssistantChatStrategy(std::move(s.Strategy));
  if (base::IsBlank(s.UpdatedAt)) s.UpdatedAt = TimeText(now);
  return s;
}

AssistantChatIMState cloneAssistantChatIMState(const AssistantChatIMState& s, base::Time now) {
  // Every member is a value type: the normalised copy owns its lists and map.
  return normalizeAssistantChatIMState(s, now);
}

bool IsAssistantChatSession(const QRCodeSession& session) {
  return base::TrimSpace(session.TargetType) == kTargetAssistantChat;
}

void SyncAssistantChatSessions(GatewayState& state) {
  Array<QRCodeSession> sessions;
  for (const auto& s : state.Sessions) {
    if (IsAssistantChatSession(s)) sessions.push_back(s);
  }
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const QRCodeSession& a, const QRCodeSession& b) { return a.CreatedAt > b.CreatedAt; });
  state.AssistantChatIM.Sessions = std::move(sessions);
}

std::string AssistantChatCredentialHolder(const GatewayState& state, const QRCodeSession& session,
                                          const PlatformCredential& credential) {
  if (base::TrimSpace(session.Platform) != kPlatformWechat || isEmptyBindingCredential(credential)) return "";
  std::set<std::string, std::less<>> active;
  for (const auto& [platform, id] : state.ActiveBindings) {
    if (!base::IsBlank(id)) active.insert(id);
  }
  if (active.empty()) return "";
  const std::string user_key =
      base::TrimmedCopy(FirstNonBlankText({session.ScannedUserID, session.AccountID, credential.AccountID}));
  const std::string_view account = base::TrimSpace(credential.AccountID);
  for (const auto& b : state.Bindings) {
    if (!active.contains(b.ID) || b.Platform != session.Platform || b.Status != "active") continue;
    const PlatformCredential held = credentialForBinding(state.Credentials, b);
    if (isEmptyBindingCredential(held)) continue;
    const bool same_account = base::TrimSpace(held.AccountID) == account;
    const bool same_user = !user_key.empty() && base::TrimSpace(b.ExternalUserID) == user_key;
    if (same_account || same_user) return FirstNonBlankText({b.DisplayName, b.AgentID, "虚拟人物"});
  }
  return "";
}

base::Result<AssistantChatWechatBaseKeys> assistantChatWechatSessionBaseKeys(const std::string& assistantChatBindingID,
                                                                            const std::string& personaBindingID,
                                                                            std::string_view fromUserID) {
  const std::string sender = base::TrimmedCopy(fromUserID);
  if (sender.empty()) return base::Err("wechat assistant chat user id is empty");
  const std::string binding_key = FirstNonBlankText({assistantChatBindingID, personaBindingID, "binding"});
  const std::string platform(kPlatformWechat);
  AssistantChatWechatBaseKeys keys;
  keys.UserID = "assistant-chat:wechat:" + sender;
  keys.SessionBase = "assistant-chat:" + binding_key + ":" + platform + ":" + sender;
  keys.EpochKey = binding_key;
  keys.EpochKey += '\0';
  keys.EpochKey += platform;
  keys.EpochKey += '\0';
  keys.EpochKey += sender;
  return keys;
}

std::string AssistantChatSessionID(const AssistantChatWechatBaseKeys& keys,
                                   const std::map<std::string, std::string>& epochs) {
  auto it = epochs.find(keys.EpochKey);
  if (it == epochs.end() || base::IsBlank(it->second)) return keys.SessionBase;
  return keys.SessionBase + ":" + base::TrimmedCopy(it->second);
}

}  // namespace brindell::service::gateway

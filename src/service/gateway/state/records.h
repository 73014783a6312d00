// The IM gateway's persisted records: the bindings of persona agents to
// messaging accounts, the QR binding sessions, one credential per platform,
// the platforms described and the assistant chat over IM, as
// "gateway/state.json" holds them and the service hands them out. Fields are
// declared once (base/text/fields.h) in the file's key order; every list is
// written as an array and every map as an object, never as null.
#pragma once

#include "base/error/error.h"
#include "base/text/fields.h"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::gateway {

// A list that the file always holds as an array, empty or not.
template <class T>
class Array : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  Array() = default;
  bool IsNull() const { return false; }
  void MarkPresent(bool = true) {}
};

// A text map that the file always holds as an object, empty or not.
template <class T>
class Object : public std::map<std::string, T> {
 public:
  using std::map<std::string, T>::map;
  Object() = default;
  bool IsNull() const { return false; }
  void MarkPresent(bool = true) {}
};

// The codes of the states the WeChat runtime marks a binding with, beside
// its label (and, for the assistant chat, its connection words), which the
// panel words; a binding the service set active or inactive has none.
inline constexpr std::string_view kWechatStatusLoginExpired = "wechat_login_expired";
inline constexpr std::string_view kWechatStatusChannelBroken = "wechat_channel_broken";
inline constexpr std::string_view kWechatStatusNotRecorded = "wechat_messages_not_recorded";

// A fixed text of the gateway with the stable code the panel words it by.
// The text stays as it is (others read it); the code goes beside it in the
// field named after it with "_code" (status_label -> status_code on a
// session and a credential, label_code on a binding, message ->
// message_code, scanned_nickname -> scanned_nickname_code, display_name ->
// display_name_code). A record stored before the codes has none.
struct CodedText {
  std::string_view code;
  std::string_view text;
};

// A QR binding session's labels.
inline constexpr CodedText kLabelWaitingScan{"qr_waiting_scan", "等待扫码"};
inline constexpr CodedText kLabelWaitingConfirm{"qr_waiting_confirm", "已扫码，等待确认"};
inline constexpr CodedText kLabelConfirmAgain{"qr_waiting_confirm", "已扫码，继续确认"};
inline constexpr CodedText kLabelExpired{"qr_expired", "二维码已过期"};
inline constexpr CodedText kLabelBindDone{"qr_bound", "绑定成功"};
inline constexpr CodedText kLabelAbnormal{"qr_failed", "状态异常"};
inline constexpr CodedText kLabelCanceled{"qr_canceled", "已取消"};
// A QR binding session's messages.
inline constexpr CodedText kMessageScanPrompt{"qr_scan_prompt", "请使用微信扫码，并在手机上确认登录"};
inline constexpr CodedText kMessageQRReady{"qr_ready", "二维码已生成，请使用微信扫码"};
inline constexpr CodedText kMessageScanned{"qr_scanned", "已扫码，请在微信中确认登录"};
inline constexpr CodedText kMessageRedirected{"qr_redirected", "扫码请求已切换节点，等待微信确认"};
inline constexpr CodedText kMessageWechatBound{"qr_wechat_bound", "微信账号已绑定"};
inline constexpr CodedText kMessageExpiredNew{"qr_expired_new_code", "二维码已过期，请重新生成"};
inline constexpr CodedText kMessageExpiredRestart{"qr_expired_restart", "二维码已过期，请重新发起绑定"};
inline constexpr CodedText kMessageNewCode{"qr_new_code", "请重新生成二维码"};
inline constexpr CodedText kMessageDeviceScanned{"qr_device_scanned", "设备已扫码，等待客户端确认绑定"};
inline constexpr CodedText kMessageBindDone{"qr_bind_done", "扫码绑定已完成"};
inline constexpr CodedText kMessageBadState{"qr_bad_state", "微信登录状态异常，请重新生成二维码"};
inline constexpr CodedText kMessageCanceled{"qr_binding_canceled", "绑定已取消"};
// "请使用{platform label}扫码并在设备上确认登录": worded with the session's platform.
inline constexpr std::string_view kMessageScanWithCode = "qr_scan_with";
// A session that ended "failed" because its login cannot become the binding;
// the message is the reason.
inline constexpr std::string_view kMessageBindRefusedCode = "qr_bind_refused";
// Names given when the platform gave none, worded with the record's platform:
// "{platform label}设备", "{platform label}账号", "{platform label} Bot", and
// one for no platform known.
inline constexpr std::string_view kNameScannedDeviceCode = "scanned_device";
inline constexpr std::string_view kNamePlatformAccountCode = "platform_account";
inline constexpr std::string_view kNamePlatformBotCode = "platform_bot";
inline constexpr CodedText kNameScannedUser{"scanned_user", "已扫码用户"};
inline constexpr CodedText kNameWechatAccount{kNamePlatformAccountCode, "微信账号"};
// A binding's and a credential's labels.
inline constexpr CodedText kLabelBound{"bound", "已绑定"};
inline constexpr CodedText kLabelOnline{"online", "在线"};
inline constexpr CodedText kLabelOffline{"offline", "离线"};
inline constexpr CodedText kLabelConfigured{"configured", "已配置"};
inline constexpr CodedText kLabelReady{"ready", "可连接"};
inline constexpr CodedText kLabelWechatIncomplete{"wechat_credential_incomplete", "缺少 account_id 或 token"};
inline constexpr CodedText kLabelQQIncomplete{"qq_credential_incomplete", "缺少 app_id 或 client_secret"};

// How the gateway reaches one platform; bindings carry one of their own.
// client_secret and token are secrets: the file holds them empty.
struct PlatformCredential {
  std::string ID;  // "cred-" + UUID
  std::string Platform;
  std::string Label;
  std::string AppID;
  std::string ClientSecret;
  std::string AccountID;
  std::string Token;
  std::string BaseURL;
  std::string HomeChannel;
  std::string Status;  // "configured", "ready" or "incomplete"
  std::string StatusLabel;
  std::string StatusCode;  // the code of StatusLabel; left out of the file when empty
  std::string LastCheckedAt;
  std::string CreatedAt;
  std::string UpdatedAt;

  bool operator==(const PlatformCredential&) const = default;
};

// A persona agent bound to a messaging account.
struct BindingRecord {
  std::string ID;  // "binding-" + UUID
  std::string Platform;
  std::string PlatformLabel;
  std::string AgentID;
  std::string PersonaID;
  PlatformCredential Credential;
  std::string ExternalUserID;
  std::string DisplayName;
  std::string DisplayNameCode;  // set when DisplayName is a name of ours; left out of the file when empty
  std::string AvatarURL;
  std::string Status;  // "active", "inactive" or "error"
  std::string StatusLabel;
  std::string StatusCode;  // what the runtime marked (kWechatStatus*); left out of the file when empty
  std::string LabelCode;   // the code of a StatusLabel the runtime did not mark; left out of the file when empty
  std::string LastBoundAt;
  std::string CreatedAt;
  std::string UpdatedAt;

  bool operator==(const BindingRecord&) const = default;
};

// One QR-code login of a messaging account.
struct QRCodeSession {
  std::string ID;  // "session-" + UUID
  std::string Platform;
  std::string PlatformLabel;
  std::string TargetType;  // "persona" or "assistant_chat"; left out of the file when empty
  std::string AgentID;
  std::string PersonaID;
  std::string Status;  // "pending", "scanned", "bound", "failed", "expired" or "canceled"
  std::string StatusLabel;
  std::string StatusCode;  // the code of StatusLabel; left out of the file when empty
  std::string QRCodeDataURL;
  std::string QRCodePayload;
  std::string BridgeTicket;
  std::string BridgeEndpoint;
  std::string AccountID;
  std::string Token;  // a secret
  std::string BaseURL;
  std::string ScannedUserID;
  std::string ScannedNickname;
  std::string ScannedNicknameCode;  // set when ScannedNickname is a name of ours; left out of the file when empty
  std::string Message;
  std::string MessageCode;  // the code of Message; left out of the file when empty
  std::string ExpiresAt;
  std::string CreatedAt;
  std::string UpdatedAt;

  bool operator==(const QRCodeSession&) const = default;
};

// One platform the gateway describes, with how it is connected.
struct PlatformSupport {
  std::string Key;
  std::string Label;
  std::string AuthMode;  // "qr" or "credentials"
  std::string Mode;      // "ilink-long-polling" or "official-bot-websocket"
  std::string Description;
  bool SupportsQRCode = false;
  bool SupportsConfirmBind = false;

  bool operator==(const PlatformSupport&) const = default;
};

struct AssistantChatIMPlatformInfo {
  std::string Key;
  std::string Label;
  bool Enabled = false;
  std::string StatusLabel;
  std::string Description;
  bool SupportsQRCode = false;
  bool SupportsConfirmBind = false;

  bool operator==(const AssistantChatIMPlatformInfo&) const = default;
};

// A messaging account bound to the assistant chat; its credential's secrets
// follow the same rule as every other credential's.
struct AssistantChatBindingRecord {
  std::string ID;
  std::string Platform;
  std::string PlatformLabel;
  PlatformCredential Credential;
  std::string ExternalUserID;
  std::string DisplayName;
  std::string DisplayNameCode;  // set when DisplayName is a name of ours; left out of the file when empty
  std::string Status;
  std::string StatusLabel;
  std::string StatusCode;  // what the runtime marked (kWechatStatus*); left out of the file when empty
  std::string LabelCode;   // the code of a StatusLabel the runtime did not mark; left out of the file when empty
  std::string ConnectionState;
  std::string BindingSessionID;
  std::string HelpSentAt;
  std::string LastBoundAt;
  std::string CreatedAt;
  std::string UpdatedAt;

  bool operator==(const AssistantChatBindingRecord&) const = default;
};

struct AssistantChatIMStrategy {
  std::string Mode;  // "auto" or "manual"
  std::string AutoPreference;
  std::string ManualModelName;
  std::string ResolvedModelName;
  std::string ModelLabel;
  std::string DisplayLabel;
  std::string UpdatedAt;

  bool operator==(const AssistantChatIMStrategy&) const = default;
};

// The assistant chat over IM. Sessions holds copies of the QR binding
// sessions whose target is the assistant chat.
struct AssistantChatIMState {
  Array<AssistantChatIMPlatformInfo> Platforms;
  Array<AssistantChatBindingRecord> Bindings;
  std::string ActiveBindingID;
  AssistantChatIMStrategy Strategy;
  Array<QRCodeSession> Sessions;
  std::map<std::string, std::string> SessionEpochs;  // left out of the file when empty
  std::string UpdatedAt;

  bool operator==(const AssistantChatIMState&) const = default;
};

// Everything of the gateway that outlives a restart.
struct GatewayState {
  Array<BindingRecord> Bindings;
  Array<QRCodeSession> Sessions;
  Array<PlatformCredential> Credentials;
  Object<std::string> ActiveBindings;  // platform key -> binding id
  Array<PlatformSupport> PlatformSupports;
  AssistantChatIMState AssistantChatIM;
  std::string UpdatedAt;

  bool operator==(const GatewayState&) const = default;
};

template <class V>
void Fields(V& v, PlatformCredential& c) {
  v("id", c.ID);
  v("platform", c.Platform);
  v("label", c.Label);
  v("app_id", c.AppID);
  v("client_secret", c.ClientSecret);
  v("account_id", c.AccountID);
  v("token", c.Token);
  v("base_url", c.BaseURL);
  v("home_channel", c.HomeChannel);
  v("status", c.Status);
  v("status_label", c.StatusLabel);
  v("status_code", c.StatusCode, base::kOmitEmpty);
  v("last_checked_at", c.LastCheckedAt);
  v("created_at", c.CreatedAt);
  v("updated_at", c.UpdatedAt);
}

template <class V>
void Fields(V& v, BindingRecord& b) {
  v("id", b.ID);
  v("platform", b.Platform);
  v("platform_label", b.PlatformLabel);
  v("agent_id", b.AgentID);
  v("persona_id", b.PersonaID);
  v("credential", b.Credential);
  v("external_user_id", b.ExternalUserID);
  v("display_name", b.DisplayName);
  v("display_name_code", b.DisplayNameCode, base::kOmitEmpty);
  v("avatar_url", b.AvatarURL);
  v("status", b.Status);
  v("status_label", b.StatusLabel);
  v("status_code", b.StatusCode, base::kOmitEmpty);
  v("label_code", b.LabelCode, base::kOmitEmpty);
  v("last_bound_at", b.LastBoundAt);
  v("created_at", b.CreatedAt);
  v("updated_at", b.UpdatedAt);
}

template <class V>
void Fields(V& v, QRCodeSession& s) {
  v("id", s.ID);
  v("platform", s.Platform);
  v("platform_label", s.PlatformLabel);
  v("target_type", s.TargetType, base::kOmitEmpty);
  v("agent_id", s.AgentID);
  v("persona_id", s.PersonaID);
  v("status", s.Status);
  v("status_label", s.StatusLabel);
  v("status_code", s.StatusCode, base::kOmitEmpty);
  v("qr_code_data_url", s.QRCodeDataURL);
  v("qr_code_payload", s.QRCodePayload);
  v("bridge_ticket", s.BridgeTicket);
  v("bridge_endpoint", s.BridgeEndpoint);
  v("account_id", s.AccountID);
  v("token", s.Token);
  v("base_url", s.BaseURL);
  v("scanned_user_id", s.ScannedUserID);
  v("scanned_nickname", s.ScannedNickname);
  v("scanned_nickname_code", s.ScannedNicknameCode, base::kOmitEmpty);
  v("message", s.Message);
  v("message_code", s.MessageCode, base::kOmitEmpty);
  v("expires_at", s.ExpiresAt);
  v("created_at", s.CreatedAt);
  v("updated_at", s.UpdatedAt);
}

template <class V>
void Fields(V& v, PlatformSupport& p) {
  v("key", p.Key);
  v("label", p.Label);
  v("auth_mode", p.AuthMode);
  v("mode", p.Mode);
  v("description", p.Description);
  v("supports_qr_code", p.SupportsQRCode);
  v("supports_confirm_bind", p.SupportsConfirmBind);
}

template <class V>
void Fields(V& v, AssistantChatIMPlatformInfo& p) {
  v("key", p.Key);
  v("label", p.Label);
  v("enabled", p.Enabled);
  v("status_label", p.StatusLabel);
  v("description", p.Description);
  v("supports_qr_code", p.SupportsQRCode);
  v("supports_confirm_bind", p.SupportsConfirmBind);
}

template <class V>
void Fields(V& v, AssistantChatBindingRecord& b) {
  v("id", b.ID);
  v("platform", b.Platform);
  v("platform_label", b.PlatformLabel);
  v("credential", b.Credential);
  v("external_user_id", b.ExternalUserID);
  v("display_name", b.DisplayName);
  v("display_name_code", b.DisplayNameCode, base::kOmitEmpty);
  v("status", b.Status);
  v("status_label", b.StatusLabel);
  v("status_code", b.StatusCode, base::kOmitEmpty);
  v("label_code", b.LabelCode, base::kOmitEmpty);
  v("connection_state", b.ConnectionState);
  v("binding_session_id", b.BindingSessionID);
  v("help_sent_at", b.HelpSentAt);
  v("last_bound_at", b.LastBoundAt);
  v("created_at", b.CreatedAt);
  v("updated_at", b.UpdatedAt);
}

template <class V>
void Fields(V& v, AssistantChatIMStrategy& s) {
  v("mode", s.Mode);
  v("auto_preference", s.AutoPreference);
  v("manual_model_name", s.ManualModelName);
  v("resolved_model_name", s.ResolvedModelName);
  v("model_label", s.ModelLabel);
  v("display_label", s.DisplayLabel);
  v("updated_at", s.UpdatedAt);
}

template <class V>
void Fields(V& v, AssistantChatIMState& s) {
  v("platforms", s.Platforms);
  v("bindings", s.Bindings);
  v("active_binding_id", s.ActiveBindingID);
  v("strategy", s.Strategy);
  v("sessions", s.Sessions);
  v("session_epochs", s.SessionEpochs, base::kOmitEmpty);
  v("updated_at", s.UpdatedAt);
}

template <class V>
void Fields(V& v, GatewayState& s) {
  v("bindings", s.Bindings);
  v("sessions", s.Sessions);
  v("credentials", s.Credentials);
  v("active_bindings", s.ActiveBindings);
  v("platform_support", s.PlatformSupports);
  v("assistant_chat_im", s.AssistantChatIM);
  v("updated_at", s.UpdatedAt);
}

// Sets a text and its code together.
inline void SetCoded(std::string& text, std::string& code, CodedText t) {
  text = t.text;
  code = t.code;
}

// The records as JSON objects in their key order (the file's form and the
// panel's).
nlohmann::ordered_json ToJSON(const GatewayState& s);
nlohmann::ordered_json ToJSON(const PlatformCredential& c);
nlohmann::ordered_json ToJSON(const BindingRecord& b);
nlohmann::ordered_json ToJSON(const QRCodeSession& s);
nlohmann::ordered_json ToJSON(const AssistantChatIMState& s);
nlohmann::ordered_json ToJSON(const AssistantChatIMStrategy& s);

// The state file's bytes: two-space JSON, keys in order, "<", ">" and "&"
// escaped, no final line feed. Secrets are written as they stand in s.
std::string EncodeGatewayState(const GatewayState& s);
// Decodes a state file: keys matched exactly first, else ignoring case;
// unknown keys ignored, absent keys left at their zero value. A value of the
// wrong type fails.
base::Result<GatewayState> DecodeGatewayState(std::string_view text);

}  // namespace brindell::service::gateway

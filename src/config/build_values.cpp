#include "config/build_values.h"

#include <cstddef>
#include <mutex>
#include <string>

// Only this file sees the values, so a new commit (a new version text)
// rebuilds one object.
#ifndef BRINDELL_VERSION_TEXT
#define BRINDELL_VERSION_TEXT "v0.0.0"
#endif
#ifndef BRINDELL_REGION
#define BRINDELL_REGION "CN"
#endif
#ifndef BRINDELL_CHANNEL
#define BRINDELL_CHANNEL "tolv"
#endif
#ifndef BRINDELL_WITH_ACCOUNT
#define BRINDELL_WITH_ACCOUNT "true"
#endif
#ifndef BRINDELL_UPDATE_BASE_URL
#define BRINDELL_UPDATE_BASE_URL "https://updates.brindell.invalid"
#endif
#ifndef BRINDELL_UPDATE_PUBLIC_KEY
#define BRINDELL_UPDATE_PUBLIC_KEY ""
#endif
#ifndef BRINDELL_ACCOUNT_BASE_URL_CN
#define BRINDELL_ACCOUNT_BASE_URL_CN "https://account-cn.brindell.invalid"
#endif
#ifndef BRINDELL_ACCOUNT_BASE_URL_INTL
#define BRINDELL_ACCOUNT_BASE_URL_INTL "https://account.brindell.invalid"
#endif
#ifndef BRINDELL_WECHAT_APP_ID_CN
#define BRINDELL_WECHAT_APP_ID_CN ""
#endif
#ifndef BRINDELL_WECHAT_APP_ID_INTL
#define BRINDELL_WECHAT_APP_ID_INTL ""
#endif
#ifndef BRINDELL_WECHAT_QR_CONNECT_URL
#define BRINDELL_WECHAT_QR_CONNECT_URL "https://open.weixin.qq.com"
#endif
#ifndef BRINDELL_TELEMETRY_SALT
#define BRINDELL_TELEMETRY_SALT ""
#endif
#ifndef BRINDELL_FEEDBACK_WEBHOOK_URL
#define BRINDELL_FEEDBACK_WEBHOOK_URL ""
#endif
#ifndef BRINDELL_TOKEN_ROUTER_VERSION
#define BRINDELL_TOKEN_ROUTER_VERSION ""
#endif
#ifndef BRINDELL_TOKEN_ROUTER_URL
#define BRINDELL_TOKEN_ROUTER_URL ""
#endif
#ifndef BRINDELL_TOKEN_ROUTER_SHA256
#define BRINDELL_TOKEN_ROUTER_SHA256 ""
#endif

namespace brindell::config {

namespace {

constexpr std::size_t kKeyHexSize = 64;
constexpr std::size_t kMarkerSize = std::char_traits<char>::length(kUpdateKeySlotMarker);

struct KeySlot {
  char bytes[kMarkerSize + kKeyHexSize + 1];
};

constexpr KeySlot MakeKeySlot(const char* key) {
  KeySlot slot{};
  std::size_t i = 0;
  for (; i < kMarkerSize; ++i) slot.bytes[i] = kUpdateKeySlotMarker[i];
  std::size_t k = 0;
  for (; key[k] != '\0' && k < kKeyHexSize; ++k) slot.bytes[i + k] = key[k];
  for (; k < kKeyHexSize; ++k) slot.bytes[i + k] = '.';
  slot.bytes[kMarkerSize + kKeyHexSize] = '\0';
  return slot;
}

// Volatile, so every read goes to the bytes in the file and none is folded
// into the code that reads it: a stamped key is the key the program uses.
const volatile KeySlot g_update_key_slot = MakeKeySlot(BRINDELL_UPDATE_PUBLIC_KEY);

std::string UpdateKeyFromSlot() {
  std::string hex;
  for (std::size_t k = 0; k < kKeyHexSize; ++k) hex += g_update_key_slot.bytes[kMarkerSize + k];
  if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) return std::string();
  return hex;
}

std::mutex g_values_mu;  // guards g_values_override
std::optional<BuildValues> g_values_override;

}  // namespace

BuildValues CompiledBuildValues() {
  BuildValues v;
  v.Version = BRINDELL_VERSION_TEXT;
  v.Region = BRINDELL_REGION;
  v.Channel = BRINDELL_CHANNEL;
  v.WithAccount = BRINDELL_WITH_ACCOUNT;
  v.UpdateBaseURL = BRINDELL_UPDATE_BASE_URL;
  v.UpdatePublicKey = UpdateKeyFromSlot();
  v.AccountBaseURLCN = BRINDELL_ACCOUNT_BASE_URL_CN;
  v.AccountBaseURLIntl = BRINDELL_ACCOUNT_BASE_URL_INTL;
  v.WechatAppIDCN = BRINDELL_WECHAT_APP_ID_CN;
  v.WechatAppIDIntl = BRINDELL_WECHAT_APP_ID_INTL;
  v.WechatQRConnectURL = BRINDELL_WECHAT_QR_CONNECT_URL;
  v.TelemetryUserIDSalt = BRINDELL_TELEMETRY_SALT;
  v.TokenRouter = {BRINDELL_TOKEN_ROUTER_VERSION, BRINDELL_TOKEN_ROUTER_URL, BRINDELL_TOKEN_ROUTER_SHA256};
  v.FeedbackWebhookURL = BRINDELL_FEEDBACK_WEBHOOK_URL;
  return v;
}

BuildValues GetBuildValues() {
  std::lock_guard lock(g_values_mu);
  return g_values_override ? *g_values_override : CompiledBuildValues();
}

void SetBuildValuesForTesting(std::optional<BuildValues> values) {
  std::lock_guard lock(g_values_mu);
  g_values_override = std::move(values);
}

}  // namespace brindell::config

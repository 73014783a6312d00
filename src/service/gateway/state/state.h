// The plain rules over the gateway state: the seed of a first start, the
// normalisation of a state read from the file, the copies handed out (deep,
// and with secrets masked), the expiry of QR binding sessions, the effective
// credential of a binding and the active-binding update. None of them touches
// shared data; the service calls them under its lock.
#pragma once

#include "base/text/time.h"
#include "service/gateway/state/records.h"

#include <string>
#include <string_view>

namespace brindell::service::gateway {

inline constexpr std::string_view kPlatformWechat = "wechat";
inline constexpr std::string_view kPlatformQQ = "qq";
inline constexpr std::string_view kPlatformFeishu = "feishu";
inline constexpr std::string_view kTargetPersona = "persona";
inline constexpr std::string_view kTargetAssistantChat = "assistant_chat";
// What every copy handed out carries in place of a non-empty secret.
inline constexpr std::string_view kSecretMask = "********";

// A gateway time stamp: RFC 3339 to the whole second in the local zone.
std::string TimeText(base::Time t);
// "微信" for "wechat", "QQ" for "qq", the key itself for any other.
std::string platformLabel(std::string_view key);
// A caller's platform key: trimmed and lower-cased.
std::string NormalizePlatform(std::string_view key);

// The two platform rows of the seed, WeChat first.
Array<PlatformSupport> defaultPlatformSupport();
// The seed state, stamped now: empty lists, the two platform rows, the
// seed assistant-chat member.
GatewayState defaultGatewayState(base::Time now);
// The state read from a file with its defaults filled; removes nothing.
GatewayState normalizeState(GatewayState state, base::Time now);
// A copy that shares nothing with state (records are plain values), its
// assistant-chat member normalised as of now.
GatewayState cloneState(const GatewayState& state, base::Time now);

// The records as they leave the service: each non-empty secret masked.
PlatformCredential MaskedCredential(PlatformCredential c);
BindingRecord MaskedBinding(BindingRecord b);
QRCodeSession MaskedSession(QRCodeSession s);
GatewayState MaskedState(GatewayState s);

// False for a blank or malformed time stamp; else whether now is strictly after it.
bool isExpired(std::string_view stamp, base::Time now);
// Marks the open sessions whose code has expired; returns whether any changed.
bool ExpireSessions(GatewayState& state, base::Time now);

// True when account_id or token is blank.
bool isEmptyBindingCredential(const PlatformCredential& c);
// The binding's own credential when complete, else the first credential of
// its platform from the list (with the binding's platform and label filling
// blanks), else an empty one.
PlatformCredential credentialForBinding(const Array<PlatformCredential>& credentials, const BindingRecord& binding);
// Sets the platform's active binding; a blank id removes the entry, a blank
// platform changes nothing.
void SetActiveBinding(GatewayState& state, std::string_view platform, const std::string& binding_id);

}  // namespace brindell::service::gateway

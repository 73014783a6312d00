// The plain rules of the assistant chat over IM, the member
// "assistant_chat_im" of the gateway state: its seed, the normalisation of
// the member and of its model strategy, the deep copy, the refresh of its
// copy of the QR binding sessions, the test that a WeChat account already
// serves an active persona, and the conversation keys of a WeChat sender.
// None of them touches shared data; the service calls them under its lock.
#pragma once

#include "base/error/error.h"
#include "base/text/time.h"
#include "service/gateway/state/records.h"

#include <map>
#include <string>
#include <string_view>

namespace brindell::service::gateway {

inline constexpr std::string_view kAssistantChatBindingPrefix = "assistant-chat-binding-";
// The label of the seed strategy; one made by normalisation names the
// preference as stored ("Auto · balanced").
inline constexpr std::string_view kDefaultStrategyLabel = "Auto · Balanced";

// The three platform rows the assistant chat page offers, WeChat first.
Array<AssistantChatIMPlatformInfo> defaultAssistantChatPlatforms();
// The seed member: the three rows, no bindings or sessions, the automatic
// "balanced" strategy, stamped now.
AssistantChatIMState defaultAssistantChatIMState(base::Time now);
// The strategy with its mode, preference and texts cleaned and a blank
// display label filled; updated_at unchanged.
AssistantChatIMStrategy normalizeAssistantChatStrategy(AssistantChatIMStrategy strategy);
// The member with its defaults filled; removes and sorts nothing.
AssistantChatIMState normalizeAssistantChatIMState(AssistantChatIMState state, base::Time now);
// A normalised copy that shares nothing with state (records are plain values).
AssistantChatIMState cloneAssistantChatIMState(const AssistantChatIMState& state, base::Time now);

// True iff the session's trimmed target type is exactly "assistant_chat".
bool IsAssistantChatSession(const QRCodeSession& session);
// Replaces the member's session copy with the gateway's assistant-chat
// sessions, newest created_at first (texts compared byte by byte; ties keep
// their order).
void SyncAssistantChatSessions(GatewayState& state);
// The name of the active persona binding that already serves the WeChat
// account of session (whose credential is credential), or blank.
std::string AssistantChatCredentialHolder(const GatewayState& state, const QRCodeSession& session,
                                          const PlatformCredential& credential);

// What tells the conversations of WeChat senders apart, before any restart.
struct AssistantChatWechatBaseKeys {
  std::string UserID;       // "assistant-chat:wechat:" + sender
  std::string SessionBase;  // "assistant-chat:<binding key>:wechat:<sender>"
  std::string EpochKey;     // binding key, "wechat", sender joined with 0x00
};

// The base keys of a message from fromUserID received on the runtime entry
// whose assistant-chat binding id and persona binding id are given (either
// may be blank); "wechat assistant chat user id is empty" for a blank sender.
base::Result<AssistantChatWechatBaseKeys> assistantChatWechatSessionBaseKeys(const std::string& assistantChatBindingID,
                                                                            const std::string& personaBindingID,
                                                                            std::string_view fromUserID);
// The session id: the base, followed by ":" and the trimmed epoch when
// epochs holds a non-blank one under the epoch key.
std::string AssistantChatSessionID(const AssistantChatWechatBaseKeys& keys,
                                   const std::map<std::string, std::string>& epochs);

}  // namespace brindell::service::gateway

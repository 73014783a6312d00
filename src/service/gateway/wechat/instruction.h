// The plain texts of a WeChat reply: the system instruction that makes the
// chat model speak as a persona of the persona console (its texts, sliders
// and rules), the plainer default instruction, the agent framework's user
// and session ids of a persona conversation, and the latency text the
// console shows. Nothing here holds state or reaches another service.
#pragma once

#include "base/error/error.h"
#include "service/gateway/ilink/message.h"
#include "service/persona/records.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace brindell::service::gateway {

// The name a persona reply falls back to.
inline constexpr const char* kDefaultPersonaName = "虚拟人物";

// The persona instruction: who speaks, the persona's filled fields, the
// style line, the rule line and the extra texts, one per line.
std::string buildPersonaInstruction(const persona::AgentRuntimeProfile& profile);
// "交流风格: ..." from the sliders outside their middle band, or "".
std::string personaSliderInstruction(const persona::PersonaRecord& persona);
// "行为规则: ..." with two or three phrases.
std::string personaRuleInstruction(bool suggestFirst, bool useEmoji, bool allowSmallTalk);
// The texts that are not blank, in order, unchanged.
std::vector<std::string> filterNonEmpty(const std::vector<std::string>& texts);
// The instruction without a persona, for the given name.
std::string defaultWechatInstruction(const std::string& name);

// The user id ("wechat:" + sender) and session id of a persona conversation
// with the message's sender; fails when the sender is blank.
base::Result<std::pair<std::string, std::string>> personaWechatSessionKeys(const std::string& agentID,
                                                                           const ilink::Message& message);
// "persona:<agent>:<platform>:<user>", each part trimmed.
std::string personaSessionID(const std::string& agentID, const std::string& platform, const std::string& userID);

// "" for zero or less, "<n> ms" below a second, else "<s.s> s".
std::string formatLatency(std::chrono::nanoseconds elapsed);

}  // namespace brindell::service::gateway

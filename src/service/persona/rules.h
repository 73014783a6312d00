// The persona console's rules over its records, without the store: the seed
// state, the normalisation of a loaded file with the removal of the demo
// records, agent defaults and the model selection, platform keys, version
// and counter texts, the bounded lists and the conversation summary.
#pragma once

#include "base/text/time.h"
#include "service/persona/records.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace brindell::service::persona {

inline constexpr std::string_view kDefaultAvatar = "/logo/logo_32.png";
inline constexpr std::size_t kMaxRecentActivities = 12;
inline constexpr std::size_t kMaxAgentLogs = 8;
inline constexpr std::size_t kMaxConversationMessages = 16;

// "updated_at" at t: RFC 3339 in the local zone, whole seconds.
std::string UpdatedAtText(base::Time t);
// The clock text of t: local "HH:MM".
std::string ClockText(base::Time t);

// The seed: no personas, agents or activities (empty lists, not null), the
// default memory policy, the five capability modules, "updated_at" at now.
PersonaConsoleState defaultPersonaConsoleState(base::Time now);

// Drops the demo personas "persona-assistant", "persona-companion",
// "persona-expert", the demo agents "agent-1".."agent-3" and agents bound to
// a demo persona, and activities that target any of them; active ids that
// name one become "". Null lists stay null; agent logs are not filtered.
PersonaConsoleState stripDemoRecords(PersonaConsoleState state);

// A loaded state made whole: demo records dropped, memory texts, an empty
// "updated_at" (now), persona and agent defaults. Lists absent from the file
// and the capability modules stay as read.
PersonaConsoleState normalizeConsoleState(PersonaConsoleState state, base::Time now);

// Persona defaults: avatar, version "v1", tags, gender, temperament,
// relationship and worldview. No id is made.
void ApplyPersonaDefaults(PersonaRecord& p);

// Agent defaults: avatar, lists, "auto" strategy, model selection, trimmed
// custom model, "info" tone. The status gets no default.
AgentRecord normalizeAgent(AgentRecord agent);
// As normalizeAgent, leaving an empty avatar for the caller to settle.
void ApplyAgentDefaultsExceptAvatar(AgentRecord& agent);

// The three trimmed texts when any is set; else the custom model read as a
// {"text","image","voice"} object when it is one with a value; else the
// trimmed custom model as the text model.
AgentModelSelection normalizeAgentModelSelection(std::string_view text, std::string_view image,
                                                 std::string_view voice, std::string_view custom_model);

// The trimmed, lower-cased platform; "微信" is "wechat" and "飞书" "feishu".
std::string normalizePlatformKey(std::string_view platform);

// The version after a stored one: "v" and its leading integer plus one
// (one leading "v" dropped first); "v1" when it has none.
std::string bumpVersion(std::string_view stored);

// The counter after one: commas dropped, "1" when empty, a decimal integer
// plus one, anything else unchanged.
std::string incrementCounter(std::string_view counter);

// The user's and the reply's texts of one gateway conversation as its log
// names them: trimmed and cut to 28 and 40 bytes on whole characters ("..."
// after a cut).
std::pair<std::string, std::string> gatewayConversationExcerpts(std::string_view user_text,
                                                                std::string_view reply_text);
// The log detail of one gateway conversation, of the excerpts above.
std::string summarizeGatewayConversation(std::string_view user_text, std::string_view reply_text);

// The first of a and b whose trimmed form is not empty, untrimmed; "" when both are blank.
std::string FirstNonBlank(std::string_view a, std::string_view b);

}  // namespace brindell::service::persona

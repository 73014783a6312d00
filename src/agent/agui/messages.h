// Rebuilding a conversation's messages from the AG-UI events a server
// recorded for it (track "agui"), for messages snapshots: the user's
// messages, assistant texts with their tool calls (and how an answer the
// token limit cut ended), tool results and reasoning, in the order they
// happened.
#pragma once

#include "agent/agui/event.h"
#include "agent/agui/input.h"

#include <string_view>
#include <vector>

namespace brindell::agent::agui {

// The CUSTOM event under which the server records a run's user message
// (its value is the AG-UI message as the client sent it).
inline constexpr std::string_view kUserMessageEventName = "agui.user_message";
// The CUSTOM event that follows an answer the token limit ended, its value
// {"messageId": the answer's text message, or "" when it had none,
// "finishReason": "length"}: the answer's message keeps the reason.
inline constexpr std::string_view kFinishReasonEventName = "finish_reason";

// A user message recorded again under the id of the newest user message
// before it asks that message again: it stands once, and what was answered
// to it before gives way to what follows.
std::vector<Message> MessagesFromEvents(const std::vector<Event>& events);

// The id of the newest user message recorded in events; empty when none.
std::string LastUserMessageID(const std::vector<Event>& events);

}  // namespace brindell::agent::agui

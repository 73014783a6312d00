// AG-UI protocol events: the records the web panel reads from a run's event
// stream. One Event holds its "type", its millisecond "timestamp" and the
// type's own members; the constructors below build each kind with the
// protocol's member names, stamped with the current time.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::agent::agui {

inline constexpr std::string_view kRunStarted = "RUN_STARTED";
inline constexpr std::string_view kRunFinished = "RUN_FINISHED";
inline constexpr std::string_view kRunError = "RUN_ERROR";
inline constexpr std::string_view kStepStarted = "STEP_STARTED";
inline constexpr std::string_view kStepFinished = "STEP_FINISHED";
inline constexpr std::string_view kTextMessageStart = "TEXT_MESSAGE_START";
inline constexpr std::string_view kTextMessageContent = "TEXT_MESSAGE_CONTENT";
inline constexpr std::string_view kTextMessageEnd = "TEXT_MESSAGE_END";
inline constexpr std::string_view kTextMessageChunk = "TEXT_MESSAGE_CHUNK";
inline constexpr std::string_view kReasoningStart = "REASONING_START";
inline constexpr std::string_view kReasoningEnd = "REASONING_END";
inline constexpr std::string_view kReasoningMessageStart = "REASONING_MESSAGE_START";
inline constexpr std::string_view kReasoningMessageContent = "REASONING_MESSAGE_CONTENT";
inline constexpr std::string_view kReasoningMessageEnd = "REASONING_MESSAGE_END";
inline constexpr std::string_view kReasoningMessageChunk = "REASONING_MESSAGE_CHUNK";
inline constexpr std::string_view kThinkingStart = "THINKING_START";
inline constexpr std::string_view kThinkingEnd = "THINKING_END";
inline constexpr std::string_view kThinkingTextMessageStart = "THINKING_TEXT_MESSAGE_START";
inline constexpr std::string_view kThinkingTextMessageContent = "THINKING_TEXT_MESSAGE_CONTENT";
inline constexpr std::string_view kThinkingTextMessageEnd = "THINKING_TEXT_MESSAGE_END";
inline constexpr std::string_view kToolCallStart = "TOOL_CALL_START";
inline constexpr std::string_view kToolCallArgs = "TOOL_CALL_ARGS";
inline constexpr std::string_view kToolCallEnd = "TOOL_CALL_END";
inline constexpr std::string_view kToolCallChunk = "TOOL_CALL_CHUNK";
inline constexpr std::string_view kToolCallResult = "TOOL_CALL_RESULT";
inline constexpr std::string_view kStateSnapshot = "STATE_SNAPSHOT";
inline constexpr std::string_view kStateDelta = "STATE_DELTA";
inline constexpr std::string_view kMessagesSnapshot = "MESSAGES_SNAPSHOT";
inline constexpr std::string_view kCustom = "CUSTOM";
inline constexpr std::string_view kRaw = "RAW";

struct Event {
  std::string type;
  std::int64_t timestamp = 0;  // milliseconds since the Unix epoch; 0 when none
  base::Json fields = base::Json::object();  // the members besides "type" and "timestamp"

  // The text member key ("messageId", "delta", ...), or "" when absent or no text.
  std::string Text(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(const std::string& key, base::Json value) { fields[key] = std::move(value); }
  // True iff the event ends a run (RUN_FINISHED or RUN_ERROR).
  bool Terminal() const { return type == kRunFinished || type == kRunError; }
};

// The current time in milliseconds since the Unix epoch.
std::int64_t NowMillis();

// {"type", "timestamp" (when set), members...}.
base::Json EventToJSON(const Event& ev);
// Fails when doc is no object or has no text "type".
base::Result<Event> EventFromJSON(const base::Json& doc);

Event NewEvent(std::string_view type, base::Json fields = base::Json::object());

Event NewRunStarted(const std::string& thread_id, const std::string& run_id);
Event NewRunFinished(const std::string& thread_id, const std::string& run_id);
// code is left out when empty.
Event NewRunError(const std::string& message, const std::string& code = "");
Event NewStepStarted(const std::string& step_name);
Event NewStepFinished(const std::string& step_name);

Event NewTextMessageStart(const std::string& message_id, const std::string& role = "assistant");
Event NewTextMessageContent(const std::string& message_id, const std::string& delta);
Event NewTextMessageEnd(const std::string& message_id);
Event NewTextMessageChunk(const std::string& message_id, const std::string& role, const std::string& delta);

Event NewReasoningStart(const std::string& message_id);
Event NewReasoningEnd(const std::string& message_id);
Event NewReasoningMessageStart(const std::string& message_id);
Event NewReasoningMessageContent(const std::string& message_id, const std::string& delta);
Event NewReasoningMessageEnd(const std::string& message_id);
Event NewReasoningMessageChunk(const std::string& message_id, const std::string& delta);

// The panel's names for reasoning; they carry no message id.
Event NewThinkingStart(const std::optional<std::string>& title = std::nullopt);
Event NewThinkingEnd();
Event NewThinkingTextMessageStart();
Event NewThinkingTextMessageContent(const std::string& delta);
Event NewThinkingTextMessageEnd();

// parent_message_id is left out when empty.
Event NewToolCallStart(const std::string& tool_call_id, const std::string& name, const std::string& parent_message_id);
Event NewToolCallArgs(const std::string& tool_call_id, const std::string& delta);
Event NewToolCallEnd(const std::string& tool_call_id);
// Empty members are left out.
Event NewToolCallChunk(const std::string& tool_call_id, const std::string& name, const std::string& parent_message_id,
                       const std::string& delta);
Event NewToolCallResult(const std::string& message_id, const std::string& tool_call_id, const std::string& content);

Event NewStateSnapshot(base::Json snapshot);
// delta is a JSON Patch: a list of operations.
Event NewStateDelta(base::Json delta);
// messages is a list of AG-UI messages (see input.h).
Event NewMessagesSnapshot(base::Json messages);
Event NewCustom(const std::string& name, base::Json value);
Event NewRaw(base::Json event, const std::string& source = "");

}  // namespace brindell::agent::agui

/*
 * Builds AG-UI protocol events and converts them to and from JSON. An event keeps its type and
 * timestamp apart from its other fields, which sit in one JSON object; EventToJSON merges the
 * three into a flat document and EventFromJSON splits them again. The New functions each fix a
 * type and its field names and go through NewEvent, which stamps the current time. Optional string
 * fields that are empty are mostly left out instead of being sent as "".
 */
#include "agent/agui/event.h"

#include <chrono>

namespace brindell::agent::agui {

using base::Json;

// A missing key and a value that is not a string both give "", so callers who must tell them apart
// need Has as well.
std::string Event::Text(std::string_view key) const {
  auto it = fields.find(key);
  if (it == fields.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// True for a key whose value is null too, and false if fields is not an object.
bool Event::Has(std::string_view key) const { return fields.contains(key); }

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json EventToJSON(const Event& ev) {
  // Fields that are not an object, such as null, become an empty one, because the keys below can
  // only be set on an object.
  Json out = ev.fields.is_object() ? ev.fields : Json::object();
  // Written after the fields are copied, so the event's own type wins over a "type" key among
  // them.
  out["type"] = ev.type;
  // Zero stands for no timestamp and is left out of the document.
  if (ev.timestamp != 0) out["timestamp"] = ev.timestamp;
  return out;
}

// Only the type is required. Keys unknown here stay in fields, so an event of a newer or foreign
// type survives being read and written again.
base::Result<Event> EventFromJSON(const Json& doc) {
  if (!doc.is_object()) return base::Err("AG-UI event is not a JSON object");
  auto type = doc.find("type");
  if (type == doc.end() || !type->is_string()) return base::Err("AG-UI event has no type");
  Event ev{.type = type->get<std::string>()};
  if (auto ts = base::GetInt(doc, "timestamp")) ev.timestamp = *ts;
  ev.fields = doc;
  // Both keys are removed so that they live in one place only. A timestamp that could not be read
  // as an integer is dropped here as well.
  ev.fields.erase("type");
  ev.fields.erase("timestamp");
  return ev;
}

Event NewEvent(std::string_view type, Json fields) {
  return Event{.type = std::string(type), .timestamp = NowMillis(), .fields = std::move(fields)};
}

Event NewRunStarted(const std::string& thread_id, const std::string& run_id) {
  // The double braces matter: nlohmann::json turns a list of pairs that start with a string into
  // an object, while a single {"threadId", thread_id} would become an array of two strings.
  return NewEvent(kRunStarted, {{"threadId", thread_id}, {"runId", run_id}});
}

Event NewRunFinished(const std::string& thread_id, const std::string& run_id) {
  return NewEvent(kRunFinished, {{"threadId", thread_id}, {"runId", run_id}});
}

Event NewRunError(const std::string& message, const std::string& code) {
  Event ev = NewEvent(kRunError, {{"message", message}});
  if (!code.empty()) ev.Set("code", code);
  return ev;
}

Event NewStepStarted(const std::string& step_name) { return NewEvent(kStepStarted, {{"stepName", step_name}}); }
Event NewStepFinished(const std::string& step_name) { return NewEvent(kStepFinished, {{"stepName", step_name}}); }

Event NewTextMessageStart(const std::string& message_id, const std::string& role) {
  return NewEvent(kTextMessageStart, {{"messageId", message_id}, {"role", role}});
}
// The delta is sent even when empty, unlike in the chunk form below, which leaves out what it was
// not given.
Event NewTextMessageContent(const std::string& message_id, const std::string& delta) {
  return NewEvent(kTextMessageContent, {{"messageId", message_id}, {"delta", delta}});
}
Event NewTextMessageEnd(const std::string& message_id) {
  return NewEvent(kTextMessageEnd, {{"messageId", message_id}});
}
// Stands alone without a start or end event, so each part is optional: with just a delta of "Hi",
// the fields are {"delta": "Hi"}.
Event NewTextMessageChunk(const std::string& message_id, const std::string& role, const std::string& delta) {
  Event ev = NewEvent(kTextMessageChunk);
  if (!message_id.empty()) ev.Set("messageId", message_id);
  if (!role.empty()) ev.Set("role", role);
  if (!delta.empty()) ev.Set("delta", delta);
  return ev;
}

Event NewReasoningStart(const std::string& message_id) {
  return NewEvent(kReasoningStart, {{"messageId", message_id}});
}
Event NewReasoningEnd(const std::string& message_id) { return NewEvent(kReasoningEnd, {{"messageId", message_id}}); }
Event NewReasoningMessageStart(const std::string& message_id) {
  return NewEvent(kReasoningMessageStart, {{"messageId", message_id}, {"role", "reasoning"}});
}
Event NewReasoningMessageContent(const std::string& message_id, const std::string& delta) {
  return NewEvent(kReasoningMessageContent, {{"messageId", message_id}, {"delta", delta}});
}
Event NewReasoningMessageEnd(const std::string& message_id) {
  return NewEvent(kReasoningMessageEnd, {{"messageId", message_id}});
}
Event NewReasoningMessageChunk(const std::string& message_id, const std::string& delta) {
  Event ev = NewEvent(kReasoningMessageChunk);
  if (!message_id.empty()) ev.Set("messageId", message_id);
  if (!delta.empty()) ev.Set("delta", delta);
  return ev;
}

// Here the optional decides and not the text: a title that is set but empty is still sent.
Event NewThinkingStart(const std::optional<std::string>& title) {
  Event ev = NewEvent(kThinkingStart);
  if (title) ev.Set("title", *title);
  return ev;
}
Event NewThinkingEnd() { return NewEvent(kThinkingEnd); }
// Thinking text events carry no message id, so a reader can match start, content and end by their
// order alone.
Event NewThinkingTextMessageStart() { return NewEvent(kThinkingTextMessageStart); }
Event NewThinkingTextMessageContent(const std::string& delta) {
  return NewEvent(kThinkingTextMessageContent, {{"delta", delta}});
}
Event NewThinkingTextMessageEnd() { return NewEvent(kThinkingTextMessageEnd); }

// The parent message is named only when there is one; the call id is what ties the later argument,
// end and result events to this start.
Event NewToolCallStart(const std::string& tool_call_id, const std::string& name, const std::string& parent_message_id) {
  Event ev = NewEvent(kToolCallStart, {{"toolCallId", tool_call_id}, {"toolCallName", name}});
  if (!parent_message_id.empty()) ev.Set("parentMessageId", parent_message_id);
  return ev;
}
// The delta is a piece of the arguments' text and need not be valid JSON on its own.
Event NewToolCallArgs(const std::string& tool_call_id, const std::string& delta) {
  return NewEvent(kToolCallArgs, {{"toolCallId", tool_call_id}, {"delta", delta}});
}
Event NewToolCallEnd(const std::string& tool_call_id) { return NewEvent(kToolCallEnd, {{"toolCallId", tool_call_id}}); }
Event NewToolCallChunk(const std::string& tool_call_id, const std::string& name, const std::string& parent_message_id,
                       const std::string& delta) {
  Event ev = NewEvent(kToolCallChunk);
  if (!tool_call_id.empty()) ev.Set("toolCallId", tool_call_id);
  if (!name.empty()) ev.Set("toolCallName", name);
  if (!parent_message_id.empty()) ev.Set("parentMessageId", parent_message_id);
  if (!delta.empty()) ev.Set("delta", delta);
  return ev;
}
// The result is a message in its own right, with an id apart from the call's, and its role is
// fixed to "tool".
Event NewToolCallResult(const std::string& message_id, const std::string& tool_call_id, const std::string& content) {
  return NewEvent(kToolCallResult,
                  {{"messageId", message_id}, {"toolCallId", tool_call_id}, {"content", content}, {"role", "tool"}});
}

// The payload is moved in under a key of its own, so it may be any JSON value and its keys cannot
// clash with the event's.
Event NewStateSnapshot(Json snapshot) { return NewEvent(kStateSnapshot, {{"snapshot", std::move(snapshot)}}); }
Event NewStateDelta(Json delta) { return NewEvent(kStateDelta, {{"delta", std::move(delta)}}); }
Event NewMessagesSnapshot(Json messages) { return NewEvent(kMessagesSnapshot, {{"messages", std::move(messages)}}); }
Event NewCustom(const std::string& name, Json value) {
  return NewEvent(kCustom, {{"name", name}, {"value", std::move(value)}});
}
// The foreign event is nested whole under "event", which keeps its own type and timestamp apart
// from those of the wrapper.
Event NewRaw(Json event, const std::string& source) {
  Event ev = NewEvent(kRaw, {{"event", std::move(event)}});
  if (!source.empty()) ev.Set("source", source);
  return ev;
}

}  // namespace brindell::agent::agui

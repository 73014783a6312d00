/*
 * Answers a POST for a thread's history with a short AG-UI run over SSE: run started, a snapshot
 * of the messages, run finished. The handler parses the ids, loads the session and replays the
 * events of its AG-UI track; when that yields no messages, it converts the session's own model
 * events instead. Both roads end in the same filter, which keeps user, assistant and reasoning
 * messages, fills in missing ids and drops repeats. The replay depends on recorded order: an event
 * that opens a message fixes its place in the output, and later events find it again by id.
 * Rebuild state lives for one request; the options are what requests share.
 */
#include "service/work/runner/run/history.h"

#include "agent/agui/event.h"
#include "agent/agui/input.h"
#include "agent/agui/messages.h"
#include "agent/agui/recorder.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>

#include <unordered_map>
#include <unordered_set>

namespace brindell::service::work {

using base::Json;
namespace agui = agent::agui;

namespace {

constexpr std::string_view kHistoryReasoningRole = "reasoning";
constexpr std::string_view kHistoryUnknownTool = "unknown";
constexpr std::string_view kHistoryRunID = "history";
// The request is two ids; anything much larger is no history request.
constexpr std::size_t kMaxHistoryRequestBody = 1u << 20;

Json HistoryMessage(const std::string& id, std::string_view role) { return Json{{"id", id}, {"role", role}}; }

// Reasoning is not a text role: callers that show it test for it apart. System and tool roles fail
// here, so tool output reaches the history through the tool call cards.
bool IsHistoryTextRole(std::string_view role) { return role == agent::model::kRoleUser || role == agent::model::kRoleAssistant; }

// A message's text that grows with its deltas.
struct workHistoryTextState {
  // Deltas gather here and are copied into the message by its end event, by a chunk, or by Take
  // when the end was never recorded.
  std::string content;
  // Position in out_, not a pointer, since out_ reallocates as messages are added.
  std::size_t index = 0;
};

// A tool call's card. The message at msg_index gets the segment (with the
// data map inside it) once the last event is applied, so every change
// before that shows in it.
struct workHistoryToolCallState {
  std::string id;
  std::string name{kHistoryUnknownTool};
  std::string parent_id;
  std::string args;
  std::string result;
  Json segment;
  Json data;
  // Set when the card is created; it stays right because out_ is only appended to until Take.
  std::size_t msg_index = 0;
  bool completed = false;

  // The status follows the last event applied, so the card of a run that broke off during its
  // arguments stays "streaming".
  void Apply(std::string_view event_type, std::string_view status) {
    data["eventType"] = event_type;
    segment["status"] = status;
  }
};

// Name "search" and id "c1" give "toolcall-search-c1"; an empty part becomes "unknown". The type
// holds the name, so it must be made again when the name becomes known.
std::string workHistoryToolCallSegmentType(const std::string& name, const std::string& id) {
  return "toolcall-" + (name.empty() ? std::string(kHistoryUnknownTool) : name) + "-" +
         (id.empty() ? std::string(kHistoryUnknownTool) : id);
}

// A recorded event read in place: decoding it would copy every member.
struct HistoryEventView {
  // Both members point into data owned by the caller, so a view, and any text taken from it, must
  // not outlive the handling of its event.
  std::string_view type;
  const Json& raw;

  // The text member key, or "" when absent or no text.
  std::string_view Text(const char* key) const {
    auto it = raw.find(key);
    if (it == raw.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
  }
  // Tells an empty delta from an absent one, which Text cannot: a chunk with an empty delta still
  // writes its content, one without a delta leaves it alone.
  bool HasText(const char* key) const {
    auto it = raw.find(key);
    return it != raw.end() && it->is_string();
  }
};

// One pass over a track's events.
class HistoryTrackRebuild {
 public:
  // Thinking events are handled here because they are matched without a message id: the one open
  // thinking text is tracked by a made-up id. Everything else goes on to ApplyEvent.
  void Apply(const Json& raw) {
    const std::string type = workAGUIEventType(raw);
    if (type == agui::kThinkingStart || type == agui::kThinkingEnd) return;
    if (type == agui::kThinkingTextMessageStart) {
      // The counter is shared with made-up reasoning ids, so a first thinking text is
      // "work-history-thinking-1" and a reasoning text made up after it
      // "work-history-reasoning-2".
      thinking_id_ = "work-history-thinking-" + std::to_string(++seq_);
      StartText(thinking_id_, kHistoryReasoningRole);
      return;
    }
    if (type == agui::kThinkingTextMessageContent) {
      const Json* delta = base::FindField(raw, "delta");
      // Content outside an open thinking text has no message to join and is dropped.
      if (!delta || !delta->is_string() || thinking_id_.empty()) return;
      if (auto* st = Text(thinking_id_)) st->content += delta->get_ref<const std::string&>();
      return;
    }
    if (type == agui::kThinkingTextMessageEnd) {
      if (auto* st = Text(thinking_id_)) out_[st->index]["content"] = st->content;
      thinking_id_.clear();
      return;
    }
    // An event without a type is no AG-UI event.
    if (!type.empty()) ApplyEvent(HistoryEventView{.type = type, .raw = raw});
  }

  // Finishes the messages and hands them over. It moves the cards and out_ away, so it is called
  // once, after the last event.
  std::vector<Json> Take() {
    for (auto& call : calls_) {
      // The data map goes into the segment this late because events up to the last may still
      // change either of them.
      call.segment["data"] = std::move(call.data);
      out_[call.msg_index]["content"] = Json::array({std::move(call.segment)});
    }
    for (auto& [id, st] : texts_) {
      Json& m = out_[st.index];
      auto it = m.find("content");
      // A text whose end was never recorded, as when the run broke off, still shows what had
      // arrived. Content already written stays, and a text without any gets no content member.
      if ((it == m.end() || !it->is_string()) && !st.content.empty()) m["content"] = st.content;
    }
    return workVisibleHistoryMessages(std::move(out_));
  }

 private:
  void ApplyEvent(const HistoryEventView& ev) {
    const std::string_view t = ev.type;
    // May be empty. No text is ever stored under an empty id, so the lookups below then find
    // nothing and the event is dropped.
    const std::string id(ev.Text("messageId"));
    if (t == agui::kTextMessageStart) {
      if (id.empty()) return;
      std::string role = RoleOf(ev);
      // A message of another role is not opened, so its deltas find no text started for them.
      if (IsHistoryTextRole(role)) StartText(id, role);
    } else if (t == agui::kTextMessageContent || t == agui::kReasoningMessageContent) {
      if (auto* st = Text(id)) st->content += ev.Text("delta");
    } else if (t == agui::kTextMessageEnd) {
      if (auto* st = Text(id)) out_[st->index]["content"] = st->content;
    } else if (t == agui::kTextMessageChunk) {
      if (id.empty()) return;
      std::string role = RoleOf(ev);
      if (IsHistoryTextRole(role)) Chunk(ev, id, role);
    } else if (t == agui::kReasoningMessageStart) {
      if (id.empty()) return;
      StartText(id, kHistoryReasoningRole);
      // Remembered so that reasoning chunks without an id join this message.
      reasoning_id_ = id;
    } else if (t == agui::kReasoningMessageEnd) {
      if (auto* st = Text(id)) out_[st->index]["content"] = st->content;
      if (id == reasoning_id_) reasoning_id_.clear();
    } else if (t == agui::kReasoningMessageChunk) {
      // A chunk's own id wins, then the open reasoning message; with neither, a message is made up
      // and remembered, so the next chunk without an id continues it.
      std::string rid = id.empty() ? reasoning_id_ : id;
      if (rid.empty()) {
        rid = "work-history-reasoning-" + std::to_string(++seq_);
        reasoning_id_ = rid;
        StartText(rid, kHistoryReasoningRole);
      }
      Chunk(ev, rid, kHistoryReasoningRole);
    } else if (t == agui::kToolCallStart) {
      Call(ev.Text("toolCallId"), ev.Text("toolCallName"), ev.Text("parentMessageId")).Apply(t, "pending");
    } else if (t == agui::kToolCallArgs) {
      // Arguments may come before a start event or without one: Call then opens the card under the
      // name "unknown", and a later event with the name corrects it.
      auto& call = Call(ev.Text("toolCallId"), "", "");
      call.args += ev.Text("delta");
      // The card holds the whole text so far, not the delta: after "ab" and "c" it shows "abc".
      call.data["args"] = call.args;
      call.Apply(t, "streaming");
    } else if (t == agui::kToolCallChunk) {
      auto& call = Call(ev.Text("toolCallId"), ev.Text("toolCallName"), ev.Text("parentMessageId"));
      if (ev.HasText("delta")) {
        call.args += ev.Text("delta");
        call.data["args"] = call.args;
      }
      call.Apply(t, "streaming");
    } else if (t == agui::kToolCallEnd) {
      auto& call = Call(ev.Text("toolCallId"), "", "");
      call.completed = true;
      call.Apply(t, "complete");
    } else if (t == agui::kToolCallResult) {
      auto& call = Call(ev.Text("toolCallId"), "", "");
      // Results of one call are joined in order. A result also completes the call, so a missing
      // end event does not leave the card open.
      call.result += ev.Text("content");
      call.completed = true;
      call.data["result"] = call.result;
      call.Apply(t, "complete");
    } else if (t == agui::kCustom) {
      // The user's turn is recorded as a custom event that carries the whole message as its value;
      // other custom events add nothing to the history.
      if (ev.Text("name") != agui::kUserMessageEventName) return;
      auto it = ev.raw.find("value");
      if (it == ev.raw.end() || it->is_null()) return;
      auto m = workAGUIMessageFromAny(*it);
      // Added as it stands, without an entry in texts_, because it is already complete and has no
      // deltas to wait for.
      if (m && (*m)["role"] == agent::model::kRoleUser) out_.push_back(std::move(*m));
    }
  }

  // A start or chunk without a role counts as the assistant's.
  static std::string RoleOf(const HistoryEventView& ev) {
    std::string_view role = ev.Text("role");
    return std::string(role.empty() ? agent::model::kRoleAssistant : role);
  }

  // Null when no text was started under id; callers take that as a reason to skip the event or, in
  // Chunk, to start one.
  workHistoryTextState* Text(const std::string& id) {
    auto it = texts_.find(id);
    return it == texts_.end() ? nullptr : &it->second;
  }

  // A new message of this id; a text of the same id before it keeps its
  // message but grows no more. Threads recorded when an answer took the
  // upstream's completion id may start several under one id: each later one
  // is shown apart, as "<id>-2", "<id>-3", ...
  void StartText(const std::string& id, std::string_view role) {
    // The index must be read before the push below. The key stays the recorded id, since deltas
    // name that: after a second start of "m1", a delta for "m1" grows the message shown as "m1-2".
    texts_[id] = workHistoryTextState{.index = out_.size()};
    const int n = ++starts_[id];
    out_.push_back(HistoryMessage(n == 1 ? id : id + "-" + std::to_string(n), role));
  }

  // Chunks need no start or end event: the first opens the message, and each one with a delta
  // writes the full text so far into it.
  void Chunk(const HistoryEventView& ev, const std::string& id, std::string_view role) {
    auto* st = Text(id);
    if (!st) {
      StartText(id, role);
      st = Text(id);
    }
    if (!ev.HasText("delta")) return;
    st->content += ev.Text("delta");
    out_[st->index]["content"] = st->content;
  }

  // Finds the card of a call or opens one where the call first appears. The reference points into
  // calls_ and holds only until another call is added, so use it before calling this again.
  workHistoryToolCallState& Call(std::string_view id_in, std::string_view name_in, std::string_view parent_in) {
    std::string id = base::TrimmedCopy(id_in);
    // A made-up id is new for each event that lacks one. The first is "work-history-tool-1", and
    // its message, prefixed below, gets the id "work-history-tool-work-history-tool-1".
    if (id.empty()) id = "work-history-tool-" + std::to_string(++tool_seq_);
    const std::string name = base::TrimmedCopy(name_in);
    const std::string parent = base::TrimmedCopy(parent_in);
    // The size is the index the new card will have; for a known id it is ignored and the stored
    // index stays.
    auto [it, fresh] = call_index_.try_emplace(id, calls_.size());
    if (fresh) {
      // msg_index is the place of the message pushed below, so it must be read before that push.
      workHistoryToolCallState call{.id = id, .parent_id = parent, .msg_index = out_.size()};
      call.data = {{"id", id},
                   {"toolCallId", id},
                   {"toolCallName", kHistoryUnknownTool},
                   {"name", kHistoryUnknownTool},
                   {"eventType", agui::kToolCallStart},
                   {"parentMessageId", parent}};
      call.segment = {{"type", workHistoryToolCallSegmentType(std::string(kHistoryUnknownTool), id)},
                      {"status", "pending"},
                      {"strategy", "append"}};
      calls_.push_back(std::move(call));
      out_.push_back(HistoryMessage("work-history-tool-" + id, agent::model::kRoleAssistant));
    }
    auto& call = calls_[it->second];
    // Argument, end and result events pass no name, so a blank or "unknown" one must not replace a
    // name already learnt.
    if (!name.empty() && name != kHistoryUnknownTool) {
      call.name = name;
      call.data["toolCallName"] = name;
      call.data["name"] = name;
      call.segment["type"] = workHistoryToolCallSegmentType(name, id);
    }
    if (!parent.empty()) {
      call.parent_id = parent;
      call.data["parentMessageId"] = parent;
    }
    return call;
  }

  // Grows at the end only, which keeps every stored index valid.
  std::vector<Json> out_;
  // By recorded id, the latest text started under it.
  std::unordered_map<std::string, workHistoryTextState> texts_;
  std::unordered_map<std::string, int> starts_;  // messages started under each id
  std::unordered_map<std::string, std::size_t> call_index_;
  std::vector<workHistoryToolCallState> calls_;  // in the order they appeared
  int seq_ = 0;                                  // made-up thinking and reasoning ids
  int tool_seq_ = 0;                             // made-up tool call ids
  // Empty while no reasoning message is open to chunks without an id.
  std::string reasoning_id_;
  std::string thinking_id_;
};

// Works with workHistoryContentText, which calls it for array items. A text or binary item adds
// its "text" or nothing; without that case a binary item's "data" would be taken as text.
void AppendHistoryPlainText(std::string& out, const Json& item) {
  // An input content gives its text only, never its inline data.
  if (item.is_object()) {
    auto type = base::GetString(item, "type");
    if (type && (*type == "text" || *type == "binary")) {
      out += base::GetString(item, "text").value_or("");
      return;
    }
  }
  out += workHistoryContentText(item);
}

// "jpeg" becomes "image/jpeg", "image/webp" stays as it is, and a blank format counts as
// "image/png".
std::string HistoryImageMIME(const std::string& format) {
  std::string mime = base::TrimmedCopy(format);
  if (mime.empty()) return "image/png";
  if (mime.find('/') == std::string::npos) mime = "image/" + mime;
  return mime;
}

// Body {threadId, runId}, both trimmed, the run id "history" when blank.
base::Result<std::pair<std::string, std::string>> ParseHistoryRequest(net::Request& r) {
  auto body = r.ReadBody(kMaxHistoryRequestBody);
  if (!body) return tl::unexpected(body.error());
  auto doc = base::ParseJSON(*body);
  if (!doc) return tl::unexpected(doc.error());
  if (!doc->is_object()) return base::Err("history request must be a JSON object");
  std::string ids[2];
  const char* keys[2] = {"threadId", "runId"};
  for (int i = 0; i < 2; ++i) {
    const Json* v = base::FindField(*doc, keys[i]);
    // An absent or null id stays empty. For threadId the handler turns that into its own 400; a
    // value of another type fails here.
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return base::Err("{} must be a string", keys[i]);
    ids[i] = base::TrimmedCopy(v->get_ref<const std::string&>());
  }
  if (ids[1].empty()) ids[1] = kHistoryRunID;
  return std::pair{ids[0], ids[1]};
}

}  // namespace

std::string workAGUIEventType(const Json& event) {
  auto type = base::GetString(event, "type");
  return type ? base::TrimmedCopy(*type) : "";
}

// Passes the value through the AG-UI message type, so the result has that type's JSON form. Gives
// nothing when it does not parse or lacks an id or a role.
std::optional<Json> workAGUIMessageFromAny(const Json& value) {
  auto m = agui::MessageFromJSON(value);
  if (!m || m->id.empty() || m->role.empty()) return std::nullopt;
  return agui::MessageToJSON(*m);
}

// Flattens content of any shape to text. An object gives the first of "text", "data" and "content"
// that yields some, an array its items joined without a separator; numbers, booleans and null give
// "".
std::string workHistoryContentText(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_object()) {
    for (const char* key : {"text", "data", "content"}) {
      if (auto it = content.find(key); it != content.end()) {
        std::string text = workHistoryContentText(*it);
        if (!text.empty()) return text;
      }
    }
    return "";
  }
  std::string out;
  if (content.is_array()) {
    for (const auto& item : content) AppendHistoryPlainText(out, item);
  }
  return out;
}

// With an id the content does not count: user message "m1" has the key "user:id:m1" whatever it
// says, and an assistant message "m1" has another. Without an id, equal role and content make
// equal keys.
std::string workHistoryMessageDedupeKey(const Json& message) {
  const std::string role = base::GetString(message, "role").value_or("");
  const std::string id = base::GetString(message, "id").value_or("");
  if (!id.empty()) return role + ":id:" + id;
  const Json* content = base::FindField(message, "content");
  return role + ":" + base::EncodeJSON(content ? *content : Json(), {.escape_html = false});
}

// The common last step of both sources. Order is kept, and of messages with the same key the first
// stays.
std::vector<Json> workVisibleHistoryMessages(std::vector<Json> messages) {
  std::vector<Json> out;
  out.reserve(messages.size());
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Json& m = messages[i];
    if (!m.is_object()) continue;
    const std::string role = base::GetString(m, "role").value_or("");
    if (!IsHistoryTextRole(role) && role != kHistoryReasoningRole) continue;
    // Reasoning with nothing but white space is dropped, while a user or assistant message without
    // text is kept.
    if (role == kHistoryReasoningRole) {
      const Json* content = base::FindField(m, "content");
      if (!content || base::IsBlank(workHistoryContentText(*content))) continue;
    }
    // The number is the position in the input, dropped entries included, so the third message gets
    // "work-history-2". It is set before the key is made, so equal messages without ids are not
    // merged by their content.
    if (base::IsBlank(base::GetString(m, "id").value_or(""))) m["id"] = "work-history-" + std::to_string(i);
    std::string key = workHistoryMessageDedupeKey(m);
    if (!key.empty() && !seen.insert(std::move(key)).second) continue;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Json> workMessagesFromAGUIEvents(const std::vector<Json>& events) {
  HistoryTrackRebuild rebuild;
  for (const auto& ev : events) rebuild.Apply(ev);
  return rebuild.Take();
}

std::vector<Json> workMessagesFromAGUITrack(const base::Context& ctx, agent::session::Service& service,
                                            const agent::session::Session& session) {
  // Tracks are an optional ability of a session service. Without them, or when reading them fails,
  // the empty result sends the caller on to the session's events.
  auto* tracks = dynamic_cast<agent::session::TrackService*>(&service);
  if (!tracks) return {};
  auto got = tracks->GetTrackEvents(ctx, session.key(), std::string(agui::kTrackName));
  if (!got || got->empty()) return {};
  std::vector<Json> events;
  events.reserve(got->size());
  // The payloads are moved out, so got must not be read for them afterwards.
  for (auto& te : *got) events.push_back(std::move(te.payload));
  return workMessagesFromAGUIEvents(events);
}

// Gives a plain string for a message without parts, otherwise an array of parts with the message's
// own text first.
Json workAGUIContentFromModelMessage(const agent::model::Message& message) {
  if (message.content_parts.empty()) return message.content;
  agui::Message m;
  if (!base::IsBlank(message.content)) m.parts.push_back({.type = "text", .text = message.content});
  for (const auto& p : message.content_parts) {
    if (p.type == agent::model::kPartText) {
      if (p.text && !p.text->empty()) m.parts.push_back({.type = "text", .text = *p.text});
    } else if (p.type == agent::model::kPartImage) {
      if (p.image) m.parts.push_back({.type = "binary", .mime_type = HistoryImageMIME(p.image->format), .url = p.image->url});
    } else if (p.type == agent::model::kPartFile) {
      if (!p.file) continue;
      std::string mime = base::TrimmedCopy(p.file->mime_type);
      // A blank type becomes the general binary one.
      m.parts.push_back({.type = "binary",
                         .mime_type = mime.empty() ? "application/octet-stream" : mime,
                         .id = base::TrimmedCopy(p.file->file_id),
                         .url = base::TrimmedCopy(p.file->url),
                         .filename = base::TrimmedCopy(p.file->name)});
    }
  }
  // No part was usable, so the content is the plain text after all, not an empty array.
  if (m.parts.empty()) return message.content;
  // The message serves only to have its parts encoded as AG-UI content; the rest of the document
  // is discarded.
  Json doc = agui::MessageToJSON(m);
  return std::move(doc["content"]);
}

// The road for threads whose track yields no messages. It shows text and attachments but no tool
// cards or reasoning, since it reads user and assistant messages alone.
std::vector<Json> workMessagesFromSessionEvents(const agent::session::Session& session) {
  std::vector<Json> out;
  for (const auto& ev : session.Events()) {
    if (!ev.response) continue;
    for (const auto& choice : ev.response->choices) {
      const auto& msg = choice.message;
      if (!IsHistoryTextRole(msg.role) || (msg.content.empty() && msg.content_parts.empty())) continue;
      // The event's own id: the response's may be the upstream's, repeated
      // in every answer.
      Json m = HistoryMessage(base::TrimmedCopy(ev.id), msg.role);
      m["content"] = workAGUIContentFromModelMessage(msg);
      out.push_back(std::move(m));
    }
  }
  return workVisibleHistoryMessages(std::move(out));
}

// Three outcomes: an error when the lookup fails, an empty optional when the thread has no
// session, and otherwise a list, which may itself be empty.
base::Result<std::optional<std::vector<Json>>> workHistorySnapshotMessages(const base::Context& ctx,
                                                                           const workHistoryOptions& options,
                                                                           const std::string& thread_id) {
  if (!options.session_service) return base::Err(kWorkSessionServiceUnavailable);
  auto session =
      options.session_service->GetSession(ctx, agent::session::Key{options.app_name, options.user_id, thread_id});
  if (!session) return base::WrapErr(session.error(), "get work session: {}");
  if (!*session) return std::optional<std::vector<Json>>();
  auto messages = workMessagesFromAGUITrack(ctx, *options.session_service, **session);
  if (messages.empty()) messages = workMessagesFromSessionEvents(**session);
  return std::optional(std::move(messages));
}

void handleWorkHistorySnapshot(const workHistoryOptions& options, net::ResponseWriter& w, net::Request& r) {
  if (r.method == "OPTIONS") {
    w.Headers().Set("Access-Control-Allow-Methods", "POST");
    if (r.header.Has("Access-Control-Request-Headers")) {
      // The requested header names are echoed back, so the preflight allows whatever headers the
      // client asked to send.
      w.Headers().Set("Access-Control-Allow-Headers", r.header.Get("Access-Control-Request-Headers"));
    }
    w.WriteHeader(204);
    return;
  }
  if (r.method != "POST") {
    w.Headers().Set("Allow", "POST");
    net::WriteText(w, 405, "method not allowed");
    return;
  }
  auto req = ParseHistoryRequest(r);
  if (!req) {
    net::WriteText(w, 400, req.error().message());
    return;
  }
  const auto& [thread_id, run_id] = *req;
  if (thread_id.empty()) {
    net::WriteText(w, 400, "threadId is required");
    return;
  }
  // Loaded before the stream is opened, because a failure can be answered with a 500 only while no
  // SSE response has begun.
  auto messages = workHistorySnapshotMessages(r.ctx, options, thread_id);
  if (!messages) {
    net::WriteText(w, 500, messages.error().message());
    return;
  }
  // A thread without a session gives null here, one without messages an empty array.
  Json list = *messages ? Json(std::move(**messages)) : Json();
  net::PrepareSSE(w);
  // Each event is stamped as it is made; a client that went away fails the
  // write and the rest is not sent.
  auto send = [&w](const agui::Event& ev) {
    return static_cast<bool>(net::WriteSSE(w, "", base::EncodeJSON(agui::EventToJSON(ev), {.escape_html = false})));
  };
  // The snapshot is wrapped in a start and a finish so that the client sees one complete run; the
  // order must stay.
  if (!send(agui::NewRunStarted(thread_id, run_id))) return;
  if (!send(agui::NewMessagesSnapshot(std::move(list)))) return;
  send(agui::NewRunFinished(thread_id, run_id));
}

net::Handler newWorkHistoryHandler(workHistoryOptions options) {
  // The handler owns the options, so they last as long as it does; requests read them and do not
  // change them.
  return [options = std::move(options)](net::ResponseWriter& w, net::Request& r) {
    handleWorkHistorySnapshot(options, w, r);
  };
}

}  // namespace brindell::service::work

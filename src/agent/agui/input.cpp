/*
 * Turns JSON documents into run input records and back, and turns one message into the form the
 * model layer takes. Reading goes top down: a document is checked to be an object, then its lists
 * are read element by element, and the first failed check ends the read with its error, so a
 * caller gets a complete record or none. Absent or null members leave the record's default in
 * place, and unknown members are passed over. Writing leaves out most optional members that are
 * empty. The functions share no state.
 */
#include "agent/agui/input.h"

#include "base/crypto.h"

#include <nlohmann/json.hpp>

namespace brindell::agent::agui {

using base::Json;

namespace {

using TextField = std::pair<const char*, std::string*>;
using ConstTextField = std::pair<const char*, const std::string*>;

// Reads an optional text member; a member of another type is an error.
base::Status ReadText(const Json& doc, const char* key, std::string& out) {
  // out is written only when a string is found, so a default set beforehand survives an absent or
  // null member: a tool call sent without "type" stays "function". An empty string does overwrite
  // it.
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Err("{} must be a string", key);
  out = it->get<std::string>();
  return base::Ok();
}

// Has three outcomes: an error when the member is no list, a null pointer when it is absent or
// null, and otherwise a pointer to the list. Callers must test the result first and the pointer
// second. The pointer borrows from doc, so it holds only while doc lives unchanged.
base::Result<const Json*> ReadList(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return nullptr;
  if (!it->is_array()) return base::Err("{} must be a list", key);
  return &*it;
}

base::Result<InputContent> ContentFromJSON(const Json& doc) {
  if (!doc.is_object()) return base::Err("message content must be an object");
  InputContent c;
  // The pairs point at the members of c, so each read fills c in place. The value of "type" is not
  // checked here; a part of an unknown type is kept, and ToModelMessage skips it later.
  for (auto [key, field] : std::initializer_list<TextField>{{"type", &c.type}, {"text", &c.text}, {"mimeType", &c.mime_type}, {"id", &c.id},
                            {"url", &c.url}, {"data", &c.data}, {"filename", &c.filename}}) {
    if (auto st = ReadText(doc, key, *field); !st) return tl::unexpected(st.error());
  }
  return c;
}

Json ContentToJSON(const InputContent& c) {
  Json out = {{"type", c.type}};
  // A text part carries "text" even when it is empty, while the members below are written only
  // when they hold something.
  if (c.type == "text") out["text"] = c.text;
  for (auto [key, field] : std::initializer_list<ConstTextField>{{"mimeType", &c.mime_type}, {"id", &c.id}, {"url", &c.url}, {"data", &c.data},
                            {"filename", &c.filename}}) {
    if (!field->empty()) out[key] = *field;
  }
  return out;
}

}  // namespace

Json MessageToJSON(const Message& m) {
  Json out = {{"id", m.id}, {"role", m.role}};
  // Parts win over text when both are set. Empty text still gives "content": "", but a message
  // with neither gets no "content" at all, as does one read from an empty list.
  if (!m.parts.empty()) {
    Json parts = Json::array();
    for (const auto& p : m.parts) parts.push_back(ContentToJSON(p));
    out["content"] = std::move(parts);
  } else if (m.text) {
    out["content"] = *m.text;
  }
  if (!m.name.empty()) out["name"] = m.name;
  if (!m.tool_call_id.empty()) out["toolCallId"] = m.tool_call_id;
  if (!m.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& c : m.tool_calls) {
      // The arguments go out as the string they were collected as, without being parsed, so
      // incomplete JSON in them cannot fail here.
      calls.push_back({{"id", c.id}, {"type", c.type}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
    }
    out["toolCalls"] = std::move(calls);
  }
  if (!m.finish_reason.empty()) out["finishReason"] = m.finish_reason;
  return out;
}

base::Result<Message> MessageFromJSON(const Json& doc) {
  if (!doc.is_object()) return base::Err("message must be an object");
  Message m;
  for (auto [key, field] : std::initializer_list<TextField>{{"id", &m.id}, {"role", &m.role}, {"name", &m.name},
                            {"toolCallId", &m.tool_call_id}}) {
    if (auto st = ReadText(doc, key, *field); !st) return tl::unexpected(st.error());
  }
  // A string fills text and a list fills parts, so a message read here never has both.
  if (auto it = doc.find("content"); it != doc.end() && !it->is_null()) {
    if (it->is_string()) {
      m.text = it->get<std::string>();
    } else if (it->is_array()) {
      for (const auto& p : *it) {
        auto c = ContentFromJSON(p);
        if (!c) return tl::unexpected(c.error());
        m.parts.push_back(std::move(*c));
      }
    } else {
      return base::Err("message content must be a string or a list");
    }
  }
  auto calls = ReadList(doc, "toolCalls");
  if (!calls) return tl::unexpected(calls.error());
  if (*calls) {
    for (const auto& c : **calls) {
      if (!c.is_object()) return base::Err("tool call must be an object");
      ToolCall tc;
      if (auto st = ReadText(c, "id", tc.id); !st) return tl::unexpected(st.error());
      if (auto st = ReadText(c, "type", tc.type); !st) return tl::unexpected(st.error());
      // A call whose "function" is missing or no object is accepted with an empty name and empty
      // arguments. Inside an object, a member of the wrong type still fails the message.
      if (auto fn = c.find("function"); fn != c.end() && fn->is_object()) {
        if (auto st = ReadText(*fn, "name", tc.name); !st) return tl::unexpected(st.error());
        if (auto st = ReadText(*fn, "arguments", tc.arguments); !st) return tl::unexpected(st.error());
      }
      m.tool_calls.push_back(std::move(tc));
    }
  }
  return m;
}

base::Result<RunAgentInput> RunAgentInputFromJSON(const Json& doc) {
  if (!doc.is_object()) return base::Err("run input must be a JSON object");
  RunAgentInput in;
  for (auto [key, field] : std::initializer_list<TextField>{{"threadId", &in.thread_id}, {"runId", &in.run_id},
                            {"parentRunId", &in.parent_run_id}}) {
    if (auto st = ReadText(doc, key, *field); !st) return tl::unexpected(st.error());
  }
  // State and forwarded properties may be any JSON value and are copied as they are. An explicit
  // null ends up the same as an absent member, and RunAgentInputToJSON then leaves it out.
  if (auto it = doc.find("state"); it != doc.end()) in.state = *it;
  if (auto it = doc.find("forwardedProps"); it != doc.end()) in.forwarded_props = *it;
  auto messages = ReadList(doc, "messages");
  if (!messages) return tl::unexpected(messages.error());
  if (*messages) {
    for (const auto& m : **messages) {
      auto msg = MessageFromJSON(m);
      if (!msg) return tl::unexpected(msg.error());
      in.messages.push_back(std::move(*msg));
    }
  }
  auto tools = ReadList(doc, "tools");
  if (!tools) return tl::unexpected(tools.error());
  if (*tools) {
    for (const auto& t : **tools) {
      if (!t.is_object()) return base::Err("tool must be an object");
      Tool tool;
      if (auto st = ReadText(t, "name", tool.name); !st) return tl::unexpected(st.error());
      if (auto st = ReadText(t, "description", tool.description); !st) return tl::unexpected(st.error());
      // The schema is kept unchecked, whatever kind of JSON value it is.
      if (auto p = t.find("parameters"); p != t.end()) tool.parameters = *p;
      in.tools.push_back(std::move(tool));
    }
  }
  auto context = ReadList(doc, "context");
  if (!context) return tl::unexpected(context.error());
  if (*context) {
    for (const auto& c : **context) {
      if (!c.is_object()) return base::Err("context must be an object");
      ContextItem item;
      if (auto st = ReadText(c, "description", item.description); !st) return tl::unexpected(st.error());
      if (auto st = ReadText(c, "value", item.value); !st) return tl::unexpected(st.error());
      in.context.push_back(std::move(item));
    }
  }
  return in;
}

Json RunAgentInputToJSON(const RunAgentInput& in) {
  Json out = {{"threadId", in.thread_id}, {"runId", in.run_id}};
  if (!in.parent_run_id.empty()) out["parentRunId"] = in.parent_run_id;
  if (!in.state.is_null()) out["state"] = in.state;
  // The three lists are always written, as [] when empty, unlike the optional members around them.
  Json messages = Json::array();
  for (const auto& m : in.messages) messages.push_back(MessageToJSON(m));
  out["messages"] = std::move(messages);
  Json tools = Json::array();
  for (const auto& t : in.tools) {
    Json tool = {{"name", t.name}, {"description", t.description}};
    if (!t.parameters.is_null()) tool["parameters"] = t.parameters;
    tools.push_back(std::move(tool));
  }
  out["tools"] = std::move(tools);
  Json context = Json::array();
  for (const auto& c : in.context) context.push_back({{"description", c.description}, {"value", c.value}});
  out["context"] = std::move(context);
  if (!in.forwarded_props.is_null()) out["forwardedProps"] = in.forwarded_props;
  return out;
}

// Walks from the back, so the first match is the newest. The pointer refers into in.messages and
// goes bad when that vector changes or the input is destroyed; it is null when no message has the
// user role.
const Message* LatestUserMessage(const RunAgentInput& in) {
  for (auto it = in.messages.rbegin(); it != in.messages.rend(); ++it) {
    if (it->role == model::kRoleUser) return &*it;
  }
  return nullptr;
}

// Carries over the role and the content only. Plain text goes to content and parts go to
// content_parts in their order; a message made of parts alone has empty content.
model::Message ToModelMessage(const Message& m) {
  model::Message out{.role = m.role, .content = m.text.value_or("")};
  for (const auto& p : m.parts) {
    if (p.type == "text") {
      out.content_parts.push_back(model::ContentPart::Text(p.text));
      continue;
    }
    if (p.type != "binary") continue;
    // Inline data arrives base64-encoded; the model layer holds raw bytes.
    std::string bytes;
    if (!p.data.empty()) {
      auto decoded = base::Base64Decode(p.data);
      // Data that does not decode drops this part alone, even if it also has a url; the other
      // parts still go through.
      if (!decoded) continue;
      bytes = std::move(*decoded);
    }
    if (p.mime_type.starts_with("image/")) {
      // The prefix "image/" is six characters long, so substr(6) turns "image/png" into the format
      // "png". A part without a MIME type takes the file branch.
      out.content_parts.push_back(model::ContentPart::OfImage(
          {.url = p.url, .data = std::move(bytes), .format = p.mime_type.substr(6)}));
    } else {
      out.content_parts.push_back(model::ContentPart::OfFile(
          {.name = p.filename, .url = p.url, .data = std::move(bytes), .file_id = p.id, .mime_type = p.mime_type}));
    }
  }
  return out;
}

}  // namespace brindell::agent::agui

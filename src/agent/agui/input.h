// The AG-UI run input a client posts to start a run (thread, run, state,
// messages, tools, context, forwarded properties) and the message records
// that snapshots send back. Content is a text or a list of input contents.
#pragma once

#include "agent/model/model.h"
#include "base/error/error.h"
#include "base/text/json.h"

#include <optional>
#include <string>
#include <vector>

namespace brindell::agent::agui {

// One piece of a message: type "text" (text) or "binary" (mimeType with
// data, url or id, and an optional filename).
struct InputContent {
  std::string type;
  std::string text;
  std::string mime_type;
  std::string id;
  std::string url;
  std::string data;  // base64, as the client sent it
  std::string filename;
};

struct ToolCall {
  std::string id;
  std::string type = "function";
  std::string name;
  std::string arguments;
};

struct Message {
  std::string id;
  std::string role;  // "user", "assistant", "system", "developer", "tool", "reasoning"
  // The content as text; when unset and parts is empty the message has none.
  std::optional<std::string> text;
  std::vector<InputContent> parts;
  std::string name;
  std::string tool_call_id;  // the call a "tool" message answers
  std::vector<ToolCall> tool_calls;
  // How an assistant answer ended, where the run said it was cut short
  // ("length"); empty otherwise. Given in messages snapshots, never read
  // from what a client sends.
  std::string finish_reason;
};

struct Tool {
  std::string name;
  std::string description;
  base::Json parameters;  // a JSON schema, or null
};

struct ContextItem {
  std::string description;
  std::string value;
};

struct RunAgentInput {
  std::string thread_id;
  std::string run_id;
  std::string parent_run_id;
  base::Json state;  // as sent (null when absent)
  std::vector<Message> messages;
  std::vector<Tool> tools;
  std::vector<ContextItem> context;
  base::Json forwarded_props;  // as sent (null when absent)
};

base::Json MessageToJSON(const Message& m);
// Fails on a value that is no object or has members of the wrong type.
base::Result<Message> MessageFromJSON(const base::Json& doc);

// Fails on a body that is no object or whose members have the wrong type.
base::Result<RunAgentInput> RunAgentInputFromJSON(const base::Json& doc);
base::Json RunAgentInputToJSON(const RunAgentInput& in);

// The newest "user" message of the input, or none.
const Message* LatestUserMessage(const RunAgentInput& in);
// m as the framework's model message: text content, text parts, and binary
// parts as images (image/* MIME types) or files.
model::Message ToModelMessage(const Message& m);

}  // namespace brindell::agent::agui

// The Responses dialect of the OpenAI-compatible API: a Responses request
// becomes an ordinary chat body for the in-process chat road, and the
// engine's answer comes back as a Responses object or as a stream of named
// events. The handlers are methods of ResponsesRoutes (routes.h);
// the conversions here are plain functions of the records.
#pragma once

#include "api/openai/shared/store/conversation_store.h"
#include "api/openai/shared/store/response_types.h"
#include "base/error/error.h"
#include "base/text/fields.h"
#include "base/text/json.h"
#include "net/http/http.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brindell::api::openai {

struct ConversationParam {
  std::string ID;
};

struct ResponseToolFunction {
  std::string Name;
  std::string Description;  // left out when empty
  base::Json Parameters;    // an object; left out when absent
  std::optional<bool> Strict;
};

// A function tool in either form clients write: the chat form nests the
// function in "function", the Responses form puts its members beside
// "type". The nested one wins where a tool has both.
struct ResponseTool {
  std::string Type;
  std::optional<ResponseToolFunction> Function;
  std::string Name;
  std::string Description;
  base::Json Parameters;  // an object
  std::optional<bool> Strict;
  base::Json Config;  // read and ignored
};

struct ResponseReasoningParam {
  std::string Effort;
  base::Json Summary;  // not used
};

// "text": how the answer is written. Its "format" ({"type": "text"},
// {"type": "json_object"} or {"type": "json_schema", "name", "schema",
// "strict", "description"}) becomes the chat's "response_format".
struct ResponseTextParam {
  base::Json Format;
};

// The body of POST "/v1/responses". Optional members are passed on only
// when present, a present false or zero included.
struct CreateResponseRequest {
  std::string Model;
  base::Json Input;  // text, one message object or a list of them
  std::optional<ConversationParam> Conversation;
  std::string Instructions;
  std::vector<ResponseTool> Tools;
  base::Json ToolChoice;
  std::map<std::string, std::string> Metadata;
  std::optional<bool> Store;  // read and ignored
  std::optional<double> Temperature;
  std::optional<std::int64_t> MaxTokens;
  std::optional<double> TopP;
  std::optional<bool> Stream;
  std::optional<ResponseReasoningParam> Reasoning;
  std::optional<std::string> ReasoningEffort;
  std::optional<std::string> ReasoningMode;
  std::optional<bool> ReasoningEnabled;
  std::optional<bool> ThinkingEnabled;
  std::optional<std::int64_t> ThinkingTokens;
  std::optional<ResponseTextParam> Text;
};

struct ResponseToolCallFunction {
  std::string Name;
  std::string Arguments;
};

struct ResponseToolCall {
  std::string ID;
  std::string Type;
  ResponseToolCallFunction Function;
};

// A "reasoning" item (the model's thinking as its one "reasoning_text"
// part, "summary" always an empty list), a "message" item, or a
// "function_call" item: one call the model made, which clients run and
// answer with a "function_call_output" input item.
struct ResponseOutputItem {
  std::string ID;
  std::string Type;
  std::string Status;  // this and the rest left out when empty
  std::string Role;
  std::vector<ResponseContent> Content;
  std::vector<ResponseToolCall> ToolCalls;
  std::string CallID;
  std::string Name;
  std::optional<std::string> Arguments;  // a JSON text, "" included, on a call
};

struct ResponseInputTokenDetails {
  std::int64_t CachedTokens = 0;  // each left out when zero
  std::int64_t TextTokens = 0;
  std::int64_t AudioTokens = 0;
};

struct ResponseOutputTokenDetails {
  std::int64_t TextTokens = 0;  // each left out when zero
  std::int64_t AudioTokens = 0;
  std::int64_t ReasoningTokens = 0;
};

struct ResponseUsage {
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t TotalTokens = 0;
  std::optional<ResponseInputTokenDetails> InputTokenDetails;
  std::optional<ResponseOutputTokenDetails> OutputTokenDetails;
};

struct ResponseError {
  std::string Code;
  std::string Message;
};

struct IncompleteDetails {
  std::string Reason;
};

struct CreateResponseResponse {
  std::string ID;
  std::string Object = "response";
  std::int64_t CreatedAt = 0;
  std::string Status = "completed";
  std::int64_t CompletedAt = 0;  // left out when zero
  std::string Model;
  std::vector<ResponseOutputItem> Output;  // always a list
  std::optional<ResponseUsage> Usage;
  std::map<std::string, std::string> Metadata;
  std::string Instructions;
  std::optional<ResponseError> Error;
  std::optional<openai::IncompleteDetails> IncompleteDetails;
};

template <class V>
void Fields(V& v, ConversationParam& p) {
  v("id", p.ID);
}
template <class V>
void Fields(V& v, ResponseToolFunction& f) {
  v("name", f.Name);
  v("description", f.Description, base::kOmitEmpty);
  v("parameters", f.Parameters, base::kOmitEmpty);
  v("strict", f.Strict, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, ResponseTool& t) {
  v("type", t.Type);
  v("function", t.Function, base::kOmitEmpty);
  v("name", t.Name, base::kOmitEmpty);
  v("description", t.Description, base::kOmitEmpty);
  v("parameters", t.Parameters, base::kOmitEmpty);
  v("strict", t.Strict, base::kOmitEmpty);
  v("config", t.Config, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, ResponseReasoningParam& r) {
  v("effort", r.Effort, base::kOmitEmpty);
  v("summary", r.Summary, base::kOmitEmpty | base::kAnyJson);
}
template <class V>
void Fields(V& v, ResponseTextParam& t) {
  v("format", t.Format, base::kOmitEmpty | base::kAnyJson);
}
template <class V>
void Fields(V& v, CreateResponseRequest& r) {
  v("model", r.Model);
  v("input", r.Input, base::kOmitEmpty | base::kAnyJson);
  v("conversation", r.Conversation, base::kOmitEmpty);
  v("instructions", r.Instructions, base::kOmitEmpty);
  v("tools", r.Tools, base::kOmitEmpty);
  v("tool_choice", r.ToolChoice, base::kOmitEmpty | base::kAnyJson);
  v("metadata", r.Metadata, base::kOmitEmpty);
  v("store", r.Store, base::kOmitEmpty);
  v("temperature", r.Temperature, base::kOmitEmpty);
  v("max_output_tokens", r.MaxTokens, base::kOmitEmpty);
  v("top_p", r.TopP, base::kOmitEmpty);
  v("stream", r.Stream, base::kOmitEmpty);
  v("reasoning", r.Reasoning, base::kOmitEmpty);
  v("reasoning_effort", r.ReasoningEffort, base::kOmitEmpty);
  v("reasoning_mode", r.ReasoningMode, base::kOmitEmpty);
  v("reasoning_enabled", r.ReasoningEnabled, base::kOmitEmpty);
  v("thinking_enabled", r.ThinkingEnabled, base::kOmitEmpty);
  v("thinking_tokens", r.ThinkingTokens, base::kOmitEmpty);
  v("text", r.Text, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, ResponseToolCallFunction& f) {
  v("name", f.Name);
  v("arguments", f.Arguments);
}
template <class V>
void Fields(V& v, ResponseToolCall& c) {
  v("id", c.ID);
  v("type", c.Type);
  v("function", c.Function);
}
template <class V>
void Fields(V& v, ResponseOutputItem& i) {
  v("id", i.ID);
  v("type", i.Type);
  v("status", i.Status, base::kOmitEmpty);
  v("role", i.Role, base::kOmitEmpty);
  v("content", i.Content, base::kOmitEmpty);
  v("tool_calls", i.ToolCalls, base::kOmitEmpty);
  v("call_id", i.CallID, base::kOmitEmpty);
  v("name", i.Name, base::kOmitEmpty);
  v("arguments", i.Arguments, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, ResponseInputTokenDetails& d) {
  v("cached_tokens", d.CachedTokens, base::kOmitEmpty);
  v("text_tokens", d.TextTokens, base::kOmitEmpty);
  v("audio_tokens", d.AudioTokens, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, ResponseOutputTokenDetails& d) {
  v("text_tokens", d.TextTokens, base::kOmitEmpty);
  v("audio_tokens", d.AudioTokens, base::kOmitEmpty);
  v("reasoning_tokens", d.ReasoningTokens, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, ResponseUsage& u) {
  v("input_tokens", u.InputTokens);
  v("output_tokens", u.OutputTokens);
  v("total_tokens", u.TotalTokens);
  v("input_token_details", u.InputTokenDetails, base::kOmitEmpty);
  v("output_token_details", u.OutputTokenDetails, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, ResponseError& e) {
  v("code", e.Code);
  v("message", e.Message);
}
template <class V>
void Fields(V& v, IncompleteDetails& d) {
  v("reason", d.Reason);
}
template <class V>
void Fields(V& v, CreateResponseResponse& r) {
  v("id", r.ID);
  v("object", r.Object);
  v("created_at", r.CreatedAt);
  v("status", r.Status);
  v("completed_at", r.CompletedAt, base::kOmitEmpty);
  v("model", r.Model);
  v("output", r.Output);
  v("usage", r.Usage, base::kOmitEmpty);
  v("metadata", r.Metadata, base::kOmitEmpty);
  v("instructions", r.Instructions, base::kOmitEmpty);
  v("error", r.Error, base::kOmitEmpty);
  v("incomplete_details", r.IncompleteDetails, base::kOmitEmpty);
}

// Decodes the body of POST "/v1/responses"; a member of the wrong type, a
// missing or empty "model", a "text.format" of a type the chat has no form
// for, or a "previous_response_id" (this route keeps no response to go on
// from) fails with the message behind "Invalid request: ".
base::Result<CreateResponseRequest> decodeCreateResponseRequest(std::string_view body);

// The chat messages of a request: the instructions as a leading system
// message, the conversation's text messages, then the input: a text as one
// user message; a chat message (a role, no "type") as it came but for its
// Responses content parts, which take the chat form; a "message" item as a
// chat message of its role and content; "function_call" items as the
// tool calls of an assistant message (consecutive ones, and one right after
// an assistant message, join it); a "function_call_output" item as a "tool"
// message. Other list elements are skipped. An input of another kind is
// "unsupported input type: <kind>"; an item of another type, or one that
// lacks what its type needs, is an error naming it. *leading, when given,
// gets the number of messages before the input's: the system message and
// the conversation's.
base::Result<std::vector<base::Json>> convertInputToMessages(const base::Json& input, const std::string& instructions,
                                                             const std::vector<ConversationItem>& items,
                                                             std::size_t* leading = nullptr);
// Adds the request's reasoning members to the chat body object.
void applyResponseReasoningToChatRequest(const CreateResponseRequest& req, base::Json* chat);
// The chat body of a request with its message list (compact JSON); its
// "text.format" as the chat's "response_format".
std::string buildResponseChatBody(const CreateResponseRequest& req, const std::vector<base::Json>& messages);
// A "tool_choice" in the chat form: a named function in the Responses form
// ({"type": "function", "name"}) nests its name; anything else is unchanged.
base::Json chatToolChoice(const base::Json& choice);

// The "message" item of one choice (its tool calls still listed on it, as
// callers that read them there expect), without its reasoning.
ResponseOutputItem convertChoiceToOutputItem(const base::Json& choice);
// The output items of one choice: a "reasoning" item when the model
// thought, its "message" item, then one "function_call" item per tool call;
// a choice of calls alone, with nothing said, has no message item.
std::vector<ResponseOutputItem> convertChoiceToOutputItems(const base::Json& choice);
CreateResponseResponse convertChatCompletionToResponse(const std::string& response_id, std::int64_t created_at,
                                                       const std::string& model, const base::Json& completion,
                                                       const std::string& instructions,
                                                       const std::map<std::string, std::string>& metadata);
// An output item as JSON; a message's "content" is always a list, an
// output_text part always has its "annotations" and "logprobs" lists, and a
// reasoning item its "summary".
base::OrderedJson ResponseOutputItemJSON(const ResponseOutputItem& item);
// The answer as JSON, members in their fixed order, "output" always a list.
base::OrderedJson CreateResponseResponseJSON(const CreateResponseResponse& r);

// An error answer of these routes, as "application/json; charset=utf-8".
void WriteResponsesError(net::ResponseWriter& w, int status, std::string_view message, std::string_view type,
                         std::string_view code);

// Writes one named event ("event: <name>", "data: <payload>") and flushes;
// returns the write's or the flush's error.
base::Status sendSSE(net::ResponseWriter& w, std::string_view event, const base::Json& payload);
// Turns the engine's chat event stream into the Responses events, from
// "response.created" to "response.completed" (the whole response, with the
// instructions and metadata given), the last event. A "reasoning" item
// opens with the first thought, the message item with the first text (or
// at the end when nothing was said and nothing called), each tool call the
// engine streams opens a "function_call" item with its first delta, each
// taking the next output index, and all close in that order once the engine
// has ended. An answer the engine did not finish (its error event, an end
// before "[DONE]", a read error, a line over the limit) ends with
// "response.failed" instead, with its error and the usage counted so far,
// then an "error" event: the cut answer is never shown as whole. The first failed write to the client ends it
// at once, upstream unread, and is returned. Does not close upstream.
base::Status streamChatCompletionToResponse(net::ResponseWriter& w, net::BodyReader& upstream,
                                            const std::string& response_id, const std::string& model,
                                            const std::string& instructions = "",
                                            const std::map<std::string, std::string>& metadata = {});

}  // namespace brindell::api::openai

// The Ollama request and answer records and the translation between them
// and the OpenAI-compatible bodies the adapter runs, kept apart from the
// handlers so that each rule can be checked on its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/text/fields.h"
#include "base/text/json.h"
#include "runtime/contract/types.h"

namespace brindell::api::ollama {

struct toolCallFunction {
  std::string Name;
  base::Json Arguments;  // any value: an object stays an object, a text a text
};

struct toolCall {
  toolCallFunction Function;
  // Omitted when empty. Ollama's answers carry no call ids, so none is handed
  // out; a client that names its calls may still send its own back.
  std::string ID;
};

struct chatMessage {
  std::string Role;
  std::string Content;
  std::vector<std::string> Images;  // omitted when empty
  std::vector<toolCall> ToolCalls;  // omitted when empty
  // A tool result names the call it answers by the tool's name, or by the
  // call's id where the client kept one; without either, by its position.
  std::string ToolName;    // omitted when empty
  std::string ToolCallID;  // omitted when empty
};

struct chatRequest {
  std::string Model;
  std::vector<chatMessage> Messages;
  std::optional<base::Json> Tools;
  std::optional<base::Json> Format;
  base::Json Options;          // an object or null
  std::optional<bool> Stream;  // absent means true
  std::optional<base::Json> Think;
  base::Json KeepAlive;  // accepted and ignored
  bool Logprobs = false;
  std::int64_t TopLogprobs = 0;
};

struct generateRequest {
  std::string Model;
  std::string Prompt;
  std::string Suffix;
  std::vector<std::string> Images;
  std::optional<base::Json> Format;
  std::string System;
  std::optional<bool> Stream;  // absent means true
  std::optional<base::Json> Think;
  bool Raw = false;      // ignored
  base::Json KeepAlive;  // ignored
  base::Json Options;    // an object or null
  bool Logprobs = false;
  std::int64_t TopLogprobs = 0;
};

struct embedRequest {
  std::string Model;
  base::Json Input;       // a text or a list, passed on as received
  bool Truncate = false;  // ignored
  std::int64_t Dimensions = 0;
  std::string KeepAlive;  // ignored
  base::Json Options;     // an object or null
};

struct showRequest {
  std::string Model;
  bool Verbose = false;  // ignored
};

struct assistantMessage {
  std::string Role = "assistant";
  std::string Content;
  std::string Thinking;             // omitted when empty
  std::vector<toolCall> ToolCalls;  // omitted when empty
  std::vector<std::string> Images;  // omitted when empty; never filled
};

template <class V>
void Fields(V& v, toolCallFunction& r) {
  v("name", r.Name);
  v("arguments", r.Arguments, base::kAnyJson);
}
template <class V>
void Fields(V& v, toolCall& r) {
  v("function", r.Function);
  v("id", r.ID, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, chatMessage& r) {
  v("role", r.Role);
  v("content", r.Content);
  v("images", r.Images, base::kOmitEmpty);
  v("tool_calls", r.ToolCalls, base::kOmitEmpty);
  v("tool_name", r.ToolName, base::kOmitEmpty);
  v("tool_call_id", r.ToolCallID, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, chatRequest& r) {
  v("model", r.Model);
  v("messages", r.Messages);
  v("tools", r.Tools, base::kAnyJson);
  v("format", r.Format, base::kAnyJson);
  v("options", r.Options);
  v("stream", r.Stream);
  v("think", r.Think, base::kAnyJson);
  v("keep_alive", r.KeepAlive, base::kAnyJson);
  v("logprobs", r.Logprobs);
  v("top_logprobs", r.TopLogprobs);
}
template <class V>
void Fields(V& v, generateRequest& r) {
  v("model", r.Model);
  v("prompt", r.Prompt);
  v("suffix", r.Suffix);
  v("images", r.Images);
  v("format", r.Format, base::kAnyJson);
  v("system", r.System);
  v("stream", r.Stream);
  v("think", r.Think, base::kAnyJson);
  v("raw", r.Raw);
  v("keep_alive", r.KeepAlive, base::kAnyJson);
  v("options", r.Options);
  v("logprobs", r.Logprobs);
  v("top_logprobs", r.TopLogprobs);
}
template <class V>
void Fields(V& v, embedRequest& r) {
  v("model", r.Model);
  v("input", r.Input, base::kAnyJson);
  v("truncate", r.Truncate);
  v("dimensions", r.Dimensions);
  v("keep_alive", r.KeepAlive);
  v("options", r.Options);
}
template <class V>
void Fields(V& v, showRequest& r) {
  v("model", r.Model);
  v("verbose", r.Verbose);
}
template <class V>
void Fields(V& v, assistantMessage& r) {
  v("role", r.Role);
  v("content", r.Content);
  v("thinking", r.Thinking, base::kOmitEmpty);
  v("tool_calls", r.ToolCalls, base::kOmitEmpty);
  v("images", r.Images, base::kOmitEmpty);
}

// Decodes a request body into one of the request records; a body that is no
// JSON object or holds a member of the wrong type fails with the decoder's message.
base::Result<chatRequest> decodeChatRequest(std::string_view body);
base::Result<generateRequest> decodeGenerateRequest(std::string_view body);
base::Result<embedRequest> decodeEmbedRequest(std::string_view body);
base::Result<showRequest> decodeShowRequest(std::string_view body);

// The OpenAI chat body: "model", "messages", "stream", the sampling options
// that carry over ("num_predict" as "max_tokens"), the format and think
// keys, the tools, "logprobs" when true and "top_logprobs" when above 0.
// A blank model fails with "model is required".
base::Result<std::string> buildOpenAIChatRequest(const std::string& model, const std::vector<chatMessage>& messages,
                                                 const base::Json& options, const std::optional<base::Json>& format,
                                                 bool stream, const std::optional<base::Json>& think,
                                                 const std::optional<base::Json>& tools, bool logprobs,
                                                 std::int64_t top_logprobs);
// The OpenAI messages: text content, or a list of a text part and one
// image part per image (a bare image becomes a JPEG data URL). Tool calls
// get an id (the client's, else "call_<message>_<call>"), "type" "function"
// and their arguments as a JSON text; a "tool" message gets the
// "tool_call_id" of the call it answers (see chatMessage).
base::Json convertMessages(const std::vector<chatMessage>& messages);
// Adds "response_format" for a JSON-schema object or the text "json".
void applyFormat(base::Json& body, const std::optional<base::Json>& format);
// Adds the reasoning keys for true or for "low", "medium", "high" ("max" is "high").
void applyThink(base::Json& body, const std::optional<base::Json>& think);

// A call's arguments as Ollama gives them: the object a JSON object text
// holds ({} for a blank or absent one); any other text stays as it is.
base::Json ToolArgumentsValue(const base::Json& arguments);
// "done_reason" for an engine's finish reason: "length" when the token
// limit ended the answer, "stop" otherwise.
std::string DoneReason(std::string_view finish_reason);

// A whole OpenAI chat answer read back: the first choice's message (tool
// call arguments as ToolArgumentsValue gives them), its finish reason and
// the token counts.
struct chatAnswer {
  assistantMessage Message;
  std::string FinishReason;
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
};
base::Result<chatAnswer> parseOpenAIChatResponse(std::string_view body);

// One piece of a streamed tool call: the engine sends a call's name and id
// once and its arguments' text in fragments, all under the call's index.
struct ToolCallDelta {
  std::int64_t Index = 0;
  std::string Name;
  std::string Arguments;
};

// One streamed delta of the first choice: its content as received, its
// thinking (firstString of reasoning_content and reasoning), its tool-call
// pieces and its finish reason, and the chunk's usage (prompt, completion)
// when it has one. Nothing for a payload that does not decode; only the
// usage for one without choices.
struct streamDelta {
  std::string Content;
  std::string Thinking;
  std::vector<ToolCallDelta> ToolCalls;
  std::string FinishReason;
  std::optional<std::pair<std::int64_t, std::int64_t>> Usage;
};
streamDelta parseOpenAIStreamDelta(std::string_view payload);

// Puts a stream's tool calls together from their pieces. A call is whole
// once a call of a higher index has begun, or when the stream finishes.
class StreamToolCalls {
 public:
  void Add(const ToolCallDelta& piece);
  // The calls that are whole and not yet taken, in index order.
  std::vector<toolCall> TakeComplete();
  // Every call not yet taken, in index order: the stream has finished.
  std::vector<toolCall> TakeAll();
  // The bytes of names and arguments held for calls not yet taken.
  std::size_t HeldBytes() const { return held_bytes_; }

 private:
  struct Partial {
    std::string name, arguments;
  };
  std::vector<toolCall> Take(std::optional<std::int64_t> below);

  std::map<std::int64_t, Partial> pending_;
  std::optional<std::int64_t> newest_;
  std::size_t held_bytes_ = 0;
};

// The message of a failed upstream call: "error"."message", else "error" as
// text, else the whole body trimmed, else "request failed".
std::string extractError(std::string_view body);

// The first text that is not blank, trimmed; "" when none is.
std::string firstString(const std::vector<std::string>& texts);
// A parameter as trimmed text: "" for absent or null; texts trimmed, other
// values in their plain form (numbers shortest, true/false, JSON otherwise).
std::string stringParam(const base::Json& params, std::string_view key);

// A parameter count given in billions as Ollama prints it ("7.6B", "4.2M");
// "" when it is not above 0.
std::string parameterSizeText(double billions);

// The catalogue's fields in Ollama's vocabulary.
std::string modelModifiedAt(const runtime::ModelInfo& info);
std::string modelDigest(const runtime::ModelInfo& info);
std::string modelFormat(const runtime::ModelInfo& info);
std::string modelFamily(const runtime::ModelInfo& info);
base::OrderedJson modelDetailsFromRuntime(const runtime::ModelInfo& info);
base::OrderedJson modelSummaryFromRuntime(const runtime::ModelInfo& info);
// The context the model runs at; when it is not running, the trained context
// its GGUF file's header gives, else its "context_size" parameter, else 0.
std::int64_t ModelContextLength(const runtime::ModelInfo& info);
base::OrderedJson modelInfoMap(const runtime::ModelInfo& info);
std::string parametersText(const runtime::ModelInfo& info);

}  // namespace brindell::api::ollama

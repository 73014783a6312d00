// The Anthropic Messages records and their conversions to and from the
// OpenAI chat shapes of the in-process chat road: a Messages request becomes
// a chat body, an engine's whole answer becomes a Messages answer, and an
// OpenAI error body becomes an Anthropic one. Used by AnthropicAPI.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::api::anthropic {

// The error classes this adapter writes itself.
inline constexpr const char* kInvalidRequestError = "invalid_request_error";
inline constexpr const char* kAPIError = "api_error";

struct Message {
  std::string Role;
  base::Json Content;  // a text or a list of content blocks; null when absent
};

struct MessagesRequest {
  std::string Model;
  std::optional<std::int64_t> MaxTokens;  // absent or null: the default
  std::optional<std::int64_t> N;          // how many answers; only 1 is made
  std::vector<Message> Messages;
  std::optional<base::Json> System;    // as sent; absent when the key is missing
  std::optional<base::Json> Metadata;  // read and ignored
  std::vector<std::string> StopSequences;
  bool Stream = false;
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::optional<std::int64_t> TopK;
};

struct ContentBlock {
  std::string Type;
  std::string Text;  // left out when empty
};

struct Usage {
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
};

struct MessagesResponse {
  std::string ID;
  std::string Type = "message";
  std::string Role = "assistant";
  std::vector<ContentBlock> Content;
  std::string Model;
  std::string StopReason;
  std::string StopSequence;  // the client's stop sequence that ended the answer; null when empty
  anthropic::Usage Usage;
};

struct ErrorInner {
  std::string Type;
  std::string Message;
};

struct APIError {
  std::string Type = "error";
  ErrorInner Error;
  std::string RequestID;  // left out when empty
};

void to_json(base::OrderedJson& j, const MessagesResponse& v);
void to_json(base::OrderedJson& j, const APIError& v);

// The JSON bytes of an APIError of this class and message.
std::string APIErrorBody(std::string_view type, std::string_view message);

// Decodes a request body; members other than the record's are dropped. The
// error names the member that has the wrong kind of value.
base::Result<MessagesRequest> decodeMessagesRequest(std::string_view body);

// The chat body for the engine, or the refusal ("model is required", ...).
// A streamed body asks for the usage chunk. With ask_stop_report and stop
// sequences, it also asks llama-server to report the word it stopped on
// (kStopReportKey, which other upstreams may refuse).
base::Result<std::string> ToOpenAIChatRequestBody(const MessagesRequest* req, bool ask_stop_report = false);
// The member of an engine's answer (and of one of its stream chunks) that
// carries llama-server's report of why it stopped, when asked for.
inline constexpr const char* kStopReportKey = "__verbose";
// True iff a refusal of a body sent with ask_stop_report names the members
// that asked for the report: the upstream is no llama-server, and the
// request goes again without them.
bool refusesStopReport(int status, std::string_view error_body);

// The one of stops that ended an answer, "" when none can be told: the
// engine's stopping word when it finished with "stop" and its report names
// one of them. The stop string is cut from the text, so without a report
// (an upstream that gives none) nothing tells which one it was; a report of
// another stop type, or a word not among stops (the engine's own), names none.
std::string matchedStopSequence(const std::vector<std::string>& stops, const base::Json* report,
                                std::string_view finish_reason);
// The system prompt as one text: a text as is, text blocks joined by line feeds.
base::Result<std::string> systemToString(const std::optional<base::Json>& system);
// A message's content as chat content: a text, or a list of text and image_url parts.
base::Result<base::Json> messageContentToOpenAI(const base::Json& content);

// The Anthropic stop reason of an OpenAI finish reason: "stop_sequence"
// exactly when a stop sequence is named, as the SDKs branch on the reason.
std::string stopReasonOf(std::string_view finish_reason, std::string_view stop_sequence);
// A message id made from an engine's id: kept when it begins with "msg",
// "msg_" put in front otherwise.
std::string messageIDFromUpstream(std::string_view id);

// The Messages answer of an engine's whole chat completion, naming the one
// of stops that ended it; an error when the answer does not decode.
base::Result<MessagesResponse> FromOpenAIChatCompletions(std::string_view body, std::string_view request_model,
                                                         const std::vector<std::string>& stops = {});
// The text of the first choice's message ("" without a choice).
std::string extractAssistantText(const base::Json& answer);
// A chat content value as text: a text as is, null "", the text parts of a
// list joined, anything else its JSON text.
std::string contentToString(const base::Json& content);

// An OpenAI error body as an Anthropic one; body unchanged when it is no
// OpenAI error.
std::string FromOpenAIErrorBody(std::string_view body);

// The printed kind of a JSON value in refusals ("object", "number", ...).
std::string jsonKindName(const base::Json& v);

}  // namespace brindell::api::anthropic

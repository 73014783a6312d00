// The chat request and answer shapes as this API reads and relays them. The
// request body travels upstream as the client's bytes: the records here
// only validate it and read a few members, and the rest of the system reads
// whole answers through the answer records (the response store, adapters).
#pragma once

#include "base/error/error.h"
#include "base/text/fields.h"
#include "base/text/json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::api::openai {

struct Function {
  std::string Name;
  std::string Description;
  base::Json Parameters;  // an object; null when absent
  bool Strict = false;
};

struct ToolCall {
  std::string ID;
  std::string Type;
  openai::Function Function;
};

struct ChatMessage {
  std::string Role;
  base::Json Content;  // text, a list of content parts or null
  std::string Name;
  std::vector<ToolCall> ToolCalls;  // left out when empty
  std::string ToolCallID;           // left out when empty
};

struct ChatCompletionRequest {
  std::string Model;
  std::vector<ChatMessage> Messages;
  std::optional<std::string> ReasoningEffort;
  std::optional<bool> ThinkingEnabled;
  std::optional<std::int64_t> ThinkingTokens;
  std::optional<bool> Store;
  std::optional<std::map<std::string, std::string>> Metadata;
};

struct TopLogprob {
  std::string Token;
  double Logprob = 0;
  std::vector<std::int64_t> Bytes;  // left out when empty
};

struct TokenLogprob {
  std::string Token;
  double Logprob = 0;
  std::vector<std::int64_t> Bytes;        // left out when empty
  std::vector<TopLogprob> TopLogprobs;    // left out when empty
};

struct Logprobs {
  std::vector<TokenLogprob> Content;  // left out when empty
};

struct ChatCompletionChoice {
  std::int64_t Index = 0;
  ChatMessage Message;
  std::string FinishReason;          // left out when empty
  std::optional<openai::Logprobs> Logprobs;  // left out when absent
};

struct PromptTokensDetails {
  std::int64_t CachedTokens = 0;  // each left out when zero
  std::int64_t AudioTokens = 0;
};

struct CompletionTokensDetails {
  std::int64_t ReasoningTokens = 0;  // each left out when zero
  std::int64_t AudioTokens = 0;
  std::int64_t AcceptedPredictionTokens = 0;
  std::int64_t RejectedPredictionTokens = 0;
};

struct Usage {
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  std::int64_t TotalTokens = 0;
  std::optional<openai::PromptTokensDetails> PromptTokensDetails;
  std::optional<openai::CompletionTokensDetails> CompletionTokensDetails;
};

template <class V>
void Fields(V& v, Function& f) {
  v("name", f.Name);
  v("description", f.Description);
  v("parameters", f.Parameters);
  v("strict", f.Strict);
}
template <class V>
void Fields(V& v, ToolCall& t) {
  v("id", t.ID);
  v("type", t.Type);
  v("function", t.Function);
}
template <class V>
void Fields(V& v, ChatMessage& m) {
  v("role", m.Role);
  v("content", m.Content, base::kAnyJson);
  v("name", m.Name);
  v("tool_calls", m.ToolCalls, base::kOmitEmpty);
  v("tool_call_id", m.ToolCallID, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, ChatCompletionRequest& r) {
  v("model", r.Model);
  v("messages", r.Messages);
  v("reasoning_effort", r.ReasoningEffort, base::kOmitEmpty);
  v("thinking_enabled", r.ThinkingEnabled, base::kOmitEmpty);
  v("thinking_tokens", r.ThinkingTokens, base::kOmitEmpty);
  v("store", r.Store, base::kOmitEmpty);
  v("metadata", r.Metadata, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, TopLogprob& t) {
  v("token", t.Token);
  v("logprob", t.Logprob);
  v("bytes", t.Bytes, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, TokenLogprob& t) {
  v("token", t.Token);
  v("logprob", t.Logprob);
  v("bytes", t.Bytes, base::kOmitEmpty);
  v("top_logprobs", t.TopLogprobs, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, Logprobs& l) {
  v("content", l.Content, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, ChatCompletionChoice& c) {
  v("index", c.Index);
  v("message", c.Message);
  v("finish_reason", c.FinishReason, base::kOmitEmpty);
  v("logprobs", c.Logprobs, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, PromptTokensDetails& d) {
  v("cached_tokens", d.CachedTokens, base::kOmitEmpty);
  v("audio_tokens", d.AudioTokens, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, CompletionTokensDetails& d) {
  v("reasoning_tokens", d.ReasoningTokens, base::kOmitEmpty);
  v("audio_tokens", d.AudioTokens, base::kOmitEmpty);
  v("accepted_prediction_tokens", d.AcceptedPredictionTokens, base::kOmitEmpty);
  v("rejected_prediction_tokens", d.RejectedPredictionTokens, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, Usage& u) {
  v("prompt_tokens", u.PromptTokens);
  v("completion_tokens", u.CompletionTokens);
  v("total_tokens", u.TotalTokens);
  v("prompt_tokens_details", u.PromptTokensDetails, base::kOmitEmpty);
  v("completion_tokens_details", u.CompletionTokensDetails, base::kOmitEmpty);
}

// Decodes body into the request record; members of a wrong JSON type fail.
// With require_model an empty "model" fails validation too.
base::Result<ChatCompletionRequest> decodeChatCompletionRequest(std::string_view body, bool require_model);
// The same over a parsed body.
base::Result<ChatCompletionRequest> decodeParsedChatCompletionRequest(const base::Json& body, bool require_model);

}  // namespace brindell::api::openai

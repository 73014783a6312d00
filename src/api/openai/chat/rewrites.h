// Rewrites of a chat request body for the engine that will answer it. Each
// works on the body decoded as a generic JSON object, changes it in place and
// says whether it changed anything, so that the caller encodes the body again
// only then; members no rewrite names reach the engine untouched. Also the
// tolerant number readers that the rewrites, the image limits and the usage
// tracker share.
#pragma once

#include "base/text/json.h"
#include "runtime/contract/types.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace brindell::api::openai {

// A number as an integer: integers as they are, positive floats truncated,
// zero or negative floats 0, numbers kept as text parsed; anything else 0.
std::int64_t intFromAny(const base::Json& v);
// (value, true) for whole numbers of 0 or more; (0, false) for anything else.
std::pair<std::int64_t, bool> nonNegativeIntFromAny(const base::Json& v);

// llama.cpp: "reasoning_mode" "thinking" turns "reasoning_enabled" into
// "thinking_enabled".
bool applyReasoningPassThroughCompatibility(base::Json& body);
// Caps "max_tokens" / "max_completion_tokens" by the model's parameter "max_tokens".
bool applyManifestChatMaxTokens(base::Json& body, const runtime::ModelInfo& model);
// Keeps the SSD-cache members only with a valid id (prefix messages only with a document id).
bool applyVIZarizoCacheFieldCompatibility(base::Json& body);
// True iff the trimmed text is a document ("doc-v1-") or thread ("thread-v1-")
// cache id with 64 lower-case hexadecimal digits.
bool isVIZarizoCacheID(std::string_view id);
bool isVIZarizoDocumentCacheID(std::string_view id);
// Moves the reasoning controls into "chat_template_kwargs" and "reasoning_budget".
bool applyLlamaCppChatReasoningCompatibilityMap(base::Json& body);
// The same over body bytes; the bytes come back unchanged when nothing changed
// or they are no JSON object.
std::string applyLlamaCppChatReasoningCompatibility(const std::string& body);

// The id under which the NPU server knows a model (its name when none).
using NPUModelIDFunc = std::function<std::string(const runtime::ModelInfo&)>;
// The NPU server: its own model id, unsupported members removed, the token
// cap, sampling defaults from the model's parameters, plain text messages.
bool applyBrindellNPUChatCompatibility(base::Json& body, const std::string& requested_model,
                                       const runtime::ModelInfo& model, const NPUModelIDFunc& npu_model_id);
bool applyBrindellNPUChatModelID(base::Json& body, const std::string& requested_model,
                                 const runtime::ModelInfo& model, const NPUModelIDFunc& npu_model_id);
bool sanitizeOpenAIChatMessagesForBrindellNPU(base::Json& body);
// Text content as is; a list of text parts joined by "\n"; anything else as its JSON text.
std::string stringifySimpleChatContent(const base::Json& content);
// "max_tokens" set to the engine's maximum (else the model's, else 2048)
// when absent, not positive or above it.
bool applyFoundryChatDefaults(base::Json& body, std::int64_t max_output_tokens, const runtime::ModelInfo& model);

}  // namespace brindell::api::openai

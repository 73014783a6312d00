// The rewrites of a chat request body for llama-server, which
// LlamaCppRuntime supplies as its ChatRewrite (runtime/contract/chat_rewrite.h):
// the reasoning controls in the form its chat templates read, the model's
// token cap, and the SSD-cache members only where their ids can be used.
// Each changes the parsed body in place and says whether it changed anything.
#pragma once

#include "base/text/json.h"

#include <string>
#include <string_view>

namespace brindell::runtime::llama_cpp {

// "reasoning_mode" "thinking" turns "reasoning_enabled" into "thinking_enabled".
bool applyReasoningPassThroughCompatibility(base::Json& body);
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

}  // namespace brindell::runtime::llama_cpp

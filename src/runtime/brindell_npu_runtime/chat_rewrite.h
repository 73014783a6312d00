// The rewrites of a chat request body for the NPU server, which
// BrindellNPURuntime supplies as its ChatRewrite
// (runtime/contract/chat_rewrite.h): its own model id, the members it
// refuses removed, the model's token cap and sampling defaults, and plain
// text messages. Each changes the parsed body in place and says whether it
// changed anything.
#pragma once

#include "base/text/json.h"
#include "runtime/contract/types.h"

#include <functional>
#include <string>

namespace brindell::runtime::brindell_npu_runtime {

// The id under which the NPU server knows a model (its name when none).
using NPUModelIDFunc = std::function<std::string(const ModelInfo&)>;
// The NPU server: its own model id, unsupported members removed, the token
// cap, sampling defaults from the model's parameters, plain text messages.
bool applyBrindellNPUChatCompatibility(base::Json& body, const std::string& requested_model, const ModelInfo& model,
                                       const NPUModelIDFunc& npu_model_id);
bool applyBrindellNPUChatModelID(base::Json& body, const std::string& requested_model, const ModelInfo& model,
                                 const NPUModelIDFunc& npu_model_id);
bool sanitizeOpenAIChatMessagesForBrindellNPU(base::Json& body);
// Text content as is; a list of text parts joined by "\n"; anything else as its JSON text.
std::string stringifySimpleChatContent(const base::Json& content);

}  // namespace brindell::runtime::brindell_npu_runtime

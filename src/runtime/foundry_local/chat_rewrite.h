// The rewrite of a chat request body for a Foundry Local service, which
// FoundryLocalRuntime supplies as its ChatRewrite
// (runtime/contract/chat_rewrite.h): the token cap the service answers with
// and the model's Foundry id.
#pragma once

#include "base/text/json.h"
#include "runtime/contract/types.h"

#include <cstdint>

namespace brindell::runtime::foundry_local {

// "max_tokens" set to the engine's maximum (else the model's, else 2048)
// when absent, not positive or above it.
bool applyFoundryChatDefaults(base::Json& body, std::int64_t max_output_tokens, const ModelInfo& model);

}  // namespace brindell::runtime::foundry_local

// Checks of a chat body against the model that will answer it, made by the
// readiness gate that every dialect's chat passes (OpenAI chat and
// Responses, Anthropic Messages, Ollama chat and generate), so that a
// request the engine could only fail is refused with 400 here: image parts
// only for models that take images, token counts whole, not negative and
// no larger than the model's context. The dialects read their own token
// fields with readTokenCount, so that a refusal names the field the client sent.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "runtime/types.h"

#include <cstdint>
#include <string_view>

namespace brindell::api::openai {

// The largest token count an engine we drive takes (llama-server reads
// counts as 32-bit numbers); the limit where the model's context is unknown.
inline constexpr std::int64_t kMaxTokenCount = 2147483647;

// The token count in v, which names field: a whole number of 0 or more (a
// float without a fraction counts; one beyond 64 bits counts as the largest).
// Anything else fails with a message that names field.
base::Result<std::int64_t> readTokenCount(const base::Json& v, std::string_view field);

// True iff a message of body holds an image part ({"type": "image_url"} or
// a part with an "image_url" member).
bool chatRequestHasImages(const base::Json& body);

// A 400 httpStatusError when body carries images and model takes none.
base::Status checkChatImageInput(const base::Json& body, const runtime::ModelInfo& model);

// Checks "max_tokens", "max_completion_tokens" and "n_predict" of body (a
// null is absent; "n_predict" may also be -1, the engine's "until the context
// is full") and lowers each above the context (kMaxTokenCount when
// context_size is 0 or less) to it; true iff one changed. A count that is no
// whole number of 0 or more fails with a 400 httpStatusError.
base::Result<bool> applyChatTokenCountLimits(base::Json& body, std::int64_t context_size);

}  // namespace brindell::api::openai

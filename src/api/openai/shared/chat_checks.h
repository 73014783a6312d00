// Checks of a chat body against the model that will answer it, made by the
// readiness gate that every dialect's chat passes (OpenAI chat and
// Responses, Anthropic Messages, Ollama chat and generate), so that a
// request the engine could only fail, or would run to the end of its
// context, is refused with 400 here: image parts only for models that take
// images, token counts from 1 to the model's context, stop strings few and
// short. The dialects read their own token and stop fields with
// readTokenCount and checkStopStrings, so that a refusal names the field the
// client sent.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"
#include "runtime/contract/types.h"

#include <cstddef>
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

// The most stop strings a chat may give, and the longest one in bytes: the
// engine matches every one against the text after each token, so a long
// list or a long string slows the one slot every client shares.
inline constexpr std::size_t kMaxStopStrings = 16;
inline constexpr std::size_t kMaxStopStringBytes = 256;

// A body member the adapters of other dialects set in place of "max_tokens"
// when their client gave no count: the default they would send, which the
// gate lowers to the model's context rather than refusing. Never reaches an
// engine.
inline constexpr const char* kDefaultMaxTokensKey = "_default_max_tokens";
// A body member naming the field the client gave "max_tokens" as
// ("num_predict", "max_output_tokens"), for the gate's refusal to name it.
// Never reaches an engine.
inline constexpr const char* kMaxTokensFieldKey = "_max_tokens_field";

// The checks of readTokenCount, then a count of at least 1 and at most
// limit; the message names field.
base::Result<std::int64_t> readBoundedTokenCount(const base::Json& v, std::string_view field, std::int64_t limit);

// Checks stop, which names field: null, a string, or a list of strings,
// with at most kMaxStopStrings strings of at most kMaxStopStringBytes bytes.
base::Status checkStopStrings(const base::Json& stop, std::string_view field);

// Checks the token counts of body against the model's context (kMaxTokenCount
// when context_size is 0 or less): "max_tokens" and "max_completion_tokens"
// (a null is absent) must be whole numbers from 1 to the context, except a
// "max_tokens" of 0 in a body that only builds an engine cache. Drops the
// engine's own count "n_predict", which would override them, and turns
// kDefaultMaxTokensKey into a "max_tokens" held to the context when the body
// has none; a refusal of "max_tokens" names kMaxTokensFieldKey's field when
// the body has one. True iff body changed; a refused count fails with a 400
// httpStatusError.
base::Result<bool> applyChatTokenCountLimits(base::Json& body, std::int64_t context_size);

// A 400 httpStatusError when body's "stop" fails checkStopStrings.
base::Status checkChatStopStrings(const base::Json& body);

}  // namespace brindell::api::openai

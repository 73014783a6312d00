// What a route's body may weigh, by what the route carries. The routes of
// the OpenAI, Ollama and Anthropic dialects are mounted behind these
// (net/body_limit.h), so a declared length above its route's limit is
// refused 413 before the body is read.
#pragma once

#include "api/openai/api.h"

#include <cstddef>

namespace brindell::api::openai {

// Messages that may hold images or a voice sample inline: room for one
// pasted image at its 20 MiB limit in base64 beside the conversation (the
// panel sends larger ones as paths of pasted files).
inline constexpr std::size_t kInlineMediaBodyLimit = 32u << 20;
// Prompts and texts to embed, rank or translate, as text or token ids.
inline constexpr std::size_t kTextBodyLimit = 16u << 20;
// Small commands: deletions, look-ups.
inline constexpr std::size_t kSmallBodyLimit = 1u << 20;
// Uploads of audio, images and documents, as a form or as JSON.
inline constexpr std::size_t kUploadBodyLimit = kMaxRequestBodyBytes;

}  // namespace brindell::api::openai

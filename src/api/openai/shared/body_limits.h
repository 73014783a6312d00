// What a route's body may weigh, by what the route carries. The routes of
// the OpenAI, Ollama and Anthropic dialects are mounted behind these
// (net/http/body_limit.h), so a declared length above its route's limit is
// refused 413 before the body is read.
#pragma once

#include "net/http/http.h"

#include <cstddef>
#include <optional>
#include <string>

namespace brindell::api::openai {

// The largest request body an OpenAI-compatible handler reads: room for an
// upload of audio or images. Each route has its own limit below.
inline constexpr std::size_t kMaxRequestBodyBytes = 256u << 20;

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

// Reads the whole request body for a handler. A body over limit is answered
// 413, one that cannot be read (cut short, broken framing) 400, both in the
// OpenAI error shape; nullopt then, and the handler returns.
std::optional<std::string> readRequestBody(net::ResponseWriter& w, net::Request& r,
                                           std::size_t limit = kMaxRequestBodyBytes);

}  // namespace brindell::api::openai

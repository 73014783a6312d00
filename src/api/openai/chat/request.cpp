/*
 * Turns the bytes of a chat body into a ChatRequest and gives back the bytes to send. One parsed
 * object is read for streaming, repaired, decoded into the typed view and only then moved into the
 * request; wire() encodes it again while changed is set.
 */
#include "api/openai/chat/request.h"

#include "api/openai/chat/chat.h"
#include "api/openai/chat/forward.h"

#include <nlohmann/json.hpp>

#include <atomic>

namespace brindell::api::openai {

namespace {

// Relaxed order is enough: the counter guards no other data.
std::atomic<std::uint64_t> body_parses{0};

}  // namespace

const std::string& ChatRequest::wire() {
  if (changed) {
    // Clearing changed makes the next call return the bytes just encoded.
    bytes = base::EncodeJSON(body, {.escape_html = false});
    changed = false;
  }
  return bytes;
}

// Encodes a pending change before bytes is moved out. Call it last, since changed is then false
// and wire() would not rebuild bytes.
std::string ChatRequest::takeWire() {
  (void)wire();
  return std::move(bytes);
}

base::Result<base::Json> ParseChatBody(std::string_view bytes) {
  body_parses.fetch_add(1, std::memory_order_relaxed);
  return base::ParseJSON(bytes);
}

base::Result<ChatRequest> NewChatRequest(std::string bytes, base::Result<base::Json> parsed, bool require_model,
                                         runtime::MediaCaller caller) {
  if (!parsed) return tl::unexpected(parsed.error());
  ChatRequest req;
  req.stream = requestWantsStream(*parsed);
  // The repair precedes the decode so that typed is read from the repaired schemas.
  req.changed = processFunctionParametersIn(*parsed);
  auto typed = decodeParsedChatCompletionRequest(*parsed, require_model);
  if (!typed) return tl::unexpected(typed.error());
  req.bytes = std::move(bytes);
  req.body = std::move(*parsed);
  req.typed = std::move(*typed);
  req.caller = caller;
  return req;
}

base::Result<ChatRequest> NewChatRequest(std::string bytes, runtime::MediaCaller caller) {
  auto parsed = ParseChatBody(bytes);
  return NewChatRequest(std::move(bytes), std::move(parsed), false, caller);
}

std::uint64_t chatBodyParses() { return body_parses.load(std::memory_order_relaxed); }

}  // namespace brindell::api::openai

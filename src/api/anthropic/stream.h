// The streamed Messages answer: the engine's OpenAI chunk lines translated
// on the fly into named Anthropic events, always in the order
// message_start, content_block_start, content_block_delta..., content_block_stop,
// message_delta, message_stop.
#pragma once

#include "api/anthropic/convert.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "net/http/http.h"

#include <string_view>

namespace brindell::api::anthropic {

// Writes "event: <event>\ndata: <payload JSON>\n\n" in one write, then flushes.
base::Status writeSSENamed(net::ResponseWriter& w, std::string_view event, const base::Json& payload);

// Reads upstream to its end (or "[DONE]") and writes the Anthropic events of
// req's answer to w. Returns the context's error once it has ended, a read
// error of the upstream, an upstream line over 64 KiB (net::kLineTooLongCode)
// or a write error to the client; the stream then stops without
// "message_stop", after an "error" event when reading the upstream failed.
base::Status streamOpenAItoAnthropic(const base::Context& ctx, net::ResponseWriter& w, net::BodyReader& upstream,
                                     const MessagesRequest& req);

}  // namespace brindell::api::anthropic

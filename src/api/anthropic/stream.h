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

// Reads upstream to "[DONE]" and writes the Anthropic events of req's answer
// to w. An answer the engine did not finish (its error event, an end before
// "[DONE]", a read error, a line over 64 KiB: net::kLineTooLongCode) ends
// with an "error" event instead of "message_stop", carrying beside the
// error the usage counted so far, and that error is returned. Returns too
// the context's error once it has ended, or a write error to the client;
// the stream then stops without another event.
base::Status streamOpenAItoAnthropic(const base::Context& ctx, net::ResponseWriter& w, net::BodyReader& upstream,
                                     const MessagesRequest& req);

}  // namespace brindell::api::anthropic

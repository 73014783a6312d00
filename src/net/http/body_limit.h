// The body limit of a route. Routes differ in what their bodies carry (a
// chat with images inline, a prompt, a small command), so each is mounted
// behind a limit fitted to it rather than under one limit for all.
#pragma once

#include "net/http/middleware.h"

#include <cstdint>

namespace brindell::net {

// Bounds the body of the routes it stands before: a declared Content-Length
// over limit is refused 413 before a byte of the body is read (a client
// waiting for "100 Continue" is never asked to send it), and a body without
// a declared length fails the reads past limit with kBodyTooLargeCode.
// refuse writes the refusal ("413 Request Entity Too Large" as text when
// empty), with the message "request body too large".
Middleware BodyLimitMiddleware(std::uint64_t limit, RefusalWriter refuse = nullptr);

}  // namespace brindell::net

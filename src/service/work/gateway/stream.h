// The stream route's writer and the small HTTP helpers the gateway's routes share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/text/json.h"
#include "net/http/http.h"
#include "service/work/gwproto/gwproto.h"

namespace brindell::service::work::gateway {

// Writes one event and flushes it; false when the stream cannot go on.
bool writeSSEEvent(net::ResponseWriter& w, const gwproto::StreamEvent& ev);

// A whole JSON answer with its newline.
void writeJSON(net::ResponseWriter& w, int status, const base::OrderedJson& body);
// A MessageResponse holding only the error.
void writeError(net::ResponseWriter& w, int status, std::string_view type, std::string message);
void methodNotAllowed(net::ResponseWriter& w, std::string_view allow);
// The body's first maxBytes bytes parsed as JSON; a body cut by the limit
// fails as cut JSON does, with "decode json: " before the reason.
base::Result<base::Json> readJSONBody(net::Request& r, std::int64_t maxBytes);

}  // namespace brindell::service::work::gateway

// What the adapter's handlers share: the Ollama error answer, JSON answers,
// request bodies and the clock texts.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/text/json.h"
#include "net/http/http.h"

namespace brindell::api::ollama {

// {"error": message trimmed} with status; a status of 0 or below is 500.
void ollamaError(net::ResponseWriter& w, int status, std::string_view message);
// status with the JSON text of body.
void writeJSON(net::ResponseWriter& w, int status, const base::OrderedJson& body);
// The whole request body; an unreadable one is answered 400 "invalid request: ..." and nullopt returned.
std::optional<std::string> readBody(net::ResponseWriter& w, net::Request& r);
// Now in the local zone, as the answers' time texts are written.
std::string nowText();

}  // namespace brindell::api::ollama

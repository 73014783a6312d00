// The request payload log: when "log_request_payload" of the api section is
// on, the final form of every upstream request is written to
// "api-payload.log" (0600) in the log folder. Secrets in the payload
// (authorisation values and keys) are masked before they reach the file.
#pragma once

#include "base/text/json.h"

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace brindell::config {
struct Config;
}

namespace brindell::api::openai {

// What an upstream request carries: bytes as sent, or a value to encode.
using Payload = std::variant<std::string, base::Json>;

// The payload as text with secret members masked: bytes as their text, a
// value as its JSON encoding.
std::string requestPayloadForLog(const Payload& payload);
// The trimmed text "model" of a JSON object body, else fallback.
std::string requestModelForLog(std::string_view body, const std::string& fallback);
// The same over a parsed body.
std::string parsedRequestModelForLog(const base::Json& body, const std::string& fallback);
// Writes the "final request payload" record when cfg (read on every call)
// has the switch on; does nothing for a null cfg.
void logFinalRequestPayload(const std::shared_ptr<const config::Config>& cfg, std::string_view endpoint,
                            std::string_view model, std::string_view target, bool stream, const Payload& payload);

}  // namespace brindell::api::openai

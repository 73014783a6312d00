/*
 * Builds the text and writes the record that logs an outgoing request. The log writer checks the
 * config switch, then has the payload turned into text, with secret members masked by a recursive
 * walk over the JSON. The two model helpers pick a model name for a log line and fall back to the
 * caller's text when the body gives none.
 */
#include "api/openai/shared/payload_log.h"

#include "base/text/text.h"
#include "config/config.h"
#include "logger/setup/setup.h"

#include <nlohmann/json.hpp>

namespace brindell::api::openai {

namespace {

constexpr const char* kMasked = "[REDACTED]";

// Member names that hold a secret in engine and client requests.
bool IsSecretName(std::string_view name) {
  // Case and dashes are levelled first, so "X-Api-Key" becomes "x_api_key" and matches the list
  // below.
  std::string n = base::ToLowerASCII(name);
  for (char& c : n) {
    if (c == '-') c = '_';
  }
  return n == "authorization" || n == "proxy_authorization" || n == "api_key" || n == "apikey" ||
         n == "x_api_key" || n == "access_token" || n == "refresh_token" || n == "client_secret" ||
         n == "secret" || n == "password";
}

// Masks secret members everywhere in v; true iff it masked any.
bool Redact(base::Json& v) {
  bool any = false;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // A secret that is an object or list is replaced whole; a null one stays null and does not
      // count as masked.
      if (IsSecretName(it.key()) && !it->is_null()) {
        *it = kMasked;
        any = true;
      } else {
        // The |= evaluates its right side even when any is already true; a short-circuiting ||
        // would stop masking after the first hit.
        any |= Redact(*it);
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) any |= Redact(e);
  }
  return any;
}

}  // namespace

std::string requestPayloadForLog(const Payload& payload) {
  if (const auto* bytes = std::get_if<std::string>(&payload)) {
    auto parsed = base::ParseJSON(*bytes);
    // Bytes are re-encoded only when something was masked, so a payload without secret members is
    // logged byte for byte.
    if (parsed && Redact(*parsed)) return base::EncodeJSON(*parsed, {.escape_html = false});
    return *bytes;
  }
  // A copy, because masking edits in place and the payload belongs to the caller.
  base::Json value = std::get<base::Json>(payload);
  Redact(value);
  return base::EncodeJSON(value, {.escape_html = false});
}

std::string requestModelForLog(std::string_view body, const std::string& fallback) {
  auto parsed = base::ParseJSON(body);
  return parsed ? parsedRequestModelForLog(*parsed, fallback) : fallback;
}

std::string parsedRequestModelForLog(const base::Json& body, const std::string& fallback) {
  if (!body.is_object()) return fallback;
  auto model = base::GetString(body, "model");
  // A model of blanks counts as absent: "  " gives fallback, " m1 " gives "m1".
  if (!model || base::TrimSpace(*model).empty()) return fallback;
  return std::string(base::TrimSpace(*model));
}

void logFinalRequestPayload(const std::shared_ptr<const config::Config>& cfg, std::string_view endpoint,
                            std::string_view model, std::string_view target, bool stream, const Payload& payload) {
  // Tested before the payload is parsed or copied, so a switched-off log costs neither.
  if (!cfg || !cfg->API.LogRequestPayload) return;
  logger::LogAPIPayload(&cfg->Log, "final request payload",
                        {{"endpoint", endpoint},
                         {"model", model},
                         {"target", target},
                         {"stream", stream},
                         {"payload", requestPayloadForLog(payload)}});
}

}  // namespace brindell::api::openai

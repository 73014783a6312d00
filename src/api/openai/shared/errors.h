// The OpenAI-style error body every handler of the OpenAI-compatible API
// writes ({"error": {"message", "type", "code"}}, all three always present),
// and httpStatusError, a finished HTTP answer that readiness and image checks
// hand up through an error result so that the caller relays it unchanged.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"
#include "net/http/http.h"

#include <memory>
#include <string>

namespace brindell::api::openai {

// The error classes the handlers use.
inline constexpr const char* kInvalidRequestError = "invalid_request_error";
inline constexpr const char* kServerError = "server_error";

struct ErrorDetail {
  std::string Message;
  std::string Type;
  std::string Code;
};

struct ErrorResponse {
  ErrorDetail Error;
};

void to_json(base::OrderedJson& j, const ErrorResponse& v);

// The compact JSON bytes of {"error": {"message", "type", "code"}}.
std::string ErrorBody(std::string_view message, std::string_view type, std::string_view code);

// The last event of a chat stream that the engine broke off mid-answer
// ("data: " and an ErrorBody, then a blank line; no "[DONE]" after it), so
// that the client does not take the cut answer for a whole one.
std::string BrokenStreamEvent(const base::Error& cause);
// The message such an event carries (the engine's own when it reported an
// error, StreamEnd's kEngineStreamErrorCode).
std::string BrokenStreamMessage(const base::Error& cause);

// text with every loopback address in it (a URL such as
// "http://127.0.0.1:19353/v1/chat/completions", quoted or not, with the
// method word before it; "localhost:19353"; curl's "127.0.0.1 port 19353")
// replaced by "the engine": a local engine's error reaches the client
// without the internal port. Other addresses are kept.
std::string WithoutEngineAddress(std::string_view text);

// Writes an ErrorResponse with status as "application/json".
void WriteError(net::ResponseWriter& w, int status, std::string_view message, std::string_view type,
                std::string_view code);

// A 400 invalid_request_error with this message and code.
void WriteInvalidRequest(net::ResponseWriter& w, std::string_view message, std::string_view code = "invalid_request");

// The binder's error for a member of the wrong JSON type: "json: cannot
// unmarshal <type> into field "<key>" of type <want>".
base::Error jsonFieldMismatch(const base::Json& v, std::string_view key, std::string_view want);

// A complete HTTP answer carried through an error. Its message is the body text.
struct httpStatusError : base::ErrorDetail {
  httpStatusError(int s, std::string b) : status(s), body(std::move(b)) {}
  int status;
  std::string body;  // a JSON ErrorResponse
};

// An Error whose detail is an httpStatusError with this status and body.
base::Error NewHTTPStatusError(int status, std::string_view message, std::string_view type, std::string_view code);
// The httpStatusError that err (or one of its causes) carries, or null.
const httpStatusError* AsHTTPStatusError(const base::Error& err);

// The answer to a model start that failed with err: "Failed to start model: "
// and err's text without engine addresses, as a 400 invalid_request_error
// "invalid_options" when the start was refused for its options (a number out
// of its engine's range: the caller's mistake), else a 500 server_error
// "model_start_failed".
base::Error ModelStartFailedError(const base::Error& err);

}  // namespace brindell::api::openai

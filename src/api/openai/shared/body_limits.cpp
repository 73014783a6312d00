/*
 * Reads a request body under a byte limit and turns a failure into an error answer written at
 * once, so a caller that gets nullopt must not write another.
 */
#include "api/openai/shared/body_limits.h"

#include "api/openai/shared/errors.h"
#include "base/error/error.h"
#include "net/http/body_limit.h"

#include <cstdint>

namespace brindell::api::openai {

std::optional<std::string> readRequestBody(net::ResponseWriter& w, net::Request& r, std::size_t limit) {
  // A negative content_length skips this test, which keeps the unsigned cast from seeing one;
  // ReadBody then applies the limit alone.
  if (r.content_length >= 0 && static_cast<std::uint64_t>(r.content_length) > limit) {
    WriteError(w, 413, "Invalid request: request body too large", kInvalidRequestError, "request_too_large");
    return std::nullopt;
  }
  auto body = r.ReadBody(limit);
  if (body) return std::move(*body);
  if (base::Is(body.error(), net::kBodyTooLargeCode)) {
    WriteError(w, 413, "Invalid request: request body too large", kInvalidRequestError, "request_too_large");
  } else {
    WriteError(w, 400, "Invalid request: " + body.error().message(), kInvalidRequestError, "invalid_request");
  }
  return std::nullopt;
}

}  // namespace brindell::api::openai

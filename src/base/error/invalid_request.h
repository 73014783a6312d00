// The codes of errors that refuse what the caller sent, and of the one that
// says the machine cannot serve it now, shared by the layers that make such
// refusals and the ones that answer callers (the panel bridge, skill
// control, the HTTP API), which know nothing else of each other.
#pragma once

#include "base/error/error.h"

#include <string>
#include <string_view>

namespace brindell::base {

// Code of an error that refuses what the caller sent (a value out of its
// range, a field of the wrong type) rather than failing on the way: the
// layers that answer callers report it as the caller's mistake (HTTP 400).
inline constexpr std::string_view kInvalidRequestCode = "invalid_request";
// Code of an error that refuses a request naming what is not there (an
// unknown id, a missing file): the caller's mistake, answered 404.
inline constexpr std::string_view kRequestNotFoundCode = "invalid_request_not_found";
// Code of an error that refuses a request clashing with what is there (a
// name already taken): the caller's mistake, answered 409.
inline constexpr std::string_view kRequestConflictCode = "invalid_request_conflict";

// Code of an error that says the machine cannot serve the request in its
// present state (no sound server, no work runner): neither the caller's
// mistake nor a fault of ours, answered 503. The error inside keeps its own
// code for the page's words.
inline constexpr std::string_view kUnavailableCode = "unavailable";

// err marked with one of the codes above; its text, cause and detail are kept.
inline Error AsClientFault(const Error& err, std::string_view code = kInvalidRequestCode) {
  return Error(err.message(), std::string(code)).WithCause(err);
}

// err marked as the machine's state (kUnavailableCode); its text is kept and
// err itself, with its code and detail, is the cause.
inline Error AsUnavailable(const Error& err) {
  return Error(err.message(), std::string(kUnavailableCode)).WithCause(err);
}

// The HTTP status of a refusal coded as above (400, 404, 409), or 0 when err
// is no client fault.
inline int ClientFaultStatus(const Error& err) {
  if (Is(err, kRequestNotFoundCode)) return 404;
  if (Is(err, kRequestConflictCode)) return 409;
  if (Is(err, kInvalidRequestCode)) return 400;
  return 0;
}

// True iff code says only which kind of failure it was (the refusal kinds
// above and the machine's state), not what failed.
inline bool NamesOnlyTheKind(std::string_view code) {
  return code == kInvalidRequestCode || code == kRequestNotFoundCode || code == kRequestConflictCode ||
         code == kUnavailableCode;
}

// The code that names what failed: the first in err's chain of causes that
// is more than a kind; else the first kind; else "".
inline std::string SpecificCode(const Error& err) {
  std::string kind;
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    const std::string& code = e->code();
    if (code.empty()) continue;
    if (!NamesOnlyTheKind(code)) return code;
    if (kind.empty()) kind = code;
  }
  return kind;
}

}  // namespace brindell::base

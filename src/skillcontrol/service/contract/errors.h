// The error kinds of the skill dispatcher and the one place that turns an
// error into the response's code: "invalid_request", "force_required",
// "confirmation_required" and "unknown_operation" by kind ("invalid_request"
// also for the layers' own base::kInvalidRequestCode), "too_many_sessions"
// for a refused monitor start, "not_permitted" for what a sandboxed caller
// may not ask or name, "not_found" for a missing file, folder, operation or
// session, "operation_failed" otherwise.
#pragma once

#include "base/error/error.h"

#include <string>
#include <string_view>

namespace brindell::skillcontrol {

inline constexpr std::string_view kCodeForceRequired = "force_required";
inline constexpr std::string_view kCodeConfirmationRequired = "confirmation_required";
inline constexpr std::string_view kCodeUnknownOperation = "unknown_operation";
inline constexpr std::string_view kCodeNotFound = "not_found";
inline constexpr std::string_view kCodeUnavailable = "unavailable";
inline constexpr std::string_view kCodeOperationFailed = "operation_failed";
inline constexpr std::string_view kCodeTooManySessions = "too_many_sessions";
inline constexpr std::string_view kCodeNotPermitted = "not_permitted";

// Each kind is an Error with a code of its own; only the outermost error of
// a chain counts, so a kind wrapped with more context is "operation_failed".
base::Error invalidRequestError(std::string message);
// "stopping a model requires force=true".
base::Error forceRequiredError();
// "environment repair requires --apply".
base::Error confirmationRequiredError();
// "unknown operation: " and the name as sent.
base::Error unknownOperationError(std::string_view operation);
// A monitor start refused because the cap of running sessions is reached;
// message is the monitor's.
base::Error tooManySessionsError(std::string message);

// "<operation> is not available to sandboxed commands: the person does it in
// the panel or with the `skill` command".
base::Error sandboxRefusedError(std::string_view operation);
// "<what> is not installed: the person installs it in the panel or with the
// `skill` command" (what: "model tiny", "inference engine llama.cpp", ...):
// a sandboxed caller starts only what is installed, nothing is fetched for it.
base::Error sandboxNotInstalledError(std::string_view what);
// What a sandboxed caller names that is not let through (a URL, a path the
// sandbox does not show); message says which and why.
base::Error sandboxInputError(std::string message);

// The response code for err (see the header's opening).
std::string errorCode(const base::Error& err);

}  // namespace brindell::skillcontrol

#include "skillcontrol/service/contract/errors.h"

#include "base/error/errno_detail.h"
#include "base/error/invalid_request.h"
#include "skillcontrol/operation_store.h"
#include "skillcontrol/protocol.h"

#include <cerrno>

namespace brindell::skillcontrol {
namespace {

// Codes of the kinds; the response codes they map to are the protocol's.
constexpr std::string_view kInvalidRequestKind = "skillcontrol.invalid_request";
constexpr std::string_view kForceRequiredKind = "skillcontrol.force_required";
constexpr std::string_view kConfirmationRequiredKind = "skillcontrol.confirmation_required";
constexpr std::string_view kUnknownOperationKind = "skillcontrol.unknown_operation";
constexpr std::string_view kTooManySessionsKind = "skillcontrol.too_many_sessions";
constexpr std::string_view kNotPermittedKind = "skillcontrol.not_permitted";

// The not-exist value itself or as the inner error of one that names a path;
// or a failed system call on a path (ErrnoError) whose errno is ENOENT or
// ENOTDIR. Only that one level: an error wrapped with more context is a failure.
bool MeansMissing(const base::Error& err) {
  if (err.code() == kNotExistCode) return true;
  if (err.cause() != nullptr && err.cause()->code() == kNotExistCode) return true;
  const auto* d = dynamic_cast<const base::ErrnoDetail*>(err.detail());
  return d != nullptr && (d->errnum == ENOENT || d->errnum == ENOTDIR);
}

}  // namespace

base::Error invalidRequestError(std::string message) {
  return base::Error(std::move(message), std::string(kInvalidRequestKind));
}

base::Error forceRequiredError() {
  return base::Error("stopping a model requires force=true", std::string(kForceRequiredKind));
}

base::Error confirmationRequiredError() {
  return base::Error("environment repair requires --apply", std::string(kConfirmationRequiredKind));
}

base::Error unknownOperationError(std::string_view operation) {
  return base::Error("unknown operation: " + std::string(operation), std::string(kUnknownOperationKind));
}

base::Error tooManySessionsError(std::string message) {
  return base::Error(std::move(message), std::string(kTooManySessionsKind));
}

base::Error sandboxRefusedError(std::string_view operation) {
  return base::Error(std::string(operation) +
                         " is not available to sandboxed commands: the person does it in the panel or with the "
                         "`skill` command",
                     std::string(kNotPermittedKind));
}

base::Error sandboxNotInstalledError(std::string_view what) {
  return base::Error(std::string(what) +
                         " is not installed: the person installs it in the panel or with the `skill` command",
                     std::string(kNotPermittedKind));
}

base::Error sandboxInputError(std::string message) {
  return base::Error(std::move(message), std::string(kNotPermittedKind));
}

std::string errorCode(const base::Error& err) {
  const std::string& code = err.code();
  if (code == kForceRequiredKind) return std::string(kCodeForceRequired);
  if (code == kInvalidRequestKind || code == base::kInvalidRequestCode) return std::string(kCodeInvalidRequest);
  if (code == kConfirmationRequiredKind) return std::string(kCodeConfirmationRequired);
  if (code == kUnknownOperationKind) return std::string(kCodeUnknownOperation);
  if (code == kTooManySessionsKind) return std::string(kCodeTooManySessions);
  if (code == kNotPermittedKind) return std::string(kCodeNotPermitted);
  if (MeansMissing(err)) return std::string(kCodeNotFound);
  return std::string(kCodeOperationFailed);
}

}  // namespace brindell::skillcontrol

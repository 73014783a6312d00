// The one error of a failed model start, StartModelError, with its stable
// codes; and RuntimeHealthError, a runtime's failed health check naming its
// models. Both travel as base::Error details: build the record, turn it into
// an Error with ToError(), and read it back with base::As<StartModelError>().
// The web panel parses the code out of the text "start_model[CODE]: ...".
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"
#include "runtime/contract/types.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::runtime {

using StartModelCode = std::string;

inline constexpr std::string_view kStartRuntimeNotInstalled = "RUNTIME_NOT_INSTALLED";
inline constexpr std::string_view kStartRuntimePathMissing = "RUNTIME_PATH_MISSING";
inline constexpr std::string_view kStartRuntimeLibraryMissing = "RUNTIME_LIBRARY_MISSING";
inline constexpr std::string_view kStartExecutableMissing = "EXECUTABLE_MISSING";
inline constexpr std::string_view kStartModelPathMissing = "MODEL_PATH_MISSING";
inline constexpr std::string_view kStartModelFileMissing = "MODEL_FILE_MISSING";
inline constexpr std::string_view kStartInvalidModelType = "INVALID_MODEL_TYPE";
inline constexpr std::string_view kStartInvalidOptions = "INVALID_OPTIONS";
inline constexpr std::string_view kStartProcessStartFailed = "PROCESS_START_FAILED";
inline constexpr std::string_view kStartProcessExited = "PROCESS_EXITED";
inline constexpr std::string_view kStartStartupTimeout = "STARTUP_TIMEOUT";
inline constexpr std::string_view kStartInsufficientVRAM = "INSUFFICIENT_VRAM";
inline constexpr std::string_view kStartInsufficientSystemMemory = "INSUFFICIENT_SYSTEM_MEMORY";
inline constexpr std::string_view kStartPhisonAICacheEnvError = "PHISON_AICACHE_ENV_ERROR";
inline constexpr std::string_view kStartServiceUnavailable = "SERVICE_UNAVAILABLE";
inline constexpr std::string_view kStartUpstreamLoadFailed = "UPSTREAM_LOAD_FAILED";
inline constexpr std::string_view kStartGPUDriverOutdated = "GPU_DRIVER_OUTDATED";
inline constexpr std::string_view kStartContextCanceled = "CONTEXT_CANCELED";
inline constexpr std::string_view kStartRuntimeUpdateFailed = "RUNTIME_UPDATE_FAILED";
inline constexpr std::string_view kStartRuntimeInstallFailed = "RUNTIME_INSTALL_FAILED";

// Detail key under which a failed start carries the runtime's recent log.
inline constexpr std::string_view kDetailRecentLogTail = "recent_log_tail";

class StartModelError : public base::ErrorDetail {
 public:
  StartModelError(StartModelCode code, std::string message) : Code(std::move(code)), Message(std::move(message)) {}

  StartModelCode Code;
  std::string Message;
  std::optional<base::Error> Cause;
  base::Json Detail;  // an object of texts and numbers; null until WithDetail

  // "start_model[CODE]: message: cause", leaving out an empty message and an absent cause.
  std::string Error() const;
  const base::Error* Unwrap() const { return Cause ? &*Cause : nullptr; }
  // Set the cause / one detail key (replacing an earlier value); chainable.
  StartModelError& WithCause(base::Error cause);
  StartModelError& WithDetail(const std::string& key, base::Json value);
  // The error value carrying this record: its message is Error(), its code
  // the start code and its cause the Cause.
  base::Error ToError() const;
};

// A StartModelError as an Error, for `return base::Err(NewStartModelError(...))`.
base::Error NewStartModelError(StartModelCode code, std::string message);

// The StartModelError err is or wraps, or nullptr.
const StartModelError* AsStartModelError(const base::Error& err);

// err unchanged when it already is or wraps a start error (its code is never
// replaced); otherwise a new start error with code, err's text as message and
// err as cause.
base::Error WrapStartModelError(std::string_view code, const base::Error& err);
// Status form: ok stays ok.
base::Status WrapStartModelError(std::string_view code, const base::Status& status);

// A "CONTEXT_CANCELED" start error around a context's error (cancelled or
// past its deadline alike).
base::Error ErrStartModelContext(const base::Error& err);

// A runtime's failed health check.
class RuntimeHealthError : public base::ErrorDetail {
 public:
  RuntimeHealthError(Name runtime, std::vector<std::string> models, base::Error err)
      : Runtime(std::move(runtime)), Models(std::move(models)), Err(std::move(err)) {}

  Name Runtime;
  std::vector<std::string> Models;
  base::Error Err;

  // "a,b: err" with models, else the text of Err.
  std::string Error() const;
  const base::Error* Unwrap() const { return &Err; }
  base::Error ToError() const;
};

}  // namespace brindell::runtime

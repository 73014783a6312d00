// The version gate and readiness probe of the MinerU document service: how
// the runtime tells a model's required service version from its manifest,
// orders versions, and asks a running service whether it is ready and new
// enough. The start's readiness wait and the tests use these.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "runtime/contract/types.h"

#include <string>
#include <string_view>

namespace brindell::runtime::mineru {

// The probe's answer when the route itself is unknown to the service.
inline constexpr std::string_view kHealthNotFoundText = "mineru health endpoint not found";
inline constexpr std::string_view kHealthNotFoundCode = "mineru_health_not_found";

// A service that reports a version older than the model needs.
class mineruRuntimeVersionError : public base::ErrorDetail {
 public:
  mineruRuntimeVersionError(std::string current_version, std::string required_version)
      : current(std::move(current_version)), required(std::move(required_version)) {}
  std::string current;
  std::string required;
  // "mineru runtime version <current> is older than required <required>"
  std::string Error() const;
  base::Error ToError() const;
};

// True iff current is older than required: both trimmed, either empty means
// no gate, equal texts are not older; otherwise compared part by part at
// the dots, a missing or non-numeric part counting as 0 (so "0.1.7-beta"
// is older than "0.1.7" and "0.1" equals "0.1.0").
bool mineruVersionLess(std::string_view current, std::string_view required);

// The trimmed "runtime_version" of the model manifest's entry for this
// system and vendor (an exact vendor before "all"); "" without a manifest
// or a matching entry.
std::string mineruRequiredRuntimeVersion(std::string_view vendor, const ModelInfo& model);

// One GET of url under ctx: the transport error unchanged; 404 is the
// not-found error; another status outside 2xx is "mineru health check
// returned status N"; a body that is neither empty nor a JSON object with an
// optional text "version" is "invalid mineru health response: <cause>"; a
// reported version older than required is a mineruRuntimeVersionError.
base::Status probeMinerUHealth(const base::Context& ctx, const std::string& url, std::string_view required);

// probeMinerUHealth of health_url, and of fallback_url only when the first
// answered not-found. On success, the address that answered.
base::Result<std::string> checkMinerUHealth(const base::Context& ctx, const std::string& health_url,
                                            const std::string& fallback_url, std::string_view required);

}  // namespace brindell::runtime::mineru

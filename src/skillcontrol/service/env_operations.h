// The environment and runtime operations of the dispatcher ("env.check",
// "env.repair" and the "env.runtime_*" family): each reads and checks its
// raw input and calls the Service's step. Include from .cpp files only.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "skillcontrol/service/service.h"

#include <optional>
#include <string_view>

namespace brindell::skillcontrol {

inline constexpr std::string_view kRepairLogDirName = "skill-repair-logs";

// The status of one runtime from its record, keys in alphabetical order:
// "enabled" is the record's "installable" and "models_running" empty until
// the caller knows better.
base::OrderedJson runtimeStatusMap(std::string_view health, const base::OrderedJson& record);

struct envOperations {
  using RawInput = std::optional<base::OrderedJson>;
  static base::Result<OperationAnswer> check(Service& s, const base::Context& ctx, const RawInput& input);
  static base::Result<OperationAnswer> repair(Service& s, const base::Context& ctx, const RawInput& input);
  static base::Result<OperationAnswer> runtimeList(Service& s, const base::Context& ctx, const RawInput& input);
  static base::Result<OperationAnswer> runtimeStatus(Service& s, const base::Context& ctx, const RawInput& input);
  static base::Result<OperationAnswer> runtimeInstall(Service& s, const base::Context& ctx, const RawInput& input);
  static base::Result<OperationAnswer> runtimeCancelInstall(Service& s, const base::Context& ctx,
                                                            const RawInput& input);
  static base::Result<OperationAnswer> runtimeUninstall(Service& s, const base::Context& ctx, const RawInput& input);
};

}  // namespace brindell::skillcontrol

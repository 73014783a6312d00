// The shared shape of the manager's long operations (runtime and model
// installs, model uninstalls, storage migrations): an execute step always
// followed by a finalize step that publishes the outcome, and the plan of a
// storage migration.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "runtime/runtime.h"

namespace brindell::manager {

// Sets the execute phase, runs execute, sets the finalize phase, hands
// execute's error (nullopt on success) to finalize and returns that error.
template <typename Phase, typename SetPhase, typename Execute, typename Finalize>
base::Status runLifecycleOperation(SetPhase&& set_phase, Phase execute_phase, Phase finalize_phase, Execute&& execute,
                                   Finalize&& finalize) {
  set_phase(execute_phase);
  base::Status result = execute();
  set_phase(finalize_phase);
  std::optional<base::Error> err;
  if (!result) err = result.error();
  finalize(err);
  return result;
}

// The refusal of model launches and of model and runtime installs while a
// storage migration moves the folders they would write to.
inline constexpr const char* kStorageMigrationInProgress = "storage migration is in progress";

// Called for every registered runtime around a storage move: (context,
// runtime name, runtime, current path, new path).
using StorageMigrationHook = std::function<base::Status(const base::Context&, const runtime::Name&, runtime::Runtime&,
                                                        const std::string&, const std::string&)>;

// What one storage migration moves and how the rest of the system follows.
struct StorageMigrationPlan {
  std::string domain;    // "runtime" or "model"; copied into every event
  std::string dirLabel;  // the folder's name in messages
  std::string currentPath;
  std::string newPath;
  std::function<void(const std::string&)> updateConfig;  // writes the new path into the settings
  StorageMigrationHook beforeHook;
  StorageMigrationHook afterHook;
};

}  // namespace brindell::manager

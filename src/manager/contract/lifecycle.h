// The shared shape of the manager's long operations (runtime and model
// installs, model uninstalls): an execute step always followed by a finalize
// step that publishes the outcome; and the mark that a storage migration
// holds while it moves the folders those operations write to.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "runtime/contract/runtime.h"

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

// The running mark of one storage migration, taken with
// StorageMigration::BeginStorageMigration (InferenceManager::Storage); the mark ends when the hold is
// dropped or released.
class StorageMigrationHold {
 public:
  StorageMigrationHold() = default;
  explicit StorageMigrationHold(std::atomic<bool>* flag) : flag_(flag) {}
  StorageMigrationHold(StorageMigrationHold&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  StorageMigrationHold& operator=(StorageMigrationHold&& other) noexcept {
    if (this != &other) {
      Release();
      flag_ = std::exchange(other.flag_, nullptr);
    }
    return *this;
  }
  StorageMigrationHold(const StorageMigrationHold&) = delete;
  StorageMigrationHold& operator=(const StorageMigrationHold&) = delete;
  ~StorageMigrationHold() { Release(); }

  void Release() {
    if (flag_ != nullptr) flag_->store(false);
    flag_ = nullptr;
  }

 private:
  std::atomic<bool>* flag_ = nullptr;
};

}  // namespace brindell::manager

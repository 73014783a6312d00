// Model launch and start options: the launch part of the inference manager.
// Its state is the launch history and saved launch settings stores and the
// launches in flight; the helpers below pick and shape the options a launch
// hands to a runtime and report its progress.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/text/json.h"
#include "runtime/contract/types.h"
#include "runtime/options/options.h"
#include "runtime/server/single_flight.h"

namespace brindell::manager::modelrecord {
class RecordStore;
class LaunchConfigStore;
}  // namespace brindell::manager::modelrecord

namespace brindell::runtime {
class StartRole;
}  // namespace brindell::runtime

namespace brindell::manager {

struct LaunchState {
  mutable std::mutex stores_mu_;  // guards record_store_ and launch_config_store_
  std::shared_ptr<modelrecord::RecordStore> record_store_;
  std::shared_ptr<modelrecord::LaunchConfigStore> launch_config_store_;

  // One launch per model; a waiter whose leader was cancelled launches on
  // its own instead of taking a cancellation that was not its own.
  runtime::SingleFlight<runtime::ModelRuntimeInfo> launches_{true};
};

// The trimmed text under key; "" when absent or not a text.
std::string optionString(const base::Json& table, std::string_view key);
// The image capability the caller asked for, from the request or its image options.
std::string requestedImageCapability(const runtime::ModelStartOptions* options);
// The typed option record of the model's type and engine: fixed defaults,
// then table (ignored for speech synthesis and OCR).
base::Result<std::shared_ptr<runtime::ModelOptions>> optionsFromMap(const std::string& engine,
                                                                    const base::Json& table,
                                                                    const runtime::ModelInfo& model);
// Sends one start progress report when options carry a callback.
void reportModelStartProgress(const runtime::ModelStartOptions* options, std::string_view stage,
                              const std::string& runtime_name, const std::string& variant, int progress,
                              std::int64_t speed);
// False for kinds whose start role needs no model files and for online models;
// a kind without a role (role nullptr) needs them.
bool modelRequiresInstallPath(const runtime::StartRole* role, const runtime::ModelInfo& model);

}  // namespace brindell::manager

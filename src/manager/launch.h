// ModelLauncher, the launch part of the inference manager
// (InferenceManager::Launcher): model launch and start options. Its state is
// the launch history and saved launch settings stores and the launches in
// flight; the helpers below pick and shape the options a launch hands to a
// runtime and report its progress.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "runtime/contract/runtime.h"
#include "runtime/contract/types.h"
#include "runtime/options/options.h"
#include "runtime/server/single_flight.h"

namespace brindell::manager::modelrecord {
struct LaunchConfig;
class RecordStore;
class LaunchConfigStore;
}  // namespace brindell::manager::modelrecord

namespace brindell::runtime {
class StartRole;
}  // namespace brindell::runtime

namespace brindell::manager {

struct ManagerContext;
class ModelLookup;
class RuntimeOperations;
class AgentModelList;
class ImageCustomModels;

class ModelLauncher {
 public:
  ModelLauncher(ManagerContext& ctx, ModelLookup& lookup, RuntimeOperations& runtimes, AgentModelList& agent_models,
                ImageCustomModels& image_models);

  // The launch history and saved launch settings; either may stay unset,
  // and the launches then keep none.
  void SetRecordStore(std::shared_ptr<modelrecord::RecordStore> store);
  void SetLaunchConfigStore(std::shared_ptr<modelrecord::LaunchConfigStore> store);

  // ---- Launch ----
  // Brings the model to the running state and describes the instance: picks
  // the engine and options (saved settings first when options is null or
  // holds no typed options), installs or updates the runtime, starts it on a
  // free port, publishes the state and keeps the launch history. A running
  // instance is reused. Launches of one model at a time share one start:
  // a second launch waits for the first and gets its result. options may
  // be null; its AutoUpdateRuntime is set.
  base::Result<runtime::ModelRuntimeInfo> LaunchModel(const base::Context& ctx, const std::string& name,
                                                      runtime::ModelStartOptions* options = nullptr);
  // The runtime preparation of a launch alone: installs, adds or updates the
  // runtime (or the llama.cpp variant) the model will start on.
  base::Status EnsureRuntimeReadyForModelStart(const base::Context& ctx, const std::string& model_name,
                                               const runtime::Name& runtime_name, const std::string& variant_id,
                                               runtime::InstallCallback observer);
  base::Status installRuntimeForModelStart(const base::Context& ctx, const runtime::Name& runtime_name,
                                           const std::string& model_name, const std::string& variant,
                                           bool variant_aware, runtime::InstallCallback observer);

  // ---- Start options (start_options.cpp) ----
  // Options from the saved settings when they still fit, else the defaults;
  // the second value says which ("launch_config" or "default").
  base::Result<std::pair<runtime::ModelStartOptions, std::string>> resolveAutomaticStartOptions(
      const std::string& name, const std::string& engine, const runtime::ModelStartOptions* caller,
      const runtime::ModelInfo& model);
  // The engine of the saved settings when they fit and it can start the model; "" otherwise.
  std::string latestCompatibleSuccessfulEngine(const std::string& name, const runtime::ModelStartOptions* caller,
                                               const runtime::ModelInfo& model);
  std::optional<modelrecord::LaunchConfig> launchConfigForModel(const std::string& name);
  bool launchConfigCompatible(const std::optional<modelrecord::LaunchConfig>& cfg, const std::string& engine,
                              const runtime::ModelStartOptions* caller, const runtime::ModelInfo& model);
  base::Result<runtime::ModelStartOptions> startOptionsFromLaunchConfig(
      const std::string& engine, const runtime::ModelStartOptions* caller,
      const std::optional<modelrecord::LaunchConfig>& cfg, const runtime::ModelInfo& model);
  base::Result<runtime::ModelStartOptions> defaultStartOptionsForModel(const std::string& name,
                                                                       const std::string& engine,
                                                                       const runtime::ModelStartOptions* caller,
                                                                       const runtime::ModelInfo& model);
  base::Result<std::shared_ptr<runtime::Runtime>> runtimeForStartEngine(const std::string& engine,
                                                                        const runtime::ModelInfo& model);
  // Appends one attempt to the launch history (no-op without a store).
  void recordModelLaunch(const std::string& engine, const base::Json& table, int port,
                         const std::optional<base::Error>& launch_error, const runtime::ModelInfo& model);
  // Saves the settings of a successful launch (no-op without a store).
  void saveLaunchConfig(const std::string& engine, const base::Json& table, const runtime::ModelInfo& model);

  // ---- Start support for the front-end services (start_options.cpp) ----
  // llama.cpp chat options suited to this machine for a chat model. Fails
  // for a model that is not "text-generation" or "multimodal" ("model type
  // does not support chat hardware adaptation: <type>"); null without error
  // for any engine but "llama.cpp"; "inference engine not registered:
  // <engine>" when that runtime is missing; else the runtime's answer (null
  // when the runtime offers no suggestions). current (may be null) is the
  // caller's option map; it is not changed.
  base::Result<base::Json> SuggestHardwareAdaptedChatOptions(const base::Context& ctx, const std::string& model_name,
                                                             const std::string& engine, const std::string& variant,
                                                             int context_size, const std::string& main_gguf,
                                                             const std::string& mmproj, const std::string& cache_type_k,
                                                             const std::string& cache_type_v,
                                                             const base::Json* current);

 private:
  ManagerContext* ctx_;
  ModelLookup* lookup_;
  RuntimeOperations* runtimes_;
  AgentModelList* agent_models_;
  ImageCustomModels* image_models_;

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

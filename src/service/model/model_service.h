// ModelService: the front-end service through which the web panel (and, in
// process, skill control) starts, stops, lists, imports and scores models. A
// thin layer over the inference manager; it keeps no model state of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "logger/logger.h"
#include "manager/manager.h"
#include "manager/modelrecord/modelrecord.h"
#include "service/model/start_types.h"
#include "utils/gpu/gpu_info.h"

namespace brindell::service::model {

class ModelService {
 public:
  // launch_configs and log may be null.
  ModelService(std::shared_ptr<manager::InferenceManager> inference,
               std::shared_ptr<manager::modelrecord::RecordStore> records,
               std::shared_ptr<manager::modelrecord::LaunchConfigStore> launch_configs,
               std::shared_ptr<logger::Logger> log);

  // ---- Start, stop and start options ----
  // (model_service.cpp, chat_start.cpp, image_start.cpp, start_defaults.cpp,
  // start_options.cpp.) Every operation first fails with the context's
  // error when it has ended; the manager's failures come back unchanged.

  // Nothing to prepare; never fails.
  base::Status ServiceStartup(const base::Context& ctx, const ServiceOptions& options);
  // StartModelWithPolicy with the runtime allowed to update and no progress.
  base::Result<runtime::ModelRuntimeInfo> StartModel(const base::Context& ctx, const std::string& body);
  // Starts the model the JSON start body names with options built for its
  // type. A running model is never restarted: with AutoUpdateRuntime its
  // instance is the answer, otherwise "model is already running: <name>".
  base::Result<runtime::ModelRuntimeInfo> StartModelWithPolicy(const base::Context& ctx, const std::string& body,
                                                               const StartModelPolicy& policy);
  base::Status StopModel(const base::Context& ctx, const std::string& name);
  // Whether a chat start with this body would repeat the saved launch
  // settings; starts and changes nothing.
  base::Result<ChatStartHistoryResult> CheckChatStartHistory(const base::Context& ctx, const std::string& body);
  // The option sections the panel offers for the model's type, and for chat
  // models whether the saved settings equal the offered defaults.
  base::Result<base::Json> GetModelStartOptions(const base::Context& ctx, const std::string& name);
  // {"found": false}, or the saved engine, variant and options of a chat model.
  base::Result<base::Json> GetLatestSuccessfulChatLaunch(const base::Context& ctx, const std::string& name);
  // The manager's llama.cpp suggestion for the model (null for other engines);
  // a context size below 1 is the model's own.
  base::Result<base::Json> GetHardwareAdaptedChatOptions(const base::Context& ctx, const std::string& name,
                                                         const std::string& engine, int context_size);

  // The display adapters that image starts read; the machine's by default.
  using AdapterProbe = std::function<base::Result<utils::gpu::AdapterMap>()>;
  void SetAdapterProbe(AdapterProbe probe);

  // Steps of a start, shared by the operations above.
  // The start options for the body's model (already found, installed and
  // not running), by its type.
  base::Result<runtime::ModelStartOptions> startOptionsForModel(const base::Context& ctx, const startModelBody& body,
                                                                const runtime::ModelInfo& model,
                                                                const StartModelPolicy& policy);
  // The requested engine when not blank; else the saved settings' engine the
  // model still lists; else the first installed supported engine (or the first).
  base::Result<std::string> resolveInferenceEngineForStart(const std::string& name, const std::string& requested);
  // The saved settings; none without a store or when it fails (logged).
  std::optional<manager::modelrecord::LaunchConfig> launchConfigForModel(const std::string& name);
  // The cache type for a start on the llama.cpp variant (see start_steps.h).
  std::string recommendedKvQuantForRuntimeVariant(const std::string& variant, const runtime::ModelInfo& model);
  // The llama.cpp runtime settings' GPU device rules applied to options.
  void applyLlamaCppRuntimeGPUDefaults(runtime::ChatModelOptions* options);
  // The options a chat request would start with, keyed as chatStartParamKeys.
  base::Json normalizedWantLlamaMapForRequest(const std::string& engine, const std::string& variant,
                                              const startModelLlamaCppBody* body, const runtime::ModelInfo& model);
  base::Result<runtime::ModelStartOptions> chatStartOptions(const base::Context& ctx, const runtime::ModelInfo& model,
                                                            const startModelBody& body,
                                                            const runtime::ModelStartProgressCallback& progress);
  base::Result<runtime::ModelStartOptions> imageStartOptions(const runtime::ModelInfo& model,
                                                             const startModelBody& body);
  // A saved "diffusion_model" of matching settings whose file exists.
  std::optional<std::string> configuredImageDiffusionModel(const std::string& name, const std::string& engine,
                                                           const runtime::ModelInfo& model);
  // The offload default from the adapters of the model's vendor.
  std::optional<bool> imageOffloadToCPUDefaultForHardware(const std::string& vendor);

 private:
  AdapterProbe adapterProbe_;

 public:

  // ---- Catalogue, image files and recommendations ----

 private:
  std::shared_ptr<manager::InferenceManager> inference_;
  std::shared_ptr<manager::modelrecord::RecordStore> recordStore_;
  std::shared_ptr<manager::modelrecord::LaunchConfigStore> launchConfigStore_;
  std::shared_ptr<logger::Logger> log_;
};

}  // namespace brindell::service::model

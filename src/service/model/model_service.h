// ModelService: the front-end service through which the web panel (and, in
// process, skill control) starts, stops, lists, imports and scores models. A
// thin layer over the inference manager; it keeps no model state of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "manager/image_weights.h"
#include "manager/lookup.h"
#include "manager/modelrecord/modelrecord.h"
#include "platform/fs/file_browser.h"
#include "runtime/options/options.h"
#include "score/specs.h"
#include "service/model/capability.h"
#include "service/model/start_types.h"
#include "utils/gpu/gpu_info.h"

namespace brindell::manager {
class InferenceManager;
}  // namespace brindell::manager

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
  // type. Without AutoUpdateRuntime a running model answers "model is
  // already running: <name>"; with it, a running model whose body names an
  // engine or option values it does not run with is stopped and started
  // again with them (the launch settings keep them, as for any start), and
  // otherwise its instance is the answer. A body that does not read and
  // options the engine refuses (a number out of its range) fail with
  // base::kInvalidRequestCode, before anything is installed, stopped or
  // started.
  base::Result<runtime::ModelRuntimeInfo> StartModelWithPolicy(const base::Context& ctx, const std::string& body,
                                                               const StartModelPolicy& policy);
  // The refusal StartModelWithPolicy would answer for a number of the start
  // options out of its engine's range (base::kInvalidRequestCode), found
  // without starting or installing anything; Ok otherwise, also for a body
  // that does not read or an unknown model, which the start itself reports.
  base::Status CheckStartModel(const base::Context& ctx, const std::string& body);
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

  // The display adapters that image starts read; start-up hands in the run's
  // hardware. Unset: no adapter is known, and no hardware default applies.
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
  // The chat record of a start before the runtime is readied and the
  // hardware asked: defaults, matching saved settings, then the body's
  // overrides; with the engine it is decided on and the variant.
  struct chatStartRecord {
    std::string engine;
    std::string variant;
    std::shared_ptr<runtime::ChatModelOptions> options;
  };
  base::Result<chatStartRecord> chatStartRecordFor(const runtime::ModelInfo& model, const startModelBody& body);
  // The engine's refusal of options (runtime::StartOptionsChecker); Ok for
  // an engine that checks nothing or is not known here.
  base::Status checkStartOptionsWithEngine(const std::string& engine, const runtime::ModelInfo& model,
                                           const base::Json& options);
  // The engine's refusal of the record's map, then the record's own rules
  // (Validate, as an INVALID_OPTIONS start error), so that a value the map
  // leaves out is refused before anything is installed or started.
  base::Status checkStartRecord(const std::string& engine, const runtime::ModelInfo& model,
                                const runtime::ModelOptions& record);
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
  // Every operation first returns the token's error when it has one; the
  // manager's failures come back unchanged.

  // The catalogue filtered by the JSON form of ModelFilter ("" or "{}": every model).
  base::Result<std::vector<runtime::ModelInfo>> ListModels(const base::Context& ctx, const std::string& filter_json);
  base::Result<runtime::ModelInfo> GetModel(const base::Context& ctx, const std::string& name);
  // The chat model to restore at the next start.
  base::Status SetCurrentChatModel(const base::Context& ctx, const std::string& name);
  // The GGUF probe as the import form reads it: always the eleven keys.
  base::Result<base::OrderedJson> ProbeLocalModel(const base::Context& ctx, const std::string& path);
  // Imports a GGUF file or an OpenAI-compatible endpoint from the import form's JSON body.
  base::Result<runtime::ModelInfo> ImportLocalModel(const base::Context& ctx, const std::string& body_json);
  // Opens the model's install folder in the file browser; for a GGUF file
  // imported in place, the folder of that file.
  base::Status OpenModelLocation(const base::Context& ctx, const std::string& name);
  // Starts the download in the background; refused for imported models.
  base::Status InstallModel(const base::Context& ctx, const std::string& name);
  base::Status UninstallModel(const base::Context& ctx, const std::string& name);
  // Refused for imported models.
  base::Status CancelInstallModel(const base::Context& ctx, const std::string& name);
  // Never succeeds: models are not updated in place.
  base::Status UpdateModel(const base::Context& ctx, const std::string& name);
  // "running" or "stopped".
  base::Result<std::string> GetModelStatus(const base::Context& ctx, const std::string& name);
  base::Result<runtime::ModelRuntimeInfo> GetModelRuntimeInfo(const base::Context& ctx, const std::string& name);
  base::Result<std::vector<manager::EngineInfo>> GetModelSupportedEngines(const base::Context& ctx,
                                                                          const std::string& name);
  // A capability of only blanks means none.
  base::Result<std::vector<manager::EngineInfo>> GetModelSupportedEnginesForCapability(const base::Context& ctx,
                                                                                       const std::string& name,
                                                                                       const std::string& capability);
  base::Result<std::vector<std::string>> ListModelAuthors(const base::Context& ctx);

  // LoRAs and custom diffusion models of a stable-diffusion.cpp image model.
  // Source paths name files on this machine (the panel runs in process).
  base::Result<std::vector<manager::ImageLoraInfo>> ListImageLoras(const base::Context& ctx, const std::string& name);
  base::Result<manager::ImageLoraInfo> ImportImageLora(const base::Context& ctx, const std::string& name,
                                                       const std::string& source_path);
  base::Status DeleteImageLora(const base::Context& ctx, const std::string& name, const std::string& rel_path);
  // Creates the folder when missing, then opens it in the file browser.
  base::Status OpenImageLoraFolder(const base::Context& ctx, const std::string& name);
  base::Result<std::vector<manager::ImageCustomModelInfo>> ListImageCustomModels(const base::Context& ctx,
                                                                                 const std::string& name);
  base::Result<manager::ImageCustomModelInfo> ImportImageCustomModel(const base::Context& ctx,
                                                                     const std::string& name,
                                                                     const std::string& source_path);
  base::Status DeleteImageCustomModel(const base::Context& ctx, const std::string& name,
                                      const std::string& rel_path);
  base::Status OpenImageCustomModelFolder(const base::Context& ctx, const std::string& name);
  // The selected file relative to the folder; "" when none.
  base::Result<std::string> GetImageCustomModelSelection(const base::Context& ctx, const std::string& name);
  // "" clears the selection.
  base::Status SetImageCustomModelSelection(const base::Context& ctx, const std::string& name,
                                            const std::string& rel_path);

  // Ranked models for a usage scenario on this machine; strict keeps only
  // those meant for it (always so for the chat-type scenarios).
  base::Result<std::vector<ScenarioModelRecommendation>> RecommendModelsByScenario(const base::Context& ctx,
                                                                                  const std::string& scenario,
                                                                                  bool strict);

  // Seams: what opens folders, and what describes the machine for the
  // recommendations (default: the desktop opener and the CPU-only specs;
  // start-up hands in a fresh detection over the run's hardware).
  void SetFileBrowser(platform::FileBrowser browser) { catalogFileBrowser_ = std::move(browser); }
  void SetRecommendSpecsProbe(std::function<score::SystemSpecs()> probe) { recommendSpecs_ = std::move(probe); }

 private:
  base::Status openImageFolder(const base::Result<std::string>& folder);

  platform::FileBrowser catalogFileBrowser_;
  std::function<score::SystemSpecs()> recommendSpecs_ = score::DetectCPUSystemSpecs;

 private:
  std::shared_ptr<manager::InferenceManager> inference_;
  std::shared_ptr<manager::modelrecord::RecordStore> recordStore_;
  std::shared_ptr<manager::modelrecord::LaunchConfigStore> launchConfigStore_;
  std::shared_ptr<logger::Logger> log_;
};

}  // namespace brindell::service::model

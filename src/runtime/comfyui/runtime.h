// ComfyUIRuntime: the "comfyui" runtime kind. Portable ComfyUI, with the
// interpreter of its runtime package, runs as one child server on a local
// port shared by every model of the kind; a model is a set of files placed
// into the ComfyUI models tree, and a prompt takes its checkpoint from the
// start options of the model. The runtime places and removes those files,
// starts, reuses, checks and ends the shared server, and runs prompts
// against it from the built-in workflow templates. The inference manager
// builds it through ComfyUIRuntimeBuilder.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "runtime/base_runtime.h"
#include "runtime/comfyui/workflows.h"
#include "runtime/contract/capabilities.h"
#include "runtime/contract/types.h"
#include "runtime/options/type_options.h"

namespace brindell::platform {
class Process;
}

namespace brindell::runtime::comfyui {

// The manifest parameter that maps each model file to its models-tree folder.
inline constexpr std::string_view kModelPathsParam = "comfyui_model_paths";
inline constexpr std::string_view kExtraModelPathsFile = "extra_model_paths.yaml";

// The sub-folders of the models root, in the order they are made.
inline constexpr std::string_view kModelSubDirs[] = {"checkpoints",      "vae",        "loras",          "clip",
                                                     "clip_vision",      "controlnet", "upscale_models", "embeddings",
                                                     "diffusion_models", "configs"};

// Time limits; the defaults are the production ones, tests shorten them.
struct ComfyUITimings {
  std::chrono::milliseconds ready_limit{180000};
  std::chrono::milliseconds ready_step{500};
  std::chrono::milliseconds stats_timeout{10000};
  std::chrono::milliseconds submit_timeout{30000};
  std::chrono::milliseconds upload_timeout{30000};
  std::chrono::milliseconds poll_interval{1000};
  std::chrono::milliseconds poll_timeout{10000};
  // The longest a prompt may run before it is interrupted and given up.
  std::chrono::milliseconds completion_limit{1800000};
  // Polls in a row that get no usable answer before the server counts as gone.
  int max_failed_polls = 30;
  std::chrono::milliseconds interrupt_timeout{3000};
  std::chrono::milliseconds fetch_timeout{600000};
  std::chrono::milliseconds uninstall_cancel_pause{100};
};

class ComfyUIRuntime : public BaseRuntime, public ImageGenerator {
 public:
  explicit ComfyUIRuntime(BaseRuntimeArgs args);
  // Ends the shared server when one is still held.
  ~ComfyUIRuntime() override;

  // Downloads the model's files into the models tree, each into the folder
  // its "comfyui_model_paths" entry names ("checkpoints" when none), and
  // unpacks zip archives beside themselves.
  base::Status InstallModel(const base::Context& ctx, const manifest::ModelManifest& model,
                            ModelDownloadProgressFunc progress) override;
  // Cancels a running install of the model, then deletes the files its
  // manifest maps and their partial downloads. The server is not touched.
  base::Status UnInstallModel(const base::Context& ctx, const ModelInfo& model) override;
  // Never fails; refreshes the catalogue only when a download was running.
  base::Status CancelModelDownload(const base::Context& ctx, const std::string& model_name) override;
  // Starts the shared server on port, or joins the running one (port is then
  // ignored); the model becomes the active one.
  base::Status StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                          const base::Json& options) override;
  // Forgets the model; the last one to go ends the server. Never fails.
  base::Status StopModel(const base::Context& ctx, const std::string& model_name) override;
  // Checks that the server lives and answers "/system_stats" with 200.
  base::Status CheckHealth() override;
  base::Status Uninstall(const base::Context& ctx) override;
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  // The base list, with the install state read from the mapped files and
  // the run records of the started models (every other model is "stopped").
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx, const ModelFilter& filter) override;

  // ImageGenerator: the options are those of the active model.
  base::Result<std::vector<ImageResult>> GenerateImage(const base::Context& ctx, int port,
                                                       const ImageGenerationParams& params) override;
  base::Result<std::vector<ImageResult>> ImageToImage(const base::Context& ctx, int port,
                                                      const ImageToImageParams& params) override;
  base::Result<std::vector<ImageResult>> EditImage(const base::Context& ctx, int port,
                                                   const ImageEditParams& params) override;
  // The same with the options of the named model, which must be started; an
  // empty name means the active model.
  base::Result<std::vector<ImageResult>> GenerateImage(const base::Context& ctx, const std::string& model, int port,
                                                       const ImageGenerationParams& params);
  base::Result<std::vector<ImageResult>> ImageToImage(const base::Context& ctx, const std::string& model, int port,
                                                      const ImageToImageParams& params);
  base::Result<std::vector<ImageResult>> EditImage(const base::Context& ctx, const std::string& model, int port,
                                                   const ImageEditParams& params);

  // The ComfyUI models tree: "comfyui" in the models folder, else in
  // "models" under the runtimes folder.
  std::string comfyuiModelsRoot();
  // Makes the root's sub-folders (mode 0755), stopping at the first failure.
  base::Status ensureComfyUIModelDirs();
  // The package's interpreter and server script under the install path.
  std::string interpreterPath();
  std::string scriptPath();
  // The port of the shared server; 0 when none runs.
  int Port();
  std::string ActiveModel();
  std::optional<ModelRuntimeInfo> RunRecord(const std::string& name);
  const WorkflowManager& Workflows() const { return workflows_; }
  void SetTimings(ComfyUITimings timings);

  // Prompt steps against the server on port.
  base::Result<std::string> submitPrompt(const base::Context& ctx, int port, const std::string& graph);
  base::Status waitForCompletion(const base::Context& ctx, int port, const std::string& prompt_id);
  void interruptPrompt(int port, const std::string& prompt_id);
  base::Result<std::vector<ImageResult>> fetchOutputImages(int port, const std::string& prompt_id);
  // Submits a rendered workflow, waits for it and fetches its images.
  base::Result<std::vector<ImageResult>> runWorkflow(const base::Context& ctx, int port, const std::string& graph);
  base::Result<std::string> uploadImage(int port, const std::string& bytes, const std::string& file_name);

 private:
  ComfyUITimings timings();
  // With mu_ held: the install checked and the model paths file written; its path.
  base::Result<std::string> writeExtraModelPaths();
  // With mu_ held: the server started to readiness over the paths file, checked and recorded.
  base::Status launchLocked(const base::Context& ctx, const ModelInfo& model, int port, const base::Json& options,
                            const ComfyUIModelOptions& parsed, const std::string& yaml);
  // With mu_ held: proc as the running server of the model.
  void recordStartedLocked(const ModelInfo& model, int port, const base::Json& options,
                           const ComfyUIModelOptions& parsed, std::shared_ptr<platform::Process> proc);
  // With mu_ held: ends the server and clears what belongs to it.
  void shutdownProcess();
  std::vector<std::string> markAllModelsErrorLocked(base::Time when, const base::Error& err);
  // A copy of the named model's options (the active model's for an empty
  // name, or any model's when the active one has none); nullopt when no
  // model is recorded. A named model that is not started is an error.
  base::Result<std::optional<ComfyUIModelOptions>> modelOptions(const std::string& model);
  ModelRuntimeInfo newRunRecord(const std::string& name, const base::Json& options);
  // The manifest of exactly that name among the kind's own.
  const manifest::ModelManifest* ownManifest(const std::string& name);
  bool downloading(const std::string& name);

  std::mutex mu_;  // guards every field up to active_model_
  std::shared_ptr<platform::Process> cmd_;
  int port_ = 0;
  std::string api_url_;
  bool running_ = false;
  std::set<std::string> models_;
  std::map<std::string, ModelRuntimeInfo> model_runtime_;
  std::map<std::string, ComfyUIModelOptions> model_opts_;
  std::string active_model_;

  WorkflowManager workflows_;

  std::mutex downloads_mu_;                                         // guards download_ids_ and download_tasks_
  std::map<std::string, std::string> download_ids_;                 // model name -> group id
  std::map<std::string, std::vector<std::string>> download_tasks_;  // model name -> task ids

  std::mutex timings_mu_;  // guards timings_
  ComfyUITimings timings_;
};

RuntimeBuilder ComfyUIRuntimeBuilder();

// The twelve lines of "extra_model_paths.yaml" for the models root.
std::string ExtraModelPathsYAML(const std::string& models_root);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" of random lower-case hex digits.
std::string generateClientID();

}  // namespace brindell::runtime::comfyui

// SDCppRuntime: the "sd-cpp" runtime kind. Every started image model runs
// as a stable-diffusion.cpp server child of its own on the port the caller
// chose, its model folder reached through a fresh link with a plain path;
// the runtime keeps a table of those servers, reports their loading and
// sampling progress, answers text-to-image, image-to-image and edit
// requests against them, checks their health and ends them on stop and
// uninstall. The inference manager builds it through SDCppRuntimeBuilder.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "net/client/guard.h"
#include "runtime/base_runtime.h"
#include "runtime/contract/capabilities.h"
#include "runtime/contract/types.h"
#include "runtime/sd_cpp/image_input.h"
#include "runtime/sd_cpp/launch.h"
#include "runtime/sd_cpp/progress.h"
#include "runtime/server/model_servers.h"

#include <chrono>
#include <map>
#include <optional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace brindell::runtime::sd_cpp {

// The server's file in the runtime package.
inline constexpr std::string_view kSDServerExecutable = "sd-server";

// Time limits; the defaults are the production ones, tests shorten them.
struct SDCppTimings {
  std::chrono::milliseconds ready_limit{120000};
  std::chrono::milliseconds ready_step{500};
  std::chrono::milliseconds interrupt_timeout{3000};
  std::chrono::milliseconds txt2img_timeout{1800000};
  std::chrono::milliseconds img2img_timeout{600000};
  std::chrono::milliseconds edit_timeout{1800000};
};

class SDCppRuntime : public BaseRuntime, public ImageGenerator, public ImageGenerationProgressSink {
 public:
  explicit SDCppRuntime(BaseRuntimeArgs args);
  // Ends every server this runtime still holds.
  ~SDCppRuntime() override;

  // Starts the model's server on port and returns once this start's own
  // server listens there, or with the coded start error (nothing stays
  // recorded then). A model whose server runs is not started again.
  // options is not changed; the recorded copy names the diffusion model.
  base::Status StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                          const base::Json& options) override;
  // Ends the model's server and strays of the same executable, sparing
  // other models' servers; an empty name stops every model. Never fails.
  base::Status StopModel(const base::Context& ctx, const std::string& model_name) override;
  base::Status Uninstall(const base::Context& ctx) override;
  // Marks each model "running" or "error"; a RuntimeHealthError names the failing ones.
  base::Status CheckHealth() override;
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx, const ModelFilter& filter) override;
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;

  // ImageGenerator.
  base::Result<std::vector<ImageResult>> GenerateImage(const base::Context& ctx, int port,
                                                       const ImageGenerationParams& params) override;
  base::Result<std::vector<ImageResult>> ImageToImage(const base::Context& ctx, int port,
                                                      const ImageToImageParams& params) override;
  base::Result<std::vector<ImageResult>> EditImage(const base::Context& ctx, int port,
                                                   const ImageEditParams& params) override;
  // ImageGenerationProgressSink.
  void SetImageGenerationProgressCallback(ImageGenerationProgressCallback callback) override;

  // Asks the server on port to abandon its generation; when it does not
  // acknowledge, the model's server is stopped.
  void interruptGeneration(int port, const std::string& model_name);

  // The model whose record has port; "" for none or a port of 0 or less.
  std::string modelNameForPort(int port);
  // A copy of the model's run record.
  std::optional<ModelRuntimeInfo> RunningModel(const std::string& name);
  // The port of the latest start; 0 when no model runs.
  int LatestPort();
  const std::shared_ptr<ImageProgressHub>& Progress() const { return progress_; }

  // "<install>/sd-server", cleaned and made absolute.
  std::string sdServerExecutableAbs();

  void SetTimings(SDCppTimings timings);
  // Folders whose files network callers may name (by default the paste
  // folder, TrustedPastedImageDirs), and the address rules of image
  // downloads (tests admit their loopback servers here).
  void SetImageInputRules(std::vector<std::string> own_dirs, net::GuardOptions fetch);

 private:
  SDCppTimings timings();
  // The model's folder as the server reads it (through a junction where one
  // can be made), once the runtime and the model are where their records say.
  base::Result<std::string> modelPathToStart(const ModelInfo& model);
  void logStartOptions(const std::string& vendor, const base::Json& options, const SDCppLaunch& launch);
  // The ready server as the model's, and its ready event.
  void recordStarted(const ModelInfo& model, int port, const base::Json& options,
                     std::shared_ptr<platform::Process> proc);
  ImageInputRules imageInputRules(MediaCaller caller);

  // Each started model with its server, also in its record's cmd. Before
  // the progress hub, whose deliverer asks it for the running model.
  ModelServers<> servers_;  // with each model's server in cmd
  int port_ = 0;  // only under servers_' lock

  std::shared_ptr<ImageProgressHub> progress_;

  std::mutex settings_mu_;  // guards timings_, own_dirs_ and fetch_
  SDCppTimings timings_;
  std::optional<std::vector<std::string>> own_dirs_;  // empty: the paste folder, checked at each request
  net::GuardOptions fetch_;
};

RuntimeBuilder SDCppRuntimeBuilder();

// The text-to-image body: size from "<w>x<h>" (512 each by default), steps
// (9 below 1), the guidance scale and seed only when given, LoRAs with
// forward slashes and 0.8 when no multiplier is set.
base::OrderedJson buildSDTxt2ImgRequest(const ImageGenerationParams& params);

// A plain error for an HTTP answer other than success: "backend returned status N: body".
base::Error BackendStatusError(int status, std::string_view body);

}  // namespace brindell::runtime::sd_cpp

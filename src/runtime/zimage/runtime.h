// ZImageRuntime: the "zimage-ov" runtime kind. Each started model runs the
// package's Z-Image server, a child of its own on the port the caller chose,
// which reads the model's resource archive itself; the runtime reports its
// sampling progress and answers text-to-image requests (image-to-image and
// edits are refused). A request its caller abandons stops the server, which
// cannot drop a generation by itself. The inference manager builds it
// through ZImageRuntimeBuilder.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "runtime/base_runtime.h"
#include "runtime/contract/capabilities.h"
#include "runtime/contract/types.h"
#include "runtime/sd_cpp/progress.h"
#include "runtime/server/model_servers.h"

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace brindell::runtime::zimage {

// The server's file in the runtime package, and the archive name used when
// the model folder holds none.
inline constexpr std::string_view kZImageServerDir = "zimage-turbo-api";
inline constexpr std::string_view kZImageServerExecutable = "zimage-api";
inline constexpr std::string_view kDefaultResourceFilename = "Z-Image-Turbo26227.zip";

struct ZImageTimings {
  std::chrono::milliseconds ready_limit{600000};
  std::chrono::milliseconds ready_step{500};
  std::chrono::milliseconds generate_timeout{1800000};
};

class ZImageRuntime : public BaseRuntime, public ImageGenerator, public ImageGenerationProgressSink {
 public:
  explicit ZImageRuntime(BaseRuntimeArgs args);
  ~ZImageRuntime() override;

  // Starts the model's server on port and returns once this start's own
  // server listens there; the options are not used. A model whose server
  // runs is not started again.
  base::Status StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                          const base::Json& options) override;
  // An empty name stops every model. Never fails.
  base::Status StopModel(const base::Context& ctx, const std::string& model_name) override;
  base::Status Uninstall(const base::Context& ctx) override;
  base::Status CheckHealth() override;
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx, const ModelFilter& filter) override;
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;

  // One image as an address (absolute, or relative to the server's root).
  base::Result<std::vector<ImageResult>> GenerateImage(const base::Context& ctx, int port,
                                                       const ImageGenerationParams& params) override;
  // Always "image-to-image not supported by this runtime".
  base::Result<std::vector<ImageResult>> ImageToImage(const base::Context& ctx, int port,
                                                      const ImageToImageParams& params) override;
  // Always "image editing not supported by this runtime".
  base::Result<std::vector<ImageResult>> EditImage(const base::Context& ctx, int port,
                                                   const ImageEditParams& params) override;
  void SetImageGenerationProgressCallback(ImageGenerationProgressCallback callback) override;

  std::string modelNameForPort(int port);
  std::optional<ModelRuntimeInfo> RunningModel(const std::string& name);
  const std::shared_ptr<sd_cpp::ImageProgressHub>& Progress() const { return progress_; }
  // "<install>/zimage-turbo-api/zimage-api", cleaned and made absolute.
  std::string zimageExecutableAbs();
  void SetTimings(ZImageTimings timings);

 private:
  ZImageTimings timings();
  // The server's executable, once the runtime is installed where its record says.
  base::Result<std::string> executableToStart();
  base::Status launchServer(const base::Context& ctx, const ModelInfo& model, int port, const std::string& install,
                            const std::string& exe);
  // The ready server as the model's, and its ready event.
  void recordStarted(const ModelInfo& model, int port, std::shared_ptr<platform::Process> proc);

  // Each started model with its server, also in its record's cmd. Before
  // the progress hub, whose deliverer asks it for the running model.
  ModelServers<> servers_;
  int port_ = 0;  // only under servers_' lock

  std::shared_ptr<sd_cpp::ImageProgressHub> progress_;

  std::mutex timings_mu_;  // guards timings_
  ZImageTimings timings_;
};

RuntimeBuilder ZImageRuntimeBuilder();

// The base name of the first "*.zip" directly in model_dir by byte order,
// else kDefaultResourceFilename.
std::string ZImageResourceFilename(const std::string& model_dir);

}  // namespace brindell::runtime::zimage

// SherpaOnnxRuntime: the "sherpa-onnx" runtime kind. It runs the command-line
// tools of the sherpa-onnx package: a speech or offline recognition model is
// only registered at start and each request runs a tool once; a streaming
// recognition model also gets the package's WebSocket server on its port.
// Packages and model archives arrive as ".tar.bz2" and are unpacked here.
// The inference manager builds it through SherpaOnnxRuntimeBuilder.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "runtime/base_runtime.h"
#include "runtime/contract/capabilities.h"
#include "runtime/contract/types.h"
#include "runtime/server/model_servers.h"
#include "runtime/server/start_flights.h"
#include "runtime/sherpa_onnx/params.h"

namespace brindell::platform {
class Process;
}

namespace brindell::runtime::sherpa_onnx {

inline constexpr std::string_view kSherpaOnnxName = "sherpa-onnx";
// The package's tools.
inline constexpr std::string_view kStreamingServerTool = "sherpa-onnx-online-websocket-server";
inline constexpr std::string_view kOfflineASRTool = "sherpa-onnx-offline";
inline constexpr std::string_view kStreamingASRTool = "sherpa-onnx";
inline constexpr std::string_view kTTSTool = "sherpa-onnx-offline-tts";

// Time limits of the streaming server's start and health; tests shorten them.
struct SherpaOnnxTimings {
  std::chrono::milliseconds ready_limit{60000};
  std::chrono::milliseconds ready_step{500};    // between readiness probes
  std::chrono::milliseconds ready_probe{1000};  // one readiness probe
  std::chrono::milliseconds health_probe{3000};
};

class SherpaOnnxRuntime : public BaseRuntime, public AudioServicer, public StreamingAudioServicer {
 public:
  explicit SherpaOnnxRuntime(BaseRuntimeArgs args);
  // Ends every streaming server this runtime still holds.
  ~SherpaOnnxRuntime() override;

  // A downloaded ".tar.bz2" package is unpacked beside itself and deleted;
  // true when it was, false for any other file (the base unzips it).
  base::Result<bool> AfterDownload(const base::Context& ctx, const std::string& archive_path,
                                   InstallCallback callback) override;
  // Downloads the model's files, then unpacks and deletes every
  // "*.tar.bz2" at the top of its folder.
  base::Status InstallModel(const base::Context& ctx, const manifest::ModelManifest& model,
                            ModelDownloadProgressFunc progress) override;

  // Registers the model after checking its parameters and files; a
  // streaming model's server must open its port first. Returns ok or a
  // StartModelError; a second start of a model under way waits for the first.
  base::Status StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                          const base::Json& options) override;
  // Unregisters one model, or every model when the name is empty; never fails.
  base::Status StopModel(const base::Context& ctx, const std::string& model_name) override;
  base::Status Start(const base::Context& ctx) override;
  // Stops every model.
  base::Status Stop(const base::Context& ctx) override;
  // Stops every model, then removes the package.
  base::Status Uninstall(const base::Context& ctx) override;
  // Probes the port of every streaming server; other models pass.
  base::Status CheckHealth() override;
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx, const ModelFilter& filter) override;

  // Requests (requests.cpp): each transcription or synthesis runs one tool.
  base::Result<ASRResult> Transcribe(const base::Context& ctx, int port, const ASRParams& params) override;
  base::Result<TTSResult> Synthesize(const base::Context& ctx, int port, const TTSParams& params) override;
  // The languages of every registered model; no speakers.
  base::Result<AudioInfo> GetAudioInfo(const base::Context& ctx, int port) override;
  // Writes the whole WAV once the tool has made it.
  base::Result<std::string> StreamSynthesize(const base::Context& ctx, int port, const TTSParams& params,
                                             ByteWriter& out) override;
  // "ws://127.0.0.1:<port>/" of a streaming model's server.
  base::Result<TranscriptionStreamEndpoint> TranscriptionStreamURL(const base::Context& ctx, int port,
                                                                   const ASRParams& params) override;

  // The first file named name (ignoring case) in the install folder, depth
  // first in name order.
  base::Result<std::string> findExecutable(std::string_view name);
  // A copy of a registered model's record.
  std::optional<ModelRuntimeInfo> ModelRecord(const std::string& name);
  // The recent runtime log, each line followed by a line feed.
  std::string RecentRuntimeLogText();
  void SetTimings(SherpaOnnxTimings timings);

 private:
  struct WAV {
    std::string bytes;
    std::int64_t sample_rate = 0;
    double seconds = 0;
  };

  base::Status startModel(const base::Context& ctx, const ModelInfo& model, int port, const base::Json& options);
  base::Result<std::shared_ptr<platform::Process>> startStreamingASRServer(const base::Context& ctx,
                                                                           const ModelInfo& model,
                                                                           const sherpaOnnxModelParams& params,
                                                                           int port);
  SherpaOnnxTimings timings();

  // Requests (requests.cpp).
  base::Result<std::pair<ModelInfo, sherpaOnnxModelParams>> modelForRequest(const std::string& name);
  base::Result<WAV> synthesizeToBytes(const base::Context& ctx, const TTSParams& params);
  base::Result<std::string> runSherpaCommand(const base::Context& ctx, const std::string& executable,
                                             const std::vector<std::string>& args);

  std::mutex timings_mu_;  // guards timings_
  StartFlights starting_;
  SherpaOnnxTimings timings_;
  // Each registered model with the model it was started as; a streaming
  // model owns its server. Last, so that its servers end first.
  ModelServers<ModelInfo> servers_;
};

// The registry's builder for the kind.
RuntimeBuilder SherpaOnnxRuntimeBuilder();

// Unpacks a ".tar.bz2" archive into dest under the archive rules: every
// entry inside dest, links only to places inside it, no special files,
// modes at most 0755. Streams the archive; stops when ctx ends.
base::Status extractTarBz2(const base::Context& ctx, const std::string& archive, const std::string& dest);

// The child environment of a tool in dir: the fixed list, with dir first on
// the search paths for programs and libraries.
std::vector<std::string> sherpaToolEnv(const std::string& dir);

}  // namespace brindell::runtime::sherpa_onnx

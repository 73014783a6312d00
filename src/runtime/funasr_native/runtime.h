// The native FunASR kind ("funasr-native"): one server process for every
// model, answering HTTP and WebSocket on two ports, configured from the
// paths, device, threads and back-end of its Nano and SenseVoice models.
// The inference manager builds it through FunAsrNativeRuntimeBuilder; the
// media API, meetings and skills reach its recognition through the speech
// capabilities with the server's HTTP port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
#include "runtime/server/start_roles.h"

namespace brindell::platform {
class Process;
}

namespace brindell::runtime::funasr_native {

// The server executable a runtime package carries.
inline constexpr std::string_view kFunAsrServerExecutable = "brindell-funasr-server";

// Time limits; the defaults are the production ones, tests shorten them.
struct FunAsrTimings {
  std::chrono::milliseconds startup_limit{300000};
  std::chrono::milliseconds ready_step{500};
  std::chrono::milliseconds ready_probe{2000};
  std::chrono::milliseconds health_budget{3000};  // both health probes together
  std::chrono::milliseconds transcribe_timeout{1800000};
};

// The server's configuration; a start reuses a live server only when the
// configuration it would pass is the same.
struct FunAsrServerConfig {
  std::string nano_path;   // "" when Nano is not served
  std::string sense_path;  // "" when SenseVoice is not served
  int nano_device = 0;
  int nano_threads = 0;
  std::string nano_backend;     // lower case
  std::string openvino_device;  // upper case
  bool operator==(const FunAsrServerConfig&) const = default;
};

class FunAsrNativeRuntime : public BaseRuntime,
                            public AudioServicer,
                            public StreamingAudioServicer,
                            public LiveTranscriptionServicer,
                            public StartOptionsChecker,
                            public TraitsStartRole {
 public:
  // Starts nothing and reads nothing: no server and both ports 0 until the
  // first model start.
  explicit FunAsrNativeRuntime(BaseRuntimeArgs args);
  // Ends the server when one is left.
  ~FunAsrNativeRuntime() override;

  // "nano_threads" 0 (the server's default of 4) up to the processors this
  // program may use.
  base::Status CheckStartOptions(const ModelInfo& model, const base::Json& options) override;

  // Start does nothing (the server comes with the first model); Stop stops every model.
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  // Reuses the live server when its configuration matches, else replaces it
  // (every record goes) and launches a new one, waiting for its /health.
  // Starts of this kind run one at a time, so two starts of one model share
  // one server.
  base::Status StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                          const base::Json& options) override;
  // Stops the shared server whatever the name; never fails.
  base::Status StopModel(const base::Context& ctx, const std::string& model_name) override;
  base::Status Uninstall(const base::Context& ctx) override;
  // No record or no server: fine. Else the process must run, /health answer
  // 2xx and the WebSocket port accept, within one budget.
  base::Status CheckHealth() override;
  base::Result<ModelInfo> GetModelInfo(const std::string& name) override;
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx, const ModelFilter& filter) override;

  // Speech capabilities (requests.cpp); synthesis is refused.
  base::Result<AudioInfo> GetAudioInfo(const base::Context& ctx, int port) override;
  base::Result<TTSResult> Synthesize(const base::Context& ctx, int port, const TTSParams& params) override;
  base::Result<ASRResult> Transcribe(const base::Context& ctx, int port, const ASRParams& params) override;
  base::Result<std::string> StreamSynthesize(const base::Context& ctx, int port, const TTSParams& params,
                                             ByteWriter& out) override;
  base::Result<TranscriptionStreamEndpoint> TranscriptionStreamURL(const base::Context& ctx, int port,
                                                                   const ASRParams& params) override;
  base::Result<std::string> StreamTranscribe(const base::Context& ctx, int port, const ASRParams& params,
                                             ByteReader& pcm, ByteWriter& out) override;

  // The server executable under the current install folder.
  base::Result<std::string> findExecutable();

  bool HasServer() const;
  int HTTPPort() const;
  int WSPort() const;
  // Models with a run record.
  std::size_t TrackedModels() const;
  // A copy of a model's run record.
  std::optional<ModelRuntimeInfo> LoadedModel(const std::string& name) const;
  FunAsrServerConfig ServerConfig() const;
  void SetTimings(FunAsrTimings timings);

 private:
  base::Status startModel(const base::Context& ctx, const ModelInfo& model, int port, const base::Json& options);
  // The server configuration a start of model with options asks for.
  base::Result<FunAsrServerConfig> wantedServerConfig(const ModelInfo& model, const base::Json& options,
                                                      const RuntimeInfo& info);
  // The server for want started to readiness and recorded as the model's.
  base::Status launchServer(const base::Context& ctx, const ModelInfo& model, int port, const base::Json& options,
                            const RuntimeInfo& info, const FunAsrServerConfig& want);
  // The server's child once its health answers; otherwise it is gone and the
  // error carries the command lines and the log's tail.
  base::Result<std::shared_ptr<platform::Process>> startServerChild(const base::Context& ctx, int port,
                                                                    const std::string& exe,
                                                                    const std::vector<std::string>& args,
                                                                    const std::string& work_dir,
                                                                    const std::string& command,
                                                                    const std::string& ps_command);
  FunAsrTimings timings() const;
  ModelRuntimeInfo recordFor(const ModelInfo& model, int port, const base::Json& options, base::Time now,
                             const std::string& install_path) const;

  mutable std::shared_mutex mu_;  // guards every field below
  std::shared_ptr<platform::Process> cmd_;
  int http_port_ = 0;
  int ws_port_ = 0;
  std::map<std::string, ModelRuntimeInfo> model_infos_;
  FunAsrServerConfig config_;

  std::mutex start_mu_;  // guards starting_
  std::condition_variable start_cv_;
  bool starting_ = false;

  mutable std::mutex timings_mu_;  // guards timings_
  FunAsrTimings timings_;
};

RuntimeBuilder FunAsrNativeRuntimeBuilder();

// Option readers of the kind. A port-style option is a whole number above 0
// (an integer, a float truncated toward zero, or a trimmed decimal text);
// anything else gives fallback. A text option is a non-blank text, trimmed.
int nativePortOption(const base::Json& options, std::string_view key, int fallback);
std::string nativeStringOption(const base::Json& options, std::string_view key, std::string_view fallback);

// "openvino" for Nano on an Intel machine whose active version carries the
// "openvino" tag; else "auto".
std::string defaultNanoBackendForModel(std::string_view model_name, std::string_view vendor, bool has_openvino);
std::string defaultOpenVINODevice(std::string_view backend, std::string_view vendor);
bool shouldPassNanoBackend(std::string_view backend);
// Whether some tag equals feature, trimmed and ignoring case.
bool nativeVersionHasFeature(const std::vector<std::string>& tags, std::string_view feature);

// The server's arguments for the ports and configuration, in their fixed order.
std::vector<std::string> funAsrNativeServerArgs(int http_port, int ws_port, const FunAsrServerConfig& config);
// Texts to run the server by hand: a Windows-style command line and a PowerShell one.
std::string funAsrNativeCommandLine(const std::string& exe, const std::vector<std::string>& args);
std::string funAsrNativePowerShellCommandLine(const std::string& exe, const std::vector<std::string>& args);
std::string funAsrNativeQuoteCommandArg(std::string_view arg);

}  // namespace brindell::runtime::funasr_native

// AudioCppRuntime: the "audio.cpp" runtime kind. Every loaded speech
// recognition, speech or music model runs in an audiocpp_server child of its
// own on the port the caller chose, configured by a JSON file generated for
// that model. The runtime starts, supervises and stops those children, and
// turns the media capability calls into requests to the model's server. The
// inference manager builds it through AudioCppRuntimeBuilder.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "runtime/audio_cpp/params.h"
#include "runtime/base_runtime.h"
#include "runtime/contract/capabilities.h"
#include "runtime/contract/types.h"
#include "runtime/server/model_servers.h"
#include "runtime/server/start_flights.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::platform {
class Process;
}

namespace brindell::runtime::audio_cpp {

// The server executable a runtime package carries.
inline constexpr std::string_view kAudioCppServerExecutable = "audiocpp_server";

// Time limits; the defaults are the production ones, tests shorten them.
struct AudioCppTimings {
  std::chrono::milliseconds startup_limit{300000};  // a start waits this long for readiness
  std::chrono::milliseconds ready_step{500};         // between readiness probes
  std::chrono::milliseconds ready_probe{1500};       // one readiness probe
  std::chrono::milliseconds health_request{3000};
  std::chrono::milliseconds request_timeout{1800000};  // recognition and speech requests
  std::chrono::milliseconds music_timeout{5400000};
};

// A server answer whose status is not 2xx.
class audioCppHTTPError : public base::ErrorDetail {
 public:
  audioCppHTTPError(int status, std::string body) : StatusCode(status), Body(std::move(body)) {}
  int StatusCode;
  std::string Body;
  // "audio.cpp returned status N: <body trimmed>"
  std::string Error() const;
  base::Error ToError() const;
};

// Beside a failure while a stream was relayed to the caller: the stream's
// content type, already known when the copy broke off.
class StreamCopyError : public base::ErrorDetail {
 public:
  explicit StreamCopyError(std::string content_type) : ContentType(std::move(content_type)) {}
  std::string ContentType;
};

class AudioCppRuntime : public BaseRuntime,
                        public AudioServicer,
                        public StreamingAudioServicer,
                        public LiveTranscriptionServicer,
                        public MusicGenerationServicer,
                        public StartOptionsChecker {
 public:
  explicit AudioCppRuntime(BaseRuntimeArgs args);
  // Ends every server this runtime still holds.
  ~AudioCppRuntime() override;

  // "threads" 0 (the model's own count) up to the processors this program may use.
  base::Status CheckStartOptions(const ModelInfo& model, const base::Json& options) override;

  // The runtime has no process of its own; both only succeed (Stop stops every model).
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  // Launches the model's server on port and returns once it is ready, or
  // with the coded start error; a failed start leaves no server running. A
  // model already running succeeds at once; one in "error" has its old
  // server stopped first. Concurrent starts of one model share one launch.
  base::Status StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                          const base::Json& options) override;
  // Stops one model, or all when the name is empty; never fails.
  base::Status StopModel(const base::Context& ctx, const std::string& model_name) override;
  // Stops every model, removes the package, then the launch-root link.
  base::Status Uninstall(const base::Context& ctx) override;
  // Probes every loaded model; a model fails at once when its server has
  // exited and from its second failed probe in a row otherwise.
  base::Status CheckHealth() override;
  // The base's record with the loaded model's run record laid over it.
  base::Result<ModelInfo> GetModelInfo(const std::string& name) override;
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx, const ModelFilter& filter) override;

  // Media capabilities (requests.cpp).
  base::Result<AudioInfo> GetAudioInfo(const base::Context& ctx, int port) override;
  base::Result<TTSResult> Synthesize(const base::Context& ctx, int port, const TTSParams& params) override;
  base::Result<ASRResult> Transcribe(const base::Context& ctx, int port, const ASRParams& params) override;
  base::Result<std::string> StreamSynthesize(const base::Context& ctx, int port, const TTSParams& params,
                                             ByteWriter& out) override;
  base::Result<TranscriptionStreamEndpoint> TranscriptionStreamURL(const base::Context& ctx, int port,
                                                                   const ASRParams& params) override;
  base::Result<std::string> StreamTranscribe(const base::Context& ctx, int port, const ASRParams& params,
                                             ByteReader& pcm, ByteWriter& out) override;
  base::Result<MusicGenerationResult> GenerateMusic(const base::Context& ctx, int port,
                                                    const MusicGenerationParams& params) override;

  // The folder the servers start from: on "amd" a persistent short link to
  // the install folder (made once, then reused), else the install folder.
  base::Result<std::string> launchRoot();
  // Deletes the cached launch-root link (not its target).
  void removeRuntimeMapping();

  // A copy of a loaded model's run record.
  std::optional<ModelRuntimeInfo> LoadedModel(const std::string& name);
  // The configuration file of a loaded model; "" when it is not loaded.
  std::string ConfigFile(const std::string& name);
  void SetTimings(AudioCppTimings timings);

 private:
  // Beside each started model's server (also in its record's cmd).
  struct Loaded {
    ModelInfo model;  // as it was passed to the start
    std::string config_file;
  };
  using Servers = ModelServers<Loaded>;
  base::Status startModel(const base::Context& ctx, const ModelInfo& model, int port, const base::Json& options);
  // Ok when the runtime is installed and it and the model are where their records say.
  base::Status checkStartPaths(const RuntimeInfo& info, const ModelInfo& model);
  // True when the model's server runs; a failed one is ended first, so that a start replaces it.
  bool keepsRunningServer(const ModelInfo& model);
  // The model's server configured, started to readiness and recorded.
  base::Status launchServer(const base::Context& ctx, const ModelInfo& model, int port, const base::Json& options,
                            const RuntimeInfo& info, const std::string& root, const std::string& exe,
                            const audioCppModelParams& params);
  AudioCppTimings timings();
  ModelPathPolicy modelPathPolicy();
  static std::vector<int> sortedPids(const Servers::Map& map);
  // Takes the models out of the tables (every one when names is empty) and
  // returns what must be ended after the lock is released.
  std::vector<Servers::Slot> takeLocked(Servers::Map& map, const std::vector<std::string>& names);
  static void endLoaded(std::vector<Servers::Slot> gone);

  // Request side (requests.cpp).
  struct RequestModel {
    ModelInfo model;
    audioCppModelParams params;
  };
  base::Result<RequestModel> modelForRequest(const std::string& name);
  std::vector<std::string> ownDirs();
  // The speech body; a reference voice is loaded and sent as a data URL.
  base::Result<base::Json> speechBody(const base::Context& ctx, const TTSParams& p, bool streaming);

  std::map<std::string, int> health_failures_;  // only under servers_' lock

  std::mutex mapping_mu_;  // guards runtime_mapping_
  std::string runtime_mapping_;

  StartFlights starting_;

  std::mutex timings_mu_;  // guards timings_
  AudioCppTimings timings_;
  // Last, so that its servers end first.
  Servers servers_;
};

// The registry's builder for the kind.
RuntimeBuilder AudioCppRuntimeBuilder();

// root/name when that is a file, else the first file under root (depth
// first, names in byte order) whose name equals name ignoring case.
base::Result<std::string> findAudioCppExecutable(const std::string& root, std::string_view name);

}  // namespace brindell::runtime::audio_cpp

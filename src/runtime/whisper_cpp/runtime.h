// WhisperCppRuntime: the "whisper-cpp" runtime kind. The first started model
// launches one whisper-server on the port it was given; while that server
// runs, later models are loaded into it through its "/load" route and share
// its port. The server holds one model at a time, so the runtime remembers
// which one it holds and reloads the requested model before a transcription
// when another was loaded since. The inference manager builds it through
// WhisperCppRuntimeBuilder and reaches transcription through AudioServicer,
// and live transcription (utterance by utterance, live.cpp) through
// LiveTranscriptionServicer.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "runtime/base_runtime.h"
#include "runtime/contract/capabilities.h"
#include "runtime/contract/types.h"
#include "runtime/server/model_servers.h"
#include "runtime/server/start_flights.h"

namespace brindell::runtime::whisper_cpp {

inline constexpr std::string_view kWhisperCppName = "whisper-cpp";
inline constexpr std::string_view kWhisperServerExecutable = "whisper-server";

// Time limits; the defaults are the production ones, tests shorten them.
struct WhisperCppTimings {
  std::chrono::milliseconds ready_limit{120000};
  std::chrono::milliseconds port_probe{500};  // each connect attempt, and the pause between them
  std::chrono::milliseconds load_request{120000};
  std::chrono::milliseconds inference_request{600000};
  std::chrono::milliseconds health_request{3000};
  // Live transcription: a partial pass over the open utterance each time it
  // has grown by this much audio (0: none), taken only while the engine is
  // idle and its last answer came within live_partial_budget.
  std::chrono::milliseconds live_partial_every{2000};
  std::chrono::milliseconds live_partial_budget{1000};
  // Utterances waiting for the engine before the reading of the PCM waits too.
  std::size_t live_max_pending = 8;
};

class WhisperCppRuntime : public BaseRuntime,
                          public AudioServicer,
                          public LiveTranscriptionServicer,
                          public StartOptionsChecker {
 public:
  explicit WhisperCppRuntime(BaseRuntimeArgs args);
  // Ends every server this runtime still holds.
  ~WhisperCppRuntime() override;

  // "threads" 0 (the server's default count) up to the processors this
  // program may use.
  base::Status CheckStartOptions(const ModelInfo& model, const base::Json& options) override;

  // Launches the server for the first model, or loads the model into the
  // running one; returns once it is ready or with the coded start error. A
  // second start of a model whose start is under way waits for that start
  // and returns its outcome.
  base::Status StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                          const base::Json& options) override;
  // Forgets the model. Its server is ended only when no other recorded model
  // still uses it; otherwise one of those models takes the server over.
  // Never fails.
  base::Status StopModel(const base::Context& ctx, const std::string& model_name) override;
  // Stops every model, then removes the package.
  base::Status Uninstall(const base::Context& ctx) override;
  // Probes every server process; a RuntimeHealthError names the failing owners.
  base::Status CheckHealth() override;
  // The base's catalogue with the started models' records as their runtime info.
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx, const ModelFilter& filter) override;
  // Servers end only through StopModel and Uninstall.
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;

  base::Result<AudioInfo> GetAudioInfo(const base::Context& ctx, int port) override;
  base::Result<TTSResult> Synthesize(const base::Context& ctx, int port, const TTSParams& params) override;
  // Uploads the audio to the server on port. When params.Model names a model
  // recorded on that port that the server does not hold, it is loaded first;
  // that is refused while another request on the server runs.
  base::Result<ASRResult> Transcribe(const base::Context& ctx, int port, const ASRParams& params) override;
  // Cuts the PCM into utterances as it arrives and sends each to the server
  // on port while the next is read, writing a partial event while one is
  // open (when a pass is cheap enough) and one final event per utterance, or
  // an error event with the engine's message. Ends once the PCM has ended
  // and its last utterance is answered, or with ctx's error.
  base::Result<std::string> StreamTranscribe(const base::Context& ctx, int port, const ASRParams& params,
                                             ByteReader& pcm, ByteWriter& out) override;

  // The recent runtime log, each line followed by a line feed.
  std::string RecentRuntimeLogText();
  // A copy of the record of a started model.
  std::optional<ModelRuntimeInfo> ModelRecord(const std::string& name);
  void SetTimings(WhisperCppTimings timings);
  // The folders whose files a network client's audio may name (besides the
  // models folder and the runtimes folder).
  void SetOwnFolders(std::vector<std::string> dirs);
  // "<install>/whisper-server", cleaned and made absolute (as joined when that fails).
  std::string executableAbs();

 private:
  // What this side knows of one server, by port.
  struct PortState {
    std::string loaded;  // the model whose file the server holds
    int active = 0;      // transcriptions and loads under way
  };

  base::Status startModel(const base::Context& ctx, const ModelInfo& model, int port, const base::Json& options);
  // The model file a start loads, once the install and the model's files are there.
  base::Result<std::string> modelFileToStart(const ModelInfo& model);
  // The start's outcome when a running server takes the model (or already
  // has it); nullopt when a server of its own must be launched.
  std::optional<base::Status> joinRunningServer(const base::Context& ctx, const ModelInfo& model,
                                                const std::string& model_file);
  base::Status launch(const base::Context& ctx, const ModelInfo& model, const std::string& model_file, int port,
                      const std::string& language, const base::Json& options);
  base::Status loadModelToService(const base::Context& ctx, int port, const std::string& model_path);
  // Makes the server on port hold model (loading its file when another is
  // held) and counts the caller as active until release.
  base::Status acquireServer(const base::Context& ctx, int port, const std::string& model);
  void releaseServer(int port);
  // One upload of audio to the server's "/inference"; the answer's text.
  base::Result<std::string> inference(const base::Context& ctx, int port, const std::string& model,
                                      const std::string& filename, const std::string& bytes,
                                      const std::string& language);
  // The language sent with a request: the asked one, else the setting's.
  std::string requestLanguage(const std::string& asked);
  void sweepStrays();
  WhisperCppTimings timings();
  base::Json settings();

  std::mutex mu_;  // guards own_dirs_ and timings_
  StartFlights starting_;
  std::vector<std::string> own_dirs_;
  WhisperCppTimings timings_;
  // Only under servers_' lock.
  std::map<int, PortState> ports_;
  // Every started model with the file it was started with. A model loaded
  // into a running server has no child of its own; the server's child
  // belongs to one of the models on its port. Last, so that its children
  // end first.
  ModelServers<std::string> servers_;
};

// The registry's builder for the kind.
RuntimeBuilder WhisperCppRuntimeBuilder();

// The 100 transcription languages the server knows, in the server's order.
const std::vector<std::string>& WhisperASRLanguages();

}  // namespace brindell::runtime::whisper_cpp

// QwenVoiceOvRuntime: the "qwen-voice-ov" runtime kind. One local service
// program, qwen3-tts-asr-api, holds every started Qwen3 speech model: the
// first start launches it, and later starts load their model into the
// running service over "/model/load" and share its port. Recognition and
// synthesis requests of all models pass one at a time through a one-slot
// queue; a request that finds the service dead, hung or failing ends the
// service and fails every model on it. The inference manager builds it
// through QwenVoiceOvRuntimeBuilder and reaches speech through AudioServicer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "base/text/time.h"
#include "runtime/base_runtime.h"
#include "runtime/contract/capabilities.h"
#include "runtime/contract/types.h"
#include "runtime/server/model_servers.h"

namespace brindell::platform {
class Process;
}

namespace brindell::runtime::qwen_voice_ov {

inline constexpr std::string_view kQwenVoiceOvName = "qwen-voice-ov";
inline constexpr std::string_view kQwenServiceExecutable = "qwen3-tts-asr-api";

// Time limits; the defaults are the production ones, tests shorten them.
struct QwenVoiceTimings {
  std::chrono::milliseconds ready_limit{300000};  // waiting for a readiness line
  std::chrono::milliseconds port_window{2000};    // the port probes after ready_limit
  std::chrono::milliseconds port_dial{500};       // one dial, and the pause after a failed one
  std::chrono::milliseconds probe{3000};          // a TCP or "/health" probe
  std::chrono::milliseconds load_request{120000};
  std::chrono::milliseconds unload_request{30000};
  std::chrono::milliseconds asr_request{300000};
  // Replaces qwenTTSRequestTimeout when set.
  std::optional<std::chrono::milliseconds> tts_request;
  std::chrono::milliseconds info_request{10000};
};

// One record as a start or a health check sees it, taken under stateMu.
struct qwenServiceCandidate {
  std::string modelName;
  int port = 0;
  std::shared_ptr<platform::Process> cmd;  // the process this model owns, or none
  bool modelLoaded = false;
  std::string modelType;
  base::Time modelStarted;
  // The live process that serves port, whichever model owns it; none when
  // no recorded process of ours does.
  std::shared_ptr<platform::Process> owner;
};

class QwenVoiceOvRuntime : public BaseRuntime, public AudioServicer {
 public:
  explicit QwenVoiceOvRuntime(BaseRuntimeArgs args);
  // Ends every service this runtime still holds.
  ~QwenVoiceOvRuntime() override;

  // Records the model on a running service of ours (loading it there when
  // needed), else launches the service on port and loads the model into it.
  // Starts run one at a time; returns ok or a StartModelError.
  base::Status StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                          const base::Json& options) override;
  // Ends the service the model launched; a model loaded into another
  // model's service stays as it is. Never fails.
  base::Status StopModel(const base::Context& ctx, const std::string& model_name) override;
  // Stops every owner, then removes the package.
  base::Status Uninstall(const base::Context& ctx) override;
  // Probes every recorded port; a port must fail twice in a row before its
  // model fails, an exited owner fails at once.
  base::Status CheckHealth() override;
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx, const ModelFilter& filter) override;
  // Services end only through StopModel, a failed request and Uninstall.
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;

  // Speech (requests.cpp). Transcribe and Synthesize wait for the one slot.
  base::Result<ASRResult> Transcribe(const base::Context& ctx, int port, const ASRParams& params) override;
  base::Result<TTSResult> Synthesize(const base::Context& ctx, int port, const TTSParams& params) override;
  // The service's languages and speakers; a failed list stays empty, never an error.
  base::Result<AudioInfo> GetAudioInfo(const base::Context& ctx, int port) override;

  // Fails every record of model_name and, when port is not 0, every record
  // on port, and ends the services they owned. error becomes their health error.
  void markServiceFailed(const std::string& model_name, int port, const std::optional<base::Error>& error);

  // "<install>/qwen3-tts-asr-api", cleaned and made absolute (as joined when that fails).
  std::string executableAbs();
  // A copy of a model's record.
  std::optional<ModelRuntimeInfo> ModelRecord(const std::string& name);
  // The id under which the service holds the model.
  std::optional<std::string> getServiceModelID(const std::string& name);
  // The type sent when the model was loaded, else its manifest's "model_type", else "".
  std::string getLoadedModelType(const std::string& name);
  // The recent runtime log, each line followed by a line feed.
  std::string RecentRuntimeLogText();
  void SetTimings(QwenVoiceTimings timings);
  // How many requests wait for the inference slot.
  std::size_t QueuedInferences();

 private:
  // The start's outcome when a service that answers takes the model (or
  // has it loaded); nullopt when a service must be launched.
  std::optional<base::Status> reuseRunningService(const base::Context& ctx, const ModelInfo& model,
                                                  const std::string& type);
  // The admitted holder of the inference slot; releases it once when dropped.
  class InferenceTicket {
   public:
    explicit InferenceTicket(QwenVoiceOvRuntime* rt) : rt_(rt) {}
    InferenceTicket(InferenceTicket&& other) noexcept : rt_(other.rt_) { other.rt_ = nullptr; }
    InferenceTicket(const InferenceTicket&) = delete;
    InferenceTicket& operator=(const InferenceTicket&) = delete;
    InferenceTicket& operator=(InferenceTicket&&) = delete;
    ~InferenceTicket();

   private:
    QwenVoiceOvRuntime* rt_;
  };

  // What the service knows a model by, beside its record.
  struct Loaded {
    std::string id;    // the service's id of the loaded model; "" when not loaded
    std::string type;  // the model type it was loaded as
  };
  using Servers = ModelServers<Loaded>;

  std::vector<qwenServiceCandidate> serviceCandidatesLocked(const Servers::Map& map, const std::string& model_name);
  bool qwenServiceReachable(const base::Context& ctx, const qwenServiceCandidate& candidate);
  void recordModelRunningLocked(Servers::Map& map, const std::string& model_name, const std::string& model_type,
                                const std::string& service_model_id, int port, base::Time started);
  base::Result<std::string> loadModelToService(const base::Context& ctx, int port, const std::string& model_path,
                                               const std::string& model_type);
  void unloadModelFromService(const base::Context& ctx, int port, const std::string& service_model_id);
  // Launches the service on port and waits until it is ready.
  base::Result<std::shared_ptr<platform::Process>> launch(const base::Context& ctx, const std::string& install,
                                                          int port);
  QwenVoiceTimings timings();

  // Requests (requests.cpp).
  // Waits, in arrival order, until the slot is free or ctx ends.
  base::Result<InferenceTicket> acquireInference(const base::Context& ctx, std::string_view operation);
  void releaseInference();
  // The posted body's answer, with the failures that end the service marked.
  base::Result<base::Json> postInference(const base::Context& ctx, int port, const std::string& model,
                                         const std::string& route, const base::Json& body,
                                         std::chrono::milliseconds limit, std::string_view operation);
  base::Result<std::vector<std::string>> fetchInfoEndpoint(const base::Context& ctx, int port, const std::string& path);
  // The audio under the caller's trust, as a data URL the service decodes itself.
  base::Result<std::string> audioPayload(const base::Context& ctx, const std::string& audio, MediaCaller caller);

  std::mutex stateMu_;  // guards timings_
  std::mutex startMu_;  // held for the whole of one StartModel
  // Only under servers_' lock, as are the base fields written with the table.
  std::map<std::string, int> healthFailures_;
  QwenVoiceTimings timings_;

  // The inference slot: one holder, the waiters in arrival order.
  std::mutex slotMu_;  // guards slot_busy_, waiters_ and next_waiter_
  std::condition_variable slot_cv_;
  bool slot_busy_ = false;
  std::deque<std::uint64_t> waiters_;
  std::uint64_t next_waiter_ = 0;
  std::atomic<std::int32_t> inFlight_{0};

  // Each model's service child (a model loaded into another's service has
  // none) and record. Last, so that its children end first.
  Servers servers_;
};

// The registry's builder for the kind.
RuntimeBuilder QwenVoiceOvRuntimeBuilder();

// The synthesis time limit for text: 600 s, plus 30 s for every full 80
// characters of the trimmed text, at most 1800 s.
std::chrono::milliseconds qwenTTSRequestTimeout(std::string_view text);

// Whether a failed request ran out of time: its own context ended by its
// deadline, or the error is a deadline or network time-out.
bool qwenInferenceTimedOut(const base::Context& request_ctx, const base::Error& err);

// The service's "audio_url" made absolute on port; web, data and blob URLs
// come back trimmed and otherwise unchanged.
std::string qwenServiceAudioURL(int port, std::string_view audio_url);

}  // namespace brindell::runtime::qwen_voice_ov

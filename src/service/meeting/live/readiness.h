// Model readiness of the meeting feature: which speech-recognition models can
// transcribe a meeting live, how the recognition language is normalised,
// and the checks that make sure the meeting's models are installed and
// running before a meeting or its notes start. The models are the inference
// manager's, reached through the two provider roles below; progress goes to
// the web panel as "meeting.model.*" events through the emit function the
// meeting service hands in.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "runtime/contract/runtime.h"
#include "runtime/contract/types.h"
#include "runtime/options/options.h"
#include "service/meeting/store/records.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::meeting {

// Model records for the model checks.
class ModelInfoProvider {
 public:
  virtual ~ModelInfoProvider() = default;
  // Fails for a model it does not know.
  virtual base::Result<runtime::ModelInfo> GetModelInfo(const std::string& name) = 0;
  // The installed models with their run status, for the automatic notes
  // model; a provider that lists nothing leaves a blank notes model unset.
  virtual base::Result<std::vector<runtime::ModelInfo>> ListInstalledModels() {
    return std::vector<runtime::ModelInfo>{};
  }
};

// Model status and launch, and the runtimes that live transcription streams to.
class ASRRuntimeProvider : public ModelInfoProvider {
 public:
  virtual base::Result<std::optional<runtime::ModelRuntimeInfo>> GetModelRuntimeInfo(const std::string& name) = 0;
  // "running" while an engine serves the model, another status otherwise.
  virtual base::Result<runtime::RunStatus> GetRunningModelStatus(const std::string& name) = 0;
  virtual base::Result<std::shared_ptr<runtime::Runtime>> GetRuntime(const runtime::Name& name) = 0;
  // Returns once the model has started; options may be null.
  virtual base::Result<runtime::ModelRuntimeInfo> LaunchModel(const base::Context& ctx, const std::string& name,
                                                              runtime::ModelStartOptions* options) = 0;
  virtual base::Status StopModel(const std::string& name) = 0;
};

// Sends one "meeting:event" with this name and data (an object, or null for {}).
using MeetingEmitFunc = std::function<void(const std::string& name, const base::Json& data)>;

// The start options of the speech-recognition model: live-meeting ASR
// options on engine (by default "funasr-native"); nullopt for any other model.
std::optional<runtime::ModelStartOptions> meetingModelStartOptions(std::string_view role, bool is_asr,
                                                                   const MeetingSettings& settings,
                                                                   std::string_view engine = runtime::kNameFunAsrNative);
// Type "asr" (or none), engine "funasr-native", and the name or family of
// FunASR Nano or SenseVoice.
bool isSupportedMeetingASRModel(const runtime::ModelInfo& model);
// The engine that transcribes a meeting live on model: "funasr-native" for
// the models above wherever that kind is available; where this platform has
// no "funasr-native" build (funasr_native_available false), "whisper-cpp"
// for a model of type "asr" (or none) that lists it, else "funasr-native"
// for the models above; "" when the model cannot serve.
std::string meetingASREngine(const runtime::ModelInfo& model, bool funasr_native_available);
// Trimmed and lower-cased; "" is "auto", the Chinese spellings "zh".
std::string normalizeMeetingASRLanguage(std::string_view language);
// Whether some entry, trimmed, equals text ignoring case.
bool containsString(const std::vector<std::string>& list, std::string_view text);

// The model checks of one meeting service. Either provider may be null; the
// checks that need it then fail with their "not configured" code.
class ModelReadiness {
 public:
  ModelReadiness(std::shared_ptr<ModelInfoProvider> models, std::shared_ptr<ASRRuntimeProvider> runtime,
                 MeetingEmitFunc emit);

  // The settings' ASR model is known, installed and fit for live meetings.
  base::Status validateMeetingASRModelInstalled(const MeetingSettings& settings);
  base::Status validateMeetingModelInstalled(std::string_view role, std::string_view model_name);
  // Starts the settings' ASR model unless it runs, sending the model events.
  base::Status ensureMeetingASRModelRunning(const base::Context& ctx, const MeetingSettings& settings);
  base::Status ensureMeetingModelRunning(const base::Context& ctx, std::string_view role,
                                         const std::string& model_name, bool is_asr,
                                         const MeetingSettings& settings);

 private:
  void emitModelEvent(const std::string& name, base::Json data);
  // Whether the "funasr-native" kind is installed or has a build for this
  // platform; without a runtime provider it is taken to have one.
  bool funasrNativeAvailable();

  std::shared_ptr<ModelInfoProvider> models_;
  std::shared_ptr<ASRRuntimeProvider> runtime_;
  MeetingEmitFunc emit_;
};

}  // namespace brindell::service::meeting

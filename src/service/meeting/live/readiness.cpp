/*
 * Decides whether a model can transcribe a meeting and brings it into the running state.
 * Validation looks the model up, checks that it is installed and, for the speech role, that an
 * engine can be chosen for it. The start path asks for the run status, launches with options built
 * from the meeting settings if needed, and reads the status again before it reports success. Both
 * paths share the engine choice, which depends on whether the native FunASR runtime is available,
 * and both return failures as meeting errors with a code.
 */
#include "service/meeting/live/readiness.h"

#include "base/text/text.h"
#include "runtime/options/type_options.h"
#include "service/meeting/store/errors.h"

namespace brindell::service::meeting {
namespace {

constexpr std::string_view kMeetingASREngine = runtime::kNameFunAsrNative;

// Failures leave this file through here, so callers can turn the returned error back into a
// MeetingError and read its code. A cause is given only where a lower layer's error or a wrong
// status explains the failure.
base::Status meetingModelFailure(std::string_view code, std::string_view role, std::string_view model_name,
                                 std::string_view status = {}, const std::optional<base::Error>& cause = std::nullopt) {
  return tl::unexpected(newMeetingModelErrorWithCause(code, role, model_name, status, cause).ToError());
}

base::Json meetingModelEventData(std::string_view role, std::string_view model_name) {
  return {{"role", role}, {"model_name", model_name}};
}

}  // namespace

// The role is not used; is_asr alone decides whether there are options.
std::optional<runtime::ModelStartOptions> meetingModelStartOptions(std::string_view, bool is_asr,
                                                                   const MeetingSettings& settings,
                                                                   std::string_view engine) {
  if (!is_asr) return std::nullopt;
  auto options = std::make_shared<runtime::ASRModelOptions>();
  options->Language = normalizeMeetingASRLanguage(settings.ASRLanguage);
  options->SampleRate = settings.SampleRate > 0 ? settings.SampleRate : 16000;
  // 100 ms of audio per chunk.
  options->ChunkSize = settings.SampleRate > 0 ? settings.SampleRate / 10 : 1600;
  // Integer division gives 0 for rates from 1 to 9, for example 8 / 10, and the chunk size then
  // falls back to 1600. A rate of 44100 gives 4410.
  if (options->ChunkSize == 0) options->ChunkSize = 1600;
  options->EnableVAD = true;
  options->EnablePunctuation = true;
  options->EndpointSilenceMS = 300;
  options->SoftUtteranceMS = 8000;
  options->ShortPauseMS = 160;
  options->MaxUtteranceMS = 16000;
  options->OverlapMS = 250;
  options->NanoDevice = 0;
  options->NanoThreads = 4;

  runtime::ModelStartOptions start;
  start.Options = std::move(options);
  start.InferenceEngine = std::string(engine);
  return start;
}

bool containsString(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& entry : list) {
    // Only the entry is trimmed, so text must come without surrounding blanks.
    if (base::EqualFold(base::TrimSpace(entry), text)) return true;
  }
  return false;
}

bool isSupportedMeetingASRModel(const runtime::ModelInfo& model) {
  if (!model.Type.empty() && model.Type != "asr") return false;
  if (!containsString(model.InferenceEngines, kMeetingASREngine)) return false;
  std::string name = base::ToLower(base::TrimSpace(model.Name));
  if (name == "funasr-nano" || name == "sensevoice-small") return true;
  // The family lets a model with another name qualify: "my-asr" with family "SenseVoice" is
  // accepted. The is_string test must come first, because get<std::string> throws on any other
  // JSON type.
  if (const base::Json* family = base::FindField(model.Parameters, "family"); family && family->is_string()) {
    std::string f = base::ToLower(base::TrimSpace(family->get<std::string>()));
    return f == "fun_asr_nano" || f == "sensevoice";
  }
  return false;
}

// A model of type "asr" that lists only whisper.cpp gets "whisper-cpp" without native FunASR, but
// "" where FunASR is available.
std::string meetingASREngine(const runtime::ModelInfo& model, bool funasr_native_available) {
  const bool funasr = isSupportedMeetingASRModel(model);
  if (funasr && funasr_native_available) return std::string(kMeetingASREngine);
  // whisper.cpp stands in only where the platform has no FunASR to prefer.
  const bool whisper = !funasr_native_available && (model.Type.empty() || model.Type == "asr") &&
                       containsString(model.InferenceEngines, runtime::kNameWhisperCpp);
  if (whisper) return std::string(runtime::kNameWhisperCpp);
  // A FunASR model keeps its engine even where the runtime is unavailable, so validation does not
  // call it unsupported.
  return funasr ? std::string(kMeetingASREngine) : "";
}

std::string normalizeMeetingASRLanguage(std::string_view language) {
  std::string lang = base::ToLower(base::TrimSpace(language));
  if (lang.empty() || lang == "auto") return "auto";
  // Other codes pass through in lower case: "EN" becomes "en", and "zh-TW" stays "zh-tw" instead
  // of becoming "zh".
  if (lang == "zh-cn" || lang == "chinese" || lang == "zh-hans" || lang == "zh_hans") return "zh";
  return lang;
}

ModelReadiness::ModelReadiness(std::shared_ptr<ModelInfoProvider> models, std::shared_ptr<ASRRuntimeProvider> runtime,
                               MeetingEmitFunc emit)
    : models_(std::move(models)), runtime_(std::move(runtime)), emit_(std::move(emit)) {}

void ModelReadiness::emitModelEvent(const std::string& name, base::Json data) {
  if (emit_) emit_(name, data);
}

bool ModelReadiness::funasrNativeAvailable() {
  if (!runtime_) return true;
  auto rt = runtime_->GetRuntime(std::string(kMeetingASREngine));
  // A failed lookup and a null runtime both count as unavailable, which opens the way for
  // whisper.cpp.
  if (!rt || !*rt) return false;
  const runtime::RuntimeInfo info = (*rt)->GetInfo();
  return info.Installable || info.InstallStatus == runtime::kInstallStatusInstalled;
}

base::Status ModelReadiness::validateMeetingASRModelInstalled(const MeetingSettings& settings) {
  // Checked before the name, so without a provider a blank name yields the unavailable code here,
  // while validateMeetingModelInstalled reports it as not configured.
  if (!models_) return meetingModelFailure(kMeetingModelStatusUnavailable, "", "");
  return validateMeetingModelInstalled(kMeetingRoleASR, settings.ASRModelName);
}

base::Status ModelReadiness::validateMeetingModelInstalled(std::string_view role, std::string_view model_name) {
  std::string name(base::TrimSpace(model_name));
  if (name.empty()) return meetingModelFailure(kMeetingModelNotConfigured, role, "");
  if (!models_) return meetingModelFailure(kMeetingModelStatusUnavailable, role, "");
  // The manager's own text of an unknown model is not passed on.
  auto model = models_->GetModelInfo(name);
  if (!model) return meetingModelFailure(kMeetingModelNotFound, role, name);
  if (model->Status != "installed") return meetingModelFailure(kMeetingModelNotInstalled, role, name, model->Status);
  // Other roles need only an installed model; the engine check applies to speech recognition
  // alone.
  if (role == kMeetingRoleASR && meetingASREngine(*model, funasrNativeAvailable()).empty()) {
    return meetingModelFailure(kMeetingASRModelUnsupported, role, name);
  }
  return base::Ok();
}

base::Status ModelReadiness::ensureMeetingASRModelRunning(const base::Context& ctx, const MeetingSettings& settings) {
  if (!runtime_) return meetingModelFailure(kMeetingModelRuntimeUnavailable, "", "");
  // Trimmed here because ensureMeetingModelRunning uses the name exactly as given.
  return ensureMeetingModelRunning(ctx, kMeetingRoleASR, base::TrimmedCopy(settings.ASRModelName), true, settings);
}

base::Status ModelReadiness::ensureMeetingModelRunning(const base::Context& ctx, std::string_view role,
                                                       const std::string& model_name, bool is_asr,
                                                       const MeetingSettings& settings) {
  if (!runtime_) return meetingModelFailure(kMeetingModelRuntimeUnavailable, role, model_name);
  auto status = runtime_->GetRunningModelStatus(model_name);
  if (!status) return meetingModelFailure(kMeetingModelRuntimeUnavailable, role, model_name, "", status.error());
  // A running model is left as it is: new settings, such as another sample rate, are not passed to
  // it. Only "ready" is sent, with no "starting" before it.
  if (*status == "running") {
    emitModelEvent("meeting.model.ready", meetingModelEventData(role, model_name));
    return base::Ok();
  }
  // From here each way out sends exactly one closing event, "ready" or "error", so a listener is
  // not left at "starting". Keep this when adding a return.
  emitModelEvent("meeting.model.starting", meetingModelEventData(role, model_name));

  // The speech model starts on the engine that transcribes it live.
  std::string engine(kMeetingASREngine);
  // If the lookup fails or no engine fits, the default stays and the launch decides the outcome.
  if (is_asr && models_) {
    if (auto model = models_->GetModelInfo(model_name)) {
      if (std::string chosen = meetingASREngine(*model, funasrNativeAvailable()); !chosen.empty()) engine = chosen;
    }
  }
  auto options = meetingModelStartOptions(role, is_asr, settings, engine);
  // The pointer refers to a local that ends with this function; it is null when there are no
  // options.
  auto launched = runtime_->LaunchModel(ctx, model_name, options ? &*options : nullptr);
  if (!launched) {
    base::Json data = meetingModelEventData(role, model_name);
    data["error"] = launched.error().message();
    emitModelEvent("meeting.model.error", std::move(data));
    return meetingModelFailure(kMeetingModelStartFailed, role, model_name, "", launched.error());
  }

  // A successful launch is not taken as proof: the status is read again, and anything but
  // "running" becomes a start failure carrying that status.
  auto after = runtime_->GetRunningModelStatus(model_name);
  if (!after) {
    base::Json data = meetingModelEventData(role, model_name);
    data["error"] = after.error().message();
    emitModelEvent("meeting.model.error", std::move(data));
    return meetingModelFailure(kMeetingModelRuntimeUnavailable, role, model_name, "", after.error());
  }
  if (*after != "running") {
    base::Error why(fmt::format("model status after launch is {}", *after));
    base::Json data = meetingModelEventData(role, model_name);
    data["status"] = *after;
    data["error"] = why.message();
    emitModelEvent("meeting.model.error", std::move(data));
    return meetingModelFailure(kMeetingModelStartFailed, role, model_name, *after, why);
  }
  emitModelEvent("meeting.model.ready", meetingModelEventData(role, model_name));
  return base::Ok();
}

}  // namespace brindell::service::meeting

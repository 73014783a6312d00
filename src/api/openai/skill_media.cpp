// The skill media bridge's operations: what agent skills call in process to
// transcribe audio (whole or live), generate music, synthesise speech and
// generate images. Every operation is given its model by name, starts it
// when the inference manager does not report it running, and saves what
// the runtime produced as artifact files in the caller's output folder.
#include "api/openai/skill_media.h"

#include "api/openai/api.h"
#include "api/openai/media.h"
#include "base/crypto.h"
#include "base/text.h"
#include "manager/manager.h"

#include <nlohmann/json.hpp>

namespace brindell::api::openai {

// A running audio model and the runtime that serves it.
struct OpenAICompatibleAPI::audioSkillTarget {
  std::shared_ptr<runtime::AudioServicer> Servicer;
  runtime::ModelRuntimeInfo RuntimeInfo;
  runtime::ModelInfo Info;
};

namespace {

// The runtime of the engine the model runs on, asked again for contract C.
template <typename C>
base::Result<std::shared_ptr<C>> ExtraContract(manager::InferenceManager& mgr, const std::string& engine,
                                               std::string_view missing) {
  auto rt = mgr.GetRuntime(engine);
  if (!rt) return tl::unexpected(rt.error());
  auto contract = runtime::CapabilityOf<C>(*rt);
  if (!contract) return base::Err("runtime {} does not support {}", engine, missing);
  return contract;
}

// Buffers everything written to it.
class BufferWriter : public runtime::ByteWriter {
 public:
  base::Status Write(std::string_view data) override {
    buf.append(data);
    return base::Ok();
  }
  std::string buf;
};

}  // namespace

base::Result<OpenAICompatibleAPI::audioSkillTarget> OpenAICompatibleAPI::audioSkillRuntime(
    const base::Context& ctx, const std::string& model, const std::string& type,
    const std::vector<std::string>& capabilities) {
  const std::string name = normalizeAudioModelName(model);
  if (base::TrimSpace(name).empty()) return base::Err("model is required");
  if (!inference_manager_) return base::Err("model not found: {}", name);
  manager::InferenceManager& mgr = *inference_manager_;
  auto info = mgr.GetModelInfo(name);
  if (!info) return base::Err("model not found: {}", name);
  if (info->Type != type) return base::Err("model {} has type {}, requires {}", name, info->Type, type);
  if (!capabilities.empty()) {
    bool any = false;
    for (const std::string& c : capabilities) any = any || info->HasCapability(c);
    if (!any) return base::Err("model {} does not support the requested audio capability", name);
  }
  if (info->Status != runtime::kInstallStatusInstalled) return base::Err("model {} is not installed", name);
  if (info->InferenceEngines.empty()) return base::Err("model {} has no inference engine", name);
  if (mgr.GetRunningModelStatus(name) != "running") {
    auto launched = mgr.LaunchModel(ctx, name, nullptr);
    if (!launched) return base::WrapErr(launched.error(), "start model: {}");
  }
  auto runtime_info = mgr.GetModelRuntimeInfo(name);
  if (!runtime_info) return tl::unexpected(runtime_info.error());
  auto rt = mgr.GetRuntime(runtime_info->InferenceEngine);
  if (!rt) return tl::unexpected(rt.error());
  auto servicer = runtime::CapabilityOf<runtime::AudioServicer>(*rt);
  if (!servicer) return base::Err("runtime {} does not support audio services", runtime_info->InferenceEngine);
  return audioSkillTarget{std::move(servicer), std::move(*runtime_info), std::move(*info)};
}

base::Result<SkillAudioTranscriptionResult> OpenAICompatibleAPI::TranscribeSkillAudio(
    const base::Context& ctx, const SkillAudioTranscriptionRequest& req) {
  auto target = audioSkillRuntime(ctx, req.Model, "asr", {"speech-to-text", "transcription"});
  if (!target) return tl::unexpected(target.error());
  runtime::ASRParams params;
  params.Model = normalizeAudioModelName(req.Model);
  params.Audio = req.Audio;
  params.Language = req.Language;
  params.AudioFilename = req.AudioFilename;
  params.AudioMIME = req.AudioMIME;
  params.SampleRate = req.SampleRate;
  params.Channels = req.Channels;
  params.SampleFormat = req.SampleFormat;
  params.Caller = runtime::MediaCaller::kInProcess;
  auto result = target->Servicer->Transcribe(ctx, target->RuntimeInfo.Port, params);
  if (!result) return base::WrapErr(result.error(), "transcribe audio: {}");
  return SkillAudioTranscriptionResult{result->Text, result->Language, result->Duration};
}

base::Result<std::string> OpenAICompatibleAPI::StreamTranscribeSkillAudio(
    const base::Context& ctx, const SkillAudioTranscriptionRequest& req, runtime::ByteReader& audio,
    runtime::ByteWriter& out, std::function<void(const std::string&)> on_delta) {
  auto target = audioSkillRuntime(ctx, req.Model, "asr", {"speech-to-text", "transcription"});
  if (!target) return tl::unexpected(target.error());
  auto live = ExtraContract<runtime::LiveTranscriptionServicer>(*inference_manager_,
                                                                target->RuntimeInfo.InferenceEngine,
                                                                "live transcription");
  if (!live) return tl::unexpected(live.error());
  transcriptDeltaWriter wrapped(out, std::move(on_delta));
  runtime::ASRParams params;
  params.Model = normalizeAudioModelName(req.Model);
  params.Language = req.Language;
  params.SampleRate = req.SampleRate;
  params.Channels = req.Channels;
  params.SampleFormat = req.SampleFormat;
  params.Caller = runtime::MediaCaller::kInProcess;
  // The runtime names the stream's content type; the final text is what its events said last.
  auto streamed = (*live)->StreamTranscribe(ctx, target->RuntimeInfo.Port, params, audio, wrapped);
  if (!streamed) return tl::unexpected(streamed.error());
  return wrapped.FinalText();
}

base::Result<SkillMediaArtifact> OpenAICompatibleAPI::GenerateSkillMusic(const base::Context& ctx,
                                                                         const std::string& output_dir,
                                                                         const SkillAudioMusicRequest& req) {
  if (base::TrimSpace(req.Prompt).empty()) return base::Err("music prompt is required");
  auto target = audioSkillRuntime(ctx, req.Model, "audio-generation", {"text-to-music", "audio-generation"});
  if (!target) return tl::unexpected(target.error());
  auto music = ExtraContract<runtime::MusicGenerationServicer>(*inference_manager_,
                                                               target->RuntimeInfo.InferenceEngine,
                                                               "music generation");
  if (!music) return tl::unexpected(music.error());
  const std::string model = normalizeAudioModelName(req.Model);
  runtime::MusicGenerationParams params;
  params.Model = model;
  params.Prompt = req.Prompt;
  params.Lyrics = req.Lyrics;
  params.Audio = req.Audio;
  params.TaskRoute = "text2music";
  params.DurationSeconds = req.Duration;
  params.Options = base::Json::object();
  if (req.Seed) params.Options["seed"] = *req.Seed;
  if (req.Steps) params.Options["steps"] = *req.Steps;
  if (req.GuidanceScale) params.Options["guidance_scale"] = *req.GuidanceScale;
  params.Caller = runtime::MediaCaller::kInProcess;
  auto result = (*music)->GenerateMusic(ctx, target->RuntimeInfo.Port, params);
  if (!result) return base::WrapErr(result.error(), "generate music: {}");
  auto media = readSkillMedia(ctx, "", result->AudioURL);
  if (!media) return tl::unexpected(media.error());
  if (media->MIMEType.empty()) media->MIMEType = "audio/wav";
  return saveSkillMedia(output_dir, "music", base::NewUUID(), 1, model, media->MIMEType, media->Bytes);
}

}  // namespace brindell::api::openai

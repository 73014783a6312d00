// The skill media bridge's operations: what agent skills call in process to
// transcribe audio (whole or live), generate music, synthesise speech and
// generate images. Every operation is given its model by name, starts it
// when the inference manager does not report it running, and saves what
// the runtime produced as artifact files in the caller's output folder.
#include "api/openai/skill_media.h"

#include "api/openai/api.h"
#include "api/openai/images/images.h"
#include "api/openai/audio/transcription.h"
#include "base/crypto.h"
#include "base/text/text.h"
#include "manager/manager.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace brindell::api::openai {

// A running audio model and the runtime that serves it.
struct OpenAICompatibleAPI::audioSkillTarget {
  // Shared ownership keeps the servicer alive for the whole call.
  std::shared_ptr<runtime::AudioServicer> Servicer;
  // Read after any launch. Callers take the port from it for their requests and the engine name to
  // ask for further contracts.
  runtime::ModelRuntimeInfo RuntimeInfo;
  // The model's record as it was before any launch.
  runtime::ModelInfo Info;
};

namespace {

// The runtime of the engine the model runs on, asked again for contract C.
template <typename C>
base::Result<std::shared_ptr<C>> ExtraContract(manager::InferenceManager& mgr, const std::string& engine,
                                               std::string_view missing) {
  // Asks by engine name because audioSkillRuntime hands back only the AudioServicer view of the
  // runtime. A runtime without C gives an empty pointer, which becomes an error ending in the
  // caller's words, such as "does not support music generation".
  auto rt = mgr.GetRuntime(engine);
  if (!rt) return tl::unexpected(rt.error());
  auto contract = runtime::CapabilityOf<C>(*rt);
  if (!contract) return base::Err("runtime {} does not support {}", engine, missing);
  return contract;
}

// Buffers everything written to it.
class BufferWriter : public runtime::ByteWriter {
 public:
  // Appending in memory has no failure to report, so the stream being written is never stopped
  // from here.
  base::Status Write(std::string_view data) override {
    buf.append(data);
    return base::Ok();
  }
  std::string buf;
};

}  // namespace

// Finds the model, checks it and starts it if needed. The checks that need only the model's record
// come before the launch, so a model of the wrong type or without the capability is refused
// without being started. Type must match exactly; of capabilities, one is enough.
base::Result<OpenAICompatibleAPI::audioSkillTarget> OpenAICompatibleAPI::audioSkillRuntime(
    const base::Context& ctx, const std::string& model, const std::string& type,
    const std::vector<std::string>& capabilities) {
  // The lookup, the launch and the error texts below use the normalised name. It is not returned,
  // so callers normalise req.Model again for their parameters.
  const std::string name = normalizeAudioModelName(model);
  if (base::TrimSpace(name).empty()) return base::Err("model is required");
  // Without a manager no model can be found, so the caller gets the same answer as for an unknown
  // name.
  if (!ctx_.inference_manager) return base::Err("model not found: {}", name);
  manager::InferenceManager& mgr = *ctx_.inference_manager;
  auto info = mgr.GetModelInfo(name);
  if (!info) return base::Err("model not found: {}", name);
  if (info->Type != type) return base::Err("model {} has type {}, requires {}", name, info->Type, type);
  // An empty list skips the check. With {"text-to-music", "audio-generation"}, a model that has
  // only the second passes.
  if (!capabilities.empty()) {
    bool any = false;
    for (const std::string& c : capabilities) any = any || info->HasCapability(c);
    if (!any) return base::Err("model {} does not support the requested audio capability", name);
  }
  if (info->Status != runtime::kInstallStatusInstalled) return base::Err("model {} is not installed", name);
  if (info->InferenceEngines.empty()) return base::Err("model {} has no inference engine", name);
  // A model already running is used as it is. The null pointer passes no start options.
  if (mgr.GetRunningModelStatus(name) != "running") {
    auto launched = mgr.LaunchModel(ctx, name, nullptr);
    if (!launched) return base::WrapErr(launched.error(), "start model: {}");
  }
  // Asked after the launch, since port and engine are those of the running model. The runtime is
  // then looked up by this engine and not by the record's list, which may name several.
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
  // Launches the model if it is not running, so this call can take far longer than the
  // transcription itself.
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
  // Marks the request as made within this process; the other skill operations that call a runtime
  // set the same value.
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
  // audioSkillRuntime has already returned an error when there is no manager, so the pointer is
  // set here.
  auto live = ExtraContract<runtime::LiveTranscriptionServicer>(*ctx_.inference_manager,
                                                                target->RuntimeInfo.InferenceEngine,
                                                                "live transcription");
  if (!live) return tl::unexpected(live.error());
  // Sits between the runtime and the caller's writer: the runtime writes its events here, and the
  // final text is collected from them. It refers to out and lives only for this call.
  transcriptDeltaWriter wrapped(out, std::move(on_delta));
  runtime::ASRParams params;
  params.Model = normalizeAudioModelName(req.Model);
  // No recording, file name or MIME type is set, unlike in the whole transcription: the sound
  // comes through the audio reader, and rate, channels and format describe it.
  params.Language = req.Language;
  params.SampleRate = req.SampleRate;
  params.Channels = req.Channels;
  params.SampleFormat = req.SampleFormat;
  params.Caller = runtime::MediaCaller::kInProcess;
  // The runtime names the stream's content type; the final text is what its events said last.
  auto streamed = (*live)->StreamTranscribe(ctx, target->RuntimeInfo.Port, params, audio, wrapped);
  // A failed stream returns only the error, even if parts of the transcript have already gone to
  // the caller's writer.
  if (!streamed) return tl::unexpected(streamed.error());
  return wrapped.FinalText();
}

base::Result<SkillMediaArtifact> OpenAICompatibleAPI::GenerateSkillMusic(const base::Context& ctx,
                                                                         const std::string& output_dir,
                                                                         const SkillAudioMusicRequest& req) {
  // Checked before audioSkillRuntime, so an empty prompt does not start a model.
  if (base::TrimSpace(req.Prompt).empty()) return base::Err("music prompt is required");
  auto target = audioSkillRuntime(ctx, req.Model, "audio-generation", {"text-to-music", "audio-generation"});
  if (!target) return tl::unexpected(target.error());
  auto music = ExtraContract<runtime::MusicGenerationServicer>(*ctx_.inference_manager,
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
  // Starts as an empty object, so an option the caller left out is absent and not null. The tests
  // below ask whether a value was given, not what it is: a seed of 0 is still sent.
  params.Options = base::Json::object();
  if (req.Seed) params.Options["seed"] = *req.Seed;
  if (req.Steps) params.Options["steps"] = *req.Steps;
  if (req.GuidanceScale) params.Options["guidance_scale"] = *req.GuidanceScale;
  params.Caller = runtime::MediaCaller::kInProcess;
  auto result = (*music)->GenerateMusic(ctx, target->RuntimeInfo.Port, params);
  if (!result) return base::WrapErr(result.error(), "generate music: {}");
  // The empty second argument is the place for base64 data, which the image operation fills; music
  // comes by URL only.
  auto media = readSkillMedia(ctx, "", result->AudioURL);
  if (!media) return tl::unexpected(media.error());
  // The saved file needs a type, so audio that arrives without one is taken as WAV.
  if (media->MIMEType.empty()) media->MIMEType = "audio/wav";
  return saveSkillMedia(output_dir, "music", base::NewUUID(), 1, model, media->MIMEType, media->Bytes);
}

// Does its own lookup in place of audioSkillRuntime: Edge TTS voices need no local model, and a
// launch here carries start options made from the voice and speed. It does not check the model's
// type or capabilities.
base::Result<SkillMediaArtifact> OpenAICompatibleAPI::SynthesizeSkillSpeech(const base::Context& ctx,
                                                                           const std::string& output_dir,
                                                                           const SpeechRequest& req) {
  if (base::TrimSpace(req.Model).empty() || base::TrimSpace(req.Input).empty()) {
    return base::Err("model and input are required");
  }
  const std::string model = normalizeAudioModelName(req.Model);
  const std::string request_id = base::NewUUID();
  // Speaker wins when both are given; the streaming operation keeps the same order.
  const std::string voice = !req.Speaker.empty() ? req.Speaker : req.Voice;
  // Answered before the manager is looked at, so these models work without an inference manager
  // and without being installed.
  if (isEdgeTTSModel(model)) {
    auto clients = audio_->edgeTTSClients();
    if (!clients) return base::Err("synthesize speech: edge tts is not available");
    auto mp3 = synthesizeEdgeTTS(*clients, ctx, req.Input, voice, req.Language);
    if (!mp3) return base::WrapErr(mp3.error(), "synthesize speech: {}");
    return saveSkillMedia(output_dir, "speech", request_id, 1, model, "audio/mpeg", *mp3);
  }
  if (!ctx_.inference_manager) return base::Err("model not found: {}", model);
  manager::InferenceManager& mgr = *ctx_.inference_manager;
  auto info = mgr.GetModelInfo(model);
  if (!info) return base::Err("model not found: {}", model);
  if (info->Status != runtime::kInstallStatusInstalled) return base::Err("model {} is not installed", model);
  if (info->InferenceEngines.empty()) return base::Err("model {} has no inference engine", model);
  // The first listed engine is used. Its runtime is checked for audio support before the launch,
  // so a model that could not speak is not started for nothing.
  const std::string engine = info->InferenceEngines.front();
  auto rt = mgr.GetRuntime(engine);
  if (!rt) return tl::unexpected(rt.error());
  auto servicer = runtime::CapabilityOf<runtime::AudioServicer>(*rt);
  if (!servicer) return base::Err("runtime {} does not support audio services", engine);
  if (mgr.GetRunningModelStatus(model) != "running") {
    // Held in a local so that the pointer given to LaunchModel stays valid during the call;
    // without options the pointer is null. A model that is already running keeps the options it
    // was started with.
    std::optional<runtime::ModelStartOptions> start = speechStartOptions(voice, req.Speed);
    auto launched = mgr.LaunchModel(ctx, model, start ? &*start : nullptr);
    if (!launched) return base::WrapErr(launched.error(), "start model: {}");
  }
  // The port is asked for only now, when the model has been started.
  auto where = mgr.GetModelRuntimeInfo(model);
  if (!where) return tl::unexpected(where.error());
  const runtime::TTSParams params = speechTTSParams(req, model, voice, runtime::MediaCaller::kInProcess);
  auto result = servicer->Synthesize(ctx, where->Port, params);
  if (!result) return base::WrapErr(result.error(), "synthesize speech: {}");
  auto media = readSkillMedia(ctx, "", result->AudioURL);
  if (!media) return tl::unexpected(media.error());
  return saveSkillMedia(output_dir, "speech", request_id, 1, model, media->MIMEType, media->Bytes);
}

namespace {

// The layout of a streamed synthesis: raw PCM (and its rate and channels
// when the content type says them), or a container that is saved as it came.
struct StreamedAudio {
  // Rate and channels matter only when pcm is true. Their defaults, 24,000 Hz and mono, hold when
  // the content type does not say otherwise.
  bool pcm = false;
  int rate = 24000;
  int channels = 1;
};

// Lowercasing comes first, so "Audio/L16; Rate=16000; Channels=2" is read as PCM at 16,000 Hz with
// two channels. An empty content type counts as PCM with the default layout.
StreamedAudio StreamedLayout(std::string_view content_type) {
  StreamedAudio out;
  const std::string type = base::ToLowerASCII(content_type);
  const std::string base(base::TrimSpace(std::string_view(type).substr(0, type.find(';'))));
  // The streaming runtimes send bare 16-bit PCM; a type that names nothing
  // more specific is read as such.
  out.pcm = base.empty() || base == "audio/pcm" || base == "audio/l16" || base == "audio/raw" ||
            base == "audio/x-raw" || base == "application/octet-stream";
  // Each pass cuts rest behind its next semicolon before anything else, so the continue statements
  // below still move forward and the loop ends with the last parameter. Parameters of a container
  // type are not read at all.
  for (std::string_view rest = type; out.pcm && rest.find(';') != std::string_view::npos;) {
    rest = rest.substr(rest.find(';') + 1);
    std::string_view param = base::TrimSpace(rest.substr(0, rest.find(';')));
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::TrimSpace(param.substr(0, eq));
    const std::string value(base::TrimSpace(param.substr(eq + 1)));
    // atoi gives 0 for text that does not start with a number, so "rate=fast" or a quoted value is
    // skipped and the default stays.
    const int n = std::atoi(value.c_str());
    if (n <= 0) continue;
    if (key == "rate") out.rate = n;
    if (key == "channels") out.channels = n;
  }
  return out;
}

}  // namespace

base::Result<SkillMediaArtifact> OpenAICompatibleAPI::SynthesizeSkillSpeechStream(
    const base::Context& ctx, const std::string& output_dir, const SkillAudioSpeechRequest& req) {
  auto target = audioSkillRuntime(ctx, req.Model, "tts", {"text-to-speech"});
  if (!target) return tl::unexpected(target.error());
  auto streaming = ExtraContract<runtime::StreamingAudioServicer>(*ctx_.inference_manager,
                                                                  target->RuntimeInfo.InferenceEngine,
                                                                  "streaming speech");
  if (!streaming) return tl::unexpected(streaming.error());
  const std::string model = normalizeAudioModelName(req.Model);
  runtime::TTSParams params;
  params.Model = model;
  params.Text = req.Input;
  params.Speaker = firstNonEmptyAudio({req.Speaker, req.Voice});
  params.RefAudio = req.RefAudio;
  params.RefText = req.RefText;
  params.Language = req.Language;
  params.Speed = req.Speed;
  params.Frames = req.Frames;
  params.Caller = runtime::MediaCaller::kInProcess;
  // The stream is collected whole, because a WAV header states the length of the data that follows
  // it.
  BufferWriter buffer;
  auto content_type = (*streaming)->StreamSynthesize(ctx, target->RuntimeInfo.Port, params, buffer);
  if (!content_type) return tl::unexpected(content_type.error());
  // No audio is no speech: a header alone would be a silent file.
  if (buffer.buf.empty()) return base::Err("empty speech result");
  const StreamedAudio layout = StreamedLayout(*content_type);
  // Container formats bring their own header, so their bytes are saved unchanged under the
  // runtime's content type; wrapping them as WAV would make noise of them.
  if (!layout.pcm) {
    return saveSkillMedia(output_dir, "speech", base::NewUUID(), 1, model, *content_type, buffer.buf);
  }
  // Raw samples carry no layout, so a WAV header has to supply it. At 16 bits, 48,000 bytes of
  // mono at 24,000 Hz play for one second; a wrong rate would change speed and pitch.
  return saveSkillMedia(output_dir, "speech", base::NewUUID(), 1, model, "audio/wav",
                        pcmToWAV(buffer.buf, layout.rate, layout.channels, 16));
}

base::Result<std::vector<SkillMediaArtifact>> OpenAICompatibleAPI::GenerateSkillImage(
    const base::Context& ctx, const std::string& output_dir, const ImageGenerationRequest& req) {
  if (base::TrimSpace(req.Model).empty() || base::TrimSpace(req.Prompt).empty()) {
    return base::Err("model and prompt are required");
  }
  // A request id names the files: one that could leave the output folder is
  // refused before any model starts or any image is made.
  if (!req.RequestID.empty()) {
    if (auto ok = checkSkillRequestID(req.RequestID); !ok) return tl::unexpected(ok.error());
  }
  // The name is used as given, without the normalising that audio model names get.
  const std::string& name = req.Model;
  if (!ctx_.inference_manager) return base::Err("model not found: {}", name);
  manager::InferenceManager& mgr = *ctx_.inference_manager;
  auto info = mgr.GetModelInfo(name);
  if (!info) return base::Err("model not found: {}", name);
  if (info->Status != runtime::kInstallStatusInstalled) return base::Err("model {} is not installed", name);
  if (!info->HasCapability("text-to-image")) return base::Err("model {} does not support text-to-image", name);
  if (mgr.GetRunningModelStatus(name) != "running") {
    auto launched = mgr.LaunchModel(ctx, name, nullptr);
    if (!launched) return base::WrapErr(launched.error(), "start model: {}");
  }
  auto where = mgr.GetModelRuntimeInfo(name);
  if (!where) return base::WrapErr(where.error(), "get model runtime: {}");
  const std::string engine = where->InferenceEngine;
  const int port = where->Port;
  auto rt = mgr.GetRuntime(engine);
  if (!rt) return base::WrapErr(rt.error(), "get runtime: {}");
  auto generator = runtime::CapabilityOf<runtime::ImageGenerator>(*rt);
  if (!generator) return base::Err("runtime {} does not support image generation", engine);
  // The engine is known only from the running model, so this check follows the launch. A missing
  // or empty list passes for every engine.
  if (req.Loras && !req.Loras->empty() && engine != runtime::kNameSDCpp) {
    return base::Err("LoRA is only supported by stable-diffusion.cpp text-to-image models");
  }
  auto loras = imageLoraRequestsToRuntime(req.Loras.value_or(std::vector<ImageLoraRequest>{}));
  // Resolving takes the port, so it too has to wait until the model runs. The resolved list
  // replaces the requested one before the parameters are built.
  if (!loras.empty()) {
    auto resolved = resolveSDCppLoraRequestPaths(ctx, port, loras);
    if (!resolved) return tl::unexpected(resolved.error());
    loras = std::move(*resolved);
  }
  // One id serves the whole request, and the index tells its images apart. An id from the caller
  // has passed checkSkillRequestID above.
  const std::string request_id = req.RequestID.empty() ? base::NewUUID() : req.RequestID;

  // The runtime gets the name from the model's record, while the saved artifacts carry the name
  // the caller used.
  const runtime::ImageGenerationParams params = imageGenerationParams(req, info->Name, request_id, std::move(loras));
  auto results = generator->GenerateImage(ctx, port, params);
  if (!results) return base::WrapErr(results.error(), "generate image: {}");

  // If the runtime reports success with no images, the loop does not run and the caller gets an
  // empty list, not an error.
  std::vector<SkillMediaArtifact> artifacts;
  for (std::size_t i = 0; i < results->size(); ++i) {
    // Counted from 1, both in the saved artifacts and in the error text.
    const int index = static_cast<int>(i) + 1;
    // Passes on both forms a result can have, base64 data and a URL.
    auto media = readSkillMedia(ctx, (*results)[i].B64JSON, (*results)[i].URL);
    if (!media) return base::WrapErr(media.error(), "read image result {}: {}", index);
    auto saved = saveSkillMedia(output_dir, "image", request_id, index, name, media->MIMEType, media->Bytes);
    // The first failure ends the request with an error. If the third image fails, the first two
    // are already saved, and nothing here removes them.
    if (!saved) return tl::unexpected(saved.error());
    artifacts.push_back(std::move(*saved));
  }
  return artifacts;
}

}  // namespace brindell::api::openai

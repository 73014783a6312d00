// Speech to text: the shared step from a model name to a running speech
// runtime, POST "/v1/audio/transcriptions" (JSON or a multipart upload,
// answered as JSON, plain text or two server-sent events) and GET
// "/v1/audio/info".
#include "api/openai/audio/routes.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/shared/engine_refusal.h"
#include "api/openai/shared/errors.h"
#include "api/openai/audio/transcription.h"
#include "api/openai/shared/media.h"
#include "api/openai/shared/media_source.h"
#include "base/crypto.h"
#include "base/text/text.h"
#include "manager/manager.h"
#include "net/http/multipart.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>

namespace brindell::api::openai {

namespace {

// Missing and null members leave the field as it is.
base::Status BindString(const base::Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  // The message names the member and the expected type, so 5 for "model" is refused and not turned
  // into "5".
  if (!it->is_string()) return base::Err(jsonFieldMismatch(*it, key, "string"));
  *out = it->get<std::string>();
  return base::Ok();
}

// strconv.ParseBool's spellings, which form clients send.
base::Result<bool> ParseFormBool(std::string_view key, std::string_view v) {
  // Exact spellings: "yes", "on" or "tRUE" match neither list and become an error, not false.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return base::Err("invalid boolean {} for field {}", base::Quote(v), base::Quote(key));
}

base::Result<double> ParseFormFloat(std::string_view key, std::string_view v) {
  // strtod needs a terminated string, which a string_view does not promise. The error below still
  // quotes the value as it was sent.
  const std::string text(base::TrimSpace(v));
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so a value left from an earlier call
  // would look like a failure.
  errno = 0;
  const double d = std::strtod(text.c_str(), &end);
  // The whole text has to be used up: "0.5" passes, "0.5x" stops at the x and is refused, and
  // "1e999" is refused through ERANGE.
  if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE) {
    return base::Err("invalid number {} for field {}", base::Quote(v), base::Quote(key));
  }
  return d;
}

// Form values are all text, so numbers and booleans are parsed here. An empty "temperature" or
// "stream" counts as not sent and keeps the default; the first value that does not parse fails the
// form.
base::Result<TranscriptionRequest> BindTranscriptionForm(const net::MultipartForm& form) {
  TranscriptionRequest req;
  req.Model = form.Value("model");
  req.Audio = form.Value("audio");
  req.Language = form.Value("language");
  req.Input = form.Value("input");
  req.Prompt = form.Value("prompt");
  req.ResponseFormat = form.Value("response_format");
  for (const auto& [k, v] : form.values) {
    // The key can be sent several times, once for each entry, so all values are walked through. In
    // a form it carries the brackets; the JSON body uses the name without them.
    if (k == "timestamp_granularities[]") req.TimestampGranularities.push_back(v);
  }
  if (std::string t = form.Value("temperature"); !t.empty()) {
    auto d = ParseFormFloat("temperature", t);
    if (!d) return tl::unexpected(d.error());
    req.Temperature = *d;
  }
  if (std::string s = form.Value("stream"); !s.empty()) {
    auto b = ParseFormBool("stream", s);
    if (!b) return tl::unexpected(b.error());
    req.Stream = *b;
  }
  return req;
}

}  // namespace

// Makes sure the model runs and returns its runtime info, port included. An empty result means
// that the error response has already been written, so the caller must return without writing
// anything.
std::optional<runtime::ModelRuntimeInfo> startedAudioModel(net::ResponseWriter& w, const base::Context& ctx,
                                                           manager::InferenceManager& mgr, const std::string& model) {
  if (mgr.GetRunningModelStatus(model) != "running") {
    auto launched = mgr.LaunchModel(ctx, model);
    if (!launched) {
      // Kept in a local because se is a pointer obtained from it, and both the status and the body
      // are read through that pointer.
      const base::Error answer = ModelStartFailedError(launched.error());
      const httpStatusError* se = AsHTTPStatusError(answer);
      net::WriteBody(w, se->status, "application/json", se->body);
      return std::nullopt;
    }
  }
  // Asked after the launch, because a model that was not running had no current port before it.
  auto runtime_info = mgr.GetModelRuntimeInfo(model);
  if (!runtime_info) {
    WriteError(w, 500, "Failed to get model runtime info: " + runtime_info.error().message(), kServerError,
               "internal_error");
    return std::nullopt;
  }
  return std::move(*runtime_info);
}

// The comparison takes in the whole name and ignores ASCII case, so "EDGE_TTS" and "edge_tts" both
// give the runtime's own name. Any other name is returned as written, with its case kept.
std::string normalizeAudioModelName(std::string_view name) {
  if (base::EqualFoldASCII(name, "edge_tts")) return std::string(runtime::kNameEdgeTTS);
  return std::string(name);
}

// Members with unknown names are ignored, and null counts as missing. The first member of the
// wrong type ends the parse, and the caller gets that error instead of a half-filled request.
base::Result<TranscriptionRequest> bindTranscriptionJSON(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return tl::unexpected(parsed.error());
  const base::Json& j = *parsed;
  if (!j.is_object()) return base::Err(jsonFieldMismatch(j, "", "TranscriptionRequest"));
  TranscriptionRequest req;
  // The table points into req, so req must stay where it is until the loop is done.
  const std::pair<const char*, std::string*> texts[] = {
      {"model", &req.Model},   {"audio", &req.Audio},   {"language", &req.Language},
      {"input", &req.Input},   {"prompt", &req.Prompt}, {"response_format", &req.ResponseFormat}};
  for (const auto& [key, out] : texts) {
    if (auto st = BindString(j, key, out); !st) return tl::unexpected(st.error());
  }
  if (auto it = j.find("temperature"); it != j.end() && !it->is_null()) {
    // Stricter than the form: the JSON string "0.2" is refused here, while a form's text 0.2 is
    // parsed.
    if (!it->is_number()) return base::Err(jsonFieldMismatch(*it, "temperature", "number"));
    req.Temperature = it->get<double>();
  }
  if (auto it = j.find("timestamp_granularities"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Err(jsonFieldMismatch(*it, "timestamp_granularities", "[]string"));
    for (const auto& v : *it) {
      // One entry that is not a string, null included, refuses the whole request.
      if (!v.is_string()) return base::Err(jsonFieldMismatch(v, "timestamp_granularities", "string"));
      req.TimestampGranularities.push_back(v.get<std::string>());
    }
  }
  if (auto it = j.find("stream"); it != j.end() && !it->is_null()) {
    // Only true and false count; 1 and "true" are refused, although the form accepts both
    // spellings.
    if (!it->is_boolean()) return base::Err(jsonFieldMismatch(*it, "stream", "bool"));
    req.Stream = it->get<bool>();
  }
  return req;
}

// The transcription is already complete, so this is the shape of a stream and not a live one: the
// single delta carries the whole text, and the closing event repeats it.
void writeTranscriptionSSE(net::ResponseWriter& w, const runtime::ASRResult& result) {
  w.Headers().Set("Content-Type", "text/event-stream; charset=utf-8");
  w.Headers().Set("Cache-Control", "no-cache");
  w.Headers().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  const base::Json events[] = {{{"delta", result.Text}, {"type", "transcript.text.delta"}},
                               {{"text", result.Text}, {"type", "transcript.text.done"}}};
  for (const base::Json& e : events) {
    // The empty line ends an event. A failed write or flush means that the client is gone, and the
    // rest is dropped in silence, since the 200 has been sent.
    if (!w.Write("data: " + base::EncodeJSON(e) + "\n\n")) return;
    if (!w.Flush()) return;
  }
}

// Takes a model name through all checks to a running runtime and its port. Unlike
// startedAudioModel it writes no response: failures come back as errors, and the caller turns them
// into an answer. options may be null.
base::Result<audioTarget> AudioRoutes::audioServicerForModel(const base::Context& ctx, const std::string& model_name,
                                                             const runtime::ModelStartOptions* options) {
  const std::string name = normalizeAudioModelName(model_name);
  if (!ctx_.inference_manager) return tl::unexpected(ModelNotFoundError(name));
  manager::InferenceManager& mgr = *ctx_.inference_manager;
  auto info = mgr.GetModelInfo(name);
  if (!info) return tl::unexpected(ModelNotFoundError(name));
  if (info->Status != runtime::kInstallStatusInstalled) return base::Err("model {} is not installed", name);
  if (info->InferenceEngines.empty()) return base::Err("model {} has no inference engines", name);
  const std::string engine = info->InferenceEngines.front();
  auto rt = mgr.GetRuntime(engine);
  if (!rt) return base::Err("runtime {} not found", engine);
  auto servicer = runtime::CapabilityOf<runtime::AudioServicer>(*rt);
  // The last check before the launch: a model that is not installed or cannot do audio is turned
  // away without starting anything.
  if (!servicer) return base::Err("runtime {} does not support audio services", engine);
  if (mgr.GetRunningModelStatus(name) != "running") {
    // The launch takes a copy: the manager marks the options it is given.
    std::optional<runtime::ModelStartOptions> start;
    // Without options the manager is handed a null pointer, not an empty set, and so starts the
    // model with its own defaults.
    if (options != nullptr) start = *options;
    auto launched = mgr.LaunchModel(ctx, name, start ? &*start : nullptr);
    if (!launched) {
      // The code marks this error as a failed start, so that whoever writes the answer can tell it
      // from the other failures here, which carry plain text.
      return base::Err(base::Wrap(launched.error(), "failed to start model {}: {}", name)
                           .WithCode(std::string(kModelStartFailedCode)));
    }
  }
  auto runtime_info = mgr.GetModelRuntimeInfo(name);
  if (!runtime_info) return base::WrapErr(runtime_info.error(), "failed to get model runtime info: {}");
  return audioTarget{std::move(servicer), runtime_info->Port};
}

namespace {

// The audio type of an upload, read from its first bytes, else from its
// name's ending; "" when neither tells. For parts that name no type or only
// application/octet-stream, as curl's -F file=@clip.wav sends them.
std::string sniffedAudioType(std::string_view bytes, std::string_view filename) {
  // Looks at the length first, so an upload shorter than the mark does not match and nothing is
  // read past its end.
  auto at = [&](std::size_t offset, std::string_view magic) {
    return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
  };
  // RIFF alone is not enough, since other formats use the same container; the kind stands at byte
  // 8, after the four bytes of length.
  if (at(0, "RIFF") && at(8, "WAVE")) return "audio/wav";
  if (at(0, "ID3")) return "audio/mpeg";
  // An MPEG audio frame's sync: eleven bits set.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      (static_cast<unsigned char>(bytes[1]) & 0xE0) == 0xE0) {
    // The second byte needs its top three bits set: 0xFB & 0xE0 is 0xE0 and matches, 0xD8 & 0xE0
    // is 0xC0 and does not. The casts matter where char is signed, as 0xFF would then compare as
    // -1.
    return "audio/mpeg";
  }
  if (at(0, "OggS")) return "audio/ogg";
  if (at(0, "fLaC")) return "audio/flac";
  // The mark comes after the four bytes that give the size of the first box, hence the offset.
  if (at(4, "ftyp")) return "audio/mp4";
  if (at(0, "\x1A\x45\xDF\xA3")) return "audio/webm";
  // Reached when the bytes told nothing, so content wins over the name: a FLAC file called
  // clip.mp3 has been reported as FLAC above. Lowercasing lets CLIP.WAV match as well.
  const std::string name = base::ToLowerASCII(filename);
  static constexpr std::pair<std::string_view, std::string_view> kEndings[] = {
      {".wav", "audio/wav"}, {".mp3", "audio/mpeg"}, {".ogg", "audio/ogg"},   {".oga", "audio/ogg"},
      {".flac", "audio/flac"}, {".m4a", "audio/mp4"}, {".mp4", "audio/mp4"}, {".webm", "audio/webm"}};
  for (const auto& [ending, type] : kEndings) {
    if (base::HasSuffix(name, ending)) return std::string(type);
  }
  return "";
}

}  // namespace

void AudioRoutes::CreateTranscription(net::ResponseWriter& w, net::Request& r) {
  handleCreateTranscription(w, r);
}

void AudioRoutes::handleCreateTranscription(net::ResponseWriter& w, net::Request& r) {
  TranscriptionRequest req;
  std::string audio_filename, audio_mime;
  // A prefix test, because the boundary follows the type in the same header.
  if (base::HasPrefix(r.header.Get("Content-Type"), "multipart/form-data")) {
    net::FormLimits limits;
    limits.max_file_bytes = kMaxRequestBodyBytes;
    auto form = net::ParseMultipartForm(r, limits);
    if (!form) return WriteInvalidRequest(w, "Invalid request: " + form.error().message());
    auto bound = BindTranscriptionForm(*form);
    if (!bound) return WriteInvalidRequest(w, "Invalid request: " + bound.error().message());
    req = std::move(*bound);
    // An uploaded file replaces the text field "audio" if the form has both. A form without a file
    // goes on with that field.
    if (const net::FormFile* file = form->File("file")) {
      auto bytes = file->Content();
      if (!bytes) return WriteInvalidRequest(w, "Failed to read audio file: " + bytes.error().message());
      audio_filename = file->filename;
      audio_mime = base::TrimmedCopy(file->content_type);
      // A part that does not say what it holds is taken for what its bytes are.
      if (audio_mime.empty() || base::EqualFold(audio_mime, "application/octet-stream")) {
        // If nothing is recognised, the type stays as it was: application/octet-stream is kept,
        // and an empty one stays empty.
        if (std::string sniffed = sniffedAudioType(*bytes, audio_filename); !sniffed.empty()) audio_mime = sniffed;
      }
      // The upload becomes a data URL, so from here on it takes the same path as audio in a JSON
      // body. An unknown type is called audio/wav in the URL alone: for an unnamed part that was
      // not recognised, audio_mime itself stays empty.
      req.Audio = "data:" + (audio_mime.empty() ? std::string("audio/wav") : audio_mime) + ";base64," +
                  base::Base64Encode(*bytes);
    }
  } else {
    auto body = readRequestBody(w, r);
    // readRequestBody is given the writer and has answered by itself when it returns nothing.
    if (!body) return;
    auto bound = bindTranscriptionJSON(*body);
    if (!bound) return WriteInvalidRequest(w, "Invalid request: " + bound.error().message());
    req = std::move(*bound);
  }

  std::string model = normalizeAudioModelName(req.Model);
  // A request without "model" may name it in "input"; if both are empty, it is refused.
  if (model.empty()) model = req.Input;
  if (model.empty()) return WriteInvalidRequest(w, "model is required");
  std::string format = base::ToLowerASCII(base::TrimSpace(req.ResponseFormat));
  if (format.empty()) format = "json";
  if (format != "json" && format != "text" && format != "verbose_json") {
    return WriteInvalidRequest(w, "response_format must be one of json, text, or verbose_json for this model",
                          "unsupported_response_format");
  }
  // Refused and not ignored, so that a client does not wait for timestamps that will never come.
  if (!req.TimestampGranularities.empty()) {
    return WriteInvalidRequest(w, "timestamp_granularities are not supported by this runtime",
                          "unsupported_timestamp_granularity");
  }
  // Before the model is resolved: a refused source never starts a model.
  auto audio = resolveClientMedia(r.ctx, req.Audio, ctx_.imageSourcePolicy(runtime::MediaCaller::kNetworkClient),
                                  "audio/wav", MediaForm::kDataURL);
  if (!audio) return WriteInvalidRequest(w, "Invalid audio input: " + audio.error().message(), "invalid_audio");

  // A model of another kind is the caller's mistake, found before anything
  // starts: its runtime would only fail the call on the way.
  if (ctx_.inference_manager) {
    auto info = ctx_.inference_manager->GetModelInfo(model);
    // A model that is not found is let through here on purpose of the answer:
    // audioServicerForModel looks it up again and returns the proper not-found error.
    if (info && info->Type != "asr") {
      return WriteInvalidRequest(
          w, fmt::format("Model {} is not a speech recognition model (type: {})", model, info->Type),
          "unsupported_model");
    }
  }
  auto target = audioServicerForModel(r.ctx, model);
  if (!target) return writeModelResolutionError(w, target.error());

  runtime::ASRParams params;
  // The name may have come from "input", which was not normalised above, so it is done here for
  // the runtime.
  params.Model = normalizeAudioModelName(model);
  params.Audio = std::move(*audio);
  params.Language = req.Language;
  params.AudioFilename = audio_filename;
  params.AudioMIME = audio_mime;
  params.Caller = runtime::MediaCaller::kNetworkClient;
  ctx_.logFinalRequestPayload("/v1/audio/transcriptions", params.Model, fmt::format("runtime:{}", target->Port), false,
                         base::Json{{"Model", params.Model},
                                    {"Audio", params.Audio},
                                    {"Language", params.Language},
                                    {"AudioFilename", params.AudioFilename},
                                    {"AudioMIME", params.AudioMIME}});

  auto result = target->Servicer->Transcribe(r.ctx, target->Port, params);
  if (!result) {
    // An engine that cannot read the client's audio has refused the
    // client's file, not failed.
    return WriteEngineFailure(w, result.error(), "Transcription failed: ", "invalid_audio", "transcription_failed");
  }
  // Streaming goes before the format: with "stream" set, a request for "text" still gets events.
  // The format has been checked by then, so a bad one is refused in either case.
  if (req.Stream) return writeTranscriptionSSE(w, *result);
  if (format == "text") return net::WriteBody(w, 200, "text/plain; charset=utf-8", result->Text);
  base::Json out = {{"text", result->Text}};
  // The plain "json" answer has just "text"; the verbose one adds the task and what the runtime
  // reported as language and duration.
  if (format == "verbose_json") {
    out["task"] = "transcribe";
    out["language"] = result->Language;
    out["duration"] = result->Duration;
  }
  // Encoded as the event stream's JSON is, so that both forms carry one text.
  net::WriteBody(w, 200, "application/json; charset=utf-8", base::EncodeJSON(out));
}

void AudioRoutes::GetAudioInfo(net::ResponseWriter& w, net::Request& r) { handleGetAudioInfo(w, r); }

void AudioRoutes::handleGetAudioInfo(net::ResponseWriter& w, net::Request& r) {
  const std::string model = normalizeAudioModelName(r.Query("model"));
  if (model.empty()) return WriteInvalidRequest(w, "model query parameter is required");
  // An error to begin with, so that having no manager ends in the same 404 as an unknown model and
  // the dereference below has a manager to work on.
  base::Result<runtime::ModelInfo> info = base::Err("no inference manager");
  if (ctx_.inference_manager) info = ctx_.inference_manager->GetModelInfo(model);
  if (!info) return WriteError(w, 404, "Model not found: " + model, kInvalidRequestError, "model_not_found");
  if (info->Type != "tts" && info->Type != "asr") {
    return WriteInvalidRequest(w, fmt::format("Model {} is not an audio model (type: {})", model, info->Type));
  }
  manager::InferenceManager& mgr = *ctx_.inference_manager;
  if (info->InferenceEngines.empty()) return WriteInvalidRequest(w, "Model has no inference engines");
  const std::string engine = info->InferenceEngines.front();
  auto rt = mgr.GetRuntime(engine);
  if (!rt) return WriteInvalidRequest(w, "Runtime not found: " + engine, "runtime_not_found");
  auto servicer = runtime::CapabilityOf<runtime::AudioServicer>(*rt);
  if (!servicer) return WriteInvalidRequest(w, "Runtime does not support audio services", "unsupported_runtime");
  // The answer comes from the running engine, so a simple GET can start the model, and it takes as
  // long as that start does.
  auto runtime_info = startedAudioModel(w, r.ctx, mgr, model);
  if (!runtime_info) return;
  auto audio_info = servicer->GetAudioInfo(r.ctx, runtime_info->Port);
  if (!audio_info) {
    return WriteError(w, 500, "Failed to get audio info: " + audio_info.error().message(), kServerError,
                      "internal_error");
  }
  // A list that holds nothing is written as null, as the runtimes' records are.
  auto list = [](const std::vector<std::string>& v) { return v.empty() ? base::Json(nullptr) : base::Json(v); };
  base::Json out = base::Json::object();
  // The answer holds the languages for the model's own type alone: a "tts" model never shows the
  // recognition list, nor the other way round.
  if (info->Type == "tts") {
    out["tts_supported_languages"] = list(audio_info->TTSLanguages);
    // Speakers are listed for these two names, compared exactly and in lower case. For any other
    // speech model the member is left out, which is not the same as null, the sign of an empty
    // list.
    if (model == "qwen3-tts-customvoice" || model == "customvoice") out["supported_speakers"] = list(audio_info->Speakers);
  } else {
    out["asr_supported_languages"] = list(audio_info->ASRLanguages);
  }
  net::WriteJSON(w, 200, out);
}

}  // namespace brindell::api::openai

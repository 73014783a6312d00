// Text to speech: POST "/v1/audio/speech", answered with the whole audio in
// the asked format (copied or converted by the audio conversion service) or
// with a one-time stream URL, through the online Edge voices or a speech
// runtime; and the API's hold of the conversion service and the Edge client.
#include "api/openai/audio/routes.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/shared/engine_refusal.h"
#include "api/openai/shared/errors.h"
#include "api/openai/shared/flush_writer.h"
#include "api/openai/audio/transcription.h"
#include "api/openai/shared/media.h"
#include "api/openai/audio/speech.h"
#include "api/openai/audio/speech_store.h"
#include "base/crypto.h"
#include "base/text/text.h"
#include "manager/manager.h"
#include "runtime/options/type_options.h"
#include "runtime/speech/edge_tts_client.h"

namespace brindell::api::openai {

namespace {

// Turns one speech request into audio, either at once or through a URL fetched later.
// handleCreateSpeech checks the request, settles the voice and then takes one of two roads: the
// Edge voices, or a runtime that audioServicerForModel provides. On both roads a streaming request
// stores a speechStreamRequest under a fresh token and returns, while a whole one is synthesised
// and passed to writeSpeechAudio for conversion. The setters and getters share speech_ with the
// stream and job handlers; its mu covers only the service and client pointers, as the two tables
// lock themselves.
constexpr const char* kSpeechEndpoint = "/v1/audio/speech";

// Writes a complete error answer, so callers use it only while nothing of the response has been
// sent. The refused-setting code is tested first; any other error is left to WriteEngineFailure.
void SynthesisFailed(net::ResponseWriter& w, const base::Error& err) {
  // A voice or setting the client gave that the service refuses is its fault.
  if (base::Is(err, runtime::edge_tts::kSettingRefusedCode)) {
    return WriteInvalidRequest(w, "Invalid request: " + err.message(), "invalid_speech_setting");
  }
  WriteEngineFailure(w, err, "Speech synthesis failed: ", "invalid_request", "synthesis_failed");
}

// Holds each field that speechTTSParams fills except Caller, which stays out of the log.
base::Json TTSPayload(const runtime::TTSParams& p) {
  return base::Json{{"Model", p.Model},         {"Text", p.Text},
                    {"Speaker", p.Speaker},     {"VoiceDescription", p.VoiceDescription},
                    {"RefAudio", p.RefAudio},   {"RefText", p.RefText},
                    {"Language", p.Language},   {"Speed", p.Speed},
                    {"Frames", p.Frames}};
}

// The path must match the route that StreamSpeech serves. It carries no host, so the client
// resolves it against the address it already uses.
void WriteStreamURL(net::ResponseWriter& w, const std::string& token) {
  net::WriteJSON(w, 200, base::Json{{"stream_url", fmt::format("/v1/audio/speech/stream/{}", token)}});
}

}  // namespace

// Lets the stream handler log the same shape as this file, where TTSPayload is local.
base::Json speechTTSPayload(const runtime::TTSParams& p) { return TTSPayload(p); }

// Starts from the default TTS options and overrides only what was asked. Voice "aiden" with speed
// 0 sets the speaker and keeps the default speed; with 1.25 it sets both. An empty voice gives no
// options at all, whatever the speed.
std::optional<runtime::ModelStartOptions> speechStartOptions(const std::string& voice, double speed) {
  if (voice.empty()) return std::nullopt;
  auto tts = std::make_shared<runtime::TTSModelOptions>(runtime::NewTTSModelOptions());
  tts->Speaker = voice;
  if (speed > 0) tts->Speed = speed;
  runtime::ModelStartOptions start;
  start.Options = std::move(tts);
  return start;
}

// Model and voice come as separate arguments because the caller has already normalised the one and
// mapped the other; req.Model, req.Voice and req.Speaker are not read here. An empty voice leaves
// the choice to the runtime.
runtime::TTSParams speechTTSParams(const SpeechRequest& req, const std::string& model, const std::string& voice,
                                   runtime::MediaCaller caller) {
  runtime::TTSParams params;
  params.Model = model;
  params.Text = req.Input;
  params.Speaker = voice;
  params.VoiceDescription = req.VoiceDescription;
  params.RefAudio = req.RefAudio;
  params.RefText = req.RefText;
  params.Language = req.Language;
  params.Speed = req.Speed;
  params.Frames = req.Frames;
  params.Caller = caller;
  return params;
}

// Fills both pointers before the state is shared, so no lock is taken and the getters have
// something to return from the first request on.
std::shared_ptr<speechState> AudioRoutes::newSpeechState() {
  auto state = std::make_shared<speechState>();
  state->audio_service = service::audio::NewService(service::audio::SearchPathToolResolver(), kAudioConversionLimit);
  state->edge_clients = runtime::edge_tts::NewWebSocketEdgeTTSClientFactory();
  return state;
}

void AudioRoutes::SetAudioToolResolver(std::function<base::Result<std::string>(std::string_view)> resolve) {
  // Built before the lock is taken, so that requests asking for the service wait only for the
  // pointer swap.
  auto svc = service::audio::NewService(std::move(resolve), kAudioConversionLimit);
  std::lock_guard lock(speech_->mu);
  speech_->audio_service = std::move(svc);
}

// Returns its own reference, so a caller works without the lock and keeps its service alive even
// if SetAudioToolResolver replaces it meanwhile.
std::shared_ptr<const service::audio::Service> AudioRoutes::audioService() const {
  std::lock_guard lock(speech_->mu);
  return speech_->audio_service;
}

void AudioRoutes::SetEdgeTTSClients(std::shared_ptr<runtime::edge_tts::EdgeTTSClientFactory> clients) {
  std::lock_guard lock(speech_->mu);
  speech_->edge_clients = std::move(clients);
}

std::shared_ptr<runtime::edge_tts::EdgeTTSClientFactory> AudioRoutes::edgeTTSClients() const {
  std::lock_guard lock(speech_->mu);
  return speech_->edge_clients;
}

// SetLimits sweeps at once, so a shorter time to live drops entries that are already too old. The
// tables are changed one after the other, each under its own lock.
void AudioRoutes::setSpeechEntryLimits(const SpeechEntryLimits& limits) {
  speech_->streams.SetLimits(limits);
  speech_->jobs.SetLimits(limits);
}

void AudioRoutes::CreateSpeech(net::ResponseWriter& w, net::Request& r) { handleCreateSpeech(w, r); }

void AudioRoutes::handleCreateSpeech(net::ResponseWriter& w, net::Request& r) {
  auto body = readRequestBody(w, r);
  if (!body) return;
  auto bound = bindSpeechRequest(*body);
  if (!bound) return WriteInvalidRequest(w, "Invalid request: " + bound.error().message());
  SpeechRequest req = std::move(*bound);

  if (req.Model.empty()) return WriteInvalidRequest(w, "model is required");
  // From here on only the normalised name is used: for the Edge test, the model lookup, the log
  // and the synthesis.
  const std::string model = normalizeAudioModelName(req.Model);
  if (req.Input.empty()) return WriteInvalidRequest(w, "input (text) is required");
  // Checked before a model is started, and for streaming requests too, although only the whole
  // answer is converted to this format.
  auto format = service::audio::ParseFormat(req.ResponseFormat);
  if (!format) {
    return WriteInvalidRequest(w, "response_format must be one of mp3, opus, aac, flac, wav, or pcm",
                          "unsupported_response_format");
  }
  if (req.VoiceDescription.empty()) req.VoiceDescription = req.Instructions;
  std::string voice = req.Speaker.empty() ? req.Voice : req.Speaker;
  const bool edge = isEdgeTTSModel(model);
  // OpenAI voice names mean nothing to these engines and are mapped here. "alloy" becomes a voice
  // chosen by language and text for Edge, "aiden" for a model whose name contains "customvoice",
  // and empty for other models. Any other name passes through unchanged, and so does an empty one.
  if (isOpenAIStandardVoice(voice)) {
    if (edge) {
      voice = runtime::edge_tts::EdgeTTSVoiceFor(req.Language, req.Input);
    } else if (base::ToLowerASCII(model).find("customvoice") != std::string::npos) {
      voice = "aiden";
    } else {
      voice.clear();  // the runtime's own default voice
    }
  }
  // Must follow the mapping above: a voice cleared there yields no start options, while the speed
  // still reaches the runtime through the synthesis parameters.
  std::optional<runtime::ModelStartOptions> start = speechStartOptions(voice, req.Speed);

  if (edge) {
    // Settings are checked now, so that a stream URL is never handed out
    // for a synthesis that can only be refused.
    if (auto checked = newEdgeTTSCommunicate(*edgeTTSClients(), req.Input, voice, req.Language); !checked) {
      return SynthesisFailed(w, checked.error());
    }
    if (req.Stream) {
      speechStreamRequest rec;
      rec.Kind = "edge";
      rec.ContentType = "audio/mpeg";
      rec.TTS.Model = model;
      rec.TTS.Text = req.Input;
      rec.TTS.Speaker = voice;
      rec.TTS.Language = req.Language;
      rec.TTS.Speed = req.Speed;
      const std::string token = base::NewUUID();
      // Stored before the URL is written, so a client that fetches it immediately finds the entry.
      speech_->streams.Put(token, std::move(rec));
      return WriteStreamURL(w, token);
    }
    ctx_.logFinalRequestPayload(kSpeechEndpoint, model, "edge-tts", false,
                           base::Json{{"text", req.Input}, {"speaker", voice}, {"language", req.Language}});
    // Builds a new client; the one made for the check above is already gone. The temporary pointer
    // from edgeTTSClients() keeps the factory alive until this call returns.
    auto mp3 = synthesizeEdgeTTS(*edgeTTSClients(), r.ctx, req.Input, voice, req.Language);
    if (!mp3) return SynthesisFailed(w, mp3.error());
    return writeSpeechAudio(w, r, "data:audio/mpeg;base64," + base::Base64Encode(*mp3), "audio/mpeg", *format);
  }

  auto target = audioServicerForModel(r.ctx, model, start ? &*start : nullptr);
  if (!target) return writeModelResolutionError(w, target.error());
  // The starting error stands for a null inference_manager, which then ends in the same
  // "model_not_found" answer as a failed lookup.
  base::Result<runtime::ModelInfo> info = base::Err("no inference manager");
  if (ctx_.inference_manager) info = ctx_.inference_manager->GetModelInfo(model);
  if (!info) return WriteInvalidRequest(w, info.error().message(), "model_not_found");

  runtime::TTSParams params = speechTTSParams(req, model, voice, runtime::MediaCaller::kNetworkClient);

  if (req.Stream) {
    // Tested before a token is made, so a runtime that cannot stream is refused here and not when
    // the URL is fetched.
    auto streaming = std::dynamic_pointer_cast<runtime::StreamingAudioServicer>(target->Servicer);
    if (!streaming) {
      return WriteInvalidRequest(w, "Runtime does not support streaming speech synthesis", "unsupported_runtime");
    }
    speechStreamRequest rec;
    rec.Kind = "runtime";
    rec.ContentType = streamSpeechContentType(*info);
    rec.TTS = std::move(params);
    rec.Port = target->Port;
    // The record shares ownership of the servicer, which therefore lives at least until the URL is
    // fetched or the entry is dropped.
    rec.Servicer = std::move(streaming);
    const std::string token = base::NewUUID();
    speech_->streams.Put(token, std::move(rec));
    return WriteStreamURL(w, token);
  }

  ctx_.logFinalRequestPayload(kSpeechEndpoint, model, fmt::format("runtime:{}", target->Port), false, TTSPayload(params));
  auto result = target->Servicer->Synthesize(r.ctx, target->Port, params);
  if (!result) return SynthesisFailed(w, result.error());
  writeSpeechAudio(w, r, result->AudioURL, "", *format);
}

void AudioRoutes::writeSpeechAudio(net::ResponseWriter& w, net::Request& r, const std::string& source,
                                   const std::string& content_type, const service::audio::Format& format) {
  // Held for the whole call, so replacing the service during a conversion does not destroy the one
  // in use.
  const std::shared_ptr<const service::audio::Service> svc = audioService();
  // Runs before any header is set, so this failure can be answered without undoing anything.
  if (auto st = svc->ValidateConversion(source, content_type, format); !st) {
    return WriteError(w, 500, st.error().message(), kServerError, "audio_conversion_unavailable");
  }
  w.Headers().Set("Content-Type", format.ContentType());
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.Headers().Set("Transfer-Encoding", "chunked");
  // Only records the status; the headers leave with the first bytes. The Written() tests below
  // depend on that.
  w.WriteHeader(200);
  flushWriter out(w);
  auto st = svc->WriteConverted(r.ctx, source, content_type, format, out);
  if (st) {
    if (!w.Written()) (void)w.Flush();  // an empty audio is still a 200
    return;
  }
  w.Headers().Set("X-Brindell-Audio-Error", st.error().message());
  // Nothing has left yet: the client gets a real error instead of an empty 200.
  if (!w.Written()) {
    // The error answer is an ordinary body, so the chunked header set for the audio has to go
    // first.
    w.Headers().Del("Transfer-Encoding");
    // A tool can still turn out to be missing after ValidateConversion passed; the client gets the
    // same error code in both cases.
    if (base::Is(st.error(), service::audio::ErrToolUnavailable())) {
      return WriteError(w, 500, st.error().message(), kServerError, "audio_conversion_unavailable");
    }
    SynthesisFailed(w, st.error());
  }
}

}  // namespace brindell::api::openai

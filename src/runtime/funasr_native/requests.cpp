// The request side of the native FunASR kind: whole-file and live
// recognition as HTTP requests to the shared server on 127.0.0.1, and the
// address of its WebSocket stream route.
#include "runtime/funasr_native/runtime.h"

#include <chrono>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "net/http/http.h"
#include "net/http/multipart.h"
#include "runtime/speech/audio_input.h"
#include "runtime/speech/upload_names.h"

#include <nlohmann/json.hpp>

namespace brindell::runtime::funasr_native {

using base::Json;

namespace {

// 1 MiB, the most that is read from the body of a refused live request to build the error text.
constexpr std::size_t kErrorBodyLimit = 1u << 20;
// 64 MiB. The shift is done in std::size_t, and the limit covers the whole answer of Transcribe,
// error bodies included.
constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;

std::string BaseURL(int port) { return fmt::format("http://127.0.0.1:{}", port); }

// Lets the HTTP client pull the request body straight from the caller's ByteReader. It holds only
// a reference, so the reader must outlive the request, and read errors pass through unchanged.
class PCMBody : public net::BodyReader {
 public:
  explicit PCMBody(ByteReader& in) : in_(in) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return in_.Read(buf, n); }

 private:
  ByteReader& in_;
};

// A missing key, a null and a non-number all give 0, so a caller cannot tell them from a real 0.
double Number(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

}  // namespace

base::Result<AudioInfo> FunAsrNativeRuntime::GetAudioInfo(const base::Context&, int) {
  AudioInfo info;
  info.ASRLanguages = {"auto", "zh", "en", "yue", "ja", "ko"};
  return info;
}

base::Result<TTSResult> FunAsrNativeRuntime::Synthesize(const base::Context&, int, const TTSParams&) {
  return base::Err("native FunASR does not support TTS");
}

base::Result<std::string> FunAsrNativeRuntime::StreamSynthesize(const base::Context&, int, const TTSParams&,
                                                                ByteWriter&) {
  return base::Err("native FunASR does not support streaming TTS");
}

// Sends the whole recording in one multipart POST. The audio is first turned into a local file,
// then read fully into memory, so the memory used grows with the file up to kMaxAudioFileBytes.
base::Result<ASRResult> FunAsrNativeRuntime::Transcribe(const base::Context& ctx, int port, const ASRParams& params) {
  speech::AudioInputTrust trust;
  trust.caller = params.Caller;
  trust.own_dirs = {ModelsDir(), RootPath()};
  auto file = speech::materializeAudioInput(ctx, params.Audio, trust);
  if (!file) return tl::unexpected(file.error());
  auto bytes = base::ReadFile(file->path(), speech::kMaxAudioFileBytes);
  if (!bytes) return tl::unexpected(bytes.error());
  // The bytes are in memory by now, so the file is released before the request, which may take as
  // long as transcribe_timeout.
  file->Cleanup();

  const std::string filename = speech::fallbackAudioFilename(params.AudioFilename, params.AudioMIME);
  net::MultipartWriter form;
  form.AddFile("file", filename, "application/octet-stream", *bytes);
  form.AddField("model", params.Model);
  // An empty language is left out rather than sent as an empty field.
  if (!params.Language.empty()) form.AddField("language", params.Language);

  net::ClientRequest req;
  req.method = "POST";
  req.url = BaseURL(port) + "/v1/audio/transcriptions";
  req.header.Set("Content-Type", form.ContentType());
  req.body = form.Finish();
  req.timeout = timings().transcribe_timeout;
  auto resp = net::DefaultClient().Do(ctx, req, kMaxAnswerBytes);
  if (!resp) return base::WrapErr(resp.error(), "native FunASR transcription request failed: {}");
  // An HTTP error status still counts as a successful Do(), so it is checked here, before the body
  // is parsed as an answer.
  if (resp->status < 200 || resp->status > 299) {
    return base::Err("native FunASR returned HTTP {}: {}", resp->status, base::TrimSpace(resp->body));
  }
  auto parsed = base::ParseJSON(resp->body);
  if (!parsed || !parsed->is_object()) {
    return base::Err("parse native FunASR response: answer is not a JSON object");
  }
  Json& j = *parsed;
  // Absent and null fields are accepted and later leave the result at its default. A field of the
  // wrong type fails the call: {"text": 5} is an error, while {"text": null} gives an empty text.
  for (const char* key : {"text", "language"}) {
    if (j.contains(key) && !j[key].is_null() && !j[key].is_string()) {
      return base::Err("parse native FunASR response: field {} is not a string", key);
    }
  }
  for (const char* key : {"duration", "audio_duration", "inference_time"}) {
    if (j.contains(key) && !j[key].is_null() && !j[key].is_number()) {
      return base::Err("parse native FunASR response: field {} is not a number", key);
    }
  }
  ASRResult out;
  if (j.contains("text") && j["text"].is_string()) out.Text = j["text"].get<std::string>();
  if (j.contains("language") && j["language"].is_string()) out.Language = j["language"].get<std::string>();
  const double duration = Number(j, "duration");
  // Either key may carry the length, and "duration" wins unless it is 0 or absent. With
  // {"duration": 0, "audio_duration": 2.5} the result is 2.5.
  out.Duration = duration != 0 ? duration : Number(j, "audio_duration");
  out.InferenceTime = Number(j, "inference_time");
  return out;
}

// Streams PCM to the server and copies its event stream to out as it arrives, returning the
// content type of the answer. On a failure midway, chunks already written to out stay written.
base::Result<std::string> FunAsrNativeRuntime::StreamTranscribe(const base::Context& ctx, int port,
                                                                const ASRParams& params, ByteReader& pcm,
                                                                ByteWriter& out) {
  // Keys in sorted order.
  std::vector<std::pair<std::string, std::string>> query;
  Json options;
  {
    // The options are copied under the lock, so it is not held while audio streams. A model
    // without a record leaves them null, and the VAD and skip_final_infer parameters below are
    // then not sent.
    std::shared_lock lock(mu_);
    auto it = model_infos_.find(params.Model);
    if (it != model_infos_.end()) options = it->second.Options;
  }
  query.emplace_back("channels", std::to_string(params.Channels < 1 ? 1 : params.Channels));
  // Only a real JSON boolean counts. The string "true" is ignored, and enable_vad is then not sent
  // at all.
  if (options.is_object() && options.contains("enable_vad") && options["enable_vad"].is_boolean()) {
    const bool vad = options["enable_vad"].get<bool>();
    query.emplace_back("enable_vad", vad ? "true" : "false");
    // The timing values go out only with VAD on. Each one that is missing or not positive takes
    // the default given here, such as 300 for endpoint_silence_ms.
    if (vad) {
      query.emplace_back("endpoint_silence_ms", std::to_string(nativePortOption(options, "endpoint_silence_ms", 300)));
      query.emplace_back("max_utterance_ms", std::to_string(nativePortOption(options, "max_utterance_ms", 16000)));
      query.emplace_back("overlap_ms", std::to_string(nativePortOption(options, "overlap_ms", 250)));
      query.emplace_back("short_pause_ms", std::to_string(nativePortOption(options, "short_pause_ms", 160)));
      query.emplace_back("soft_utterance_ms", std::to_string(nativePortOption(options, "soft_utterance_ms", 8000)));
    }
  }
  if (!params.Language.empty()) query.emplace_back("language", params.Language);
  query.emplace_back("model", params.Model);
  query.emplace_back("sample_format", params.SampleFormat.empty() ? "s16le" : params.SampleFormat);
  // Values below 1 count as unset, so a SampleRate of 0 is sent as 16000.
  query.emplace_back("sample_rate", std::to_string(params.SampleRate < 1 ? 16000 : params.SampleRate));
  if (options.is_object() && options.contains("skip_final_infer") && options["skip_final_infer"].is_boolean() &&
      options["skip_final_infer"].get<bool>()) {
    query.emplace_back("skip_final_infer", "true");
  }
  std::string q;
  // Only the values are escaped, as the keys are fixed literals. The "&" goes in front of every
  // pair but the first.
  for (const auto& [k, v] : query) q += (q.empty() ? "" : "&") + k + "=" + net::QueryEscape(v);

  // The request keeps a pointer to this local. The response is declared later and so is destroyed
  // first, which keeps the body valid for as long as the exchange lasts.
  PCMBody body(pcm);
  net::ClientRequest req;
  req.method = "POST";
  req.url = BaseURL(port) + "/v1/audio/transcriptions/live?" + q;
  req.header.Set("Content-Type", "application/octet-stream");
  req.header.Set("Accept", "text/event-stream");
  req.body_reader = &body;
  req.duplex = true;
  auto resp = net::DefaultClient().Send(ctx, req);
  if (!resp) return base::WrapErr(resp.error(), "native FunASR live transcription request failed: {}");
  net::ClientResponse& r = **resp;
  if (r.status < 200 || r.status > 299) {
    // A failure to read the error body is dropped, so the status is still reported, with an empty
    // text.
    std::string text = r.ReadAll(kErrorBodyLimit).value_or("");
    return base::Err("native FunASR live transcription returned HTTP {}: {}", r.status, base::TrimSpace(text));
  }
  std::string type = r.header.Get("Content-Type");
  if (type.empty()) type = "text/event-stream";
  std::string buf(64 * 1024, '\0');
  // A read of 0 bytes is the normal end of the stream. Each chunk is written before the next read,
  // so a slow writer also slows the reading.
  for (;;) {
    auto n = r.Body().Read(buf.data(), buf.size());
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    if (auto st = out.Write(std::string_view(buf.data(), *n)); !st) return tl::unexpected(st.error());
  }
  return type;
}

// Only builds the address: it neither contacts the server nor checks that one is running.
base::Result<TranscriptionStreamEndpoint> FunAsrNativeRuntime::TranscriptionStreamURL(const base::Context&, int port,
                                                                                      const ASRParams& params) {
  int ws_port = 0;
  {
    std::shared_lock lock(mu_);
    ws_port = ws_port_;
  }
  // With no server running ws_port_ is 0, and the guess is the same default launchServer uses:
  // HTTP port 8000 gives 8001.
  if (ws_port <= 0) ws_port = port + 1;
  // The values are escaped: a model or language text must not add query keys of its own.
  TranscriptionStreamEndpoint ep;
  ep.URL = fmt::format("ws://127.0.0.1:{}/v1/audio/transcriptions/stream?model={}&language={}", ws_port,
                       net::QueryEscape(params.Model), net::QueryEscape(params.Language));
  return ep;
}

}  // namespace brindell::runtime::funasr_native

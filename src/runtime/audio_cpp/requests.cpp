// The request side of the audio.cpp kind: each capability call becomes one
// HTTP request to the loaded model's server on 127.0.0.1.
#include "runtime/audio_cpp/audio_input.h"
#include "runtime/audio_cpp/runtime.h"

#include "base/crypto.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "net/http/multipart.h"
#include "runtime/speech/upload_names.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <set>

namespace brindell::runtime::audio_cpp {

using base::Json;

namespace {

// 1 MiB, or 1,048,576 bytes.
constexpr std::size_t kStreamErrorBodyLimit = 1u << 20;
// 4 GiB. The shift is done in std::size_t because 4 << 30 does not fit a 32-bit int. It is passed
// with the calls that collect a whole answer; the streaming calls copy piece by piece and do not
// use it.
constexpr std::size_t kMaxAnswerBytes = std::size_t{4} << 30;

using Clock = std::chrono::steady_clock;

// The steady clock never jumps when the system time is changed, so a measured duration cannot come
// out negative.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string BaseURL(int port) { return fmt::format("http://127.0.0.1:{}", port); }

// Reads a field of a decoded answer; a value of another type is a decoding failure.
class AnswerReader {
 public:
  // Keeps a reference, so the JSON document must outlive the reader. Errors are collected rather
  // than returned: a caller reads all the fields it wants and checks error() once before it uses
  // any of them.
  explicit AnswerReader(const Json& j) : j_(j) {}
  // A missing field and an explicit null both read as "" without an error; only a value of another
  // type fails.
  std::string Text(const char* key) {
    const Json* v = Find(key);
    if (!v) return "";
    if (!v->is_string()) {
      Fail(key, "string");
      return "";
    }
    return v->get<std::string>();
  }
  // Takes the object as an argument so that WallMs can read from the nested timing object with the
  // same checks and the same error slot.
  double Number(const Json& obj, const char* key) {
    const Json* v = Find(obj, key);
    if (!v) return 0;
    if (!v->is_number()) {
      Fail(key, "number");
      return 0;
    }
    return v->get<double>();
  }
  double Number(const char* key) { return Number(j_, key); }
  // Returns 0 when the server reported no timing. Callers treat 0 as "unknown" and fall back to
  // their own clock.
  double WallMs() {
    const Json* t = Find("timing");
    if (!t) return 0;
    if (!t->is_object()) {
      Fail("timing", "object");
      return 0;
    }
    return Number(*t, "wall_ms");
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  const Json* Find(const char* key) { return Find(j_, key); }
  static const Json* Find(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // The first failure is kept. For {"text": 5, "language": 7}, read in that order, the message
  // names "text".
  void Fail(const char* key, const char* want) {
    if (!error_) error_ = fmt::format("field {} is not a {}", key, want);
  }
  const Json& j_;
  std::optional<std::string> error_;
};

// The whole answer to a JSON POST, or the failure.
struct Answer {
  std::string body;
  std::string content_type;
};

base::Result<Answer> PostJSON(const base::Context& ctx, int port, std::string_view route, const Json& body,
                              std::chrono::milliseconds timeout) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = BaseURL(port) + std::string(route);
  req.header.Set("Content-Type", "application/json");
  // The replace handler turns invalid UTF-8 in the caller's text into the replacement character;
  // the default handler would throw an exception here instead.
  req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  req.timeout = timeout;
  auto resp = net::DefaultClient().Do(ctx, req, kMaxAnswerBytes);
  if (!resp) return base::WrapErr(resp.error(), "audio.cpp request failed: {}");
  // An answer outside 200 to 299 becomes an error built from its status and body, so the decoding
  // step sees successful answers only.
  if (resp->status < 200 || resp->status > 299) {
    return base::Err(audioCppHTTPError(resp->status, resp->body).ToError());
  }
  return Answer{std::move(resp->body), resp->header.Get("Content-Type")};
}

// The audio of a speech or music answer.
struct AudioAnswer {
  // True when the body itself was the audio. Sample rate and duration then stay 0, because nothing
  // in the answer stated them.
  bool raw = false;
  std::string url;
  int sample_rate = 0;
  double duration = 0;
  // In seconds.
  double inference_time = 0;
};

base::Result<AudioAnswer> DecodeAudioAnswer(const Answer& a, Clock::time_point start, std::string_view what) {
  AudioAnswer out;
  // Parsed before the content type is looked at because either sign is enough for raw audio: an
  // "audio/" type, or a body that is not JSON. A body that parses but is no object, such as [1],
  // is an error instead.
  auto parsed = base::ParseJSON(a.body);
  if (base::HasPrefix(base::ToLowerASCII(a.content_type), "audio/") || !parsed) {
    out.raw = true;
    const std::string type = a.content_type.empty() ? "audio/wav" : a.content_type;
    out.url = "data:" + type + ";base64," + base::Base64Encode(a.body);
    out.inference_time = SecondsSince(start);
    return out;
  }
  const Json& j = *parsed;
  if (!j.is_object()) return base::Err("parse audio.cpp {} response: answer is not a JSON object", what);
  AnswerReader r(j);
  std::string audio = r.Text("audio");
  std::string url = r.Text("audio_url");
  // A blank "audio_url" falls through to "url". The test trims, so a value of only spaces also
  // counts as blank.
  if (base::TrimSpace(url).empty()) url = r.Text("url");
  std::string format = r.Text("format");
  double sample_rate = r.Number("sample_rate");
  double duration = r.Number("duration");
  double inference_time = r.Number("inference_time");
  double wall_ms = r.WallMs();
  // Must come after the last read, since a wrong type in any field above shows up only here.
  if (r.error()) return base::Err("parse audio.cpp {} response: {}", what, *r.error());
  // Inline audio is used only when no URL was given. It is already base64 and is not encoded
  // again: audio "UklG" with a blank format gives "data:audio/wav;base64,UklG".
  if (base::TrimSpace(url).empty() && !base::TrimSpace(audio).empty()) {
    url = "data:audio/" + (base::TrimSpace(format).empty() ? std::string("wav") : format) + ";base64," + audio;
  }
  out.url = url;
  out.sample_rate = static_cast<int>(sample_rate);
  out.duration = duration;
  // The server's own figure in seconds comes first, then its wall time in milliseconds (1500
  // becomes 1.5), and last the time measured here, which also includes the transfer.
  if (inference_time > 0) {
    out.inference_time = inference_time;
  } else if (wall_ms > 0) {
    out.inference_time = wall_ms / 1000;
  } else {
    out.inference_time = SecondsSince(start);
  }
  return out;
}

// Entries trimmed, blanks and case-insensitive repeats dropped (first kept), sorted.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : in) {
    std::string v(base::TrimSpace(s));
    // The set holds lower-case forms while the result keeps the first spelling: {" En", "en", ""}
    // gives {"En"}. The blank test runs first, so an empty string never enters the set.
    if (v.empty() || !seen.insert(base::ToLower(v)).second) continue;
    out.push_back(std::move(v));
  }
  // Plain byte order, so upper-case ASCII letters sort ahead of lower-case ones.
  std::sort(out.begin(), out.end());
  return out;
}

// Copies a streamed answer to out as it arrives.
base::Status CopyBody(net::ClientResponse& resp, ByteWriter& out) {
  // One 64 KiB buffer is reused for the whole stream, so memory use does not grow with the length
  // of the audio.
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = resp.Body().Read(buf.data(), buf.size());
    if (!n) return tl::unexpected(n.error());
    // A read of zero bytes marks the end of the answer and is the only successful way out of the
    // loop.
    if (*n == 0) return base::Ok();
    // Only the bytes just read are passed on, as the rest of the buffer may hold data from an
    // earlier round. A failed write ends the copy at once.
    if (auto st = out.Write(std::string_view(buf.data(), *n)); !st) return st;
  }
}

// The first 1 MiB of an error answer.
base::Error StreamHTTPError(net::ClientResponse& resp) {
  std::string body;
  std::string buf(64 * 1024, '\0');
  while (body.size() < kStreamErrorBodyLimit) {
    // The smaller of the two sizes keeps the last read from passing the limit: with 1,048,000
    // bytes collected, at most 576 more are asked for.
    auto n = resp.Body().Read(buf.data(), std::min(buf.size(), kStreamErrorBodyLimit - body.size()));
    // A read failure ends the loop just like the end of the body. The HTTP status matters more to
    // the caller, so it is reported with whatever text had arrived.
    if (!n || *n == 0) break;
    body.append(buf.data(), *n);
  }
  return audioCppHTTPError(resp.status, std::move(body)).ToError();
}

// The caller's PCM as the HTTP client's body stream.
class PCMBody : public net::BodyReader {
 public:
  // Holds only a reference: the caller's reader must stay alive for as long as the request may
  // read from it. End of input and errors pass through unchanged.
  explicit PCMBody(ByteReader& in) : in_(in) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return in_.Read(buf, n); }

 private:
  ByteReader& in_;
};

}  // namespace

std::vector<std::string> AudioCppRuntime::ownDirs() { return {ModelsDir(), RootPath()}; }

base::Result<AudioCppRuntime::RequestModel> AudioCppRuntime::modelForRequest(const std::string& name) {
  const std::string vendor = GetInfo().Vendor;
  // The lambda returns a copy of the record, so nothing refers into the server map once Read has
  // returned and the slot may change or vanish meanwhile.
  auto found = servers_.Read([&](const auto& map) -> std::optional<ModelInfo> {
    auto it = map.find(name);
    if (it == map.end()) return std::nullopt;
    return it->second.entry.model;
  });
  if (!found) return base::Err("model {} is not loaded in audio.cpp runtime", name);
  ModelInfo model = std::move(*found);
  // The null options mean that the model record alone decides task and mode here. This has to run
  // before the next statement, which moves the record away.
  audioCppModelParams params = audioCppModelParamsFromModelInfo(Json(), vendor, model, modelPathPolicy());
  return RequestModel{std::move(model), std::move(params)};
}

base::Result<ASRResult> AudioCppRuntime::Transcribe(const base::Context& ctx, int port, const ASRParams& params) {
  auto m = modelForRequest(params.Model);
  if (!m) return tl::unexpected(m.error());
  // Checked before any audio is loaded, so a request for the wrong kind of model costs neither a
  // file read nor a call to the server.
  if (m->params.Task != "asr") return base::Err("model {} is not an ASR model", params.Model);
  auto audio = loadAudioInput(ctx, params.Audio, params.Caller, ownDirs());
  if (!audio) return tl::unexpected(audio.error());

  // The clock starts after the audio is loaded, so the fallback inference time covers the form,
  // the request and the decoding, but not the loading.
  const auto start = Clock::now();
  const std::string filename = speech::fallbackAudioFilename(params.AudioFilename, params.AudioMIME);
  const std::string part_type =
      base::TrimSpace(params.AudioMIME).empty() ? "application/octet-stream" : std::string(base::TrimSpace(params.AudioMIME));
  net::MultipartWriter form;
  form.AddFile("file", filename, part_type, audio->bytes);
  form.AddField("model", params.Model);
  if (!params.Language.empty()) form.AddField("language", params.Language);

  net::ClientRequest req;
  req.method = "POST";
  req.url = BaseURL(port) + "/v1/audio/transcriptions";
  // This header names the boundary that separates the parts, so it must come from the same form
  // that produces the body. Finish comes after the last field because it completes the form.
  req.header.Set("Content-Type", form.ContentType());
  req.body = form.Finish();
  req.timeout = timings().request_timeout;
  auto resp = net::DefaultClient().Do(ctx, req, kMaxAnswerBytes);
  if (!resp) return base::WrapErr(resp.error(), "audio.cpp transcription request failed: {}");
  if (resp->status < 200 || resp->status > 299) {
    return base::Err(audioCppHTTPError(resp->status, resp->body).ToError());
  }
  auto parsed = base::ParseJSON(resp->body);
  // There is no raw form here as there is for speech: a body that is not a JSON object cannot be a
  // transcript.
  if (!parsed || !parsed->is_object()) {
    return base::Err("parse audio.cpp transcription response: answer is not a JSON object");
  }
  const Json& j = *parsed;
  AnswerReader r(j);
  ASRResult out;
  out.Text = r.Text("text");
  out.Language = r.Text("language");
  double duration = r.Number("duration");
  double audio_duration = r.Number("audio_duration");
  double wall_ms = r.WallMs();
  if (r.error()) return base::Err("parse audio.cpp transcription response: {}", *r.error());
  // The language the server detected wins; the requested one, normalized, only fills a gap.
  if (out.Language.empty()) out.Language = speech::normalizedASRLanguage(params.Language);
  // The length may arrive under either name. A "duration" of 0 counts as absent and
  // "audio_duration" is taken instead.
  out.Duration = duration != 0 ? duration : audio_duration;
  out.InferenceTime = wall_ms > 0 ? wall_ms / 1000 : SecondsSince(start);
  return out;
}

// Builds the part that Synthesize and StreamSynthesize share. Empty or non-positive settings are
// left out rather than sent as blanks. Without streaming no response_format is set, so the caller
// has to add its own.
base::Result<Json> AudioCppRuntime::speechBody(const base::Context& ctx, const TTSParams& p, bool streaming) {
  Json body = Json::object();
  body["model"] = p.Model;
  body["input"] = p.Text;
  // The chained assignment sends the same value under two field names, as do the similar lines
  // below.
  if (!p.Speaker.empty()) body["voice"] = body["speaker"] = p.Speaker;
  if (!p.VoiceDescription.empty()) body["voice_description"] = body["instructions"] = p.VoiceDescription;
  if (!p.RefAudio.empty()) {
    // The reference goes to the server as bytes, never as a path or URL it would open itself.
    auto ref = loadAudioInput(ctx, p.RefAudio, p.Caller, ownDirs());
    if (!ref) return tl::unexpected(ref.error());
    // Encoded once and stored under both names, so the request carries the reference audio twice
    // and grows accordingly.
    const std::string data_url = AudioDataURL(*ref);
    body["voice_ref"] = body["ref_audio"] = data_url;
  }
  if (!p.RefText.empty()) body["reference_text"] = body["ref_text"] = p.RefText;
  if (!p.Language.empty()) body["language"] = p.Language;
  if (p.Speed > 0) body["speed"] = p.Speed;
  if (p.Frames > 0) body["frames"] = p.Frames;
  // These fields ask for bare PCM as it is produced, which StreamSynthesize passes on without
  // decoding.
  if (streaming) {
    body["response_format"] = "pcm";
    body["stream_format"] = "audio";
    body["stream"] = true;
    body["options"] = Json{{"retry_badcase", false}};
  }
  return body;
}

base::Result<TTSResult> AudioCppRuntime::Synthesize(const base::Context& ctx, int port, const TTSParams& params) {
  auto m = modelForRequest(params.Model);
  if (!m) return tl::unexpected(m.error());
  if (m->params.Task != "tts" && m->params.Task != "vdes") return base::Err("model {} is not a TTS model", params.Model);
  auto body = speechBody(ctx, params, false);
  if (!body) return tl::unexpected(body.error());
  (*body)["response_format"] = "json";
  // Started after speechBody, so loading a voice reference does not count as inference time.
  const auto start = Clock::now();
  auto answer = PostJSON(ctx, port, "/v1/audio/speech", *body, timings().request_timeout);
  if (!answer) return tl::unexpected(answer.error());
  auto audio = DecodeAudioAnswer(*answer, start, "speech");
  if (!audio) return tl::unexpected(audio.error());
  TTSResult out;
  out.AudioURL = audio->url;
  // A rate of 0 means the answer stated none, which includes the raw audio case; 24000 is then
  // reported.
  out.SampleRate = audio->sample_rate == 0 ? 24000 : audio->sample_rate;
  out.Duration = audio->duration;
  out.InferenceTime = audio->inference_time;
  return out;
}

base::Result<std::string> AudioCppRuntime::StreamSynthesize(const base::Context& ctx, int port,
                                                            const TTSParams& params, ByteWriter& out) {
  auto m = modelForRequest(params.Model);
  if (!m) return tl::unexpected(m.error());
  if (m->params.Task != "tts" && m->params.Task != "vdes") return base::Err("model {} is not a TTS model", params.Model);
  // A model in offline mode is accepted too. It is asked for a WAV answer, which then goes through
  // the same copy loop, so callers need not tell the two apart.
  const bool streaming = m->params.Mode == "streaming";
  auto body = speechBody(ctx, params, streaming);
  if (!body) return tl::unexpected(body.error());
  if (!streaming) (*body)["response_format"] = "wav";

  net::ClientRequest req;
  req.method = "POST";
  req.url = BaseURL(port) + "/v1/audio/speech";
  req.header.Set("Content-Type", "application/json");
  req.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
  req.timeout = timings().request_timeout;
  // Send hands back the answer with its body still to be read, unlike Do above, which returns it
  // whole. CopyBody can therefore forward the audio while it arrives.
  auto resp = net::DefaultClient().Send(ctx, req);
  if (!resp) return base::WrapErr(resp.error(), "audio.cpp streaming speech request failed: {}");
  // Decided before anything is written, so after an HTTP error the caller's writer is still
  // untouched.
  if ((*resp)->status < 200 || (*resp)->status > 299) return base::Err(StreamHTTPError(**resp));
  std::string type = (*resp)->header.Get("Content-Type");
  if (type.empty()) type = streaming ? "audio/pcm" : "audio/wav";
  // From here on some audio may already have reached the writer. The error carries the content
  // type as a detail, since the normal return value that would have told the caller is lost.
  if (auto st = CopyBody(**resp, out); !st) return base::Err(st.error().WithDetail(std::make_shared<StreamCopyError>(type)));
  return type;
}

base::Result<TranscriptionStreamEndpoint> AudioCppRuntime::TranscriptionStreamURL(const base::Context&, int,
                                                                                  const ASRParams&) {
  // Fails for every call without contacting the server, as there is no stream address to hand out;
  // StreamTranscribe does the work instead.
  return base::Err("audio.cpp live ASR uses HTTP chunked PCM + SSE; use StreamTranscribe");
}

base::Result<std::string> AudioCppRuntime::StreamTranscribe(const base::Context& ctx, int port,
                                                            const ASRParams& params, ByteReader& pcm,
                                                            ByteWriter& out) {
  auto m = modelForRequest(params.Model);
  if (!m) return tl::unexpected(m.error());
  // Both conditions are needed: an "asr" model in offline mode can still serve Transcribe, but not
  // this call.
  if (m->params.Task != "asr" || m->params.Mode != "streaming") {
    return base::Err("model {} does not support live ASR", params.Model);
  }
  // Keys in sorted order.
  std::vector<std::pair<std::string, std::string>> query = {
      {"channels", std::to_string(params.Channels < 1 ? 1 : params.Channels)}};
  // The place of this line matters: "language" belongs between "channels" and "model" to keep the
  // keys sorted.
  if (!params.Language.empty()) query.emplace_back("language", params.Language);
  query.emplace_back("model", params.Model);
  query.emplace_back("sample_format", base::TrimSpace(params.SampleFormat).empty() ? "s16le" : params.SampleFormat);
  query.emplace_back("sample_rate", std::to_string(params.SampleRate < 1 ? 16000 : params.SampleRate));
  std::string q;
  // The values are escaped, while the keys are fixed plain words. With defaults, language "en" and
  // model "m" the result is
  // "channels=1&language=en&model=m&sample_format=s16le&sample_rate=16000".
  for (const auto& [k, v] : query) q += (q.empty() ? "" : "&") + k + "=" + net::QueryEscape(v);

  // The request holds only a pointer to this object. Declared before the request and the response,
  // it is destroyed after both, so it stays valid while audio is still being sent.
  PCMBody body(pcm);
  net::ClientRequest req;
  req.method = "POST";
  req.url = BaseURL(port) + "/v1/audio/transcriptions/live?" + q;
  req.header.Set("Content-Type", "application/octet-stream");
  req.header.Set("Accept", "text/event-stream");
  req.body_reader = &body;
  // Transcript events come back while the PCM is still being sent, so neither side may wait for
  // the other to finish. Unlike the other requests, this one sets no timeout, as its length
  // depends on the caller's audio.
  req.duplex = true;
  auto resp = net::DefaultClient().Send(ctx, req);
  if (!resp) return base::WrapErr(resp.error(), "audio.cpp live transcription request failed: {}");
  if ((*resp)->status < 200 || (*resp)->status > 299) return base::Err(StreamHTTPError(**resp));
  std::string type = (*resp)->header.Get("Content-Type");
  if (type.empty()) type = "text/event-stream";
  if (auto st = CopyBody(**resp, out); !st) return base::Err(st.error().WithDetail(std::make_shared<StreamCopyError>(type)));
  return type;
}

base::Result<MusicGenerationResult> AudioCppRuntime::GenerateMusic(const base::Context& ctx, int port,
                                                                   const MusicGenerationParams& params) {
  auto m = modelForRequest(params.Model);
  if (!m) return tl::unexpected(m.error());
  if (m->params.Task != "gen" && m->params.Task != "music") {
    return base::Err("model {} is not a music generation model", params.Model);
  }
  Json body = Json::object();
  body["model"] = params.Model;
  body["task"] = params.TaskRoute.empty() ? std::string("text2music") : params.TaskRoute;
  body["text"] = params.Prompt;
  if (!params.Lyrics.empty()) body["lyrics"] = params.Lyrics;
  if (!params.Audio.empty()) {
    // A reference track goes as bytes, like a voice reference.
    auto ref = loadAudioInput(ctx, params.Audio, params.Caller, ownDirs());
    if (!ref) return tl::unexpected(ref.error());
    body["audio"] = AudioDataURL(*ref);
  }
  if (params.DurationSeconds > 0) body["duration_seconds"] = params.DurationSeconds;
  // Laid over the body last, so an option replaces a field of the same name set above: a
  // "duration_seconds" of 30 here wins over a DurationSeconds of 10. Options that are not an
  // object are ignored.
  if (params.Options.is_object()) {
    for (auto it = params.Options.begin(); it != params.Options.end(); ++it) body[it.key()] = it.value();
  }
  const auto start = Clock::now();
  // Uses its own time limit, separate from the one for speech and transcription.
  auto answer = PostJSON(ctx, port, "/v1/tasks/run", body, timings().music_timeout);
  if (!answer) return tl::unexpected(answer.error());
  auto audio = DecodeAudioAnswer(*answer, start, "music");
  if (!audio) return tl::unexpected(audio.error());
  MusicGenerationResult out;
  out.AudioURL = audio->url;
  out.InferenceTime = audio->inference_time;
  // A raw answer states neither value, so the result keeps its initial ones.
  if (!audio->raw) {
    out.SampleRate = audio->sample_rate;
    out.Duration = audio->duration;
  }
  return out;
}

// Answers from the fixed lists below and the loaded models' parameters; no server is asked, which
// is why context and port are unnamed. With no model loaded all three lists are empty.
base::Result<AudioInfo> AudioCppRuntime::GetAudioInfo(const base::Context&, int) {
  static const std::vector<std::string> kASR = {"zh", "yue", "en", "ja", "ko", "auto"};
  static const std::vector<std::string> kTTS = {"zh", "en", "ja", "ko", "de", "fr", "ru", "pt", "es", "it", "auto"};
  static const std::vector<std::string> kQwenSpeakers = {"aiden", "dylan",  "eric",     "ono_anna", "ryan",
                                                         "serena", "sohee", "uncle_fu", "vivian"};
  const std::string vendor = GetInfo().Vendor;
  const ModelPathPolicy policy = modelPathPolicy();
  std::vector<std::string> asr, tts, speakers;
  // Each matching model appends its full list, so two "asr" models add "zh" twice; uniqueStrings
  // removes the repeats afterwards.
  servers_.Read([&](const auto& map) {
    for (const auto& [name, slot] : map) {
      const ModelInfo& model = slot.entry.model;
      const audioCppModelParams p = audioCppModelParamsFromModelInfo(Json(), vendor, model, policy);
      if (p.Task == "asr") asr.insert(asr.end(), kASR.begin(), kASR.end());
      if (p.Task == "tts" || p.Task == "vdes") {
        tts.insert(tts.end(), kTTS.begin(), kTTS.end());
        speakers.push_back("default");
        // The family must match exactly and keeps its case, so a manifest value of "Qwen3_TTS"
        // does not match, whereas "customvoice" is found in the name in any case. Other speech
        // models offer only "default".
        if (p.Family == "qwen3_tts" && base::ToLower(model.Name).find("customvoice") != std::string::npos) {
          speakers.insert(speakers.end(), kQwenSpeakers.begin(), kQwenSpeakers.end());
        }
      }
    }
  });
  AudioInfo info;
  info.ASRLanguages = uniqueStrings(asr);
  info.TTSLanguages = uniqueStrings(tts);
  info.Speakers = uniqueStrings(speakers);
  return info;
}

}  // namespace brindell::runtime::audio_cpp

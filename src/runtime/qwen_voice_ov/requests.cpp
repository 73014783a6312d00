// The request side of the Qwen voice kind: recognition, synthesis and the
// information routes of the service that holds a model, with the one-slot
// queue every recognition and synthesis request passes.
#include "base/text/text.h"
#include "net/client/client.h"
#include "net/http/http.h"
#include "runtime/qwen_voice_ov/runtime.h"
#include "runtime/speech/audio_input.h"

namespace brindell::runtime::qwen_voice_ov {

using base::Json;

namespace {

using Clock = std::chrono::steady_clock;

// A wait has to exceed this before acquireInference logs it, so a request that finds the slot free
// adds no queue line to the log.
constexpr auto kQueueLogAfter = std::chrono::milliseconds(250);

// One client serves every request function here. It is built on first use, and the language makes
// that first use safe between threads.
net::Client& RequestClient() {
  // No time limit of its own: each request carries its context's.
  static net::Client client(net::ClientOptions{.connect_timeout = std::chrono::seconds(10)});
  return client;
}

// Reads the fields of a decoded answer; a present field of another type
// spoils the whole answer, as it would not decode.
class AnswerReader {
 public:
  // Keeps only a reference, so the decoded answer must outlive the reader; callers hold it in a
  // local of the same function.
  explicit AnswerReader(const Json& j) : j_(j) {}
  std::string Text(const char* key) {
    const Json* v = Find(key);
    if (!v) return "";
    if (!v->is_string()) {
      Fail(key);
      return "";
    }
    return v->get<std::string>();
  }
  // Takes integers as well as fractions, so 2 and 2.5 both read. A missing field gives 0 without
  // an error.
  double Number(const char* key) {
    const Json* v = Find(key);
    if (!v) return 0;
    if (!v->is_number()) {
      Fail(key);
      return 0;
    }
    return v->get<double>();
  }
  // Stricter than Number: 24000 reads, while 24000.0 is a floating value in JSON and spoils the
  // answer.
  int Integer(const char* key) {
    const Json* v = Find(key);
    if (!v) return 0;
    if (!v->is_number_integer()) {
      Fail(key);
      return 0;
    }
    return v->get<int>();
  }
  // One element of another type discards those already gathered: ["a", 3] gives an empty list and
  // an error, not a list of one.
  std::vector<std::string> Texts(const char* key) {
    const Json* v = Find(key);
    std::vector<std::string> out;
    if (!v) return out;
    if (!v->is_array()) {
      Fail(key);
      return out;
    }
    for (const Json& e : *v) {
      if (!e.is_string()) {
        Fail(key);
        return std::vector<std::string>{};
      }
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // To be tested after the last field is read, because a getter that fails still returns a default
  // such as "" or 0.
  const std::optional<std::string>& error() const { return error_; }

 private:
  // JSON null counts as absent, so {"text": null} reads as "" and spoils nothing.
  const Json* Find(const char* key) {
    auto it = j_.find(key);
    return it == j_.end() || it->is_null() ? nullptr : &*it;
  }
  // Keeps the first failure only, so the message names the first bad field in reading order.
  void Fail(const char* key) {
    if (!error_) error_ = fmt::format("field {} has the wrong type", key);
  }
  const Json& j_;
  std::optional<std::string> error_;
};

// An answer such as [] parses but is refused here: AnswerReader would find no key in it and hand
// out defaults without an error.
base::Result<Json> DecodeObject(const std::string& body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return base::WrapErr(parsed.error(), "parse response failed: {}");
  if (!parsed->is_object()) return base::Err("parse response failed: answer is not a JSON object");
  return parsed;
}

// The operation's texts: "asr" fails as a transcription, "tts" as a synthesis.
std::string_view FailureVerb(std::string_view operation) { return operation == "asr" ? "transcribe" : "synthesize"; }

}  // namespace

// Ten minutes, plus 30 seconds for each full 80 characters of the trimmed text, capped at 30
// minutes. The division drops the remainder: 79 characters give 600 s, 80 give 630 s, and 3200
// reach the cap exactly with 600 + 40 * 30.
std::chrono::milliseconds qwenTTSRequestTimeout(std::string_view text) {
  const std::size_t n = base::RuneCount(base::TrimSpace(text));
  auto limit = std::chrono::seconds(600) + std::chrono::seconds(30) * static_cast<std::int64_t>(n / 80);
  return std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(1800));
}

// A deadline that ended the request's context counts as a timeout even when err carries another
// code. A context that was merely cancelled does not.
bool qwenInferenceTimedOut(const base::Context& request_ctx, const base::Error& err) {
  if (request_ctx.Done() && base::Is(request_ctx.Err().error(), base::kDeadlineExceededCode)) return true;
  return base::Is(err, base::kDeadlineExceededCode) || base::Is(err, net::kTimeoutCode);
}

// Puts a location relative to the service onto its loopback port, adding the slash if it lacks
// one. Locations that already carry a known scheme are only trimmed, and a blank one stays empty
// instead of turning into the service's root.
std::string qwenServiceAudioURL(int port, std::string_view audio_url) {
  std::string url(base::TrimSpace(audio_url));
  if (url.empty() || base::HasPrefix(url, "http://") || base::HasPrefix(url, "https://") ||
      base::HasPrefix(url, "data:") || base::HasPrefix(url, "blob:")) {
    return url;
  }
  if (url.front() == '/') return fmt::format("http://127.0.0.1:{}{}", port, url);
  return fmt::format("http://127.0.0.1:{}/{}", port, url);
}

// A ticket without a runtime holds no slot and releases nothing. Tying the release to the
// destructor frees the slot on each return path of the holder.
QwenVoiceOvRuntime::InferenceTicket::~InferenceTicket() {
  if (rt_) rt_->releaseInference();
}

// Waiters go strictly in arrival order, each known by a number in waiters_. The returned ticket is
// the slot: the caller has to keep it in a named local until its answer is in, or the next request
// starts early.
base::Result<QwenVoiceOvRuntime::InferenceTicket> QwenVoiceOvRuntime::acquireInference(const base::Context& ctx,
                                                                                       std::string_view operation) {
  const auto begin = Clock::now();
  // Registered before the lock: a context that has already ended runs the
  // callback at once, and it takes the lock itself.
  auto wake = ctx.OnDone([this] {
    // Without the lock the notification could fall between a waiter's test of ctx.Done() and its
    // sleep, and the waiter would miss its own cancellation.
    std::lock_guard lock(slotMu_);
    slot_cv_.notify_all();
  });
  std::unique_lock lock(slotMu_);
  // Numbers only grow, so a waiter that gives up can find and remove itself from the middle of the
  // queue.
  const std::uint64_t me = next_waiter_++;
  waiters_.push_back(me);
  // An ended context also stops the wait, and the test below puts it first: a request whose caller
  // is gone does not take the slot even when it is free.
  slot_cv_.wait(lock, [&] { return ctx.Done() || (!slot_busy_ && waiters_.front() == me); });
  if (ctx.Done()) {
    std::erase(waiters_, me);
    // The next in line may be free to go now.
    slot_cv_.notify_all();
    // The callback takes slotMu_ itself, so it is removed with the lock released; a removal that
    // waited for a running callback would otherwise block both.
    lock.unlock();
    ctx.RemoveCallback(wake);
    return base::Err(ctx.Err().error());
  }
  // The wait ended with this request at the front, so the number popped is its own.
  waiters_.pop_front();
  slot_busy_ = true;
  // Read without slotMu_ by qwenServiceReachable and CheckHealth, which tolerate a slow health
  // route while an inference runs.
  inFlight_.fetch_add(1);
  lock.unlock();
  ctx.RemoveCallback(wake);
  const auto waited = Clock::now() - begin;
  if (waited > kQueueLogAfter) {
    logr().Info("Qwen 推理请求排队完成",
                {{"operation", std::string(operation)}, {"wait", base::FormatDuration(waited)}});
  }
  return InferenceTicket(this);
}

// Counts waiters only; the request holding the slot has already left the queue.
std::size_t QwenVoiceOvRuntime::QueuedInferences() {
  std::lock_guard lock(slotMu_);
  return waiters_.size();
}

// Wakes everyone because only the front waiter may go; waking a single one could pick another,
// which would sleep again and leave the slot idle.
void QwenVoiceOvRuntime::releaseInference() {
  std::lock_guard lock(slotMu_);
  inFlight_.fetch_sub(1);
  slot_busy_ = false;
  slot_cv_.notify_all();
}

// Hands the models folder and the runtime root over as the program's own folders, next to the kind
// of caller, so that audioInputDataURL can decide what may be read.
base::Result<std::string> QwenVoiceOvRuntime::audioPayload(const base::Context& ctx, const std::string& audio,
                                                           MediaCaller caller) {
  speech::AudioInputTrust trust;
  trust.caller = caller;
  trust.own_dirs = {ModelsDir(), RootPath()};
  return speech::audioInputDataURL(ctx, audio, trust);
}

// Expects the caller to hold the inference slot. A transport failure or a status of 500 and up
// also marks the service failed, which ends it for all models on that port; other statuses only
// fail this request.
base::Result<Json> QwenVoiceOvRuntime::postInference(const base::Context& ctx, int port, const std::string& model,
                                                     const std::string& route, const Json& body,
                                                     std::chrono::milliseconds limit, std::string_view operation) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}{}", port, route);
  req.header.Set("Content-Type", "application/json");
  req.body = body.dump();
  // Derived from ctx, so the caller's end stops the request as well as the limit does. Keeping
  // both contexts lets the code below tell the two apart.
  auto [req_ctx, cancel] = base::WithTimeout(ctx, limit);
  auto r = RequestClient().Do(req_ctx, req);
  // Judged before cancel(), while req_ctx can have ended only through its limit or through the
  // caller.
  const bool timed_out = !r && qwenInferenceTimedOut(req_ctx, r.error());
  cancel();
  if (!r) {
    // A caller that gave up says nothing about the service.
    if (!ctx.Done()) {
      std::string text = timed_out ? fmt::format("qwen {} inference timed out after {}: {}", operation,
                                                 base::FormatDuration(limit), r.error().message())
                                   : fmt::format("qwen {} request failed: {}", operation, r.error().message());
      markServiceFailed(model, port, base::Error(std::move(text)));
    }
    return base::WrapErr(r.error(), "request failed: {}");
  }
  if (r->status == 200) return DecodeObject(r->body);
  if (r->status >= 500) {
    markServiceFailed(model, port,
                      base::Error(fmt::format("qwen {} failed with status {}: {}", operation, r->status, r->body)));
  }
  return base::Err("{} failed (status {}): {}", FailureVerb(operation), r->status, r->body);
}

base::Result<ASRResult> QwenVoiceOvRuntime::Transcribe(const base::Context& ctx, int port, const ASRParams& params) {
  auto id = getServiceModelID(params.Model);
  if (!id) return base::Err("model {} not loaded in service", params.Model);
  // The service gets the audio itself, never a path or URL to open.
  auto audio = audioPayload(ctx, params.Audio, params.Caller);
  if (!audio) return base::Err(audio.error());
  // Taken once the audio is ready, so reading it holds up nobody else and refused audio never
  // joins the queue. The ticket lives to the end of the function.
  auto slot = acquireInference(ctx, "asr");
  if (!slot) return base::Err(slot.error());

  Json body = {{"model_id", *id}, {"audio", *audio}};
  if (!params.Language.empty()) body["language"] = params.Language;
  auto answer = postInference(ctx, port, params.Model, "/asr/transcribe", body, timings().asr_request, "asr");
  if (!answer) return base::Err(answer.error());
  AnswerReader r(*answer);
  ASRResult out;
  out.Text = r.Text("text");
  out.Language = r.Text("language");
  out.Duration = r.Number("audio_duration");
  out.InferenceTime = r.Number("inference_time");
  if (r.error()) return base::Err("parse response failed: {}", *r.error());
  return out;
}

// The loaded model's type picks the route first; the inputs decide only for types without a route
// of their own. The body is complete before the request queues for the slot.
base::Result<TTSResult> QwenVoiceOvRuntime::Synthesize(const base::Context& ctx, int port, const TTSParams& params) {
  auto id = getServiceModelID(params.Model);
  if (!id) return base::Err("model {} not loaded in service", params.Model);
  const std::string type = getLoadedModelType(params.Model);

  enum class Route { kClone, kCustom, kDesign } route;
  std::string description = params.VoiceDescription;
  if (type == "base") {
    if (params.RefAudio.empty()) return base::Err("ref_audio is required for voice clone model {}", params.Model);
    route = Route::kClone;
  } else if (type == "custom_voice") {
    route = Route::kCustom;
  } else if (type == "voice_design") {
    route = Route::kDesign;
    if (description.empty()) description = "A natural, clear voice.";
  } else if (!params.VoiceDescription.empty()) {
    // Other types, an empty one included, go by their inputs: a description first, then a
    // reference, then the speaker route. Given both a description and a reference, the reference
    // is not sent.
    route = Route::kDesign;
  } else if (!params.RefAudio.empty()) {
    route = Route::kClone;
  } else {
    route = Route::kCustom;
  }

  Json body = {{"model_id", *id}, {"text", params.Text}};
  std::string path;
  switch (route) {
    case Route::kClone: {
      // The reference travels as audio bytes, never as a path or URL.
      auto ref = audioPayload(ctx, params.RefAudio, params.Caller);
      if (!ref) return base::Err(ref.error());
      path = "/tts/voice_clone";
      body["ref_audio"] = *ref;
      // Without a transcript the flag is true and ref_text is left out; with one the flag is false
      // and the transcript goes along.
      body["x_vector_only_mode"] = params.RefText.empty();
      if (!params.RefText.empty()) body["ref_text"] = params.RefText;
      break;
    }
    case Route::kCustom:
      path = "/tts/custom_voice";
      body["speaker"] = params.Speaker;
      break;
    case Route::kDesign:
      path = "/tts/voice_design";
      body["voice_description"] = description;
      break;
  }
  if (!params.Language.empty()) body["language"] = params.Language;

  auto slot = acquireInference(ctx, "tts");
  if (!slot) return base::Err(slot.error());
  const QwenVoiceTimings t = timings();
  // A configured limit replaces the one derived from the text, however long the text is.
  const auto limit = t.tts_request ? *t.tts_request : qwenTTSRequestTimeout(params.Text);
  auto answer = postInference(ctx, port, params.Model, path, body, limit, "tts");
  if (!answer) return base::Err(answer.error());
  AnswerReader r(*answer);
  TTSResult out;
  out.AudioURL = qwenServiceAudioURL(port, r.Text("audio_url"));
  out.SampleRate = r.Integer("sample_rate");
  out.Duration = r.Number("duration");
  out.InferenceTime = r.Number("inference_time");
  if (r.error()) return base::Err("parse response failed: {}", *r.error());
  return out;
}

// Returns "languages" unless that list is empty, then "speakers", so one function serves both
// kinds of route. It takes no slot and never marks the service failed.
base::Result<std::vector<std::string>> QwenVoiceOvRuntime::fetchInfoEndpoint(const base::Context& ctx, int port,
                                                                             const std::string& path) {
  net::ClientRequest req;
  req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  req.timeout = timings().info_request;
  auto r = RequestClient().Do(ctx, req);
  if (!r) return base::WrapErr(r.error(), "request failed: {}");
  if (r->status != 200) return base::Err("info endpoint {} returned status {}", path, r->status);
  auto answer = DecodeObject(r->body);
  if (!answer) return base::Err(answer.error());
  AnswerReader reader(*answer);
  std::vector<std::string> languages = reader.Texts("languages");
  std::vector<std::string> speakers = reader.Texts("speakers");
  if (reader.error()) return base::Err("parse response failed: {}", *reader.error());
  return languages.empty() ? speakers : languages;
}

// A route that fails leaves its list empty and the call still succeeds. The routes are asked in
// turn, so a silent service can cost up to three info_request limits.
base::Result<AudioInfo> QwenVoiceOvRuntime::GetAudioInfo(const base::Context& ctx, int port) {
  AudioInfo info;
  if (auto l = fetchInfoEndpoint(ctx, port, "/info/tts_supported_languages")) info.TTSLanguages = std::move(*l);
  if (auto l = fetchInfoEndpoint(ctx, port, "/info/asr_supported_languages")) info.ASRLanguages = std::move(*l);
  if (auto l = fetchInfoEndpoint(ctx, port, "/info/supported_speakers")) info.Speakers = std::move(*l);
  return info;
}

}  // namespace brindell::runtime::qwen_voice_ov

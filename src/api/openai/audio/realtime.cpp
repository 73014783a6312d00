// GET "/v1/realtime?intent=transcription&model=": realtime speech to text
// over one WebSocket in the event vocabulary of OpenAI's realtime
// transcription. Clients append Base64 audio chunks; each commit (by the
// client, or by the server's voice-activity detection) ends one runtime
// transcription session and yields one transcript item.
#include "api/openai/audio/routes.h"
#include "api/openai/audio/websocket.h"
#include "api/openai/shared/errors.h"
#include "api/openai/audio/transcription.h"
#include "base/crypto.h"
#include "base/sync/task_group.h"
#include "base/text/text.h"
#include "manager/manager.h"
#include "net/http/websocket.h"
#include "service/audio/normalize.h"
#include "service/audio/realtime.h"
#include "service/audio/vad.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

namespace brindell::api::openai {

namespace audio = service::audio;

namespace {

// Used when the client names no format, or names one other than G.711 without a rate.
constexpr int kDefaultRealtimeRate = 24000;
// G.711 is telephone audio: 8 kHz unless the client names a rate.
constexpr int kDefaultG711Rate = 8000;

// A UUID's text has 36 characters, four of them dashes, which leaves 32 hex digits for the
// prefixed ids.
std::string Hex32UUID() {
  std::string id = base::NewUUID();
  std::erase(id, '-');
  return id;
}

std::string realtimeEventID() { return "event_" + Hex32UUID(); }

// The comparison is case-sensitive, so the name must already be in lower case, as
// realtimeAudioFormat makes it.
bool IsG711(std::string_view name) {
  return name == "g711_ulaw" || name == "g711_alaw" || name == "audio/pcmu" || name == "audio/pcma";
}

// What the client's "session" objects have said so far; a later update
// changes only the keys it carries.
struct realtimeSessionConfig {
  // Both formats are kept as raw JSON, because a client may give either a name or an object with
  // "type" and "rate". realtimeAudioFormat sorts that out later.
  std::optional<base::Json> input_audio_format;
  std::optional<base::Json> input_format;  // "audio"."input"."format"
  std::string model, language, prompt;     // "audio"."input"."transcription"
  std::string turn_type;                   // "audio"."input"."turn_detection"
  double threshold = 0;
  // Zero means not given, and the voice-activity detector then keeps the duration it has.
  std::int64_t silence_duration_ms = 0;
  std::int64_t prefix_padding_ms = 0;
};

// Absent and null are treated alike, so a client that sends null for a key leaves the earlier
// setting in place. The pointer leads into obj and is valid only as long as obj is neither changed
// nor destroyed.
const base::Json* Member(const base::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// The value at key, else at the first key that differs from it only in letter case.
const base::Json* MemberFold(const base::Json& obj, std::string_view key) {
  // An exact key wins even if a variant comes earlier, so with both "Model" and "model" present
  // the latter is used. If the exact key is null, a variant with a value can still take its place.
  if (const base::Json* exact = Member(obj, key)) return exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFoldASCII(it.key(), key) && !it->is_null()) return &*it;
  }
  return nullptr;
}

// A missing value counts as success and leaves *out as it was; only a value of the wrong type
// fails. This is what lets applySessionConfig merge partial updates.
bool Text(const base::Json* v, std::string* out) {
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

// Accepts whole numbers however they are written: 500 and 500.0 both give 500, while 500.5 and
// "500" fail. As with Text, a missing value succeeds and changes nothing.
bool Whole(const base::Json* v, std::int64_t* out) {
  if (v == nullptr) return true;
  if (v->is_number_integer()) {
    *out = v->get<std::int64_t>();
    return true;
  }
  if (!v->is_number_float()) return false;
  const double d = v->get<double>();
  // The bound lies just below 2^53, so the double still holds whole numbers exactly and the cast
  // to 64 bits cannot overflow.
  if (std::trunc(d) != d || std::abs(d) > 9e15) return false;
  *out = static_cast<std::int64_t>(d);
  return true;
}

bool Object(const base::Json* v) { return v == nullptr || v->is_object(); }

// Decodes session into cfg; false (cfg untouched) when it does not fit.
bool applySessionConfig(const base::Json& session, realtimeSessionConfig* cfg) {
  if (!session.is_object()) return false;
  // All changes go into a copy that replaces *cfg only at the very end, so an update that fails
  // halfway, say on a bad turn_detection after a good language, leaves no trace.
  realtimeSessionConfig next = *cfg;
  if (const base::Json* f = Member(session, "input_audio_format")) next.input_audio_format = *f;
  const base::Json* a = Member(session, "audio");
  if (!Object(a)) return false;
  if (a != nullptr) {
    const base::Json* in = Member(*a, "input");
    if (!Object(in)) return false;
    if (in != nullptr) {
      // The format is stored without a type check. A value that is neither string nor object, such
      // as a number, later falls through to pcm16 at 24000.
      if (const base::Json* f = Member(*in, "format")) next.input_format = *f;
      const base::Json* t = Member(*in, "transcription");
      if (!Object(t)) return false;
      if (t != nullptr && !(Text(MemberFold(*t, "model"), &next.model) &&
                            Text(MemberFold(*t, "language"), &next.language) &&
                            Text(MemberFold(*t, "prompt"), &next.prompt))) {
        return false;
      }
      const base::Json* td = Member(*in, "turn_detection");
      if (!Object(td)) return false;
      if (td != nullptr) {
        if (!Text(Member(*td, "type"), &next.turn_type)) return false;
        if (const base::Json* th = Member(*td, "threshold")) {
          if (!th->is_number()) return false;
          next.threshold = th->get<double>();
        }
        if (!Whole(Member(*td, "silence_duration_ms"), &next.silence_duration_ms) ||
            !Whole(Member(*td, "prefix_padding_ms"), &next.prefix_padding_ms)) {
          return false;
        }
      }
    }
  }
  *cfg = std::move(next);
  return true;
}

// The input format name and rate the configuration asks for.
std::pair<std::string, int> realtimeAudioFormat(const realtimeSessionConfig& cfg) {
  // The nested format wins over the flat input_audio_format whenever both are set, even if the
  // flat one arrived later.
  const std::optional<base::Json>& f = cfg.input_format ? cfg.input_format : cfg.input_audio_format;
  auto default_rate = [](const std::string& name) { return IsG711(name) ? kDefaultG711Rate : kDefaultRealtimeRate; };
  if (f && f->is_string()) {
    std::string name = base::ToLowerASCII(f->get<std::string>());
    return {name, default_rate(name)};
  }
  if (f && f->is_object()) {
    // An object may leave out either key. {"type":"audio/pcmu"} gives 8000,
    // {"type":"audio/pcmu","rate":16000} gives 16000, and {} gives pcm16 at 24000.
    std::string name = "pcm16";
    if (auto it = f->find("type"); it != f->end() && it->is_string()) name = base::ToLowerASCII(it->get<std::string>());
    int rate = default_rate(name);
    if (auto it = f->find("rate"); it != f->end() && it->is_number()) {
      // Out of range, the rate is refused by the normalisation anyway.
      rate = static_cast<int>(std::clamp(std::trunc(it->get<double>()), -1.0, 1e9));
    }
    return {name, rate};
  }
  return {"pcm16", kDefaultRealtimeRate};
}

// "realtime" in the manifest's playground, or a streaming task parameter.
bool modelSupportsRealtimeTranscription(const runtime::ModelInfo& info) {
  // A true flag settles the matter, but false or a missing flag does not refuse the model: the
  // parameters below are still consulted.
  if (info.Playground && info.Playground->is_object()) {
    auto it = info.Playground->find("realtime");
    if (it != info.Playground->end() && it->is_boolean() && it->get<bool>()) return true;
  }
  // Values that are not strings are compared by their JSON text, so an odd type simply fails to
  // match instead of throwing.
  auto param = [&](const char* key) -> std::optional<std::string> {
    if (!info.Parameters.is_object()) return std::nullopt;
    auto it = info.Parameters.find(key);
    if (it == info.Parameters.end() || it->is_null()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  std::optional<std::string> task = param("sherpa_task");
  // "mode" is read only when sherpa_task is absent or null; a sherpa_task with some other value is
  // final.
  if (!task) task = param("mode");
  if (!task) return false;
  const std::string t = base::ToLowerASCII(base::TrimSpace(*task));
  return t == "asr_streaming" || t == "streaming";
}

// For refusals before the upgrade, when the client can still be given an ordinary HTTP answer.
// Afterwards errors travel as events through sendError.
void writeRealtimeHTTPError(net::ResponseWriter& w, std::string_view message, std::string_view code) {
  WriteError(w, 400, message, kInvalidRequestError, code);
}

// One upgraded connection: its state, the runtime sessions it opens and the
// forwarders of their transcripts.
class RealtimeConnection {
 public:
  RealtimeConnection(net::WebSocket& ws, const base::Context& parent, audio::LiveTranscription capability, int port,
                     std::string model)
      : ws_(ws), capability_(std::move(capability)), port_(port), model_(std::move(model)) {
    // The connection has its own cancellable context, so leaving Run can end its runtime sessions
    // without cancelling the caller's context.
    std::tie(ctx_, cancel_) = base::WithCancel(parent);
  }

  // Reads and handles messages one at a time on the calling thread until the socket fails or
  // closes. The configuration, the detector and open_ are touched only from here; forwarder tasks
  // share just the send path.
  void Run() {
    send({{"type", "transcription_session.created"},
          {"session", {{"id", session_id_}, {"object", "realtime.transcription_session"}, {"input_audio_format", "pcm16"}}}});
    while (true) {
      auto m = ws_.Read();
      if (!m) break;
      handle(m->data);
    }
    // The client has gone: the runtime sessions end with the context, and
    // their forwarders once the runtimes have let go.
    cancel_();
    // Dropping this reference does not free a session whose forwarder is still running, since the
    // forwarder holds its own. Cancelling has to come before the join, which would otherwise wait
    // for sessions that nobody has ended.
    open_.reset();
    forwarders_.Join();
  }

 private:
  void send(base::Json event) {
    // Every outgoing event gets a fresh id here, so callers do not set one. Encoding happens
    // before the lock is taken, which keeps the lock to the write itself.
    event["event_id"] = realtimeEventID();
    const std::string text = base::EncodeJSON(event);
    std::lock_guard lock(send_mu_);
    (void)ws_.WriteText(text);
  }
  void sendError(std::string_view message, std::string_view code) {
    send({{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"code", code}, {"message", message}}}});
  }

  void handle(const std::string& text) {
    auto parsed = base::ParseJSON(text);
    // The checks from here to the dispatch refuse an event whose fields have the wrong JSON type.
    // The connection stays open after any such error, and the client may go on sending.
    if (!parsed || !parsed->is_object()) return sendError("invalid JSON event", "invalid_event");
    const base::Json& e = *parsed;
    std::string type;
    const base::Json* audio_field = nullptr;
    const base::Json* session = nullptr;
    if (auto it = e.find("type"); it != e.end() && !it->is_null()) {
      if (!it->is_string()) return sendError("invalid JSON event", "invalid_event");
      type = it->get<std::string>();
    }
    if (auto it = e.find("audio"); it != e.end() && !it->is_null()) {
      if (!it->is_string()) return sendError("invalid JSON event", "invalid_event");
      audio_field = &*it;
    }
    // The session's type is not checked here because applySessionConfig refuses anything but an
    // object, with its own error code.
    if (auto it = e.find("session"); it != e.end() && !it->is_null()) session = &*it;

    if (type == "session.update" || type == "transcription_session.update") return update(session);
    if (type == "input_audio_buffer.append") {
      // An append without audio goes on as an empty string instead of being refused here.
      return append(audio_field ? audio_field->get_ref<const std::string&>() : std::string());
    }
    if (type == "input_audio_buffer.commit") {
      // Empty means that no session is open. After the server's voice detection has committed, an
      // immediate commit from the client therefore gets this error.
      if (!open_) return sendError("input audio buffer is empty", "input_audio_buffer_empty");
      return commit();
    }
    if (type == "input_audio_buffer.clear") {
      // Told before the session's input ends, as a commit is: the forwarder
      // may send what the runtime heard at once, and it comes after.
      send({{"type", "input_audio_buffer.cleared"}});
      return closeOpen();
    }
    sendError(fmt::format("unsupported event type {}", base::Quote(type)), "unsupported_event");
  }

  // An update without a session object changes nothing but is still acknowledged with the current
  // format. New settings take effect at once for decoding, while the language is used when the
  // next runtime session opens.
  void update(const base::Json* session) {
    if (session != nullptr) {
      if (!applySessionConfig(*session, &cfg_)) return sendError("invalid session configuration", "invalid_session");
      std::tie(format_, rate_) = realtimeAudioFormat(cfg_);
      // An empty language keeps the earlier one.
      if (!cfg_.language.empty()) language_ = cfg_.language;
      if (cfg_.turn_type == "server_vad") {
        // Zero and negative durations leave the detector's present value in force.
        if (cfg_.silence_duration_ms > 0) vad_.SilenceDuration = std::chrono::milliseconds(cfg_.silence_duration_ms);
        if (cfg_.prefix_padding_ms > 0) vad_.PrefixPadding = std::chrono::milliseconds(cfg_.prefix_padding_ms);
        vad_on_ = true;
      }
    }
    send({{"type", "transcription_session.updated"}, {"session", {{"id", session_id_}, {"input_audio_format", format_}}}});
  }

  // Decoding and normalising come before a session is opened, so a bad chunk never starts one. The
  // first good chunk after a commit or clear opens the next session.
  void append(const std::string& b64) {
    auto raw = base::Base64Decode(b64);
    if (!raw) return sendError("audio must be base64 encoded", "invalid_audio");
    auto pcm = audio::NormalizeRealtimeAudio(*raw, format_, rate_);
    if (!pcm) return sendError("unsupported input audio format", "unsupported_audio_format");
    if (!open_) {
      runtime::ASRParams params;
      // The parameters describe the audio after normalisation, not the format the client sends.
      params.SampleRate = audio::kRealtimeSampleRate;
      params.Channels = 1;
      params.SampleFormat = "s16le";
      params.Model = model_;
      params.Language = language_;
      auto started = audio::StartRealtimeSession(ctx_, capability_, port_, params);
      if (!started) return sendError(started.error().message(), "transcription_failed");
      open_ = *started;
      // The item id is made once per session, so all deltas and the final transcript of one commit
      // carry the same id.
      forward(open_, "item_" + Hex32UUID());
    }
    if (vad_on_) {
      // The detector sees each chunk, but silence is not held back: chunks before and between
      // speech are also written to the session.
      const std::string_view turn = vad_.ProcessPCM16(*pcm);
      if (turn == audio::kSpeechStarted) {
        send({{"type", "input_audio_buffer.speech_started"}});
      } else if (turn == audio::kSpeechStopped) {
        (void)open_->WritePCM(*pcm);
        send({{"type", "input_audio_buffer.speech_stopped"}});
        // The chunk that ended the turn was written just above, because commit drops open_.
        // Returning here keeps the write below from using the empty pointer.
        return commit();
      }
    }
    // A failed write is reported but leaves the session open, so the client can still commit or
    // clear it.
    if (auto st = open_->WritePCM(*pcm); !st) sendError(st.error().message(), "audio_write_failed");
  }

  // The commit is told before the session's input ends: its forwarder may
  // send the transcript at once, and the client is to see it after.
  void commit() {
    send({{"type", "input_audio_buffer.committed"}});
    closeOpen();
  }

  // The open session's transcript still arrives through its forwarder.
  void closeOpen() {
    if (!open_) return;
    (void)open_->CloseInput();
    // From now on only the forwarder holds the session, and the next append starts a new one while
    // the old transcript may still be arriving. Transcripts of successive commits can therefore
    // overlap, and the client tells them apart by item_id.
    open_.reset();
  }

  void forward(std::shared_ptr<audio::RealtimeSession> s, std::string item_id) {
    // The task takes its own share of the session, which must outlive open_, and uses the
    // connection through this. That is sound because Run joins the tasks before it returns.
    auto spawned = forwarders_.Spawn([this, s = std::move(s), item_id = std::move(item_id)] {
      // The loop ends when the event channel yields nothing more. An error event is passed to the
      // client without ending it, so later events are still delivered.
      while (auto e = s->Events().Recv()) {
        if (e->Err) {
          sendError(e->Err->message(), "transcription_failed");
        } else if (e->Final) {
          send({{"type", "conversation.item.input_audio_transcription.completed"},
                {"item_id", item_id},
                {"content_index", 0},
                {"transcript", e->Text}});
        } else {
          send({{"type", "conversation.item.input_audio_transcription.delta"},
                {"item_id", item_id},
                {"content_index", 0},
                {"delta", e->Text}});
        }
      }
    });
    if (!spawned) sendError(spawned.error().message(), "transcription_failed");
  }

  // Not owned: the socket must outlive this object, which RealtimeTranscription arranges by
  // declaring it first.
  net::WebSocket& ws_;
  audio::LiveTranscription capability_;
  int port_;
  std::string model_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  const std::string session_id_ = "sess_" + Hex32UUID();
  realtimeSessionConfig cfg_;
  std::string format_ = "pcm16";
  int rate_ = kDefaultRealtimeRate;
  std::string language_;
  audio::VAD vad_ = audio::NewVAD();
  bool vad_on_ = false;
  // Set from the first good append until a commit or clear; being null is what "buffer empty"
  // means.
  std::shared_ptr<audio::RealtimeSession> open_;
  std::mutex send_mu_;  // one message on the socket at a time
  base::TaskGroup forwarders_;  // last: joined before the state above goes
};

}  // namespace

// Everything that can be refused is checked before the upgrade, from the query through the model's
// declared abilities to those of its runtime. Once the socket is upgraded, Run holds the handler
// until the client leaves.
void AudioRoutes::RealtimeTranscription(net::ResponseWriter& w, net::Request& r) {
  if (r.Query("intent") != "transcription") {
    return writeRealtimeHTTPError(w, "only intent=transcription is supported", "unsupported_intent");
  }
  const std::string model = normalizeAudioModelName(base::TrimSpace(r.Query("model")));
  if (model.empty()) return writeRealtimeHTTPError(w, "model query parameter is required", "invalid_request");
  // Starting from an error lets a missing manager take the same path as an unknown model, and the
  // first test below guards every later use of info.
  base::Result<runtime::ModelInfo> info = base::Err("no inference manager");
  if (ctx_.inference_manager) info = ctx_.inference_manager->GetModelInfo(model);
  if (!info || info->Type != "asr" || !modelSupportsRealtimeTranscription(*info)) {
    return writeRealtimeHTTPError(w, "model does not support realtime transcription", "unsupported_model");
  }
  auto target = audioServicerForModel(r.ctx, model);
  if (!target) return writeRealtimeHTTPError(w, target.error().message(), "model_not_found");
  audio::LiveTranscription capability = audio::LiveTranscriptionOf(target->Servicer);
  // The model's manifest has claimed realtime support by now; this asks whether the runtime
  // serving it can actually deliver it.
  if (!audio::SupportsRealtime(capability)) {
    return writeRealtimeHTTPError(w, "model does not support realtime transcription", "unsupported_model");
  }
  // The manager needs no second null check, since info could only have succeeded through it.
  auto cfg = ctx_.inference_manager->GetConfig();
  auto ws = upgradeMediaWebSocket(w, r, cfg && cfg->API.LanAccessible);
  if (!ws) return;
  // Run returns only after the forwarders are joined, so nothing is still writing when the socket
  // is aborted.
  RealtimeConnection conn(**ws, r.ctx, std::move(capability), target->Port, model);
  conn.Run();
  (*ws)->Abort();
}

}  // namespace brindell::api::openai

#include "runtime/speech/edge_tts_client.h"

#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "net/http/http.h"
#include "net/http/websocket.h"

namespace brindell::runtime::edge_tts {

namespace {

// A refusal of a setting the caller gave, which callers answer as its fault.
tl::unexpected<base::Error> RefusedSetting(std::string message) {
  return tl::unexpected(base::Error(std::move(message), std::string(kSettingRefusedCode)));
}

}  // namespace

namespace edge_protocol {

namespace {

// The service's voice names are far shorter; anything longer is refused
// before it is read at all.
constexpr std::size_t kMaxEdgeVoiceNameBytes = 128;
constexpr std::string_view kEdgeLongVoicePrefix = "Microsoft Server Speech Text to Speech Voice (";

bool EdgeVoiceAllIn(std::string_view s, char lo, char hi) {
  for (char c : s) {
    if (c < lo || c > hi) return false;
  }
  return true;
}

bool EdgeVoiceOneLine(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

base::Result<std::string> LongVoiceName(const std::string& voice) {
  if (voice.size() > kMaxEdgeVoiceNameBytes) {
    return RefusedSetting(fmt::format("invalid voice: longer than {} bytes", kMaxEdgeVoiceNameBytes));
  }
  const std::string_view v = voice;
  // Short form: lower-case language, "-", upper-case region, "-", a name ending in "Neural".
  if (std::size_t d1 = v.find('-');
      d1 != std::string_view::npos && d1 >= 2 && EdgeVoiceAllIn(v.substr(0, d1), 'a', 'z')) {
    if (std::size_t d2 = v.find('-', d1 + 1);
        d2 != std::string_view::npos && d2 - d1 - 1 >= 2 && EdgeVoiceAllIn(v.substr(d1 + 1, d2 - d1 - 1), 'A', 'Z')) {
      std::string_view tail = v.substr(d2 + 1);
      if (tail.size() > std::string_view("Neural").size() && base::HasSuffix(tail, "Neural") &&
          EdgeVoiceOneLine(tail)) {
        std::string lang(v.substr(0, d1));
        std::string region(v.substr(d1 + 1, d2 - d1 - 1));
        std::string name(tail);
        // "zh-CN-liaoning-XiaobeiNeural": the part before the last dash belongs to the region.
        if (auto dash = name.find('-'); dash != std::string::npos) {
          region += "-" + name.substr(0, dash);
          name = name.substr(dash + 1);
        }
        return "Microsoft Server Speech Text to Speech Voice (" + lang + "-" + region + ", " + name + ")";
      }
    }
  }
  // Long form: the prefix, then "<locale>, <name>)" with something on both sides of a comma.
  if (base::HasPrefix(v, kEdgeLongVoicePrefix) && base::HasSuffix(v, ")")) {
    std::string_view inner = v.substr(kEdgeLongVoicePrefix.size(), v.size() - kEdgeLongVoicePrefix.size() - 1);
    if (inner.size() >= 3 && EdgeVoiceOneLine(inner) &&
        inner.substr(1, inner.size() - 2).find(',') != std::string_view::npos) {
      return voice;
    }
  }
  return RefusedSetting(fmt::format("invalid voice '{}'", voice));
}

std::vector<std::string> SplitText(const std::string& text, std::size_t max_bytes) {
  std::string clean;
  clean.reserve(text.size());
  for (unsigned char c : text) {
    // The service refuses most control characters; line breaks and tabs stay.
    if ((c < 9) || c == 11 || c == 12 || (c > 13 && c < 32)) {
      clean += ' ';
    } else if (c == '&') {
      clean += "&amp;";
    } else if (c == '<') {
      clean += "&lt;";
    } else if (c == '>') {
      clean += "&gt;";
    } else {
      clean += static_cast<char>(c);
    }
  }
  std::vector<std::string> out;
  std::string_view rest = clean;
  while (rest.size() > max_bytes) {
    std::size_t cut = max_bytes;
    if (auto nl = rest.substr(0, max_bytes).rfind('\n'); nl != std::string_view::npos && nl > 0) {
      cut = nl + 1;
    } else if (auto sp = rest.substr(0, max_bytes).rfind(' '); sp != std::string_view::npos && sp > 0) {
      cut = sp + 1;
    } else {
      while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
      // Never inside an entity.
      if (auto amp = rest.substr(0, cut).rfind('&'); amp != std::string_view::npos &&
                                                     rest.substr(amp, cut - amp).find(';') == std::string_view::npos) {
        cut = amp;
      }
      if (cut == 0) cut = max_bytes;
    }
    std::string piece(base::TrimSpace(rest.substr(0, cut)));
    if (!piece.empty()) out.push_back(std::move(piece));
    rest.remove_prefix(cut);
  }
  std::string last(base::TrimSpace(rest));
  if (!last.empty()) out.push_back(std::move(last));
  return out;
}

std::string SecMsGec(std::int64_t unix_seconds, const std::string& token) {
  constexpr std::int64_t kWindowsEpoch = 11644473600;
  std::int64_t secs = unix_seconds + kWindowsEpoch;
  secs -= secs % 300;
  const std::string ticks = std::to_string(secs) + "0000000";  // 100 ns ticks
  return base::ToUpperASCII(base::Sha256Hex(ticks + token));
}

std::string Message::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

namespace {
std::vector<std::pair<std::string, std::string>> ParseHeaders(std::string_view block) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!block.empty()) {
    std::size_t end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(std::string(base::TrimSpace(line.substr(0, colon))),
                     std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return out;
}
}  // namespace

Message ParseTextMessage(std::string_view data) {
  Message m;
  std::size_t split = data.find("\r\n\r\n");
  m.headers = ParseHeaders(data.substr(0, split));
  if (split != std::string_view::npos) m.body = std::string(data.substr(split + 4));
  return m;
}

base::Result<Message> ParseBinaryMessage(std::string_view data) {
  if (data.size() < 2) return base::Err("binary message is missing the header length");
  const std::size_t len = (static_cast<unsigned char>(data[0]) << 8) | static_cast<unsigned char>(data[1]);
  if (len > data.size() - 2) return base::Err("binary message header length exceeds the message");
  Message m;
  m.headers = ParseHeaders(data.substr(2, len));
  m.body = std::string(data.substr(2 + len));
  return m;
}

}  // namespace edge_protocol

base::Status EdgeTTSCommunicate::Stream(const base::Context&, const EdgeTTSChunkSink&) {
  return base::Err("this edge tts client cannot stream");
}

namespace {

using edge_protocol::Message;

// "Thu Jan 01 1970 00:00:00 GMT+0000 (Coordinated Universal Time)", the
// browser's form of the time the service expects.
std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[96];
  std::strftime(buf, sizeof buf, "%a %b %d %Y %H:%M:%S GMT+0000 (Coordinated Universal Time)", &tm);
  return buf;
}

std::string NewID() { return base::HexEncode(base::RandomBytes(16)); }

bool ValidProsody(const std::string& v, std::string_view unit) {
  if (v.size() < 2 + unit.size() || (v[0] != '+' && v[0] != '-')) return false;
  if (v.compare(v.size() - unit.size(), unit.size(), unit) != 0) return false;
  for (std::size_t i = 1; i < v.size() - unit.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return false;
  }
  return true;
}

// Cuts a connection off from outside when nothing arrives within the receive
// limit or the caller's context ends; the reader calls Touch on every message.
class ReceiveWatch {
 public:
  ReceiveWatch(const base::Context& ctx, std::shared_ptr<net::WebSocket> ws, std::chrono::milliseconds limit)
      : ctx_(ctx), state_(std::make_shared<State>()) {
    cb_ = ctx_.OnDone([state = state_] {
      std::lock_guard lock(state->mu);
      state->cv.notify_all();
    });
    watchdog_ = std::jthread([state = state_, ws = std::move(ws), limit, ctx] {
      std::unique_lock lock(state->mu);
      while (!state->done) {
        if (ctx.Done()) break;
        auto deadline = state->last + limit;
        if (std::chrono::steady_clock::now() >= deadline) {
          state->timed_out = true;
          break;
        }
        state->cv.wait_until(lock, deadline);
      }
      if (!state->done) ws->Abort();
    });
  }
  ReceiveWatch(const ReceiveWatch&) = delete;
  ReceiveWatch& operator=(const ReceiveWatch&) = delete;
  ~ReceiveWatch() { Stop(); }

  // Restarts the receive limit.
  void Touch() {
    std::lock_guard lock(state_->mu);
    state_->last = std::chrono::steady_clock::now();
  }

  // True iff the limit passed and the watch aborted the connection.
  bool TimedOut() {
    std::lock_guard lock(state_->mu);
    return state_->timed_out;
  }

  // Ends the watch and waits for it; the connection is no longer aborted after this.
  void Stop() {
    if (!watchdog_.joinable()) return;
    {
      std::lock_guard lock(state_->mu);
      state_->done = true;
    }
    state_->cv.notify_all();
    watchdog_.join();
    ctx_.RemoveCallback(cb_);
  }

 private:
  struct State {
    std::mutex mu;  // guards last, done and timed_out
    std::condition_variable cv;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    bool done = false;
    bool timed_out = false;
  };
  const base::Context& ctx_;
  std::shared_ptr<State> state_;
  std::uint64_t cb_ = 0;
  std::jthread watchdog_;
};

class WebSocketCommunicate : public EdgeTTSCommunicate {
 public:
  WebSocketCommunicate(EdgeTTSServiceOptions service, EdgeTTSClientSettings s, std::string long_voice,
                       std::vector<std::string> pieces)
      : service_(std::move(service)), s_(std::move(s)), voice_(std::move(long_voice)), pieces_(std::move(pieces)) {}

  base::Status Save(const base::Context& ctx, const std::string& audio_path,
                    const std::string& metadata_path) override {
    std::string audio;
    std::string metadata;
    auto collect = [&](const EdgeTTSChunk& c) -> base::Status {
      if (c.type == "audio") {
        audio += c.data;
      } else {
        metadata += c.data + "\n";
      }
      return base::Ok();
    };
    for (const auto& piece : pieces_) {
      if (auto st = synthesize(ctx, piece, collect, /*raw_metadata=*/true); !st) return st;
    }
    if (audio.empty()) return base::Err("no audio was received from the service");
    std::ofstream out(audio_path, std::ios::binary | std::ios::trunc);
    out.write(audio.data(), static_cast<std::streamsize>(audio.size()));
    out.close();
    if (!out) return base::Err("write {}: failed", audio_path);
    if (!metadata_path.empty()) {
      std::ofstream meta(metadata_path, std::ios::binary | std::ios::trunc);
      meta << metadata;
      if (!meta) return base::Err("write {}: failed", metadata_path);
    }
    return base::Ok();
  }

  base::Status Stream(const base::Context& ctx, const EdgeTTSChunkSink& on_chunk) override {
    for (const auto& piece : pieces_) {
      if (auto st = synthesize(ctx, piece, on_chunk, /*raw_metadata=*/false); !st) return st;
    }
    return base::Ok();
  }

 private:
  std::string Url() const {
    return service_.endpoint + "?TrustedClientToken=" + service_.trusted_client_token +
           "&Sec-MS-GEC=" + edge_protocol::SecMsGec(std::time(nullptr), service_.trusted_client_token) +
           "&Sec-MS-GEC-Version=1-" + service_.chromium_version + "&ConnectionId=" + NewID();
  }

  net::DialOptions DialOptions() const {
    const std::string major = service_.chromium_version.substr(0, service_.chromium_version.find('.'));
    net::DialOptions o;
    o.handshake_timeout = s_.connect_timeout;
    o.header.Set("Pragma", "no-cache");
    o.header.Set("Cache-Control", "no-cache");
    o.header.Set("Origin", "chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold");
    o.header.Set("Accept-Language", "en-US,en;q=0.9");
    o.header.Set("User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                               "Chrome/" + major + ".0.0.0 Safari/537.36 Edg/" + major + ".0.0.0");
    return o;
  }

  std::string Ssml(const std::string& piece) const {
    return "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'><voice name='" + voice_ +
           "'><prosody pitch='" + s_.pitch + "' rate='" + s_.rate + "' volume='" + s_.volume + "'>" + piece +
           "</prosody></voice></speak>";
  }

  // The boundary events of one metadata message, each as its own chunk.
  static base::Status EmitMetadata(const std::string& body, const EdgeTTSChunkSink& sink) {
    auto j = base::ParseJSON(body);
    if (!j || !j->is_object() || !j->contains("Metadata") || !(*j)["Metadata"].is_array()) {
      return sink(EdgeTTSChunk{"metadata", body});
    }
    for (const auto& item : (*j)["Metadata"]) {
      std::string type = "metadata";
      if (item.is_object() && item.contains("Type") && item["Type"].is_string()) type = item["Type"].get<std::string>();
      if (auto st = sink(EdgeTTSChunk{type, item.dump()}); !st) return st;
    }
    return base::Ok();
  }

  // One piece over one connection: the configuration, the SSML, then frames
  // until the service ends the turn. Metadata messages reach sink whole when
  // raw_metadata is set (the file form), else as one chunk per event.
  base::Status synthesize(const base::Context& ctx, const std::string& piece, const EdgeTTSChunkSink& sink,
                          bool raw_metadata) {
    auto [dial_ctx, cancel_dial] = base::WithTimeout(ctx, s_.connect_timeout);
    auto dialed = net::DialWebSocket(dial_ctx, Url(), DialOptions());
    if (!dialed) return base::WrapErr(dialed.error(), "connect to the speech service: {}");
    std::shared_ptr<net::WebSocket> ws = std::move(*dialed);

    ReceiveWatch watch(ctx, ws, s_.receive_timeout);
    const std::string config = ConfigMessage();
    const std::string request = SsmlMessage(piece);
    base::Status st = ws->WriteText(config);
    if (st) st = ws->WriteText(request);
    bool got_audio = false;
    if (st) st = receiveTurn(*ws, watch, sink, raw_metadata, got_audio);
    // Still watched: a service that never answers the close frame is cut off.
    if (st) (void)ws->Close();
    const bool timed_out = watch.TimedOut();
    watch.Stop();
    if (!st) {
      ws->Abort();
      if (ctx.Done()) return ctx.Err();
      if (timed_out) return base::Err("no answer from the speech service within {} ms", s_.receive_timeout.count());
      return st;
    }
    if (!got_audio) return base::Err("no audio was received from the service");
    return base::Ok();
  }

  std::string ConfigMessage() const {
    return "X-Timestamp:" + Timestamp() +
           "\r\nContent-Type:application/json; charset=utf-8\r\nPath:speech.config\r\n\r\n"
           "{\"context\":{\"synthesis\":{\"audio\":{\"metadataoptions\":{\"sentenceBoundaryEnabled\":\"false\","
           "\"wordBoundaryEnabled\":\"true\"},\"outputFormat\":\"audio-24khz-48kbitrate-mono-mp3\"}}}}\r\n";
  }

  std::string SsmlMessage(const std::string& piece) const {
    return "X-RequestId:" + NewID() + "\r\nContent-Type:application/ssml+xml\r\nX-Timestamp:" + Timestamp() +
           "Z\r\nPath:ssml\r\n\r\n" + Ssml(piece);
  }

  // Reads frames until "turn.end", handing audio and metadata to sink; got_audio
  // tells whether any audio frame had a body.
  static base::Status receiveTurn(net::WebSocket& ws, ReceiveWatch& watch, const EdgeTTSChunkSink& sink,
                                  bool raw_metadata, bool& got_audio) {
    for (;;) {
      auto msg = ws.Read();
      if (!msg) return tl::unexpected(msg.error());
      watch.Touch();
      if (msg->type == net::MessageType::kText) {
        Message m = edge_protocol::ParseTextMessage(msg->data);
        const std::string path = m.Header("Path");
        if (path == "turn.end") return base::Ok();
        if (auto st = onText(path, m, sink, raw_metadata); !st) return st;
        continue;
      }
      if (auto st = onAudio(msg->data, sink, got_audio); !st) return st;
    }
  }

  // A text frame other than "turn.end": metadata goes to sink, an unknown path is an error.
  static base::Status onText(const std::string& path, const Message& m, const EdgeTTSChunkSink& sink,
                             bool raw_metadata) {
    if (path == "audio.metadata") {
      const std::string body(base::TrimSpace(m.body));
      return raw_metadata ? sink(EdgeTTSChunk{"metadata", body}) : EmitMetadata(body, sink);
    }
    if (path != "turn.start" && path != "response") return base::Err("unknown path received: {}", path);
    return base::Ok();
  }

  // A binary frame: it must be MP3 audio, which goes to sink.
  static base::Status onAudio(const std::string& data, const EdgeTTSChunkSink& sink, bool& got_audio) {
    auto m = edge_protocol::ParseBinaryMessage(data);
    if (!m) return tl::unexpected(m.error());
    if (m->Header("Path") != "audio") return base::Err("binary message path is not audio: {}", m->Header("Path"));
    const std::string type = m->Header("Content-Type");
    if (!type.empty() && type != "audio/mpeg") return base::Err("unexpected audio content type: {}", type);
    if (!m->body.empty()) got_audio = true;
    return sink(EdgeTTSChunk{"audio", std::move(m->body)});
  }

  EdgeTTSServiceOptions service_;
  EdgeTTSClientSettings s_;
  std::string voice_;
  std::vector<std::string> pieces_;
};

class WebSocketFactory : public EdgeTTSClientFactory {
 public:
  explicit WebSocketFactory(EdgeTTSServiceOptions o) : options_(std::move(o)) {}
  base::Result<std::unique_ptr<EdgeTTSCommunicate>> NewCommunicate(EdgeTTSClientSettings s) override {
    if (s.rate.empty()) s.rate = "+0%";
    if (s.volume.empty()) s.volume = "+0%";
    if (s.pitch.empty()) s.pitch = "+0Hz";
    if (!ValidProsody(s.rate, "%")) return RefusedSetting(fmt::format("invalid rate '{}'", s.rate));
    if (!ValidProsody(s.volume, "%")) return RefusedSetting(fmt::format("invalid volume '{}'", s.volume));
    if (!ValidProsody(s.pitch, "Hz")) return RefusedSetting(fmt::format("invalid pitch '{}'", s.pitch));
    if (!s.proxy.empty()) return base::Err("proxies are not supported");
    auto voice = edge_protocol::LongVoiceName(s.voice);
    if (!voice) return tl::unexpected(voice.error());
    auto pieces = edge_protocol::SplitText(s.text);
    if (pieces.empty()) return RefusedSetting("text is empty");
    return std::unique_ptr<EdgeTTSCommunicate>(
        std::make_unique<WebSocketCommunicate>(options_, std::move(s), std::move(*voice), std::move(pieces)));
  }

 private:
  EdgeTTSServiceOptions options_;
};

}  // namespace

std::shared_ptr<EdgeTTSClientFactory> NewWebSocketEdgeTTSClientFactory(EdgeTTSServiceOptions options) {
  return std::make_shared<WebSocketFactory>(std::move(options));
}

}  // namespace brindell::runtime::edge_tts

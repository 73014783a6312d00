#include "service/audio/realtime.h"

#include "base/text/json.h"
#include "base/text/text.h"
#include "net/http/websocket.h"

#include <nlohmann/json.hpp>

#include <condition_variable>

namespace brindell::service::audio {

namespace {

constexpr std::size_t kScanInitialBuffer = 64u << 10;
constexpr std::size_t kScanMaxLine = 2u << 20;

base::Error ErrClosedPipe() { return base::Error("io: read/write on closed pipe"); }

// An in-memory pipe without a buffer: a write returns once readers have
// taken all of it, so a slow runtime holds the writer back. Either end may
// be closed with an error that the other end then sees.
class Pipe {
 public:
  base::Status Write(std::string_view data) {
    std::lock_guard one_writer(write_mu_);
    std::unique_lock lock(mu_);
    if (read_closed_) return base::Err(read_err_.value_or(ErrClosedPipe()));
    if (write_closed_) return base::Err(ErrClosedPipe());
    if (data.empty()) return base::Ok();
    pending_ = data;
    changed_.notify_all();
    changed_.wait(lock, [&] { return pending_.empty() || read_closed_; });
    if (!pending_.empty()) {
      pending_ = {};
      return base::Err(read_err_.value_or(ErrClosedPipe()));
    }
    return base::Ok();
  }

  base::Result<std::size_t> Read(char* buf, std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !pending_.empty() || write_closed_ || read_closed_; });
    if (read_closed_) return base::Err(ErrClosedPipe());
    if (!pending_.empty()) {
      const std::size_t k = std::min(n, pending_.size());
      std::copy_n(pending_.data(), k, buf);
      pending_.remove_prefix(k);
      if (pending_.empty()) changed_.notify_all();
      return k;
    }
    if (write_err_) return base::Err(*write_err_);
    return std::size_t{0};
  }

  // Readers see err (none: the end of the stream) once pending bytes are read.
  void CloseWrite(std::optional<base::Error> err = std::nullopt) {
    std::lock_guard lock(mu_);
    if (write_closed_) return;
    write_closed_ = true;
    write_err_ = std::move(err);
    changed_.notify_all();
  }
  // Writers, waiting or later, fail with err (none: the closed-pipe error).
  void CloseRead(std::optional<base::Error> err = std::nullopt) {
    std::lock_guard lock(mu_);
    if (read_closed_) return;
    read_closed_ = true;
    read_err_ = std::move(err);
    changed_.notify_all();
  }

 private:
  std::mutex write_mu_;  // one writer at a time
  std::mutex mu_;        // guards the fields below
  std::condition_variable changed_;
  std::string_view pending_;
  bool write_closed_ = false;
  std::optional<base::Error> write_err_;
  bool read_closed_ = false;
  std::optional<base::Error> read_err_;
};

class PipeReader : public runtime::ByteReader {
 public:
  explicit PipeReader(Pipe& p) : p_(p) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return p_.Read(buf, n); }

 private:
  Pipe& p_;
};

class PipeWriter : public runtime::ByteWriter {
 public:
  explicit PipeWriter(Pipe& p) : p_(p) {}
  base::Status Write(std::string_view data) override { return p_.Write(data); }

 private:
  Pipe& p_;
};

std::optional<std::string> firstString(const base::Json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) {
      const std::string& s = it->get_ref<const std::string&>();
      if (!base::TrimSpace(s).empty()) return s;
    }
  }
  return std::nullopt;
}

bool IsTrue(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

struct RealtimeSession::StreamState {
  Pipe audio;   // the session writes, the runtime reads
  Pipe events;  // the runtime writes, the reader reads
  PipeReader audio_in{audio};
  PipeWriter events_out{events};
  PipeReader events_in{events};
};

struct RealtimeSession::SocketState {
  std::shared_ptr<net::WebSocket> conn;
  std::mutex write_mu;  // one write or close at a time; guards closed
  bool closed = false;
};

std::optional<TranscriptEvent> decodeTranscriptEvent(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const base::Json& obj = *parsed;
  auto found = firstString(obj, {"text", "delta", "transcript", "sentence", "result"});
  if (!found) return std::nullopt;
  TranscriptEvent e;
  e.Text = std::move(*found);
  if (auto it = obj.find("type"); it != obj.end() && it->is_string()) {
    const std::string& type = it->get_ref<const std::string&>();
    e.Final = type.find("completed") != std::string::npos || type.find("done") != std::string::npos;
  }
  e.Final = e.Final || IsTrue(obj, "is_final") || IsTrue(obj, "final");
  return e;
}

void scanTranscriptStream(const base::Context& ctx, runtime::ByteReader& in, base::Channel<TranscriptEvent>& out) {
  std::string buf;
  buf.reserve(kScanInitialBuffer);
  std::size_t scanned = 0;  // bytes of buf known to hold no line feed
  bool eof = false;
  std::optional<base::Error> failure;
  std::string chunk(kScanInitialBuffer, '\0');
  while (true) {
    std::size_t nl = buf.find('\n', scanned);
    if (nl == std::string::npos && !eof) {
      if (buf.size() > kScanMaxLine) {
        failure = base::Error("transcript event line too long");
        break;
      }
      scanned = buf.size();
      auto n = in.Read(chunk.data(), chunk.size());
      if (!n) {
        failure = n.error();
        break;
      }
      if (*n == 0) {
        eof = true;
      } else {
        buf.append(chunk.data(), *n);
      }
      continue;
    }
    if (nl == std::string::npos && buf.empty()) break;
    std::string line = nl == std::string::npos ? std::move(buf) : buf.substr(0, nl);
    buf.erase(0, nl == std::string::npos ? buf.size() : nl + 1);
    scanned = 0;
    if (line.size() > kScanMaxLine) {
      failure = base::Error("transcript event line too long");
      break;
    }
    if (ctx.Done()) break;
    std::string_view text = base::TrimSpace(line);
    if (base::HasPrefix(text, "data:")) text = base::TrimSpace(text.substr(5));
    if (text.empty() || text == "[DONE]") continue;
    if (auto e = decodeTranscriptEvent(text)) {
      if (!out.Send(ctx, std::move(*e))) break;
    }
  }
  if (failure && !ctx.Done()) out.Send(ctx, TranscriptEvent{.Err = *failure});
  out.Close();
}

RealtimeSession::~RealtimeSession() {
  // Whatever still waits on the pipes is released; the tasks then end.
  if (stream_) {
    stream_->events.CloseRead();
    stream_->audio.CloseWrite();
  }
  tasks_.Join();
}

base::Status RealtimeSession::WritePCM(std::string_view pcm) { return write_(pcm); }

base::Status RealtimeSession::CloseInput() {
  base::Status st = base::Ok();
  std::call_once(once_, [&] { st = close_(); });
  return st;
}

base::Result<std::shared_ptr<RealtimeSession>> StartRealtimeSession(const base::Context& ctx,
                                                                    const LiveTranscription& capability, int port,
                                                                    const runtime::ASRParams& params) {
  std::shared_ptr<RealtimeSession> s(new RealtimeSession());
  if (capability.stream) {
    auto state = std::make_shared<RealtimeSession::StreamState>();
    s->stream_ = state;
    s->write_ = [state](std::string_view pcm) { return state->audio.Write(pcm); };
    s->close_ = [state] {
      state->audio.CloseWrite();
      return base::Ok();
    };
    base::Channel<TranscriptEvent>* events = &s->events_;
    auto reader = s->tasks_.Spawn([ctx, state, events] {
      scanTranscriptStream(ctx, state->events_in, *events);
      // A runtime still writing after the reader gave up must not block.
      state->events.CloseRead();
    });
    if (!reader) return tl::unexpected(reader.error());
    auto servicer = capability.stream;
    auto runner = s->tasks_.Spawn([ctx, state, servicer, port, params] {
      // The runtime may sit in a read of the audio when the context ends.
      const std::uint64_t id = ctx.OnDone([state] { state->audio.CloseRead(base::ErrCanceled()); });
      auto done = servicer->StreamTranscribe(ctx, port, params, state->audio_in, state->events_out);
      ctx.RemoveCallback(id);
      if (done) {
        state->events.CloseWrite();
      } else {
        state->events.CloseWrite(done.error());
      }
      state->audio.CloseRead();
    });
    if (!runner) {
      state->events.CloseWrite(runner.error());
      return tl::unexpected(runner.error());
    }
    return s;
  }
  if (!capability.websocket) return base::Err("runtime does not provide live transcription");

  auto endpoint = capability.websocket->TranscriptionStreamURL(ctx, port, params);
  if (!endpoint) return tl::unexpected(endpoint.error());
  net::DialOptions dial;
  for (const auto& [k, v] : endpoint->Headers) dial.header.Add(k, v);
  auto dialled = net::DialWebSocket(ctx, endpoint->URL, dial);
  if (!dialled) return tl::unexpected(dialled.error());
  auto state = std::make_shared<RealtimeSession::SocketState>();
  state->conn = std::shared_ptr<net::WebSocket>(std::move(*dialled));
  s->socket_ = state;
  s->write_ = [state](std::string_view pcm) -> base::Status {
    std::lock_guard lock(state->write_mu);
    if (state->closed) return base::Err("websocket: the audio input is closed");
    return state->conn->Write(net::MessageType::kBinary, pcm);
  };
  // The runtime answers the close only after the rest of the transcript,
  // which the reader task must still get: so the close only sends its frame,
  // and the answer ends the reader's Read.
  s->close_ = [state]() -> base::Status {
    std::lock_guard lock(state->write_mu);
    if (state->closed) return base::Ok();
    state->closed = true;
    return state->conn->SendClose(1000, "commit");
  };
  // The connection is dropped when the session's owner goes away, so that
  // the runtime's server ends the session instead of waiting for audio.
  std::shared_ptr<net::WebSocket> conn = state->conn;
  const std::uint64_t watch = ctx.OnDone([conn] { conn->Abort(); });
  base::Channel<TranscriptEvent>* events = &s->events_;
  auto reader = s->tasks_.Spawn([ctx, state, conn, events, watch] {
    while (true) {
      auto m = conn->Read();
      if (!m) {
        const int code = conn->close_code();
        bool normal = base::Is(m.error(), net::kWebSocketClosedCode) && (code == 1000 || code == 1001);
        bool closing;
        {
          std::lock_guard lock(state->write_mu);
          closing = state->closed;
        }
        // After our close, the runtime's answer ends the read, whatever
        // code it carries.
        if (!normal && closing) normal = base::Is(m.error(), net::kWebSocketClosedCode);
        if (!ctx.Done() && !normal) events->Send(ctx, TranscriptEvent{.Err = m.error()});
        break;
      }
      if (auto e = decodeTranscriptEvent(m->data)) {
        if (!events->Send(ctx, std::move(*e))) break;
      }
    }
    ctx.RemoveCallback(watch);
    conn->Abort();
    events->Close();
  });
  if (!reader) {
    ctx.RemoveCallback(watch);
    conn->Abort();
    return tl::unexpected(reader.error());
  }
  return s;
}

}  // namespace brindell::service::audio

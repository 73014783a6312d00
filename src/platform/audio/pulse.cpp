#include "platform/audio/audio.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/simple.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <mutex>

namespace brindell::platform::audio {
namespace {

constexpr const char* kClientName = "Brindell";

base::Error PulseError(int code) { return base::Error(pa_strerror(code)); }

base::Result<pa_sample_spec> SampleSpec(const SampleFormat& f) {
  pa_sample_spec ss{};
  switch (f.Bits) {
    case 16: ss.format = PA_SAMPLE_S16LE; break;
    case 24: ss.format = PA_SAMPLE_S24LE; break;
    case 32: ss.format = PA_SAMPLE_S32LE; break;
    default: return base::Err("unsupported sample width {}", f.Bits);
  }
  ss.rate = static_cast<std::uint32_t>(std::max(f.Rate, 0));
  ss.channels = static_cast<std::uint8_t>(std::clamp(f.Channels, 0, 255));
  if (!pa_sample_spec_valid(&ss)) return base::Err("invalid sample format {}Hz/{}ch/{}bit", f.Rate, f.Channels, f.Bits);
  return ss;
}

// Bytes of whole sample frames that last ms milliseconds (at least one frame).
std::uint32_t BytesFor(const SampleFormat& f, int ms) {
  std::int64_t frames = std::max<std::int64_t>(1, static_cast<std::int64_t>(f.Rate) * ms / 1000);
  return static_cast<std::uint32_t>(frames * f.BlockAlign());
}

struct SimpleCloser {
  void operator()(pa_simple* s) const { pa_simple_free(s); }
};
using SimplePtr = std::unique_ptr<pa_simple, SimpleCloser>;

class pulseRecordStream : public RecordStream {
 public:
  pulseRecordStream(SimplePtr s, std::uint32_t fragment) : s_(std::move(s)), fragment_(fragment) {}
  base::Result<Packet> Read() override {
    Packet p;
    p.Data.resize(fragment_);
    int err = 0;
    if (pa_simple_read(s_.get(), p.Data.data(), p.Data.size(), &err) < 0) return tl::unexpected(PulseError(err));
    return p;
  }

 private:
  SimplePtr s_;
  std::uint32_t fragment_;
};

// One connection on a threaded main loop, for the introspection calls. Waits
// end when the caller's context does: its callback wakes the waiter through
// a waker that outlives the loop's teardown.
class introspection {
 public:
  introspection() : loop_(pa_threaded_mainloop_new()), waker_(std::make_shared<waker>()) { waker_->loop = loop_; }
  ~introspection() {
    {
      std::lock_guard lock(waker_->mu);
      waker_->loop = nullptr;
    }
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }
  introspection(const introspection&) = delete;
  introspection& operator=(const introspection&) = delete;

  base::Status Connect(const base::Context& ctx) {
    if (loop_ == nullptr) return base::Err("cannot create the sound server main loop");
    if (pa_threaded_mainloop_start(loop_) < 0) return base::Err("cannot start the sound server main loop");
    started_ = true;
    callback_ = ctx.OnDone([w = waker_] { w->Wake(); });
    pa_threaded_mainloop_lock(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
    if (context_ == nullptr) {
      pa_threaded_mainloop_unlock(loop_);
      return base::Err("cannot create a sound server connection");
    }
    pa_context_set_state_callback(context_, &introspection::OnState, loop_);
    int rc = pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr);
    base::Status st = base::Ok();
    if (rc < 0) {
      st = tl::unexpected(PulseError(pa_context_errno(context_)));
    } else {
      for (;;) {
        pa_context_state_t s = pa_context_get_state(context_);
        if (s == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(s)) {
          st = tl::unexpected(PulseError(pa_context_errno(context_)));
          break;
        }
        if (ctx.Done()) {
          st = ctx.Err();
          break;
        }
        pa_threaded_mainloop_wait(loop_);
      }
    }
    pa_threaded_mainloop_unlock(loop_);
    return st;
  }

  // Runs one operation to its end; call with the loop locked.
  base::Status Await(const base::Context& ctx, pa_operation* op) {
    if (op == nullptr) return tl::unexpected(PulseError(pa_context_errno(context_)));
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !ctx.Done()) pa_threaded_mainloop_wait(loop_);
    bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (done) return base::Ok();
    if (ctx.Done()) return ctx.Err();
    return tl::unexpected(PulseError(pa_context_errno(context_)));
  }

  void Finish(const base::Context& ctx) {
    if (callback_ != 0) ctx.RemoveCallback(callback_);
  }

  pa_threaded_mainloop* loop() { return loop_; }
  pa_context* context() { return context_; }

 private:
  struct waker {
    std::mutex mu;  // guards loop against the teardown
    pa_threaded_mainloop* loop = nullptr;
    void Wake() {
      std::lock_guard lock(mu);
      if (loop == nullptr) return;
      pa_threaded_mainloop_lock(loop);
      pa_threaded_mainloop_signal(loop, 0);
      pa_threaded_mainloop_unlock(loop);
    }
  };

  static void OnState(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  pa_threaded_mainloop* loop_;
  std::shared_ptr<waker> waker_;
  pa_context* context_ = nullptr;
  bool started_ = false;
  std::uint64_t callback_ = 0;
};

struct listing {
  pa_threaded_mainloop* loop;
  ServerEndpoints* out;
};

void OnServerInfo(pa_context*, const pa_server_info* info, void* data) {
  auto* l = static_cast<listing*>(data);
  if (info != nullptr) {
    l->out->DefaultSource = info->default_source_name ? info->default_source_name : "";
    l->out->DefaultSink = info->default_sink_name ? info->default_sink_name : "";
  }
  pa_threaded_mainloop_signal(l->loop, 0);
}

void OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* l = static_cast<listing*>(data);
  if (eol == 0 && info != nullptr) {
    l->out->Sources.push_back(Endpoint{info->name ? info->name : "", info->description ? info->description : "",
                                       info->monitor_of_sink != PA_INVALID_INDEX, ""});
    return;
  }
  pa_threaded_mainloop_signal(l->loop, 0);
}

void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* l = static_cast<listing*>(data);
  if (eol == 0 && info != nullptr) {
    l->out->Sinks.push_back(Endpoint{info->name ? info->name : "", info->description ? info->description : "", false,
                                     info->monitor_source_name ? info->monitor_source_name : ""});
    return;
  }
  pa_threaded_mainloop_signal(l->loop, 0);
}

class pulseBackend : public Backend {
 public:
  base::Result<ServerEndpoints> ListEndpoints(const base::Context& ctx) override {
    if (ctx.Done()) return tl::unexpected(ctx.Err().error());
    introspection conn;
    auto st = conn.Connect(ctx);
    ServerEndpoints out;
    if (st) {
      listing l{conn.loop(), &out};
      pa_threaded_mainloop_lock(conn.loop());
      st = conn.Await(ctx, pa_context_get_server_info(conn.context(), &OnServerInfo, &l));
      if (st) st = conn.Await(ctx, pa_context_get_source_info_list(conn.context(), &OnSourceInfo, &l));
      if (st) st = conn.Await(ctx, pa_context_get_sink_info_list(conn.context(), &OnSinkInfo, &l));
      pa_threaded_mainloop_unlock(conn.loop());
    }
    conn.Finish(ctx);
    if (!st) return tl::unexpected(st.error());
    return out;
  }

  base::Result<std::unique_ptr<RecordStream>> OpenRecord(const std::string& source, const SampleFormat& format,
                                                         int fragment_ms) override {
    auto ss = SampleSpec(format);
    if (!ss) return tl::unexpected(ss.error());
    if (source.find('\0') != std::string::npos) return base::Err("invalid device name");
    pa_buffer_attr attr;
    // The server keeps its own (long) buffer, so a reader held up for a
    // moment loses nothing; only the packet size is ours.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = BytesFor(format, fragment_ms);
    int err = 0;
    SimplePtr s(pa_simple_new(nullptr, kClientName, PA_STREAM_RECORD, source.empty() ? nullptr : source.c_str(),
                              "meeting capture", &*ss, nullptr, &attr, &err));
    if (!s) return tl::unexpected(PulseError(err));
    return std::unique_ptr<RecordStream>(std::make_unique<pulseRecordStream>(std::move(s), attr.fragsize));
  }

  base::Status Play(const base::Context& ctx, const std::string& sink, const SampleFormat& format,
                    std::string_view data) override {
    if (ctx.Done()) return ctx.Err();
    auto ss = SampleSpec(format);
    if (!ss) return tl::unexpected(ss.error());
    if (sink.find('\0') != std::string::npos) return base::Err("invalid device name");
    pa_buffer_attr attr;
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    attr.tlength = BytesFor(format, 100);  // a short buffer, so each write waits its turn and ctx is seen
    int err = 0;
    SimplePtr s(pa_simple_new(nullptr, kClientName, PA_STREAM_PLAYBACK, sink.empty() ? nullptr : sink.c_str(),
                              "meeting playback", &*ss, nullptr, &attr, &err));
    if (!s) return tl::unexpected(PulseError(err));
    const std::size_t block = static_cast<std::size_t>(format.BlockAlign());
    const std::size_t whole = data.size() / block * block;  // a trailing partial block is not played
    const std::size_t chunk = BytesFor(format, 10);
    for (std::size_t at = 0; at < whole; at += chunk) {
      if (ctx.Done()) return ctx.Err();
      std::size_t n = std::min(chunk, whole - at);
      if (pa_simple_write(s.get(), data.data() + at, n, &err) < 0) return tl::unexpected(PulseError(err));
    }
    if (pa_simple_drain(s.get(), &err) < 0) return tl::unexpected(PulseError(err));
    return base::Ok();
  }
};

}  // namespace

std::shared_ptr<Backend> NewPulseBackend() { return std::make_shared<pulseBackend>(); }

}  // namespace brindell::platform::audio

/*
 * Scripts live transcription in two forms, a stream that is read to its end and a WebSocket served
 * by an in-process engine. In both, a call or connection adds a record under the class's mutex,
 * remembers its index and updates that record as data arrives, so a test can watch progress from
 * another thread. Blocking reads and writes happen with the mutex released. Settings are read at
 * the moment they are needed, so a change can affect work already under way.
 */
#include "testing/runtime/fake_realtime_runtime.h"

#include "base/text/json.h"

#include <nlohmann/json.hpp>

namespace brindell::testkit {

void FakeLiveASRRuntime::SetLiveFailure(std::optional<base::Error> err) {
  std::lock_guard lock(live_mu_);
  live_failure_ = std::move(err);
}

std::vector<FakeLiveASRRuntime::LiveCall> FakeLiveASRRuntime::LiveCalls() {
  std::lock_guard lock(live_mu_);
  return live_calls_;
}

base::Result<std::string> FakeLiveASRRuntime::StreamTranscribe(const base::Context& ctx, int port,
                                                               const runtime::ASRParams& params,
                                                               runtime::ByteReader& pcm, runtime::ByteWriter& out) {
  std::size_t index;
  {
    std::lock_guard lock(live_mu_);
    // The index stays valid when another call grows the vector; a reference to the element could
    // dangle after reallocation.
    index = live_calls_.size();
    live_calls_.push_back({port, params});
  }
  auto finish = [&](bool cancelled) {
    std::lock_guard lock(live_mu_);
    live_calls_[index].finished = true;
    live_calls_[index].cancelled = cancelled;
  };
  std::size_t total = 0;
  char buf[4096];
  while (true) {
    auto n = pcm.Read(buf, sizeof buf);
    // The context is checked before the read's own result, so a read that fails once the context
    // has ended is reported as a cancellation. Bytes from that last read are not counted.
    if (ctx.Done()) {
      finish(true);
      return tl::unexpected(ctx.Err().error());
    }
    if (!n) {
      finish(false);
      return tl::unexpected(n.error());
    }
    if (*n == 0) break;
    total += *n;
    // This lock lasts only to the end of the loop pass, so it is released before the next read can
    // block.
    std::lock_guard lock(live_mu_);
    live_calls_[index].bytes = total;
  }
  // The total appears in the final event: reads of 4096 and 904 bytes give "heard 5000 bytes".
  // Empty input gives "heard 0 bytes".
  const base::Json events[] = {
      {{"type", "transcript.text.delta"}, {"delta", "heard"}},
      {{"type", "transcript.text.done"}, {"text", "heard " + std::to_string(total) + " bytes"}}};
  for (const base::Json& e : events) {
    if (auto st = out.Write("data: " + base::EncodeJSON(e) + "\n\n"); !st) {
      finish(false);
      return tl::unexpected(st.error());
    }
  }
  // Read only now, so a failure set while the audio was still streaming applies to this call. The
  // events have already been written by then, and the record shows finished but not cancelled.
  std::optional<base::Error> failure;
  {
    std::lock_guard lock(live_mu_);
    failure = live_failure_;
  }
  finish(false);
  if (failure) return tl::unexpected(*failure);
  return std::string("text/event-stream");
}

FakeStreamingASRRuntime::FakeStreamingASRRuntime(runtime::Name type)
    : FakeAudioRuntime(std::move(type)), engine_(std::make_unique<FakeServer>()) {
  engine_->HandleWebSocket("/asr", [this](net::WebSocket& ws, net::Request& r) { Serve(ws, r); });
}

void FakeStreamingASRRuntime::SetPartials(bool partials) {
  std::lock_guard lock(engine_mu_);
  partials_ = partials;
}

void FakeStreamingASRRuntime::SetURLError(std::optional<base::Error> err) {
  std::lock_guard lock(engine_mu_);
  url_error_ = std::move(err);
}

std::vector<FakeStreamingASRRuntime::EngineSession> FakeStreamingASRRuntime::EngineSessions() {
  std::lock_guard lock(engine_mu_);
  return sessions_;
}

std::string FakeStreamingASRRuntime::EngineURL() const { return "ws://" + engine_->HostPort(); }

base::Result<runtime::TranscriptionStreamEndpoint> FakeStreamingASRRuntime::TranscriptionStreamURL(
    const base::Context&, int port, const runtime::ASRParams& params) {
  // EngineURL takes no lock, so calling it while holding this non-recursive mutex cannot deadlock.
  // With model "m1", language "en" and port 9000 the path is "/asr?model=m1&language=en" and the
  // header value "9000"; that port is only echoed, since the address uses the engine's own.
  std::lock_guard lock(engine_mu_);
  if (url_error_) return tl::unexpected(*url_error_);
  runtime::TranscriptionStreamEndpoint ep;
  ep.URL = EngineURL() + "/asr?model=" + net::QueryEscape(params.Model) + "&language=" +
           net::QueryEscape(params.Language);
  ep.Headers.emplace_back("X-Fake-Port", std::to_string(port));
  return ep;
}

base::Result<std::string> FakeStreamingASRRuntime::StreamSynthesize(const base::Context&, int,
                                                                     const runtime::TTSParams&, runtime::ByteWriter&) {
  return base::Err("speech synthesis is not scripted");
}

void FakeStreamingASRRuntime::Serve(net::WebSocket& ws, net::Request& r) {
  std::size_t index;
  {
    std::lock_guard lock(engine_mu_);
    index = sessions_.size();
    EngineSession s;
    s.target = r.target;
    s.header = r.header;
    sessions_.push_back(std::move(s));
  }
  // A stopping server ends its handlers through their context.
  const std::uint64_t watch = r.ctx.OnDone([&ws] { ws.Abort(); });
  while (true) {
    auto m = ws.Read();
    // Taken before the mutex is requested, so waiting for the lock does not shift the recorded
    // arrival time.
    const auto now = std::chrono::steady_clock::now();
    if (!m) break;
    if (m->type != net::MessageType::kBinary) continue;
    bool partials;
    std::size_t frames;
    {
      std::lock_guard lock(engine_mu_);
      EngineSession& s = sessions_[index];
      ++s.frames;
      s.bytes += m->data.size();
      s.frame_times.push_back(now);
      // Copied out so that the reply is written without the lock. The count already includes this
      // frame, hence numbering from 1.
      frames = s.frames;
      partials = partials_;
    }
    if (partials) {
      base::Json delta = {{"type", "transcript.text.delta"},
                          {"delta", "frame " + std::to_string(frames) + ": " + std::to_string(m->data.size()) +
                                        " bytes"}};
      if (!ws.WriteText(base::EncodeJSON(delta))) break;
    }
  }
  // The callback holds a reference to ws, so it must be removed before this function returns.
  r.ctx.RemoveCallback(watch);
  std::lock_guard lock(engine_mu_);
  EngineSession& s = sessions_[index];
  s.close_code = ws.close_code();
  s.close_reason = ws.close_reason();
  s.ended = true;
}

}  // namespace brindell::testkit

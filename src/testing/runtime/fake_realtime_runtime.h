// Fake speech runtimes with live transcription, for the tests of the
// realtime sessions and the streaming endpoints (and the realtime
// benchmark). FakeLiveASRRuntime offers it as a stream: PCM read to its end,
// then server-sent transcript events. FakeStreamingASRRuntime offers it as
// a WebSocket address of a fake engine server on loopback that takes binary
// PCM frames and ends on the "commit" close. Both record what they were
// asked; every member is safe to call from several threads.
//
//   auto rt = std::make_shared<brindell::testkit::FakeStreamingASRRuntime>("sherpa-onnx");
//   rt->SetPartials(true);  // answer every frame with a delta event
#pragma once

#include "runtime/contract/capabilities.h"
#include "testing/http/fake_server.h"
#include "testing/runtime/fake_media_runtime.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brindell::testkit {

class FakeLiveASRRuntime : public FakeAudioRuntime, public runtime::LiveTranscriptionServicer {
 public:
  using FakeAudioRuntime::FakeAudioRuntime;

  // StreamTranscribe fails with err once it has written its events.
  void SetLiveFailure(std::optional<base::Error> err);
  struct LiveCall {
    int port = 0;
    runtime::ASRParams params;
    std::size_t bytes = 0;   // PCM read
    bool finished = false;   // the call has returned
    bool cancelled = false;  // it returned because its context ended
  };
  std::vector<LiveCall> LiveCalls();

  // Reads the PCM to its end (or until ctx ends), then writes
  // {"type":"transcript.text.delta","delta":"heard"} and
  // {"type":"transcript.text.done","text":"heard <n> bytes"} as "data:" lines.
  base::Result<std::string> StreamTranscribe(const base::Context& ctx, int port, const runtime::ASRParams& params,
                                             runtime::ByteReader& pcm, runtime::ByteWriter& out) override;

 private:
  std::mutex live_mu_;  // guards the fields below
  std::optional<base::Error> live_failure_;
  std::vector<LiveCall> live_calls_;
};

class FakeStreamingASRRuntime : public FakeAudioRuntime, public runtime::StreamingAudioServicer {
 public:
  explicit FakeStreamingASRRuntime(runtime::Name type);

  // With partials, the engine answers each binary frame with
  // {"type":"transcript.text.delta","delta":"frame <i>: <n> bytes"} (i from 1).
  void SetPartials(bool partials);
  // TranscriptionStreamURL fails with err.
  void SetURLError(std::optional<base::Error> err);

  // One connection to the fake engine.
  struct EngineSession {
    std::string target;  // the handshake's path and query
    net::Header header;
    std::size_t frames = 0;
    std::size_t bytes = 0;
    std::vector<std::chrono::steady_clock::time_point> frame_times;
    int close_code = 0;  // the client's close, 0 when it sent none
    std::string close_reason;
    bool ended = false;  // the connection has ended, either way
  };
  std::vector<EngineSession> EngineSessions();
  // The engine's address ("ws://127.0.0.1:<port>").
  std::string EngineURL() const;

  // "ws://127.0.0.1:<engine port>/asr?model=<model>&language=<language>" and
  // the header "X-Fake-Port: <port>".
  base::Result<runtime::TranscriptionStreamEndpoint> TranscriptionStreamURL(const base::Context& ctx, int port,
                                                                           const runtime::ASRParams& params) override;
  // Always fails: synthesis is not scripted.
  base::Result<std::string> StreamSynthesize(const base::Context& ctx, int port, const runtime::TTSParams& params,
                                             runtime::ByteWriter& out) override;

 private:
  void Serve(net::WebSocket& ws, net::Request& r);

  std::mutex engine_mu_;  // guards the fields below
  bool partials_ = false;
  std::optional<base::Error> url_error_;
  std::vector<EngineSession> sessions_;
  std::unique_ptr<FakeServer> engine_;  // last: stopped before the fields above go
};

}  // namespace brindell::testkit

// FakeSpeechRuntime: a fake runtime that synthesises speech, whole
// (AudioServicer) and streamed (StreamingAudioServicer), for the tests of
// the speech endpoints. It records every call with its port and answers
// what the test scripted. Safe to call from several threads.
//
//   auto tts = std::make_shared<brindell::testkit::FakeSpeechRuntime>("qwen-voice-ov");
//   tts->SetSynthesis(runtime::TTSResult{.AudioURL = "data:audio/wav;base64,..."});
//   tts->SetStream([](auto& ctx, int, auto&, runtime::ByteWriter& out) -> base::Result<std::string> {
//     (void)out.Write("pcm");
//     return std::string("audio/pcm");
//   });
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/contract/capabilities.h"
#include "testing/runtime/fake_runtime.h"

namespace brindell::testkit {

class FakeSpeechRuntime : public FakeRuntime, public runtime::AudioServicer, public runtime::StreamingAudioServicer {
 public:
  using FakeRuntime::FakeRuntime;

  // Synthesize answers this (an empty result unless set).
  void SetSynthesis(base::Result<runtime::TTSResult> result);
  // What StreamSynthesize does once it has recorded the call; the default
  // writes nothing and answers "audio/pcm".
  using StreamFunc = std::function<base::Result<std::string>(const base::Context&, int port,
                                                             const runtime::TTSParams&, runtime::ByteWriter&)>;
  void SetStream(StreamFunc stream);

  struct Call {
    int port = 0;
    runtime::TTSParams params;
  };
  std::vector<Call> Syntheses();
  std::vector<Call> Streams();

  base::Result<runtime::AudioInfo> GetAudioInfo(const base::Context& ctx, int port) override;
  base::Result<runtime::TTSResult> Synthesize(const base::Context& ctx, int port,
                                              const runtime::TTSParams& params) override;
  // Always fails: this fake does not recognise speech.
  base::Result<runtime::ASRResult> Transcribe(const base::Context& ctx, int port,
                                              const runtime::ASRParams& params) override;
  base::Result<std::string> StreamSynthesize(const base::Context& ctx, int port, const runtime::TTSParams& params,
                                             runtime::ByteWriter& out) override;
  // Always fails: no live recognition either.
  base::Result<runtime::TranscriptionStreamEndpoint> TranscriptionStreamURL(const base::Context& ctx, int port,
                                                                            const runtime::ASRParams& params) override;

 private:
  std::mutex speech_mu_;  // guards the fields below
  base::Result<runtime::TTSResult> synthesis_ = runtime::TTSResult{};
  StreamFunc stream_;
  std::vector<Call> syntheses_;
  std::vector<Call> streams_;
};

}  // namespace brindell::testkit

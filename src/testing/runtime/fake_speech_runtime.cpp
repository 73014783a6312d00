/*
 * Answers speech synthesis calls from what a test scripted and logs each of them, all under one
 * mutex. The setters replace the script, the synthesis methods append to their log before they
 * answer, and the log getters hand back copies, so a test can read them while other threads keep
 * calling.
 */
#include "testing/runtime/fake_speech_runtime.h"

namespace brindell::testkit {

void FakeSpeechRuntime::SetSynthesis(base::Result<runtime::TTSResult> result) {
  std::lock_guard lock(speech_mu_);
  synthesis_ = std::move(result);
}

void FakeSpeechRuntime::SetStream(StreamFunc stream) {
  std::lock_guard lock(speech_mu_);
  stream_ = std::move(stream);
}

std::vector<FakeSpeechRuntime::Call> FakeSpeechRuntime::Syntheses() {
  std::lock_guard lock(speech_mu_);
  return syntheses_;
}

std::vector<FakeSpeechRuntime::Call> FakeSpeechRuntime::Streams() {
  std::lock_guard lock(speech_mu_);
  return streams_;
}

base::Result<runtime::AudioInfo> FakeSpeechRuntime::GetAudioInfo(const base::Context&, int) {
  return runtime::AudioInfo{};
}

base::Result<runtime::TTSResult> FakeSpeechRuntime::Synthesize(const base::Context&, int port,
                                                               const runtime::TTSParams& params) {
  std::lock_guard lock(speech_mu_);
  syntheses_.push_back({port, params});
  return synthesis_;
}

base::Result<runtime::ASRResult> FakeSpeechRuntime::Transcribe(const base::Context&, int, const runtime::ASRParams&) {
  return base::Err("speech recognition is not scripted");
}

base::Result<std::string> FakeSpeechRuntime::StreamSynthesize(const base::Context& ctx, int port,
                                                              const runtime::TTSParams& params,
                                                              runtime::ByteWriter& out) {
  StreamFunc stream;
  {
    // Logging the call and copying the script form one locked step. The copy then runs unlocked,
    // so a stream function may itself call Streams or SetStream without deadlocking on the
    // non-recursive mutex, and a script replaced meanwhile affects later calls only.
    std::lock_guard lock(speech_mu_);
    streams_.push_back({port, params});
    stream = stream_;
  }
  if (!stream) return std::string("audio/pcm");
  return stream(ctx, port, params, out);
}

base::Result<runtime::TranscriptionStreamEndpoint> FakeSpeechRuntime::TranscriptionStreamURL(
    const base::Context&, int, const runtime::ASRParams&) {
  return base::Err("live recognition is not scripted");
}

}  // namespace brindell::testkit

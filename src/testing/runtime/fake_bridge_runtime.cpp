#include "testing/runtime/fake_bridge_runtime.h"

namespace brindell::testkit {

// The result may also be an error, which Translate then returns like any other answer.
void FakeTranslateRuntime::SetTranslation(base::Result<runtime::TranslationResult> result) {
  std::lock_guard lock(mt_mu_);
  translation_ = std::move(result);
}

std::vector<FakeTranslateRuntime::Translation> FakeTranslateRuntime::Translations() {
  std::lock_guard lock(mt_mu_);
  return translations_;
}

// Takes mt_mu_ itself, so a caller must not already hold it: std::mutex is not recursive. The
// streaming subclass records through here because the list is private.
void FakeTranslateRuntime::Note(int port, const runtime::TranslationParams& params) {
  std::lock_guard lock(mt_mu_);
  translations_.push_back({port, params});
}

base::Result<runtime::TranslationResult> FakeTranslateRuntime::Translate(const base::Context&, int port,
                                                                         const runtime::TranslationParams& params) {
  // Has to come before the lock below, since Note locks the same mutex. As the lock is released in
  // between, a SetTranslation on another thread can still change the answer to a call already
  // recorded.
  Note(port, params);
  std::lock_guard lock(mt_mu_);
  return translation_;
}

void FakeStreamingTranslateRuntime::SetPieces(std::vector<std::string> pieces) {
  std::lock_guard lock(pieces_mu_);
  pieces_ = std::move(pieces);
}

// Streams only what SetPieces stored; the answer from SetTranslation plays no part here. Without
// pieces it succeeds and writes nothing. The call is noted first, so it is listed even when a
// write fails.
base::Status FakeStreamingTranslateRuntime::StreamTranslate(const base::Context&, int port,
                                                            const runtime::TranslationParams& params,
                                                            runtime::ByteWriter& out) {
  Note(port, params);
  std::vector<std::string> pieces;
  {
    std::lock_guard lock(pieces_mu_);
    pieces = pieces_;
  }
  for (const std::string& p : pieces) {
    // The first failed write ends the stream with that error, and the remaining pieces are
    // dropped.
    if (auto st = out.Write(p); !st) return st;
  }
  return base::Ok();
}

void FakeSkillAudioRuntime::SetTranscription(base::Result<runtime::ASRResult> result) {
  std::lock_guard lock(audio_mu_);
  transcription_ = std::move(result);
}

void FakeSkillAudioRuntime::SetSynthesis(base::Result<runtime::TTSResult> result) {
  std::lock_guard lock(audio_mu_);
  synthesis_ = std::move(result);
}

void FakeSkillAudioRuntime::SetSpeechStream(std::vector<std::string> chunks, std::string content_type,
                                            std::optional<base::Error> err) {
  // All three values change under one lock, so a stream never mixes two scripts. Leaving out err
  // clears an error set earlier.
  std::lock_guard lock(audio_mu_);
  speech_chunks_ = std::move(chunks);
  speech_type_ = std::move(content_type);
  speech_error_ = std::move(err);
}

void FakeSkillAudioRuntime::SetLiveEvents(std::vector<std::string> chunks, std::string content_type) {
  std::lock_guard lock(audio_mu_);
  live_chunks_ = std::move(chunks);
  live_type_ = std::move(content_type);
}

void FakeSkillAudioRuntime::SetMusic(base::Result<runtime::MusicGenerationResult> result) {
  std::lock_guard lock(audio_mu_);
  music_ = std::move(result);
}

std::vector<FakeSkillAudioRuntime::Call> FakeSkillAudioRuntime::Transcriptions() {
  std::lock_guard lock(audio_mu_);
  return transcriptions_;
}

std::vector<FakeSkillAudioRuntime::Call> FakeSkillAudioRuntime::Syntheses() {
  std::lock_guard lock(audio_mu_);
  return syntheses_;
}

std::vector<FakeSkillAudioRuntime::Call> FakeSkillAudioRuntime::LiveTranscriptions() {
  std::lock_guard lock(audio_mu_);
  return live_;
}

std::vector<FakeSkillAudioRuntime::Call> FakeSkillAudioRuntime::MusicGenerations() {
  std::lock_guard lock(audio_mu_);
  return music_calls_;
}

// Answers an empty description every time and records nothing.
base::Result<runtime::AudioInfo> FakeSkillAudioRuntime::GetAudioInfo(const base::Context&, int) {
  return runtime::AudioInfo{};
}

base::Result<runtime::TTSResult> FakeSkillAudioRuntime::Synthesize(const base::Context&, int port,
                                                                   const runtime::TTSParams& params) {
  // Recording and answering share one lock, so the answer is the one in force when the call was
  // listed. The Call fields not named here keep their defaults.
  std::lock_guard lock(audio_mu_);
  syntheses_.push_back({.port = port, .tts = params});
  return synthesis_;
}

base::Result<runtime::ASRResult> FakeSkillAudioRuntime::Transcribe(const base::Context&, int port,
                                                                   const runtime::ASRParams& params) {
  std::lock_guard lock(audio_mu_);
  transcriptions_.push_back({.port = port, .asr = params});
  return transcription_;
}

base::Result<std::string> FakeSkillAudioRuntime::StreamSynthesize(const base::Context&, int port,
                                                                  const runtime::TTSParams& params,
                                                                  runtime::ByteWriter& out) {
  std::vector<std::string> chunks;
  std::string type;
  std::optional<base::Error> err;
  {
    std::lock_guard lock(audio_mu_);
    syntheses_.push_back({.port = port, .tts = params});
    chunks = speech_chunks_;
    type = speech_type_;
    err = speech_error_;
  }
  for (const std::string& c : chunks) {
    if (auto st = out.Write(c); !st) return tl::unexpected(st.error());
  }
  // The error comes after the chunks, which imitates a stream that breaks midway: with chunks "ab"
  // and "cd" and an error set, the caller receives four bytes and then the failure, not the
  // content type. A failed write returns earlier, with its own error.
  if (err) return tl::unexpected(*err);
  return type;
}

// Fails on every call and records nothing; live transcription goes through StreamTranscribe
// instead.
base::Result<runtime::TranscriptionStreamEndpoint> FakeSkillAudioRuntime::TranscriptionStreamURL(
    const base::Context&, int, const runtime::ASRParams&) {
  return base::Err("use StreamTranscribe");
}

// Consumes the whole input before the first event is written, so a caller must end the PCM without
// waiting for output. A read error returns before the call is recorded.
base::Result<std::string> FakeSkillAudioRuntime::StreamTranscribe(const base::Context&, int port,
                                                                  const runtime::ASRParams& params,
                                                                  runtime::ByteReader& pcm, runtime::ByteWriter& out) {
  std::string read;
  char buf[4096];
  while (true) {
    auto n = pcm.Read(buf, sizeof buf);
    if (!n) return tl::unexpected(n.error());
    // A read of zero bytes marks the end. Shorter reads are fine, because just the *n bytes
    // received are appended.
    if (*n == 0) break;
    read.append(buf, *n);
  }
  std::vector<std::string> chunks;
  std::string type;
  {
    std::lock_guard lock(audio_mu_);
    // Recorded before the writes, so the PCM can be inspected even if the output fails.
    live_.push_back({.port = port, .asr = params, .pcm = read});
    chunks = live_chunks_;
    type = live_type_;
  }
  for (const std::string& c : chunks) {
    if (auto st = out.Write(c); !st) return tl::unexpected(st.error());
  }
  return type;
}

base::Result<runtime::MusicGenerationResult> FakeSkillAudioRuntime::GenerateMusic(
    const base::Context&, int port, const runtime::MusicGenerationParams& params) {
  std::lock_guard lock(audio_mu_);
  // Music calls have their own list, apart from speech and transcription.
  music_calls_.push_back({.port = port, .music = params});
  return music_;
}

}  // namespace brindell::testkit

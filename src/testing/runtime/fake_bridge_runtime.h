// Fake runtimes for the translation endpoint and the skill media bridge:
// FakeTranslateRuntime translates (FakeStreamingTranslateRuntime streams the
// translation too), and FakeSkillAudioRuntime offers every audio contract
// the bridge uses — recognition, synthesis, streamed synthesis, live
// transcription and music. Each records what it was asked, with the port,
// and answers what the test set. Every member is safe to call from several
// threads.
//
//   auto mt = std::make_shared<brindell::testkit::FakeTranslateRuntime>("fake-mt");
//   mt->SetTranslation(runtime::TranslationResult{.Text = "hallo"});
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/contract/capabilities.h"
#include "testing/runtime/fake_runtime.h"

namespace brindell::testkit {

class FakeTranslateRuntime : public FakeRuntime, public runtime::TranslateServicer {
 public:
  using FakeRuntime::FakeRuntime;

  // Translate answers this (an empty result unless set).
  void SetTranslation(base::Result<runtime::TranslationResult> result);
  struct Translation {
    int port = 0;
    runtime::TranslationParams params;
  };
  // Whole and streamed calls alike, in order.
  std::vector<Translation> Translations();

  base::Result<runtime::TranslationResult> Translate(const base::Context& ctx, int port,
                                                     const runtime::TranslationParams& params) override;

 protected:
  void Note(int port, const runtime::TranslationParams& params);

 private:
  std::mutex mt_mu_;  // guards the fields below
  base::Result<runtime::TranslationResult> translation_ = runtime::TranslationResult{};
  std::vector<Translation> translations_;
};

class FakeStreamingTranslateRuntime : public FakeTranslateRuntime, public runtime::StreamingTranslateServicer {
 public:
  using FakeTranslateRuntime::FakeTranslateRuntime;

  // StreamTranslate writes these pieces one write each, then succeeds.
  void SetPieces(std::vector<std::string> pieces);

  base::Status StreamTranslate(const base::Context& ctx, int port, const runtime::TranslationParams& params,
                               runtime::ByteWriter& out) override;

 private:
  std::mutex pieces_mu_;  // guards pieces_
  std::vector<std::string> pieces_;
};

class FakeSkillAudioRuntime : public FakeRuntime,
                              public runtime::AudioServicer,
                              public runtime::StreamingAudioServicer,
                              public runtime::LiveTranscriptionServicer,
                              public runtime::MusicGenerationServicer {
 public:
  using FakeRuntime::FakeRuntime;

  void SetTranscription(base::Result<runtime::ASRResult> result);
  void SetSynthesis(base::Result<runtime::TTSResult> result);
  // StreamSynthesize writes these chunks, then answers content_type (or fails with err when set).
  void SetSpeechStream(std::vector<std::string> chunks, std::string content_type,
                       std::optional<base::Error> err = std::nullopt);
  // StreamTranscribe reads the PCM to its end, writes these chunks and answers content_type.
  void SetLiveEvents(std::vector<std::string> chunks, std::string content_type = "text/event-stream");
  void SetMusic(base::Result<runtime::MusicGenerationResult> result);

  struct Call {
    int port = 0;
    runtime::ASRParams asr;
    runtime::TTSParams tts;
    runtime::MusicGenerationParams music;
    std::string pcm;  // what a live transcription read
  };
  std::vector<Call> Transcriptions();
  std::vector<Call> Syntheses();  // whole and streamed, in order
  std::vector<Call> LiveTranscriptions();
  std::vector<Call> MusicGenerations();

  base::Result<runtime::AudioInfo> GetAudioInfo(const base::Context& ctx, int port) override;
  base::Result<runtime::TTSResult> Synthesize(const base::Context& ctx, int port,
                                              const runtime::TTSParams& params) override;
  base::Result<runtime::ASRResult> Transcribe(const base::Context& ctx, int port,
                                              const runtime::ASRParams& params) override;
  base::Result<std::string> StreamSynthesize(const base::Context& ctx, int port, const runtime::TTSParams& params,
                                             runtime::ByteWriter& out) override;
  base::Result<runtime::TranscriptionStreamEndpoint> TranscriptionStreamURL(const base::Context& ctx, int port,
                                                                            const runtime::ASRParams& params) override;
  base::Result<std::string> StreamTranscribe(const base::Context& ctx, int port, const runtime::ASRParams& params,
                                             runtime::ByteReader& pcm, runtime::ByteWriter& out) override;
  base::Result<runtime::MusicGenerationResult> GenerateMusic(const base::Context& ctx, int port,
                                                             const runtime::MusicGenerationParams& params) override;

 private:
  std::mutex audio_mu_;  // guards the fields below
  base::Result<runtime::ASRResult> transcription_ = runtime::ASRResult{};
  base::Result<runtime::TTSResult> synthesis_ = runtime::TTSResult{};
  std::vector<std::string> speech_chunks_;
  std::string speech_type_ = "audio/pcm";
  std::optional<base::Error> speech_error_;
  std::vector<std::string> live_chunks_;
  std::string live_type_ = "text/event-stream";
  base::Result<runtime::MusicGenerationResult> music_ = runtime::MusicGenerationResult{};
  std::vector<Call> transcriptions_, syntheses_, live_, music_calls_;
};

}  // namespace brindell::testkit

// Fake runtimes that also offer one media capability each, for the tests of
// the media endpoints: FakeAudioRuntime (speech recognition and audio info),
// FakeDocumentRuntime (document parsing) and FakeOCRRuntime (text in
// images). Each records what it was asked, with the port it was called on,
// and answers what the test set. Every member is safe to call from several
// threads.
//
//   auto asr = std::make_shared<brindell::testkit::FakeAudioRuntime>("whisper-cpp");
//   asr->SetTranscription(runtime::ASRResult{.Text = "hello"});
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/contract/capabilities.h"
#include "testing/runtime/fake_runtime.h"

namespace brindell::testkit {

class FakeAudioRuntime : public FakeRuntime, public runtime::AudioServicer {
 public:
  using FakeRuntime::FakeRuntime;

  // Transcribe answers this (an empty text unless set).
  void SetTranscription(base::Result<runtime::ASRResult> result);
  // GetAudioInfo answers this (empty lists unless set).
  void SetAudioInfo(base::Result<runtime::AudioInfo> info);
  struct Transcription {
    int port = 0;
    runtime::ASRParams params;
  };
  std::vector<Transcription> Transcriptions();

  base::Result<runtime::AudioInfo> GetAudioInfo(const base::Context& ctx, int port) override;
  // Always fails: synthesis is not scripted.
  base::Result<runtime::TTSResult> Synthesize(const base::Context& ctx, int port,
                                              const runtime::TTSParams& params) override;
  base::Result<runtime::ASRResult> Transcribe(const base::Context& ctx, int port,
                                              const runtime::ASRParams& params) override;

 private:
  std::mutex audio_mu_;  // guards the fields below
  base::Result<runtime::ASRResult> transcription_ = runtime::ASRResult{};
  base::Result<runtime::AudioInfo> audio_info_ = runtime::AudioInfo{};
  std::vector<Transcription> transcriptions_;
};

class FakeDocumentRuntime : public FakeRuntime, public runtime::DocumentServicer {
 public:
  using FakeRuntime::FakeRuntime;

  // What ParseDocument does once it has recorded the call. The default reads
  // the body (BodyReader, else Body) and answers 200 with "{}" as JSON.
  using ParseFunc = std::function<base::Result<runtime::DocumentParseResult>(
      const base::Context&, int port, const runtime::DocumentParseParams&)>;
  void SetParse(ParseFunc parse);
  struct Parse {
    int port = 0;
    std::string model;
    std::string content_type;
    std::int64_t content_length = 0;
    bool streamed = false;  // the body came through BodyReader
    std::string body;       // filled by the default parse only
  };
  std::vector<Parse> Parses();

  base::Result<runtime::DocumentParseResult> ParseDocument(const base::Context& ctx, int port,
                                                           const runtime::DocumentParseParams& params) override;

 private:
  std::mutex doc_mu_;  // guards the fields below
  ParseFunc parse_;
  std::vector<Parse> parses_;
};

class FakeOCRRuntime : public FakeRuntime, public runtime::OCRServicer {
 public:
  using FakeRuntime::FakeRuntime;

  // Recognize answers this (an empty result unless set).
  void SetRecognition(base::Result<runtime::OCRResult> result);
  struct Recognition {
    int port = 0;
    runtime::OCRParams params;
  };
  std::vector<Recognition> Recognitions();

  base::Result<runtime::OCRResult> Recognize(const base::Context& ctx, int port,
                                             const runtime::OCRParams& params) override;

 private:
  std::mutex ocr_mu_;  // guards the fields below
  base::Result<runtime::OCRResult> recognition_ = runtime::OCRResult{};
  std::vector<Recognition> recognitions_;
};

}  // namespace brindell::testkit

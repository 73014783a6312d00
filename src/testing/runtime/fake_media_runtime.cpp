/*
 * Scripted runtimes for audio, document parsing and text recognition, which record calls and
 * return what the test stored. Each class guards its answers and call lists with one mutex, and
 * getters return copies. Document parsing differs from the rest: a test can supply a function,
 * which runs outside the lock.
 */
#include "testing/runtime/fake_media_runtime.h"

namespace brindell::testkit {

void FakeAudioRuntime::SetTranscription(base::Result<runtime::ASRResult> result) {
  std::lock_guard lock(audio_mu_);
  transcription_ = std::move(result);
}

void FakeAudioRuntime::SetAudioInfo(base::Result<runtime::AudioInfo> info) {
  std::lock_guard lock(audio_mu_);
  audio_info_ = std::move(info);
}

std::vector<FakeAudioRuntime::Transcription> FakeAudioRuntime::Transcriptions() {
  std::lock_guard lock(audio_mu_);
  return transcriptions_;
}

// Queries for audio info are answered but not recorded.
base::Result<runtime::AudioInfo> FakeAudioRuntime::GetAudioInfo(const base::Context&, int) {
  std::lock_guard lock(audio_mu_);
  return audio_info_;
}

base::Result<runtime::TTSResult> FakeAudioRuntime::Synthesize(const base::Context&, int,
                                                              const runtime::TTSParams&) {
  return base::Err("speech synthesis is not scripted");
}

base::Result<runtime::ASRResult> FakeAudioRuntime::Transcribe(const base::Context&, int port,
                                                              const runtime::ASRParams& params) {
  std::lock_guard lock(audio_mu_);
  transcriptions_.push_back({port, params});
  return transcription_;
}

// An empty function brings back the default parse.
void FakeDocumentRuntime::SetParse(ParseFunc parse) {
  std::lock_guard lock(doc_mu_);
  parse_ = std::move(parse);
}

std::vector<FakeDocumentRuntime::Parse> FakeDocumentRuntime::Parses() {
  std::lock_guard lock(doc_mu_);
  return parses_;
}

// When the call is recorded depends on the path: before a test's function runs, but after the
// default has read the body. A read error in the default path therefore leaves no record.
base::Result<runtime::DocumentParseResult> FakeDocumentRuntime::ParseDocument(
    const base::Context& ctx, int port, const runtime::DocumentParseParams& params) {
  Parse rec{port, params.Model, params.ContentType, params.ContentLength, params.BodyReader != nullptr, {}};
  ParseFunc parse;
  {
    std::lock_guard lock(doc_mu_);
    // Copied so that it runs without doc_mu_ held; the function may itself call SetParse or Parses
    // without deadlock.
    parse = parse_;
  }
  if (parse) {
    {
      // The body stays empty in this record, since reading BodyReader here would take the bytes
      // away from parse.
      std::lock_guard lock(doc_mu_);
      parses_.push_back(rec);
    }
    return parse(ctx, port, params);
  }
  // A reader takes precedence: Body is used only when BodyReader is null.
  if (params.BodyReader != nullptr) {
    char buf[16384];
    for (;;) {
      auto n = params.BodyReader->Read(buf, sizeof buf);
      if (!n) return tl::unexpected(n.error());
      if (*n == 0) break;
      rec.body.append(buf, *n);
    }
  } else {
    rec.body = params.Body;
  }
  {
    std::lock_guard lock(doc_mu_);
    parses_.push_back(rec);
  }
  return runtime::DocumentParseResult{200, "application/json", "{}"};
}

void FakeOCRRuntime::SetRecognition(base::Result<runtime::OCRResult> result) {
  std::lock_guard lock(ocr_mu_);
  recognition_ = std::move(result);
}

std::vector<FakeOCRRuntime::Recognition> FakeOCRRuntime::Recognitions() {
  std::lock_guard lock(ocr_mu_);
  return recognitions_;
}

base::Result<runtime::OCRResult> FakeOCRRuntime::Recognize(const base::Context&, int port,
                                                           const runtime::OCRParams& params) {
  std::lock_guard lock(ocr_mu_);
  // The call is listed even when the stored answer is an error.
  recognitions_.push_back({port, params});
  return recognition_;
}

}  // namespace brindell::testkit

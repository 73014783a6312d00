// The shared pieces of the media endpoints (speech, documents, OCR): where a
// request's model runs and through which capability it is served, the
// transcription request record, and the small text helpers the endpoints
// match names with. The handlers themselves are methods of
// OpenAICompatibleAPI (api.h).
#pragma once

#include "api/openai/api.h"
#include "base/error.h"
#include "net/http.h"
#include "runtime/capabilities.h"
#include "runtime/types.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::api::openai {

// The code of a resolution error that is a failed model start: such a
// start is answered as what it is, a server error, not a missing model.
inline constexpr std::string_view kModelStartFailedCode = "model_start_failed";

// A running speech model.
struct OpenAICompatibleAPI::audioTarget {
  std::shared_ptr<runtime::AudioServicer> Servicer;
  int Port = 0;
};

// Where a document request goes.
struct OpenAICompatibleAPI::documentTarget {
  std::string ModelName;  // as the catalogue spells it
  std::shared_ptr<runtime::DocumentServicer> Servicer;
  int Port = 0;  // always above 0
  std::string RuntimeVersion;
};

// Where an OCR request goes; the name is the one the client sent, trimmed.
struct OpenAICompatibleAPI::ocrTarget {
  std::string ModelName;
  std::shared_ptr<runtime::OCRServicer> Servicer;
  int Port = 0;
};

// A transcription request, bound from a JSON body or a multipart form.
struct TranscriptionRequest {
  std::string Model;
  std::string Audio;
  std::string Language;
  std::string Input;
  std::string Prompt;
  std::string ResponseFormat;
  std::optional<double> Temperature;
  std::vector<std::string> TimestampGranularities;
  bool Stream = false;
};

// "edge_tts" in any letter case becomes "edge-tts"; other names are kept.
std::string normalizeAudioModelName(std::string_view name);

// Answers a failed model resolution: a failed start is a server error, the
// rest a missing model.
void writeModelResolutionError(net::ResponseWriter& w, const base::Error& err);

// Starts the audio model unless it runs and says where it runs; nullopt
// once an error answer is written.
std::optional<runtime::ModelRuntimeInfo> startedAudioModel(net::ResponseWriter& w, const base::Context& ctx,
                                                           manager::InferenceManager& mgr, const std::string& model);

// The JSON body bound into a request record; wrong value types fail.
base::Result<TranscriptionRequest> bindTranscriptionJSON(std::string_view body);

// Writes result as two server-sent events: the whole text as one
// "transcript.text.delta", then "transcript.text.done".
void writeTranscriptionSSE(net::ResponseWriter& w, const runtime::ASRResult& result);

// True iff some entry equals text once both are trimmed and lower-cased.
bool containsStringFoldOpenAI(const std::vector<std::string>& list, std::string_view text);

// The first text that is not blank, trimmed; "" when all are blank.
std::string firstNonEmptyOpenAI(const std::vector<std::string>& texts);

// The trimmed model name of a document request body: the first non-blank
// "model" field of a multipart form, else the "model" string of a JSON object.
base::Result<std::string> documentModelFromBody(std::string_view content_type, std::string_view body);

}  // namespace brindell::api::openai

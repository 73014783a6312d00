// The speech-to-text pieces the audio routes and the skill media bridge
// share: the transcription request record, how a speech model's name is
// read, how a stopped one is started, and the two-event answer.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "net/http/http.h"
#include "runtime/contract/capabilities.h"
#include "runtime/contract/types.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::manager {
class InferenceManager;
}

namespace brindell::api::openai {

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

// Starts the audio model unless it runs and says where it runs; nullopt
// once an error answer is written.
std::optional<runtime::ModelRuntimeInfo> startedAudioModel(net::ResponseWriter& w, const base::Context& ctx,
                                                           manager::InferenceManager& mgr, const std::string& model);

// The JSON body bound into a request record; wrong value types fail.
base::Result<TranscriptionRequest> bindTranscriptionJSON(std::string_view body);

// Writes result as two server-sent events: the whole text as one
// "transcript.text.delta", then "transcript.text.done".
void writeTranscriptionSSE(net::ResponseWriter& w, const runtime::ASRResult& result);

}  // namespace brindell::api::openai

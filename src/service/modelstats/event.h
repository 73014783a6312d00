// One usage event per model request the local API served, and the Recorder
// that keeps them. The statistics Service (service.h) is the recorder of the
// process; the per-request tracker of the OpenAI-compatible API writes
// through the Service its API object holds, other callers through
// DefaultRecorder().
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/fields.h"
#include "base/text/json.h"
#include "base/text/time.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace brindell::service::modelstats {

// One usage record, and one line of "events.jsonl".
struct Event {
  std::string RequestID;  // "ms-" and 24 lower-case hex digits (NewRequestID)
  base::Time StartedAt;   // when the request arrived
  base::Time EndedAt;     // when the outcome was recorded
  std::string Model;      // as the client named it
  std::string ModelType;  // "text-generation", "multimodal", ...
  std::string Runtime;    // "llama.cpp", "openai-compatible", ...
  std::string VariantID;  // llama.cpp build variant
  std::string Capability;  // "chat", "embedding", "rerank", "image-generation", "asr", "tts", ...
  std::string Entrypoint;  // "openai-compatible-api"
  std::string Status;      // "succeeded", "failed" or "canceled"
  bool Stream = false;
  bool AutoStarted = false;  // the model was started for this request
  std::int64_t DurationMS = 0;
  std::int64_t TTFTMS = 0;  // to the first byte of the answer
  double PromptMS = 0;      // llama.cpp timings
  double PredictedMS = 0;
  double PromptTPS = 0;
  double PredictedTPS = 0;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t TotalTokens = 0;
  std::int64_t CachedTokens = 0;
  std::int64_t HTTPStatus = 0;
  std::string ErrorType;   // short error class
  std::string ErrorStage;  // "upstream", "request", "proxy", "endpoint", "client", ...
  base::Json Params;       // a few sanitised request parameters (an object); null when none
};

template <class V>
void Fields(V& v, Event& e) {
  v("request_id", e.RequestID);
  v("started_at", e.StartedAt);
  v("ended_at", e.EndedAt);
  v("model", e.Model, base::kOmitEmpty);
  v("model_type", e.ModelType, base::kOmitEmpty);
  v("runtime", e.Runtime, base::kOmitEmpty);
  v("variant_id", e.VariantID, base::kOmitEmpty);
  v("capability", e.Capability, base::kOmitEmpty);
  v("entrypoint", e.Entrypoint, base::kOmitEmpty);
  v("status", e.Status);
  v("stream", e.Stream, base::kOmitEmpty);
  v("auto_started", e.AutoStarted, base::kOmitEmpty);
  v("duration_ms", e.DurationMS, base::kOmitEmpty);
  v("ttft_ms", e.TTFTMS, base::kOmitEmpty);
  v("prompt_ms", e.PromptMS, base::kOmitEmpty);
  v("predicted_ms", e.PredictedMS, base::kOmitEmpty);
  v("prompt_tps", e.PromptTPS, base::kOmitEmpty);
  v("predicted_tps", e.PredictedTPS, base::kOmitEmpty);
  v("input_tokens", e.InputTokens, base::kOmitEmpty);
  v("output_tokens", e.OutputTokens, base::kOmitEmpty);
  v("total_tokens", e.TotalTokens, base::kOmitEmpty);
  v("cached_tokens", e.CachedTokens, base::kOmitEmpty);
  v("http_status", e.HTTPStatus, base::kOmitEmpty);
  v("error_type", e.ErrorType, base::kOmitEmpty);
  v("error_stage", e.ErrorStage, base::kOmitEmpty);
  v("params", e.Params, base::kOmitEmpty);
}

// The event as one compact line of the log (no line feed): keys in the order
// above, times in RFC 3339 with their own zone offset, params keys sorted.
std::string EncodeEvent(const Event& event);
// Decodes one log line; an error when it is no event.
base::Result<Event> DecodeEvent(std::string_view line);

class Recorder {
 public:
  virtual ~Recorder() = default;
  // Stores one event; an error when it could not be kept.
  virtual base::Status Record(const base::Context& ctx, const Event& event) = 0;
};

// Accepts every event and keeps none.
std::shared_ptr<Recorder> NoopRecorder();
// The process-wide recorder: the no-op recorder until start-up installs the
// statistics Service. Safe to call from any thread.
std::shared_ptr<Recorder> DefaultRecorder();
// Installs the process-wide recorder; null puts the no-op recorder back.
void SetDefaultRecorder(std::shared_ptr<Recorder> recorder);

// A fresh request id: "ms-" and 24 lower-case hex digits from the system's
// random source, or "ms-" and the Unix time in nanoseconds when it fails.
std::string NewRequestID();

}  // namespace brindell::service::modelstats

// What the API needs of the usage statistics: one usage event per model
// request, handed to a recorder. The statistics store implements Recorder;
// the per-request tracker of the chat, embedding and media routes writes
// through the recorder the API object holds.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

#include <cstdint>
#include <string>

namespace brindell::api::openai {

// One usage record.
struct Event {
  std::string RequestID;  // "ms-" and 24 lower-case hex digits
  base::Time StartedAt;
  base::Time EndedAt;
  std::string Model;
  std::string ModelType;
  std::string Runtime;
  std::string VariantID;
  std::string Capability;  // "chat", "embedding", "rerank", "image-generation", ...
  std::string Entrypoint;  // "openai-compatible-api"
  std::string Status;      // "succeeded", "failed" or "canceled"
  bool Stream = false;
  bool AutoStarted = false;
  std::int64_t DurationMS = 0;
  std::int64_t TTFTMS = 0;
  double PromptMS = 0;
  double PredictedMS = 0;
  double PromptTPS = 0;
  double PredictedTPS = 0;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t TotalTokens = 0;
  std::int64_t CachedTokens = 0;
  std::int64_t HTTPStatus = 0;
  std::string ErrorType;
  std::string ErrorStage;
  base::Json Params;  // a few sanitised request parameters; null when none
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  // Stores one event; an error when it could not be kept.
  virtual base::Status Record(const base::Context& ctx, const Event& event) = 0;
};

}  // namespace brindell::api::openai
